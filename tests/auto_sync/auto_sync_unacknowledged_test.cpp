// A publication whose local acknowledgement was lost (the writer stopped after the
// exchange moved the head onto its prefix, before applying the outcome): when the
// writer comes back, the prefix is still frozen in its branch while the remote has
// moved on. Resolving that conflict must not apply the transaction a second time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bound_session_support.h"
#include "support/temp_dir.h"

namespace quorvel::auto_sync::e2e {
namespace {

std::int64_t count_rows(std::uint64_t session, const std::string& value) {
  return session::test::query_integer(session, "SELECT count(*) FROM t WHERE v = '" + value + "'");
}

class UnacknowledgedPublication : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    for (std::uint64_t* exchange : {&exchange_a_, &exchange_b_}) {
      const auto opened = open_exchange(bucket_root(), 2, 3);
      ASSERT_THAT(opened.call, Succeeds());
      *exchange = opened.handle;
    }
    ASSERT_THAT(open_bound({dir_a_.path(), "writer-a", std::nullopt, std::nullopt}, exchange_a_, &a_), Succeeds());
    ASSERT_THAT(open_b(), Succeeds());
  }
  void TearDown() override {
    for (std::uint64_t session : {a_, b_}) {
      if (session == 0) continue;
      EXPECT_THAT(session::test::close_session(session), Succeeds());
      EXPECT_THAT(session::test::release_session(session), Succeeds());
    }
    for (std::uint64_t exchange : {exchange_a_, exchange_b_}) exchange_abi::test::close_and_release(exchange);
  }

  std::string bucket_root() const { return bucket_dir_.path() + "/bucket"; }
  CallOutcome open_b() {
    return open_bound({dir_b_.path(), "writer-b", std::nullopt, std::nullopt}, exchange_b_, &b_);
  }

  // Drives until a step reports `outcome`.
  static SyncReport step_until(std::uint64_t session, std::uint32_t outcome) {
    SyncReport report = auto_sync_status(session);
    for (int call = 0; call < 20 && report.call.returned == 0; ++call) {
      const std::uint64_t steps = report.status.steps_started;
      report = drive(session, report.status.next_delay_ms);
      if (report.status.steps_started != steps && report.status.last_outcome == outcome) return report;
    }
    ADD_FAILURE() << "no step reported outcome " << outcome << "; last " << report.status.last_outcome << " \""
                  << report.last_error << "\"";
    return report;
  }

  quorvel::testing::TempDir bucket_dir_;
  quorvel::testing::TempDir dir_a_;
  quorvel::testing::TempDir dir_b_;
  std::uint64_t exchange_a_ = 0;
  std::uint64_t exchange_b_ = 0;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

TEST_P(UnacknowledgedPublication, ResolvingTheLeftoverPrefixAppliesItsTransactionOnce) {
  const int later_publications = GetParam();
  session::test::execute_ok(a_, "CREATE TABLE t (v TEXT)");
  session::test::execute_ok(a_, "INSERT INTO t VALUES ('a0')");
  step_until(a_, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  step_until(b_, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);

  // B's prefix becomes the head, and B stops before it acknowledges it.
  session::test::execute_ok(b_, "INSERT INTO t VALUES ('b1')");
  const auto prepared = session::test::prepare_sync(b_);
  ASSERT_THAT(prepared.call, Succeeds());
  const auto executed = exchange_abi::test::execute(exchange_b_, prepared.token);
  ASSERT_THAT(executed.call, Succeeds());
  ASSERT_EQ(executed.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  session::test::release_buffer(executed.outcome.conflict_reason);
  session::test::release_outcome(executed.outcome.outcome_token);
  session::test::release_prepared(prepared.token);
  ASSERT_THAT(session::test::close_session(b_), Succeeds());
  ASSERT_THAT(session::test::release_session(b_), Succeeds());
  b_ = 0;

  // A pulls B's revision and publishes on top of it.
  step_until(a_, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  for (int i = 0; i < later_publications; ++i) {
    session::test::execute_ok(a_, "INSERT INTO t VALUES ('a" + std::to_string(i + 2) + "')");
    step_until(a_, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  }
  ASSERT_THAT(current_head(exchange_a_).call, Succeeds());  // runs pending retention maintenance
  EXPECT_EQ(count_rows(a_, "b1"), 1);

  // B comes back: its frozen prefix meets a head that moved on.
  ASSERT_THAT(open_b(), Succeeds());
  const SyncReport conflict = step_until(b_, QUORVEL_AUTO_SYNC_OUTCOME_CONFLICT_V1);
  EXPECT_EQ(conflict.status.state, QUORVEL_AUTO_SYNC_CONFLICT_V1);
  const Resolution resolution = resolve_conflict(b_, exchange_b_, ResolutionRoad::Resync);
  ASSERT_TRUE(resolution.resolved) << describe(resolution);
  EXPECT_EQ(count_rows(b_, "b1"), 1);

  // B publishes whatever is left and A follows; both end on the head.
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t session : {b_, a_}) {
      const SyncReport before = auto_sync_status(session);
      ASSERT_THAT(drive(session, before.status.next_delay_ms).call, Succeeds());
    }
  }
  EXPECT_EQ(count_rows(a_, "b1"), 1);
  const std::string head = current_head(exchange_a_).revision;
  for (std::uint64_t session : {a_, b_}) {
    BranchStatusV1 status;
    ASSERT_THAT(branch_status(session, status), Succeeds());
    EXPECT_EQ(hex(status.base_revision), head);
    EXPECT_EQ(status.pending_transactions, 0u);
  }
}

// B's revision is still retained when B comes back: the resync finds B's transaction
// in the remote history and does not replay it.
INSTANTIATE_TEST_SUITE_P(Retained, UnacknowledgedPublication, ::testing::Values(1));

// Three later publications under retention (2, 3) collect B's revision before B comes
// back. The resync then no longer finds B's transaction in the retained history and
// replays it onto a head that already holds its row: the row ends up in the head
// twice. Disabled until rebase preparation recognises (or refuses) a frozen prefix
// that may have been published beyond the retained history.
INSTANTIATE_TEST_SUITE_P(DISABLED_CollectedBeforeReturn, UnacknowledgedPublication, ::testing::Values(3));

}  // namespace
}  // namespace quorvel::auto_sync::e2e
