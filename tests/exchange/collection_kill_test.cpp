// A collector process killed inside its cleaning tenure, at several points: just
// before its claim is sent, right after the claim landed, while listing, in the
// middle of the deletions and just before the reopen. Nobody calls the recovery:
// another client's head read refuses the tenure while it is young, takes it over
// once it has seen it for the takeover time (a fake boot clock moves it there),
// and the next collection runs to its end on a history that still verifies.
//
// Each case forks a child that collects through a bucket which SIGKILLs the child
// at its kill point (on the thread that reaches it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exchange/cleaning_tenure.h"
#include "exchange/collection.h"
#include "exchange/exchange_test_support.h"
#include "exchange/retained_reads.h"
#include "support/remote_bucket_wrappers.h"
#include "support/remote_collection_publisher.h"
#include "support/result_matchers.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace collection_kill_test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::ForwardingBucket;
using quorvel::testing::IsOk;
using testing::counted_reader;
using testing::fixture_must;
using testing::make_fixture;

constexpr std::uint64_t kSecond = 1'000'000'000;

enum class KillPoint { BeforeClaim, AfterClaim, WhileListing, MidDeletion, BeforeReopen };

// Kills the process at its kill point: the first head swap (the claim) before or
// after it reaches the store, the first listing, the third delete, or the second
// head swap (the reopen) before it reaches the store.
class KillingBucket final : public ForwardingBucket {
 public:
  KillingBucket(std::shared_ptr<storage::BucketStorageAdapter> target, KillPoint point)
      : ForwardingBucket(std::move(target)), point_(point) {}

  base::Result<bool> head_swap(std::optional<base::ByteView> expected, base::ByteView new_bytes) override {
    const std::uint64_t number = ++swaps_;
    if ((number == 1 && point_ == KillPoint::BeforeClaim) || (number == 2 && point_ == KillPoint::BeforeReopen)) {
      ::raise(SIGKILL);
    }
    base::Result<bool> swapped = ForwardingBucket::head_swap(expected, new_bytes);
    if (number == 1 && point_ == KillPoint::AfterClaim) ::raise(SIGKILL);
    return swapped;
  }
  base::Result<std::vector<values::BucketKey>> list(const values::BucketKeyPrefix& prefix) override {
    if (point_ == KillPoint::WhileListing) ::raise(SIGKILL);
    return ForwardingBucket::list(prefix);
  }
  base::Result<> delete_object(const values::BucketKey& key) override {
    if (++deletes_ == 3 && point_ == KillPoint::MidDeletion) ::raise(SIGKILL);
    return ForwardingBucket::delete_object(key);
  }

 private:
  const KillPoint point_;
  std::atomic<std::uint64_t> swaps_{0};
  std::atomic<std::uint64_t> deletes_{0};
};

class ManualBootClock final : public platform::Clock {
 public:
  std::uint64_t monotonic_nanos() override { return now_.load(); }
  std::uint64_t unix_millis() override { return 0; }
  std::uint64_t boot_nanos() override { return now_.load(); }
  void advance(std::uint64_t nanos) { now_.fetch_add(nanos); }

 private:
  std::atomic<std::uint64_t> now_{kSecond};
};

values::Head head_of(storage::BucketStorageAdapter& bucket) {
  return fixture_must(values::wire_to_runtime(values::decode_head(fixture_must(bucket.head_get()))));
}

TEST(CollectionKillTest, ACollectorKilledInsideItsTenureIsTakenOverWithoutARecoveryCall) {
  struct Case {
    const char* name;
    KillPoint point;
    bool tenure_left;  // the kill leaves the head cleaning
  };
  const Case cases[] = {
      {"before the claim is sent", KillPoint::BeforeClaim, false},
      {"right after the claim landed", KillPoint::AfterClaim, true},
      {"while listing", KillPoint::WhileListing, true},
      {"in the middle of the deletions", KillPoint::MidDeletion, true},
      {"just before the reopen", KillPoint::BeforeReopen, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quorvel::testing::FixtureKey key = quorvel::testing::fixture_key(23);
    auto fixture = make_fixture({.revisions = 6, .pages = 6, .changed_pages = 3, .key = key});
    const values::Head before = fixture->head();

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      auto killing = std::make_shared<KillingBucket>(fixture->bucket(), c.point);
      auto reader = counted_reader(*fixture, killing);
      auto report = collect_bucket(reader.reader, 2, false);
      ::_exit(report ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    auto clock = std::make_shared<ManualBootClock>();
    const ScopedCleaningTenureSettings settings({.bound_nanos = 10 * kSecond, .takeover_nanos = 30 * kSecond,
                                                 .clock = clock});
    const values::Head left = head_of(*fixture->bucket());
    EXPECT_EQ(left.state, c.tenure_left ? values::HeadState::Cleaning : values::HeadState::Open);
    EXPECT_EQ(left.revision, before.revision);

    // Another client, as a new Database's open reads the head.
    auto other = counted_reader(*fixture);
    if (c.tenure_left) {
      EXPECT_THAT(resolve_remote_head_snapshot(other.reader),
                  FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(30 * kSecond)));
      clock->advance(29 * kSecond);
      EXPECT_THAT(resolve_remote_head_snapshot(other.reader),
                  FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kSecond)));
      clock->advance(kSecond);
    }
    auto snapshot = resolve_remote_head_snapshot(other.reader);
    ASSERT_THAT(snapshot, IsOk());
    ASSERT_TRUE(snapshot->has_value());
    EXPECT_EQ((*snapshot)->head.state, values::HeadState::Open);
    EXPECT_EQ((*snapshot)->head.revision, before.revision);
    EXPECT_EQ((*snapshot)->head.epoch, c.tenure_left ? before.epoch + 1 : before.epoch);

    // The next collection goes on from wherever the killed one stopped.
    auto collected = collect_bucket(other.reader, 2, false);
    ASSERT_THAT(collected, IsOk());
    EXPECT_FALSE(collected->deferred);
    EXPECT_EQ(collected->floor_after, std::optional(fixture->revision(fixture->head_index() - 1).digest));
    auto audit = quorvel::testing::audit_bucket(fixture->bucket(), key);
    ASSERT_TRUE(audit.has_value()) << base::to_string(audit.error());
    EXPECT_EQ(audit->retained_revisions, 2u);
  }
}

}  // namespace
}  // namespace collection_kill_test
}  // namespace quorvel::exchange
