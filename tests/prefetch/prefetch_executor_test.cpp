// The prefetch worker pool when memory runs out while it grows: a failed allocation
// while starting a worker is a refused start (a smaller pool, or "could not start"
// when none runs), the worker registry stays usable, and shutdown joins every
// worker that did start.
#include "prefetch/prefetch_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "prefetch/coordinator_test_support.h"
#include "support/allocation_faults.h"
#include "support/child_process.h"

namespace quorvel::prefetch {
namespace {

// Starts named threads and counts those running.
platform::ThreadSpawner live_counting_spawner(const std::shared_ptr<std::atomic<int>>& live) {
  return [live](const std::string& name, platform::ThreadBody body) -> platform::IoResult<std::thread> {
    auto started = platform::start_named_thread(name, [live, body = std::move(body)]() mutable {
      body();
      --*live;
    });
    if (started) ++*live;
    return started;
  };
}

std::string sweep_worker_starts() {
  const std::string refused = std::string("native prefetch worker could not start: ") + std::strerror(ENOMEM);
  for (std::uint64_t nth = 1; nth < 1000; ++nth) {
    const std::string at = "allocation " + std::to_string(nth) + ": ";
    auto live = std::make_shared<std::atomic<int>>(0);
    auto state = std::make_shared<PrefetchCoordinatorState>(
        testing::make_runtime({}, std::make_shared<testing::PolicyScript>()));
    auto executor = std::make_shared<PrefetchExecutor>(PrefetchExecutor::Config{
        .bucket = nullptr,
        .key = std::nullopt,
        .coordinator = state,
        .clock = nullptr,
        .spawner = live_counting_spawner(live),
        .installer = nullptr,
        .installer_token = 0,
    });
    base::Result<> ensured;
    bool fired = false;
    try {
      quorvel::testing::FailingAllocation fault(nth);
      ensured = executor->ensure_workers(4);
      fired = fault.fired();
    } catch (const std::bad_alloc&) {
      return at + "the start threw";
    }
    if (ensured && executor->worker_count() == 0) return at + "no worker and no error";
    if (!ensured && ensured.error().message != refused) return at + ensured.error().message;
    // The registry still works: the pool grows to its size.
    if (auto again = executor->ensure_workers(4); !again) return at + "afterwards: " + again.error().message;
    if (executor->worker_count() != 4) return at + "afterwards " + std::to_string(executor->worker_count()) + " workers";
    if (auto shut = executor->shutdown(); !shut) return at + "shutdown: " + shut.error().message;
    if (*live != 0) return at + std::to_string(live->load()) + " workers left running";
    if (!fired) return {};
  }
  return "the starts never stopped allocating";
}

// In a child: a started thread dropped while the start unwinds ends the process.
TEST(PrefetchExecutorStartTest, AFailedAllocationWhileGrowingThePoolIsARefusedStart) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  EXPECT_EQ(quorvel::testing::run_in_child(sweep_worker_starts), "");
}

}  // namespace
}  // namespace quorvel::prefetch
