// A rebase preparation that races a collection, through the Runtime ABI. Writer B
// stands on revision R1 while A has published R2; B's conflict rebase or resync
// resolves the retained history with R2 as its target and is held (a sync point)
// before it reads R2's snapshot, or before its staging reads R2's pieces. Meanwhile
// A publishes R3 through an exchange of its own and a collection keeping one
// revision deletes R2's objects, rightly, since R2 left retention. B's preparation
// is then refused as a retry (sync_deferred naming R2), and the same call again
// prepares the move onto R3. An object deleted while its revision is still retained
// stays damage (integrity_error).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "rebase_application_support.h"
#include "rebase_test_support.h"
#include "support/remote_collection_publisher.h"
#include "values/bucket_keys.h"

namespace quorvel::rebase::test {
namespace {

constexpr std::uint32_t kTargetDamageCode = 5;
constexpr std::uint32_t kTargetRetryCode = 14;
constexpr const char* kSnapshotPoint = "rebase_target:before-snapshot";
constexpr const char* kPiecesPoint = "rebase_staging:before-pieces";

enum class PreparationRoad { Conflict, Resync };

class TargetCollectionRaceTest : public TwoWriters {
 protected:
  void SetUp() override {
    TwoWriters::SetUp();
    const auto opened = exchange_abi::test::open_filesystem(bucket_root());
    ASSERT_THAT(opened.call, Succeeds());
    other_exchange_ = opened.handle;
  }
  void TearDown() override {
    base::SyncPoints::instance().reset();
    if (other_exchange_ != 0) exchange_abi::test::close_and_release(other_exchange_);
    TwoWriters::TearDown();
  }

  // A publishes R1, B follows it, A publishes R2; B then either writes and loses
  // its sync to R2 (conflict) or stays as it is (resync).
  void stand_b_on_r1(PreparationRoad road) {
    write(a_, 2);
    publish(a_);
    const TokenOutcome followed = prepare_resync_export(b_, exchange_);
    ASSERT_THAT(followed.call, Succeeds());
    ASSERT_THAT(apply_rebase_export(b_, keep(followed.token)).call, Succeeds());
    write(a_, 2, 10);
    r2_ = publish(a_);
    if (road == PreparationRoad::Conflict) {
      write(b_, 1, 100);
      lost_ = lose(b_);
    }
  }

  TokenOutcome prepare(PreparationRoad road) {
    return road == PreparationRoad::Conflict ? prepare_rebase_export(b_, exchange_, lost_.prepared, lost_.outcome)
                                  : prepare_resync_export(b_, exchange_);
  }

  // Runs `action` once when the preparing thread reaches `point`, on a thread of its
  // own that the preparing thread waits for: another host thread, which holds none
  // of the locks the held preparation holds.
  static void hold_at(const std::string& point, std::function<void()> action) {
    auto pending = std::make_shared<std::function<void()>>(std::move(action));
    base::SyncPoints& points = base::SyncPoints::instance();
    points.set_callback(point, [pending] {
      if (!*pending) return;
      const std::function<void()> once = std::move(*pending);
      *pending = nullptr;
      std::thread(once).join();
    });
    points.enable();
  }

  // A publishes R3 through its own exchange (B's preparation holds the shared one)
  // and a collection keeping one revision deletes R1's and R2's objects.
  void publish_r3_and_collect() {
    write(a_, 1, 20);
    const auto prepared = session::test::prepare_sync(a_);
    ASSERT_THAT(prepared.call, Succeeds());
    attempts_.push_back(SyncAttempt{prepared.token, 0, {}});
    const auto executed = exchange_abi::test::execute(other_exchange_, prepared.token);
    ASSERT_THAT(executed.call, Succeeds());
    attempts_.back().outcome = executed.outcome.outcome_token;
    ASSERT_EQ(executed.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
    ASSERT_THAT(session::test::apply_sync(a_, executed.outcome.outcome_token).call, Succeeds());
    r3_ = session::test::raw_digest(executed.outcome.published_revision);
    const auto collected = exchange_abi::test::collect(other_exchange_, 1);
    ASSERT_THAT(collected.call, Succeeds());
    EXPECT_EQ(collected.report.deferred, 0u);
  }

  // Every chunk object of the bucket gone behind the writers' backs; the cells stay.
  void delete_chunks() {
    auto bucket = quorvel::testing::open_stress_bucket(bucket_root());
    ASSERT_TRUE(bucket.has_value());
    auto prefix = values::parse_bucket_key_prefix("chunks/");
    ASSERT_TRUE(prefix.has_value());
    auto keys = (*bucket)->list(*prefix);
    ASSERT_TRUE(keys.has_value());
    ASSERT_FALSE(keys->empty());
    for (const values::BucketKey& key : *keys) ASSERT_TRUE((*bucket)->delete_object(key).has_value());
  }

  // B's preparation along `road`, held at `point` while R3 is published and R2
  // collected: refused as a retry naming R2, with nothing staged; the same call
  // again prepares the move onto R3, which applies.
  void expect_collection_race_is_a_retry(PreparationRoad road, const char* point) {
    stand_b_on_r1(road);
    hold_at(point, [&] { publish_r3_and_collect(); });
    const TokenOutcome raced = prepare(road);
    EXPECT_THAT(raced.call,
                FailsWithCode(kTargetRetryCode, "rebase target left retained history while it was read: " + r2_->str()));
    EXPECT_EQ(raced.token, 0u);
    ASSERT_TRUE(r3_.has_value());
    EXPECT_EQ(session::test::read_branch_status(b_).rebase_phase, 0u);

    const TokenOutcome again = prepare(road);
    ASSERT_THAT(again.call, Succeeds());
    keep(again.token);
    EXPECT_EQ(prepared_rebase_of(again.token)->prepared.state.remote_revision, r3_);
    const ApplyOutcome applied = apply_rebase_export(b_, again.token);
    ASSERT_THAT(applied.call, Succeeds());
    EXPECT_THAT(applied.details.quarantined, ::testing::IsEmpty());
    EXPECT_EQ(integers(b_, "SELECT count(*) FROM t"), std::vector<std::int64_t>{road == PreparationRoad::Conflict ? 6 : 5});
  }

  void expect_vanished_snapshot_is_damage(PreparationRoad road) {
    stand_b_on_r1(road);
    hold_at(kSnapshotPoint, [&] { delete_chunks(); });
    const TokenOutcome refused = prepare(road);
    EXPECT_THAT(refused.call, FailsWithCode(kTargetDamageCode, "retained revision snapshot metadata is missing"));
    EXPECT_EQ(refused.token, 0u);
  }

  std::uint64_t other_exchange_ = 0;
  std::optional<values::Digest> r2_;
  std::optional<values::Digest> r3_;
  SyncAttempt lost_;
};

TEST_P(TargetCollectionRaceTest, AConflictRebaseWhoseTargetSnapshotIsCollectedIsRetried) {
  expect_collection_race_is_a_retry(PreparationRoad::Conflict, kSnapshotPoint);
}

TEST_P(TargetCollectionRaceTest, AResyncWhoseTargetSnapshotIsCollectedIsRetried) {
  expect_collection_race_is_a_retry(PreparationRoad::Resync, kSnapshotPoint);
}

TEST_P(TargetCollectionRaceTest, AConflictRebaseWhoseTargetPiecesAreCollectedIsRetried) {
  expect_collection_race_is_a_retry(PreparationRoad::Conflict, kPiecesPoint);
}

TEST_P(TargetCollectionRaceTest, AResyncWhoseTargetPiecesAreCollectedIsRetried) {
  expect_collection_race_is_a_retry(PreparationRoad::Resync, kPiecesPoint);
}

// The head did not move: the target is still retained, so its absent snapshot
// objects are damage, on either road.
TEST_P(TargetCollectionRaceTest, AConflictRebaseWhoseRetainedTargetLostItsSnapshotIsRefusedAsDamage) {
  expect_vanished_snapshot_is_damage(PreparationRoad::Conflict);
}

TEST_P(TargetCollectionRaceTest, AResyncWhoseRetainedTargetLostItsSnapshotIsRefusedAsDamage) {
  expect_vanished_snapshot_is_damage(PreparationRoad::Resync);
}

INSTANTIATE_TEST_SUITE_P(Profiles, TargetCollectionRaceTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::rebase::test
