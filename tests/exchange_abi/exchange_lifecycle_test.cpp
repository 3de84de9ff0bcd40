// Close and release of exchange handles: the adapter is closed once, a closed
// exchange refuses every other call, release needs a closed exchange without
// attached sparse sessions, a poisoned lifecycle lock blocks everything, and every
// exchange call made from inside a storage callback of the exchange's own bucket is
// refused at once instead of waiting for the lock its caller holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange_abi/exchange_abi_test_support.h"
#include "exchange_abi/exchange_handles.h"
#include "exchange_abi/reentry_probe.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/token_registries.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/remote_bucket_wrappers.h"
#include "support/temp_dir.h"

namespace quorvel::exchange_abi::test {
namespace {

namespace rt = runtime_abi;

constexpr char kClosed[] = "exchange handle is closed";
constexpr char kReleased[] = "exchange handle is invalid or released";
constexpr char kAttached[] = "exchange handle has an attached sparse session";
constexpr char kPoisoned[] = "exchange lifecycle lock is poisoned";

// Counts the adapter's closes; the first one fails when asked to.
class CloseCountingBucket final : public quorvel::testing::ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;
  std::atomic<int> closes{0};
  bool fail_first_close = false;
  base::Result<> close() override {
    if (closes.fetch_add(1) == 0 && fail_first_close) {
      return base::fail(base::ErrorKind::StorageUnavailable, "bucket close failed");
    }
    return ForwardingBucket::close();
  }
};

// A registered prepared-sync token whose prepared sync is never reached (the calls
// below fail on the exchange first).
struct PlaceholderToken {
  PlaceholderToken() {
    auto registered = rt::prepared_sync_registry().register_entry(rt::PreparedSyncEntry{nullptr, 0});
    EXPECT_TRUE(registered.has_value());
    token = registered.value_or(0);
  }
  ~PlaceholderToken() {
    std::vector<std::uint64_t> tokens{token};
    rt::prepared_sync_registry().remove_many(tokens);
  }
  std::uint64_t token = 0;
};

class ExchangeLifecycleTest : public ::testing::Test {
 protected:
  // An exchange over a filesystem bucket behind a close-counting wrapper.
  std::uint64_t open_counted(bool fail_first_close = false) {
    auto store = storage::filesystem_bucket_open(dir_.path() + "/bucket");
    EXPECT_TRUE(store.has_value());
    bucket_ = std::make_shared<CloseCountingBucket>(
        std::shared_ptr<storage::BucketStorageAdapter>(std::move(*store)));
    bucket_->fail_first_close = fail_first_close;
    rt::ExchangeOptions options;
    auto handle = register_open_exchange(rt::BucketNamespace::filesystem(dir_.path() + "/bucket"), bucket_, options);
    EXPECT_TRUE(handle.has_value());
    return handle.value_or(0);
  }

  rt::RegisteredExchangeRef registered(std::uint64_t handle) {
    auto found = rt::lookup_exchange(handle);
    EXPECT_TRUE(found.has_value());
    return found.value_or(nullptr);
  }

  quorvel::testing::TempDir dir_;
  std::shared_ptr<CloseCountingBucket> bucket_;
  PlaceholderToken token_;
};

TEST_F(ExchangeLifecycleTest, CloseClosesTheAdapterOnceAndAClosedExchangeRefusesEverythingElse) {
  const std::uint64_t handle = open_counted(/*fail_first_close=*/true);
  // The adapter's close error is returned, and the exchange is closed anyway.
  EXPECT_THAT(close_exchange(handle), FailsWithCode(4, "bucket close failed"));
  EXPECT_THAT(close_exchange(handle), Succeeds());
  EXPECT_EQ(bucket_->closes.load(), 1);
  EXPECT_TRUE(registered(handle)->closed());

  for (const auto& [name, call] : middle_exports(handle, token_.token)) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(), FailsWithCode(kContractViolation, kClosed));
  }
  EXPECT_THAT(release_exchange(handle), Succeeds());
  for (const auto& [name, call] : middle_exports(handle, token_.token)) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(), FailsWithCode(kContractViolation, kReleased));
  }
  EXPECT_THAT(close_exchange(handle), FailsWithCode(kContractViolation, kReleased));
  EXPECT_THAT(release_exchange(handle), FailsWithCode(kContractViolation, kReleased));
  EXPECT_THAT(release_exchange(0), FailsWithCode(kContractViolation, "exchange handle must be nonzero"));
  EXPECT_THAT(close_exchange(0), FailsWithCode(kContractViolation, "exchange handle must be nonzero"));
  EXPECT_EQ(bucket_->closes.load(), 1);
}

TEST_F(ExchangeLifecycleTest, ReleaseOfAnOpenExchangeIsRefusedAndChangesNothing) {
  const std::uint64_t handle = open_counted();
  EXPECT_THAT(release_exchange(handle),
              FailsWithCode(kContractViolation, "exchange handle must be closed before release"));
  EXPECT_THAT(exchange_status(handle).call, Succeeds());
  EXPECT_THAT(collect(handle, 1).call, Succeeds());
  EXPECT_EQ(bucket_->closes.load(), 0);
  close_and_release(handle);
}

TEST_F(ExchangeLifecycleTest, AttachedSparseSessionsBlockCloseAndRelease) {
  const std::uint64_t handle = open_counted();
  rt::RegisteredExchangeRef exchange = registered(handle);
  {
    auto attachment = rt::attach_exchange(handle);
    ASSERT_TRUE(attachment.has_value());
    EXPECT_EQ(exchange->attached_sessions(), 1u);
    EXPECT_EQ(attachment->exchange()->read_concurrency(), 16u);
    EXPECT_THAT(close_exchange(handle), FailsWithCode(kContractViolation, kAttached));
    EXPECT_THAT(release_exchange(handle), FailsWithCode(kContractViolation, kAttached));
    EXPECT_FALSE(exchange->closed());
    EXPECT_THAT(exchange_status(handle).call, Succeeds());
    EXPECT_EQ(bucket_->closes.load(), 0);
  }
  EXPECT_EQ(exchange->attached_sessions(), 0u);

  // The count cannot wrap: at its maximum the attachment fails and nothing changes.
  rt::set_attached_sessions_for_testing(*exchange, std::numeric_limits<std::uint64_t>::max());
  auto exhausted = rt::attach_exchange(handle);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind, base::ErrorKind::InternalFailure);
  EXPECT_EQ(exhausted.error().message, "exchange attachment count is exhausted");
  EXPECT_EQ(exchange->attached_sessions(), std::numeric_limits<std::uint64_t>::max());
  rt::set_attached_sessions_for_testing(*exchange, 0);

  EXPECT_THAT(close_exchange(handle), Succeeds());
  auto late = rt::attach_exchange(handle);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, kClosed);
  // A closed exchange with an attachment (taken before close) is not released either.
  rt::set_attached_sessions_for_testing(*exchange, 1);
  EXPECT_THAT(release_exchange(handle), FailsWithCode(kContractViolation, kAttached));
  rt::set_attached_sessions_for_testing(*exchange, 0);
  EXPECT_THAT(release_exchange(handle), Succeeds());
}

TEST_F(ExchangeLifecycleTest, APoisonedLifecycleLockFailsEveryCall) {
  const std::uint64_t handle = open_counted();
  registered(handle)->lifecycle_mutex().mark_poisoned();
  for (const auto& [name, call] : middle_exports(handle, token_.token)) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(), FailsWithCode(kInternalFailure, kPoisoned));
  }
  EXPECT_THAT(close_exchange(handle), FailsWithCode(kInternalFailure, kPoisoned));
  EXPECT_THAT(release_exchange(handle), FailsWithCode(kInternalFailure, kPoisoned));
  EXPECT_EQ(bucket_->closes.load(), 0);
}

TEST_F(ExchangeLifecycleTest, EveryExchangeCallFromInsideAStorageCallbackIsRefusedAtOnce) {
  // Each of these reads the head cell on the calling thread with the lifecycle lock
  // held (the callbacks on worker threads: the execute tests).
  const std::vector<std::pair<std::string, std::function<CallOutcome(std::uint64_t)>>> triggers{
      {"current revision", [](std::uint64_t h) { return current_revision(h).call; }},
      {"ensure current",
       [](std::uint64_t h) {
         return call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_ensure_current_v1(h, e); });
       }},
      {"collect", [](std::uint64_t h) { return collect(h, 1).call; }},
  };
  for (const auto& [name, trigger] : triggers) {
    SCOPED_TRACE(name);
    quorvel::testing::MemoryBucket bucket;
    ReentryProbe probe(bucket, "head_get");
    const OpenOutcome opened = open_host(bucket);
    ASSERT_THAT(opened.call, Succeeds());
    probe.handle = opened.handle;
    probe.token = token_.token;
    within_watchdog([&] { EXPECT_THAT(trigger(opened.handle), Succeeds()); });
    expect_all_refused(probe);
    bucket.set_hook(nullptr);
    close_and_release(opened.handle);
  }
}

TEST_F(ExchangeLifecycleTest, CallsOnOneExchangeFromManyThreadsRunOneAtATimeUntilClose) {
  quorvel::testing::MemoryBucket bucket;
  const OpenOutcome opened = open_host(bucket, retention_options(1, 2));
  ASSERT_THAT(opened.call, Succeeds());
  std::atomic<bool> closed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // status, counters, current revision, collect, maintain report
        constexpr std::size_t kPicks[] = {0, 1, 2, 6, 8};
        const auto calls = middle_exports(opened.handle, token_.token);
        const CallOutcome outcome = calls[kPicks[static_cast<std::size_t>(t + i) % 5]].second();
        // Before the close every call succeeds; after it, each is refused.
        if (outcome.returned != 0) {
          EXPECT_THAT(outcome, FailsWithCode(kContractViolation, kClosed));
          EXPECT_TRUE(closed.load());
        }
      }
    });
  }
  std::this_thread::yield();
  closed.store(true);
  EXPECT_THAT(close_exchange(opened.handle), Succeeds());
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(release_exchange(opened.handle), Succeeds());
}

}  // namespace
}  // namespace quorvel::exchange_abi::test
