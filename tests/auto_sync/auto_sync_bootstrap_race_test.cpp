// Two fresh WAL databases, A and B, bound to one empty bucket and kept in sync by
// the drive export alone. B's first statement bootstraps its database: a local
// commit that only sets the engine profile's pragmas. When A publishes first, B's
// step loses the race with nothing of the user's pending; it follows A's revision
// (the rebase completes the bootstrap without a commit) instead of stopping in
// Conflict. Both orders of the race are tried: A publishes before B's first
// statement, and after it. A user transaction pending beside the bootstrap keeps
// the rule for user work: the conflict is reported, never rebased by the step.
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

class FreshDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Side* side : {&a_, &b_}) {
      const auto opened = open_exchange(bucket_dir_.path() + "/bucket");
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

  // Drives `session` with the armed delay as elapsed time until a step reports
  // `outcome`, or until the state stops stepping; the report of the last step.
  static SyncReport drive_until(std::uint64_t session, std::uint32_t outcome) {
    SyncReport report = auto_sync_status(session);
    for (int call = 0; call < 20 && report.call.returned == 0; ++call) {
      const std::uint64_t steps = report.status.steps_started;
      report = drive(session, report.status.next_delay_ms);
      if (report.status.steps_started != steps && report.status.last_outcome == outcome) return report;
      if (report.status.state == QUORVEL_AUTO_SYNC_CONFLICT_V1 || report.status.state == QUORVEL_AUTO_SYNC_FAILED_V1)
        break;
    }
    return report;
  }

  void a_publishes_a_row() {
    session::test::execute_ok(a_.session, "CREATE TABLE t (v TEXT)");
    session::test::execute_ok(a_.session, "INSERT INTO t VALUES ('from a')");
    const SyncReport published = drive_until(a_.session, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
    ASSERT_EQ(published.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  }

  // B's first statement: a read, which bootstraps B's database.
  void b_runs_its_first_statement() {
    EXPECT_EQ(session::test::query_integer(b_.session, "SELECT 1"), 1);
    BranchStatusV1 branch;
    ASSERT_THAT(branch_status(b_.session, branch), Succeeds());
    ASSERT_EQ(branch.pending_transactions, 1u);  // the bootstrap
    ASSERT_EQ(branch.has_base_revision, 0u);
  }

  std::string head() {
    const HeadOutcome read = current_head(a_.exchange);
    EXPECT_THAT(read.call, Succeeds());
    return read.revision;
  }

  struct Side {
    explicit Side(std::string name) : client(std::move(name)) {}
    quorvel::testing::TempDir dir;
    std::string client;
    std::uint64_t exchange = 0;
    std::uint64_t session = 0;
  };

  quorvel::testing::TempDir bucket_dir_;
  Side a_{"fresh-a"};
  Side b_{"fresh-b"};
};

// true: A publishes before B's first statement; false: after it.
class BootstrapRace : public FreshDevices, public ::testing::WithParamInterface<bool> {};

TEST_P(BootstrapRace, ABootstrapThatLostTheRaceFollowsTheWinner) {
  if (GetParam()) {
    ASSERT_NO_FATAL_FAILURE(a_publishes_a_row());
    ASSERT_NO_FATAL_FAILURE(b_runs_its_first_statement());
  } else {
    ASSERT_NO_FATAL_FAILURE(b_runs_its_first_statement());
    ASSERT_NO_FATAL_FAILURE(a_publishes_a_row());
  }
  const std::string winner = head();

  const SyncReport pulled = drive_until(b_.session, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  ASSERT_EQ(pulled.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1)
      << "state " << pulled.status.state << ", conflict \"" << pulled.conflict_reason << "\", error \""
      << pulled.last_error << "\"";
  EXPECT_EQ(pulled.status.state, QUORVEL_AUTO_SYNC_SCHEDULED_V1);
  EXPECT_EQ(pulled.status.conflicts, 0u);
  EXPECT_EQ(attempt_revision(pulled), winner);
  EXPECT_TRUE(pulled.pull.quarantined.empty());

  BranchStatusV1 branch;
  ASSERT_THAT(branch_status(b_.session, branch), Succeeds());
  ASSERT_EQ(branch.has_base_revision, 1u);
  EXPECT_EQ(hex(branch.base_revision), winner);
  EXPECT_EQ(branch.pending_transactions, 0u);
  EXPECT_EQ(branch.rebase_phase, 0u);
  const values::SqlRows rows = session::test::execute_ok(b_.session, "SELECT v FROM t");
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows.rows[0].at(0).value), "from a");

  // Nothing is left to publish, and the bucket stays at A's revision.
  const SyncReport settled = drive_until(b_.session, QUORVEL_AUTO_SYNC_OUTCOME_UNCHANGED_V1);
  EXPECT_EQ(settled.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_UNCHANGED_V1);
  EXPECT_EQ(head(), winner);
}

INSTANTIATE_TEST_SUITE_P(Orders, BootstrapRace, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("APublishesFirst") : std::string("BBootstrapsFirst");
                         });

TEST_F(FreshDevices, AUserTransactionBesideTheBootstrapKeepsTheConflictForTheApplication) {
  ASSERT_NO_FATAL_FAILURE(a_publishes_a_row());
  ASSERT_NO_FATAL_FAILURE(b_runs_its_first_statement());
  session::test::execute_ok(b_.session, "CREATE TABLE mine (x INTEGER)");
  const std::string winner = head();

  const SyncReport conflict = drive_until(b_.session, QUORVEL_AUTO_SYNC_OUTCOME_CONFLICT_V1);
  EXPECT_EQ(conflict.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_CONFLICT_V1);
  EXPECT_EQ(conflict.status.state, QUORVEL_AUTO_SYNC_CONFLICT_V1);
  EXPECT_EQ(conflict.conflict_reason, "remote head is not the prepared base");
  EXPECT_EQ(attempt_revision(conflict), winner);
  BranchStatusV1 branch;
  ASSERT_THAT(branch_status(b_.session, branch), Succeeds());
  EXPECT_EQ(branch.has_base_revision, 0u);
  EXPECT_EQ(branch.pending_transactions, 2u);
}

}  // namespace
}  // namespace quorvel::auto_sync::e2e
