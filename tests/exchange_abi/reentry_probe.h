// Probes of the exchange exports used by several test files: every export that
// works on an open exchange (by name, with valid outputs), a watchdog that ends the
// test binary when a call does not return, and a probe that calls every exchange
// export from inside the first callback of one bucket operation.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange_abi/exchange_abi_test_support.h"
#include "support/remote_memory_bucket.h"

namespace quorvel::exchange_abi::test {

inline constexpr char kRecursive[] = "recursive exchange call from a storage callback is refused";
inline constexpr char kRecursiveClose[] = "recursive close from a storage callback is refused";

// Every export that works on an open exchange, by name, with valid outputs.
inline std::vector<std::pair<std::string, std::function<CallOutcome()>>> middle_exports(std::uint64_t handle,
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

// Runs `work` on another thread and gives up the whole test binary when it does not
// finish: a deadlocked export cannot be joined.
inline void within_watchdog(const std::function<void()>& work) {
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

inline void expect_all_refused(ReentryProbe& probe) {
  std::lock_guard lock(probe.mutex);
  ASSERT_EQ(probe.outcomes.size(), 14u);
  for (const auto& [name, outcome] : probe.outcomes) {
    SCOPED_TRACE(name);
    const bool is_close = name.starts_with("close");
    EXPECT_THAT(outcome, FailsWithCode(kContractViolation, is_close ? kRecursiveClose : kRecursive));
  }
}

}  // namespace quorvel::exchange_abi::test
