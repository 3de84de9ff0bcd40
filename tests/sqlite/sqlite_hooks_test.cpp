/*
 * Checks what happens when SQLite reports a commit, a rollback or an inserted row to the
 * connection's hook state. The trampolines raise and lower the two signals, refuse commits that
 * the state forbids and pass the rest to the application's own hooks, whose exceptions come back
 * as errors of the statement. The insert probe helps decide whether a statement inserted a row.
 * Some tests run real SQL, others call the trampolines directly on a prepared state.
 */
#include "sqlite/sqlite_hooks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_execution.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::TempDir;
using values::SqlBindings;

class SqliteHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite_connection_open_configured(dir_.file("db"), std::nullopt, true, false);
    // A fatal failure in SetUp also keeps the test body from running, so the tests can use the
    // connection without checking it again.
    ASSERT_THAT(opened, IsOk());
    connection_.emplace(std::move(*opened));
    ASSERT_THAT(run("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"), IsOk());
  }

  base::Result<values::SqlRows> run(const std::string& sql) {
    return sqlite_connection_execute(*connection_, sql, SqlBindings::positional());
  }
  SqliteHookState& hooks() { return connection_->hooks(); }
  bool committed() { return hooks().commit_signal->load(); }
  bool rolled_back() { return hooks().rollback_signal->load(); }
  // This runs a statement of its own, so the tests read the signals before they call it.
  std::int64_t count_rows() {
    auto rows = run("SELECT count(*) FROM t");
    EXPECT_THAT(rows, IsOk());
    return std::get<std::int64_t>(rows->rows.at(0).at(0).value);
  }
  std::optional<std::int64_t> last_rowid() { return *sqlite_connection_last_insert_rowid(*connection_); }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its database file.
  TempDir dir_;
  std::optional<SqliteConnection> connection_;
};

TEST_F(SqliteHooksTest, AutocommitInsertSetsCommitSignal) {
  ASSERT_THAT(run("INSERT INTO t(v) VALUES(1)"), IsOk());
  EXPECT_TRUE(committed());
  EXPECT_FALSE(rolled_back());
}

TEST_F(SqliteHooksTest, ExplicitRollbackSetsRollbackSignalAndCallsApplicationHookOnce) {
  int calls = 0;
  ASSERT_THAT(sqlite_connection_set_application_rollback_hook(*connection_, [&] { ++calls; }), IsOk());
  ASSERT_THAT(run("BEGIN"), IsOk());
  ASSERT_THAT(run("INSERT INTO t(v) VALUES(1)"), IsOk());
  ASSERT_THAT(run("ROLLBACK"), IsOk());
  EXPECT_TRUE(rolled_back());
  // Creating the table in SetUp was a commit too, so a false value here also shows that the signal
  // does not stay up from earlier statements.
  EXPECT_FALSE(committed());
  EXPECT_EQ(calls, 1);
}

TEST_F(SqliteHooksTest, ApplicationCommitHookCanRefuse) {
  int asked = 0;
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(*connection_, [&] {
                ++asked;
                // As with SQLite's own commit hook, true means refuse, and SQLite then turns the
                // COMMIT into a rollback.
                return true;
              }),
              IsOk());
  ASSERT_THAT(run("BEGIN"), IsOk());
  ASSERT_THAT(run("INSERT INTO t(v) VALUES(1)"), IsOk());
  auto commit = run("COMMIT");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().kind, ErrorKind::Sqlite);
  EXPECT_EQ(commit.error().sqlite_extended(), SQLITE_CONSTRAINT_COMMITHOOK);
  // BEGIN and the INSERT inside the transaction do not ask the hook; only the COMMIT does.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(rolled_back());
  EXPECT_FALSE(committed());
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(*connection_, nullptr), IsOk());
  EXPECT_EQ(count_rows(), 0);
}

// Commits refused by the hook state itself never reach the application hook.
TEST_F(SqliteHooksTest, ReplayPrefixAndRollbackOnlyRefuseWithoutAskingTheApplication) {
  struct Case {
    const char* label;
    bool replay_prefix;
    bool rollback_only;
    bool guard_expected;
  };
  for (const Case& c : {Case{"replay prefix", true, false, true}, Case{"rollback only", false, true, false}}) {
    SCOPED_TRACE(c.label);
    int asked = 0;
    ASSERT_THAT(sqlite_connection_set_application_commit_hook(*connection_, [&] {
                  ++asked;
                  // The application would allow the commit, so a refusal can only come from the
                  // flags set below.
                  return false;
                }),
                IsOk());
    ASSERT_THAT(run("BEGIN"), IsOk());
    ASSERT_THAT(run("INSERT INTO t(v) VALUES(1)"), IsOk());
    // The flags go up only after the INSERT, so that the COMMIT is the first statement to meet
    // them.
    hooks().replay_prefix = c.replay_prefix;
    hooks().rollback_only_mirror = c.rollback_only;
    auto commit = run("COMMIT");
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().sqlite_extended(), SQLITE_CONSTRAINT_COMMITHOOK);
    // The guard tells the two refusals apart. The second case expects false after the first has
    // set it, so it must also have been lowered in between.
    EXPECT_EQ(hooks().replay_commit_guard, c.guard_expected);
    EXPECT_TRUE(rolled_back());
    EXPECT_FALSE(committed());
    EXPECT_EQ(asked, 0);
    // Left up, these flags would carry over into the next case and refuse its commit for the wrong
    // reason.
    hooks().replay_prefix = false;
    hooks().rollback_only_mirror = false;
    EXPECT_EQ(count_rows(), 0);
  }
}

TEST_F(SqliteHooksTest, PanickingCommitHookIsReportedAndKeepsPriority) {
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(
                  *connection_, []() -> bool { throw std::runtime_error("boom"); }),
              IsOk());
  // The rollback that follows the refused commit fails too; the first failure stays.
  ASSERT_THAT(sqlite_connection_set_application_rollback_hook(
                  *connection_, [] { throw std::runtime_error("boom again"); }),
              IsOk());
  // Outside BEGIN the INSERT commits by itself, so this single call runs both hooks: the commit
  // hook throws, and the rollback caused by that runs the second one.
  EXPECT_THAT(run("INSERT INTO t(v) VALUES(1)"),
              FailsWith(ErrorKind::InternalFailure, "application SQLite commit hook panicked"));
  EXPECT_TRUE(rolled_back());
  EXPECT_FALSE(committed());
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(*connection_, nullptr), IsOk());
  ASSERT_THAT(sqlite_connection_set_application_rollback_hook(*connection_, nullptr), IsOk());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(SqliteHooksTest, PanickingRollbackHookIsReported) {
  ASSERT_THAT(run("BEGIN"), IsOk());
  // An int is thrown on purpose: it does not derive from std::exception, so catching only that
  // type would let it through into SQLite.
  ASSERT_THAT(sqlite_connection_set_application_rollback_hook(*connection_, [] { throw 7; }), IsOk());
  EXPECT_THAT(run("ROLLBACK"), FailsWith(ErrorKind::InternalFailure, "application SQLite rollback hook panicked"));
}

TEST_F(SqliteHooksTest, StoredHookErrorRefusesLaterCommits) {
  hooks().stored_hook_error = base::make_error(ErrorKind::InternalFailure, "earlier failure");
  // The return value is the answer SQLite would get: 1 refuses the commit, 0 lets it go ahead.
  EXPECT_EQ(commit_hook_trampoline(&hooks()), 1);
  EXPECT_TRUE(rolled_back());
  // The stored error goes on refusing until it is cleared. The next call then raises the commit
  // signal and lowers the rollback signal that the refusal had left up.
  clear_stored_hook_error(hooks());
  EXPECT_EQ(commit_hook_trampoline(&hooks()), 0);
  EXPECT_TRUE(committed());
  EXPECT_FALSE(rolled_back());
}

TEST_F(SqliteHooksTest, SettingAHookClearsTheStoredError) {
  hooks().stored_hook_error = base::make_error(ErrorKind::InternalFailure, "earlier failure");
  // Even removing a hook counts as setting one, so an error from the old hook cannot refuse
  // commits later.
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(*connection_, nullptr), IsOk());
  EXPECT_FALSE(hooks().stored_hook_error.has_value());
}

TEST_F(SqliteHooksTest, SignalsAreSharedWithHolders) {
  // The holders copy the shared pointer, not the flag. They see later changes only because the
  // hooks update the flag in place and never swap in a new one.
  SharedSignal captured_commit = hooks().commit_signal;
  SharedSignal captured_rollback = hooks().rollback_signal;
  ASSERT_THAT(run("INSERT INTO t(v) VALUES(1)"), IsOk());
  EXPECT_TRUE(captured_commit->load());
  ASSERT_THAT(run("BEGIN"), IsOk());
  ASSERT_THAT(run("ROLLBACK"), IsOk());
  EXPECT_TRUE(captured_rollback->load());
  EXPECT_FALSE(captured_commit->load());
}

TEST(SqliteHookTrampolineTest, NullUserData) {
  // With no state to consult, the commit is refused, while the other two callbacks simply return.
  EXPECT_EQ(commit_hook_trampoline(nullptr), 1);
  rollback_hook_trampoline(nullptr);
  insert_probe_update_hook(nullptr, SQLITE_INSERT, "main", "t", 1);
}

TEST_F(SqliteHooksTest, InsertProbeReportsReusedRowidButNotEmptyInsert) {
  ASSERT_THAT(run("INSERT INTO t(v) VALUES(1)"), IsOk());
  EXPECT_EQ(last_rowid(), std::optional<std::int64_t>(1));
  // The empty table makes SQLite hand out rowid 1 again, so comparing the rowid before and after
  // shows no difference.
  ASSERT_THAT(run("DELETE FROM t"), IsOk());
  // The same rowid again: only the probe can tell that a row was inserted.
  ASSERT_THAT(run("INSERT INTO t(v) VALUES(2)"), IsOk());
  EXPECT_EQ(last_rowid(), std::optional<std::int64_t>(1));
  // This selects no row, and SQLite's own last-insert rowid would still read 1. Reporting it would
  // claim an insert that never happened.
  ASSERT_THAT(run("INSERT INTO t(v) SELECT v FROM t WHERE 0"), IsOk());
  EXPECT_EQ(last_rowid(), std::nullopt);
  ASSERT_THAT(run("UPDATE t SET v = 3"), IsOk());
  EXPECT_EQ(last_rowid(), std::nullopt);
}

TEST_F(SqliteHooksTest, InsertByTriggerOnlyGivesNoRowid) {
  ASSERT_THAT(run("CREATE TABLE log(x)"), IsOk());
  ASSERT_THAT(run("CREATE TRIGGER tr AFTER UPDATE ON t BEGIN INSERT INTO log VALUES(new.v); END"), IsOk());
  ASSERT_THAT(run("INSERT INTO t(v) VALUES(1)"), IsOk());
  ASSERT_THAT(run("UPDATE t SET v = 2"), IsOk());
  // The trigger did insert into log, but on behalf of the UPDATE, which inserted no row itself.
  EXPECT_EQ(last_rowid(), std::nullopt);
}

TEST(InsertProbeTest, UpdateHookRules) {
  struct Case {
    const char* label;
    int operation;
    bool pending;
    const char* schema;
    const char* table;
    std::int64_t rowid;
    bool seen;
  };
  // Each case after the first changes one thing from the match. Rowid 6 is not a hit because the
  // probe looks only for an insert that repeats the earlier rowid 5. Table names are compared with
  // case, so "T" is not "t".
  const std::vector<Case> cases = {
      {"match", SQLITE_INSERT, true, "main", "t", 5, true},
      {"not pending", SQLITE_INSERT, false, "main", "t", 5, false},
      {"other rowid", SQLITE_INSERT, true, "main", "t", 6, false},
      {"other table", SQLITE_INSERT, true, "main", "u", 5, false},
      {"case differs", SQLITE_INSERT, true, "main", "T", 5, false},
      {"no schema", SQLITE_INSERT, true, nullptr, "t", 5, false},
      {"update", SQLITE_UPDATE, true, "main", "t", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InsertRowidProbe probe;
    probe.target = std::make_pair(std::string("main"), std::string("t"));
    probe.rowid_before = 5;
    probe.pending_top_level_insert = c.pending;
    insert_probe_update_hook(&probe, c.operation, c.schema, c.table, c.rowid);
    EXPECT_EQ(probe.seen, c.seen);
  }
  // With no target there is nothing to match, so the insert is not marked as seen, but the pending
  // flag is used up all the same.
  InsertRowidProbe untargeted;
  untargeted.pending_top_level_insert = true;
  insert_probe_update_hook(&untargeted, SQLITE_INSERT, "main", "t", 0);
  EXPECT_FALSE(untargeted.seen);
  EXPECT_FALSE(untargeted.pending_top_level_insert);
}

TEST(DescribeCallbackFailureTest, JoinsPresentTextsInPhaseOrder) {
  FailureTexts none;
  EXPECT_EQ(describe_callback_failure(none), std::nullopt);

  FailureTexts cleanup_only;
  cleanup_only[static_cast<std::size_t>(FailurePhase::Cleanup)] = "finalize broke";
  EXPECT_EQ(describe_callback_failure(cleanup_only), std::optional<std::string>("cleanup: finalize broke"));

  FailureTexts two;
  // The texts are set in reverse on purpose: the output follows the phase order, and the empty
  // phases leave no stray separator.
  two[static_cast<std::size_t>(FailurePhase::Cleanup)] = "c";
  two[static_cast<std::size_t>(FailurePhase::Callback)] = "b";
  EXPECT_EQ(describe_callback_failure(two), std::optional<std::string>("callback: b; cleanup: c"));

  // The array positions are the phases in order: host, callback, result conversion, cleanup.
  // Reordering the enum would change both the labels and this initializer's meaning.
  FailureTexts all = {"h", "b", "r", "c"};
  EXPECT_EQ(describe_callback_failure(all),
            std::optional<std::string>("host: h; callback: b; result conversion: r; cleanup: c"));
}

}  // namespace
}  // namespace quorvel::sqlite
