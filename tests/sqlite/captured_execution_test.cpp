/*
 * Drives the WAL and rollback captured execution functions with a real SQLite connection and a
 * capture double that logs its bracket operations. A statement is recorded in the open bracket,
 * run by SQLite, then completed, dropped or left pending. In autocommit mode one call opens and
 * ends the bracket, while an explicit transaction keeps it open from BEGIN until COMMIT or
 * ROLLBACK. The tests compare the returned result, the double's log and outcomes, and SQLite's own
 * state, because a correct result alone would not show that both sides agree. Connection and
 * double are shared within a test, so the log is often cleared before the step under examination.
 */
#include "sqlite/captured_execution.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "capture_test_double.h"
#include "sqlite/sqlite_hooks.h"
#include "sqlite/transaction_statements.h"
#include "statement_test_support.h"
#include "support/allocation_faults.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::FakeVfsAccess;
using testing_support::positional;
using testing_support::StatementTest;
using values::SqlValue;
using values::StatementPredicate;
using Log = std::vector<std::string>;

using CapturedExecute = base::Result<values::SqlRows> (*)(SqliteConnection&, CaptureVfsAccess*, std::string_view,
                                                          const values::SqlBindings&, StatementRecording, RowSink*);

// One execution function under test. The name becomes the test suffix, and missing_context is the
// error text that differs between the profiles.
struct ProfileCase {
  const char* name;
  CapturedExecute execute;
  const char* missing_context;
};

// Both functions share one signature and run the same test bodies, so an expected log written once
// must hold for both.
const ProfileCase kProfiles[] = {
    {"wal", wal_execute_captured_statement, "registered WAL VFS retains its context"},
    {"rollback", rollback_execute_captured_statement, "registered rollback VFS retains its context"},
};

// Fixture that runs each test once per profile, with its own connection and capture double.
class CapturedExecutionTest : public StatementTest, public ::testing::WithParamInterface<ProfileCase> {
 protected:
  void SetUp() override {
    StatementTest::SetUp();
    // UNIQUE on v lets a test provoke a constraint failure just by inserting the same text twice.
    must("CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
    // Makes capture_fail(message, faulted, raise) callable from SQL. It stores a capture error in
    // access_. The first flag also sets the fault, and with the second at 0 the SQL call itself
    // still succeeds.
    testing_support::install_capture_fail_function(conn(), access_);
  }

  // The connection goes first: its callbacks point at the capture double.
  void TearDown() override { connection_.reset(); }

  // Executes through the current profile with the fixture's double. The row sink is null, so rows
  // come back in the result. Bindings are taken by value, which matters to a test that counts
  // allocations.
  base::Result<values::SqlRows> run(std::string_view sql,
                                    values::SqlBindings bindings = values::SqlBindings::positional(),
                                    StatementRecording recording = StatementRecording::Checked) {
    return GetParam().execute(conn(), &access_, sql, bindings, recording, nullptr);
  }

  // Asks SQLite and not the double, so that it can be compared with bracket_active(). A failed
  // query is reported and then counts as false.
  bool in_transaction() {
    auto open = sqlite_connection_in_transaction(conn());
    EXPECT_THAT(open, IsOk());
    return open && *open;
  }

  // Returns -1 for a non-integer result, which cannot be mistaken for a real count.
  std::int64_t item_count() {
    const SqlValue count = scalar("SELECT count(*) FROM items");
    return count.kind() == values::SqlValueKind::Integer ? std::get<std::int64_t>(count.value) : -1;
  }

  // Members of a derived class are destroyed before those of its base, so without the reset in
  // TearDown the connection would outlive this object.
  FakeVfsAccess access_;
};

// A null access pointer and an access object that has lost its capture must give the same
// profile-specific message.
TEST_P(CapturedExecutionTest, MissingCaptureIsAnInternalFailure) {
  EXPECT_THAT(GetParam().execute(conn(), nullptr, "SELECT 1", values::SqlBindings::positional(),
                                 StatementRecording::Checked, nullptr),
              FailsWith(ErrorKind::InternalFailure, GetParam().missing_context));
  // The second way to lose the context: the object is still there but its capture is gone.
  access_.lost_capture = true;
  EXPECT_THAT(run("SELECT 1"), FailsWith(ErrorKind::InternalFailure, GetParam().missing_context));
}

TEST_P(CapturedExecutionTest, DisagreementBetweenSqliteAndBracketRecordsNothing) {
  // SQLite inside a transaction, no bracket.
  must("BEGIN");
  // BEGIN went through must(), past the capture, so SQLite has a transaction that the double knows
  // nothing of.
  EXPECT_THAT(run("INSERT INTO items(v) VALUES ('a')"),
              FailsWith(ErrorKind::InternalFailure, "SQLite transaction and capture bracket disagree"));
  EXPECT_TRUE(access_.fake.log().empty());
  must("ROLLBACK");
  // A bracket open while SQLite is in autocommit mode.
  ASSERT_THAT(access_.fake.begin_transaction_bracket(), IsOk());
  // Removes the entry for the bracket opened by hand, so that the empty log below speaks for the
  // refused INSERT alone.
  access_.fake.clear_log();
  EXPECT_THAT(run("INSERT INTO items(v) VALUES ('a')"),
              FailsWith(ErrorKind::InternalFailure, "SQLite transaction and capture bracket disagree"));
  EXPECT_TRUE(access_.fake.log().empty());
  EXPECT_TRUE(access_.fake.statements().empty());
  EXPECT_EQ(item_count(), 0);
}

// In autocommit mode a single call must open the bracket, record the statement and end the bracket
// as a commit.
TEST_P(CapturedExecutionTest, AutocommitInsertIsOneCommitOfThatStatement) {
  const values::SqlBindings bindings = positional({SqlValue::text("a")});
  ASSERT_THAT(run("INSERT INTO items(v) VALUES (?)", bindings), IsOk());
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "record_checked INSERT INTO items(v) VALUES (?)", "end commit"}));
  EXPECT_FALSE(access_.fake.bracket_active());
  ASSERT_EQ(access_.fake.commits().size(), 1u);
  const auto& commit = access_.fake.commits()[0];
  // The capture keeps bindings in encoded form, so the expected value is encoded the same way
  // before comparing.
  auto encoded = values::encode_sql_bindings(bindings);
  ASSERT_THAT(encoded, IsOk());
  ASSERT_EQ(commit.statements.size(), 1u);
  EXPECT_EQ(commit.statements[0], (capture::CapturedStatement{"INSERT INTO items(v) VALUES (?)", *encoded}));
  // The committing statement is left pending: the capture closes it as the physical commit.
  EXPECT_EQ(commit.outcomes, (std::vector<testing_support::Outcome>{std::nullopt}));
  EXPECT_EQ(item_count(), 1);
}

TEST_P(CapturedExecutionTest, ExplicitTransactionKeepsBracketOpenUntilCommit) {
  // The bracket opens before BEGIN is recorded, which makes BEGIN itself statement 0 of the
  // commit.
  ASSERT_THAT(run("BEGIN"), IsOk());
  EXPECT_TRUE(access_.fake.bracket_active());
  ASSERT_THAT(run("INSERT INTO items(v) VALUES ('a')"), IsOk());
  ASSERT_THAT(run("INSERT INTO items(v) VALUES ('b')"), IsOk());
  EXPECT_TRUE(access_.fake.bracket_active());
  ASSERT_THAT(run("COMMIT"), IsOk());
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "record_checked BEGIN", "complete observed",
                                     "record_checked INSERT INTO items(v) VALUES ('a')", "complete observed",
                                     "record_checked INSERT INTO items(v) VALUES ('b')", "complete observed",
                                     "record_checked COMMIT", "end commit"}));
  ASSERT_EQ(access_.fake.commits().size(), 1u);
  const auto& commit = access_.fake.commits()[0];
  // BEGIN, two INSERTs and COMMIT. The loop below checks indexes 0 to 2, which were completed as
  // observed, and index 3 is the COMMIT, still without an outcome.
  ASSERT_EQ(commit.statements.size(), 4u);
  EXPECT_EQ(commit.statements[1].sql, "INSERT INTO items(v) VALUES ('a')");
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(commit.outcomes[i].has_value()) << i;
    EXPECT_TRUE(std::holds_alternative<StatementPredicate::Observed>(commit.outcomes[i]->value)) << i;
  }
  EXPECT_FALSE(commit.outcomes[3].has_value());
}

// ROLLBACK is recorded like other statements, but the bracket is marked rollback-only before
// completion, and no commit may come out of it.
TEST_P(CapturedExecutionTest, RollbackEndsBracketWithRollbackVerdict) {
  ASSERT_THAT(run("BEGIN"), IsOk());
  ASSERT_THAT(run("INSERT INTO items(v) VALUES ('a')"), IsOk());
  access_.fake.clear_log();
  ASSERT_THAT(run("ROLLBACK"), IsOk());
  // SQLite is back in autocommit mode after the ROLLBACK step, so its outcome is
  // not a reproducible in-transaction result.
  EXPECT_EQ(access_.fake.log(),
            (Log{"record_checked ROLLBACK", "mark_rollback_only",
                 "complete non_replayable: unsupported execution phase, error, or transaction state", "end rollback"}));
  EXPECT_TRUE(access_.fake.commits().empty());
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(item_count(), 0);
}

TEST_P(CapturedExecutionTest, CommitOfRollbackOnlyBracketIsRefusedAndRolledBack) {
  ASSERT_THAT(run("BEGIN"), IsOk());
  ASSERT_THAT(run("INSERT INTO items(v) VALUES ('a')"), IsOk());
  // Set directly on the double, so the refusal below depends on the bracket's flag and not on an
  // earlier failed statement.
  ASSERT_THAT(access_.fake.mark_rollback_only(), IsOk());
  access_.fake.clear_log();
  EXPECT_THAT(run("COMMIT"), FailsWith(ErrorKind::ContractViolation, "rollback-only transaction cannot commit"));
  // The COMMIT is recorded first and then dropped, so the refused statement does not stay in the
  // bracket. The same call also rolls back SQLite, so the caller has no transaction left to end.
  EXPECT_EQ(access_.fake.log(),
            (Log{"record_checked COMMIT", "drop COMMIT", "mark_rollback_only", "end rollback"}));
  EXPECT_FALSE(access_.fake.bracket_active());
  EXPECT_FALSE(in_transaction());
  EXPECT_TRUE(access_.fake.commits().empty());
  EXPECT_EQ(item_count(), 0);
}

TEST_P(CapturedExecutionTest, FailedStatementInsideTransactionIsObservedAndKeepsBracketOpen) {
  ASSERT_THAT(run("BEGIN"), IsOk());
  ASSERT_THAT(run("INSERT INTO items(v) VALUES ('a')"), IsOk());
  // The second 'a' breaks the UNIQUE constraint. This error follows from the transaction's own
  // contents, so it is kept as an observed outcome and the transaction can go on.
  auto duplicate = run("INSERT INTO items(v) VALUES ('a')");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, ErrorKind::Sqlite);
  // Outcomes are in statement order: BEGIN at 0, the first INSERT at 1 and the failed duplicate at
  // 2.
  ASSERT_EQ(access_.fake.outcomes().size(), 3u);
  ASSERT_TRUE(access_.fake.outcomes()[2].has_value());
  const auto* observed = std::get_if<StatementPredicate::Observed>(&access_.fake.outcomes()[2]->value);
  ASSERT_NE(observed, nullptr);
  EXPECT_EQ(observed->observation.primary, SQLITE_CONSTRAINT);
  EXPECT_TRUE(access_.fake.bracket_active());
  EXPECT_FALSE(access_.fake.rollback_only());
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());
}

// A failed allocation before SQLite sees the statement (building its recipe entry,
// opening the bracket, recording) ends that call alone with the runtime's
// out-of-memory error: the statement did not run, an opened bracket is discarded,
// and a recording failure inside an open transaction leaves it rollback-only (the
// recorder may be half-updated), so SQLite and the bracket still agree.
struct FailedAllocationCase {
  const char* name;
  // Whether BEGIN and an INSERT of 'a' come first. After the failure, SQLite and the bracket must
  // both still match this value.
  bool in_transaction;
  const char* throwing_operation;  // the capture operation that throws; null: the first allocation
  Log log;                         // the bracket operations of the failed statement
  // Expected state of the bracket after the failure. True sends the case down the path where
  // COMMIT is refused.
  bool rollback_only;
};

// The logs show how far each call got. A failed binding copy logs nothing, and a failed begin has
// no bracket to end. A failed recording ends the bracket in autocommit mode but only marks it
// inside a transaction, which the caller still has to finish.
const FailedAllocationCase kFailedAllocations[] = {
    {"bindings, autocommit", false, nullptr, {}, false},
    {"bindings, in a transaction", true, nullptr, {}, false},
    {"opening the bracket", false, "begin", {"begin"}, false},
    {"recording, autocommit", false, "record_checked",
     {"begin", "record_checked INSERT INTO items(v) VALUES (?)", "end rollback"}, false},
    {"recording, in a transaction", true, "record_checked",
     {"record_checked INSERT INTO items(v) VALUES (?)", "mark_rollback_only"}, true},
};

TEST_P(CapturedExecutionTest, FailedAllocationBeforeTheStatementRunsEndsThatCallAlone) {
  // 64 characters are too long for the usual in-place storage of short strings, so copying the
  // binding needs the heap.
  const values::SqlBindings bindings = positional({SqlValue::text(std::string(64, 'b'))});
  for (const FailedAllocationCase& failure : kFailedAllocations) {
    SCOPED_TRACE(failure.name);
    // Failing the first allocation needs the test allocator (not under the sanitizers).
    if (failure.throwing_operation == nullptr && !::quorvel::testing::allocation_faults_available()) continue;
    // The cases share one table. Without this, the 'b' text retried by one case would collide with
    // the next case's INSERT under UNIQUE.
    must("DELETE FROM items");
    if (failure.in_transaction) {
      ASSERT_THAT(run("BEGIN"), IsOk());
      ASSERT_THAT(run("INSERT INTO items(v) VALUES ('a')"), IsOk());
    }
    access_.fake.clear_log();
    // Starts as a success, so the expected failure can come only from the call below.
    base::Result<values::SqlRows> result = values::SqlRows{};
    if (failure.throwing_operation != nullptr) {
      access_.fake.throw_next(failure.throwing_operation);
      result = run("INSERT INTO items(v) VALUES (?)", bindings);
    } else {
      ::quorvel::testing::FailingAllocation first(1);
      // Calls the profile directly because run() copies its bindings, and that copy in the test
      // could use up the failing allocation before the code under test is reached.
      result = GetParam().execute(conn(), &access_, "INSERT INTO items(v) VALUES (?)", bindings,
                                  StatementRecording::Checked, nullptr);
      // Disarmed before the expectations, which may allocate too. fired() then proves that the
      // call did reach an allocation.
      first.disarm();
      EXPECT_TRUE(first.fired());
    }
    EXPECT_THAT(result, FailsWith(ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage)));
    EXPECT_EQ(access_.fake.log(), failure.log);
    EXPECT_EQ(access_.fake.bracket_active(), failure.in_transaction);
    EXPECT_EQ(in_transaction(), failure.in_transaction);
    EXPECT_EQ(access_.fake.rollback_only(), failure.rollback_only);
    // The statement did not run; the connection goes on.
    if (failure.rollback_only) {
      // The refused COMMIT also rolls back the earlier 'a', which leaves the table empty. No retry
      // is possible in this transaction, so the case ends here.
      EXPECT_THAT(run("COMMIT"), FailsWith(ErrorKind::ContractViolation, "rollback-only transaction cannot commit"));
      EXPECT_EQ(item_count(), 0);
      continue;
    }
    // The same statement with the same bindings must now succeed, which shows that the failure
    // left nothing behind.
    ASSERT_THAT(run("INSERT INTO items(v) VALUES (?)", bindings), IsOk());
    if (failure.in_transaction) {
      ASSERT_THAT(run("COMMIT"), IsOk());
    }
    EXPECT_FALSE(access_.fake.bracket_active());
    // Two rows are the 'a' inserted before the failure plus the retried text. In autocommit mode
    // only the retried text is there.
    EXPECT_EQ(item_count(), failure.in_transaction ? 2 : 1);
  }
}

TEST_P(CapturedExecutionTest, BusyStatementWithoutContextChangeIsDropped) {
  auto other = open_second();
  ASSERT_THAT(other, IsOk());
  // Takes the write lock on the second connection. The plain BEGIN below is deferred and needs no
  // lock, so the conflict appears only at the INSERT.
  ASSERT_THAT(sqlite_connection_execute(*other, "BEGIN IMMEDIATE", values::SqlBindings::positional()), IsOk());
  ASSERT_THAT(run("BEGIN"), IsOk());
  access_.fake.clear_log();
  auto busy = run("INSERT INTO items(v) VALUES ('a')");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().sqlite_primary(), SQLITE_BUSY);
  // The busy error comes from another connection's lock, not from this transaction's contents, so
  // the record is removed instead of being completed with an outcome.
  EXPECT_EQ(access_.fake.log(), (Log{"record_checked INSERT INTO items(v) VALUES ('a')",
                                     "drop INSERT INTO items(v) VALUES ('a')"}));
  EXPECT_EQ(access_.fake.statements().size(), 1u);  // only BEGIN
  EXPECT_TRUE(access_.fake.bracket_active());
  ASSERT_THAT(sqlite_connection_execute(*other, "ROLLBACK", values::SqlBindings::positional()), IsOk());
}

TEST_P(CapturedExecutionTest, StoredCallbackErrorWinsOverSqliteError) {
  // The function stores a capture error and also raises an SQL error, so two errors compete and
  // the stored one must be returned.
  auto result = run("SELECT capture_fail('disk gone', 0, 1)");
  EXPECT_THAT(result, FailsWith(ErrorKind::StorageUnavailable, "disk gone"));
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "record_checked SELECT capture_fail('disk gone', 0, 1)",
                                     "complete non_replayable: capture/storage failure: disk gone", "end rollback"}));
  // An unfaulted error does not make the connection unreplayable.
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());
  // Returning the error also clears it, so the next statement does not inherit it.
  EXPECT_FALSE(access_.stored_error.has_value());
}

// With the fault flag set, the failure outlasts its statement: the connection keeps a reason, and
// later brackets receive it as their context.
TEST_P(CapturedExecutionTest, FaultedCallbackErrorMarksConnectionAndLaterStatementsCarryIt) {
  EXPECT_THAT(run("SELECT capture_fail('torn write', 1, 1)"),
              FailsWith(ErrorKind::StorageUnavailable, "torn write"));
  EXPECT_EQ(conn().statement().context_change_reason, "capture/storage failure: torn write");
  // The flag is used up once the reason is stored on the connection.
  EXPECT_FALSE(access_.fault);
  ASSERT_THAT(run("BEGIN"), IsOk());
  EXPECT_EQ(access_.fake.context(), "capture/storage failure: torn write");
  // A later failure keeps the first reason.
  EXPECT_FALSE(run("SELECT capture_fail('second', 1, 1)"));
  EXPECT_EQ(conn().statement().context_change_reason, "capture/storage failure: torn write");
}

TEST_P(CapturedExecutionTest, CallbackErrorInsideTransactionMakesItRollbackOnly) {
  ASSERT_THAT(run("BEGIN"), IsOk());
  ASSERT_THAT(run("INSERT INTO items(v) VALUES ('a')"), IsOk());
  // The statement itself succeeds in SQLite, but its file traffic failed.
  EXPECT_THAT(run("SELECT capture_fail('lost page', 0, 0)"), FailsWith(ErrorKind::StorageUnavailable, "lost page"));
  EXPECT_TRUE(access_.fake.bracket_active());
  // Unlike the constraint failure above, a capture error leaves the bracket open but bars it from
  // committing.
  EXPECT_TRUE(access_.fake.rollback_only());
  ASSERT_TRUE(access_.fake.outcomes().back().has_value());
  const auto* refused = std::get_if<StatementPredicate::NonReplayable>(&access_.fake.outcomes().back()->value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, "capture/storage failure: lost page");
  // The transaction can no longer commit.
  EXPECT_THAT(run("COMMIT"), FailsWith(ErrorKind::ContractViolation, "rollback-only transaction cannot commit"));
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(item_count(), 0);
}

TEST_P(CapturedExecutionTest, ApplicationHookFailureMarksConnectionUnreplayable) {
  // The exception must not pass through SQLite's C code. It comes back as an error result, and a
  // commit hook that fails makes SQLite turn the COMMIT into a rollback.
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(conn(), []() -> bool { throw std::runtime_error("x"); }),
              IsOk());
  ASSERT_THAT(run("BEGIN"), IsOk());
  ASSERT_THAT(run("INSERT INTO items(v) VALUES ('a')"), IsOk());
  access_.fake.clear_log();
  EXPECT_THAT(run("COMMIT"), FailsWith(ErrorKind::InternalFailure, "application SQLite commit hook panicked"));
  // The prefix tells this reason apart from a capture failure, which starts with "capture/storage
  // failure".
  EXPECT_EQ(conn().statement().context_change_reason, "callback: application SQLite commit hook panicked");
  EXPECT_EQ(access_.fake.log(), (Log{"record_checked COMMIT",
                 "complete non_replayable: callback: application SQLite commit hook panicked", "end rollback"}));
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(item_count(), 0);
}

// Legacy recording logs "record" in place of "record_checked" and has no completion step, so a
// failed statement goes straight to the end of the bracket.
TEST_P(CapturedExecutionTest, LegacyRecordingRecordsPlainStatements) {
  ASSERT_THAT(run("INSERT INTO items(v) VALUES ('a')", values::SqlBindings::positional(), StatementRecording::Legacy),
              IsOk());
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "record INSERT INTO items(v) VALUES ('a')", "end commit"}));
  access_.fake.clear_log();
  EXPECT_THAT(run("SELECT capture_fail('torn write', 1, 1)", values::SqlBindings::positional(),
                  StatementRecording::Legacy),
              FailsWith(ErrorKind::StorageUnavailable, "torn write"));
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "record SELECT capture_fail('torn write', 1, 1)", "end rollback"}));
  // The same faulted call marks the connection under checked recording, but not here.
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());
}

TEST_P(CapturedExecutionTest, BracketErrorWinsOverStatementResult) {
  // The statement itself succeeds and only the closing of the bracket fails, yet the caller must
  // see that failure.
  access_.fake.fail_next("end", base::make_error(ErrorKind::StorageUnavailable, "local branch is closed"));
  EXPECT_THAT(run("INSERT INTO items(v) VALUES ('a')"),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  // Ends the bracket directly on the double, since BEGIN is refused while a bracket is open and
  // SQLite is in autocommit mode.
  ASSERT_THAT(access_.fake.end_bracket(true), IsOk());
  // A completion failure inside a transaction makes it rollback-only.
  ASSERT_THAT(run("BEGIN"), IsOk());
  access_.fake.fail_next("complete", base::make_error(ErrorKind::ContractViolation, "invalid statement completion"));
  EXPECT_THAT(run("INSERT INTO items(v) VALUES ('b')"),
              FailsWith(ErrorKind::ContractViolation, "invalid statement completion"));
  EXPECT_TRUE(access_.fake.rollback_only());
}

TEST_P(CapturedExecutionTest, RecordFailureIsReturnedBeforeSqliteRuns) {
  access_.fake.fail_next("record_checked",
                         base::make_error(ErrorKind::ContractViolation, "preceding statement is incomplete"));
  EXPECT_THAT(run("INSERT INTO items(v) VALUES ('a')"),
              FailsWith(ErrorKind::ContractViolation, "preceding statement is incomplete"));
  // No row was added, so the recording error did stop the statement before it ran.
  EXPECT_EQ(item_count(), 0);
}

TEST_P(CapturedExecutionTest, ReplayPrefixCommitIsRefusedByTheGuard) {
  ASSERT_THAT(run("BEGIN"), IsOk());
  ASSERT_THAT(run("INSERT INTO items(v) VALUES ('a')"), IsOk());
  // Makes the commit guard refuse the COMMIT below. It is reset right after the call and before
  // the assertions, so an early exit cannot leave it set.
  conn().hooks().replay_prefix = true;
  access_.fake.clear_log();
  auto committed = run("COMMIT");
  conn().hooks().replay_prefix = false;
  ASSERT_FALSE(committed);
  // The extended code shows that the refusal came through SQLite's commit hook and not from a
  // table constraint.
  EXPECT_EQ(committed.error().sqlite_extended(), SQLITE_CONSTRAINT_COMMITHOOK);
  EXPECT_EQ(access_.fake.log(), (Log{"record_checked COMMIT",
                                     "complete non_replayable: replay commit guard rejected a nonterminal commit",
                                     "end rollback"}));
  EXPECT_TRUE(access_.fake.commits().empty());
}

// A prefetch notification failure after the statement became a durable local
// commit must not turn that success into an error, nor mark the connection.
TEST_P(CapturedExecutionTest, PrefetchNotificationFailureAfterDurableCommitKeepsTheResult) {
  access_.prefetch = true;
  // Makes the notification fail after the INSERT has already been committed.
  access_.notify_failure = base::make_error(ErrorKind::StorageUnavailable, "prefetch runtime is gone");
  auto inserted = run("INSERT INTO items(v) VALUES ('a') RETURNING id");
  ASSERT_THAT(inserted, IsOk());
  EXPECT_EQ(inserted->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(1)}}));
  EXPECT_EQ(access_.fake.commits().size(), 1u);
  // The flag tells prefetch whether the statement wrote: true for this INSERT, false for the
  // SELECT further down.
  EXPECT_EQ(access_.notifications, (std::vector<bool>{true}));
  ASSERT_EQ(access_.prefetch_records.size(), 1u);
  EXPECT_EQ(access_.prefetch_records[0].sql, "INSERT INTO items(v) VALUES ('a') RETURNING id");
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());
  EXPECT_FALSE(access_.stored_error.has_value());
  // A read that was handed to prefetch is reported as not writing.
  ASSERT_THAT(run("SELECT v FROM items"), IsOk());
  EXPECT_EQ(access_.notifications, (std::vector<bool>{true, false}));
}

// The generator adds the profile name to each test name, so a failure shows which function broke.
// GoogleTest needs these suffixes to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Profiles, CapturedExecutionTest, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

// Needs no connection or profile. It pins texts that the tests above also compare word for word in
// the double's log.
TEST(CapturedExecutionTexts, ReasonsAndRecords) {
  EXPECT_EQ(nonreplayable_reason(true), "replay commit guard rejected a nonterminal commit");
  EXPECT_EQ(nonreplayable_reason(false), "unsupported execution phase, error, or transaction state");
  EXPECT_EQ(rollback_only_commit_reached_error(),
            base::make_error(ErrorKind::InternalFailure, "rollback-only commit reached SQLite unexpectedly"));
  EXPECT_EQ(recorded_statement_new("SELECT 1", true, {"SCAN t"}), (StatementPrefetchRecord{"SELECT 1", {}, {"SCAN t"}, true}));
}

}  // namespace
}  // namespace quorvel::sqlite
