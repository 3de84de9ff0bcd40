// Rebase application with real sessions on both engine profiles: two writers
// publish into one filesystem bucket, the loser prepares a conflict rebase and
// applies it, replaying its unpublished transactions on the winner's revision
// (quarantining the one that no longer replays), and then publishes. Also: a
// replay stopped by SQLite BUSY and finished by a later application, recovery of a
// staged rebase after reopening, a resync onto an unchanged head, and the export
// refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "owner/connection_owner.h"
#include "owner/owner_branch_operations.h"
#include "base/sync_point.h"
#include "owner/attachment.h"
#include "rebase_application_support.h"
#include "rebase_test_support.h"
#include "storage/host_errors.h"
#include "support/result_matchers.h"

namespace quorvel::rebase::test {
namespace {

using quorvel::testing::IsOk;
using session::test::FailsBusyWith;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t kSqliteErrorCode = 20;

base::Result<std::vector<std::string>> branch_ids(std::uint64_t session, bool queue) {
  return owner::run_on_open_branch(
      session::test::engine_of(session)->runtime->database_owner(),
      [queue](branch::LocalBranch& branch) -> base::Result<std::vector<std::string>> {
        std::vector<std::string> ids;
        if (queue) {
          for (const branch::ReplayEntry& entry : branch.replay_queue) ids.push_back(entry.recipe.transaction_id());
        } else {
          for (const values::LocalCommit& commit : branch.outbox) ids.push_back(commit.transaction_id().str());
        }
        return ids;
      });
}
std::vector<std::string> outbox_ids(std::uint64_t session) { return branch_ids(session, false).value_or(std::vector<std::string>{}); }
std::vector<std::string> queue_ids(std::uint64_t session) { return branch_ids(session, true).value_or(std::vector<std::string>{}); }

class RebaseApplicationTest : public TwoWriters {
 protected:
  // Prepares and applies a resync of `session` onto the remote head.
  ApplyOutcome resync(std::uint64_t session) {
    const TokenOutcome prepared = prepare_resync_export(session, exchange_);
    EXPECT_THAT(prepared.call, Succeeds());
    ApplyOutcome applied = apply_rebase_export(session, keep(prepared.token));
    EXPECT_THAT(applied.call, Succeeds());
    return applied;
  }
  // Prepares the conflict rebase of a lost sync; answers its token.
  std::uint64_t prepare_conflict(std::uint64_t session, const SyncAttempt& lost) {
    const TokenOutcome prepared = prepare_rebase_export(session, exchange_, lost.prepared, lost.outcome);
    EXPECT_THAT(prepared.call, Succeeds());
    return keep(prepared.token);
  }
};

TEST_P(RebaseApplicationTest, TheLoserReplaysItsTransactionsOnTheWinnersRevisionAndThenPublishes) {
  write(a_, 2);
  const values::Digest winner = publish(a_);
  execute_ok(b_, "CREATE TABLE mine (x INTEGER)");
  execute_ok(b_, "INSERT INTO mine VALUES (7)");
  // The WAL profile's first local commit is its bootstrap (the profile's pragmas).
  const std::vector<std::string> ids = outbox_ids(b_);
  ASSERT_GE(ids.size(), 2u);
  const std::uint64_t token = prepare_conflict(b_, lose(b_));
  ASSERT_NE(prepared_rebase_of(token)->prepared.remote_template, nullptr);

  const ApplyOutcome applied = apply_rebase_export(b_, token);
  ASSERT_THAT(applied.call, Succeeds());
  EXPECT_EQ(applied.details.replayed, ids);
  EXPECT_THAT(applied.details.published, IsEmpty());
  EXPECT_THAT(applied.details.quarantined, IsEmpty());
  EXPECT_THAT(applied.details.kept, IsEmpty());
  EXPECT_EQ(session::test::raw_digest(applied.record.revision), winner);
  // The session's default connection was attached: it ran the replay.
  EXPECT_EQ(applied.record.connections_reset, 1u);
  // A successful application takes the template out of the prepared rebase.
  EXPECT_EQ(prepared_rebase_of(token)->prepared.remote_template, nullptr);

  const BranchStatusV1 status = session::test::read_branch_status(b_);
  EXPECT_EQ(status.rebase_phase, 0u);
  EXPECT_EQ(status.pending_transactions, 2u);  // a bootstrap's replay needs no commit
  EXPECT_EQ(session::test::query_integer(b_, "SELECT count(*) FROM t"), 2);
  EXPECT_THAT(integers(b_, "SELECT x FROM mine"), ElementsAre(7));
  // The replayed transactions keep their IDs in the new outbox.
  EXPECT_THAT(outbox_ids(b_), ElementsAre(ids[ids.size() - 2], ids.back()));

  // Applying the finished rebase again is refused by the branch.
  EXPECT_THAT(apply_rebase_export(b_, token).call,
              FailsWithCode(kContractCode, "rebase transition requires its staged inbox"));

  // B now publishes on top of A, and A follows with a resync.
  publish(b_);
  const ApplyOutcome followed = resync(a_);
  EXPECT_THAT(followed.details.replayed, IsEmpty());
  EXPECT_THAT(integers(a_, "SELECT x FROM mine"), ElementsAre(7));
}

TEST_P(RebaseApplicationTest, ATransactionThatBreaksAUniqueKeyIsQuarantinedUntilCleared) {
  execute_ok(a_, "CREATE TABLE u (k INTEGER UNIQUE)");
  publish(a_);
  const ApplyOutcome followed = resync(b_);
  EXPECT_THAT(followed.details.replayed, IsEmpty());
  EXPECT_EQ(followed.record.connections_reset, 0u);
  execute_ok(a_, "INSERT INTO u VALUES (2)");
  const values::Digest winner = publish(a_);
  for (const char* sql : {"INSERT INTO u VALUES (1)", "INSERT INTO u VALUES (2)", "INSERT INTO u VALUES (3)"})
    execute_ok(b_, sql);
  const std::vector<std::string> ids = outbox_ids(b_);
  ASSERT_EQ(ids.size(), 3u);

  const ApplyOutcome applied = apply_rebase_export(b_, prepare_conflict(b_, lose(b_)));
  ASSERT_THAT(applied.call, Succeeds());
  EXPECT_EQ(session::test::raw_digest(applied.record.revision), winner);
  EXPECT_THAT(applied.details.replayed, ElementsAre(ids[0], ids[2]));
  ASSERT_EQ(applied.details.quarantined.size(), 1u);
  const QuarantineDetail& quarantined = applied.details.quarantined[0];
  EXPECT_EQ(quarantined.name, "sqlite_error");
  EXPECT_EQ(quarantined.code, 2067u);
  EXPECT_EQ(quarantined.transaction_id, ids[1]);
  EXPECT_THAT(quarantined.statements, ElementsAre("INSERT INTO u VALUES (2)"));
  EXPECT_THAT(integers(b_, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3));
  EXPECT_EQ(session::test::read_branch_status(b_).quarantine_records, 1u);
  // The report named it: nothing is left to name.
  RuntimeBuffer unnamed{1, nullptr, 1};
  ASSERT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_take_unnamed_quarantines_v1(b_, &unnamed, error);
              }),
              Succeeds());
  EXPECT_EQ(unnamed.token, 0u);
  EXPECT_EQ(unnamed.length, 0u);

  // The record survives a publication and a later rebase, and goes only when cleared.
  publish(b_);
  execute_ok(a_, "INSERT INTO u VALUES (4)");
  (void)resync(a_);
  publish(a_);
  execute_ok(b_, "INSERT INTO u VALUES (5)");
  const ApplyOutcome later = apply_rebase_export(b_, prepare_conflict(b_, lose(b_)));
  ASSERT_THAT(later.call, Succeeds());
  EXPECT_THAT(later.details.quarantined, IsEmpty());
  EXPECT_EQ(later.details.replayed.size(), 1u);
  EXPECT_EQ(session::test::read_branch_status(b_).quarantine_records, 1u);
  std::uint64_t cleared = 0;
  ASSERT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_clear_quarantines_v1(b_, &cleared, error);
              }),
              Succeeds());
  EXPECT_EQ(cleared, 1u);
  EXPECT_EQ(session::test::read_branch_status(b_).quarantine_records, 0u);
}

TEST_P(RebaseApplicationTest, AReplayStoppedByBusyKeepsItsQueueAndALaterApplicationFinishesIt) {
  write(a_, 1);
  publish(a_);
  execute_ok(b_, "CREATE TABLE mine (x INTEGER)");
  execute_ok(b_, "INSERT INTO mine VALUES (7)");
  // The two writing transactions; on the WAL profile a settings-only bootstrap
  // commit precedes them, which completes before the replay meets the lock.
  const std::vector<std::string> all = outbox_ids(b_);
  ASSERT_GE(all.size(), 2u);
  const std::vector<std::string> ids(all.end() - 2, all.end());
  const std::uint64_t token = prepare_conflict(b_, lose(b_));

  // Once the rebase has begun, a connection of B's session outside its registry
  // takes the write lock (its jobs bypass the session's call guard, which the
  // application holds).
  session::SessionRuntime& runtime = *session::test::engine_of(b_)->runtime;
  std::shared_ptr<owner::ConnectionOwner> blocker;
  const auto execute = [&](const char* sql) {
    return blocker->run(owner::Lane::kCaller, [sql](owner::ConnectionOwnerState& state) -> base::Result<> {
      QV_TRY(owner::attachment_execute_captured(state->attachment, sql, values::SqlBindings::positional()));
      return {};
    });
  };
  base::SyncPoints& points = base::SyncPoints::instance();
  points.set_callback("rebase_application:before-replay", [&] {
    owner::ConnectionOwnerSpawn spawn;
    spawn.attachment =
        owner::session_connection_parameters(runtime.captured(), runtime.materialization_lock(), false);
    spawn.call_guard = runtime.call_guard();
    auto spawned = owner::spawn_connection_owner(std::move(spawn));
    ASSERT_THAT(spawned, IsOk());
    blocker = spawned->owner;
    ASSERT_THAT(execute("BEGIN IMMEDIATE"), IsOk());
  });
  points.enable();
  const ApplyOutcome stopped = apply_rebase_export(b_, token);
  points.reset();
  ASSERT_NE(blocker, nullptr);
  EXPECT_EQ(stopped.call.code, kSqliteErrorCode) << stopped.call;
  EXPECT_EQ(stopped.call.sqlite_primary, 5);
  EXPECT_EQ(stopped.record.struct_size, 104u);
  EXPECT_EQ(stopped.record.details.token, 0u);
  EXPECT_EQ(session::test::read_branch_status(b_).rebase_phase, 2u);
  EXPECT_EQ(queue_ids(b_), ids);
  // A failed application keeps the prepared template; a replaying rebase is not
  // recovered (the same token, or the next connection that attaches, resumes it).
  EXPECT_NE(prepared_rebase_of(token)->prepared.remote_template, nullptr);
  const TokenOutcome recovered = recover_export(b_);
  EXPECT_THAT(recovered.call, Succeeds());
  EXPECT_EQ(recovered.token, 0u);

  ASSERT_THAT(execute("ROLLBACK"), IsOk());
  ASSERT_THAT(owner::close_connection_runtime(*blocker), IsOk());
  const ApplyOutcome finished = apply_rebase_export(b_, token);
  ASSERT_THAT(finished.call, Succeeds());
  // The finishing application also reports what the stopped run completed (the
  // WAL bootstrap), which no earlier answer named.
  EXPECT_EQ(finished.details.replayed, all);
  EXPECT_THAT(queue_ids(b_), IsEmpty());
  EXPECT_EQ(session::test::read_branch_status(b_).rebase_phase, 0u);
  EXPECT_THAT(integers(b_, "SELECT x FROM mine"), ElementsAre(7));
  publish(b_);
}

TEST_P(RebaseApplicationTest, AStagedRebaseIsRecoveredAfterReopeningAndApplied) {
  TokenOutcome nothing = recover_export(b_);
  ASSERT_THAT(nothing.call, Succeeds());
  EXPECT_EQ(nothing.token, 0u);

  write(a_, 1);
  const values::Digest winner = publish(a_);
  execute_ok(b_, "CREATE TABLE mine (x INTEGER)");
  const std::vector<std::string> ids = outbox_ids(b_);
  prepare_conflict(b_, lose(b_));
  ASSERT_THAT(session::test::close_session(b_), Succeeds());
  ASSERT_THAT(session::test::release_session(b_), Succeeds());
  b_ = open_writer(dir_b_.path(), GetParam(), "writer-b");
  ASSERT_NE(b_, 0u);
  EXPECT_EQ(session::test::read_branch_status(b_).rebase_phase, 1u);

  const TokenOutcome first = recover_export(b_);
  ASSERT_THAT(first.call, Succeeds());
  ASSERT_NE(keep(first.token), 0u);
  EXPECT_EQ(prepared_rebase_of(first.token)->prepared.remote_template, nullptr);
  const TokenOutcome second = recover_export(b_);
  ASSERT_THAT(second.call, Succeeds());
  EXPECT_NE(keep(second.token), first.token);

  const ApplyOutcome applied = apply_rebase_export(b_, first.token);
  ASSERT_THAT(applied.call, Succeeds());
  EXPECT_EQ(applied.details.replayed, ids);
  EXPECT_EQ(session::test::raw_digest(applied.record.revision), winner);
  // No further connection was open after the reopen: a temporary owner replayed.
  EXPECT_EQ(applied.record.connections_reset, 0u);
  EXPECT_EQ(session::test::query_integer(b_, "SELECT count(*) FROM t"), 1);
  nothing = recover_export(b_);
  ASSERT_THAT(nothing.call, Succeeds());
  EXPECT_EQ(nothing.token, 0u);
  publish(b_);
}

TEST_P(RebaseApplicationTest, AResyncOntoTheUnchangedHeadKeepsTheOutbox) {
  write(b_, 1);
  const values::Digest base = publish(b_);
  execute_ok(b_, "INSERT INTO t (k, v) VALUES (100, 'x')");
  const std::vector<std::string> ids = outbox_ids(b_);
  ASSERT_EQ(ids.size(), 1u);
  const TokenOutcome prepared = prepare_resync_export(b_, exchange_);
  ASSERT_THAT(prepared.call, Succeeds());
  ASSERT_TRUE(prepared_rebase_of(keep(prepared.token))->prepared.head_is_base);
  for (int round = 0; round < 2; ++round) {
    const ApplyOutcome applied = apply_rebase_export(b_, prepared.token);
    ASSERT_THAT(applied.call, Succeeds());
    EXPECT_EQ(applied.details.kept, ids);
    EXPECT_THAT(applied.details.replayed, IsEmpty());
    EXPECT_EQ(applied.record.connections_reset, 0u);
    EXPECT_EQ(session::test::raw_digest(applied.record.revision), base);
  }
  EXPECT_EQ(outbox_ids(b_), ids);
}

TEST_P(RebaseApplicationTest, ExportRefusals) {
  write(a_, 1);
  publish(a_);
  execute_ok(b_, "CREATE TABLE mine (x INTEGER)");
  const std::uint64_t token = prepare_conflict(b_, lose(b_));
  RebaseResultV1 record{};
  const auto apply = [&](std::uint64_t session, std::uint64_t prepared, RebaseResultV1* out, std::uint32_t size) {
    return call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_apply_rebase_v1(session, prepared, out, size, error);
    });
  };
  EXPECT_THAT(apply(b_, token, nullptr, 104), FailsWithCode(kContractCode, "rebase-result output is null"));
  EXPECT_THAT(apply(b_, token, &record, 103),
              FailsWithCode(kContractCode, "rebase-result output has the wrong structure size"));
  EXPECT_THAT(apply(b_, 0, &record, 104), FailsWithCode(kContractCode, "prepared-rebase token must be nonzero"));
  EXPECT_EQ(record.struct_size, 104u);
  EXPECT_EQ(record.abi_version, 1u);
  EXPECT_THAT(apply(b_, ~std::uint64_t{0}, &record, 104),
              FailsWithCode(kContractCode, "prepared-rebase token is invalid or released"));
  EXPECT_THAT(apply(a_, token, &record, 104),
              FailsWithCode(kContractCode, "prepared rebase belongs to another session handle"));
  const TokenOutcome recovered = recover_export(b_);
  EXPECT_THAT(recovered.call, Succeeds());
  EXPECT_NE(keep(recovered.token), 0u);
  {
    storage::StorageCallbackScope callback;
    EXPECT_THAT(apply(b_, token, &record, 104),
                FailsWithCode(kContractCode, "recursive session call from a storage callback is refused"));
    const TokenOutcome refused = recover_export(b_);
    EXPECT_THAT(refused.call,
                FailsWithCode(kContractCode, "recursive session call from a storage callback is refused"));
    EXPECT_EQ(refused.token, 0u);
  }
  {
    session::test::HeldLocalOperation held(b_);
    EXPECT_THAT(recover_export(b_).call, FailsBusyWith("session handle has an active local operation"));
  }
  EXPECT_THAT(call_export([](ErrorV1* error) { return quorvel_runtime_session_recover_prepared_rebase_v1(1, nullptr, error); }),
              FailsWithCode(kContractCode, "prepared-rebase output is null"));
  EXPECT_EQ(session::test::read_branch_status(b_).rebase_phase, 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, RebaseApplicationTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::rebase::test
