// The time limits of a cleaning tenure: a client that meets a cleaning head refuses
// it while it is young and takes it over once it has seen the same bytes for the
// takeover time; a collector stops at its bound, hands the head back and reports
// deferred with what it did, and the next collection goes on. Every time is read
// from a fake boot clock that the tests (or the bucket's operations) move.
#include "exchange/cleaning_tenure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/collection.h"
#include "exchange/exchange_test_support.h"
#include "exchange/retained_reads.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/remote_bucket_wrappers.h"
#include "support/remote_collection_publisher.h"
#include "support/result_matchers.h"
#include "values/bucket_keys.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace tenure_test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::RemoteFixture;
using testing::counted_reader;
using testing::fixture_must;
using testing::make_fixture;

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kBound = 10 * kSecond;
constexpr std::uint64_t kTakeover = 30 * kSecond;

class FakeBootClock final : public platform::Clock {
 public:
  std::uint64_t monotonic_nanos() override { return now_.load(); }
  std::uint64_t unix_millis() override { return 0; }
  std::uint64_t boot_nanos() override { return now_.load(); }
  void advance(std::uint64_t nanos) { now_.fetch_add(nanos); }

 private:
  std::atomic<std::uint64_t> now_{5 * kSecond};
};

// A bucket whose reads, listings and deletes take the time the test gives them on
// the fake clock.
class SlowBucket final : public quorvel::testing::ForwardingBucket {
 public:
  SlowBucket(std::shared_ptr<storage::BucketStorageAdapter> target, std::shared_ptr<FakeBootClock> clock)
      : ForwardingBucket(std::move(target)), clock_(std::move(clock)) {}
  std::atomic<std::uint64_t> get_nanos{0};
  std::atomic<std::uint64_t> list_nanos{0};
  std::atomic<std::uint64_t> delete_nanos{0};

  base::Result<base::Bytes> get(const values::BucketKey& key) override {
    clock_->advance(get_nanos.load());
    return ForwardingBucket::get(key);
  }
  base::Result<std::vector<values::BucketKey>> list(const values::BucketKeyPrefix& prefix) override {
    clock_->advance(list_nanos.load());
    return ForwardingBucket::list(prefix);
  }
  base::Result<> delete_object(const values::BucketKey& key) override {
    clock_->advance(delete_nanos.load());
    return ForwardingBucket::delete_object(key);
  }

 private:
  std::shared_ptr<FakeBootClock> clock_;
};

class CleaningTenureTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBootClock> clock_ = std::make_shared<FakeBootClock>();
  ScopedCleaningTenureSettings settings_{{.bound_nanos = kBound, .takeover_nanos = kTakeover, .clock = clock_}};
};

values::Head read_head(storage::BucketStorageAdapter& bucket) {
  const base::Bytes bytes = fixture_must(bucket.head_get());
  return fixture_must(values::wire_to_runtime(values::decode_head(bytes)));
}

// The fixture's head put into a cleaning tenure at `epoch`, as a collector's claim
// would; returns the bytes.
base::Bytes claim_head(RemoteFixture& fixture, std::uint64_t epoch) {
  values::Head head = fixture.head();
  head.state = values::HeadState::Cleaning;
  head.epoch = epoch;
  base::Bytes bytes = fixture_must(values::wire_to_runtime(values::encode_head(head)));
  fixture_must(fixture.set_head_bytes(bytes));
  return bytes;
}

std::string refusal(std::uint64_t seconds) { return cleaning_tenure_message(seconds * kSecond); }

TEST(CleaningTenureMessageTest, SaysWhenTheHeadIsTakenOverInWholeSecondsRoundedUp) {
  EXPECT_EQ(cleaning_tenure_message(0),
            "remote head is in a cleaning tenure; a collection is running, or its collector stopped: it is "
            "taken over after 1 s");
  EXPECT_EQ(cleaning_tenure_message(1), refusal(1));
  EXPECT_EQ(cleaning_tenure_message(30 * kSecond), refusal(30));
  EXPECT_EQ(cleaning_tenure_message(30 * kSecond + 1), refusal(31));
  EXPECT_EQ(cleaning_tenure_settings().takeover_nanos, kCleaningTenureTakeoverNanos);
  EXPECT_GT(kCleaningTenureTakeoverNanos, kCleaningTenureBoundNanos);
}

TEST_F(CleaningTenureTest, AYoungTenureIsRefusedWithTheTimeLeftAndAnOldOneTakenOver) {
  auto fixture = make_fixture({.revisions = 2});
  const base::Bytes cleaning = claim_head(*fixture, 4);
  const std::shared_ptr<storage::BucketStorageAdapter> bucket = fixture->bucket();
  const values::Head head = read_head(*bucket);

  EXPECT_THAT(meet_cleaning_head(bucket, cleaning, head), FailsWith(ErrorKind::SyncDeferred, refusal(30)));
  clock_->advance(12 * kSecond + kSecond / 2);
  EXPECT_THAT(meet_cleaning_head(bucket, cleaning, head), FailsWith(ErrorKind::SyncDeferred, refusal(18)));
  clock_->advance(17 * kSecond);
  EXPECT_THAT(meet_cleaning_head(bucket, cleaning, head), FailsWith(ErrorKind::SyncDeferred, refusal(1)));
  EXPECT_EQ(fixture_must(bucket->head_get()), cleaning);

  clock_->advance(kSecond / 2);
  ASSERT_THAT(meet_cleaning_head(bucket, cleaning, head), IsOk());
  const values::Head reopened = read_head(*bucket);
  EXPECT_EQ(reopened.state, values::HeadState::Open);
  EXPECT_EQ(reopened.epoch, 5u);
  EXPECT_EQ(reopened.revision, fixture->head().revision);
}

TEST_F(CleaningTenureTest, TheCountStartsAgainForOtherBytesAndOnAnotherAdapter) {
  auto fixture = make_fixture({.revisions = 2});
  const base::Bytes first = claim_head(*fixture, 1);
  const std::shared_ptr<storage::BucketStorageAdapter> bucket = fixture->bucket();
  EXPECT_THAT(meet_cleaning_head(bucket, first, read_head(*bucket)), FailsWith(ErrorKind::SyncDeferred, refusal(30)));
  clock_->advance(20 * kSecond);

  // Another adapter of the same bucket directory has not seen anything yet.
  std::shared_ptr<storage::BucketStorageAdapter> other =
      fixture_must(storage::filesystem_bucket_open(fixture->root() + "/bucket"));
  EXPECT_THAT(meet_cleaning_head(other, first, read_head(*other)), FailsWith(ErrorKind::SyncDeferred, refusal(30)));

  // A later tenure (another collector's claim) is counted from its own first sighting.
  const base::Bytes second = claim_head(*fixture, 2);
  EXPECT_THAT(meet_cleaning_head(bucket, second, read_head(*bucket)),
              FailsWith(ErrorKind::SyncDeferred, refusal(30)));
  clock_->advance(20 * kSecond);
  EXPECT_THAT(meet_cleaning_head(bucket, second, read_head(*bucket)),
              FailsWith(ErrorKind::SyncDeferred, refusal(10)));
  EXPECT_EQ(fixture_must(bucket->head_get()), second);
}

TEST_F(CleaningTenureTest, ATakeoverFromBytesTheHeadNoLongerHoldsChangesNothing) {
  auto fixture = make_fixture({.revisions = 2});
  const base::Bytes cleaning = claim_head(*fixture, 3);
  const std::shared_ptr<storage::BucketStorageAdapter> bucket = fixture->bucket();
  const values::Head head = read_head(*bucket);
  EXPECT_THAT(meet_cleaning_head(bucket, cleaning, head), FailsWith(ErrorKind::SyncDeferred, refusal(30)));
  clock_->advance(kTakeover);
  // The collector reopened the head meanwhile.
  values::Head open = head;
  open.state = values::HeadState::Open;
  open.epoch = 4;
  const base::Bytes open_bytes = fixture_must(values::wire_to_runtime(values::encode_head(open)));
  fixture_must(fixture->set_head_bytes(open_bytes));
  EXPECT_THAT(meet_cleaning_head(bucket, cleaning, head), IsOk());
  EXPECT_EQ(fixture_must(bucket->head_get()), open_bytes);
}

TEST_F(CleaningTenureTest, AHeadSnapshotTakesOverAnOldTenureAndReadsTheReopenedHead) {
  auto fixture = make_fixture({.revisions = 2});
  claim_head(*fixture, 7);
  auto counted = counted_reader(*fixture);
  EXPECT_THAT(resolve_remote_head_snapshot(counted.reader), FailsWith(ErrorKind::SyncDeferred, refusal(30)));
  clock_->advance(kTakeover);
  auto snapshot = resolve_remote_head_snapshot(counted.reader);
  ASSERT_THAT(snapshot, IsOk());
  ASSERT_TRUE(snapshot->has_value());
  EXPECT_EQ((*snapshot)->head.state, values::HeadState::Open);
  EXPECT_EQ((*snapshot)->head.epoch, 8u);
  EXPECT_EQ((*snapshot)->head.revision, fixture->head().revision);
}

TEST_F(CleaningTenureTest, ACollectionTakesOverAnOldTenureAndCollects) {
  auto fixture = make_fixture({.revisions = 4, .pages = 3});
  claim_head(*fixture, 2);
  auto counted = counted_reader(*fixture);
  std::string young;
  auto deferred = collect_bucket(counted.reader, 1, false, &young);
  ASSERT_THAT(deferred, IsOk());
  EXPECT_TRUE(deferred->deferred);
  EXPECT_EQ(young, refusal(30));
  EXPECT_EQ(read_head(*fixture->bucket()).state, values::HeadState::Cleaning);

  clock_->advance(kTakeover);
  std::string none;
  auto collected = collect_bucket(counted.reader, 1, false, &none);
  ASSERT_THAT(collected, IsOk());
  EXPECT_FALSE(collected->deferred);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(collected->floor_after, std::optional(fixture->head().revision));
  EXPECT_GT(collected->deleted_objects, 0u);
  const values::Head head = read_head(*fixture->bucket());
  EXPECT_EQ(head.state, values::HeadState::Open);
  EXPECT_EQ(head.epoch, 4u);  // taken over at 3, then this collection's own tenure ended at 4
}

// --- the collector's bound ------------------------------------------------------

struct SlowStep {
  const char* name;
  std::uint64_t get_nanos = 0;
  std::uint64_t list_nanos = 0;
  std::uint64_t delete_nanos = 0;
  bool floor_moved = false;
  std::uint64_t deleted = 0;
};

TEST_F(CleaningTenureTest, ACollectorPastItsBoundHandsTheHeadBackAndTheNextCollectionGoesOn) {
  const SlowStep steps[] = {
      // Reading the retained revisions takes past the bound: nothing moves.
      {.name = "slow revision reads", .get_nanos = 6 * kSecond},
      // The listing takes past the bound: the floor moved, nothing deleted.
      {.name = "slow listing", .list_nanos = 3 * kSecond, .floor_moved = true},
      // Each delete takes a second: the bound is passed after the eleventh.
      {.name = "slow deletes", .delete_nanos = kSecond, .floor_moved = true, .deleted = 11},
  };
  for (const SlowStep& step : steps) {
    SCOPED_TRACE(step.name);
    auto fixture = make_fixture(
        {.revisions = 12, .pages = 8, .changed_pages = 4, .key = quorvel::testing::fixture_key(9)});
    const values::Head before = fixture->head();
    auto slow = std::make_shared<SlowBucket>(fixture->bucket(), clock_);
    slow->get_nanos = step.get_nanos;
    slow->list_nanos = step.list_nanos;
    slow->delete_nanos = step.delete_nanos;
    auto counted = counted_reader(*fixture, slow);
    auto report = collect_bucket(counted.reader, 1, false);
    ASSERT_THAT(report, IsOk());
    EXPECT_TRUE(report->deferred);
    EXPECT_EQ(report->deleted_objects, step.deleted);
    EXPECT_EQ(report->floor_after,
              step.floor_moved ? std::optional(before.revision) : report->floor_before);
    // The head is handed back: open, the same revision, epoch raised.
    values::Head head = read_head(*fixture->bucket());
    EXPECT_EQ(head.state, values::HeadState::Open);
    EXPECT_EQ(head.epoch, before.epoch + 1);
    EXPECT_EQ(report->head_epoch, before.epoch + 1);

    // A collection at ordinary speed finishes the work and the history verifies.
    slow->get_nanos = 0;
    slow->list_nanos = 0;
    slow->delete_nanos = 0;
    auto rest = collect_bucket(counted.reader, 1, false);
    ASSERT_THAT(rest, IsOk());
    EXPECT_FALSE(rest->deferred);
    EXPECT_EQ(rest->floor_after, std::optional(before.revision));
    auto audit = quorvel::testing::audit_bucket(fixture->bucket(), *fixture->options().key);
    EXPECT_TRUE(audit.has_value()) << base::to_string(audit.error());
  }
}

}  // namespace
}  // namespace tenure_test
}  // namespace quorvel::exchange
