// run_parallel: every index runs once; a body that throws on a helper thread or on
// the caller never ends the process or leaves a helper running: the first
// exception comes back on the caller once every helper has been joined.
#include "values/parallel_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel::values {
namespace {

TEST(RunParallelTest, RunsEveryIndexOnce) {
  std::vector<std::atomic<int>> runs(1000);
  run_parallel(runs.size(), 4, [&](std::size_t i) { runs[i].fetch_add(1); });
  for (const std::atomic<int>& count : runs) EXPECT_EQ(count.load(), 1);
}

// The throwing index is the first one a helper takes (the caller takes another),
// or one the caller takes; either way the exception reaches the caller, and no
// body is still running (or starts) after run_parallel has returned.
TEST(RunParallelTest, AnExceptionOnAnyThreadComesBackToTheCallerAfterTheJoin) {
  struct Case {
    const char* name;
    bool on_caller;
  };
  for (const Case c : {Case{"helper throws", false}, Case{"caller throws", true}}) {
    SCOPED_TRACE(c.name);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> running{0};
    std::atomic<bool> thrown{false};
    // The other side holds its first index until the throw, so the throwing side
    // is sure to get one.
    auto body = [&](std::size_t) {
      running.fetch_add(1);
      const bool mine = (std::this_thread::get_id() == caller) == c.on_caller;
      if (mine && !thrown.exchange(true)) {
        running.fetch_sub(1);
        thrown.notify_all();
        throw std::bad_alloc();
      }
      if (!mine) thrown.wait(false);
      running.fetch_sub(1);
    };
    EXPECT_THROW(run_parallel(64, 4, body), std::bad_alloc);
    EXPECT_EQ(running.load(), 0);
  }
}

TEST(RunParallelTest, TheFirstExceptionWinsAndLaterIndexesAreNotStarted) {
  std::atomic<std::size_t> started{0};
  EXPECT_THROW(run_parallel(100000, 4,
                            [&](std::size_t) {
                              started.fetch_add(1);
                              throw std::runtime_error("body failed");
                            }),
               std::runtime_error);
  // Each thread throws on its first index and takes no further one.
  EXPECT_LE(started.load(), 4u);
}

}  // namespace
}  // namespace quorvel::values
