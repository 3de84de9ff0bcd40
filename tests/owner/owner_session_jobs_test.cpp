/*
 * Runs managed transactions, checkpoints and checkpoint status reads on a connection owner, over
 * the real session that the fixture opens in a temporary directory. Each test spawns a connection,
 * calls it from the test thread and compares the answer with state kept elsewhere, such as the
 * outbox length on the database owner or the policy's counters. The suite runs under both engine
 * profiles, and where only the WAL profile has something to report the rollback run ends early.
 */
#include "owner/owner_session_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "owner/owner_branch_operations.h"
#include "owner_session_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::OwnerSession;
using test::decoded;
using values::EngineProfile;
using test::no_bindings;

// The order of the texts is the order in the list, which matters to callers that read the rows of
// the last statement.
std::vector<sqlite::ManagedStatement> statements(std::initializer_list<const char*> texts) {
  std::vector<sqlite::ManagedStatement> list;
  for (const char* text : texts) list.push_back({text, no_bindings()});
  return list;
}

class OwnerSessionJobsTest : public ::testing::TestWithParam<EngineProfile> {};

TEST_P(OwnerSessionJobsTest, TransactIsOneLocalCommit) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  ConnectionOwner& owner = *spawned.owner;
  ASSERT_THAT(owner_submit_statement_execute(owner, "CREATE TABLE t(x INTEGER)", no_bindings()), IsOk());
  // Taken after the CREATE TABLE, because that statement adds an outbox entry of its own. Later
  // checks count from here.
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t before, owner_submit_outbox_length(session.database_owner()));

  auto written = owner_transact(
      owner, statements({"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)", "SELECT count(*) FROM t"}),
      sqlite::TransactionMode::Immediate);
  ASSERT_THAT(written, IsOk());
  EXPECT_TRUE(written->local_commit_created);
  const values::SqlRows written_rows = decoded(written->rows);
  ASSERT_EQ(written_rows.rows.size(), 1u);
  // The count is 2 because the SELECT runs inside the transaction, after both inserts.
  EXPECT_EQ(std::get<std::int64_t>(written_rows.rows[0][0].value), 2);
  // Two inserts add one entry. Had each committed alone, the length would be before + 2.
  EXPECT_THAT(owner_submit_outbox_length(session.database_owner()), ::testing::Optional(before + 1));

  auto read = owner_transact(owner, statements({"SELECT x FROM t"}), sqlite::TransactionMode::Deferred);
  ASSERT_THAT(read, IsOk());
  EXPECT_FALSE(read->local_commit_created);
  EXPECT_EQ(decoded(read->rows).rows.size(), 2u);

  // The first failing statement rolls the whole transaction back.
  auto failed = owner_transact(owner, statements({"INSERT INTO t VALUES (3)", "INSERT INTO missing VALUES (1)"}),
                               sqlite::TransactionMode::Exclusive);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Sqlite);
  // Still the entry of the first transaction alone: the valid insert of 3 was not committed when
  // the second statement failed.
  EXPECT_THAT(owner_submit_outbox_length(session.database_owner()), ::testing::Optional(before + 1));
  EXPECT_THAT(owner_transaction_state(owner), ::testing::Optional(false));

  // Inside an open transaction a managed one is refused.
  ASSERT_THAT(owner_submit_statement_execute(owner, "BEGIN", no_bindings()), IsOk());
  EXPECT_THAT(owner_transact(owner, statements({"SELECT 1"}), sqlite::TransactionMode::Deferred),
              FailsWith(ErrorKind::ContractViolation, "managed transact requires SQLite autocommit mode"));
  // SQLite refuses a ROLLBACK with no transaction open, so its success shows that the refused call
  // left the caller's transaction alone.
  ASSERT_THAT(owner_submit_statement_execute(owner, "ROLLBACK", no_bindings()), IsOk());
  EXPECT_EQ(session.guard()->active_calls(), 0u);
}

TEST_P(OwnerSessionJobsTest, CheckpointStatusFollowsThePolicy) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  ASSERT_THAT(owner_submit_statement_execute(*spawned.owner, "CREATE TABLE t(x INTEGER)", no_bindings()), IsOk());
  auto status = owner_checkpoint_status(*spawned.owner);
  ASSERT_THAT(status, IsOk());
  // Under the rollback profile the call succeeds with an empty status, and the WAL checks below do
  // not apply.
  if (!session.wal()) {
    EXPECT_FALSE(status->has_value());
    return;
  }
  ASSERT_TRUE(status->has_value());
  EXPECT_GT((*status)->wal_bytes, 0u);
  EXPECT_EQ((*status)->policy.thresholds, CheckpointThresholds{});
  EXPECT_EQ((*status)->policy.counters.manual, 0u);

  QV_ASSERT_OK_AND_ASSIGN(CheckpointFrames frames, owner_checkpoint(*spawned.owner));
  // Equal counts mean that no frame of the log was left out of the checkpoint.
  EXPECT_EQ(frames.log_frames, frames.checkpointed_frames);
  QV_ASSERT_OK_AND_ASSIGN(std::optional<CheckpointStatus> after, owner_checkpoint_status(*spawned.owner));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->policy.counters.manual, 1u);
  EXPECT_EQ(after->policy.counters.completed, 1u);
  EXPECT_EQ(after->wal_bytes, 0u);
  // The data survived the checkpoint.
  auto rows = owner_submit_statement_execute(*spawned.owner, "SELECT count(*) FROM t", no_bindings());
  EXPECT_THAT(rows, IsOk());
}

TEST_P(OwnerSessionJobsTest, NoPolicyMeansNoStatusAndNoMetricRead) {
  OwnerSession session(GetParam());
  // Deferred, so that a status read which attached the database would show up in the writable
  // check below.
  ConnectionOwnerSpawn spawn = session.connection(/*defer=*/true);
  spawn.checkpoint_thresholds.reset();
  QV_ASSERT_OK_AND_ASSIGN(SpawnedConnectionOwner spawned, spawn_connection_owner(std::move(spawn)));
  // The outer Optional matches the successful result, the nullopt the empty status inside it.
  EXPECT_THAT(owner_checkpoint_status(*spawned.owner), ::testing::Optional(std::nullopt));
  // The deferred attachment was not made by the status read.
  EXPECT_THAT(owner_writable_check(*spawned.owner), ::testing::Optional(false));
}

INSTANTIATE_TEST_SUITE_P(Profiles, OwnerSessionJobsTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_test_name);

}  // namespace
}  // namespace quorvel::owner
