// The replay host on connection owners of a captured session (branch reached
// through the database owner): the replay job a rebase application submits, a
// replay stopped by a real SQLite BUSY from another connection of the session and
// resumed, the replay a new connection runs when it attaches during a replaying
// rebase, and the application's settings restored once the rebase has finished.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "owner/owner_branch_operations.h"
#include "owner/owner_statement_calls.h"
#include "owner/replay_host.h"
#include "owner_session_fixture.h"
#include "replay_test_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::IsOk;
using test::OwnerSession;
using test::ReplayScenario;
using values::EngineProfile;
using ::testing::ElementsAre;
using test::no_bindings;

// Runs durable replay through real connection owners on a session whose branch is already in a
// replaying rebase. SetUp records local transactions, begins the rebase and remembers the queue;
// each test then finishes the replay in its own way, as a submitted job or while a connection
// attaches. Outcomes are checked from the job's result, from the branch reached through the
// database owner, and from the rows a connection reads. The expected rows 1, 2 and 100 are the two
// replayed inserts plus the remote row.
std::vector<std::int64_t> integers(ConnectionOwner& owner, const std::string& sql) {
  std::vector<std::int64_t> values;
  auto executed = owner_submit_statement_execute(owner, sql, no_bindings());
  EXPECT_TRUE(executed.has_value()) << base::to_string(executed.error());
  if (!executed) return values;
  // Takes the first column alone, and std::get throws if its value is not an integer.
  for (const auto& row : test::decoded(executed->rows).rows) values.push_back(std::get<std::int64_t>(row.at(0).value));
  return values;
}

std::vector<std::string> queue_ids(OwnerSession& session) {
  auto ids = run_on_open_branch(session.database_owner(), [](branch::LocalBranch& branch) -> base::Result<std::vector<std::string>> {
    return ReplayScenario::queue_ids(branch);
  });
  EXPECT_TRUE(ids.has_value());
  // An empty list is also what a finished replay looks like, so the expectation above is what
  // tells a failed read from an empty queue.
  return ids ? *ids : std::vector<std::string>{};
}

class ReplayHostTest : public ::testing::TestWithParam<EngineProfile> {
 protected:
  // A session whose two last transactions wait in the replay queue of a resync onto
  // a remote database holding t(x) with the row 100.
  void SetUp() override {
    scenario_.build_remote({"CREATE TABLE t(x)", "INSERT INTO t VALUES (100)"});
    {
      // The inner scope ends the writer before the rebase begins, so its connection cannot hold
      // locks during a replay.
      SpawnedConnectionOwner writer = session_.spawn();
      ASSERT_NE(writer.owner, nullptr);
      // Three statements make three transactions. The last two, the inserts, are to be queued; the
      // remote already has the table, so the CREATE is not replayed.
      for (const char* sql : {"CREATE TABLE t(x)", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)"})
        ASSERT_THAT(owner_submit_statement_execute(*writer.owner, sql, no_bindings()), IsOk()) << sql;
      ASSERT_THAT(close_connection_runtime(*writer.owner), IsOk());
    }
    queued_ = queue_ids_after_begin();
    ASSERT_EQ(queued_.size(), 2u);
  }

  std::vector<std::string> queue_ids_after_begin() {
    auto begun = run_on_open_branch(session_.database_owner(), [this](branch::LocalBranch& branch) -> base::Result<> {
      scenario_.begin_on(branch, 2);
      return {};
    });
    EXPECT_THAT(begun, IsOk());
    return queue_ids(session_);
  }

  OwnerSession session_{GetParam()};
  ReplayScenario scenario_{GetParam()};
  // The queue as it stood right after the begin, in order; tests compare the replayed ids with it.
  std::vector<std::string> queued_;
};

TEST_P(ReplayHostTest, ABusyConnectionStopsTheReplayJobUntilItsLockIsGone) {
  SpawnedConnectionOwner blocker = session_.spawn();
  SpawnedConnectionOwner replayer = session_.spawn();
  ASSERT_NE(blocker.owner, nullptr);
  ASSERT_NE(replayer.owner, nullptr);
  // BEGIN IMMEDIATE takes SQLite's write lock at once without writing anything, so the replayer's
  // first write transaction is refused.
  ASSERT_THAT(owner_submit_statement_execute(*blocker.owner, "BEGIN IMMEDIATE", no_bindings()), IsOk());

  auto stopped = owner_submit_durable_replay(*replayer.owner);
  // The job itself succeeds; a replay that had to stop reports the reason inside its result.
  ASSERT_THAT(stopped, IsOk());
  ASSERT_TRUE(stopped->stop.has_value());
  EXPECT_EQ(stopped->stop->kind, ErrorKind::Sqlite);
  // 5 is SQLITE_BUSY, a passing condition. The transaction is therefore neither replayed nor
  // quarantined, the queue is unchanged and the rebase stays in its replaying phase, ready for
  // another try.
  EXPECT_EQ(stopped->stop->sqlite_primary(), 5);
  EXPECT_TRUE(stopped->replayed_transaction_ids.empty());
  EXPECT_TRUE(stopped->quarantined.empty());
  EXPECT_EQ(queue_ids(session_), queued_);
  EXPECT_THAT(owner_submit_rebase_replaying(session_.database_owner()), ::testing::Optional(true));

  ASSERT_THAT(owner_submit_statement_execute(*blocker.owner, "ROLLBACK", no_bindings()), IsOk());
  auto finished = owner_submit_durable_replay(*replayer.owner);
  ASSERT_THAT(finished, IsOk());
  auto report = replay_report(std::move(*finished), {}, true);
  ASSERT_THAT(report, IsOk());
  // Both ids appear in queue order, so the stopped attempt neither lost nor reordered a
  // transaction.
  EXPECT_EQ(report->replayed_transaction_ids, queued_);
  EXPECT_EQ(report->remote_revision, scenario_.remote_revision());
  EXPECT_TRUE(queue_ids(session_).empty());
  EXPECT_THAT(owner_submit_rebase_replaying(session_.database_owner()), ::testing::Optional(false));
  EXPECT_THAT(integers(*replayer.owner, "SELECT x FROM t ORDER BY x"), ElementsAre(1, 2, 100));

  // With nothing left to replay the job says so.
  auto again = owner_submit_durable_replay(*replayer.owner);
  ASSERT_THAT(again, IsOk());
  // An idle replay is also reported as a stop and not as a failed job.
  EXPECT_EQ(again->stop, base::make_error(ErrorKind::ContractViolation, "no durable replay is active"));
  EXPECT_THAT(close_connection_runtime(*blocker.owner), IsOk());
  EXPECT_THAT(close_connection_runtime(*replayer.owner), IsOk());
}

TEST_P(ReplayHostTest, AConnectionThatResumesAttachingFinishesThePendingReplay) {
  ConnectionOwnerSpawn spawn = session_.connection();
  // Set before the spawn because the replay runs while the connection attaches; no replay job is
  // submitted in this test.
  spawn.attachment.resume_replay = true;
  auto spawned = spawn_connection_owner(std::move(spawn));
  ASSERT_THAT(spawned, IsOk());
  EXPECT_TRUE(queue_ids(session_).empty());
  EXPECT_THAT(owner_submit_rebase_replaying(session_.database_owner()), ::testing::Optional(false));
  // The replayed transactions are pending again, now on top of the remote revision: two inserts,
  // so a length of 2.
  EXPECT_THAT(owner_submit_outbox_length(session_.database_owner()), ::testing::Optional(2u));
  EXPECT_THAT(integers(*spawned->owner, "SELECT x FROM t ORDER BY x"), ElementsAre(1, 2, 100));
  EXPECT_THAT(close_connection_runtime(*spawned->owner), IsOk());
}

TEST_P(ReplayHostTest, TheApplicationsSettingsComeBackOnceTheRebaseHasFinished) {
  SpawnedConnectionOwner replayer = session_.spawn();
  ASSERT_NE(replayer.owner, nullptr);
  // Set through the application's own statement before the replay, so there is a non-default value
  // to bring back.
  ASSERT_THAT(owner_submit_statement_execute(*replayer.owner, "PRAGMA foreign_keys=ON", no_bindings()), IsOk());
  auto finished = owner_submit_durable_replay(*replayer.owner);
  ASSERT_THAT(finished, IsOk());
  EXPECT_FALSE(finished->stop.has_value());
  EXPECT_EQ(finished->replayed_transaction_ids, queued_);
  // The recipes ran without the setting; the application's connection has it again.
  EXPECT_THAT(integers(*replayer.owner, "PRAGMA foreign_keys"), ElementsAre(1));
  // Read inside a connection owner call because the attachment state belongs to that owner.
  auto current = connection_owner_call(*replayer.owner, [](ConnectionState& state) -> base::Result<bool> {
    return state.attachment.settings_current;
  });
  EXPECT_THAT(current, ::testing::Optional(true));
  EXPECT_THAT(close_connection_runtime(*replayer.owner), IsOk());
}

INSTANTIATE_TEST_SUITE_P(Profiles, ReplayHostTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_test_name);

}  // namespace
}  // namespace quorvel::owner
