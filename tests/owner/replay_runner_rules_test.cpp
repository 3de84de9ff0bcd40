// The replay runner's own rules against a scripted host: when a run is refused or
// stops with an integrity error, how each replay result is classified, which
// recipes complete without running, and the text forms of replay mismatches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "owner/replay_runner.h"
#include "sqlite/replay_outcome_text.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using values::StatementPredicate;
using ::testing::ElementsAre;

// Equal texts give equal digests and different texts different ones, so "remote" stands for the
// expected remote revision and "x" for a changed one.
values::Digest digest(std::string_view text) { return values::digest_of_bytes(base::as_bytes(text)); }

values::Recipe recipe(const std::string& id, std::vector<std::string> sql = {"INSERT INTO t VALUES (1)"}) {
  std::vector<values::RecipeStatement> statements;
  for (std::string& text : sql) statements.push_back({std::move(text), {}});
  return values::new_recipe(id, std::move(statements)).value();
}

// The phase is set to Replaying by hand because a state in phase Staged is refused with "no
// durable replay is active", as the staged case below checks.
branch::RebaseState replaying_state(const values::Digest& remote) {
  auto state = branch::new_rebase_state(branch::RebaseInputs{values::RebaseKind::Resync, std::nullopt, std::nullopt,
                                                             remote, 1, {}, {},
                                                             values::parse_transaction_id("nonce").value()});
  state->phase = values::RebasePhase::Replaying;
  return *state;
}

// A branch and a connection in memory: a queue, an outbox, and scripted results.
class ScriptedHost final : public ReplayHost {
 public:
  // Starts out active, so a test only has to enqueue recipes; retire() clears it together with the
  // last queue entry.
  std::optional<branch::RebaseState> state = replaying_state(digest("remote"));
  std::deque<branch::ReplayEntry> queue;
  // IDs whose local commit exists. Membership decides between a replayed transaction and one that
  // wrote nothing; nothing in the host removes an ID again.
  std::set<std::string> outbox;
  // A replay's result by transaction ID; absent: the recipe commits.
  std::map<std::string, base::Result<bool>> results;
  // Transactions whose failed replay still left their commit.
  std::set<std::string> commit_despite_failure;
  // IDs in the order their recipes were really run. A recipe that completes without running never
  // shows up here.
  std::vector<std::string> ran;
  bool idle = true;
  // Called before each state read, by read number (from 1).
  std::function<void(int)> before_read;
  // Advances only while before_read is set, because the increment sits in the hook's argument.
  int reads = 0;
  // The ID a completion reports in place of the head's own. The head is still removed, which
  // imitates a completion that took the wrong transaction.
  std::optional<std::string> completion_answer;
  // The schema-in-place answer by transaction ID; absent: false.
  std::map<std::string, base::Result<bool>> schema_in_place;
  std::vector<std::string> schema_asked;
  std::vector<std::string> completed_without_commit;

  // Sequence numbers run from 1 and come from the current queue size, so they are distinct only
  // while recipes are enqueued before the run: after one removal from a queue of two, the next
  // entry would be numbered 2 again.
  void enqueue(values::Recipe r) { queue.push_back({std::move(r), queue.size() + 1}); }

  base::Result<std::optional<branch::RebaseState>> read_replay_rebase_state() override {
    // The hook runs before the state is returned, so a change made at read n is already visible to
    // read n.
    if (before_read) before_read(++reads);
    return state;
  }
  base::Result<std::optional<branch::ReplayEntry>> peek_replay_queue_head() override {
    if (queue.empty()) return std::optional<branch::ReplayEntry>();
    return std::optional<branch::ReplayEntry>(queue.front());
  }
  base::Result<bool> outbox_contains_transaction(const std::string& id) override { return outbox.contains(id); }
  base::Result<bool> replay_connection_idle() override { return idle; }
  // The result's bool tells whether the recipe left its transaction open: true ends as
  // ReplayIncompleteTransaction. An unscripted recipe commits and returns false; a scripted one
  // returns its script and leaves no commit unless it is listed in commit_despite_failure.
  base::Result<bool> replay_recipe_on_connection(const branch::ReplayEntry& entry) override {
    const std::string& id = entry.recipe.transaction_id();
    ran.push_back(id);
    auto it = results.find(id);
    // The commit is recorded before the result is returned, so "late" can report a constraint
    // error while its ID is already in the outbox.
    if (it == results.end() || commit_despite_failure.contains(id)) outbox.insert(id);
    if (it == results.end()) return false;
    return it->second;
  }
  base::Result<bool> replay_schema_already_present(const branch::ReplayEntry& entry) override {
    const std::string& id = entry.recipe.transaction_id();
    // Recorded before the answer is looked up, so tests can check which transactions were asked
    // about as well as what they were told.
    schema_asked.push_back(id);
    auto it = schema_in_place.find(id);
    if (it == schema_in_place.end()) return false;
    return it->second;
  }
  base::Result<values::TransactionId> complete_replay_with_commit() override { return retire(); }
  base::Result<values::TransactionId> complete_replay_without_commit() override {
    completed_without_commit.push_back(queue.front().recipe.transaction_id());
    return retire();
  }
  base::Result<branch::QuarantineRecord> quarantine_replay_head(std::optional<std::int32_t> code, std::string name,
                                                                std::string message) override {
    // The record copies the recipe from the head, so it has to be built before retire() pops that
    // entry. The ID returned by retire() is dropped, so completion_answer has no effect on a
    // quarantine.
    branch::QuarantineRecord record{queue.front().recipe, std::move(name), std::move(message), code, 0};
    retire();
    return record;
  }

 private:
  // Takes the ID before popping, since it lives in the entry being removed. Emptying the queue
  // also ends the rebase; an active state with an empty queue therefore arises only when a test
  // clears the queue itself, as the "empty queue" case does.
  values::TransactionId retire() {
    std::string id = completion_answer.value_or(queue.front().recipe.transaction_id());
    queue.pop_front();
    if (queue.empty()) state.reset();
    return values::parse_transaction_id(id).value();
  }
};

TEST(ReplayRunnerRulesTest, RefusalsAndIntegrityStops) {
  struct Case {
    const char* what;
    std::function<void(ScriptedHost&)> arrange;
    ErrorKind kind;
    const char* message;
  };
  // ContractViolation means there was no replay to run; Integrity means the durable state
  // contradicts itself or the connection is unfit. The hooks change the state at read 2 or 3,
  // because a missing state or a Staged phase at the first read would be the plain refusal of the
  // first two cases.
  const Case cases[] = {
      {"no rebase", [](ScriptedHost& h) { h.state.reset(); }, ErrorKind::ContractViolation,
       "no durable replay is active"},
      {"staged rebase", [](ScriptedHost& h) { h.state->phase = values::RebasePhase::Staged; },
       ErrorKind::ContractViolation, "no durable replay is active"},
      {"empty queue", [](ScriptedHost& h) { h.queue.clear(); }, ErrorKind::Integrity,
       "active replay has no queued transaction"},
      {"state gone", [](ScriptedHost& h) { h.before_read = [&h](int n) { if (n == 2) h.state.reset(); }; },
       ErrorKind::Integrity, "replay queue has no active rebase"},
      {"remote revision changed",
       [](ScriptedHost& h) { h.before_read = [&h](int n) { if (n == 3) h.state->remote_revision = digest("x"); }; },
       ErrorKind::Integrity, "durable replay identity changed while running"},
      {"phase changed",
       [](ScriptedHost& h) { h.before_read = [&h](int n) { if (n == 2) h.state->phase = values::RebasePhase::Staged; }; },
       ErrorKind::Integrity, "durable replay identity changed while running"},
      {"another transaction completed", [](ScriptedHost& h) { h.completion_answer = "other"; },
       ErrorKind::Integrity, "replay completion removed another transaction"},
      {"connection in a transaction", [](ScriptedHost& h) { h.idle = false; }, ErrorKind::Integrity,
       "replay connection is not in autocommit mode"},
      {"storage failure", [](ScriptedHost& h) {
         h.results.emplace("a", base::fail(ErrorKind::StorageUnavailable, "local owner is closed"));
       }, ErrorKind::StorageUnavailable, "local owner is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHost host;
    // With two entries, completing "a" does not empty the queue, so retire() keeps the state and a
    // hook writing through h.state still has one to change.
    host.enqueue(recipe("a"));
    host.enqueue(recipe("b"));
    c.arrange(host);
    EXPECT_THAT(run_durable_replay(host, {}, false), FailsWith(c.kind, c.message));
    // These stops must come before any statement is executed. For the other cases nothing is
    // asserted about ran, since a recipe may have run by then: the storage failure is itself the
    // result of running "a".
    if (c.kind == ErrorKind::ContractViolation || std::string(c.what) == "connection in a transaction") {
      EXPECT_TRUE(host.ran.empty());
    }
  }
}

TEST(ReplayRunnerRulesTest, ResultsAreClassified) {
  ScriptedHost host;
  for (const char* id : {"done", "pragmas", "mismatch", "incomplete", "nowrite", "late", "ok"})
    host.enqueue(recipe(id));
  host.queue[1].recipe = recipe("pragmas", {"PRAGMA journal_mode=WAL", "pragma MAIN.page_size = 65536"});
  host.outbox.insert("done");  // committed before a crash, completion not recorded
  host.results.emplace("mismatch", base::fail(ErrorKind::ReplayMismatch, "statement 0: differs"));
  host.results.emplace("incomplete", true);
  // A closed transaction with no outbox entry. The schema question has no scripted answer and so
  // gets false, which leaves ReplayNoWrite.
  host.results.emplace("nowrite", false);
  host.results.emplace("late", base::fail(base::sqlite_error("constraint", 19, 2067)));
  // The commit outweighs the error: the transaction is durable, so it must count as replayed and
  // not be quarantined.
  host.commit_despite_failure.insert("late");
  host.results.emplace("ok", base::Result<bool>(false));
  host.commit_despite_failure.insert("ok");

  auto report = run_durable_replay(host, {values::parse_transaction_id("pub").value()}, true);
  ASSERT_THAT(report, IsOk());
  EXPECT_THAT(host.ran, ElementsAre("mismatch", "incomplete", "nowrite", "late", "ok"));
  EXPECT_THAT(report->replayed_transaction_ids, ElementsAre("done", "pragmas", "late", "ok"));
  ASSERT_EQ(report->quarantined.size(), 3u);
  EXPECT_EQ(report->quarantined[0].error_name, "replay_mismatch");
  EXPECT_EQ(report->quarantined[0].error_message, "statement 0: differs");
  // A mismatch carries no SQLite code, so the record has none either.
  EXPECT_EQ(report->quarantined[0].error_code, std::nullopt);
  EXPECT_EQ(report->quarantined[1].error_name, "ReplayIncompleteTransaction");
  EXPECT_EQ(report->quarantined[1].error_message, "recipe completed without closing its transaction");
  EXPECT_EQ(report->quarantined[2].error_name, "ReplayNoWrite");
  EXPECT_EQ(report->quarantined[2].error_message, "recipe completed without producing a local commit");
  // "pub" was never queued: published IDs are handed through from the caller, as is the final true
  // that appears as connections_reset.
  EXPECT_THAT(report->published_transaction_ids, ElementsAre("pub"));
  EXPECT_EQ(report->remote_revision, digest("remote"));
  EXPECT_TRUE(report->connections_reset);
}

// A recipe that wrote nothing is asked about its schema only after a clean run
// outside a transaction; a yes completes it without a commit, a failure of the
// question stops the run with the transaction still at the head.
TEST(ReplayRunnerRulesTest, NoWriteWithItsSchemaInPlaceCompletes) {
  ScriptedHost host;
  for (const char* id : {"in-place", "differs", "incomplete", "failed", "committed"}) host.enqueue(recipe(id));
  host.results.emplace("in-place", false);
  host.schema_in_place.emplace("in-place", true);
  host.results.emplace("differs", false);
  host.results.emplace("incomplete", true);
  // A yes is scripted for "incomplete" and "failed" too, so a runner that asked about them would
  // complete them wrongly and fail the checks below.
  host.schema_in_place.emplace("incomplete", true);
  host.results.emplace("failed", base::fail(base::sqlite_error("constraint", 19, 2067)));
  host.schema_in_place.emplace("failed", true);

  auto report = run_durable_replay(host, {}, false);
  ASSERT_THAT(report, IsOk());
  EXPECT_THAT(report->replayed_transaction_ids, ElementsAre("in-place", "committed"));
  EXPECT_THAT(host.completed_without_commit, ElementsAre("in-place"));
  // "committed" needs no question because its outbox entry already proves the write.
  EXPECT_THAT(host.schema_asked, ElementsAre("in-place", "differs"));
  ASSERT_EQ(report->quarantined.size(), 3u);
  EXPECT_EQ(report->quarantined[0].recipe.transaction_id(), "differs");
  EXPECT_EQ(report->quarantined[0].error_name, "ReplayNoWrite");
  EXPECT_EQ(report->quarantined[1].error_name, "ReplayIncompleteTransaction");
  EXPECT_EQ(report->quarantined[2].error_name, "sqlite_error");

  ScriptedHost stopped;
  stopped.enqueue(recipe("a"));
  stopped.results.emplace("a", false);
  stopped.schema_in_place.emplace("a", base::fail(ErrorKind::StorageUnavailable, "local owner is closed"));
  EXPECT_THAT(run_durable_replay(stopped, {}, false), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  // Neither completed nor quarantined: the entry stays at the head for a later run to take up.
  ASSERT_EQ(stopped.queue.size(), 1u);
  EXPECT_EQ(stopped.queue.front().recipe.transaction_id(), "a");
}

TEST(ReplayRunnerRulesTest, SettingsOnlyRecipes) {
  struct Case {
    std::vector<std::string> sql;
    bool settings_only;
  };
  // Accepted: the keyword in any case, a space or tab after it, an optional main prefix, and a
  // name alone, with "=" or with parentheses. One statement that does not fit, such as
  // foreign_keys or an INSERT, makes the whole recipe false. Leading blanks, a blank after "main."
  // and a missing name are also refused, so such a recipe is not completed unrun.
  const Case cases[] = {
      {{"PRAGMA journal_mode=WAL", "pragma MAIN.page_size = 65536"}, true},
      {{"PRAGMA locking_mode", "Pragma synchronous(2)", "PRAGMA mmap_size=0", "PRAGMA wal_autocheckpoint=0"}, true},
      {{"PRAGMA\tpage_size"}, true},
      {{" PRAGMA page_size=65536"}, false},
      {{"PRAGMA foreign_keys=ON"}, false},
      {{"PRAGMA journal_mode=WAL", "INSERT INTO t VALUES (1)"}, false},
      {{"PRAGMA main. page_size=1"}, false},
      {{"PRAGMA =1"}, false},
      {{"PRAGMA main.=1"}, false},
      {{"PRAGMAS page_size"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.front());
    EXPECT_EQ(replay_recipe_settings_only_pragmas(recipe("a", c.sql)), c.settings_only);
  }
  auto checked = values::new_checked_recipe("a", {{"PRAGMA page_size", {}}},
                                            {StatementPredicate{StatementPredicate::PhysicalCommit{}}}, std::nullopt);
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_FALSE(replay_recipe_settings_only_pragmas(*checked));
}

TEST(ReplayRunnerRulesTest, EnvironmentalClassesAndTextForms) {
  // Bit n stands for primary code n. The set bits are 3 to 7, 9 to 11, 13 to 15 and 26.
  EXPECT_EQ(sqlite::kEnvironmentalSqlitePrimaryMask, 0x400EEF8u);
  EXPECT_TRUE(sqlite::is_environmental_sqlite_error(base::sqlite_error("m", 26, 26)));
  EXPECT_FALSE(sqlite::is_environmental_sqlite_error(base::sqlite_error("m", 19, 2067)));
  // Without a SQLite code there is nothing to look up in the mask, so the error falls to the
  // deterministic side. An error of another kind, such as ReplayMismatch, is not a deterministic
  // SQLite error at all.
  EXPECT_FALSE(sqlite::is_environmental_sqlite_error(base::make_error(ErrorKind::Sqlite, "no detail")));
  EXPECT_TRUE(sqlite::is_deterministic_sqlite_error(base::make_error(ErrorKind::Sqlite, "no detail")));
  EXPECT_FALSE(sqlite::is_deterministic_sqlite_error(base::make_error(ErrorKind::ReplayMismatch, "m")));
  // C++ leaves a shift by a negative count, or by 64 on a 64-bit value, undefined, so codes
  // outside the mask need an answer of their own: false.
  EXPECT_FALSE(sqlite::sqlite_primary_is_environmental(-1));
  EXPECT_FALSE(sqlite::sqlite_primary_is_environmental(64));

  // The extended code holds the primary one in its low byte: 2067 = 8 * 256 + 19.
  const values::ExecutionObservation unique{values::ExecutionPhase::Step, 19, 2067, true, false, true};
  EXPECT_EQ(sqlite::execution_observation_text(unique),
            "ExecutionObservation { phase: Step, primary: 19, extended: 2067, step_entered: true, readonly: "
            "Some(false), in_transaction: true }");
  // An unknown readonly prints as None, which must stay distinct from the Some(false) above.
  const values::ExecutionObservation unknown{values::ExecutionPhase::Prepare, 1, 1, false, std::nullopt, false};
  const std::string unknown_text =
      "ExecutionObservation { phase: Prepare, primary: 1, extended: 1, step_entered: false, readonly: None, "
      "in_transaction: false }";
  EXPECT_EQ(sqlite::execution_observation_text(unknown), unknown_text);
  EXPECT_EQ(sqlite::optional_predicate_text(StatementPredicate{StatementPredicate::Observed{unknown}}),
            "Some(Observed(" + unknown_text + "))");
  EXPECT_EQ(sqlite::optional_predicate_text(std::nullopt), "None");
  EXPECT_EQ(sqlite::statement_predicate_text(StatementPredicate{StatementPredicate::PhysicalCommit{}}),
            "PhysicalCommit");
  EXPECT_EQ(sqlite::statement_predicate_text(
                StatementPredicate{StatementPredicate::NonReplayable{unknown, "say \"no\"\\\n\x01"}}),
            "NonReplayable { observation: " + unknown_text + ", reason: \"say \\\"no\\\"\\\\\\n\\u{1}\" }");
}

}  // namespace
}  // namespace quorvel::owner
