// The automatic-sync driver when memory runs out: a start that fails for want of
// memory leaves no driver registered for its session, a cycle that runs out of
// memory costs that cycle only, and a worker that runs out of memory while it ends
// (after a panic) still ends its driver as failed instead of ending the process.
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "sdk/auto_sync_driver_test_support.h"
#include "support/allocation_faults.h"
#include "support/child_process.h"

namespace quorvel::sdk::test {
namespace {

constexpr std::uint64_t kFaultSession = 0x5E55'0000'00F1ull;
constexpr std::uint64_t kWorkerFaultSession = 0x5E55'0000'00F2ull;
constexpr std::uint64_t kRetrySession = 0x5E55'0000'00F3ull;

// Stops and releases `driver`: empty when both succeed (a stop may report the
// worker's panic).
std::string stop_and_release_after_fault(std::uint64_t driver) {
  if (auto stopped = auto_sync_driver_stop(driver);
      !stopped && stopped.error().message != "automatic-sync driver worker panicked while stopping") {
    return "stop: " + stopped.error().message;
  }
  if (auto released = auto_sync_driver_release(driver); !released) return "release: " + released.error().message;
  return {};
}

// Each allocation of a start fails once in turn: the start succeeds, fails, or
// throws std::bad_alloc, and the session can always get a driver afterwards.
TEST(AutoSyncDriverFaultTest, AStartThatRunsOutOfMemoryRegistersNothing) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  Watchdog watchdog;
  auto runtime = std::make_shared<ScriptedRuntime>();
  for (std::uint64_t nth = 1; nth < 1000; ++nth) {
    SCOPED_TRACE(nth);
    base::Result<std::uint64_t> started = 0;
    bool fired = false;
    // As an export's boundary does: a failed allocation's poisoning is forgiven.
    base::begin_boundary_call();
    try {
      quorvel::testing::FailingAllocation fault(nth);
      started = auto_sync_driver_start(kFaultSession, {}, runtime, AutoSyncDriverOwner::kApplication);
      fired = fault.fired();
    } catch (const std::bad_alloc&) {
      base::forgive_out_of_memory_poisoning();
      started = base::fail(ErrorKind::InternalFailure, "out of memory");
      fired = true;
    }
    if (started) {
      EXPECT_EQ(stop_and_release_after_fault(*started), "");
    }
    auto again = auto_sync_driver_start(kFaultSession, {}, runtime);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(stop_and_release_after_fault(*again), "");
    if (!fired) return;
  }
  FAIL() << "the start never stopped allocating";
}

// A worker whose drive call panics, with each allocation of the worker failing
// once in turn: the driver always ends as failed and is stopped and released (in a
// child: an exception escaping the worker ends the process).
TEST(AutoSyncDriverFaultTest, AWorkerOutOfMemoryWhileEndingStillEndsItsDriver) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  const std::string found = quorvel::testing::run_in_child([]() -> std::string {
    const Watchdog watchdog;
    for (std::uint64_t nth = 1; nth < 1000; ++nth) {
      const std::string at = "allocation " + std::to_string(nth) + ": ";
      auto runtime = std::make_shared<ScriptedRuntime>();
      runtime->start_status = scripted_status(3, true, 0, 0);  // a drive call at once
      runtime->script = [](std::size_t) {
        DriveAnswer answer;
        answer.throw_instead = true;
        return answer;
      };
      bool fired = false;
      std::uint32_t state = 0;
      std::uint64_t driver = 0;
      {
        quorvel::testing::FailingAllocationOnOtherThreads fault(nth);
        auto started = auto_sync_driver_start(kWorkerFaultSession, {}, runtime);
        if (!started) return at + "start: " + started.error().message;
        driver = *started;
        QuorvelAutoSyncDriverStatusV1 status{};
        do {
          std::this_thread::yield();
          if (auto read = auto_sync_driver_status(driver, &status, sizeof(status)); !read) {
            return at + "status: " + read.error().message;
          }
          state = status.state;
        } while (state == QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);
        fired = fault.fired();
      }
      if (state != QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1) return at + "ended in state " + std::to_string(state);
      if (const std::string ended = stop_and_release_after_fault(driver); !ended.empty()) return at + ended;
      if (!fired) return {};
    }
    return "the worker never stopped allocating";
  });
  EXPECT_EQ(found, "");
}

// A cycle whose drive call throws std::bad_alloc, then one whose drive call fails
// with the runtime's out-of-memory error: each costs that cycle only. The driver
// keeps running, the next drive calls come (the delay after each is the retry
// delay), the status of the third reaches the observer and every buffer is given back.
TEST(AutoSyncDriverFaultTest, ACycleThatRunsOutOfMemoryCostsThatCycleOnly) {
  const Watchdog watchdog;
  auto runtime = std::make_shared<ScriptedRuntime>();
  runtime->start_status = scripted_status(3, true, 0, 0);  // a drive call at once
  runtime->script = [](std::size_t n) {
    DriveAnswer answer;
    if (n == 0) {
      answer.throw_out_of_memory = true;
    } else if (n == 1) {
      answer.code = 1;
      answer.message = std::string(base::kOutOfMemoryMessage);
    } else {
      answer.status = scripted_status(5, false, 0, n, 2);  // Idle, no delay: waits for a wake
      answer.with_buffers = true;
    }
    return answer;
  };
  struct Seen {
    std::mutex mutex;
    std::vector<std::uint64_t> steps;
    ScriptedRuntime* runtime = nullptr;
  } seen;
  seen.runtime = runtime.get();
  const AutoSyncDriverObserver observer{[](void* user_data, const AutoSyncStatusV1* status) {
                                          auto* into = static_cast<Seen*>(user_data);
                                          into->runtime->release_status(*status);
                                          std::lock_guard<std::mutex> guard(into->mutex);
                                          into->steps.push_back(status->steps_started);
                                        },
                                        &seen};
  auto started = auto_sync_driver_start(kRetrySession, observer, runtime);
  ASSERT_THAT(started, IsOk());
  runtime->await_finished(3);
  // A wake is only taken by a worker that still runs.
  ASSERT_THAT(auto_sync_driver_wake(*started), IsOk());
  runtime->await_finished(4);
  const DriverStatus status = read_driver_status(*started);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);
  EXPECT_EQ(status.failure_message, "");
  ASSERT_THAT(auto_sync_driver_stop(*started), IsOk());
  ASSERT_THAT(auto_sync_driver_release(*started), IsOk());
  {
    std::lock_guard<std::mutex> guard(seen.mutex);
    EXPECT_EQ(seen.steps, (std::vector<std::uint64_t>{2, 3}));
  }
  EXPECT_TRUE(runtime->outstanding().empty());
  EXPECT_EQ(runtime->calls().size(), 4u);
}

}  // namespace
}  // namespace quorvel::sdk::test
