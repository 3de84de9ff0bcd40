/*
 * Checks TransferPool::read_batch, which reads a list of named objects from a bucket on several
 * threads and returns their bytes in request order. Repeated names are merged, the distinct ones
 * go into a queue that the workers drain, and the results are spread back over the requested
 * positions. The tests count bucket reads and thread starts to show what was or wasn't attempted,
 * and pin which error is returned when reads or thread starts fail. A final sweep reuses one pool
 * while worker allocations fail one by one.
 */
#include "transfer/transfer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync_point.h"
#include "support/allocation_faults.h"
#include "support/child_process.h"
#include "support/result_matchers.h"
#include "transfer/transfer_test_support.h"

namespace quorvel::transfer {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::bytes_of;

class TransferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each object's bytes contain its own name, so a result placed in the wrong slot shows up in
    // the comparison.
    for (const char* name : {"x", "y", "z", "w"}) fixture_.store_object(name, std::string("bytes of ") + name);
  }
  void TearDown() override { base::SyncPoints::instance().reset(); }

  // Builds a new pool for each call, which lets a test pass a concurrency the pool refuses and get
  // the refusal back as the result of the read.
  base::Result<std::vector<base::Bytes>> read(std::uint64_t concurrency,
                                              std::vector<std::string> names) {
    TransferPool pool(concurrency, spawner_.spawner());
    return pool.read_batch(fixture_.bucket, names);
  }

  testing::BucketFixture fixture_;
  testing::CountingSpawner spawner_;
};

// Three requested names hold two distinct ones, so two workers are started although 8 are allowed.
// The single read of x fills positions 0 and 2.
TEST_F(TransferPoolTest, RepeatedNamesAreReadOnceByOneWorkerPerDistinctName) {
  auto result = read(8, {"x", "y", "x"});
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(*result, (std::vector<base::Bytes>{bytes_of("bytes of x"), bytes_of("bytes of y"),
                                               bytes_of("bytes of x")}));
  EXPECT_EQ(fixture_.bucket.gets_of("x"), 1);
  EXPECT_EQ(fixture_.bucket.gets_of("y"), 1);
  EXPECT_EQ(spawner_.names(), (std::vector<std::string>{"quorvel_runtime-transfer-0",
                                                        "quorvel_runtime-transfer-1"}));
  EXPECT_EQ(spawner_.seen_names(), (std::set<std::string>{"quorvel_runtime-transfer-0",
                                                          "quorvel_runtime-transfer-1"}));
  EXPECT_EQ(spawner_.live(), 0);
}

// Five names give four distinct reads for two workers, so a worker has to return to the queue
// after its first read. The repeated w at position 4 gets the bytes read for position 0.
TEST_F(TransferPoolTest, FewerWorkersThanNamesDrainTheWholeQueue) {
  auto result = read(2, {"w", "x", "y", "z", "w"});
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->size(), 5u);
  EXPECT_EQ((*result)[4], bytes_of("bytes of w"));
  EXPECT_EQ(spawner_.attempts(), 2);
  EXPECT_EQ(fixture_.bucket.total_gets(), 4);
}

// The limit is checked when a batch is read, before any thread or bucket call, so a bad value
// costs nothing but an error result.
TEST_F(TransferPoolTest, RefusesAConcurrencyOutsideItsRangeWithoutReading) {
  for (std::uint64_t concurrency : {0u, 257u}) {
    SCOPED_TRACE(concurrency);
    EXPECT_THAT(read(concurrency, {"x"}),
                FailsWith(ErrorKind::InternalFailure,
                          "immutable batch reader has an invalid concurrency limit"));
  }
  EXPECT_EQ(fixture_.bucket.total_gets(), 0);
  EXPECT_EQ(spawner_.attempts(), 0);
}

TEST_F(TransferPoolTest, AnEmptyRequestStartsNoThread) {
  auto result = read(8, {});
  ASSERT_THAT(result, IsOk());
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(spawner_.attempts(), 0);
}

// The order of the request decides which error is returned, not the order in which reads finish: y
// stands before z, so its error wins even if z fails first.
TEST_F(TransferPoolTest, ReportsTheEarliestFailingNameAfterReadingEveryName) {
  struct Case {
    const char* name;
    std::uint64_t concurrency;
    std::vector<std::string> failing;
    const char* expected;
  };
  const Case cases[] = {
      {"y and z fail", 4, {"y", "z"}, "y failed"},
      {"y and z fail, one worker", 1, {"y", "z"}, "y failed"},
      {"only z fails", 4, {"z"}, "z failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BucketFixture fixture;
    for (const char* name : {"x", "y", "z"}) fixture.store_object(name, name);
    for (const std::string& name : c.failing)
      fixture.bucket.failing_gets.emplace(name, base::make_error(ErrorKind::Integrity, name + " failed"));
    TransferPool pool(c.concurrency, spawner_.spawner());
    EXPECT_THAT(pool.read_batch(fixture.bucket, std::vector<std::string>{"x", "y", "z"}),
                FailsWith(ErrorKind::Integrity, c.expected));
    // Even a single worker goes on to z after y has failed. A failed read doesn't empty the queue,
    // unlike a worker that can't be started.
    EXPECT_EQ(fixture.bucket.gets_of("z"), 1);
  }
}

// The name is checked before the bucket's adapter is called. The cases are a leading slash, a
// leading dash, an empty segment, a parent segment, a name of 161 characters and an empty name.
TEST_F(TransferPoolTest, ANameThatIsNotABucketKeyFailsWithoutReachingTheAdapter) {
  const std::string too_long(161, 'k');
  for (const std::string& name : {std::string("/x"), std::string("-x"), std::string("x//y"),
                                  std::string("x/../y"), too_long, std::string()}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(read(4, {"x", name}),
                FailsWith(ErrorKind::InternalFailure, "bucket key is not a portable relative name"));
  }
  // The valid name beside each of them was read; the invalid ones never were.
  EXPECT_EQ(fixture_.bucket.total_gets(), fixture_.bucket.gets_of("x"));
}

TEST_F(TransferPoolTest, AWorkerThatCannotStartEndsTheCallAfterTheRunningOnesAreJoined) {
  // The second start is refused only once the first worker is inside its first read,
  // that read is held until the refusal, and the worker takes its next name only
  // after the refusal emptied the queue, so it finds nothing more to read.
  base::SyncPoints::instance().load_dependencies(
      {{"TransferPool::read_batch:queue-cleared", "TransferPool::worker:after-read"}});
  base::SyncPoints::instance().enable();
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool refused = false;
  fixture_.bucket.before_get = [&](const std::string&) {
    std::unique_lock lock(mutex);
    reading = true;
    changed.notify_all();
    // Waiting gives up the mutex, which the spawner below needs to see reading and to set refused;
    // holding it here would block both sides.
    changed.wait(lock, [&] { return refused; });
  };
  spawner_.refuse_at = 2;
  platform::ThreadSpawner counting = spawner_.spawner();
  TransferPool pool(4, [&](const std::string& name, platform::ThreadBody body) {
    // One attempt so far means this is the second start, the one to be refused. It waits for the
    // first worker to be inside its read, so the refusal is sure to meet a read in progress.
    if (spawner_.attempts() == 1) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return reading; });
    }
    auto started = counting(name, std::move(body));
    if (!started) {
      // The same mutex as in the block above, whose lock ended with that block; still holding it
      // here would deadlock.
      std::lock_guard lock(mutex);
      refused = true;
      changed.notify_all();
    }
    return started;
  });
  auto result = pool.read_batch(fixture_.bucket, std::vector<std::string>{"w", "x", "y", "z"});
  EXPECT_THAT(result, FailsWith(ErrorKind::Unavailable,
                                "transfer worker could not start: " + testing::system_text(11)));
  EXPECT_EQ(spawner_.attempts(), 2);
  EXPECT_EQ(spawner_.live(), 0);
  // The one read is the held one of the first worker: it was allowed to finish, and x, y and z
  // were dropped from the queue.
  EXPECT_EQ(fixture_.bucket.total_gets(), 1);
}

// An empty slot fails the whole batch. Leaving it out would give two headers for three requests
// and shift the third into the wrong position.
TEST(CompleteHeaderBatchTest, NeedsEverySlotFilled) {
  EXPECT_EQ(complete_header_batch<int>({1, 2, 3}), (std::vector<int>{1, 2, 3}));
  EXPECT_THAT(complete_header_batch<int>({1, std::nullopt, 3}),
              FailsWith(ErrorKind::InternalFailure, "revision batch completed without every header"));
}

// Every allocation of the workers of one batch fails once in turn: the batch reads
// or fails with the out-of-memory error (no panic reaches the caller), and the next
// batch reads. In a child: the test allocator counts the pool's threads alone.
std::string sweep_transfer_worker_allocations() {
  testing::BucketFixture fixture;
  for (const char* name : {"x", "y", "z"}) fixture.store_object(name, std::string("bytes of ") + name);
  // One pool serves all the rounds, so a batch that failed must not leave a queue entry, result or
  // error behind for the next.
  TransferPool pool(2);  // the real spawner: a counting one allocates on its threads
  // Three distinct names for two workers, plus a repeated x, so the faults also fall on a worker's
  // second turn at the queue.
  const std::vector<std::string> names = {"x", "y", "z", "x"};
  const std::vector<base::Bytes> expected = {bytes_of("bytes of x"), bytes_of("bytes of y"), bytes_of("bytes of z"),
                                             bytes_of("bytes of x")};
  for (std::uint64_t nth = 1; nth < 10000; ++nth) {
    const std::string at = "allocation " + std::to_string(nth) + ": ";
    bool fired = false;
    try {
      // Lives inside the try block and is gone before the next batch, which therefore runs with
      // working allocations.
      quorvel::testing::FailingAllocationOnOtherThreads fault(nth);
      base::Result<std::vector<base::Bytes>> read = pool.read_batch(fixture.bucket, names);
      fired = fault.fired();
      // A batch may succeed although an allocation failed, but then its bytes must be complete and
      // in order.
      if (read && *read != expected) return at + "the batch read other bytes";
      if (!read && read.error() != base::out_of_memory_error()) return at + "the batch failed with " + read.error().message;
    } catch (const std::bad_alloc&) {
      return at + "a worker's failed allocation reached the caller as a panic";
    }
    base::Result<std::vector<base::Bytes>> again = pool.read_batch(fixture.bucket, names);
    if (!again || *again != expected) return at + "the next batch: " + (again ? "other bytes" : again.error().message);
    // A fault that didn't fire means the workers made fewer than nth allocations, so the sweep has
    // covered them.
    if (!fired) return {};
  }
  return "the workers never stopped allocating";
}

// The empty string stands for a completed sweep; a failure shows its own text in the comparison.
TEST(TransferPoolAllocationTest, AWorkerOutOfMemoryFailsItsBatchWithTheOutOfMemoryError) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  EXPECT_EQ(quorvel::testing::run_in_child(sweep_transfer_worker_allocations), "");
}

}  // namespace
}  // namespace quorvel::transfer
