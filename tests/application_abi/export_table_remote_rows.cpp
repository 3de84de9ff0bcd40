// Export table rows of the Remote and Snapshot families and of the two opens.
#include "export_table_rows.h"

namespace quorvel::application_abi::export_table {

using namespace rows_detail;

namespace {

// Builds rows that say, for the C exports on remotes and snapshots and for the two opens, how to
// call each one and which texts its refusals carry. A row starts from a shared helper, gets
// outputs, defaults and an invoke function, and is moved into the caller's vector. These functions
// meet in one Call: defaults and extras write it, invoke reads it. Handles and input records are
// fetched inside them, so building the table needs no live handle. Some extras plant two faults at
// once, and the expected text then fixes which check comes first.
const ErrorTexts kRemoteClosed{1, "remote_closed", "remote is closed", "Open a new Remote and retry."};
const ErrorTexts kRemoteZero = invalid_argument("remote handle must be nonzero", "Pass a live handle and retry.");
// Unknown and released handles share this text, so it does not tell a caller whether the handle
// ever existed.
const ErrorTexts kRemoteUnknown = invalid_argument("remote handle is invalid or released", "Pass a live handle and retry.");

// A path under the world's directory that no probe ever opens.
void unused_path(Call& c) {
  c.text = inputs::text(world_unused_path().c_str());
  c.text_len = world_unused_path().size();
}

// Replaces the path and leaves the options from the row's defaults in place. The pointer is
// captured as it is and used later, so it must outlive the row; string literals and null do. The
// length is separate so that null data with a nonzero length can be expressed.
Extra on_path(std::string fault, const char* path, std::uint64_t length, ErrorTexts expected) {
  return Extra{std::move(fault), [path, length](Call& c) {
                 c.text = inputs::text(path);
                 c.text_len = length;
               },
               std::move(expected)};
}

// The unused path with a NUL byte and more after it: refused before the truncated
// path (the unused one) is created.
void path_with_nul(Call& c) {
  // The explicit 5 counts the NUL and the four letters after it; without it the constructor would
  // stop at the NUL and append nothing. The string is static so that its bytes are still there
  // when invoke reads them.
  static const std::string path = world_unused_path() + std::string("\0junk", 5);
  c.text = inputs::text(path.c_str());
  // size() counts past the NUL, giving the unused path's length plus 5; strlen would stop early
  // and hide the fault.
  c.text_len = path.size();
}

// Each row is built as a local and moved into the vector at the end of its block, so it must be
// complete before its push_back; a later edit would not reach the table.
void add_remote_rows(std::vector<ExportRow>& rows) {
  ExportRow directory = base("quorvel_remote_from_directory_v1", Kind::None);
  directory.scalar = ScalarOutput{"remote output is null", "Pass a writable remote output and retry."};
  directory.outputs = {kHandleSlot};
  directory.defaults = [](Call& c) {
    unused_path(c);
    c.input = inputs::remote_options();
  };
  directory.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_remote_from_directory_v1(c.sql(), c.text_len, static_cast<const QuorvelRemoteOptionsV1*>(c.input),
                                            c.output(0, &c.out.handle), e);
  };
  // Turns an edit into a change function that holds the edit by copy. The options record is
  // requested only when that function runs, then edited in place, and the path from the defaults
  // stays as it was.
  auto remote_options = [](auto edit) {
    return [edit](Call& c) {
      QuorvelRemoteOptionsV1* o = inputs::remote_options();
      edit(*o);
      c.input = o;
    };
  };
  // The length decides how null path data is judged: null with length 4 is refused as null data,
  // null with length 0 as an empty path. The options extras spoil one field each; read concurrency
  // 0, for instance, lies just under the range 1 to 256 named in its text.
  directory.extras = {
      on_path("path null data", nullptr, 4,
              invalid_argument("remote directory path data is null for a nonempty slice", "Pass readable bytes and retry.")),
      on_path("path not UTF-8", "\xff\xfe", 2,
              invalid_argument("remote directory path is not valid UTF-8", "Pass valid UTF-8 and retry.")),
      on_path("path empty", nullptr, 0,
              invalid_argument("remote directory path is empty", "Pass a nonempty directory path and retry.")),
      {"path with a NUL byte", path_with_nul,
       invalid_argument("remote directory path contains a NUL byte", "Remove the NUL byte and retry.")},
      {"options of the wrong size", remote_options([](QuorvelRemoteOptionsV1& o) { o.struct_size = 39; }),
       wrong_record("remote options")},
      {"options flags 2", remote_options([](QuorvelRemoteOptionsV1& o) { o.flags = 2; }), unknown_flags("remote options")},
      {"retention keep_last 0", remote_options([](QuorvelRemoteOptionsV1& o) { o.retention.keep_last = 0; }),
       invalid_argument("retention keep_last must be positive and collect_at must be greater",
                        "Correct the retention bounds and retry.")},
      {"read concurrency 0", remote_options([](QuorvelRemoteOptionsV1& o) { o.read_concurrency = 0; }),
       invalid_argument("remote concurrency is outside the supported bounds",
                        "Use read concurrency 1..=256 and write concurrency 1..=128.")},
  };
  rows.push_back(std::move(directory));

  // No scalar text is set, because a null output and a null adapter share one text here; the null
  // output is listed among the extras instead.
  ExportRow storage = base("quorvel_remote_from_storage_v1", Kind::None);
  storage.outputs = {kHandleSlot};
  storage.defaults = [](Call& c) { c.input = inputs::remote_options(); };
  storage.invoke = [](Call& c, QuorvelErrorV1* e) {
    // The adapter travels in revision_in, cast to a byte pointer by the extras and cast back here.
    // A null revision_in means that no extra chose an adapter, and the default of size 104 and
    // version 1 is used.
    const BucketAdapterV1* adapter = c.revision_in != nullptr ? reinterpret_cast<const BucketAdapterV1*>(c.revision_in)
                                                              : inputs::bucket_adapter(104, 1);
    // A null revision_in already selects the default adapter, so index 1 of null_out asks for a
    // null one. This has to follow the choice above, or the default would win.
    if (c.null_out[1]) adapter = nullptr;
    return quorvel_remote_from_storage_v1(adapter, static_cast<const QuorvelRemoteOptionsV1*>(c.input),
                                          c.output(0, &c.out.handle), e);
  };
  const ErrorTexts null_adapter = invalid_argument("storage adapter or remote output is null",
                                                   "Pass a readable adapter and writable output, then retry.");
  const ErrorTexts layout = invalid_argument("storage adapter has an incompatible Runtime ABI layout",
                                             "Initialize the adapter with the bundled Runtime header.");
  // Passes an adapter of the given size and version together with bad options. (104, 2) spoils the
  // version and (96, 1) the size. Flags 7 include the bit that is refused below as flags 2, so
  // reading the options first would bring the unknown-flags text instead of the layout text.
  auto adapter = [](std::uint32_t size, std::uint32_t version) {
    return [size, version](Call& c) {
      c.revision_in = reinterpret_cast<const std::uint8_t*>(inputs::bucket_adapter(size, version));
      QuorvelRemoteOptionsV1* o = inputs::remote_options();
      o->flags = 7;  // the adapter is refused before the options are read
      c.input = o;
    };
  };
  storage.extras = {
      {"remote output null", [](Call& c) { c.null_out[0] = true; }, null_adapter},
      {"adapter null", [](Call& c) { c.null_out[1] = true; }, null_adapter, kHandleSlot},
      {"adapter version 2, options flags 7", adapter(104, 2), layout},
      {"adapter size 96, options flags 7", adapter(96, 1), layout},
      {"options flags 2", [](Call& c) {
         QuorvelRemoteOptionsV1* o = inputs::remote_options();
         o->flags = 2;
         c.input = o;
       },
       unknown_flags("remote options")},
  };
  rows.push_back(std::move(storage));

  ExportRow status = base("quorvel_remote_status_v1", Kind::Remote);
  status.record = record("remote status", 32);
  status.outputs = {kRecordSlot};
  status.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_remote_status_v1(c.handle, c.record_out<QuorvelRemoteStatusV1>(), c.out_size, e);
  };
  rows.push_back(std::move(status));

  ExportRow collect = base("quorvel_remote_collect_v1", Kind::Remote);
  // Of the remote rows, collection and recovery set this flag; the status row leaves it at its
  // default.
  collect.refuses_closed = true;
  // Label and size must match the recovery row, since both exports fill a
  // QuorvelCollectionReportV1.
  collect.record = record("collection report", 104);
  collect.outputs = {kRecordSlot};
  collect.defaults = [](Call& c) { c.input = inputs::retention_policy(); };
  collect.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_remote_collect_v1(c.handle, static_cast<const QuorvelRetentionPolicyV1*>(c.input),
                                     c.record_out<QuorvelCollectionReportV1>(), c.out_size, e);
  };
  // Works like remote_options but plants a second fault, handle 0. If the export looked up the
  // handle first, these extras would get the handle's text and fail.
  auto retention = [](auto edit) {
    return [edit](Call& c) {
      QuorvelRetentionPolicyV1* p = inputs::retention_policy();
      edit(*p);
      c.input = p;
      c.handle = 0;  // the policy comes before the handle
    };
  };
  // The bounds rule is strict: the last extra sets collect_at to 10 beside a keep_last of 10, and
  // equality is refused. The null policy is written out by hand, because the helper always
  // supplies a record.
  collect.extras = {
      {"policy null, handle 0", [](Call& c) { c.input = nullptr, c.handle = 0; },
       invalid_argument("retention policy is null", "Pass an initialized retention policy and retry.")},
      {"policy of the wrong size", retention([](QuorvelRetentionPolicyV1& p) { p.struct_size = 25; }),
       wrong_record("retention policy")},
      {"policy reserved field", retention([](QuorvelRetentionPolicyV1& p) { p.reserved = 1; }),
       invalid_argument("retention policy reserved field must be zero",
                        "Initialize the policy before setting documented fields.")},
      {"policy (10, 10)", retention([](QuorvelRetentionPolicyV1& p) { p.collect_at = 10; }),
       invalid_argument("retention keep_last must be positive and collect_at must be greater",
                        "Correct the retention bounds and retry.")},
  };
  rows.push_back(std::move(collect));

  ExportRow recover = base("quorvel_remote_recover_abandoned_collection_v1", Kind::Remote);
  recover.refuses_closed = true;
  recover.record = record("collection report", 104);
  recover.outputs = {kRecordSlot};
  recover.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_remote_recover_abandoned_collection_v1(c.handle, c.record_out<QuorvelCollectionReportV1>(),
                                                          c.out_size, e);
  };
  rows.push_back(std::move(recover));

  ExportRow close = close_row("quorvel_remote_close_v1", Kind::Remote, quorvel_remote_close_v1);
  // A remote with dependents refuses to close and leaves closing them to the caller. Assigning
  // extras works here because close_row leaves the list empty; on a row from release_row it would
  // drop the extra already added there.
  close.extras = {with_role("databases and snapshots open on it", Kind::Remote, Role::Borrowed,
                            invalid_state("remote still has open databases or snapshots",
                                          "Close those owners before closing the Remote."))};
  rows.push_back(std::move(close));

  // release_row turns this text into the refusal of a live remote: release does not close on the
  // caller's behalf, so close has to come first.
  rows.push_back(release_row("quorvel_remote_release_v1", Kind::Remote, quorvel_remote_release_v1,
                             invalid_state("remote must be closed and unborrowed before release",
                                           "Close dependent owners and the Remote, then retry.")));
}

// The two query rows set refuses_closed but not refuses_busy, so they start from base() and not
// from gated(), which sets both.
void add_snapshot_rows(std::vector<ExportRow>& rows) {
  ExportRow engine = base("quorvel_snapshot_query_with_engine_v1", Kind::Snapshot);
  engine.refuses_closed = true;
  engine.scalar = kRowsOut;
  engine.sql = engine.bindings = engine.engine = true;
  engine.outputs = {kHandleSlot};
  engine.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_snapshot_query_with_engine_v1(c.handle, c.sql(), c.text_len, c.bindings, c.engine,
                                                 c.output(0, &c.out.handle), e);
  };
  rows.push_back(std::move(engine));

  ExportRow query = base("quorvel_snapshot_query_v1", Kind::Snapshot);
  query.refuses_closed = true;
  query.scalar = kRowsOut;
  query.sql = query.bindings = true;
  query.outputs = {kHandleSlot};
  query.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_snapshot_query_v1(c.handle, c.sql(), c.text_len, c.bindings, c.output(0, &c.out.handle), e);
  };
  rows.push_back(std::move(query));

  ExportRow status = base("quorvel_snapshot_status_v1", Kind::Snapshot);
  status.record = record("snapshot status", 48);
  status.outputs = {kRecordSlot};
  status.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_snapshot_status_v1(c.handle, c.record_out<QuorvelSnapshotStatusV1>(), c.out_size, e);
  };
  rows.push_back(std::move(status));

  rows.push_back(close_row("quorvel_snapshot_close_v1", Kind::Snapshot, quorvel_snapshot_close_v1));
  rows.push_back(release_row("quorvel_snapshot_release_v1", Kind::Snapshot, quorvel_snapshot_release_v1,
                             invalid_state("snapshot must be closed before release", "Close the Snapshot and retry.")));
}

// The two opens take similar arguments but check them in a different order: the first refuses bad
// options before an unknown remote, the second the reverse. An extra with two faults therefore
// needs a new expected text when it is copied from one row to the other.
void add_open_rows(std::vector<ExportRow>& rows) {
  auto open_options = [](auto edit) {
    return [edit](Call& c) {
      QuorvelOpenOptionsV1* o = inputs::open_options();
      edit(*o);
      c.input = o;
    };
  };
  // Combines flags 16 with a remote of the given role. With a bad role the call has two faults,
  // and the text that comes back shows which argument was checked first.
  auto bad_options_and = [](Role role) {
    return [role](Call& c) {
      QuorvelOpenOptionsV1* o = inputs::open_options();
      o->flags = 16;
      c.input = o;
      c.second = handle_of(Kind::Remote, role);
    };
  };

  ExportRow open = base("quorvel_open_v1", Kind::None);
  open.scalar = ScalarOutput{"database output is null", "Pass a writable database output and retry."};
  open.outputs = {kHandleSlot};
  open.defaults = [](Call& c) {
    unused_path(c);
    c.input = inputs::open_options();
  };
  open.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_open_v1(c.text, c.text_len, c.second, static_cast<const QuorvelOpenOptionsV1*>(c.input),
                           c.output(0, &c.out.handle), e);
  };
  // Three extras fill a field while its flag is clear: one key byte at index 5, a client ID length
  // of 3 and an engine length of 3. One nonzero byte or length is enough to be refused. An unknown
  // remote is tried alone and with flags 16, where the options text must win.
  open.extras = {
      on_path("path null data", nullptr, 3,
              invalid_argument("database path data is null for a nonempty slice", "Pass readable bytes and retry.")),
      on_path("path not UTF-8", "\xc3", 1, invalid_argument("database path is not valid UTF-8", "Pass valid UTF-8 and retry.")),
      on_path("path empty, null data", nullptr, 0,
              invalid_argument("database path is empty", "Pass a nonempty local path and retry.")),
      {"path with a NUL byte", path_with_nul,
       invalid_argument("database path contains a NUL byte", "Remove the NUL byte and retry.")},
      {"client ID with a NUL byte", open_options([](QuorvelOpenOptionsV1& o) {
         // The flag must be set for the NUL to be found; with it clear, the nonzero length would
         // meet the refusal for bytes without their flag.
         o.flags = QUORVEL_OPEN_CLIENT_ID_V1;
         o.client_id = reinterpret_cast<const std::uint8_t*>("ab\0cd");
         o.client_id_length = 5;
       }),
       invalid_argument("client ID contains a NUL byte", "Remove the NUL byte and retry.")},
      {"engine path with a NUL byte", open_options([](QuorvelOpenOptionsV1& o) {
         o.flags = QUORVEL_OPEN_ANALYTICAL_ENGINE_V1;
         o.analytical_engine = reinterpret_cast<const std::uint8_t*>("libduckdb.so\0junk");
         // The file name has 12 characters; the NUL and four more make 17, so the NUL lies inside
         // the slice.
         o.analytical_engine_length = 17;
       }),
       invalid_argument("analytical engine contains a NUL byte", "Remove the NUL byte and retry.")},
      {"options of 200 bytes", open_options([](QuorvelOpenOptionsV1& o) { o.struct_size = 200; }),
       wrong_record("open options")},
      {"options flags 16", open_options([](QuorvelOpenOptionsV1& o) { o.flags = 16; }), unknown_flags("open options")},
      {"key bytes without their flag", open_options([](QuorvelOpenOptionsV1& o) { o.encryption_key[5] = 1; }),
       invalid_argument("encryption key bytes require the encryption-key flag",
                        "Set the encryption-key flag or clear the inactive field.")},
      {"client ID bytes without their flag", open_options([](QuorvelOpenOptionsV1& o) { o.client_id_length = 3; }),
       invalid_argument("client ID bytes require the client-ID flag",
                        "Set the client-ID flag or clear the inactive field.")},
      {"engine bytes without their flag",
       open_options([](QuorvelOpenOptionsV1& o) { o.analytical_engine_length = 3; }),
       invalid_argument("analytical engine bytes require the analytical-engine flag",
                        "Set the analytical-engine flag or clear the inactive field.")},
      {"sync policy mode 3", open_options([](QuorvelOpenOptionsV1& o) { o.sync_policy.mode = 3; }),
       invalid_argument("sync policy mode is invalid", "Use automatic or manual synchronization.")},
      {"connection reserved field", open_options([](QuorvelOpenOptionsV1& o) { o.connection.reserved = 2; }),
       invalid_argument("connection options reserved field must be zero",
                        "Initialize the options before setting documented fields.")},
      {"options flags 16 before an unknown remote", bad_options_and(Role::Unknown), unknown_flags("open options")},
      {"remote unknown", [](Call& c) { c.second = handle_of(Kind::Remote, Role::Unknown); }, kRemoteUnknown},
      {"remote released", [](Call& c) { c.second = handle_of(Kind::Remote, Role::Released); }, kRemoteUnknown},
      {"remote closed", [](Call& c) { c.second = handle_of(Kind::Remote, Role::Closed); }, kRemoteClosed},
  };
  rows.push_back(std::move(open));

  ExportRow revision = base("quorvel_open_revision_v1", Kind::None);
  revision.outputs = {kHandleSlot};
  revision.defaults = [](Call& c) {
    unused_path(c);
    c.input = inputs::open_options();
    // These 32 characters serve as raw revision bytes, passed without a length, unlike the 64
    // hexadecimal characters that the parse export reads.
    c.revision_in = inputs::text("0123456789abcdef0123456789abcdef");
    c.second = handle_of(Kind::Remote, Role::Live);
  };
  revision.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_open_revision_v1(c.text, c.text_len, c.null_out[1] ? nullptr : c.revision_in, c.second,
                                    static_cast<const QuorvelOpenOptionsV1*>(c.input), c.output(0, &c.out.handle), e);
  };
  const ErrorTexts null_revision = invalid_argument("revision or snapshot output is null",
                                                    "Pass a readable revision and writable output, then retry.");
  // Three extras share flags 16 and differ in the remote. With remote 0 or an unknown one the
  // remote's text is expected, with a live one the options text, so the remote is checked before
  // the options. Remote 0 has a text of its own.
  revision.extras = {
      {"snapshot output null", [](Call& c) { c.null_out[0] = true; }, null_revision},
      {"revision null", [](Call& c) { c.null_out[1] = true; }, null_revision, kHandleSlot},
      on_path("path null data", nullptr, 3,
              invalid_argument("snapshot path data is null for a nonempty slice", "Pass readable bytes and retry.")),
      on_path("path empty", nullptr, 0, invalid_argument("snapshot path is empty", "Pass a nonempty local path and retry.")),
      {"remote 0", [](Call& c) { c.second = 0; }, kRemoteZero},
      {"options flags 16 after remote 0", bad_options_and(Role::Zero), kRemoteZero},
      {"options flags 16 after an unknown remote", bad_options_and(Role::Unknown), kRemoteUnknown},
      {"options flags 16 on a live remote", bad_options_and(Role::Live), unknown_flags("open options")},
      {"remote released", [](Call& c) { c.second = handle_of(Kind::Remote, Role::Released); }, kRemoteUnknown},
      {"remote closed", [](Call& c) { c.second = handle_of(Kind::Remote, Role::Closed); }, kRemoteClosed},
  };
  rows.push_back(std::move(revision));
}

}  // namespace

// The helpers append to one vector, so the order is remote, snapshot, then open rows.
std::vector<ExportRow> remote_snapshot_and_open_rows() {
  std::vector<ExportRow> rows;
  add_remote_rows(rows);
  add_snapshot_rows(rows);
  add_open_rows(rows);
  return rows;
}

}  // namespace quorvel::application_abi::export_table
