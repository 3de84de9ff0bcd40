// A publication whose local acknowledgement was lost (the writer stopped after the
// exchange moved the head onto its prefix, before applying the outcome): when the
// writer comes back, the prefix is still frozen in its branch while the remote has
// moved on. Resolving that conflict must not apply the transaction a second time:
// with the prefix's revision retained, collected as the newest collected revision,
// or still listed by the head's ancestry proof, the resync counts the transaction as
// published; once retention went further, the bucket cannot tell, and the resync is
// refused with the branch left as it was and the way out named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "bound_session_support.h"
#include "support/remote_fixture.h"
#include "support/temp_dir.h"

namespace quorvel::auto_sync::e2e {
namespace {

std::int64_t count_rows(std::uint64_t session, const std::string& value) {
  return session::test::query_integer(session, "SELECT count(*) FROM t WHERE v = '" + value + "'");
}

struct LaterPublications {
  const char* name;
  int count;     // publications by A after B's unacknowledged one
  bool refused;  // the retained history can no longer tell that B's prefix was published
  bool sealed;   // both writers seal under one key (the revision digest covers sealed recipes)
  friend void PrintTo(const LaterPublications& later, std::ostream* out) { *out << later.name; }
};

class UnacknowledgedPublication : public ::testing::TestWithParam<LaterPublications> {
 protected:
  void SetUp() override {
    for (std::uint64_t* exchange : {&exchange_a_, &exchange_b_}) {
      const auto opened = open_exchange(bucket_root(), 2, 3);
      ASSERT_THAT(opened.call, Succeeds());
      *exchange = opened.handle;
    }
    ASSERT_THAT(open_bound({dir_a_.path(), "writer-a", key(), std::nullopt}, exchange_a_, &a_), Succeeds());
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
    return open_bound({dir_b_.path(), "writer-b", key(), std::nullopt}, exchange_b_, &b_);
  }
  static std::optional<SessionKey> key() {
    if (!GetParam().sealed) return std::nullopt;
    return quorvel::testing::fixture_key(7);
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
  const int later_publications = GetParam().count;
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
  BranchStatusV1 before;
  ASSERT_THAT(branch_status(b_, before), Succeeds());
  ASSERT_EQ(before.has_frozen_prefix, 1u);
  const Resolution resolution = resolve_conflict(b_, exchange_b_, ResolutionRoad::Resync);
  if (GetParam().refused) {
    // Neither replayed nor dropped: the branch keeps its frozen prefix and outbox,
    // and asking again gets the same answer.
    ASSERT_FALSE(resolution.resolved);
    EXPECT_EQ(resolution.failed_step, "prepare resync");
    EXPECT_THAT(resolution.failure,
                FailsWithCode(kHistoryRetiredCode,
                              "frozen publication left retained history before it was acknowledged; the local rows "
                              "stay readable: copy the ones still needed into a database opened on a new local "
                              "directory, which starts from the current head"));
    BranchStatusV1 after;
    ASSERT_THAT(branch_status(b_, after), Succeeds());
    EXPECT_EQ(after.rebase_phase, 0u);
    EXPECT_EQ(after.has_frozen_prefix, 1u);
    EXPECT_EQ(after.pending_transactions, before.pending_transactions);
    EXPECT_EQ(hex(after.base_revision), hex(before.base_revision));
    EXPECT_EQ(hex(after.frozen_prefix_identifier), hex(before.frozen_prefix_identifier));
    EXPECT_EQ(describe(resolve_conflict(b_, exchange_b_, ResolutionRoad::LosingSync)), describe(resolution));
    EXPECT_EQ(count_rows(a_, "b1"), 1);
    return;
  }
  ASSERT_TRUE(resolution.resolved) << describe(resolution);
  EXPECT_EQ(resolution.details.published.size(), 1u);
  EXPECT_TRUE(resolution.details.replayed.empty());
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

// Retention (keep 2, collect at 3) after A's publications on top of B's revision R:
// - one: R is retained, and its recipes list B's transaction;
// - two: R was collected as the parent of the oldest retained revision, so it lies
//   in the head's ancestry and B's transaction counts as published (also with
//   sealed recipes, whose sealing is deterministic, so B finds R's digest again);
// - three: R and B's base were both collected further back, but the head's ancestry
//   proof (written when R was still retained) lists R: published;
// - six: the head's proof starts after R and B's base too; whether R was ever
//   published is no longer known, and the resync is refused.
INSTANTIATE_TEST_SUITE_P(Retention, UnacknowledgedPublication,
                         ::testing::Values(LaterPublications{"Retained", 1, false, false},
                                           LaterPublications{"CollectedJustBeforeTheFloor", 2, false, false},
                                           LaterPublications{"CollectedJustBeforeTheFloorSealed", 2, false, true},
                                           LaterPublications{"CollectedBeyondTheFloor", 3, false, false},
                                           LaterPublications{"CollectedBeyondTheHeadsProof", 6, true, false}),
                         [](const ::testing::TestParamInfo<LaterPublications>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::auto_sync::e2e
