// The automatic-sync driver when memory runs out: a start that fails for want of
// memory leaves no driver registered for its session, and a worker that runs out of
// memory while it ends (after a panic) still ends its driver as failed instead of
// ending the process.
#include <new>
#include <string>

#include "base/mutex.h"
#include "sdk/auto_sync_driver_test_support.h"
#include "support/allocation_faults.h"
#include "support/child_process.h"

namespace quorvel::sdk::test {
namespace {

constexpr std::uint64_t kFaultSession = 0x5E55'0000'00F1ull;
constexpr std::uint64_t kWorkerFaultSession = 0x5E55'0000'00F2ull;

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

}  // namespace
}  // namespace quorvel::sdk::test
