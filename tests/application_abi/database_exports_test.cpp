// The Database exports over real Databases, local and bound to a filesystem
// bucket: outputs and arguments checked before the handle, the database gate
// (closed, released, an active Transaction), statements with their outputs,
// explicit Connections and the close they hold up, the status record, the sync
// policy, manual synchronisation with its four outcomes, conflict resolution, and
// one Database used and released from many threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "application_abi/database_status_record.h"
#include "object_exports_test_support.h"
#include "quorvel/application_abi_v1.h"
#include "storage/host_errors.h"

namespace quorvel::application_abi::object_test {
namespace {

// Drives the C exports through small lambdas that fill an error record, and compares the complete
// error texts in most cases. The table from gated_calls is replayed against handle 0, an unknown
// handle, a closed Database and one held by a Transaction, so one list of calls pins down the
// answer in four states. Together the tests fix an order of checks: outputs and arguments first,
// then the handle, then the state of the Database. Tests that need real Databases get them from an
// ObjectSet, and bind them to its remote where synchronisation matters.
constexpr std::string_view kWritableRecord = "Pass a writable output structure and retry.";
constexpr std::string_view kMatchingHeader = "Use the matching Application ABI header and retry.";
const ErrorTexts kActiveTransaction = invalid_state_texts("database has an active transaction",
                                                          "Finish or release the transaction before this operation.");
const ErrorTexts kDatabaseClosed{1, "database_closed", "database is closed",
                                 "Open the database again before using it."};
// Release gives this one answer whether an open Connection or an active Transaction is in the way,
// while close names the actual obstacle.
const ErrorTexts kUnreleasable = invalid_state_texts("database must be closed and unborrowed before release",
                                                     "Close dependent operations and the Database, then retry.");

// The 0xAB fill makes a field the export fails to write stand out, where a zeroed record could
// pass for a real answer.
QuorvelDatabaseStatusV1 status_of(std::uint64_t database) {
  QuorvelDatabaseStatusV1 status;
  std::memset(&status, 0xAB, sizeof status);
  EXPECT_TRUE(succeeds(
      [&](QuorvelErrorV1* error) { return quorvel_database_status_v1(database, &status, sizeof status, error); }));
  return status;
}

// Compares the whole record byte by byte, so it holds only if a refusing export has overwritten
// everything the caller had in it.
bool is_cleared_status(const QuorvelDatabaseStatusV1& status) {
  QuorvelDatabaseStatusV1 cleared;
  quorvel_database_status_init_v1(&cleared);
  return std::memcmp(&status, &cleared, sizeof status) == 0;
}

// Every export of the family with handle `database` and valid other arguments,
// each a call that reaches the database gate.
std::vector<std::pair<const char*, Call>> gated_calls(std::uint64_t database) {
  // The outputs are static because the returned lambdas run after this function has ended; [=]
  // copies only the database handle and refers to the statics directly. The calls therefore share
  // their outputs and must run one at a time.
  static const std::string sql = "SELECT 1";
  static QuorvelExecuteResultV1 result;
  static QuorvelDatabaseStatusV1 status;
  static QuorvelSyncResultV1 sync;
  static QuorvelConflictResolutionV1 resolution;
  // Shared by the query, metadata, begin, connect and quarantine calls. Nothing releases an object
  // stored here, so the table suits only handles whose calls are expected to be refused.
  static std::uint64_t handle = 0;
  static std::uint32_t kind = 0;
  static std::uint32_t count = 0;
  static QuorvelSyncPolicyV1 policy;
  // Initialised again on each call of gated_calls, so that the policy passes the argument checks
  // and the call gets as far as the handle.
  quorvel_sync_policy_init_v1(&policy);
  return {
      {"execute",
       [=](QuorvelErrorV1* e) {
         return quorvel_database_execute_v1(database, "DELETE FROM t", 13, nullptr, &result, sizeof result, e);
       }},
      {"query",
       [=](QuorvelErrorV1* e) { return quorvel_database_query_v1(database, "SELECT 1", 8, nullptr, &handle, e); }},
      {"query with engine",
       [=](QuorvelErrorV1* e) {
         // Engine 0 has to be a known engine here, since an unknown one would be refused before
         // the handle is looked at.
         return quorvel_database_query_with_engine_v1(database, sql.data(), sql.size(), nullptr, 0, &handle, e);
       }},
      {"statement info",
       [=](QuorvelErrorV1* e) {
         return quorvel_database_statement_info_v1(database, sql.data(), sql.size(), &kind, &count, e);
       }},
      {"statement kind",
       [=](QuorvelErrorV1* e) {
         return quorvel_database_statement_kind_v1(database, sql.data(), sql.size(), &kind, e);
       }},
      {"statement metadata",
       [=](QuorvelErrorV1* e) {
         return quorvel_database_statement_metadata_v1(database, sql.data(), sql.size(), &kind, &count, &handle, e);
       }},
      {"transaction begin",
       [=](QuorvelErrorV1* e) { return quorvel_database_transaction_begin_v1(database, 1, &handle, e); }},
      {"connect", [=](QuorvelErrorV1* e) { return quorvel_database_connect_v1(database, nullptr, &handle, e); }},
      {"set sync policy",
       [=](QuorvelErrorV1* e) { return quorvel_database_set_sync_policy_v1(database, &policy, &status, 128, e); }},
      {"clear quarantine",
       [=](QuorvelErrorV1* e) { return quorvel_database_clear_quarantine_records_v1(database, &handle, e); }},
      {"sync", [=](QuorvelErrorV1* e) { return quorvel_database_sync_v1(database, &sync, sizeof sync, e); }},
      {"resolve conflict",
       [=](QuorvelErrorV1* e) { return quorvel_database_resolve_conflict_v1(database, &resolution, 72, e); }},
  };
}

// Starts from 0xFF bytes so that the comparison proves init writes the whole record: struct_size
// becomes 128 and the rest becomes zero.
TEST(DatabaseExports, StatusRecordInitAndSize) {
  QuorvelDatabaseStatusV1 status;
  std::memset(&status, 0xFF, sizeof status);
  quorvel_database_status_init_v1(&status);
  // Init has no way to report an error, so a null pointer must simply be ignored; the test passes
  // this step by surviving it.
  quorvel_database_status_init_v1(nullptr);
  EXPECT_EQ(quorvel_database_status_size_v1(), 128u);
  QuorvelDatabaseStatusV1 expected{};
  expected.struct_size = 128;
  EXPECT_EQ(std::memcmp(&status, &expected, sizeof status), 0);
}

TEST(DatabaseExports, StatusRecordNumbersTheSyncStatesAndRefusesUnknownNames) {
  // The order of this array is the numbering: "manual" is 1 and "closed" is 9. Moving a name would
  // change the number expected for it.
  const char* names[] = {"manual",  "unbound",  "scheduled", "synchronizing", "idle",
                         "backoff", "conflict", "failed",    "closed"};
  for (std::uint32_t number = 1; number <= 9; ++number) {
    EXPECT_EQ(sync_state_number(names[number - 1]), number) << names[number - 1];
  }
  sdk::DatabaseStatus status;
  // Differs from the known "idle" only in its capital letter, which shows that names are matched
  // exactly and that a mismatch becomes an internal failure, not a default state.
  status.sync_state = "Idle";
  EXPECT_THAT(database_status_record(status),
              test::FailsWithError(internal_failure_texts("application returned an unknown sync state")));

  // The two revisions differ in opposite end bytes, the first of one and the last of the other.
  // Swapped fields or a copy that stops after 31 bytes would fail the comparisons below.
  sdk::Revision base{};
  base[0] = 1;
  sdk::Revision conflict{};
  conflict[31] = 2;
  status = sdk::DatabaseStatus{.next_sync_delay_ms = 250,
                               .sync_state = "conflict",
                               .pending_commit_count = 3,
                               .resident_piece_bytes = 65536,
                               .local_budget_bytes = 1u << 30,
                               .connection_count = 2,
                               .base_revision = base,
                               .conflict_revision = conflict,
                               .closed = false};
  auto record = database_status_record(status);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->struct_size, 128u);
  // Values that may be absent in the SDK status travel as a flag plus a field in the flat record.
  // With both revisions and the delay set, the three availability flags must read 1.
  EXPECT_EQ(record->base_revision_available, 1u);
  EXPECT_EQ(std::memcmp(record->base_revision, base.data(), 32), 0);
  EXPECT_EQ(record->pending_commit_count, 3u);
  EXPECT_EQ(record->resident_piece_bytes, 65536u);
  EXPECT_EQ(record->local_budget_bytes, 1u << 30);
  EXPECT_EQ(record->connection_count, 2u);
  EXPECT_EQ(record->sync_state, QUORVEL_SYNC_STATE_CONFLICT_V1);
  EXPECT_EQ(record->next_sync_available, 1u);
  EXPECT_EQ(record->next_sync_delay_ms, 250u);
  EXPECT_EQ(record->conflict_revision_available, 1u);
  EXPECT_EQ(std::memcmp(record->conflict_revision, conflict.data(), 32), 0);
  EXPECT_EQ(record->closed, 0u);
}

// Every case in the table passes handle 0, which is itself an error. Getting the argument's
// message back therefore proves that the handle had not been looked up yet.
TEST(DatabaseExports, OutputsAndArgumentsAreCheckedBeforeTheHandle) {
  QuorvelExecuteResultV1 result;
  QuorvelDatabaseStatusV1 status;
  QuorvelSyncResultV1 sync;
  QuorvelConflictResolutionV1 resolution;
  std::uint64_t handle = 77;
  std::uint32_t kind = 77;
  std::uint32_t count = 77;
  struct Case {
    const char* label;
    Call call;
    ErrorTexts expected;
  };
  // Some cases carry two mistakes to fix their order. A null rows output wins over null SQL of
  // length 3, engine 2 wins over the same SQL, and a status size of 127 wins over a null policy.
  // The wrong sizes are one byte short of the accepted 24, 128, 184 and 72.
  const Case cases[] = {
      {"execute result size",
       [&](QuorvelErrorV1* e) { return quorvel_database_execute_v1(0, "x", 1, nullptr, &result, 23, e); },
       invalid_argument_texts("execute result output has the wrong structure size", std::string(kMatchingHeader))},
      {"execute SQL null",
       [&](QuorvelErrorV1* e) { return quorvel_database_execute_v1(0, nullptr, 3, nullptr, &result, 24, e); },
       invalid_argument_texts("SQL data is null for a nonempty slice", "Pass readable bytes and retry.")},
      {"rows output null",
       [&](QuorvelErrorV1* e) { return quorvel_database_query_v1(0, nullptr, 3, nullptr, nullptr, e); },
       invalid_argument_texts("rows output is null", "Pass a writable rows output and retry.")},
      {"engine unknown before the SQL",
       [&](QuorvelErrorV1* e) { return quorvel_database_query_with_engine_v1(0, nullptr, 3, nullptr, 2, &handle, e); },
       invalid_argument_texts("query engine is unknown",
                              "Select QUORVEL_QUERY_SQLITE_V1 or QUORVEL_QUERY_DUCKDB_V1 and retry.")},
      {"info with one output null",
       [&](QuorvelErrorV1* e) { return quorvel_database_statement_info_v1(0, "x", 1, nullptr, &count, e); },
       invalid_argument_texts("statement metadata output is null",
                              "Pass writable statement kind and parameter-count outputs.")},
      {"kind output null", [&](QuorvelErrorV1* e) { return quorvel_database_statement_kind_v1(0, "x", 1, nullptr, e); },
       invalid_argument_texts("statement kind output is null", "Pass a writable statement kind output.")},
      {"metadata columns null",
       [&](QuorvelErrorV1* e) { return quorvel_database_statement_metadata_v1(0, "x", 1, &kind, &count, nullptr, e); },
       invalid_argument_texts("statement metadata output is null",
                              "Pass writable statement kind and parameter-count outputs.")},
      {"transaction output null",
       [&](QuorvelErrorV1* e) { return quorvel_database_transaction_begin_v1(0, 1, nullptr, e); },
       invalid_argument_texts("transaction output is null", "Pass a writable transaction output and retry.")},
      {"transaction mode 0", [&](QuorvelErrorV1* e) { return quorvel_database_transaction_begin_v1(0, 0, &handle, e); },
       invalid_argument_texts("transaction mode is invalid",
                              "Use deferred, immediate, or exclusive transaction mode.")},
      {"connection output null", [&](QuorvelErrorV1* e) { return quorvel_database_connect_v1(0, nullptr, nullptr, e); },
       invalid_argument_texts("connection output is null", "Pass a writable connection output and retry.")},
      {"connection options reserved",
       [&](QuorvelErrorV1* e) {
         // The options are initialised first so that the reserved field is the only thing wrong;
         // otherwise another check could answer instead.
         QuorvelConnectionOptionsV1 options;
         quorvel_connection_options_init_v1(&options);
         options.reserved = 1;
         return quorvel_database_connect_v1(0, &options, &handle, e);
       },
       invalid_argument_texts("connection options reserved field must be zero",
                              "Initialize the options before setting documented fields.")},
      {"policy null",
       [&](QuorvelErrorV1* e) { return quorvel_database_set_sync_policy_v1(0, nullptr, &status, 128, e); },
       invalid_argument_texts("sync policy is null", "Pass an initialized sync policy and retry.")},
      {"policy mode",
       [&](QuorvelErrorV1* e) {
         QuorvelSyncPolicyV1 policy;
         quorvel_sync_policy_init_v1(&policy);
         // Set after init for the same reason as the reserved field above: only the mode may be at
         // fault.
         policy.mode = 3;
         return quorvel_database_set_sync_policy_v1(0, &policy, &status, 128, e);
       },
       invalid_argument_texts("sync policy mode is invalid", "Use automatic or manual synchronization.")},
      {"policy status size",
       [&](QuorvelErrorV1* e) { return quorvel_database_set_sync_policy_v1(0, nullptr, &status, 127, e); },
       invalid_argument_texts("database status output has the wrong structure size", std::string(kMatchingHeader))},
      {"status null", [&](QuorvelErrorV1* e) { return quorvel_database_status_v1(0, nullptr, 128, e); },
       invalid_argument_texts("database status output is null", std::string(kWritableRecord))},
      {"quarantine count null",
       [&](QuorvelErrorV1* e) { return quorvel_database_clear_quarantine_records_v1(0, nullptr, e); },
       invalid_argument_texts("quarantine count output is null", "Pass a writable count output and retry.")},
      {"sync result of 183 bytes", [&](QuorvelErrorV1* e) { return quorvel_database_sync_v1(0, &sync, 183, e); },
       invalid_argument_texts("sync result output has the wrong structure size", std::string(kMatchingHeader))},
      {"conflict resolution null",
       [&](QuorvelErrorV1* e) { return quorvel_database_resolve_conflict_v1(0, nullptr, 72, e); },
       invalid_argument_texts("conflict resolution output is null", std::string(kWritableRecord))},
      {"conflict resolution size",
       [&](QuorvelErrorV1* e) { return quorvel_database_resolve_conflict_v1(0, &resolution, 71, e); },
       invalid_argument_texts("conflict resolution output has the wrong structure size", std::string(kMatchingHeader))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share these outputs, so they are put back to a nonzero value before each call and
    // no case starts with what an earlier one wrote.
    handle = kind = count = 77;
    EXPECT_EQ(failure_of(c.call), c.expected);
  }
  // Info and metadata write 0 to the outputs they were given before they refuse.
  count = kind = 77;
  (void)failure_of(
      [&](QuorvelErrorV1* e) { return quorvel_database_statement_info_v1(0, "x", 1, nullptr, &count, e); });
  EXPECT_EQ(count, 0u);
  count = kind = 77;
  (void)failure_of(
      [&](QuorvelErrorV1* e) { return quorvel_database_statement_metadata_v1(0, "x", 1, &kind, &count, nullptr, e); });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(kind, 0u);
  // A null policy leaves the status output initialised.
  std::memset(&status, 0xAB, sizeof status);
  // Handle 5 does not matter to the outcome, because the missing policy is refused before any
  // lookup.
  QV_EXPECT_FAILS(invalid_argument_texts("sync policy is null", "Pass an initialized sync policy and retry."),
                  quorvel_database_set_sync_policy_v1(5, nullptr, &status, 128, error));
  EXPECT_TRUE(is_cleared_status(status));

  // Past the argument checks, handle 0 and an unknown handle fail the lookup.
  for (const auto& [name, call] : gated_calls(0)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure_of(call), zero_handle("database"));
  }
  // This is 2^64 - 4, a nonzero handle that must not exist. It gets a different error from handle
  // 0, so the two cases are checked apart.
  for (const auto& [name, call] : gated_calls(~std::uint64_t{0} - 3)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure_of(call), unknown_handle("database"));
  }
  // Status, close and release are tested separately because they do not follow the common gate:
  // status still answers on a closed Database, close may be repeated, and release has a refusal of
  // its own.
  QV_EXPECT_FAILS(zero_handle("database"), quorvel_database_status_v1(0, &status, 128, error));
  QV_EXPECT_FAILS(zero_handle("database"), quorvel_database_close_v1(0, error));
  QV_EXPECT_FAILS(zero_handle("database"), quorvel_database_release_v1(0, error));
}

TEST(DatabaseExports, StatementsAndTheirOutputs) {
  ObjectSet objects;
  const std::uint64_t database = objects.database("db");
  ASSERT_NE(database, 0u);
  execute(database, "CREATE TABLE t(id INTEGER PRIMARY KEY, x)");

  QuorvelExecuteResultV1 result;
  QuorvelValueV1 value;
  quorvel_value_init_v1(&value);
  value.kind = QUORVEL_VALUE_INTEGER_V1;
  value.integer_value = 41;
  QuorvelBindingV1 binding;
  quorvel_binding_init_v1(&binding);
  // Copies the value, so kind and integer_value have to be set before this line; later changes to
  // `value` would not reach the binding.
  binding.value = value;
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings);
  // Only the address is stored, so `binding` must stay alive and unchanged until the execute call
  // has returned.
  bindings.items = &binding;
  bindings.count = 1;
  const std::string insert = "INSERT INTO t(x) VALUES (?1)";
  QV_ASSERT_OK(quorvel_database_execute_v1(database, insert.data(), insert.size(), &bindings, &result, 24, error));
  EXPECT_EQ(result.struct_size, 24u);
  EXPECT_EQ(result.changes, 1u);
  EXPECT_EQ(result.has_last_insert_rowid, 1u);
  // The table was empty and has an integer primary key, so SQLite gives its first row the rowid 1.
  EXPECT_EQ(result.last_insert_rowid, 1);
  EXPECT_EQ(query_integers(database, "SELECT x FROM t"), (std::vector<std::int64_t>{41}));

  // A query refuses writing SQL and leaves no rows handle.
  std::uint64_t rows = 77;
  const std::string update = "UPDATE t SET x = 1";
  // Only the code is compared, which leaves the wording of this refusal free to change without
  // breaking the test.
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) {
              return quorvel_database_query_v1(database, update.data(), update.size(), nullptr, &rows, e);
            }).code,
            "write_in_query");
  // The earlier 77 must be gone, so that a caller who releases the output after a failure does not
  // act on a stale handle.
  EXPECT_EQ(rows, 0u);

  std::uint32_t kind = 0;
  std::uint32_t count = 0;
  const std::string select = "SELECT x AS first, id AS second FROM t WHERE x = ?1 AND id = ?2";
  // No bindings are passed: the statement is only inspected, and the two placeholders ?1 and ?2
  // give the count of 2.
  QV_EXPECT_OK(quorvel_database_statement_info_v1(database, select.data(), select.size(), &kind, &count, error));
  EXPECT_EQ(kind, QUORVEL_STATEMENT_READ_ONLY_V1);
  EXPECT_EQ(count, 2u);
  QV_EXPECT_OK(quorvel_database_statement_kind_v1(database, insert.data(), insert.size(), &kind, error));
  EXPECT_EQ(kind, QUORVEL_STATEMENT_WRITE_V1);

  std::uint64_t columns = 0;
  QV_ASSERT_OK(
      quorvel_database_statement_metadata_v1(database, select.data(), select.size(), &kind, &count, &columns, error));
  EXPECT_EQ(kind, QUORVEL_STATEMENT_READ_ONLY_V1);
  EXPECT_EQ(count, 2u);
  // The column names come back as a rows handle, which is why the rows exports can read them
  // below.
  ASSERT_NE(columns, 0u);
  std::uint64_t names = 0;
  QV_EXPECT_OK(quorvel_rows_column_name_count_v1(columns, &names, error));
  EXPECT_EQ(names, 2u);
  QuorvelSlice name{};
  // Column indexes start at 0, so index 1 is the column named "second". The slice carries its own
  // length, and the string is built from both parts.
  QV_EXPECT_OK(quorvel_rows_column_name_v1(columns, 1, &name, error));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.length), "second");
  // The metadata handle knows its columns but holds no rows, because the SELECT was described and
  // not run.
  EXPECT_EQ(integers_of(columns), (std::vector<std::int64_t>{}));

  std::uint64_t cleared = 77;
  QV_EXPECT_OK(quorvel_database_clear_quarantine_records_v1(database, &cleared, error));
  EXPECT_EQ(cleared, 0u);
}

TEST(DatabaseExports, AnalyticalQueryRunsInDuckDb) {
  ObjectSet objects;
  const std::uint64_t database = objects.database("db");
  ASSERT_NE(database, 0u);
  execute(database, "CREATE TABLE t(x INTEGER)");
  execute(database, "INSERT INTO t VALUES (1), (2), (3)");
  // The ::BIGINT cast is not SQLite syntax, so the query can only succeed if the engine argument
  // really sends it to DuckDB. It also brings DuckDB's wider sum back to 64 bits; 1 + 2 + 3 gives
  // 6.
  EXPECT_EQ(query_integers(database, "SELECT sum(x)::BIGINT FROM t", QUORVEL_QUERY_DUCKDB_V1),
            (std::vector<std::int64_t>{6}));
}

// Walks the required order of shutdown: Connections closed, then the Database closed, then its
// handle released. Calls made out of that order must be refused without changing anything.
TEST(DatabaseExports, CloseWaitsForConnectionsAndReleaseForClose) {
  ObjectSet objects;
  const std::uint64_t database = objects.database("db");
  ASSERT_NE(database, 0u);
  std::uint64_t connection = 0;
  // Null options are accepted and stand for the defaults, unlike a null output, which is refused.
  QV_ASSERT_OK(quorvel_database_connect_v1(database, nullptr, &connection, error));
  ASSERT_NE(connection, 0u);
  QuorvelConnectionStatusV1 connection_status;
  QV_EXPECT_OK(quorvel_connection_status_v1(connection, &connection_status, sizeof connection_status, error));
  EXPECT_EQ(connection_status.closed, 0u);

  const ErrorTexts open_connections = invalid_state_texts(
      "database still has open connections", "Close every explicit Connection before closing the Database.");
  // A refused close must leave the Database open; the CREATE TABLE that follows would fail if the
  // attempt had closed it part of the way.
  QV_EXPECT_FAILS(open_connections, quorvel_database_close_v1(database, error));
  QV_EXPECT_FAILS(kUnreleasable, quorvel_database_release_v1(database, error));
  execute(database, "CREATE TABLE t(x)");  // still open and usable

  QV_EXPECT_OK(quorvel_connection_close_v1(connection, error));
  QV_EXPECT_OK(quorvel_connection_close_v1(connection, error));  // counted down once
  // Close can be repeated: the second call finds the Database already closed and still reports
  // success, so cleanup code need not remember whether it has closed it.
  QV_EXPECT_OK(quorvel_database_close_v1(database, error));
  QV_EXPECT_OK(quorvel_database_close_v1(database, error));

  // The handle stays valid between close and release, which is the only time this closed status
  // can be read.
  const QuorvelDatabaseStatusV1 closed = status_of(database);
  EXPECT_EQ(closed.closed, 1u);
  EXPECT_EQ(closed.sync_state, QUORVEL_SYNC_STATE_CLOSED_V1);
  EXPECT_EQ(closed.connection_count, 0u);
  EXPECT_EQ(closed.next_sync_available, 0u);
  EXPECT_EQ(closed.local_budget_bytes, 1u << 30);
  // This Database has no remote, yet sync and resolve must report that it is closed and not that a
  // remote is required. The state check therefore comes before the check for a remote.
  for (const auto& [name, call] : gated_calls(database)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure_of(call), kDatabaseClosed);
  }

  QV_EXPECT_OK(quorvel_database_release_v1(database, error));
  // After the release the handle is unknown to the lookup, so a second release is an error,
  // whereas a second close was not.
  QV_EXPECT_FAILS(unknown_handle("database"), quorvel_database_release_v1(database, error));
  QuorvelDatabaseStatusV1 status;
  QV_EXPECT_FAILS(unknown_handle("database"), quorvel_database_status_v1(database, &status, 128, error));
  // The Connection's handle outlives its Database's.
  QV_EXPECT_OK(quorvel_connection_release_v1(connection, error));
}

// The Transaction is begun on the Database itself, not on an explicit Connection, and it blocks
// the Database's own calls, including mere inspection of a statement.
TEST(DatabaseExports, AnActiveTransactionHoldsTheDatabaseUntilItEnds) {
  ObjectSet objects;
  const std::uint64_t database = objects.database("db");
  ASSERT_NE(database, 0u);
  execute(database, "CREATE TABLE t(x)");
  std::uint64_t transaction = 0;
  QV_ASSERT_OK(quorvel_database_transaction_begin_v1(database, QUORVEL_TRANSACTION_IMMEDIATE_V1, &transaction, error));
  ASSERT_NE(transaction, 0u);

  // Even a second begin and a new Connection are refused while the first Transaction is active.
  // Sync on this local Database also gives the Transaction's error, so that check comes before the
  // one for a remote.
  for (const auto& [name, call] : gated_calls(database)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure_of(call), kActiveTransaction);
  }
  QV_EXPECT_FAILS(kActiveTransaction, quorvel_database_close_v1(database, error));
  // Release does not name the Transaction as close does; it only says that the Database has to be
  // closed first.
  QV_EXPECT_FAILS(kUnreleasable, quorvel_database_release_v1(database, error));
  EXPECT_EQ(status_of(database).closed, 0u);  // status still answers

  QuorvelExecuteResultV1 result;
  const std::string insert = "INSERT INTO t VALUES (7)";
  QV_EXPECT_OK(quorvel_transaction_execute_v1(transaction, insert.data(), insert.size(), nullptr, &result, 24, error));
  QV_EXPECT_OK(quorvel_transaction_commit_v1(transaction, error));
  // The query runs before the Transaction's handle is released, so it is the commit that frees the
  // Database. The release on the next line only gives up the handle.
  EXPECT_EQ(query_integers(database, "SELECT x FROM t"), (std::vector<std::int64_t>{7}));
  QV_EXPECT_OK(quorvel_transaction_release_v1(transaction, error));
  QV_EXPECT_OK(quorvel_database_close_v1(database, error));
}

TEST(DatabaseExports, SetSyncPolicyAnswersTheStatusAfterTheChange) {
  ObjectSet objects;
  const std::uint64_t remote = objects.remote();
  const std::uint64_t database = objects.database("db", remote);
  ASSERT_NE(database, 0u);
  // A Database from ObjectSet starts out manual here even with a remote, which gives the later
  // changes of state a known starting point.
  EXPECT_EQ(status_of(database).sync_state, QUORVEL_SYNC_STATE_MANUAL_V1);

  QuorvelSyncPolicyV1 policy;
  quorvel_sync_policy_init_v1(&policy);
  // 86,400,000 ms is 24 hours, the largest value the export accepts. With timers that long,
  // neither the pull intervals nor the debounce can come due during the test.
  policy.active_pull_interval_ms = 86'400'000;
  policy.idle_pull_interval_ms = 86'400'000;
  policy.outbound_debounce_ms = 86'400'000;
  QuorvelDatabaseStatusV1 status;
  QV_ASSERT_OK(quorvel_database_set_sync_policy_v1(database, &policy, &status, sizeof status, error));
  EXPECT_EQ(status.struct_size, 128u);
  // Only "not manual" is asserted, because an automatic Database may be in one of several states
  // at the moment it answers.
  EXPECT_NE(status.sync_state, QUORVEL_SYNC_STATE_MANUAL_V1);
  EXPECT_EQ(status.closed, 0u);

  policy.mode = QUORVEL_SYNC_MANUAL_V1;
  policy.retry_max_ms = 0;  // the timers of a manual policy are not looked at
  QV_ASSERT_OK(quorvel_database_set_sync_policy_v1(database, &policy, &status, sizeof status, error));
  EXPECT_EQ(status.sync_state, QUORVEL_SYNC_STATE_MANUAL_V1);

  // Changes nothing but the mode: the retry_max_ms of 0 that the manual policy got away with is
  // now examined and falls below the minimum of 1.
  policy.mode = QUORVEL_SYNC_AUTOMATIC_V1;
  QV_EXPECT_FAILS(invalid_argument_texts("sync timers must be from 1 through 86400000 milliseconds",
                                         "Correct the timer values and retry."),
                  quorvel_database_set_sync_policy_v1(database, &policy, &status, sizeof status, error));
  // The record held a valid manual status from the previous call, so this shows that a failed
  // change does not leave the old answer behind.
  EXPECT_TRUE(is_cleared_status(status));
}

// Copies each slice into a string of its own, so the result can still be used after the owning
// record is released. If the count cannot be read it stays 0 and the loop is skipped.
std::vector<std::string> strings_of(std::uint64_t list) {
  std::vector<std::string> strings;
  std::uint64_t count = 0;
  EXPECT_TRUE(succeeds([&](QuorvelErrorV1* error) { return quorvel_string_list_count_v1(list, &count, error); }));
  for (std::uint64_t index = 0; index < count; ++index) {
    QuorvelSlice slice{};
    EXPECT_TRUE(
        succeeds([&](QuorvelErrorV1* error) { return quorvel_string_list_get_v1(list, index, &slice, error); }));
    strings.emplace_back(reinterpret_cast<const char*>(slice.data), slice.length);
  }
  return strings;
}

// Two Databases share one remote and are driven through the outcomes in turn: unchanged,
// published, pulled and conflict. The steps build on each other, since each one depends on the
// base revision left by the one before.
TEST(DatabaseExports, SyncPublishesPullsConflictsAndResolves) {
  ObjectSet objects;
  const std::uint64_t remote = objects.remote();
  const std::uint64_t first = objects.database("first", remote);
  const std::uint64_t second = objects.database("second", remote);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  // Taken after both Databases are open and compared at the very end, so a result or list that was
  // not given back would show as a difference.
  const std::size_t buffers_before = test::registered_buffers();

  // Nothing to publish on an empty bucket.
  QuorvelSyncResultV1 result;
  QV_ASSERT_OK(quorvel_database_sync_v1(first, &result, sizeof result, error));
  EXPECT_EQ(result.outcome, QUORVEL_SYNC_UNCHANGED_V1);
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);

  execute(first, "CREATE TABLE u(k INTEGER UNIQUE)");
  const Revision created = publish(first);
  const QuorvelDatabaseStatusV1 status = status_of(first);
  // Publishing moves the base to the new revision and empties the pending count, so the Database
  // has nothing left to send.
  EXPECT_EQ(status.base_revision_available, 1u);
  EXPECT_EQ(std::memcmp(status.base_revision, created.data(), 32), 0);
  EXPECT_EQ(status.pending_commit_count, 0u);

  // With nothing of its own the second Database pulls; its lists are empty.
  QV_ASSERT_OK(quorvel_database_sync_v1(second, &result, sizeof result, error));
  EXPECT_EQ(result.outcome, QUORVEL_SYNC_PULLED_V1);
  EXPECT_EQ(result.has_revision, 1u);
  EXPECT_EQ(std::memcmp(result.revision, created.data(), 32), 0);
  // An empty list is reported as handle 0, so a caller has to test for 0 before reading the list.
  EXPECT_EQ(result.replayed_list, 0u);
  EXPECT_EQ(result.quarantined_list, 0u);
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);

  // The second Database does not sync after this, so its base stays at `created` while the remote
  // moves on to `won`. That gap is what causes the conflict below.
  execute(first, "INSERT INTO u VALUES (2)");
  const Revision won = publish(first);

  // The second publishes against the older base: a conflict, with details.
  execute(second, "INSERT INTO u VALUES (2)");  // breaks the unique key on the winner's revision
  // Does not clash with the winner's row 2, so this insert can be replayed while the one before it
  // cannot. Each insert is a commit of its own, which is why they can part ways.
  execute(second, "INSERT INTO u VALUES (3)");
  // A conflict is an outcome and not an error: the call itself succeeds, and callers have to look
  // at result.outcome.
  QV_ASSERT_OK(quorvel_database_sync_v1(second, &result, sizeof result, error));
  ASSERT_EQ(result.outcome, QUORVEL_SYNC_CONFLICT_V1);
  EXPECT_NE(result.details.token, 0u);
  EXPECT_GT(result.details.length, 0u);
  // Both inserts are still pending, so detecting the conflict has neither published nor dropped
  // local work.
  EXPECT_EQ(status_of(second).pending_commit_count, 2u);
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);  // a second release is harmless

  QuorvelConflictResolutionV1 resolution;
  // Moves the second Database onto the winner's revision and reapplies its pending commits there.
  // Inserting 3 works and is listed as replayed; inserting 2 meets the existing unique key 2 and
  // is quarantined.
  QV_ASSERT_OK(quorvel_database_resolve_conflict_v1(second, &resolution, sizeof resolution, error));
  EXPECT_EQ(resolution.struct_size, 72u);
  // The revision is the winner's own and published_list is 0, so resolving has sent nothing yet;
  // the replayed insert still needs the publish further down.
  EXPECT_EQ(std::memcmp(resolution.revision, won.data(), 32), 0);
  EXPECT_EQ(resolution.published_list, 0u);
  EXPECT_EQ(strings_of(resolution.replayed_list).size(), 1u);
  const std::vector<std::string> quarantined = strings_of(resolution.quarantined_list);
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_FALSE(quarantined[0].empty());
  EXPECT_EQ(quorvel_conflict_resolution_release_v1(&resolution), 0u);
  std::uint64_t cleared = 0;
  QV_EXPECT_OK(quorvel_database_clear_quarantine_records_v1(second, &cleared, error));
  // The one record cleared is the quarantined insert of 2, so quarantine records outlast the
  // release of the resolution that listed them.
  EXPECT_EQ(cleared, 1u);

  const Revision resolved = publish(second);
  QV_ASSERT_OK(quorvel_database_sync_v1(first, &result, sizeof result, error));
  EXPECT_EQ(result.outcome, QUORVEL_SYNC_PULLED_V1);
  EXPECT_EQ(std::memcmp(result.revision, resolved.data(), 32), 0);
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  // Row 2 comes from the first Database and row 3 from the second's replayed commit. The
  // quarantined duplicate has left no trace in the data.
  EXPECT_EQ(query_integers(first, "SELECT k FROM u ORDER BY k"), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(test::registered_buffers(), buffers_before);
}

// Having no remote is reported by code "remote_required" from both sync and resolve, after the
// handle has been found and the Database is known to be open.
TEST(DatabaseExports, ALocalDatabaseHasNoRemoteToSynchronise) {
  ObjectSet objects;
  const std::uint64_t database = objects.database("db");
  ASSERT_NE(database, 0u);
  QuorvelSyncResultV1 result;
  const ErrorTexts texts =
      failure_of([&](QuorvelErrorV1* e) { return quorvel_database_sync_v1(database, &result, 184, e); });
  EXPECT_EQ(texts.code, "remote_required");
  EXPECT_EQ(texts.message, "database has no remote");
  QuorvelSyncResultV1 initial;
  quorvel_sync_result_init_v1(&initial);
  // The record was never set by the test, so matching a fresh one in every byte shows that sync
  // initialises its output even when it fails.
  EXPECT_EQ(std::memcmp(&result, &initial, sizeof result), 0);
  QuorvelConflictResolutionV1 resolution;
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) {
              return quorvel_database_resolve_conflict_v1(database, &resolution, 72, e);
            }).code,
            "remote_required");
}

TEST(DatabaseExports, CloseInsideAStorageCallbackIsRefusedBeforeTheLookup) {
  ObjectSet objects;
  const std::uint64_t database = objects.database("db");
  ASSERT_NE(database, 0u);
  {
    // Makes the calls in this block count as coming from inside a storage callback. The braces end
    // the scope before status_of runs below.
    storage::StorageCallbackScope scope;
    // Handle 0 is passed on purpose: if the lookup came first, the answer would be the zero-handle
    // error and not the refusal of a recursive close.
    QV_EXPECT_FAILS(invalid_state_texts("recursive close from a storage callback is refused",
                                        "Close the owner after the storage callback returns."),
                    quorvel_database_close_v1(0, error));
  }
  EXPECT_EQ(status_of(database).closed, 0u);
}

// Threads share one handle and use separate ones; then one thread closes and
// releases a Database while others still call it: each call either works or
// fails with one of the errors of a closed or dead handle, never anything else.
TEST(DatabaseExports, ThreadsShareHandlesAndReleaseRacesUse) {
  ObjectSet objects;
  const std::uint64_t shared = objects.database("shared");
  ASSERT_NE(shared, 0u);
  execute(shared, "CREATE TABLE t(x)");
  // With four threads and ten rounds the shared table must end with 4 * 10 = 40 rows and each
  // separate table with 10, so one lost insert is enough to fail a count.
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::uint64_t> own;
  for (int i = 0; i < kThreads; ++i) own.push_back(objects.database("own" + std::to_string(i)));
  for (const std::uint64_t database : own) execute(database, "CREATE TABLE t(x)");

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The vector
    // `own` is shared by reference, which works because nothing alters it any more.
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        execute(shared, "INSERT INTO t VALUES (" + std::to_string(i) + ")");
        execute(own[i], "INSERT INTO t VALUES (" + std::to_string(round) + ")");
        EXPECT_EQ(status_of(shared).closed, 0u);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Removes the joined threads so the vector can be filled again; joining one of them a second
  // time would throw.
  threads.clear();
  EXPECT_EQ(query_integers(shared, "SELECT count(*) FROM t"), (std::vector<std::int64_t>{kThreads * kRounds}));
  for (const std::uint64_t database : own) {
    EXPECT_EQ(query_integers(database, "SELECT count(*) FROM t"), (std::vector<std::int64_t>{kRounds}));
  }

  // A call that meets the close under way (which runs without the entry lock)
  // is told the Database is closing.
  const ErrorTexts closing{1, "database_closed", "database is closing", "Open the database again before using it."};
  // Lists what a query may report at the different stages of the shutdown: close under way,
  // closed, released but still reached by a call, and no longer found.
  const std::vector<ErrorTexts> dead = {kDatabaseClosed, closing,
                                        invalid_argument_texts("database is released", std::string(kLiveHandle)),
                                        unknown_handle("database")};
  // Ends readers that have not met the unknown-handle error, so the joins below do not depend on
  // each reader reaching that last stage.
  std::atomic<bool> stop{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::uint64_t rows = 0;
        QuorvelErrorV1 error;
        // Each attempt gets a fresh, initialised error, so the texts taken from it cannot be left
        // over from an earlier round.
        quorvel_error_init_v1(&error);
        // Success hands over a rows object, which is released at once; otherwise the loop would
        // pile up a new one with every round.
        if (quorvel_database_query_v1(shared, "SELECT 1", 8, nullptr, &rows, &error) == 0) {
          (void)quorvel_rows_release_v1(rows, nullptr);
          continue;
        }
        const ErrorTexts texts = test::take_error(error);
        EXPECT_THAT(dead, ::testing::Contains(texts));
        // The unknown-handle error is final, so the thread may leave. After the other errors it
        // keeps calling, so that later stages of the shutdown are met as well.
        if (texts == unknown_handle("database")) return;
      }
    });
  }
  // Neither call is retried: both have to succeed at once even though readers may be in the middle
  // of a query on the same handle.
  QV_EXPECT_OK(quorvel_database_close_v1(shared, error));
  QV_EXPECT_OK(quorvel_database_release_v1(shared, error));
  // Set only after the release, so readers that are still running keep calling through both the
  // close and the release.
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace quorvel::application_abi::object_test
