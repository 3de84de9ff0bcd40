// One recipe replayed onto a real attached connection of either engine profile:
// the refusals before anything runs, the statement judgement (open transaction
// after every statement but the last, no early commit), the rollback of what is
// left open, and when the connection is kept or rebuilt for the recipe's settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attachment_test_fixture.h"
#include "owner/attachment_replay.h"
#include "sqlite/transaction_statements.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::AttachmentFixture;
using test::no_bindings;
using values::EngineProfile;
using values::StatementPredicate;

// The statement carries an encoded empty binding list, so each recipe below has to spell its
// values as literals in the SQL text.
values::RecipeStatement statement(std::string sql) {
  return {std::move(sql), values::encode_sql_bindings(no_bindings()).value()};
}

// Recipes built here carry no predicates, which is why the mismatch messages below read
// `expected=None`. `new_checked_recipe` is the route that takes one predicate per statement.
values::Recipe plain(const std::string& id, std::vector<std::string> sql) {
  std::vector<values::RecipeStatement> statements;
  for (std::string& text : sql) statements.push_back(statement(std::move(text)));
  return values::new_recipe(id, std::move(statements)).value();
}

// Runs each test once per engine profile, against a table whose only row is x = 1. Because x is
// UNIQUE, inserting 1 again is the ready-made failing statement, while the other values used in
// the recipes are free.
class AttachmentReplayTest : public ::testing::TestWithParam<EngineProfile> {
 protected:
  void SetUp() override {
    ASSERT_THAT(materialize_attachment(attachment_), IsOk());
    for (const char* sql : {"CREATE TABLE t(x INTEGER UNIQUE)", "INSERT INTO t VALUES (1)"})
      ASSERT_THAT(attachment_execute_captured(attachment_, sql, no_bindings()), IsOk());
  }
  // A failed close fails the test, so a replay that leaves the attachment unable to close is
  // noticed even when the test body passed.
  void TearDown() override { EXPECT_THAT(attachment_close(attachment_), IsOk()); }

  // Keeps the outbox order, so `back()` is the newest commit. The tests compare sizes with one
  // taken beforehand instead of a fixed number, because the set-up statements commit too.
  std::vector<std::string> outbox_ids() {
    std::vector<std::string> ids;
    for (const auto& commit : capture::test::CaptureBranchFixture::outbox(AttachmentFixture::branch_of(attachment_)))
      ids.push_back(commit.transaction_id().str());
    return ids;
  }
  // The condition is pasted into the SQL as it stands. A failed query gives -1, which no expected
  // count equals, so the caller's comparison fails too.
  std::int64_t count(const std::string& where) {
    auto rows = attachment_execute_captured(attachment_, "SELECT count(*) FROM t WHERE " + where, no_bindings());
    EXPECT_TRUE(rows.has_value());
    return rows ? std::get<std::int64_t>(rows->rows.at(0).at(0).value) : -1;
  }
  // SQLite in autocommit mode and no bracket open.
  void expect_idle() {
    ASSERT_TRUE(attachment_.sqlite.has_value());
    // `Optional(false)` fails both for an open transaction and for an error from the question
    // itself.
    EXPECT_THAT(sqlite::sqlite_connection_in_transaction(*attachment_.sqlite), ::testing::Optional(false));
    EXPECT_FALSE(attachment_bracket_active(attachment_.capture));
  }

  AttachmentFixture fixture_{GetParam()};
  // Built from `fixture_`, so it must stay declared after it: members are initialised in
  // declaration order and destroyed in reverse.
  CapturedAttachment attachment_ = fixture_.attachment();
};

TEST_P(AttachmentReplayTest, AMultiStatementTransactionCommitsUnderTheRecipesId) {
  const std::size_t before = outbox_ids().size();
  // The raw handle is remembered to tell a kept connection from a rebuilt one.
  sqlite3* handle = attachment_.sqlite->handle();
  // The success value says whether a transaction was left open at the end. It is false here
  // because COMMIT closed it; a recipe without its COMMIT gives true.
  auto replayed = attachment_replay_recipe(
      attachment_, plain("replayed-1", {"BEGIN", "INSERT INTO t VALUES (5)", "COMMIT"}));
  ASSERT_THAT(replayed, ::testing::Optional(false));
  EXPECT_EQ(attachment_.sqlite->handle(), handle) << "matching settings keep the connection";
  // The flag drops although the connection itself was kept. After a refusal that ran nothing it
  // stays true.
  EXPECT_FALSE(attachment_.settings_current);
  // Three statements make one outbox entry, stored under the recipe's own ID.
  ASSERT_EQ(outbox_ids().size(), before + 1);
  EXPECT_EQ(outbox_ids().back(), "replayed-1");
  EXPECT_EQ(count("x = 5"), 1);
  expect_idle();
}

TEST_P(AttachmentReplayTest, DivergingRecipesAreMismatchesAndLeaveNothingOpen) {
  // SQLite's extended codes keep the primary code in the low byte: 2067 = 8 * 256 + 19, a UNIQUE
  // violation under the constraint code 19. `step_entered: true` places the failure in execution,
  // not in preparation.
  const std::string constraint =
      "ExecutionObservation { phase: Step, primary: 19, extended: 2067, step_entered: true, readonly: Some(false), "
      "in_transaction: false }";
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    ErrorKind kind;
    std::string message;
  };
  // The same failing INSERT is judged by its position. With a statement after it, it is a replay
  // mismatch at index 0; as the only statement it is also the last, and its plain SQLite error
  // comes back. In the third case the first INSERT would commit on its own in autocommit mode, so
  // the commit is refused: 531 = 2 * 256 + 19 is the commit-hook constraint, and
  // `commit_guard=true` sets it apart from a table constraint.
  const Case cases[] = {
      {"a failing first statement", {"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (7)"},
       ErrorKind::ReplayMismatch, "statement 0: expected=None; actual=" + constraint + "; commit_guard=false"},
      {"a failing last statement", {"INSERT INTO t VALUES (1)"}, ErrorKind::Sqlite,
       "execute SQLite statement failed with SQLite code 2067: UNIQUE constraint failed: t.x"},
      {"a commit before the last statement", {"INSERT INTO t VALUES (7)", "INSERT INTO t VALUES (8)"},
       ErrorKind::ReplayMismatch,
       "statement 0: expected=None; actual=ExecutionObservation { phase: Step, primary: 19, extended: 531, "
       "step_entered: true, readonly: Some(false), in_transaction: false }; commit_guard=true"},
  };
  // All cases share one attachment and one recipe ID, so each also shows that the one before left
  // nothing behind. The condition x >= 7 covers both values the recipes try to insert.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = outbox_ids().size();
    EXPECT_THAT(attachment_replay_recipe(attachment_, plain("diverging", c.sql)), FailsWith(c.kind, c.message));
    EXPECT_EQ(outbox_ids().size(), before);
    EXPECT_EQ(count("x >= 7"), 0);
    expect_idle();
  }
}

// The COMMIT that is accepted as a last statement is refused here only because `SELECT 1` follows
// it. Indexes count from 0, so BEGIN is 0, the INSERT is 1 and the refused COMMIT is 2.
TEST_P(AttachmentReplayTest, ACommitBeforeTheLastStatementIsRefusedByTheGuard) {
  const std::size_t before = outbox_ids().size();
  auto replayed = attachment_replay_recipe(
      attachment_, plain("early", {"BEGIN", "INSERT INTO t VALUES (6)", "COMMIT", "SELECT 1"}));
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().kind, ErrorKind::ReplayMismatch);
  EXPECT_THAT(replayed.error().message, ::testing::StartsWith("statement 2: expected=None; actual="));
  EXPECT_THAT(replayed.error().message, ::testing::EndsWith("; commit_guard=true"));
  EXPECT_EQ(outbox_ids().size(), before);
  EXPECT_EQ(count("x = 6"), 0);
  expect_idle();
}

// Each statement succeeds and the transaction is open after both, so nothing diverges. The missing
// COMMIT is reported as a successful result of true, not as an error, and the row is gone.
TEST_P(AttachmentReplayTest, ATransactionLeftOpenIsRolledBackAsIncomplete) {
  const std::size_t before = outbox_ids().size();
  EXPECT_THAT(attachment_replay_recipe(attachment_, plain("open", {"BEGIN", "INSERT INTO t VALUES (9)"})),
              ::testing::Optional(true));
  EXPECT_EQ(outbox_ids().size(), before);
  EXPECT_EQ(count("x = 9"), 0);
  expect_idle();
  // The armed transaction ID went with the bracket: the next replay can arm its own.
  EXPECT_THAT(attachment_replay_recipe(attachment_, plain("next", {"INSERT INTO t VALUES (10)"})),
              ::testing::Optional(false));
  EXPECT_EQ(outbox_ids().back(), "next");
}

TEST_P(AttachmentReplayTest, RefusalsBeforeAnythingRuns) {
  // Describes a successful step that leaves a transaction open. That fits BEGIN and both INSERTs,
  // so one value serves all three; its fields reappear in the rendered message below.
  const values::ExecutionObservation observed{values::ExecutionPhase::Step, 0, 0, true, false, true};
  const std::vector<values::RecipeStatement> statements = {
      statement("BEGIN"), statement("INSERT INTO t VALUES (11)"), statement("INSERT INTO t VALUES (12)"),
      statement("COMMIT")};
  const StatementPredicate ok{StatementPredicate::Observed{observed}};
  const StatementPredicate commit{StatementPredicate::PhysicalCommit{}};
  // Every predicate here could be met; the context text alone makes the recipe unreplayable.
  auto with_context = values::new_checked_recipe("ctx", statements, {ok, ok, ok, commit}, "temp schema changed");
  ASSERT_TRUE(with_context.has_value()) << with_context.error().message;
  // The predicate that cannot be replayed stands at index 2, behind two that can. The refusal must
  // still come before BEGIN, so the predicates have to be looked through before the first
  // statement runs.
  auto refused = values::new_checked_recipe(
      "refused", statements,
      {ok, ok, StatementPredicate{StatementPredicate::NonReplayable{observed, "host: \"x\""}}, commit}, std::nullopt);
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  sqlite3* handle = attachment_.sqlite->handle();
  EXPECT_THAT(attachment_replay_recipe(attachment_, *with_context),
              FailsWith(ErrorKind::ReplayMismatch, "unreplayable connection context: temp schema changed"));
  EXPECT_THAT(attachment_replay_recipe(attachment_, *refused),
              FailsWith(ErrorKind::ReplayMismatch,
                        "statement 2: expected=NonReplayable { observation: ExecutionObservation { phase: Step, "
                        "primary: 0, extended: 0, step_entered: true, readonly: Some(false), in_transaction: "
                        "true }, reason: \"host: \\\"x\\\"\" }; actual=not executed"));
  EXPECT_EQ(attachment_.sqlite->handle(), handle);
  // Still true, unlike after a replay that ran, which shows that the connection was not touched.
  EXPECT_TRUE(attachment_.settings_current);
  EXPECT_EQ(count("x >= 11"), 0);
}

TEST_P(AttachmentReplayTest, AConnectionWithOtherSettingsIsRebuiltWithTheRecipes) {
  // Moves the connection away from the settings of the recipe below, which names none.
  ASSERT_THAT(attachment_execute_captured(attachment_, "PRAGMA foreign_keys=ON", no_bindings()), IsOk());
  EXPECT_THAT(attachment_replay_recipe(attachment_, plain("settings", {"INSERT INTO t VALUES (13)"})),
              ::testing::Optional(false));
  auto foreign_keys = attachment_execute_captured(attachment_, "PRAGMA foreign_keys", no_bindings());
  ASSERT_THAT(foreign_keys, IsOk());
  EXPECT_EQ(std::get<std::int64_t>(foreign_keys->rows.at(0).at(0).value), 0) << "a new connection without it";
  EXPECT_TRUE(sqlite::sqlite_connection_setting_changes(*attachment_.sqlite).empty());
  // The application's settings were kept for the connection that follows the replay.
  ASSERT_EQ(attachment_.saved_settings.size(), 1u);
  EXPECT_THAT(attachment_.saved_settings[0], ::testing::HasSubstr("foreign_keys"));
  EXPECT_FALSE(attachment_.settings_current);
  EXPECT_EQ(count("x = 13"), 1);
}

INSTANTIATE_TEST_SUITE_P(Profiles, AttachmentReplayTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_name);

}  // namespace
}  // namespace quorvel::owner
