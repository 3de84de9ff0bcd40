// The generation of probes from the export table (see export_table_types.h).
#include <cctype>
#include <map>

#include "export_table_inputs.h"
#include "export_table_rows.h"

namespace quorvel::application_abi::export_table {

// The words become part of expected messages, so they must match the exports' texts letter for
// letter. Kind::None has no handle and gives an empty string.
const char* kind_word(Kind kind) {
  switch (kind) {
    case Kind::Database: return "database";
    case Kind::Connection: return "connection";
    case Kind::Transaction: return "transaction";
    case Kind::Snapshot: return "snapshot";
    case Kind::Remote: return "remote";
    case Kind::Rows: return "rows";
    case Kind::None: break;
  }
  return "";
}

namespace {

// Rows is the one kind whose remediation names the kind of handle.
std::string handle_remediation(Kind kind) {
  return kind == Kind::Rows ? "Pass a live rows handle and retry." : "Pass a live handle and retry.";
}
ErrorTexts zero_handle(Kind kind) {
  return invalid_argument(std::string(kind_word(kind)) + " handle must be nonzero", handle_remediation(kind));
}
// Serves both the unknown and the released handle, since the exports are expected to answer the
// two alike.
ErrorTexts unknown_handle(Kind kind) {
  return invalid_argument(std::string(kind_word(kind)) + " handle is invalid or released", handle_remediation(kind));
}
// The fields are category, code, message and remediation. Kinds without a case of their own get
// the remote's texts, so a new kind that refuses closed objects needs its own case here.
ErrorTexts closed_object(Kind kind) {
  switch (kind) {
    case Kind::Database: return {1, "database_closed", "database is closed", "Open the database again before using it."};
    case Kind::Connection: return {1, "connection_closed", "connection is closed", "Open another connection and retry."};
    case Kind::Snapshot:
      return {1, "snapshot_closed", "snapshot is closed", "Open the revision again before querying it."};
    default: return {1, "remote_closed", "remote is closed", "Open a new Remote and retry."};
  }
}
ErrorTexts busy_object(Kind kind) {
  return invalid_state(std::string(kind_word(kind)) + " has an active transaction",
                       "Finish or release the transaction before this operation.");
}

const ErrorTexts kTextNull = invalid_argument("SQL data is null for a nonempty slice", "Pass readable bytes and retry.");
const ErrorTexts kTextNotUtf8 = invalid_argument("SQL is not valid UTF-8", "Pass valid UTF-8 and retry.");
const ErrorTexts kBindingsKind = invalid_argument("bindings kind is invalid", "Use positional or named bindings and retry.");
const ErrorTexts kEngine = invalid_argument("query engine is unknown",
                                            "Select QUORVEL_QUERY_SQLITE_V1 or QUORVEL_QUERY_DUCKDB_V1 and retry.");
const ErrorTexts kMode = invalid_argument("transaction mode is invalid",
                                          "Use deferred, immediate, or exclusive transaction mode.");

// The length must be nonzero, because the refusal concerns null data for a nonempty slice.
void text_null(Call& c) {
  c.text = nullptr;
  c.text_len = 8;
}
void bindings_kind(Call& c) { c.bindings = inputs::bindings_of_unknown_kind(); }
void handle_zero(Call& c) { c.handle = 0; }

using Change = std::function<void(Call&)>;

// Applies every change in order.
Change all(std::vector<Change> changes) {
  // The list is moved into the closure, so the change owns its parts and can be run repeatedly.
  // When two parts set the same field, the later one wins.
  return [changes = std::move(changes)](Call& c) {
    for (const Change& change : changes) change(c);
  };
}

Change role(Kind kind, Role r) {
  // handle_of is called when the probe runs and not when it is generated, so building the list
  // needs no live objects.
  return [kind, r](Call& c) { c.handle = handle_of(kind, r); };
}

// The refusal of a null output at `which`.
ErrorTexts null_output(const ExportRow& row, std::size_t which) {
  // A record is the first output whenever the row has one; any other position is described by the
  // scalar.
  if (which == 0 && row.record)
    return invalid_argument(row.record->label + " output is null", "Pass a writable output structure and retry.");
  // Reads row.scalar without a test, so a row with a second output, or with no record, must have
  // set it before this is called.
  return invalid_argument(row.scalar->message, row.scalar->remediation);
}

// Turns "quorvel_remote_status_v1" and "handle 0" into "remote_status__handle_0": prefix and
// version suffix are dropped, and whatever is not a letter or digit in the fault becomes an
// underscore.
std::string test_name(const std::string& export_name, const std::string& fault) {
  std::string name = export_name;
  if (name.rfind("quorvel_", 0) == 0) name = name.substr(8);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, "_v1") == 0) name.resize(name.size() - 3);
  name += "__";
  // The cast matters because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char ch : fault) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// Works on one row and appends to the shared list. Each method looks at the row's fields and adds
// nothing if the export lacks that input, so all of them can be called for every row.
struct Builder {
  const ExportRow& row;
  std::vector<Probe>& probes;

  // untouched names the output slots the failing call must not write at all, as opposed to
  // clearing them; 0 means there are none.
  void add(const std::string& fault, Change change, ErrorTexts expected, unsigned untouched = 0) {
    probes.push_back(Probe{test_name(row.name, fault), row, std::move(change), std::move(expected), untouched});
  }

  void outputs() {
    for (std::size_t i = 0; i < row.outputs.size(); ++i) {
      // A first output with neither record nor scalar has no expected text for a null pointer, so
      // it gets no probe.
      if (i > 0 || row.record || row.scalar)
        add("output " + std::to_string(i) + " null", [i](Call& c) { c.null_out[i] = true; }, null_output(row, i));
    }
    if (row.record) {
      // Copied to a local so that the lambdas hold the number itself and do not depend on this
      // builder, which is gone when the probes run.
      const std::uint32_t size = row.record->size;
      const ErrorTexts wrong = invalid_argument(row.record->label + " output has the wrong structure size",
                                                "Use the matching Application ABI header and retry.");
      // For a record of 104 bytes these are 103 and 112. The record counts as untouched because a
      // size that does not match must be refused before the output is cleared.
      add("output size minus 1", [size](Call& c) { c.out_size = size - 1; }, wrong, kRecordSlot);
      add("output size plus 8", [size](Call& c) { c.out_size = size + 8; }, wrong, kRecordSlot);
      // An order probe needs a competing fault, so it is added only for rows with SQL text or a
      // handle. The output fault must win over both.
      if (row.sql || row.kind != Kind::None)
        add("output size wrong before text and handle", all({[size](Call& c) { c.out_size = size + 1; }, text_null, handle_zero}),
            wrong, kRecordSlot);
    }
    if (!row.outputs.empty() && (row.record || row.scalar) && (row.sql || row.kind != Kind::None))
      add("output null before text and handle", all({[](Call& c) { c.null_out[0] = true; }, text_null, handle_zero}),
          null_output(row, 0));
  }

  void text() {
    if (!row.sql) return;
    add("text null data", text_null, kTextNull);
    // The bytes ff and fe occur nowhere in valid UTF-8, so the text is refused whatever follows.
    add("text not UTF-8", [](Call& c) { c.text = inputs::text("\xff\xfe\xfd"), c.text_len = 3; }, kTextNotUtf8);
    if (row.kind != Kind::None) add("text before handle", all({text_null, handle_zero}), kTextNull);
    // Both inputs are faulty and the text must be reported, which fixes text as the earlier check.
    if (row.bindings) add("text before bindings", all({text_null, bindings_kind}), kTextNull);
  }

  void bindings() {
    if (!row.bindings) return;
    add("bindings of 23 bytes", [](Call& c) { c.bindings = inputs::bindings_of_size(23); }, wrong_record("bindings"));
    add("bindings kind 3", bindings_kind, kBindingsKind);
    add("binding value kind 9", [](Call& c) { c.bindings = inputs::bindings_with_unknown_value_kind(); },
        invalid_argument("SQL value kind is invalid", "Use a documented SQL value kind and retry."));
    // The value claims 2^30 = 1073741824 bytes, above the limit of 1000000000, so the length alone
    // has to cause the refusal.
    add("text value beyond SQLite's length limit",
        [](Call& c) { c.bindings = inputs::bindings_with_oversized_value(QUORVEL_VALUE_TEXT_V1); },
        invalid_argument("text SQL value of 1073741824 bytes is larger than SQLite's limit of 1000000000 bytes",
                         "Pass a value of at most 1000000000 bytes and retry."));
    add("blob value beyond SQLite's length limit",
        [](Call& c) { c.bindings = inputs::bindings_with_oversized_value(QUORVEL_VALUE_BLOB_V1); },
        invalid_argument("blob SQL value of 1073741824 bytes is larger than SQLite's limit of 1000000000 bytes",
                         "Pass a value of at most 1000000000 bytes and retry."));
    if (row.kind != Kind::None) add("bindings before handle", all({bindings_kind, handle_zero}), kBindingsKind);
  }

  void engine() {
    if (!row.engine) return;
    add("engine 2", [](Call& c) { c.engine = 2; }, kEngine);
    // Three faults at once: the engine must be reported, so it is checked ahead of both text and
    // handle.
    add("engine before text and handle", all({[](Call& c) { c.engine = 7; }, text_null, handle_zero}), kEngine);
  }

  void mode() {
    if (!row.mode) return;
    // Modes 0 and 4 are tried because both lie outside the three modes named in the expected text.
    add("mode 0", [](Call& c) { c.mode = 0; }, kMode);
    add("mode 4", [](Call& c) { c.mode = 4; }, kMode);
    add("mode before handle", all({[](Call& c) { c.mode = 0; }, handle_zero}), kMode);
  }

  void handles() {
    if (row.kind == Kind::None) return;
    add("handle 0", role(row.kind, Role::Zero), zero_handle(row.kind));
    add("handle unknown", role(row.kind, Role::Unknown), unknown_handle(row.kind));
    // Expects the same answer as an unknown handle, not a separate message about a released
    // object.
    add("handle released", role(row.kind, Role::Released), unknown_handle(row.kind));
    // Optional per row, since some exports, such as a status call, may accept an object in that
    // state.
    if (row.refuses_closed) add("object closed", role(row.kind, Role::Closed), closed_object(row.kind));
    if (row.refuses_busy) add("active transaction", role(row.kind, Role::Busy), busy_object(row.kind));
  }

  void extras() {
    for (const Extra& extra : row.extras) add(extra.fault, extra.change, extra.expected, extra.untouched);
  }
};

}  // namespace

// Walks the rows in table order and runs the builder steps in a fixed order, so the list and the
// numbering of repeated names are the same on every run.
std::vector<Probe> generate_probes() {
  std::vector<Probe> probes;
  for (const ExportRow& row : export_rows()) {
    Builder builder{row, probes};
    builder.outputs();
    builder.text();
    builder.bindings();
    builder.engine();
    builder.mode();
    builder.handles();
    builder.extras();
  }
  // Names must be unique test names.
  std::map<std::string, int> seen;
  // Done after all rows are in, since different faults can end up with one name: "a b" and "a-b"
  // both become "a_b".
  for (Probe& probe : probes) {
    // The count is taken before it is raised, so the first use keeps its name and the next ones
    // get "_1" and "_2".
    const int n = seen[probe.name]++;
    if (n > 0) probe.name += "_" + std::to_string(n);
  }
  return probes;
}

}  // namespace quorvel::application_abi::export_table
