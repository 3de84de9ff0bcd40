// Export table rows of the Database and Connection families.
#include "export_table_rows.h"

namespace quorvel::application_abi::export_table {

using namespace rows_detail;

namespace {

// Expected when closing a busy database. The text equals what busy_object builds for
// Kind::Database in the generator, so a change of wording has to be made in both places.
const ErrorTexts kDatabaseBusy =
    invalid_state("database has an active transaction", "Finish or release the transaction before this operation.");
const ErrorTexts kConnectionBusy =
    invalid_state("connection has an active transaction", "Finish or release the transaction before this operation.");

// Each row describes one export: what it returns, which inputs it takes and how to call it. The
// generator derives the common probes from those fields, and extras adds the faults peculiar to
// the export.
void add_database_rows(std::vector<ExportRow>& rows) {
  // StatementOps is filled by position, so the functions must stay in this order: execute, query,
  // query with engine, statement info, kind, metadata, begin.
  add_statement_rows(rows, "database", Kind::Database,
                     StatementOps{quorvel_database_execute_v1, quorvel_database_query_v1,
                                  quorvel_database_query_with_engine_v1, quorvel_database_statement_info_v1,
                                  quorvel_database_statement_kind_v1, quorvel_database_statement_metadata_v1,
                                  quorvel_database_transaction_begin_v1});

  ExportRow quarantine = gated("quorvel_database_clear_quarantine_records_v1", Kind::Database);
  // A scalar output has no structure size, so the row gets a null-output probe but no wrong-size
  // probes. The two texts are those expected for the null pointer.
  quarantine.scalar = ScalarOutput{"quarantine count output is null", "Pass a writable count output and retry."};
  quarantine.outputs = {kCountSlot};
  quarantine.invoke = [](Call& c, QuorvelErrorV1* e) {
    // The 0 is the position of this output in the outputs list, the same index by which the
    // null-output probe marks it in null_out.
    return quorvel_database_clear_quarantine_records_v1(c.handle, c.output(0, &c.out.count), e);
  };
  rows.push_back(std::move(quarantine));

  ExportRow connect = gated("quorvel_database_connect_v1", Kind::Database);
  connect.scalar = ScalarOutput{"connection output is null", "Pass a writable connection output and retry."};
  connect.outputs = {kHandleSlot};
  connect.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_database_connect_v1(c.handle, static_cast<const QuorvelConnectionOptionsV1*>(c.input),
                                       c.output(0, &c.out.handle), e);
  };
  // Turns an edit of one field into a change for a probe. Each run starts from a newly initialized
  // record, so edits do not pile up, and the record has thread-local storage, so c.input stays
  // valid after the lambda returns.
  auto options = [](auto edit) {
    return [edit](Call& c) {
      QuorvelConnectionOptionsV1* o = inputs::connection_options();
      edit(*o);
      c.input = o;
      // Proves the order of checks: an export that looked at the handle first would answer
      // "connection handle must be nonzero" or its database counterpart instead of naming the
      // options.
      c.handle = 0;  // the options come before the handle
    };
  };
  // Every entry spoils one rule of otherwise valid options, so the expected text can come from
  // that rule alone.
  connect.extras = {
      {"options of the wrong size", options([](QuorvelConnectionOptionsV1& o) { o.struct_size = 63; }),
       wrong_record("connection options")},
      {"options reserved field", options([](QuorvelConnectionOptionsV1& o) { o.reserved = 1; }),
       invalid_argument("connection options reserved field must be zero",
                        "Initialize the options before setting documented fields.")},
      {"options prefetch mode 3", options([](QuorvelConnectionOptionsV1& o) { o.prefetch_mode = 3; }),
       invalid_argument("prefetch policy mode is invalid", "Use automatic or disabled prefetching.")},
      {"options checkpoint limits", options([](QuorvelConnectionOptionsV1& o) {
         // Both limits are positive, so only their order is wrong: forced 10 is below soft 11.
         o.checkpoint_soft_bytes = 11;
         o.checkpoint_forced_bytes = 10;
       }),
       invalid_argument("checkpoint limits must be positive and forced must not be below soft",
                        "Correct the checkpoint limits and retry.")},
      {"options maximum rows 0", options([](QuorvelConnectionOptionsV1& o) { o.maximum_rows = 0; }),
       invalid_argument("connection timeout or result limit is outside the supported bounds",
                        "Use a timeout up to one day and a positive maximum_rows.")},
  };
  rows.push_back(std::move(connect));

  ExportRow resolve = gated("quorvel_database_resolve_conflict_v1", Kind::Database);
  // The label begins the expected messages, as in "conflict resolution output is null", and the
  // size drives the wrong-size probes: 72 gives calls with 71, 80 and 73.
  resolve.record = record("conflict resolution", 72);
  resolve.outputs = {kRecordSlot};
  resolve.invoke = [](Call& c, QuorvelErrorV1* e) {
    // The size is passed from c.out_size and not as sizeof, since that field is what the
    // wrong-size probes change.
    return quorvel_database_resolve_conflict_v1(c.handle, c.record_out<QuorvelConflictResolutionV1>(), c.out_size, e);
  };
  rows.push_back(std::move(resolve));

  ExportRow policy = gated("quorvel_database_set_sync_policy_v1", Kind::Database);
  // Setting the policy answers with a database status, so label and size must agree with the row
  // of quorvel_database_status_v1 below.
  policy.record = record("database status", 128);
  policy.outputs = {kRecordSlot};
  // A valid policy is needed because the policy is checked before the handle. Without it, a probe
  // for a zero or closed handle would stop at the null policy and never reach its own step.
  policy.defaults = [](Call& c) { c.input = inputs::sync_policy(); };
  policy.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_database_set_sync_policy_v1(c.handle, static_cast<const QuorvelSyncPolicyV1*>(c.input),
                                               c.record_out<QuorvelDatabaseStatusV1>(), c.out_size, e);
  };
  // The counterpart of options above for the sync policy: a fresh record, one edit, and handle 0
  // as a second fault that must not be reported.
  auto sync_policy = [](auto edit) {
    return [edit](Call& c) {
      QuorvelSyncPolicyV1* p = inputs::sync_policy();
      edit(*p);
      c.input = p;
      c.handle = 0;  // the policy comes before the handle
    };
  };
  // The timer range starts at 1, so 0 falls just outside it. An idle interval of 100 is within the
  // range and fails only against the active interval that the init function wrote.
  policy.extras = {
      {"policy null, handle 0", [](Call& c) { c.input = nullptr, c.handle = 0; },
       invalid_argument("sync policy is null", "Pass an initialized sync policy and retry.")},
      {"policy of the wrong size", sync_policy([](QuorvelSyncPolicyV1& p) { p.struct_size = 47; }),
       wrong_record("sync policy")},
      {"policy mode 3", sync_policy([](QuorvelSyncPolicyV1& p) { p.mode = 3; }),
       invalid_argument("sync policy mode is invalid", "Use automatic or manual synchronization.")},
      {"policy timer 0", sync_policy([](QuorvelSyncPolicyV1& p) { p.retry_initial_ms = 0; }),
       invalid_argument("sync timers must be from 1 through 86400000 milliseconds", "Correct the timer values and retry.")},
      {"policy idle below active", sync_policy([](QuorvelSyncPolicyV1& p) { p.idle_pull_interval_ms = 100; }),
       invalid_argument("idle_pull_interval_ms must be at least active_pull_interval_ms",
                        "Correct the timer values and retry.")},
  };
  rows.push_back(std::move(policy));

  ExportRow status = base("quorvel_database_status_v1", Kind::Database);
  status.record = record("database status", 128);
  status.outputs = {kRecordSlot};
  status.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_database_status_v1(c.handle, c.record_out<QuorvelDatabaseStatusV1>(), c.out_size, e);
  };
  rows.push_back(std::move(status));

  ExportRow sync = gated("quorvel_database_sync_v1", Kind::Database);
  // The record carries its own init function here, where record() is given just a label and a
  // size. The void pointer lets one signature serve every record type, so the cast must name the
  // type that record_out uses below.
  sync.record = OutputRecord{"sync result", 184, [](void* r) { quorvel_sync_result_init_v1(static_cast<QuorvelSyncResultV1*>(r)); }};
  sync.outputs = {kRecordSlot};
  sync.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_database_sync_v1(c.handle, c.record_out<QuorvelSyncResultV1>(), c.out_size, e);
  };
  rows.push_back(std::move(sync));

  // close_row takes the export itself, so no invoke has to be written here.
  ExportRow close = close_row("quorvel_database_close_v1", Kind::Database, quorvel_database_close_v1);
  // Two states in which an open database refuses to close, each with its own text: an explicit
  // connection still open, and a transaction still active.
  close.extras = {
      with_role("explicit connection open", Kind::Database, Role::WithConnection,
                invalid_state("database still has open connections",
                              "Close every explicit Connection before closing the Database.")),
      with_role("active transaction", Kind::Database, Role::Busy, kDatabaseBusy),
  };
  rows.push_back(std::move(close));

  // The last argument is the refusal expected when the database is not yet ready for release, so
  // close has to come first.
  rows.push_back(release_row("quorvel_database_release_v1", Kind::Database, quorvel_database_release_v1,
                             invalid_state("database must be closed and unborrowed before release",
                                           "Close dependent operations and the Database, then retry.")));
}

void add_connection_rows(std::vector<ExportRow>& rows) {
  // Same positional order as for the database. A function in the wrong place would be probed under
  // another export's name if the signatures happen to match.
  add_statement_rows(rows, "connection", Kind::Connection,
                     StatementOps{quorvel_connection_execute_v1, quorvel_connection_query_v1,
                                  quorvel_connection_query_with_engine_v1, quorvel_connection_statement_info_v1,
                                  quorvel_connection_statement_kind_v1, quorvel_connection_statement_metadata_v1,
                                  quorvel_connection_transaction_begin_v1});

  ExportRow admission = gated("quorvel_connection_statement_admission_v1", Kind::Connection);
  admission.record = record("statement admission", 16);
  // Makes the generator add the text probes: null data, invalid UTF-8, and null text together with
  // handle 0, where the text must be reported.
  admission.sql = true;
  admission.outputs = {kRecordSlot};
  admission.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_connection_statement_admission_v1(c.handle, c.sql(), c.text_len,
                                                     c.record_out<QuorvelStatementAdmissionV1>(), c.out_size, e);
  };
  rows.push_back(std::move(admission));

  ExportRow checkpoint = gated("quorvel_connection_checkpoint_v1", Kind::Connection);
  // Size 16 gives wrong-size calls with 15, 24 and 17.
  checkpoint.record = record("checkpoint result", 16);
  checkpoint.outputs = {kRecordSlot};
  checkpoint.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_connection_checkpoint_v1(c.handle, c.record_out<QuorvelCheckpointResultV1>(), c.out_size, e);
  };
  rows.push_back(std::move(checkpoint));

  ExportRow status = base("quorvel_connection_status_v1", Kind::Connection);
  // As with the sync result, the init function is given explicitly, and its cast must match the
  // type in record_out.
  status.record = OutputRecord{"connection status", 328, [](void* r) {
                                 quorvel_connection_status_init_v1(static_cast<QuorvelConnectionStatusV1*>(r));
                               }};
  status.outputs = {kRecordSlot};
  status.invoke = [](Call& c, QuorvelErrorV1* e) {
    return quorvel_connection_status_v1(c.handle, c.record_out<QuorvelConnectionStatusV1>(), c.out_size, e);
  };
  rows.push_back(std::move(status));

  ExportRow close = close_row("quorvel_connection_close_v1", Kind::Connection, quorvel_connection_close_v1);
  // An active transaction is the one state listed here; there is no counterpart to the database's
  // open-connection row.
  close.extras = {with_role("active transaction", Kind::Connection, Role::Busy, kConnectionBusy)};
  rows.push_back(std::move(close));

  // The condition is narrower than for a database: the text asks that the connection be closed and
  // says nothing of borrowing.
  rows.push_back(release_row("quorvel_connection_release_v1", Kind::Connection, quorvel_connection_release_v1,
                             invalid_state("connection must be closed before release",
                                           "Finish its transaction and close the Connection, then retry.")));
}

}  // namespace

// Builds a new vector on each call, database rows first. That order carries over to the rows a
// caller appends or walks.
std::vector<ExportRow> database_and_connection_rows() {
  std::vector<ExportRow> rows;
  add_database_rows(rows);
  add_connection_rows(rows);
  return rows;
}

}  // namespace quorvel::application_abi::export_table
