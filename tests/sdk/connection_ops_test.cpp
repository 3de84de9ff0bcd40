// Connection operations over real runtime connections: transactions and the
// rollback of a released Transaction, close and what a closed Connection still
// answers, status, checkpoint, statement inspection, and status read while other
// threads run operations and close.
#include "sdk/connection_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/database_ops.h"
#include "sdk/query_test_support.h"

namespace quorvel::sdk::query_test {
namespace {

using ::testing::ElementsAre;

// Fixture with one table and one explicit Connection. The table is created through the Database's
// default connection, so the tests can write on one connection and check from the other what was
// really committed.
class ConnectionOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(database_execute(*db_, "CREATE TABLE t(x INTEGER PRIMARY KEY)", no_bindings()), SdkSucceeds());
    QV_QUERY_OK(connection_, database_connect(*db_, ConnectionOptions{}));
  }
  // Tests that closed the Connection themselves still pass here because a second close succeeds. A
  // test that resets the pointer skips this step.
  void TearDown() override {
    if (connection_) {
      EXPECT_THAT(connection_close(*connection_), SdkSucceeds());
    }
  }

  // Counts through the Database's default connection, so rows that connection_ has not committed
  // do not show. A failed query gives -1, which cannot match an expected count.
  std::int64_t rows_in_database() {
    return single_integer(database_query(*db_, "SELECT count(*) FROM t", no_bindings(), QueryEngine::Sqlite))
        .value_or(-1);
  }
  // Counts through the explicit Connection. This is a framed operation, so it first rolls back a
  // transaction that was released but not yet settled.
  std::int64_t rows_in_connection() {
    return single_integer(connection_query(*connection_, "SELECT count(*) FROM t", no_bindings(), QueryEngine::Sqlite))
        .value_or(-1);
  }

  // Declared before connection_, so it is destroyed after it: members end in reverse order, and
  // the Connection goes before the Database it came from.
  TestDatabase db_;
  std::shared_ptr<Connection> connection_;
};

TEST(TransactionModeTest, AbiModesAndTheirStatements) {
  // 0 and 4 sit just outside the accepted range 1 to 3 and must give an empty optional, not a
  // default mode.
  EXPECT_EQ(transaction_mode_from_abi(0), std::nullopt);
  EXPECT_EQ(transaction_mode_from_abi(4), std::nullopt);
  EXPECT_EQ(begin_transaction_sql(*transaction_mode_from_abi(1)), "BEGIN DEFERRED");
  EXPECT_EQ(begin_transaction_sql(*transaction_mode_from_abi(2)), "BEGIN IMMEDIATE");
  EXPECT_EQ(begin_transaction_sql(*transaction_mode_from_abi(3)), "BEGIN EXCLUSIVE");
}

TEST_F(ConnectionOpsTest, TransactionsCommitAndRollBack) {
  // Each round begins, inserts and rolls back on the same Connection, so a mode that left its
  // transaction open would make the next round's begin fail.
  for (const TransactionMode mode : {TransactionMode::Deferred, TransactionMode::Immediate, TransactionMode::Exclusive}) {
    SCOPED_TRACE(begin_transaction_sql(mode));
    ASSERT_THAT(connection_begin_transaction(*connection_, mode), SdkSucceeds());
    EXPECT_EQ(connection_transaction_state(*connection_), true);
    ASSERT_THAT(connection_transaction_execute(*connection_, "INSERT INTO t DEFAULT VALUES", no_bindings()),
                SdkSucceeds());
    ASSERT_THAT(connection_rollback_transaction(*connection_), SdkSucceeds());
    EXPECT_EQ(connection_transaction_state(*connection_), false);
  }
  // Three rounds inserted one row each and rolled it back. The count comes from the other
  // connection, so 0 means that none of them was committed.
  EXPECT_EQ(rows_in_database(), 0);
  ASSERT_THAT(connection_begin_transaction(*connection_, TransactionMode::Immediate), SdkSucceeds());
  ASSERT_THAT(connection_transaction_execute(*connection_, "INSERT INTO t DEFAULT VALUES", no_bindings()),
              SdkSucceeds());
  ASSERT_THAT(connection_commit_transaction(*connection_), SdkSucceeds());
  EXPECT_EQ(connection_transaction_state(*connection_), false);
  EXPECT_EQ(rows_in_database(), 1);
}

TEST_F(ConnectionOpsTest, ReleasedTransactionIsRolledBackBeforeTheNextStatement) {
  ASSERT_THAT(connection_begin_transaction(*connection_, TransactionMode::Deferred), SdkSucceeds());
  ASSERT_THAT(connection_execute(*connection_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  // Release only records that the Transaction was given up. The rollback itself waits for the next
  // framed operation, which is why the state and the status below still report an open
  // transaction.
  ASSERT_THAT(connection_transaction_release(*connection_), SdkSucceeds());
  EXPECT_EQ(connection_transaction_state(*connection_), true);
  // Status is not a framed operation: it reports the pending transaction without settling it, so
  // the count further down is what triggers the rollback.
  QV_QUERY_OK(const ConnectionStatus status, connection_status(*connection_));
  EXPECT_TRUE(status.in_transaction);
  // The next framed operation rolls back first: the row is gone.
  EXPECT_EQ(rows_in_connection(), 0);
  EXPECT_EQ(connection_transaction_state(*connection_), false);
  // A release with no transaction open sends no ROLLBACK (which SQLite would
  // refuse) and the next statement runs.
  ASSERT_THAT(connection_transaction_release(*connection_), SdkSucceeds());
  EXPECT_THAT(connection_execute(*connection_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  // The first insert was rolled back and the second ran outside a transaction, so exactly one row
  // is committed.
  EXPECT_EQ(rows_in_database(), 1);
}

TEST_F(ConnectionOpsTest, CloseRollsBackAReleasedTransactionFirst) {
  // Immediate takes SQLite's write lock at BEGIN, so a transaction that survived the close would
  // block the insert at the end of this test.
  ASSERT_THAT(connection_begin_transaction(*connection_, TransactionMode::Immediate), SdkSucceeds());
  ASSERT_THAT(connection_execute(*connection_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  ASSERT_THAT(connection_transaction_release(*connection_), SdkSucceeds());
  ASSERT_THAT(connection_close(*connection_), SdkSucceeds());
  EXPECT_EQ(rows_in_database(), 0);
  // A write from the default connection succeeds only if the close gave the write lock back.
  EXPECT_THAT(database_execute(*db_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
}

TEST_F(ConnectionOpsTest, ClosedConnectionRefusesFramedOperationsAndStillAnswersStatus) {
  ASSERT_THAT(connection_close(*connection_), SdkSucceeds());
  // Closing twice is not an error. TearDown depends on this for the tests that close the
  // Connection themselves.
  EXPECT_THAT(connection_close(*connection_), SdkSucceeds());
  EXPECT_EQ(connection_->target().connection(), 0u);

  Connection& c = *connection_;
  // The calls are made and collected first and checked in one loop afterwards, so each refusal is
  // held to the same code, message, remediation and category.
  const std::vector<std::pair<const char*, SdkResult<void>>> refused = [&] {
    std::vector<std::pair<const char*, SdkResult<void>>> results;
    // The operations return different value types. This keeps the error and discards the value, so
    // that all results fit one vector of SdkResult<void>.
    auto drop = [](auto result) -> SdkResult<void> {
      if (!result) return std::unexpected(result.error());
      return {};
    };
    results.emplace_back("query", drop(connection_query(c, "SELECT 1", no_bindings(), QueryEngine::Sqlite)));
    results.emplace_back("duckdb", drop(connection_query(c, "SELECT 1", no_bindings(), QueryEngine::DuckDb)));
    results.emplace_back("execute", drop(connection_execute(c, "INSERT INTO t DEFAULT VALUES", no_bindings())));
    results.emplace_back("info", drop(connection_statement_info(c, "SELECT 1")));
    results.emplace_back("kind", drop(connection_statement_kind(c, "SELECT 1")));
    results.emplace_back("metadata", drop(connection_statement_metadata(c, "SELECT 1")));
    results.emplace_back("admission", drop(connection_statement_admission(c, "SELECT 1")));
    results.emplace_back("begin", connection_begin_transaction(c, TransactionMode::Immediate));
    results.emplace_back("commit", connection_commit_transaction(c));
    results.emplace_back("rollback", connection_rollback_transaction(c));
    results.emplace_back("checkpoint", drop(connection_checkpoint(c)));
    results.emplace_back("state", drop(connection_transaction_state(c)));
    return results;
  }();
  for (const auto& [name, result] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THAT(result, SdkFailsWith("connection_closed", "connection is closed"));
    if (!result) {
      EXPECT_EQ(result.error().remediation, "Open another connection and retry.");
      EXPECT_EQ(result.error().category, ErrorCategory::Caller);
    }
  }
  QV_QUERY_OK(const ConnectionStatus status, connection_status(c));
  // Naming just .closed leaves the other fields at their defaults, so the comparison also proves
  // that no transaction, checkpoint or prefetch is reported after a close.
  EXPECT_EQ(status, ConnectionStatus{.closed = true});
  // A Transaction released after the close still reads as open.
  ASSERT_THAT(connection_transaction_release(c), SdkSucceeds());
  // The same call failed with connection_closed a moment ago. The recorded release is answered
  // ahead of the closed check.
  EXPECT_EQ(connection_transaction_state(c), true);
  // With the pointer empty, TearDown makes no further close call, and the Connection ends while
  // its release is still recorded.
  connection_.reset();
}

TEST_F(ConnectionOpsTest, StatusOfALocalWalConnection) {
  QV_QUERY_OK(const ConnectionStatus status, connection_status(*connection_));
  EXPECT_FALSE(status.closed);
  EXPECT_FALSE(status.in_transaction);
  EXPECT_TRUE(status.checkpoint.has_value());  // automatic checkpoints on a WAL session
  EXPECT_FALSE(status.prefetch.has_value());   // no prefetch on a local session
  ASSERT_THAT(connection_begin_transaction(*connection_, TransactionMode::Deferred), SdkSucceeds());
  // A ConnectionStatus is a snapshot, so a second one is needed to see the transaction that was
  // begun after the first.
  QV_QUERY_OK(const ConnectionStatus inside, connection_status(*connection_));
  EXPECT_TRUE(inside.in_transaction);
  ASSERT_THAT(connection_rollback_transaction(*connection_), SdkSucceeds());
}

TEST_F(ConnectionOpsTest, CheckpointTruncatesTheLog) {
  // Five statements outside a transaction are five commits, each of which appends to the
  // write-ahead log.
  for (int i = 0; i < 5; ++i) {
    ASSERT_THAT(connection_execute(*connection_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
  }
  QV_QUERY_OK(const ConnectionCheckpoint checkpoint, connection_checkpoint(*connection_));
  // Equal counts mean that no frame was left behind in the log. The number itself depends on page
  // layout, so it is not fixed here.
  EXPECT_EQ(checkpoint.wal_frames, checkpoint.checkpointed_frames);
  EXPECT_EQ(rows_in_database(), 5);
}

TEST_F(ConnectionOpsTest, StatementInspection) {
  QV_QUERY_OK(const ClassifiedInfo info, connection_statement_info(*connection_, "SELECT x FROM t WHERE x > ?"));
  EXPECT_TRUE(info.read_only);
  EXPECT_EQ(info.parameter_count, 1u);
  // The kind is true for a read-only statement. EXPLAIN DELETE counts as one because it describes
  // the delete without running it.
  EXPECT_EQ(connection_statement_kind(*connection_, "DELETE FROM t"), false);
  EXPECT_EQ(connection_statement_kind(*connection_, "EXPLAIN DELETE FROM t"), true);
  QV_QUERY_OK(const ClassifiedMetadata metadata, connection_statement_metadata(*connection_, "SELECT x AS y FROM t"));
  EXPECT_TRUE(metadata.read_only);
  // The metadata carries the result name y from the alias, not the name of the source column x.
  EXPECT_THAT(*metadata.columns.columns, ElementsAre("y"));
  QV_QUERY_OK(const ClassifiedAdmission admission,
            connection_statement_admission(*connection_, "ATTACH 'x.db' AS other"));
  // ATTACH changes the state of the connection, so it is flagged apart from ordinary reads and
  // writes. The statement is only classified here, not executed.
  EXPECT_TRUE(admission.state_changing);
  EXPECT_FALSE(admission.read_only);
  EXPECT_THAT(connection_statement_kind(*connection_, "COMMIT"),
              SdkFailsWith("transaction_control_sql", "query and execute do not accept transaction-control SQL"));
}

TEST_F(ConnectionOpsTest, DuckDbQueriesRunOnTheConnectionsSession) {
  ASSERT_THAT(connection_execute(*connection_, "INSERT INTO t(x) VALUES (20), (22)", no_bindings()), SdkSucceeds());
  // DuckDB widens the sum of integers to HUGEINT, so the cast brings it back to the 64-bit integer
  // that is read here. The rows 20 and 22 add up to 42.
  EXPECT_EQ(single_integer(connection_query(*connection_, "SELECT sum(x)::BIGINT FROM t", no_bindings(),
                                            QueryEngine::DuckDb)),
            42);
}

// Status reads no lock: it runs beside statements on other threads and answers
// without failing; once the Connection is closed it answers as closed. (While the
// close itself runs, the runtime may refuse the connection it is closing.)
TEST_F(ConnectionOpsTest, StatusRunsBesideOperationsAndClose) {
  std::atomic<bool> closing{false};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto status = connection_status(*connection_);
      // A failure counts only while closing is still false. The flag is set before the close
      // starts, so a refusal caused by the close is not taken for an error.
      if (!status && !closing.load()) failures.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_THAT(connection_begin_transaction(*connection_, TransactionMode::Deferred), SdkSucceeds());
    ASSERT_THAT(connection_execute(*connection_, "INSERT INTO t DEFAULT VALUES", no_bindings()), SdkSucceeds());
    // Even rounds commit and odd rounds release. The begin of the next round settles a released
    // transaction, and the one from round 19, the last, is left for the close.
    if (i % 2 == 0) {
      ASSERT_THAT(connection_commit_transaction(*connection_), SdkSucceeds());
    } else {
      ASSERT_THAT(connection_transaction_release(*connection_), SdkSucceeds());
    }
  }
  closing.store(true);
  ASSERT_THAT(connection_close(*connection_), SdkSucceeds());
  QV_QUERY_OK(const ConnectionStatus after, connection_status(*connection_));
  EXPECT_TRUE(after.closed);
  // Set after the close has returned, so the reader may also poll a Connection that is already
  // closed.
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // Guards against a reader that never ran, in which case zero failures would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // Of the rounds 0 to 19, the ten even ones committed one row each and the ten odd ones were
  // rolled back.
  EXPECT_EQ(rows_in_database(), 10);
}

}  // namespace
}  // namespace quorvel::sdk::query_test
