// A collection's cleaning tenure as the SDK meets it, with no recovery call: a new
// Database's open waits for a running collection and takes over the tenure of one
// whose collector stopped once the takeover time has passed; a manual sync and a
// conflict resolution refuse a young tenure with temporarily_unavailable and a
// message that says when it is taken over, and go through once that time has
// passed. The times run on a fake
// boot clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "exchange/cleaning_tenure.h"
#include "open_test_support.h"
#include "sdk/conflict_resolution.h"
#include "sdk/database_sync.h"
#include "storage/filesystem_bucket_storage.h"
#include "values/bucket_records.h"
#include "values/wire_error.h"

namespace quorvel::sdk::open_test {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

// A boot clock that moves only when told to, or by `step` at every read.
class SteppingBootClock final : public platform::Clock {
 public:
  std::uint64_t monotonic_nanos() override { return now_.load(); }
  std::uint64_t unix_millis() override { return 0; }
  std::uint64_t boot_nanos() override { return now_.fetch_add(step.load()); }
  void advance(std::uint64_t nanos) { now_.fetch_add(nanos); }
  std::atomic<std::uint64_t> step{0};

 private:
  std::atomic<std::uint64_t> now_{kSecond};
};

// The head cell decoded (a failure throws, which fails the test).
values::Head read_head(storage::BucketStorageAdapter& bucket) {
  return values::wire_to_runtime(values::decode_head(bucket.head_get().value())).value();
}

// Puts the bucket's head into a cleaning tenure, as a collector that then died.
values::Head abandon_tenure(storage::BucketStorageAdapter& bucket) {
  const base::Bytes open = *bucket.head_get();
  values::Head cleaning = read_head(bucket);
  cleaning.state = values::HeadState::Cleaning;
  const base::Bytes bytes = *values::wire_to_runtime(values::encode_head(cleaning));
  EXPECT_TRUE(*bucket.head_swap(base::ByteView(open), bytes));
  return cleaning;
}

class OpenCleaningTenureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(remote_.remote);
    auto a = open_database(dir_.file("a"), remote_.remote.get(), manual_options());
    ASSERT_THAT(a, SdkOk());
    a_ = *a;
    ASSERT_THAT(execute(*a_, "CREATE TABLE t(id INTEGER PRIMARY KEY)"), SdkOk());
    ASSERT_TRUE(publish(*a_).has_value());
    auto bucket = storage::filesystem_bucket_open(remote_.bucket());
    ASSERT_TRUE(bucket.has_value());
    bucket_ = std::move(*bucket);
  }

  std::shared_ptr<SteppingBootClock> clock_ = std::make_shared<SteppingBootClock>();
  exchange::ScopedCleaningTenureSettings settings_{
      {.bound_nanos = 10 * kSecond, .takeover_nanos = 30 * kSecond, .clock = clock_}};
  TestRemote remote_{[] {
    RemoteOptions options;
    options.retention = std::nullopt;
    return options;
  }()};
  ::quorvel::testing::TempDir dir_;
  std::shared_ptr<Database> a_;
  std::unique_ptr<storage::FilesystemBucketStorage> bucket_;
};

TEST_F(OpenCleaningTenureTest, ANewDatabaseWaitsForTheTenureAndTakesOverOneWhoseCollectorStopped) {
  const values::Head cleaning = abandon_tenure(*bucket_);
  // Every read of the boot clock is 40 s later than the one before: the open's
  // first attempt sees the tenure, the next one finds it older than the takeover.
  clock_->step = 40 * kSecond;
  auto b = open_database(dir_.file("b"), remote_.remote.get(), manual_options());
  ASSERT_THAT(b, SdkOk());
  const values::Head head = read_head(*bucket_);
  EXPECT_EQ(head.state, values::HeadState::Open);
  EXPECT_EQ(head.epoch, cleaning.epoch + 1);
  EXPECT_EQ(head.revision, cleaning.revision);
  EXPECT_THAT(execute(**b, "INSERT INTO t VALUES (1)"), SdkOk());
  EXPECT_TRUE(publish(**b).has_value());
}

TEST_F(OpenCleaningTenureTest, ASyncRefusesAYoungTenureSayingWhenAndGoesThroughOnceItIsTakenOver) {
  abandon_tenure(*bucket_);
  ASSERT_THAT(execute(*a_, "INSERT INTO t VALUES (2)"), SdkOk());
  auto refused = synchronize_database(*a_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, error_code::kTemporarilyUnavailable);
  EXPECT_EQ(refused.error().message, exchange::cleaning_tenure_message(30 * kSecond));

  clock_->advance(29 * kSecond);
  refused = synchronize_database(*a_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, exchange::cleaning_tenure_message(kSecond));

  clock_->advance(kSecond);
  auto synced = synchronize_database(*a_);
  ASSERT_THAT(synced, SdkOk());
  EXPECT_TRUE(std::holds_alternative<SyncPublished>(*synced));
  EXPECT_EQ(read_head(*bucket_).state, values::HeadState::Open);
}

TEST_F(OpenCleaningTenureTest, AConflictResolutionRefusesAYoungTenureAndTakesOverAnOldOne) {
  auto b = open_database(dir_.file("b"), remote_.remote.get(), manual_options());
  ASSERT_THAT(b, SdkOk());
  ASSERT_THAT(execute(*a_, "INSERT INTO t VALUES (3)"), SdkOk());
  ASSERT_TRUE(publish(*a_).has_value());
  ASSERT_THAT(execute(**b, "INSERT INTO t VALUES (4)"), SdkOk());
  auto conflict = synchronize_database(**b);
  ASSERT_THAT(conflict, SdkOk());
  ASSERT_TRUE(std::holds_alternative<SyncConflict>(*conflict));

  const values::Head cleaning = abandon_tenure(*bucket_);
  auto refused = resolve_conflict(**b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, error_code::kTemporarilyUnavailable);
  EXPECT_EQ(refused.error().message, exchange::cleaning_tenure_message(30 * kSecond));

  clock_->advance(30 * kSecond);
  auto resolved = resolve_conflict(**b);
  ASSERT_THAT(resolved, SdkOk());
  EXPECT_TRUE(resolved->quarantined.empty());
  const values::Head head = read_head(*bucket_);
  EXPECT_EQ(head.state, values::HeadState::Open);
  EXPECT_EQ(head.epoch, cleaning.epoch + 1);
  auto published = synchronize_database(**b);
  ASSERT_THAT(published, SdkOk());
  EXPECT_TRUE(std::holds_alternative<SyncPublished>(*published));
}

}  // namespace
}  // namespace quorvel::sdk::open_test
