// The rows of the export table: every operation export of the Application ABI,
// what it takes and the refusals only it makes (see export_table_types.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "export_table_types.h"
#include "export_table_inputs.h"

namespace quorvel::application_abi::export_table {

namespace rows_detail {

// Holds the building blocks that the row files share, and joins their parts into one table. A row
// begins with base() or gated(), which fix the name, the kind and the gate flags; the caller then
// adds outputs, inputs and an invoke function that maps a Call onto the C function. Statement,
// close and release exports have the same shape in several families, so helpers build their rows
// from a name and a function pointer. export_rows() collects the parts from the four functions
// declared near the end.
inline const ScalarOutput kRowsOut{"rows output is null", "Pass a writable rows output and retry."};
inline const ScalarOutput kMetadataOut{"statement metadata output is null",
                                       "Pass writable statement kind and parameter-count outputs."};
inline const ScalarOutput kKindOut{"statement kind output is null", "Pass a writable statement kind output."};
inline const ScalarOutput kCountOut{"", "Pass a writable count output and retry."};

// Uses one size for the row's expected record and for zeroed(), so the two cannot drift apart.
inline OutputRecord record(std::string label, std::uint32_t size) { return OutputRecord{std::move(label), size, zeroed(size)}; }

inline ExportRow base(std::string name, Kind kind) {
  // The other members keep their defaults, so a caller sets only what its export takes or refuses.
  ExportRow row;
  row.name = std::move(name);
  row.kind = kind;
  return row;
}

// A statement export gated like the Database and Connection operations.
inline ExportRow gated(std::string name, Kind kind) {
  ExportRow row = base(std::move(name), kind);
  row.refuses_closed = true;
  row.refuses_busy = true;
  return row;
}

// The seven statement exports that a Database and a Connection share; `Ops` holds
// the family's function pointers.
struct StatementOps {
  // The types come from the database functions, so a family can be put here only if its functions
  // have the same signatures; otherwise it does not compile.
  decltype(&quorvel_database_execute_v1) execute;
  decltype(&quorvel_database_query_v1) query;
  decltype(&quorvel_database_query_with_engine_v1) query_with_engine;
  decltype(&quorvel_database_statement_info_v1) info;
  decltype(&quorvel_database_statement_kind_v1) kind;
  decltype(&quorvel_database_statement_metadata_v1) metadata;
  decltype(&quorvel_database_transaction_begin_v1) begin;
};

inline void add_statement_rows(std::vector<ExportRow>& rows, const std::string& family, Kind kind,
                               const StatementOps& ops) {
  // The family is spliced into the name, so "database" gives quorvel_database_execute_v1. The
  // compiler cannot tie that string to the pointer in ops, so the caller must pass a matching
  // pair.
  ExportRow execute = gated("quorvel_" + family + "_execute_v1", kind);
  execute.record = record("execute result", 24);
  execute.sql = execute.bindings = true;
  execute.outputs = {kRecordSlot};
  // Copies the function pointer into the closure; capturing ops by reference would dangle, since
  // the row outlives this call.
  execute.invoke = [f = ops.execute](Call& c, QuorvelErrorV1* e) {
    return f(c.handle, c.sql(), c.text_len, c.bindings, c.record_out<QuorvelExecuteResultV1>(), c.out_size, e);
  };
  rows.push_back(std::move(execute));

  ExportRow query = gated("quorvel_" + family + "_query_v1", kind);
  query.scalar = kRowsOut;
  query.sql = query.bindings = true;
  query.outputs = {kHandleSlot};
  query.invoke = [f = ops.query](Call& c, QuorvelErrorV1* e) {
    return f(c.handle, c.sql(), c.text_len, c.bindings, c.output(0, &c.out.handle), e);
  };
  rows.push_back(std::move(query));

  ExportRow engine = gated("quorvel_" + family + "_query_with_engine_v1", kind);
  engine.scalar = kRowsOut;
  engine.sql = engine.bindings = engine.engine = true;
  engine.outputs = {kHandleSlot};
  engine.invoke = [f = ops.query_with_engine](Call& c, QuorvelErrorV1* e) {
    return f(c.handle, c.sql(), c.text_len, c.bindings, c.engine, c.output(0, &c.out.handle), e);
  };
  rows.push_back(std::move(engine));

  ExportRow info = gated("quorvel_" + family + "_statement_info_v1", kind);
  info.scalar = kMetadataOut;
  info.sql = true;
  // The position in this list matches the index given to c.output() in invoke: 0 for the kind, 1
  // for the parameter count. Keep both in step when adding an output.
  info.outputs = {kKindSlot, kCount32Slot};
  info.invoke = [f = ops.info](Call& c, QuorvelErrorV1* e) {
    return f(c.handle, c.sql(), c.text_len, c.output(0, &c.out.kind), c.output(1, &c.out.count32), e);
  };
  rows.push_back(std::move(info));

  ExportRow statement_kind = gated("quorvel_" + family + "_statement_kind_v1", kind);
  statement_kind.scalar = kKindOut;
  statement_kind.sql = true;
  statement_kind.outputs = {kKindSlot};
  statement_kind.invoke = [f = ops.kind](Call& c, QuorvelErrorV1* e) {
    return f(c.handle, c.sql(), c.text_len, c.output(0, &c.out.kind), e);
  };
  rows.push_back(std::move(statement_kind));

  ExportRow metadata = gated("quorvel_" + family + "_statement_metadata_v1", kind);
  metadata.scalar = kMetadataOut;
  metadata.sql = true;
  metadata.outputs = {kKindSlot, kCount32Slot, kHandleSlot};
  metadata.invoke = [f = ops.metadata](Call& c, QuorvelErrorV1* e) {
    return f(c.handle, c.sql(), c.text_len, c.output(0, &c.out.kind), c.output(1, &c.out.count32),
             c.output(2, &c.out.handle), e);
  };
  rows.push_back(std::move(metadata));

  ExportRow begin = gated("quorvel_" + family + "_transaction_begin_v1", kind);
  begin.scalar = ScalarOutput{"transaction output is null", "Pass a writable transaction output and retry."};
  begin.mode = true;
  begin.outputs = {kHandleSlot};
  begin.invoke = [f = ops.begin](Call& c, QuorvelErrorV1* e) { return f(c.handle, c.mode, c.output(0, &c.out.handle), e); };
  rows.push_back(std::move(begin));
}

inline ExportRow close_row(std::string name, Kind kind, decltype(&quorvel_database_close_v1) close) {
  ExportRow row = base(std::move(name), kind);
  row.invoke = [close](Call& c, QuorvelErrorV1* e) { return close(c.handle, e); };
  return row;
}

// A release export: the handle checks, and the refusal of a live object.
inline ExportRow release_row(std::string name, Kind kind, decltype(&quorvel_database_release_v1) release,
                             ErrorTexts refusal) {
  ExportRow row = base(std::move(name), kind);
  row.invoke = [release](Call& c, QuorvelErrorV1* e) { return release(c.handle, e); };
  // The live handle is looked up when the extra runs, not here. It expects release to refuse an
  // object that has not been closed.
  row.extras.push_back({"open object", [kind](Call& c) { c.handle = handle_of(kind, Role::Live); }, std::move(refusal)});
  return row;
}

inline Extra with_role(std::string fault, Kind kind, Role role, ErrorTexts expected) {
  return Extra{std::move(fault), [kind, role](Call& c) { c.handle = handle_of(kind, role); }, std::move(expected)};
}

}  // namespace rows_detail

std::vector<ExportRow> database_and_connection_rows();
std::vector<ExportRow> remote_snapshot_and_open_rows();
std::vector<ExportRow> transaction_rows();
std::vector<ExportRow> rows_lists_and_revision_rows();

inline std::vector<ExportRow> export_rows() {
  std::vector<ExportRow> rows;
  // The elements of a braced list are const, so each part is taken by value; the rows are then
  // moved out of that copy. With auto& the inner loop could not bind a non-const ExportRow&. The
  // order of the calls sets the order of the table.
  for (auto part : {database_and_connection_rows(), remote_snapshot_and_open_rows(), transaction_rows(),
                    rows_lists_and_revision_rows()})
    for (ExportRow& row : part) rows.push_back(std::move(row));
  return rows;
}

}  // namespace quorvel::application_abi::export_table
