// Export table rows of the rows, string-list and revision exports and of the
// re-encryption.
#include "export_table_rows.h"

namespace quorvel::application_abi::export_table {

using namespace rows_detail;

namespace {

// Builds the rows for exports that read query results, string lists and revisions, and for the one
// that re-encrypts from one remote to another. Each row pairs an invoke function, which takes its
// arguments from a Call, with extras that write wrong arguments into that Call and name the texts
// that must come back. The bounds extras depend on the size of the test world's result, 3 rows by
// 2 columns, and must change with it. Where an extra holds two faults, its text records which
// check runs first.
ScalarOutput count_output(std::string label) {
  return ScalarOutput{label + " output is null", "Pass a writable count output and retry."};
}

// Sets both indexes on each use, so an export that reads one index gets 0 as an unused second
// value.
Extra indexed(std::string fault, std::uint64_t index, std::uint64_t index2, ErrorTexts expected) {
  return Extra{std::move(fault), [index, index2](Call& c) {
                 c.index = index;
                 c.index2 = index2;
               },
               std::move(expected)};
}

void add_rows_rows(std::vector<ExportRow>& rows) {
  ExportRow row_count = base("quorvel_rows_row_count_v1", Kind::Rows);
  row_count.scalar = count_output("row count");
  row_count.outputs = {kCountSlot};
  row_count.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_rows_row_count_v1(c.handle, c.output(0, &c.out.count), e);
  };
  rows.push_back(std::move(row_count));

  ExportRow name_count = base("quorvel_rows_column_name_count_v1", Kind::Rows);
  name_count.scalar = count_output("column name count");
  name_count.outputs = {kCountSlot};
  name_count.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_rows_column_name_count_v1(c.handle, c.output(0, &c.out.count), e);
  };
  rows.push_back(std::move(name_count));

  // The world's rows result has 2 columns and 3 rows.
  ExportRow name = base("quorvel_rows_column_name_v1", Kind::Rows);
  name.scalar = ScalarOutput{"column name output is null", "Pass a writable slice output and retry."};
  name.outputs = {kSliceSlot};
  name.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_rows_column_name_v1(c.handle, c.index, c.output(0, &c.out.slice), e);
  };
  // Indexes start at 0, so 0 and 1 are the valid columns and 2 is the first one out of bounds, the
  // tightest test of the limit.
  name.extras = {indexed("column 2 of 2", 2, 0,
                         invalid_argument("column index is out of bounds", "Pass an existing column index and retry."))};
  rows.push_back(std::move(name));

  ExportRow column_count = base("quorvel_rows_column_count_v1", Kind::Rows);
  column_count.scalar = count_output("column count");
  column_count.outputs = {kCountSlot};
  // The index passed here is a row, not a column: the count is asked for one row at a time, which
  // is why a row bound is refused below.
  column_count.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_rows_column_count_v1(c.handle, c.index, c.output(0, &c.out.count), e);
  };
  column_count.extras = {
      indexed("row 3 of 3", 3, 0, invalid_argument("row index is out of bounds", "Pass an existing row index and retry."))};
  rows.push_back(std::move(column_count));

  ExportRow value = base("quorvel_rows_value_v1", Kind::Rows);
  // Built by hand because record() would prepare the buffer with zeroed(48), while a value is
  // prepared with the library's own quorvel_value_init_v1.
  value.record = OutputRecord{"SQL value", 48, [](void* r) { quorvel_value_init_v1(static_cast<QuorvelValueV1*>(r)); }};
  value.outputs = {kRecordSlot};
  value.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_rows_value_v1(c.handle, c.index, c.index2, c.record_out<QuorvelValueV1>(), c.out_size, e);
  };
  const ErrorTexts bounds =
      invalid_argument("row or column index is out of bounds", "Pass existing row and column indexes and retry.");
  // Each extra puts one index just past its end and keeps the other at 0: (3, 0) and (0, 2). Both
  // expect the same text, which does not say which index was wrong.
  value.extras = {indexed("row 3 of 3", 3, 0, bounds), indexed("column 2 of 2", 0, 2, bounds)};
  rows.push_back(std::move(value));

  // Release answers 0 and unknown handles alike, with its own remediation.
  ExportRow release = base("quorvel_rows_release_v1", Kind::None);
  // The row has Kind::None, so the extras below choose the rows handle themselves. release_row is
  // not used, since it would add a refusal of a live object, and none is listed for rows.
  release.invoke = [](Call& c, QuorvelErrorV1* e) { return quorvel_rows_release_v1(c.handle, e); };
  const ErrorTexts dead =
      invalid_argument("rows handle is invalid or released", "Release each live rows handle exactly once.");
  release.extras = {
      with_role("handle 0", Kind::Rows, Role::Zero, dead),
      with_role("unknown handle", Kind::Rows, Role::Unknown, dead),
      with_role("released handle", Kind::Rows, Role::Released, dead),
  };
  rows.push_back(std::move(release));
}

void add_string_list_rows(std::vector<ExportRow>& rows) {
  const ErrorTexts dead = invalid_argument("string-list handle is invalid or released",
                                           "Use the list only until its owning result is released.");
  // Borrows the unknown handle of the rows family to stand for a string list that does not exist.
  auto unknown = [](Call& c) { c.handle = handle_of(Kind::Rows, Role::Unknown); };

  ExportRow count = base("quorvel_string_list_count_v1", Kind::None);
  count.scalar = ScalarOutput{"string-list count output is null", "Pass a writable count output and retry."};
  count.outputs = {kCountSlot};
  count.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_string_list_count_v1(c.handle, c.output(0, &c.out.count), e);
  };
  // Handle 0 is not listed as a refusal here, while the get row refuses it as an empty list and
  // tells the caller to check the count first.
  count.extras = {{"unknown handle", unknown, dead}};
  rows.push_back(std::move(count));

  ExportRow get = base("quorvel_string_list_get_v1", Kind::None);
  get.scalar = ScalarOutput{"string-list value output is null", "Pass a writable slice output and retry."};
  get.outputs = {kSliceSlot};
  get.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_string_list_get_v1(c.handle, c.index, c.output(0, &c.out.slice), e);
  };
  get.extras = {
      {"handle 0", [](Call& c) { c.handle = 0; },
       invalid_argument("empty string list has no values", "Check the list count before reading a value.")},
      {"unknown handle", unknown, dead},
  };
  rows.push_back(std::move(get));
}

void add_revision_rows(std::vector<ExportRow>& rows) {
  // Static, because the lambdas below name it without a capture and the extras keep pointers to it
  // after this function returns. The first half has lower-case letters and the second half
  // upper-case ones, so the parse defaults carry both.
  static const char kHex[] = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  // The fault is the very last of the 64 characters, so a parser that stops checking early would
  // miss it.
  static const char kNotHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeefg";

  ExportRow format = base("quorvel_revision_format_v1", Kind::None);
  format.outputs = {kBufferSlot};
  // Format takes the revision's bytes, so these characters are used as raw bytes here and not read
  // as hexadecimal.
  format.defaults = [](Call& c) { c.revision_in = inputs::text(kHex); };
  format.invoke = [](Call& c, QuorvelErrorV1* e) {
    // Index 1 of null_out stands for the revision, an input; index 0 belongs to the real output
    // slot.
    return quorvel_revision_format_v1(c.null_out[1] ? nullptr : c.revision_in, c.output(0, &c.out.buffer), e);
  };
  const ErrorTexts null_format = invalid_argument("revision or text output is null",
                                                  "Pass a readable revision and writable output, then retry.");
  format.extras = {
      {"text output null", [](Call& c) { c.null_out[0] = true; }, null_format},
      {"revision null", [](Call& c) { c.null_out[1] = true; }, null_format, kBufferSlot},
  };
  rows.push_back(std::move(format));

  ExportRow parse = base("quorvel_revision_parse_v1", Kind::None);
  parse.scalar = ScalarOutput{"revision output is null", "Pass a writable revision output and retry."};
  parse.outputs = {kRevisionSlot};
  parse.defaults = [](Call& c) {
    c.text = inputs::text(kHex);
    c.text_len = 64;
  };
  parse.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_revision_parse_v1(c.text, c.text_len, c.output(0, c.out.revision.data()), e);
  };
  auto text = [](const char* bytes, std::uint64_t length) {
    return [bytes, length](Call& c) {
      c.text = inputs::text(bytes);
      c.text_len = length;
    };
  };
  // Null data with length 64 is refused as null, but null with length 0 gets the text about the
  // character count, so an empty slice may have a null pointer. The 63-character case shortens the
  // length alone and keeps the valid text.
  parse.extras = {
      {"text null data", text(nullptr, 64),
       invalid_argument("revision data is null for a nonempty slice", "Pass readable bytes and retry.")},
      {"63 characters", text(kHex, 63),
       invalid_argument("revision must contain exactly 64 hexadecimal characters", "Pass a complete revision and retry.")},
      {"empty", text(nullptr, 0),
       invalid_argument("revision must contain exactly 64 hexadecimal characters", "Pass a complete revision and retry.")},
      {"a 'g'", text(kNotHex, 64),
       invalid_argument("revision contains a non-hexadecimal character", "Pass a hexadecimal revision and retry.")},
  };
  rows.push_back(std::move(parse));
}

void add_reencrypt_row(std::vector<ExportRow>& rows) {
  ExportRow reencrypt = base("quorvel_admin_reencrypt_v1", Kind::Remote);
  reencrypt.record = record("key-rotation report", 152);
  reencrypt.outputs = {kRecordSlot};
  reencrypt.defaults = [](Call& c) {
    // The target must be a second live remote: using the source again would end in the refusal of
    // equal handles.
    c.second = handle_of(Kind::Remote, Role::SecondLive);
    c.input = inputs::reencrypt_options();
  };
  reencrypt.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_admin_reencrypt_v1(c.handle, c.second, static_cast<const QuorvelReencryptOptionsV1*>(c.input),
                                      c.record_out<QuorvelKeyRotationReportV1>(), c.out_size, e);
  };
  auto options = [](auto edit) {
    return [edit](Call& c) {
      QuorvelReencryptOptionsV1* o = inputs::reencrypt_options();
      edit(*o);
      c.input = o;
    };
  };
  const ErrorTexts same =
      invalid_argument("source and target Remote handles must be distinct", "Open a distinct target Remote and retry.");
  // The order of checks shows in the paired faults: equal handles together with null options still
  // expect the text about distinct handles, so that comparison comes before the options are looked
  // at. Source and target each have their own closed text, while an unknown target gets the
  // general one.
  reencrypt.extras = {
      {"source equal to target", [](Call& c) { c.second = c.handle; }, same},
      {"source equal to target, options null", [](Call& c) { c.second = c.handle, c.input = nullptr; }, same},
      {"options null", [](Call& c) { c.input = nullptr; },
       invalid_argument("reencryption options are null", "Pass initialized reencryption options and retry.")},
      {"options of the wrong size, source 0", options([](QuorvelReencryptOptionsV1& o) { o.struct_size = 103; }),
       wrong_record("reencryption options")},
      {"target unknown", [](Call& c) { c.second = handle_of(Kind::Remote, Role::Unknown); },
       invalid_argument("remote handle is invalid or released", "Pass a live handle and retry.")},
      {"source closed", [](Call& c) { c.handle = handle_of(Kind::Remote, Role::Closed); },
       ErrorTexts{1, "remote_closed", "source remote is closed", "Open a new Remote and retry."}},
      {"target closed", [](Call& c) { c.second = handle_of(Kind::Remote, Role::Closed); },
       ErrorTexts{1, "remote_closed", "target remote is closed", "Open a new Remote and retry."}},
      {"options flags 4", options([](QuorvelReencryptOptionsV1& o) { o.flags = 4; }),
       unknown_flags("reencryption options")},
      {"source key without its flag", options([](QuorvelReencryptOptionsV1& o) { o.source_key[0] = 1; }),
       invalid_argument("source-key bytes require the source-key flag",
                        "Set the source-key flag or clear the inactive field.")},
      {"revision without its flag", options([](QuorvelReencryptOptionsV1& o) { o.revision[31] = 1; }),
       invalid_argument("revision bytes require the revision flag", "Set the revision flag or clear the inactive field.")},
  };
  // The options' size is checked before the handles are looked up.
  reencrypt.extras[3].change = [](Call& c) {
    // Replaces the change of the fourth extra, the one named for a wrong size and source 0,
    // because the helper above edits options but cannot clear the handle. The index is a bare
    // position: equal handles 0, equal handles with null options 1, null options 2, wrong size 3.
    // An extra inserted before it would shift the position and this change would land on the wrong
    // one.
    QuorvelReencryptOptionsV1* o = inputs::reencrypt_options();
    o->struct_size = 103;
    c.input = o;
    // Source 0 still differs from the live target, so the check for equal handles does not fire
    // first.
    c.handle = 0;
  };
  rows.push_back(std::move(reencrypt));
}

}  // namespace

std::vector<ExportRow> rows_lists_and_revision_rows() {
  std::vector<ExportRow> rows;
  add_rows_rows(rows);
  add_string_list_rows(rows);
  add_revision_rows(rows);
  add_reencrypt_row(rows);
  return rows;
}

}  // namespace quorvel::application_abi::export_table
