/*
 * Runs each managed-transaction test once for the WAL profile and once for the rollback profile,
 * reaching the functions under test through a table of function pointers. The fixture opens a
 * connection with one table and passes a fake capture to those functions. A test then compares up
 * to three views of the same run: the returned rows or error, the fake's ordered call log, and
 * SQLite's own transaction state. Setup through must() goes to SQLite without a log entry, so the
 * expected logs hold only what the managed functions did.
 */
#include "sqlite/managed_transactions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_test_double.h"
#include "statement_test_support.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::FakeVfsAccess;
using testing_support::positional;
using testing_support::StatementTest;
using values::SqlValue;
using Log = std::vector<std::string>;

// Both profiles must keep identical signatures, since one test body calls them through these
// pointers.
struct ManagedProfileCase {
  const char* name;
  base::Result<values::SqlRows> (*managed)(SqliteConnection&, CaptureVfsAccess*, const std::vector<ManagedStatement>&,
                                           TransactionMode, RowSink*);
  base::Result<> (*rollback_open)(SqliteConnection&, CaptureVfsAccess*);
  // Message expected with InternalFailure when the capture pointer is null.
  const char* missing_context;
};

// The name of each entry ends up in the generated test name, so it must be unique and hold only
// letters, digits or underscores.
const ManagedProfileCase kManagedProfiles[] = {
    {"wal", wal_managed_transaction, wal_rollback_open_transaction, "registered WAL VFS retains its context"},
    {"rollback", rollback_managed_transaction, rollback_rollback_open_transaction,
     "registered rollback VFS retains its context"},
};

class ManagedTransactionTest : public StatementTest, public ::testing::WithParamInterface<ManagedProfileCase> {
 protected:
  void SetUp() override {
    StatementTest::SetUp();
    // UNIQUE lets a test provoke a constraint failure by inserting 'a' twice. On the fresh table
    // the integer key hands out ids 1, 2 and so on, which the row expectations rely on.
    must("CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
  }

  // The connection goes first: its callbacks point at the capture double.
  void TearDown() override { connection_.reset(); }

  // Passes no row sink, so the rows come back as values in the result.
  base::Result<values::SqlRows> managed(const std::vector<ManagedStatement>& statements,
                                        TransactionMode mode = TransactionMode::Deferred) {
    return GetParam().managed(conn(), &access_, statements, mode, nullptr);
  }

  // A failed query returns false but has already recorded a test failure, so EXPECT_FALSE on this
  // helper cannot pass silently.
  bool in_transaction() {
    auto open = sqlite_connection_in_transaction(conn());
    EXPECT_THAT(open, IsOk());
    return open && *open;
  }

  // Members of a derived class are destroyed before those of its base, so without the reset in
  // TearDown this double would be gone while the connection still pointed at it.
  FakeVfsAccess access_;
};

TEST_P(ManagedTransactionTest, ImmediateTransactionReturnsRowsInStatementOrder) {
  auto rows = managed({{"INSERT INTO items(v) VALUES (?) RETURNING id", positional({SqlValue::text("a")})},
                       {"INSERT INTO items(v) VALUES ('b') RETURNING id, v", {}},
                       {"SELECT count(*) FROM items", {}}},
                      TransactionMode::Immediate);
  ASSERT_THAT(rows, IsOk());
  // Rows of all three statements are joined in one list and keep their own widths: one id, then id
  // and text, then the count, which is 2 because both inserts are visible inside the transaction.
  EXPECT_EQ(rows->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(1)},
                                                             {SqlValue::integer(2), SqlValue::text("b")},
                                                             {SqlValue::integer(2)}}));
  // Every statement up to the SELECT is recorded and then completed, while COMMIT is recorded and
  // followed directly by the end of the bracket.
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "record_checked BEGIN IMMEDIATE", "complete observed",
                                     "record_checked INSERT INTO items(v) VALUES (?) RETURNING id", "complete observed",
                                     "record_checked INSERT INTO items(v) VALUES ('b') RETURNING id, v",
                                     "complete observed", "record_checked SELECT count(*) FROM items",
                                     "complete observed", "record_checked COMMIT", "end commit"}));
  ASSERT_EQ(access_.fake.commits().size(), 1u);
  // BEGIN, the three statements and COMMIT make five.
  EXPECT_EQ(access_.fake.commits()[0].statements.size(), 5u);
  EXPECT_FALSE(in_transaction());
}

TEST_P(ManagedTransactionTest, EmptyListRunsBeginAndCommitOnly) {
  auto rows = managed({}, TransactionMode::Exclusive);
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(*rows, values::SqlRows{});
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "record_checked BEGIN EXCLUSIVE", "complete observed",
                                     "record_checked COMMIT", "end commit"}));
}

// The second insert repeats 'a' and breaks the UNIQUE rule after the first has already produced a
// row. The caller gets the error, not the partial rows.
TEST_P(ManagedTransactionTest, FailingStatementRollsBackAndReturnsItsError) {
  auto rows = managed({{"INSERT INTO items(v) VALUES ('a') RETURNING id", {}},
                       {"INSERT INTO items(v) VALUES ('a')", {}},
                       {"INSERT INTO items(v) VALUES ('c')", {}}});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, ErrorKind::Sqlite);
  EXPECT_EQ(rows.error().sqlite_primary(), SQLITE_CONSTRAINT);
  EXPECT_FALSE(in_transaction());
  EXPECT_FALSE(access_.fake.bracket_active());
  EXPECT_TRUE(access_.fake.commits().empty());
  // Zero rows shows that the first insert, which had succeeded, was undone too.
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), SqlValue::integer(0));
  EXPECT_EQ(access_.fake.log().back(), "end rollback");
}

TEST_P(ManagedTransactionTest, RefusalsRunNothing) {
  // An explicit BEGIN turns autocommit off, which is the state the first refusal checks for.
  must("BEGIN");
  EXPECT_THAT(managed({{"INSERT INTO items(v) VALUES ('a')", {}}}),
              FailsWith(ErrorKind::ContractViolation, "managed transact requires SQLite autocommit mode"));
  must("ROLLBACK");
  // END TRANSACTION is SQLite's synonym for COMMIT. The forbidden statement stands second, so the
  // list has to be checked before its first statement runs.
  for (const char* ending : {"COMMIT", "END TRANSACTION", "ROLLBACK"}) {
    EXPECT_THAT(managed({{"INSERT INTO items(v) VALUES ('a')", {}}, {ending, {}}}),
                FailsWith(ErrorKind::ContractViolation, "managed transact statements must not commit or roll back"))
        << ending;
  }
  // Not even "begin" was logged, so both kinds of refusal come before the bracket is opened.
  EXPECT_TRUE(access_.fake.log().empty());
  EXPECT_THAT(GetParam().managed(conn(), nullptr, {}, TransactionMode::Deferred, nullptr),
              FailsWith(ErrorKind::InternalFailure, GetParam().missing_context));
}

TEST_P(ManagedTransactionTest, FailedCommitIsReturnedNotTheRollback) {
  // Makes the fake's next bracket end fail, so the error appears only when the transaction is
  // being closed.
  access_.fake.fail_next("end", base::make_error(ErrorKind::StorageUnavailable, "local branch is closed"));
  EXPECT_THAT(managed({{"INSERT INTO items(v) VALUES ('a')", {}}}),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  EXPECT_FALSE(in_transaction());
}

TEST_P(ManagedTransactionTest, RollbackOfOpenTransactionOnIdleCapture) {
  must("BEGIN");
  must("INSERT INTO items(v) VALUES ('a')");
  ASSERT_THAT(GetParam().rollback_open(conn(), &access_), IsOk());
  // No bracket was open, so the function opens one itself, marks it rollback-only and then ends
  // it.
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "mark_rollback_only", "end rollback"}));
  EXPECT_FALSE(in_transaction());
  EXPECT_FALSE(access_.fake.bracket_active());
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), SqlValue::integer(0));
}

TEST_P(ManagedTransactionTest, RollbackOfOpenTransactionErrorPrecedence) {
  // A stored error left from an earlier statement is discarded first.
  access_.store(base::make_error(ErrorKind::StorageUnavailable, "stale"), true);
  must("BEGIN");
  access_.fake.fail_next("end", base::make_error(ErrorKind::ContractViolation, "engine reported rollback after durable WAL commit"));
  EXPECT_THAT(GetParam().rollback_open(conn(), &access_),
              FailsWith(ErrorKind::ContractViolation, "engine reported rollback after durable WAL commit"));
  // SQLite's transaction is gone even though ending the bracket reported an error.
  EXPECT_FALSE(in_transaction());
  EXPECT_FALSE(access_.fault);
  // Refusals of the bracket come first and leave SQLite untouched.
  ASSERT_THAT(access_.fake.end_bracket(false), IsOk());
  must("BEGIN");
  access_.fake.fail_next("begin", base::make_error(ErrorKind::StorageUnavailable, "WAL capture is closed"));
  EXPECT_THAT(GetParam().rollback_open(conn(), &access_),
              FailsWith(ErrorKind::StorageUnavailable, "WAL capture is closed"));
  // The bracket could not be opened, so the function returned before rolling back, and the
  // transaction from the BEGIN above is still open.
  EXPECT_TRUE(in_transaction());
}

INSTANTIATE_TEST_SUITE_P(Profiles, ManagedTransactionTest, ::testing::ValuesIn(kManagedProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::sqlite
