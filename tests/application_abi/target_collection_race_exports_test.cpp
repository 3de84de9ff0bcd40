// A synchronisation or conflict resolution that races a collection, through the
// Application ABI. B stands on revision R1 while A has published R2; B's call takes
// R2 as its target and is held (a sync point) before it reads R2's snapshot, while
// A publishes R3 through a Remote of its own and collects keeping one revision,
// which deletes R2's objects. B is told to retry (temporarily_unavailable, in the
// Retry category, naming R2), never that its data is missing or retired, and the
// same call again succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/sync_point.h"
#include "object_exports_test_support.h"

namespace quorvel::application_abi::object_test {
namespace {

using test::ErrorTexts;

constexpr std::uint32_t kRetryCategory = 2;  // ErrorCategory::Retry as the ABI passes it

// The failure of one call (empty texts when it succeeded).
ErrorTexts held_sync(std::uint64_t database, std::uint32_t* outcome) {
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  if (quorvel_database_sync_v1(database, &result, sizeof result, &error) != 0) return test::take_error(error);
  *outcome = result.outcome;
  ErrorTexts failure;
  if (result.outcome == QUORVEL_SYNC_FAILED_V1) failure = test::take_error(result.error);
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  return failure;
}

ErrorTexts held_resolution(std::uint64_t database) {
  QuorvelConflictResolutionV1 resolution;
  quorvel_conflict_resolution_init_v1(&resolution);
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  if (quorvel_database_resolve_conflict_v1(database, &resolution, sizeof resolution, &error) != 0) {
    return test::take_error(error);
  }
  EXPECT_EQ(quorvel_conflict_resolution_release_v1(&resolution), 0u);
  return ErrorTexts{};
}

void collect_keeping_only_the_head(std::uint64_t remote) {
  QuorvelRetentionPolicyV1 policy;
  quorvel_retention_policy_init_v1(&policy);
  policy.keep_last = 1;
  policy.collect_at = 2;
  QuorvelCollectionReportV1 report;
  EXPECT_TRUE(succeeds(
      [&](QuorvelErrorV1* error) { return quorvel_remote_collect_v1(remote, &policy, &report, sizeof report, error); }));
}

class TargetCollectionRaceExports : public ::testing::Test {
 protected:
  void SetUp() override {
    QuorvelRemoteOptionsV1 options;
    quorvel_remote_options_init_v1(&options);
    options.flags = 0;  // no collection behind the test's back
    // B's held call keeps its Remote's exchange; A publishes and collects through
    // another Remote over the same bucket.
    remote_a_ = objects_->remote("bucket", &options);
    remote_b_ = objects_->remote("bucket", &options);
    a_ = objects_->database("a", remote_a_);
    b_ = objects_->database("b", remote_b_);
    ASSERT_NE(a_, 0u);
    ASSERT_NE(b_, 0u);
    execute(a_, "CREATE TABLE t(x INTEGER)");
    execute(a_, "INSERT INTO t VALUES (1)");
    publish(a_);
    std::uint32_t outcome = 0;
    ASSERT_EQ(held_sync(b_, &outcome), ErrorTexts{});
    ASSERT_EQ(outcome, QUORVEL_SYNC_PULLED_V1);
    execute(a_, "INSERT INTO t VALUES (2)");
    r2_ = publish(a_);
  }
  void TearDown() override {
    base::SyncPoints::instance().reset();
    objects_.reset();
  }

  // Before B reads its target's snapshot, once: A publishes R3 and collects, on a
  // thread of its own that B's call waits for.
  void hold_b_while_r2_is_collected() {
    auto pending = std::make_shared<bool>(true);
    base::SyncPoints& points = base::SyncPoints::instance();
    points.set_callback("rebase_target:before-snapshot", [this, pending] {
      if (!*pending) return;
      *pending = false;
      std::thread([this] {
        execute(a_, "INSERT INTO t VALUES (3)");
        publish(a_);
        collect_keeping_only_the_head(remote_a_);
      }).join();
    });
    points.enable();
  }

  ErrorTexts retry_naming_r2() const {
    return ErrorTexts{kRetryCategory, "temporarily_unavailable",
                      "rebase target left retained history while it was read: " +
                          base::hex_lower(base::ByteView(r2_.data(), r2_.size())),
                      "Retry after storage is available."};
  }

  std::unique_ptr<ObjectSet> objects_ = std::make_unique<ObjectSet>();
  std::uint64_t remote_a_ = 0;
  std::uint64_t remote_b_ = 0;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  Revision r2_{};
};

TEST_F(TargetCollectionRaceExports, APullWhoseTargetIsCollectedIsARetryAndTheSameSyncThenPulls) {
  hold_b_while_r2_is_collected();
  std::uint32_t outcome = 0;
  EXPECT_EQ(held_sync(b_, &outcome), retry_naming_r2());

  EXPECT_EQ(held_sync(b_, &outcome), ErrorTexts{});
  EXPECT_EQ(outcome, QUORVEL_SYNC_PULLED_V1);
  EXPECT_EQ(query_integers(b_, "SELECT x FROM t ORDER BY x"), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(TargetCollectionRaceExports, AConflictResolutionWhoseTargetIsCollectedIsARetryAndTheSameCallThenResolves) {
  execute(b_, "INSERT INTO t VALUES (100)");
  std::uint32_t outcome = 0;
  ASSERT_EQ(held_sync(b_, &outcome), ErrorTexts{});
  ASSERT_EQ(outcome, QUORVEL_SYNC_CONFLICT_V1);

  hold_b_while_r2_is_collected();
  EXPECT_EQ(held_resolution(b_), retry_naming_r2());

  EXPECT_EQ(held_resolution(b_), ErrorTexts{});
  EXPECT_EQ(query_integers(b_, "SELECT x FROM t ORDER BY x"), (std::vector<std::int64_t>{1, 2, 3, 100}));
  publish(b_);
}

}  // namespace
}  // namespace quorvel::application_abi::object_test
