// The prefetch worker pool when memory runs out: a failed allocation while starting
// a worker leaves the pool smaller, or, when none runs, is the call's
// std::bad_alloc; the worker registry stays usable, and shutdown joins every worker that did
// start; a worker that runs out of memory fails that read only, with the
// out-of-memory error, and the coordinator works on.
#include "prefetch/prefetch_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "base/mutex.h"
#include "prefetch/coordinator_test_support.h"
#include "prefetch/prefetch_coordinator.h"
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
    bool threw = false;
    // As an export's boundary does: a failed allocation's poisoning is forgiven.
    base::begin_boundary_call();
    try {
      quorvel::testing::FailingAllocation fault(nth);
      ensured = executor->ensure_workers(4);
      fired = fault.fired();
    } catch (const std::bad_alloc&) {
      base::forgive_out_of_memory_poisoning();
      threw = fired = true;
    }
    if (threw && executor->worker_count() != 0) return at + "threw with a worker running";
    if (!threw && !ensured) return at + ensured.error().message;
    if (!threw && executor->worker_count() == 0) return at + "no worker and no error";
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
TEST(PrefetchExecutorStartTest, AFailedAllocationWhileGrowingThePoolNeverDropsAWorker) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  EXPECT_EQ(quorvel::testing::run_in_child(sweep_worker_starts), "");
}

// A worker whose bucket read panics, with each allocation of the worker failing
// once in turn (the one that records the panic among them): the reader waiting
// for the read gets the panic (without its text when there was no memory for it)
// and the close reports it; no lock is left poisoned. An allocation that fails
// before the bucket is reached fails the read with the out-of-memory error
// instead, and then nothing panicked. In a child: an exception escaping the
// worker ends the process.
std::string sweep_worker_panics() {
  const testing::Watchdog watchdog;
  testing::PublishedRemote remote;
  for (std::uint64_t nth = 1; nth < 1000; ++nth) {
    const std::string at = "allocation " + std::to_string(nth) + ": ";
    exchange::RemoteReader reader = remote.reader();
    auto installed = PrefetchCoordinator::install(reader, testing::make_settings({.concurrency = 1}), 41, nullptr);
    if (!installed) return at + "install: " + installed.error().message;
    std::shared_ptr<PrefetchCoordinator> coordinator = std::move(*installed);
    if (auto bound = coordinator->bind_generation(remote.generation(), {}, 64 * kPrefetchPageSize); !bound) {
      return at + "bind: " + bound.error().message;
    }
    remote.faults().throw_next();
    bool fired = false;
    {
      quorvel::testing::FailingAllocationOnOtherThreads fault(nth);
      base::Result<base::Bytes> page = coordinator->read_demand(1, remote.digest(1), reader);
      fired = fault.fired();
      if (page) return at + "the read succeeded";
      if (page.error() == base::out_of_memory_error()) {
        if (auto closed = coordinator->close(); !closed) return at + "the close after running out of memory: " + closed.error().message;
        continue;
      }
      if (page.error().kind != base::ErrorKind::InternalFailure ||
          (page.error().message != "native prefetch worker panicked" && !page.error().message.empty())) {
        return at + "the read failed with " + page.error().message;
      }
    }
    base::Result<> closed = coordinator->close();
    if (closed || closed.error().message != "native prefetch worker panicked during shutdown") {
      return at + "the close answered " + (closed ? std::string("success") : closed.error().message);
    }
    if (!fired) return {};
  }
  return "the worker never stopped allocating";
}

TEST(PrefetchExecutorStartTest, AWorkerOutOfMemoryWhilePanickingStillWakesItsReader) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  EXPECT_EQ(quorvel::testing::run_in_child(sweep_worker_panics), "");
}

// Demand reads whose worker allocations fail, each once in turn: the read succeeds
// or fails with the out-of-memory error; afterwards the same page and another are
// read, and the close succeeds (nothing panicked, nothing stays failed).
std::string sweep_worker_reads(std::uint64_t concurrency) {
  const testing::Watchdog watchdog;
  testing::PublishedRemote remote;
  for (std::uint64_t nth = 1; nth < 5000; ++nth) {
    const std::string at = "allocation " + std::to_string(nth) + ": ";
    exchange::RemoteReader reader = remote.reader();
    auto installed =
        PrefetchCoordinator::install(reader, testing::make_settings({.concurrency = concurrency}), 41, nullptr);
    if (!installed) return at + "install: " + installed.error().message;
    std::shared_ptr<PrefetchCoordinator> coordinator = std::move(*installed);
    if (auto bound = coordinator->bind_generation(remote.generation(), {}, 64 * kPrefetchPageSize); !bound) {
      return at + "bind: " + bound.error().message;
    }
    bool fired = false;
    {
      quorvel::testing::FailingAllocationOnOtherThreads fault(nth);
      base::Result<base::Bytes> page = coordinator->read_demand(1, remote.digest(1), reader);
      fired = fault.fired();
      if (page && *page != remote.page(1)) return at + "the read returned other bytes";
      if (!page && page.error() != base::out_of_memory_error()) return at + "the read failed with " + page.error().message;
    }
    for (std::size_t index : {1, 2}) {
      base::Result<base::Bytes> again = coordinator->read_demand(index, remote.digest(index), reader);
      if (!again) return at + "a later read of page " + std::to_string(index) + ": " + again.error().message;
      if (*again != remote.page(index)) return at + "a later read returned other bytes";
    }
    if (auto closed = coordinator->close(); !closed) return at + "the close: " + closed.error().message;
    if (!fired) return {};
  }
  return "the worker never stopped allocating";
}

TEST(PrefetchExecutorStartTest, AWorkerOutOfMemoryFailsThatReadOnlyAndTheCoordinatorWorksOn) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  for (std::uint64_t concurrency : {1, 2}) {
    SCOPED_TRACE("concurrency " + std::to_string(concurrency));
    EXPECT_EQ(quorvel::testing::run_in_child([concurrency] { return sweep_worker_reads(concurrency); }), "");
  }
}

}  // namespace
}  // namespace quorvel::prefetch
