// Starting the workers of a pool when memory runs out: a failed allocation while
// starting a worker is that start's ENOMEM refusal, never an exception between two
// starts, so the pool's own refusal path stops and joins the workers already running.
#include "transfer/worker_group.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "support/allocation_faults.h"
#include "support/result_matchers.h"
#include "transfer/transfer_pool.h"
#include "transfer/transfer_test_support.h"

namespace quorvel::transfer {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;

// Each allocation of a start fails once in turn, with one worker already running.
TEST(WorkerGroupTest, AFailedAllocationWhileStartingAWorkerIsARefusal) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  const std::array<char, 64> capture{'c'};  // a body too large to be kept inline
  for (std::uint64_t nth = 1; nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    std::atomic<int> ran{0};
    WorkerGroup group(platform::start_named_thread);
    ASSERT_TRUE(group.start("quorvel-test-worker-0", [&] { ++ran; }));
    const std::string name = "quorvel-test-worker-with-a-long-name-1";
    platform::ThreadBody body = [&, capture] { ran += capture[0] == 'c'; };
    platform::IoResult<> second;
    platform::IoResult<> third;
    bool fired = false;
    try {
      quorvel::testing::FailingAllocation fault(nth);
      second = group.start(name, std::move(body));
      third = group.start_numbered("quorvel-test-worker-with-a-long-name-", 2, [&, capture] { ran += capture[0] == 'c'; });
      fired = fault.fired();
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "a start threw";
    }
    group.join_all();
    const int refused = (second ? 0 : 1) + (third ? 0 : 1);
    EXPECT_EQ(ran.load(), 3 - refused);
    EXPECT_EQ(group.size(), 3u - refused);
    for (const platform::IoResult<>* start : {&second, &third}) {
      if (!*start) {
        EXPECT_EQ(start->error().code, ENOMEM);
      }
    }
    if (!fired) return;
  }
  FAIL() << "the starts never stopped allocating";
}

// A spawner that runs out of memory starting the second worker: the batch read
// fails as for any refused start, after the first worker was joined.
TEST(WorkerGroupTest, ABatchReadWhoseSecondStartRunsOutOfMemoryFailsCleanly) {
  testing::BucketFixture fixture;
  for (const char* name : {"x", "y", "z", "w"}) fixture.store_object(name, std::string("bytes of ") + name);
  testing::CountingSpawner counting;
  const platform::ThreadSpawner spawner = counting.spawner();
  TransferPool pool(4, [&](const std::string& name, platform::ThreadBody body) {
    if (counting.attempts() == 1) throw std::bad_alloc();
    return spawner(name, std::move(body));
  });
  const std::vector<std::string> names{"w", "x", "y", "z"};
  base::Result<std::vector<base::Bytes>> result = std::vector<base::Bytes>();
  EXPECT_NO_THROW(result = pool.read_batch(fixture.bucket, names));
  EXPECT_THAT(result, FailsWith(ErrorKind::Unavailable,
                                "transfer worker could not start: " + testing::system_text(ENOMEM)));
  EXPECT_EQ(counting.attempts(), 1);
  EXPECT_EQ(counting.live(), 0);
}

}  // namespace
}  // namespace quorvel::transfer
