// Database operations over real runtime sessions, local or bound to a filesystem
// bucket: transactions on the default connection and the rollback of a released
// Transaction, explicit Connections and their bounds, close order and what a
// closed Database still answers, status, the sync policy and its driver, and the
// quarantine.
#include "sdk/session_calls_driver_bodies.h"
#include "sdk/database_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "quorvel/application_abi_v1.h"
#include "quorvel/runtime_abi.h"
#include "sdk/connection_ops.h"
#include "sdk/database_sync.h"
#include "sdk/database_sync_frame.h"
#include "sdk/query_test_support.h"

namespace quorvel::sdk::query_test {
namespace {

using ::testing::ElementsAre;

// Counts on the default connection, the same one that database_execute uses, so it sees that
// connection's uncommitted rows. As an ordinary operation it also settles a released transaction
// first. A failed query gives -1.
std::int64_t count_rows(Database& database) {
  return single_integer(database_query(database, "SELECT count(*) FROM t", no_bindings(), QueryEngine::Sqlite))
      .value_or(-1);
}

// Fixture for a local Database without a Remote. It opens no explicit Connection, so a test can
// close the Database without closing anything else first.
class DatabaseOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(database_execute(*db_, "CREATE TABLE t(x INTEGER PRIMARY KEY)", no_bindings()), SdkSucceeds());
  }
  TestDatabase db_;
};

TEST_F(DatabaseOpsTest, TransactionsOnTheDefaultConnection) {
  ASSERT_THAT(database_begin_transaction(*db_, TransactionMode::Exclusive), SdkSucceeds());
  EXPECT_EQ(database_transaction_state(*db_), true);
  ASSERT_THAT(database_transaction_execute(*db_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  // The query runs inside the transaction, so it counts the row that has not been committed yet.
  // After the rollback the same count is 0.
  EXPECT_EQ(single_integer(database_transaction_query(*db_, "SELECT count(*) FROM t", no_bindings(),
                                                      QueryEngine::Sqlite)),
            1);
  ASSERT_THAT(database_rollback_transaction(*db_), SdkSucceeds());
  EXPECT_EQ(database_transaction_state(*db_), false);
  EXPECT_EQ(count_rows(*db_), 0);
  ASSERT_THAT(database_begin_transaction(*db_, TransactionMode::Deferred), SdkSucceeds());
  // Plain database_execute shares the default connection with the transaction, so its insert
  // belongs to the open transaction and is kept by the commit below.
  ASSERT_THAT(database_execute(*db_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  ASSERT_THAT(database_commit_transaction(*db_), SdkSucceeds());
  EXPECT_EQ(count_rows(*db_), 1);
}

TEST_F(DatabaseOpsTest, ReleasedTransactionReadsActiveAndIsRolledBackByTheNextOperation) {
  ASSERT_THAT(database_begin_transaction(*db_, TransactionMode::Immediate), SdkSucceeds());
  ASSERT_THAT(database_execute(*db_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  ASSERT_THAT(database_transaction_release(*db_), SdkSucceeds());
  EXPECT_EQ(database_transaction_state(*db_), true);
  EXPECT_EQ(database_transaction_state(*db_), true);  // asking does not settle it
  // The count is the next operation after the release: it rolls back the insert before it reads,
  // hence 0, and the state turns false only afterwards.
  EXPECT_EQ(count_rows(*db_), 0);
  EXPECT_EQ(database_transaction_state(*db_), false);
}

TEST_F(DatabaseOpsTest, StatementInspectionIncludingAdmission) {
  QV_QUERY_OK(const ClassifiedInfo info, database_statement_info(*db_, "SELECT x FROM t WHERE x = :a OR x = :b"));
  EXPECT_TRUE(info.read_only);
  // :a and :b are two distinct names and so two parameters.
  EXPECT_EQ(info.parameter_count, 2u);
  EXPECT_EQ(database_statement_kind(*db_, "INSERT INTO t DEFAULT VALUES"), false);
  QV_QUERY_OK(const ClassifiedMetadata metadata, database_statement_metadata(*db_, "SELECT x, x + 1 AS y FROM t"));
  EXPECT_THAT(*metadata.columns.columns, ElementsAre("x", "y"));
  // Pairs a statement with the classification expected for it.
  struct Case {
    const char* sql;
    ClassifiedAdmission admission;
  };
  const Case cases[] = {
      {"SELECT x FROM t WHERE x = ?", {.state_changing = false, .read_only = true, .parameter_count = 1}},
      {"INSERT INTO t(x) VALUES (?)", {.state_changing = false, .read_only = false, .parameter_count = 1}},
      {"PRAGMA user_version = 4", {.state_changing = true, .read_only = false, .parameter_count = 0}},
      {"DETACH other", {.state_changing = true, .read_only = false, .parameter_count = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    QV_QUERY_OK(const ClassifiedAdmission admission, database_statement_admission(*db_, c.sql));
    EXPECT_EQ(admission.state_changing, c.admission.state_changing);
    EXPECT_EQ(admission.read_only, c.admission.read_only);
    EXPECT_EQ(admission.parameter_count, c.admission.parameter_count);
  }
}

TEST_F(DatabaseOpsTest, ConnectBoundsAreCheckedFirstEvenOnAClosedDatabase) {
  // The whole error is built once and compared with ==, so both refusals must agree with it in
  // every field and not just in code and message.
  const SdkError bounds = sdk_error(error_code::kInvalidArgument,
                                    "connection timeout or result limit is outside the supported bounds",
                                    "Use a timeout up to one day and a positive maximum_rows.", ErrorCategory::Caller);
  // 86'400'000 ms is 24 * 60 * 60 * 1000, exactly one day and the largest timeout accepted. One
  // millisecond more is refused below.
  QV_QUERY_OK(auto longest, database_connect(*db_, ConnectionOptions{.busy_timeout_ms = 86'400'000}));
  EXPECT_THAT(connection_close(*longest), SdkSucceeds());
  // The Database is closed before the bad options are tried, so a bounds error can appear only if
  // the bounds are checked ahead of the closed state.
  ASSERT_THAT(database_close(*db_), SdkSucceeds());
  for (const ConnectionOptions& options :
       {ConnectionOptions{.busy_timeout_ms = 86'400'001}, ConnectionOptions{.maximum_rows = 0}}) {
    const auto refused = database_connect(*db_, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), bounds);
  }
  // Options within the bounds get past the first check and reach the closed one.
  EXPECT_THAT(database_connect(*db_, ConnectionOptions{}), SdkFailsWith("database_closed", "database is closed"));
}

TEST_F(DatabaseOpsTest, CloseIsRefusedWhileAnExplicitConnectionIsOpen) {
  QV_QUERY_OK(std::shared_ptr<Connection> connection, database_connect(*db_, ConnectionOptions{}));
  // Only explicit Connections are counted here. The default connection is not, or the count would
  // be 2.
  EXPECT_EQ(database_open_connection_count(*db_), 1u);
  // The refusal must come before anything is torn down, because the statements below go on using
  // both the Database and its Connection.
  const auto refused = database_close(*db_);
  EXPECT_THAT(refused, SdkFailsWith("invalid_state", "database still has open connections"));
  EXPECT_EQ(refused.error().remediation, "Close every explicit Connection before closing the Database.");
  // The Database and its Connection both still work.
  EXPECT_THAT(database_execute(*db_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  EXPECT_EQ(single_integer(connection_query(*connection, "SELECT count(*) FROM t", no_bindings(), QueryEngine::Sqlite)),
            1);
  ASSERT_THAT(connection_close(*connection), SdkSucceeds());
  EXPECT_EQ(database_open_connection_count(*db_), 0u);
  EXPECT_THAT(database_close(*db_), SdkSucceeds());
}

TEST_F(DatabaseOpsTest, ADroppedConnectionNoLongerHoldsTheDatabaseOpen) {
  QV_QUERY_OK(std::shared_ptr<Connection> first, database_connect(*db_, ConnectionOptions{}));
  QV_QUERY_OK(std::shared_ptr<Connection> second, database_connect(*db_, ConnectionOptions{}));
  // A second Database with its own Connection shows that the count is kept per Database: nothing
  // done to db_ may change it.
  const TestDatabase other;
  QV_QUERY_OK(std::shared_ptr<Connection> elsewhere, database_connect(*other, ConnectionOptions{}));
  EXPECT_EQ(database_open_connection_count(*db_), 2u);
  // Drops the only reference without a close. Destroying the Connection must take it out of the
  // count, or the Database could not be closed any more.
  first.reset();
  EXPECT_EQ(database_open_connection_count(*db_), 1u);
  // The close takes the count from 1 to 0. The reset that follows must not subtract again, which
  // would leave a wrong count behind.
  ASSERT_THAT(connection_close(*second), SdkSucceeds());
  second.reset();  // closed before: counted once
  EXPECT_EQ(database_open_connection_count(*db_), 0u);
  EXPECT_EQ(database_open_connection_count(*other), 1u);
  EXPECT_THAT(database_close(*db_), SdkSucceeds());
  // The Connection named elsewhere is still open, so this Database refuses to close although db_
  // has just closed.
  EXPECT_THAT(database_close(*other), SdkFailsWith("invalid_state", "database still has open connections"));
  ASSERT_THAT(connection_close(*elsewhere), SdkSucceeds());
  EXPECT_THAT(database_close(*other), SdkSucceeds());
}

TEST_F(DatabaseOpsTest, ClosedDatabaseRefusesOperationsAndReportsWhatItCaptured) {
  ASSERT_THAT(database_execute(*db_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  // Taken while the session is alive. The status after the close is expected to repeat the
  // counters of this snapshot.
  QV_QUERY_OK(const DatabaseStatus open, database_status(*db_));
  EXPECT_FALSE(open.closed);
  EXPECT_EQ(open.sync_state, "unbound");
  // 64 << 20 is 67,108,864 bytes, or 64 MiB. The closed status below must report the same budget.
  EXPECT_EQ(open.local_budget_bytes, 64ull << 20);
  // No explicit Connection is open here, so this count, unlike database_open_connection_count,
  // includes the Database's own connection.
  EXPECT_GE(open.connection_count, 1u);

  ASSERT_THAT(database_close(*db_), SdkSucceeds());
  EXPECT_THAT(database_close(*db_), SdkSucceeds());
  QV_QUERY_OK(const DatabaseStatus closed, database_status(*db_));
  // A closed Database keeps its pending commits, resident bytes, budget and base revision, while
  // the live values are cleared: no next sync delay, no conflict revision and zero connections.
  EXPECT_EQ(closed, (DatabaseStatus{.next_sync_delay_ms = std::nullopt,
                                    .sync_state = "closed",
                                    .pending_commit_count = open.pending_commit_count,
                                    .resident_piece_bytes = open.resident_piece_bytes,
                                    .local_budget_bytes = 64ull << 20,
                                    .connection_count = 0,
                                    .base_revision = open.base_revision,
                                    .conflict_revision = std::nullopt,
                                    .closed = true}));

  Database& d = *db_;
  // Turns results of different value types into SdkResult<void> by keeping just the error, so that
  // one list can hold them all.
  auto drop = [](auto result) -> SdkResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<std::pair<const char*, SdkResult<void>>> refused = {
      {"query", drop(database_query(d, "SELECT 1", no_bindings(), QueryEngine::Sqlite))},
      {"execute", drop(database_execute(d, "INSERT INTO t DEFAULT VALUES", no_bindings()))},
      {"info", drop(database_statement_info(d, "SELECT 1"))},
      {"kind", drop(database_statement_kind(d, "SELECT 1"))},
      {"metadata", drop(database_statement_metadata(d, "SELECT 1"))},
      {"admission", drop(database_statement_admission(d, "SELECT 1"))},
      {"begin", database_begin_transaction(d, TransactionMode::Deferred)},
      {"commit", database_commit_transaction(d)},
      {"rollback", database_rollback_transaction(d)},
      {"state", drop(database_transaction_state(d))},
      {"quarantine", drop(database_clear_quarantine_records(d))},
      {"policy", drop(database_set_sync_policy(d, manual_sync_policy()))},
  };
  for (const auto& [name, result] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THAT(result, SdkFailsWith("database_closed", "database is closed"));
    if (!result) {
      EXPECT_EQ(result.error().remediation, "Open the database again before using it.");
    }
  }
  // A release still succeeds on a closed Database, and from then on the state reads as active
  // where the same call was refused in the list above.
  ASSERT_THAT(database_transaction_release(d), SdkSucceeds());
  EXPECT_EQ(database_transaction_state(d), true);
}

// Status takes no operation lock: it runs beside statements on another thread
// without failing and, once the close returned, answers as closed. (While the
// close itself runs, the runtime may refuse the session it is closing.)
TEST_F(DatabaseOpsTest, StatusRunsBesideOperationsAndClose) {
  std::atomic<bool> closing{false};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // A plain string is enough: the reader alone writes it, and the main thread reads it after the
  // join.
  std::string first_failure;
  std::thread reader([&] {
    while (!done.load()) {
      const auto status = database_status(*db_);
      // The order of the conditions matters. fetch_add runs only for a real failure outside the
      // close, and it returns 0 just for the first one, so the text is stored once.
      if (!status && !closing.load() && failures.fetch_add(1) == 0) first_failure = to_string(status.error());
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_THAT(database_execute(*db_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  }
  // Must be set before the close begins, so that the reader can tell a refusal during the close
  // from a genuine failure.
  closing.store(true);
  ASSERT_THAT(database_close(*db_), SdkSucceeds());
  QV_QUERY_OK(const DatabaseStatus after, database_status(*db_));
  EXPECT_TRUE(after.closed);
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

TEST(ClosedDatabaseStatusTest, WithoutACapturedStatusEverythingIsZero) {
  // Without a captured status there are no counters to carry over, so everything except the state
  // name and the closed flag stays at its default.
  EXPECT_EQ(closed_database_status(std::nullopt),
            (DatabaseStatus{.sync_state = "closed", .closed = true}));
}

TEST(AutoSyncStateNameTest, EveryStateHasItsLowerCaseName) {
  const std::pair<AutoSyncState, const char*> names[] = {
      {AutoSyncState::Manual, "manual"},   {AutoSyncState::Unbound, "unbound"},
      {AutoSyncState::Scheduled, "scheduled"}, {AutoSyncState::Synchronizing, "synchronizing"},
      {AutoSyncState::Idle, "idle"},       {AutoSyncState::Backoff, "backoff"},
      {AutoSyncState::Conflict, "conflict"}, {AutoSyncState::Failed, "failed"},
      {AutoSyncState::Closed, "closed"},
  };
  for (const auto& [state, name] : names) EXPECT_EQ(auto_sync_state_name(state), name);
}

TEST_F(DatabaseOpsTest, QuarantineOfAFreshDatabaseIsEmpty) {
  EXPECT_EQ(database_clear_quarantine_records(*db_), 0u);
}

TEST(RollbackProfileDatabaseTest, ExplicitConnectionsWithDefaultOptionsOpen) {
  // Under this profile the Connection reports no checkpoint state, in contrast to the default
  // setup, where an open Connection does. Default ConnectionOptions must be accepted all the same.
  const TestDatabase db(DatabaseSetup{.engine_profile = kRollbackV1});
  ASSERT_THAT(database_execute(*db, "CREATE TABLE t(x)", no_bindings()), SdkSucceeds());
  QV_QUERY_OK(std::shared_ptr<Connection> connection, database_connect(*db, ConnectionOptions{}));
  EXPECT_THAT(connection_execute(*connection, "INSERT INTO t VALUES (1)", no_bindings()), SdkSucceeds());
  QV_QUERY_OK(const ConnectionStatus status, connection_status(*connection));
  EXPECT_FALSE(status.checkpoint.has_value());
  ASSERT_THAT(connection_close(*connection), SdkSucceeds());
  EXPECT_EQ(count_rows(*db), 1);
}

// ---- Bound to a Remote ----

class RemoteDatabaseTest : public ::testing::Test {
 protected:
  TestBucket bucket_;
};

TEST_F(RemoteDatabaseTest, CloseGivesTheRemoteBorrowBack) {
  auto db = std::make_unique<TestDatabase>(DatabaseSetup{}, &bucket_);
  // One reference belongs to the bucket fixture and one to the open Database. The close must drop
  // the second, which brings the count back to 1 while the Database object still exists.
  EXPECT_EQ(bucket_.exchange.use_count(), 2);
  ASSERT_THAT(database_close(**db), SdkSucceeds());
  EXPECT_EQ(bucket_.exchange.use_count(), 1);
  EXPECT_EQ((*db).database->remote_exchange(), nullptr);
}

TEST_F(RemoteDatabaseTest, ExplicitConnectionsPrefetchOnlyWhenAskedTo) {
  TestDatabase db(DatabaseSetup{}, &bucket_);
  // Default options ask for prefetching. It takes effect only on a Database with a Remote, as the
  // local one at the end of this test shows.
  QV_QUERY_OK(std::shared_ptr<Connection> prefetching, database_connect(*db, ConnectionOptions{}));
  QV_QUERY_OK(std::shared_ptr<Connection> plain,
            database_connect(*db, ConnectionOptions{.automatic_prefetch = false}));
  QV_QUERY_OK(const ConnectionStatus with, connection_status(*prefetching));
  QV_QUERY_OK(const ConnectionStatus without, connection_status(*plain));
  EXPECT_TRUE(with.prefetch.has_value());
  EXPECT_FALSE(without.prefetch.has_value());
  // Both Connections have to be closed first, since a Database refuses to close while an explicit
  // one is open.
  ASSERT_THAT(connection_close(*prefetching), SdkSucceeds());
  ASSERT_THAT(connection_close(*plain), SdkSucceeds());

  // A local Database never asks for prefetching.
  const TestDatabase local;
  QV_QUERY_OK(std::shared_ptr<Connection> local_connection, database_connect(*local, ConnectionOptions{}));
  QV_QUERY_OK(const ConnectionStatus local_status, connection_status(*local_connection));
  EXPECT_FALSE(local_status.prefetch.has_value());
  ASSERT_THAT(connection_close(*local_connection), SdkSucceeds());
  ASSERT_THAT(database_close(*db), SdkSucceeds());
}

TEST_F(RemoteDatabaseTest, SyncPolicyStartsAndRetiresTheDriver) {
  TestDatabase db(DatabaseSetup{}, &bucket_);
  // A reference of its own keeps the session holder alive, so the driver slot and the session
  // handle can still be inspected after the Database is closed.
  std::shared_ptr<SessionHolder> session = (*db).session();
  // Reads the driver handle under the slot's mutex, where 0 means that no driver is installed. If
  // the lock fails, the result is all ones, which cannot be mistaken for 0.
  auto driver = [&] {
    auto guard = session->driver_slot().mutex.lock();
    return guard ? session->driver_slot().driver : ~std::uint64_t{0};
  };
  EXPECT_EQ(driver(), 0u);
  QV_QUERY_OK(const DatabaseStatus automatic, database_set_sync_policy(*db, automatic_sync_policy()));
  EXPECT_NE(driver(), 0u);
  // The driver works on its own schedule, so the exact state is open at this moment. All that is
  // certain is that it is no longer manual.
  EXPECT_NE(automatic.sync_state, "manual");
  EXPECT_FALSE(automatic.closed);
  QV_QUERY_OK(const DatabaseStatus manual, database_set_sync_policy(*db, manual_sync_policy()));
  EXPECT_EQ(driver(), 0u);
  EXPECT_EQ(manual.sync_state, "manual");
  // An invalid policy is refused and changes nothing.
  SdkSyncPolicy invalid = automatic_sync_policy();
  // One below the active interval is the nearest value that breaks the rule that the idle interval
  // is at least as long.
  invalid.idle_pull_interval_ms = invalid.active_pull_interval_ms - 1;
  EXPECT_THAT(database_set_sync_policy(*db, invalid),
              SdkFailsWith("invalid_state", "sync idle pull interval must be at least the active pull interval"));
  EXPECT_EQ(driver(), 0u);
  // Close retires a running driver with the session.
  ASSERT_THAT(database_set_sync_policy(*db, automatic_sync_policy()), SdkSucceeds());
  ASSERT_THAT(database_close(*db), SdkSucceeds());
  EXPECT_EQ(driver(), 0u);
  // A handle of 0 shows that the session went away together with its driver.
  EXPECT_EQ(session->session(), 0u);
}

// A driver that a manual synchronisation could not resume is not running: the
// status says "failed" whatever the runtime's state, until a retry resumes it.
TEST_F(RemoteDatabaseTest, StatusShowsADriverThatCouldNotBeResumed) {
  TestDatabase db(DatabaseSetup{.sync_policy = automatic_sync_policy()}, &bucket_);
  std::shared_ptr<SessionHolder> session = (*db).session();
  std::uint64_t driver = 0;
  {
    // The guard lives in its own block, so the slot's mutex is free again before the
    // synchronisation needs the driver.
    auto guard = session->driver_slot().mutex.lock();
    ASSERT_TRUE(guard.has_value());
    driver = session->driver_slot().driver;
  }
  ASSERT_NE(driver, 0u);
  // Stops the driver at the point between the manual step and the resume. The resume then finds a
  // stopped driver and fails, although the synchronisation itself worked.
  base::SyncPoints::instance().set_callback("manual_sync:before-driver-resume", [driver] {
    ErrorV1 error;
    quorvel_runtime_error_init_v1(&error);
    EXPECT_EQ(driver_bodies::stop(driver, &error), 0u);
  });
  base::SyncPoints::instance().enable();
  const auto synchronized = synchronize_database(*db);
  // The sync points are shared by the whole process. They are reset before the first assertion, so
  // a failing one cannot leave the callback in place for later tests.
  base::SyncPoints::instance().reset();
  // The failed resume does not turn a completed synchronisation into an error. It is recorded and
  // shows in the status instead.
  ASSERT_THAT(synchronized, SdkSucceeds());
  QV_QUERY_OK(const DatabaseStatus failed, database_status(*db));
  EXPECT_EQ(failed.sync_state, "failed");
  ASSERT_THAT(retry_driver_resume(*db), SdkSucceeds());
  QV_QUERY_OK(const DatabaseStatus resumed, database_status(*db));
  EXPECT_NE(resumed.sync_state, "failed");
  ASSERT_THAT(database_close(*db), SdkSucceeds());
}

}  // namespace
}  // namespace quorvel::sdk::query_test
