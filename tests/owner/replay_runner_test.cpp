// The replay runner on real rebases of both engine profiles: queued local
// transactions replayed through the attachment's capture onto a new base, failures
// quarantined or stopping the run by their SQLite class, resumption after a stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "owner/replay_host.h"
#include "owner/replay_runner.h"
#include "replay_test_fixture.h"
#include "sqlite/replay_outcome_text.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::ReplayScenario;
using values::EngineProfile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The real host, with failures put in its way.
class InjectingHost final : public ReplayHost {
 public:
  // Call numbers belong to the host, not to the attachment: a second InjectingHost on the same
  // attachment counts from 1 again.
  explicit InjectingHost(CapturedAttachment& attachment) : real_(attachment) {}

  // Answers of replay_recipe_on_connection by call number (from 1), instead of running.
  std::map<int, base::RuntimeError> recipe_failures;
  // Failures of complete_replay_with_commit by call number (from 1), instead of
  // recording the completion (as a crash right after the replayed commit would).
  std::map<int, base::RuntimeError> completion_failures;
  int recipe_calls = 0;
  int completion_calls = 0;

  base::Result<std::optional<branch::RebaseState>> read_replay_rebase_state() override {
    return real_.read_replay_rebase_state();
  }
  base::Result<std::optional<branch::ReplayEntry>> peek_replay_queue_head() override {
    return real_.peek_replay_queue_head();
  }
  base::Result<bool> outbox_contains_transaction(const std::string& id) override {
    return real_.outbox_contains_transaction(id);
  }
  base::Result<bool> replay_connection_idle() override { return real_.replay_connection_idle(); }
  base::Result<bool> replay_recipe_on_connection(const branch::ReplayEntry& entry) override {
    // The counter advances on every call, failed or forwarded. An injected failure returns before
    // the real host is reached, so no statement runs and no commit is left.
    if (auto it = recipe_failures.find(++recipe_calls); it != recipe_failures.end()) return base::fail(it->second);
    return real_.replay_recipe_on_connection(entry);
  }
  base::Result<bool> replay_schema_already_present(const branch::ReplayEntry& entry) override {
    return real_.replay_schema_already_present(entry);
  }
  base::Result<values::TransactionId> complete_replay_with_commit() override {
    // By now the recipe has committed, so an injected failure leaves the transaction both in the
    // outbox and at the head of the queue.
    if (auto it = completion_failures.find(++completion_calls); it != completion_failures.end())
      return base::fail(it->second);
    return real_.complete_replay_with_commit();
  }
  base::Result<values::TransactionId> complete_replay_without_commit() override {
    return real_.complete_replay_without_commit();
  }
  base::Result<branch::QuarantineRecord> quarantine_replay_head(std::optional<std::int32_t> code, std::string name,
                                                                std::string message) override {
    return real_.quarantine_replay_head(code, std::move(name), std::move(message));
  }

 private:
  AttachmentReplayHost real_;
};

// The message names the extended code. Tests compare whole errors, so the injected and the
// expected error are both built here with the same arguments.
base::RuntimeError sqlite_failure(int primary, int extended) {
  return base::sqlite_error("execute SQLite statement failed with SQLite code " + std::to_string(extended) + ": test",
                            primary, extended);
}

class ReplayRunnerTest : public ::testing::TestWithParam<EngineProfile> {};

TEST_P(ReplayRunnerTest, AUniqueViolationIsQuarantinedAndTheOthersReplay) {
  ReplayScenario scenario(GetParam());
  // The remote already holds 2, so on the new base only the second local insert breaks the UNIQUE
  // column.
  scenario.build_remote({"CREATE TABLE t(x INTEGER UNIQUE)", "INSERT INTO t VALUES (2)"});
  scenario.build_local({"CREATE TABLE t(x INTEGER UNIQUE)"},
                       {{"INSERT INTO t VALUES (1)"}, {"INSERT INTO t VALUES (2)"}, {"INSERT INTO t VALUES (3)"}});
  CapturedAttachment attachment = scenario.open(scenario.begin());
  const auto& q = scenario.queued();

  AttachmentReplayHost host(attachment);
  auto report = run_durable_replay(host, scenario.published(), true);
  ASSERT_THAT(report, IsOk());
  // A quarantine does not end the run: the entry after it is still replayed, in queue order.
  EXPECT_THAT(report->replayed_transaction_ids, ElementsAre(q[0], q[2]));
  ASSERT_EQ(report->quarantined.size(), 1u);
  EXPECT_EQ(report->quarantined[0].transaction_id(), q[1]);
  EXPECT_EQ(report->quarantined[0].error_name, "sqlite_error");
  // The record keeps the extended code, 2067 = 8 * 256 + 19, not the primary 19.
  EXPECT_EQ(report->quarantined[0].error_code, std::optional<std::int32_t>(2067));
  EXPECT_EQ(report->quarantined[0].error_message,
            "execute SQLite statement failed with SQLite code 2067: UNIQUE constraint failed: t.x");
  EXPECT_EQ(report->remote_revision, scenario.remote_revision());
  EXPECT_TRUE(report->connections_reset);
  EXPECT_TRUE(report->kept_transaction_ids.empty());
  // The report holds plain strings while the scenario holds transaction IDs, so they are converted
  // before comparing.
  std::vector<std::string> published;
  for (const auto& id : scenario.published()) published.push_back(id.str());
  EXPECT_EQ(report->published_transaction_ids, published);

  branch::LocalBranch& branch = ReplayScenario::branch_of(attachment);
  // Handling the last queue entry ends the rebase, even when some transactions were quarantined on
  // the way.
  EXPECT_EQ(branch.rebase_state, std::nullopt);
  EXPECT_TRUE(branch.replay_queue.empty());
  EXPECT_THAT(ReplayScenario::outbox_ids(branch), ElementsAre(q[0], q[2]));
  ASSERT_EQ(branch.quarantine_records.size(), 1u);
  // The 2 is the remote's row; the local insert of 2 left nothing behind.
  EXPECT_THAT(ReplayScenario::integers(attachment, "SELECT x FROM t ORDER BY x"), ElementsAre(1, 2, 3));
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// Every SQLite primary code as the failure of one queued recipe: the environmental
// ones stop the run with the transaction still at the head of the queue and the
// rebase still replaying; the others quarantine it with the extended code.
TEST_P(ReplayRunnerTest, EachSqlitePrimaryCodeStopsOrQuarantines) {
  // The same twelve codes whose bits are set in kEnvironmentalSqlitePrimaryMask. Written out here
  // so that a change to the mask shows up as a failure.
  const std::vector<int> stopping = {3, 4, 5, 6, 7, 9, 10, 11, 13, 14, 15, 26};
  std::vector<int> quarantining;
  for (int code = 1; code <= 28; ++code)
    if (std::find(stopping.begin(), stopping.end(), code) == stopping.end()) quarantining.push_back(code);

  // The sixteen quarantining codes use up one recipe each, and the loop's <= adds a seventeenth.
  // Without it the last quarantine would empty the queue and end the rebase, and the checks on the
  // head below would have nothing to look at.
  std::vector<test::Transaction> queued;
  for (std::size_t i = 0; i <= quarantining.size(); ++i)
    queued.push_back({"INSERT INTO t VALUES (" + std::to_string(i) + ")"});
  ReplayScenario scenario(GetParam());
  scenario.build_remote({"CREATE TABLE t(x)"});
  scenario.build_local({"CREATE TABLE t(x)"}, queued);
  CapturedAttachment attachment = scenario.open(scenario.begin());
  branch::LocalBranch& branch = ReplayScenario::branch_of(attachment);

  // Index into scenario.queued() of the transaction now at the front. It moves only on a
  // quarantine: codes 1 and 2 take it to 2, and code 3 stops there and leaves it at 2.
  std::size_t head = 0;
  for (int code = 1; code <= 28; ++code) {
    SCOPED_TRACE("primary " + std::to_string(code));
    // Sets the byte above the primary code, so 19 becomes 275 and 5 becomes 261. The two codes
    // then always differ, and the checks can tell which one was reported.
    const int extended = code | (1 << 8);
    const bool stops = std::find(stopping.begin(), stopping.end(), code) != stopping.end();
    EXPECT_EQ(sqlite::sqlite_primary_is_environmental(code), stops);
    // A new host per code restarts the call count, so the failure keyed 1 meets the current head
    // each time.
    InjectingHost host(attachment);
    host.recipe_failures.emplace(1, sqlite_failure(code, extended));
    // After a quarantine the next recipe stops the run, so each code meets one head.
    host.recipe_failures.emplace(2, sqlite_failure(5, 5));
    // Unlike run_durable_replay, which returns only the error when a run stops, this gives the
    // partial progress together with the stop.
    ReplayProgress progress = run_replay_queue(host);
    ASSERT_TRUE(progress.stop.has_value());
    EXPECT_TRUE(progress.replayed_transaction_ids.empty());
    if (stops) {
      EXPECT_EQ(*progress.stop, sqlite_failure(code, extended));
      EXPECT_TRUE(progress.quarantined.empty());
    } else {
      EXPECT_EQ(*progress.stop, sqlite_failure(5, 5));
      ASSERT_EQ(progress.quarantined.size(), 1u);
      EXPECT_EQ(progress.quarantined[0].transaction_id(), scenario.queued()[head]);
      EXPECT_EQ(progress.quarantined[0].error_name, "sqlite_error");
      EXPECT_EQ(progress.quarantined[0].error_code, std::optional<std::int32_t>(extended));
      ++head;
    }
    // Whichever way the code went, the run ends with an untouched head and a rebase that can still
    // be resumed.
    ASSERT_FALSE(branch.replay_queue.empty());
    EXPECT_EQ(branch.replay_queue.front().recipe.transaction_id(), scenario.queued()[head]);
    ASSERT_TRUE(branch.rebase_state.has_value());
    EXPECT_EQ(branch.rebase_state->phase, values::RebasePhase::Replaying);
  }
  EXPECT_EQ(head, quarantining.size());
  EXPECT_EQ(branch.next_quarantine_sequence, quarantining.size());
  // Every recipe call was answered by an injected failure, so nothing could have committed.
  EXPECT_TRUE(branch.outbox.empty());
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

TEST_P(ReplayRunnerTest, AConnectionInsideATransactionStopsTheRunBeforeTheRecipe) {
  ReplayScenario scenario(GetParam());
  scenario.build_remote({"CREATE TABLE t(x)"});
  scenario.build_local({"CREATE TABLE t(x)"}, {{"INSERT INTO t VALUES (1)"}});
  CapturedAttachment attachment = scenario.open(scenario.begin());
  // In SQLite, BEGIN alone turns autocommit off but reads nothing yet; the SELECT after it opens
  // the read transaction, so the connection is really in use.
  ASSERT_THAT(attachment_execute_captured(attachment, "BEGIN", test::no_bindings()), IsOk());
  ASSERT_THAT(attachment_execute_captured(attachment, "SELECT count(*) FROM t", test::no_bindings()), IsOk());

  AttachmentReplayHost host(attachment);
  EXPECT_THAT(run_durable_replay(host, {}, false),
              FailsWith(ErrorKind::Integrity, "replay connection is not in autocommit mode"));
  branch::LocalBranch& branch = ReplayScenario::branch_of(attachment);
  // The fault lies with the connection and not with the queued transaction, so the queue stays
  // whole and nothing is quarantined.
  EXPECT_EQ(ReplayScenario::queue_ids(branch), scenario.queued());
  EXPECT_TRUE(branch.quarantine_records.empty());

  // Back in autocommit mode, the same host and queue can simply be run again.
  ASSERT_THAT(attachment_execute_captured(attachment, "ROLLBACK", test::no_bindings()), IsOk());
  auto report = run_durable_replay(host, {}, false);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->replayed_transaction_ids, scenario.queued());
  EXPECT_THAT(ReplayScenario::integers(attachment, "SELECT x FROM t"), ElementsAre(1));
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// A run stopped by BUSY, and one stopped after a commit but before its completion
// was recorded: the runs after them finish the queue, and every transaction
// lands exactly once.
TEST_P(ReplayRunnerTest, ARunResumedAfterAStopFinishesTheQueueExactlyOnce) {
  ReplayScenario scenario(GetParam());
  scenario.build_remote({"CREATE TABLE t(x)", "INSERT INTO t VALUES (100)"});
  scenario.build_local({"CREATE TABLE t(x)"}, {{"INSERT INTO t VALUES (1)"},
                                               {"INSERT INTO t VALUES (2)"},
                                               {"INSERT INTO t VALUES (3)"}});
  const auto& q = scenario.queued();
  {
    CapturedAttachment attachment = scenario.open(scenario.begin());
    InjectingHost busy(attachment);
    // The first recipe commits and completes; the second meets BUSY before running, so q[1] is now
    // the head.
    busy.recipe_failures.emplace(2, sqlite_failure(5, 5));
    ReplayProgress first = run_replay_queue(busy);
    EXPECT_EQ(first.stop, sqlite_failure(5, 5));
    EXPECT_THAT(first.replayed_transaction_ids, ElementsAre(q[0]));

    // A fresh host counts from 1, so the lost completion is the one for q[1], whose recipe does
    // run and commit.
    InjectingHost lost(attachment);
    lost.completion_failures.emplace(1, base::make_error(ErrorKind::StorageUnavailable, "completion lost"));
    ReplayProgress second = run_replay_queue(lost);
    EXPECT_THAT(second.stop, ::testing::Optional(base::make_error(ErrorKind::StorageUnavailable, "completion lost")));
    // The run stopped at the lost completion and never tried q[2].
    EXPECT_EQ(lost.recipe_calls, 1);
    ASSERT_THAT(attachment_close(attachment), IsOk());
  }
  // A new attachment on the reopened branch resumes the replay as it materializes.
  AttachmentOpenParameters parameters = scenario.local().parameters();
  branch::LocalBranch* reopened = parameters.database_owner->access.held_branch();
  ASSERT_NE(reopened, nullptr);
  // q[1] is in both lists: committed, but not yet taken off the queue. The resumed run must
  // recognize it by its outbox entry and not execute it again.
  EXPECT_THAT(ReplayScenario::queue_ids(*reopened), ElementsAre(q[1], q[2]));
  EXPECT_THAT(ReplayScenario::outbox_ids(*reopened), ElementsAre(q[0], q[1]));
  parameters.resume_replay = true;
  CapturedAttachment attachment = scenario.local().attachment(std::move(parameters));
  // Has to be set before materialize_attachment(), during which the replay is resumed.
  attachment.replay_runner = owner_resume_durable_replay;
  ASSERT_THAT(materialize_attachment(attachment), IsOk());

  branch::LocalBranch& branch = ReplayScenario::branch_of(attachment);
  EXPECT_EQ(branch.rebase_state, std::nullopt);
  EXPECT_TRUE(branch.replay_queue.empty());
  EXPECT_THAT(ReplayScenario::outbox_ids(branch), ElementsAre(q[0], q[1], q[2]));
  // The table has no unique key, so a second execution of q[1] would show as an extra 2 instead of
  // being rejected.
  EXPECT_THAT(ReplayScenario::integers(attachment, "SELECT x FROM t ORDER BY x"), ElementsAre(1, 2, 3, 100));
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// Recipes without outcomes replay their statements as plain statements; a
// transaction of several statements keeps its transaction open to its COMMIT.
TEST_P(ReplayRunnerTest, PlainRecipesReplayToo) {
  ReplayScenario scenario(GetParam());
  scenario.build_remote({"CREATE TABLE t(x)", "INSERT INTO t VALUES (100)"});
  scenario.build_local({"CREATE TABLE t(x)"},
                       {{"INSERT INTO t VALUES (1)"},
                        {"BEGIN", "INSERT INTO t VALUES (2)", "INSERT INTO t VALUES (3)", "COMMIT"},
                        {"UPDATE t SET x = x * 10 WHERE x < 3"}});
  // The function passed to begin() makes the queued recipes plain; the is_checked() assertion
  // below confirms that for the multi-statement one.
  CapturedAttachment attachment = scenario.open(scenario.begin(ReplayScenario::make_queue_plain));
  branch::LocalBranch& branch = ReplayScenario::branch_of(attachment);
  // Five statements of SQL plus the update's one still make three entries: the BEGIN to COMMIT
  // group is a single transaction and later a single commit in the outbox.
  ASSERT_EQ(branch.replay_queue.size(), 3u);
  EXPECT_FALSE(branch.replay_queue[1].recipe.is_checked());

  AttachmentReplayHost host(attachment);
  auto report = run_durable_replay(host, {}, false);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->replayed_transaction_ids, scenario.queued());
  EXPECT_TRUE(report->quarantined.empty());
  ASSERT_EQ(branch.outbox.size(), 3u);
  // Replaying a plain recipe must not turn it into a checked one.
  for (const values::LocalCommit& commit : branch.outbox) EXPECT_FALSE(commit.recipe().is_checked());
  // On top of the remote's 100 come 1, 2 and 3. The update then multiplies the values below 3, so
  // 1 becomes 10, 2 becomes 20 and 3 stays. Any other order of replay would give different rows.
  EXPECT_THAT(ReplayScenario::integers(attachment, "SELECT x FROM t ORDER BY x"), ElementsAre(3, 10, 20, 100));
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// Runs each test once per engine profile, with test::profile_name supplying the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Profiles, ReplayRunnerTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_name);

}  // namespace
}  // namespace quorvel::owner
