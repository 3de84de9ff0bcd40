// A writer whose synchronisation failed, through the Application ABI over a host
// bucket kept in memory. B's sync runs while every bucket put answers unavailable
// (a device losing its network mid-upload), then A publishes four revisions and
// collects with keep_last 1 after each: no head swap of B's was ever sent, so B's
// conflict resolution replays its row and B's next sync puts it into the head once.
// When B's head swap itself failed, so that its answer never came back, the
// resolution is refused, and the remediation says what the message says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "object_exports_test_support.h"
#include "support/remote_memory_bucket.h"

namespace quorvel::application_abi::object_test {
namespace {

using test::ErrorTexts;

// One manual synchronisation: its outcome, and the failure's texts when it failed
// (outcome 0 for a failed call).
struct SyncAnswer {
  std::uint32_t outcome = 0;
  ErrorTexts failure;
};

SyncAnswer sync_once(std::uint64_t database) {
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  SyncAnswer answer;
  if (quorvel_database_sync_v1(database, &result, sizeof result, &error) != 0) {
    answer.failure = test::take_error(error);
    return answer;
  }
  answer.outcome = result.outcome;
  if (result.outcome == QUORVEL_SYNC_FAILED_V1) answer.failure = test::take_error(result.error);
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  return answer;
}

// One conflict resolution: its failure's texts, empty when it succeeded.
ErrorTexts resolve(std::uint64_t database) {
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

void collect_keeping_one(std::uint64_t remote) {
  QuorvelRetentionPolicyV1 policy;
  quorvel_retention_policy_init_v1(&policy);
  policy.keep_last = 1;
  policy.collect_at = 2;
  QuorvelCollectionReportV1 report;
  EXPECT_TRUE(succeeds(
      [&](QuorvelErrorV1* error) { return quorvel_remote_collect_v1(remote, &policy, &report, sizeof report, error); }));
}

// The Remote over the memory bucket, closed and released after the Databases.
class MemoryRemote {
 public:
  explicit MemoryRemote(quorvel::testing::MemoryBucket& bucket) : adapter_(bucket.record()) {
    QuorvelRemoteOptionsV1 options;
    quorvel_remote_options_init_v1(&options);
    options.flags = 0;  // no collection behind the test's back
    EXPECT_TRUE(succeeds(
        [&](QuorvelErrorV1* error) { return quorvel_remote_from_storage_v1(&adapter_, &options, &handle_, error); }));
  }
  MemoryRemote(const MemoryRemote&) = delete;
  MemoryRemote& operator=(const MemoryRemote&) = delete;
  ~MemoryRemote() {
    (void)quorvel_remote_close_v1(handle_, nullptr);
    (void)quorvel_remote_release_v1(handle_, nullptr);
  }
  std::uint64_t handle() const { return handle_; }

 private:
  BucketAdapterV1 adapter_;
  std::uint64_t handle_ = 0;
};

// How B's failed sync went wrong.
enum class Failure { PutsUnavailable, SwapUnanswered };

class StrandedWriterExports : public ::testing::Test {
 protected:
  // A publishes its first row, B follows it and inserts its own; B's sync then
  // fails as `failure` says, and A publishes four more revisions, collecting with
  // keep_last 1 after each.
  void strand_b(Failure failure) {
    remote_ = std::make_unique<MemoryRemote>(bucket_);
    a_ = objects_->database("a", remote_->handle());
    ASSERT_NE(a_, 0u);
    execute(a_, "CREATE TABLE t(x INTEGER)");
    execute(a_, "INSERT INTO t VALUES (0)");
    publish(a_);
    b_ = objects_->database("b", remote_->handle());
    ASSERT_NE(b_, 0u);
    ASSERT_EQ(query_integers(b_, "SELECT count(*) FROM t"), std::vector<std::int64_t>{1});
    execute(b_, "INSERT INTO t VALUES (100)");

    if (failure == Failure::PutsUnavailable) {
      bucket_.fail("put", 7, "network lost mid-upload");
    } else {
      bucket_.fail("head_swap", 7, "connection reset during the swap");
    }
    const SyncAnswer failed = sync_once(b_);
    bucket_.clear_fault();
    EXPECT_EQ(failed.failure.code, "temporarily_unavailable");

    for (int i = 1; i <= 4; ++i) {
      execute(a_, "INSERT INTO t VALUES (" + std::to_string(i) + ")");
      publish(a_);
      collect_keeping_one(remote_->handle());
    }
  }
  void TearDown() override {
    objects_.reset();  // the Databases before their Remote
    remote_.reset();
  }

  quorvel::testing::MemoryBucket bucket_;
  std::unique_ptr<MemoryRemote> remote_;
  std::unique_ptr<ObjectSet> objects_ = std::make_unique<ObjectSet>();
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

TEST_F(StrandedWriterExports, AWriterWhoseSyncNeverSentItsSwapReachesTheHeadOnce) {
  strand_b(Failure::PutsUnavailable);
  ASSERT_FALSE(HasFatalFailure());
  const SyncAnswer conflict = sync_once(b_);
  ASSERT_EQ(conflict.outcome, QUORVEL_SYNC_CONFLICT_V1) << conflict.failure;
  ASSERT_EQ(resolve(b_), ErrorTexts{});
  EXPECT_EQ(query_integers(b_, "SELECT count(*) FROM t WHERE x = 100"), std::vector<std::int64_t>{1});
  publish(b_);
  const SyncAnswer pulled = sync_once(a_);
  EXPECT_EQ(pulled.outcome, QUORVEL_SYNC_PULLED_V1) << pulled.failure;
  EXPECT_EQ(query_integers(a_, "SELECT count(*) FROM t WHERE x = 100"), std::vector<std::int64_t>{1});
  EXPECT_EQ(query_integers(a_, "SELECT count(*) FROM t"), std::vector<std::int64_t>{6});
}

TEST_F(StrandedWriterExports, AnUnansweredSwapWhoseHistoryWasCollectedIsRefusedWithTheWayOutItNames) {
  strand_b(Failure::SwapUnanswered);
  ASSERT_FALSE(HasFatalFailure());
  const SyncAnswer conflict = sync_once(b_);
  ASSERT_EQ(conflict.outcome, QUORVEL_SYNC_CONFLICT_V1) << conflict.failure;
  const ErrorTexts expected{
      sdk::application_error_category(sdk::ErrorCategory::Data), "revision_retired",
      "frozen publication left retained history before it was acknowledged; the local rows stay readable: copy the "
      "ones still needed into a database opened on a new local directory, which starts from the current head",
      "Copy the rows still needed into a database opened on a new local directory, which starts from the current "
      "head."};
  EXPECT_EQ(resolve(b_), expected);
  EXPECT_EQ(query_integers(b_, "SELECT count(*) FROM t WHERE x = 100"), std::vector<std::int64_t>{1});
}

}  // namespace
}  // namespace quorvel::application_abi::object_test
