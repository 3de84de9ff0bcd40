// Two bound sessions, A and B, on one filesystem bucket, each through an exchange of
// its own (as two processes would be), kept synchronised by the drive export alone:
// - A publishes; B, with no local work, pulls the revision by a resync and reads
//   A's row, with the pull reported in its status;
// - A publishes while B holds a local commit: B's step reports the lost race as a
//   conflict (with the exchange's reason and the winning revision) and stops
//   stepping; B resolves it by a resync through the rebase exports, publishes its
//   row on top of A's, and A pulls it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bound_session_support.h"
#include "support/temp_dir.h"

namespace quorvel::auto_sync::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first column of `sql` as texts.
std::vector<std::string> texts(std::uint64_t session, const std::string& sql) {
  std::vector<std::string> values;
  for (const auto& row : session::test::execute_ok(session, sql).rows) {
    values.push_back(std::get<std::string>(row.at(0).value));
  }
  return values;
}

BranchStatusV1 read_branch(std::uint64_t session) {
  BranchStatusV1 status;
  EXPECT_THAT(branch_status(session, status), Succeeds());
  return status;
}

class TwoBoundSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Side* side : {&a_, &b_}) {
      const auto opened = open_exchange(bucket_root());
      ASSERT_THAT(opened.call, Succeeds());
      side->exchange = opened.handle;
      ASSERT_THAT(open_bound({side->dir.path(), side->client, std::nullopt, std::nullopt}, side->exchange,
                             &side->session),
                  Succeeds());
    }
  }
  void TearDown() override {
    for (Side* side : {&a_, &b_}) {
      if (side->session != 0) {
        EXPECT_THAT(session::test::close_session(side->session), Succeeds());
        EXPECT_THAT(session::test::release_session(side->session), Succeeds());
      }
      if (side->exchange != 0) exchange_abi::test::close_and_release(side->exchange);
    }
  }

  std::string bucket_root() const { return bucket_dir_.path() + "/bucket"; }

  // The bucket's head as A's exchange reads it.
  std::string head() {
    const HeadOutcome read = current_head(a_.exchange);
    EXPECT_THAT(read.call, Succeeds());
    return read.revision;
  }

  // Drives `session` with the armed delay as elapsed time until a step reports
  // `outcome`; the report of that step.
  static SyncReport drive_until(std::uint64_t session, std::uint32_t outcome) {
    SyncReport report = auto_sync_status(session);
    for (int call = 0; call < 20 && report.call.returned == 0; ++call) {
      const std::uint64_t steps = report.status.steps_started;
      report = drive(session, report.status.next_delay_ms);
      if (report.status.steps_started != steps && report.status.last_outcome == outcome) return report;
    }
    ADD_FAILURE() << "no step reported outcome " << outcome << "; last outcome " << report.status.last_outcome
                  << ", state " << report.status.state << ", last error \"" << report.last_error << "\"";
    return report;
  }

  // A publishes the table with one row; B pulls it.
  void share_table() {
    execute_ok(a_.session, "CREATE TABLE t (v TEXT)");
    execute_ok(a_.session, "INSERT INTO t VALUES ('a1')");
    drive_until(a_.session, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
    drive_until(b_.session, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  }

  static void execute_ok(std::uint64_t session, const std::string& sql) { session::test::execute_ok(session, sql); }

  struct Side {
    explicit Side(std::string name) : client(std::move(name)) {}
    quorvel::testing::TempDir dir;
    std::string client;
    std::uint64_t exchange = 0;
    std::uint64_t session = 0;
  };

  quorvel::testing::TempDir bucket_dir_;
  Side a_{"bound-a"};
  Side b_{"bound-b"};
};

TEST_F(TwoBoundSessions, BWithoutLocalWorkPullsAPublicationByResyncAndReadsIt) {
  // Nothing anywhere yet: B's first step finds the bucket empty.
  const SyncReport empty = drive(b_.session, 0);
  ASSERT_THAT(empty.call, Succeeds());
  EXPECT_EQ(empty.status.state, QUORVEL_AUTO_SYNC_IDLE_V1);
  EXPECT_EQ(empty.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_UNCHANGED_V1);
  EXPECT_EQ(empty.status.next_delay_ms, 1000u);

  execute_ok(a_.session, "CREATE TABLE t (v TEXT)");
  execute_ok(a_.session, "INSERT INTO t VALUES ('from a')");
  const SyncReport published = drive_until(a_.session, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  const std::string revision = head();
  ASSERT_FALSE(revision.empty());
  EXPECT_EQ(attempt_revision(published), revision);
  EXPECT_EQ(published.status.state, QUORVEL_AUTO_SYNC_SCHEDULED_V1);
  EXPECT_EQ(published.status.next_delay_ms, 200u);  // nothing more pending: the active pull

  // B's idle pull interval runs out: the step resyncs onto A's revision.
  const SyncReport pulled = drive(b_.session, 1000);
  ASSERT_THAT(pulled.call, Succeeds());
  EXPECT_EQ(pulled.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  EXPECT_EQ(pulled.status.state, QUORVEL_AUTO_SYNC_SCHEDULED_V1);
  EXPECT_EQ(pulled.status.next_delay_ms, 200u);
  EXPECT_EQ(pulled.status.pulled_steps, 1u);
  EXPECT_EQ(pulled.status.last_error_code, 0u);
  EXPECT_EQ(attempt_revision(pulled), revision);
  EXPECT_EQ(pulled.status.pulled_count, 0u);  // B had nothing to replay
  EXPECT_EQ(pulled.status.quarantined_count, 0u);
  EXPECT_TRUE(pulled.pull.valid);
  EXPECT_THAT(pulled.pull.replayed, IsEmpty());
  EXPECT_THAT(pulled.pull.quarantined, IsEmpty());

  const BranchStatusV1 branch = read_branch(b_.session);
  ASSERT_EQ(branch.has_base_revision, 1u);
  EXPECT_EQ(hex(branch.base_revision), revision);
  EXPECT_EQ(branch.pending_transactions, 0u);
  EXPECT_THAT(texts(b_.session, "SELECT v FROM t"), ElementsAre("from a"));

  // Reading created no local work: B's next step finds nothing to do.
  const SyncReport settled = drive(b_.session, 200);
  ASSERT_THAT(settled.call, Succeeds());
  EXPECT_EQ(settled.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_UNCHANGED_V1);
  EXPECT_EQ(settled.status.state, QUORVEL_AUTO_SYNC_IDLE_V1);
  EXPECT_EQ(settled.status.published_steps, 0u);
}

// The conflict resolved along the application's road: a resync onto the head that
// replays B's commit (the losing-sync road is the drive test's).
TEST_F(TwoBoundSessions, AConflictResolvedByAResyncPublishesOnTheWinnerAndTheWinnerPullsIt) {
  ASSERT_NO_FATAL_FAILURE(share_table());
  execute_ok(a_.session, "INSERT INTO t VALUES ('a2')");
  drive_until(a_.session, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  const std::string winner = head();

  // B's commit loses the race for the head: the step reports it and rebases nothing.
  execute_ok(b_.session, "INSERT INTO t VALUES ('b1')");
  const SyncReport conflict = drive_until(b_.session, QUORVEL_AUTO_SYNC_OUTCOME_CONFLICT_V1);
  EXPECT_EQ(conflict.status.state, QUORVEL_AUTO_SYNC_CONFLICT_V1);
  EXPECT_EQ(conflict.status.conflicts, 1u);
  EXPECT_EQ(conflict.conflict_reason, "remote head is not the prepared base");
  ASSERT_EQ(conflict.status.has_conflict_revision, 1u);
  EXPECT_EQ(hex(conflict.status.conflict_revision), winner);
  EXPECT_EQ(attempt_revision(conflict), winner);
  EXPECT_EQ(conflict.status.next_step_scheduled, 0u);
  EXPECT_EQ(conflict.status.next_delay_ms, 0u);
  const BranchStatusV1 held = read_branch(b_.session);
  EXPECT_NE(hex(held.base_revision), winner);
  EXPECT_EQ(held.pending_transactions, 1u);

  // No step while the conflict stands, whatever time passes.
  const SyncReport waiting = drive(b_.session, 86'400'000);
  ASSERT_THAT(waiting.call, Succeeds());
  EXPECT_EQ(waiting.status.state, QUORVEL_AUTO_SYNC_CONFLICT_V1);
  EXPECT_EQ(waiting.status.steps_started, conflict.status.steps_started);

  const Resolution resolution = resolve_conflict(b_.session, b_.exchange, ResolutionRoad::Resync);
  ASSERT_TRUE(resolution.resolved) << describe(resolution);
  EXPECT_FALSE(resolution.recovered);
  EXPECT_FALSE(resolution.fell_back);
  EXPECT_FALSE(resolution.published);
  EXPECT_THAT(resolution.details.replayed, ::testing::SizeIs(1));
  EXPECT_THAT(resolution.details.quarantined, IsEmpty());
  EXPECT_THAT(texts(b_.session, "SELECT v FROM t ORDER BY v"), ElementsAre("a1", "a2", "b1"));

  // The application took B out of Conflict: a step is due at once and publishes.
  const SyncReport resumed = auto_sync_status(b_.session);
  EXPECT_EQ(resumed.status.state, QUORVEL_AUTO_SYNC_SCHEDULED_V1);
  EXPECT_EQ(resumed.status.next_step_scheduled, 1u);
  EXPECT_EQ(resumed.status.next_delay_ms, 0u);
  EXPECT_TRUE(resumed.conflict_reason.empty());
  const SyncReport published = drive(b_.session, 0);
  EXPECT_EQ(published.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  const std::string merged = head();
  EXPECT_EQ(attempt_revision(published), merged);
  EXPECT_NE(merged, winner);

  // A follows: its active pull interval brings B's row.
  const SyncReport pulled = drive_until(a_.session, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  EXPECT_EQ(attempt_revision(pulled), merged);
  EXPECT_THAT(texts(a_.session, "SELECT v FROM t ORDER BY v"), ElementsAre("a1", "a2", "b1"));
  EXPECT_EQ(hex(read_branch(a_.session).base_revision), merged);
  EXPECT_EQ(hex(read_branch(b_.session).base_revision), merged);
}

}  // namespace
}  // namespace quorvel::auto_sync::e2e
