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
#include <vector>

#include "exchange_abi/exchange_abi_test_support.h"
#include "exchange_abi/exchange_handles.h"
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
constexpr char kRecursive[] = "recursive exchange call from a storage callback is refused";
constexpr char kRecursiveClose[] = "recursive close from a storage callback is refused";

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

// Every export that works on an open exchange, by name, with valid outputs.
std::vector<std::pair<std::string, std::function<CallOutcome()>>> middle_exports(std::uint64_t handle,
                                                                                 std::uint64_t token) {
  return {
      {"status", [=] { return exchange_status(handle).call; }},
      {"counters",
       [=] {
         BucketCounterSnapshotV1 counters{};
         return call_export([&](ErrorV1* e) {
           return quorvel_runtime_exchange_bucket_counters_v1(handle, &counters, sizeof counters, e);
         });
       }},
      {"current revision", [=] { return current_revision(handle).call; }},
      {"ensure current",
       [=] { return call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_ensure_current_v1(handle, e); }); }},
      {"execute", [=] { return execute(handle, token).call; }},
      {"execute with uploads", [=] { return execute_with_uploads(handle, token, nullptr).call; }},
      {"collect", [=] { return collect(handle, 1).call; }},
      {"maintain",
       [=] { return call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_maintain_v1(handle, e); }); }},
      {"maintain report", [=] { return maintain_report(handle).call; }},
  };
}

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

// Runs `work` on another thread and gives up the whole test binary when it does not
// finish: a deadlocked export cannot be joined.
void within_watchdog(const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "an exchange call from a storage callback did not return";
    std::_Exit(1);
  }
  done.get();
}

// Every exchange export called from inside one callback of the exchange's own
// bucket; the first callback of `operation` runs them.
struct ReentryProbe {
  explicit ReentryProbe(quorvel::testing::MemoryBucket& bucket, std::string operation)
      : operation(std::move(operation)) {
    bucket.set_hook([this](std::string_view called) {
      if (called != this->operation || fired.exchange(true)) return;
      run();
    });
  }

  void run() {
    std::vector<std::pair<std::string, CallOutcome>> seen;
    for (const auto& [name, call] : middle_exports(handle, token)) seen.emplace_back(name, call());
    seen.emplace_back("close", close_exchange(handle));
    seen.emplace_back("close of no exchange", close_exchange(0));
    seen.emplace_back("release", release_exchange(handle));
    quorvel::testing::MemoryBucket other;
    seen.emplace_back("open with bucket", open_host(other).call);
    seen.emplace_back("open filesystem", open_filesystem("/tmp/never-opened").call);
    std::lock_guard lock(mutex);
    outcomes = std::move(seen);
  }

  std::string operation;
  std::uint64_t handle = 0;
  std::uint64_t token = 0;
  std::atomic<bool> fired{false};
  std::mutex mutex;
  std::vector<std::pair<std::string, CallOutcome>> outcomes;  // guarded by mutex
};

void expect_all_refused(ReentryProbe& probe) {
  std::lock_guard lock(probe.mutex);
  ASSERT_EQ(probe.outcomes.size(), 14u);
  for (const auto& [name, outcome] : probe.outcomes) {
    SCOPED_TRACE(name);
    const bool is_close = name.starts_with("close");
    EXPECT_THAT(outcome, FailsWithCode(kContractViolation, is_close ? kRecursiveClose : kRecursive));
  }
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

}  // namespace
}  // namespace quorvel::exchange_abi::test
