/*
 * Tests batched reads of bucket objects through ImmutableReadService. A run takes a bucket, a
 * bound on the distinct names of a batch and a callback; the callback sends batches through the
 * executor it is handed, and run returns the callback's result. The service reads on the calling
 * thread when concurrency or bound is 1, and otherwise starts min(concurrency, bound) workers that
 * serve the run's batches and end before it returns. Later tests break gets, workers and
 * allocations to show that a batch then fails with an error and does not wait forever.
 */
#include "transfer/immutable_read_service.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sync_point.h"
#include "support/allocation_faults.h"
#include "support/child_process.h"
#include "support/result_matchers.h"
#include "support/watchdog.h"
#include "transfer/transfer_test_support.h"

namespace quorvel::transfer {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::bytes_of;
using testing::key;

std::vector<values::BucketKey> keys(std::initializer_list<const char*> names) {
  std::vector<values::BucketKey> out;
  for (const char* name : names) out.push_back(key(name));
  return out;
}

std::vector<base::Bytes> texts(std::initializer_list<const char*> values) {
  std::vector<base::Bytes> out;
  for (const char* value : values) out.push_back(bytes_of(value));
  return out;
}

class ImmutableReadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b", "c", "d"}) fixture_.store_object(name, std::string("bytes of ") + name);
  }
  // The sync points are one instance for the process, so a callback left set would throw in the
  // workers of later tests.
  void TearDown() override { base::SyncPoints::instance().reset(); }

  // Builds on the fixture's spawner, so a test can count worker starts. Pass a concurrency from 1
  // to 256, since the result is unwrapped here.
  std::shared_ptr<ImmutableReadService> service(std::uint64_t concurrency) {
    auto made = ImmutableReadService::create(concurrency, spawner_.spawner());
    EXPECT_TRUE(made);
    return *made;
  }

  // Runs one batch read as the whole work of a run.
  base::Result<std::vector<base::Bytes>> read_once(std::uint64_t concurrency, std::uint64_t bound,
                                                   std::vector<values::BucketKey> names) {
    return service(concurrency)->run(fixture_.bucket, bound, [&](ImmutableReadExecutor& executor) {
      return executor.read_batch(names);
    });
  }

  testing::BucketFixture fixture_;
  testing::CountingSpawner spawner_;
};

TEST_F(ImmutableReadServiceTest, RefusesAReadConcurrencyOutsideItsRange) {
  for (std::uint64_t concurrency : {0u, 257u}) {
    EXPECT_THAT(ImmutableReadService::create(concurrency),
                FailsWith(ErrorKind::ContractViolation,
                          "immutable read concurrency must be between 1 and 256"));
  }
  EXPECT_THAT(ImmutableReadService::create(256), IsOk());
}

// The bound is checked before the callback is called and before a worker starts; the zero attempts
// also show that create starts no thread.
TEST_F(ImmutableReadServiceTest, ZeroBatchBoundStartsNothing) {
  bool called = false;
  auto ran = service(4)->run(fixture_.bucket, 0, [&](ImmutableReadExecutor&) -> base::Result<> {
    called = true;
    return {};
  });
  EXPECT_THAT(ran, FailsWith(ErrorKind::ContractViolation,
                             "immutable read service requires a positive batch bound"));
  EXPECT_FALSE(called);
  EXPECT_EQ(spawner_.attempts(), 0);
}

// Inline (concurrency or bound 1) and pooled runs behave alike.
struct Shape {
  const char* name;
  std::uint64_t concurrency;
  std::uint64_t bound;
  int threads;
};
// Tests pick rows by position, so the order matters: 0 and 2 compare inline with pooled, 0 and 1
// compare the two ways to be inline.
const Shape kShapes[] = {
    {"inline by concurrency", 1, 8, 0},
    {"inline by bound", 8, 1, 0},
    {"pooled", 8, 3, 3},
};

TEST_F(ImmutableReadServiceTest, RepeatedNamesAreReadOnceAndCopied) {
  for (const Shape& shape : {kShapes[0], kShapes[2]}) {
    SCOPED_TRACE(shape.name);
    testing::BucketFixture fixture;
    fixture.store_object("a", "A");
    fixture.store_object("b", "B");
    auto made = ImmutableReadService::create(shape.concurrency, spawner_.spawner());
    ASSERT_TRUE(made);
    const auto names = keys({"a", "b", "a"});
    auto read = (*made)->run(fixture.bucket, shape.bound,
                             [&](ImmutableReadExecutor& executor) { return executor.read_batch(names); });
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, texts({"A", "B", "A"}));
    EXPECT_EQ(fixture.bucket.gets_of("a"), 1);
    EXPECT_EQ(fixture.bucket.gets_of("b"), 1);
  }
}

// min(8, 3) = 3 workers, numbered from 0 in the order they start. None of the gets is on the
// caller's thread, and live() is 0 because run ends its workers before it returns.
TEST_F(ImmutableReadServiceTest, StartsMinOfConcurrencyAndBoundNamedWorkers) {
  auto read = read_once(8, 3, keys({"a", "b", "c"}));
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(spawner_.names(),
            (std::vector<std::string>{"quorvel_runtime-immutable-read-0",
                                      "quorvel_runtime-immutable-read-1",
                                      "quorvel_runtime-immutable-read-2"}));
  EXPECT_EQ(spawner_.seen_names(),
            (std::set<std::string>{"quorvel_runtime-immutable-read-0",
                                   "quorvel_runtime-immutable-read-1",
                                   "quorvel_runtime-immutable-read-2"}));
  EXPECT_EQ(spawner_.live(), 0);
  EXPECT_FALSE(fixture_.bucket.get_threads().contains(std::this_thread::get_id()));
}

TEST_F(ImmutableReadServiceTest, ConcurrencyOrBoundOneReadsOnTheCallingThread) {
  for (const Shape& shape : {kShapes[0], kShapes[1]}) {
    SCOPED_TRACE(shape.name);
    testing::BucketFixture fixture;
    fixture.store_object("a", "A");
    auto made = ImmutableReadService::create(shape.concurrency, spawner_.spawner());
    ASSERT_TRUE(made);
    const auto names = keys({"a"});
    auto read = (*made)->run(fixture.bucket, shape.bound,
                             [&](ImmutableReadExecutor& executor) { return executor.read_batch(names); });
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(fixture.bucket.get_threads(), std::set<std::thread::id>{std::this_thread::get_id()});
  }
  EXPECT_EQ(spawner_.attempts(), 0);
}

TEST_F(ImmutableReadServiceTest, TheBoundCountsDistinctNamesBeforeAnyRead) {
  for (const Shape& shape : {kShapes[0], kShapes[2]}) {
    SCOPED_TRACE(shape.name);
    auto made = ImmutableReadService::create(shape.concurrency, spawner_.spawner());
    ASSERT_TRUE(made);
    // Four names but two distinct, so this fits the bound of 2; a, b, c are three distinct and do
    // not.
    const auto accepted = keys({"a", "a", "a", "b"});
    const auto refused = keys({"a", "b", "c"});
    auto ran = (*made)->run(fixture_.bucket, 2, [&](ImmutableReadExecutor& executor) -> base::Result<> {
      EXPECT_THAT(executor.read_batch(accepted), IsOk());
      // Both shapes share fixture_, so the count is compared with a snapshot: a refused batch must
      // add no get, not even for the names that would fit the bound.
      const int gets = fixture_.bucket.total_gets();
      EXPECT_THAT(executor.read_batch(refused),
                  FailsWith(ErrorKind::ContractViolation,
                            "immutable read batch exceeds its preparation-scoped bound"));
      EXPECT_EQ(fixture_.bucket.total_gets(), gets);
      return {};
    });
    EXPECT_THAT(ran, IsOk());
  }
}

TEST_F(ImmutableReadServiceTest, ReportsTheEarliestFailingName) {
  struct Case {
    const char* name;
    std::uint64_t concurrency;
    std::vector<std::string> failing;
    const char* expected;
    // True for the pooled rows, where names after a failed one are still read; an inline batch
    // stops at its first failure. With b failing, c is read once when pooled and not at all
    // inline.
    bool reads_past_failure;
  };
  const Case cases[] = {
      {"inline, b fails", 1, {"b"}, "b is unavailable", false},
      {"inline, b and c fail", 1, {"b", "c"}, "b is unavailable", false},
      {"pooled, b fails", 4, {"b"}, "b is unavailable", true},
      {"pooled, b and c fail", 4, {"b", "c"}, "b is unavailable", true},
      {"pooled, c fails", 4, {"c"}, "c is unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BucketFixture fixture;
    for (const char* name : {"a", "b", "c"}) fixture.store_object(name, name);
    for (const std::string& name : c.failing)
      fixture.bucket.failing_gets.emplace(name, base::make_error(ErrorKind::Unavailable, name + " is unavailable"));
    auto made = ImmutableReadService::create(c.concurrency, spawner_.spawner());
    ASSERT_TRUE(made);
    const auto names = keys({"a", "b", "c"});
    auto read = (*made)->run(fixture.bucket, 8,
                             [&](ImmutableReadExecutor& executor) { return executor.read_batch(names); });
    // With several failures the name earliest in the request wins, whichever get failed first in
    // time, so the error does not depend on how the workers are scheduled.
    EXPECT_THAT(read, FailsWith(ErrorKind::Unavailable, c.expected));
    EXPECT_EQ(fixture.bucket.gets_of("c"), c.reads_past_failure || c.failing.front() == "c" ? 1 : 0);
  }
}

TEST_F(ImmutableReadServiceTest, AnEmptyRequestReadsNothing) {
  auto read = read_once(4, 4, {});
  ASSERT_THAT(read, IsOk());
  EXPECT_TRUE(read->empty());
  EXPECT_EQ(fixture_.bucket.total_gets(), 0);
}

// Batches of 2, 1 and 4 names share the four workers started with the run, so attempts() stays at
// 4. The callback's 3 becomes the result of run.
TEST_F(ImmutableReadServiceTest, OneRunServesManyBatches) {
  auto ran = service(4)->run(fixture_.bucket, 4, [&](ImmutableReadExecutor& executor) -> base::Result<int> {
    int batches = 0;
    for (const auto& names : {keys({"a", "b"}), keys({"c"}), keys({"d", "a", "b", "c"})}) {
      QV_ASSIGN_OR_RETURN(auto read, executor.read_batch(names));
      EXPECT_EQ(read.size(), names.size());
      ++batches;
    }
    return batches;
  });
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(spawner_.attempts(), 4);
  EXPECT_EQ(spawner_.live(), 0);
}

// The second start is refused when the first worker already exists. run must end that worker, skip
// the callback and return the error, so the work does not begin on a smaller pool.
TEST_F(ImmutableReadServiceTest, AWorkerThatCannotStartEndsTheRunBeforeTheWork) {
  spawner_.refuse_at = 2;
  bool called = false;
  auto ran = service(4)->run(fixture_.bucket, 4, [&](ImmutableReadExecutor&) -> base::Result<> {
    called = true;
    return {};
  });
  EXPECT_THAT(ran, FailsWith(ErrorKind::Unavailable,
                             "immutable read worker could not start: " + testing::system_text(11)));
  EXPECT_FALSE(called);
  EXPECT_EQ(spawner_.names().size(), 1u);
  EXPECT_EQ(spawner_.live(), 0);  // the first worker was joined
}

// The exception is caught around the get, so it costs the batch and not the worker: the next
// batch, without b, succeeds in the same run.
TEST_F(ImmutableReadServiceTest, APanickingGetFailsItsNameAndTheExecutorGoesOn) {
  fixture_.bucket.panicking_gets.insert("b");
  auto ran = service(2)->run(fixture_.bucket, 4, [&](ImmutableReadExecutor& executor) -> base::Result<> {
    EXPECT_THAT(executor.read_batch(keys({"a", "b"})),
                FailsWith(ErrorKind::InternalFailure, "bucket immutable get panicked"));
    EXPECT_THAT(executor.read_batch(keys({"a", "c"})), IsOk());
    return {};
  });
  EXPECT_THAT(ran, IsOk());
}

TEST_F(ImmutableReadServiceTest, WorkersLostToAPanicAreReportedAndThePanicRethrown) {
  // Every worker panics after its first read, outside the guarded get.
  base::SyncPoints::instance().set_callback("ImmutableReadService::worker:after-get",
                                            [] { throw std::runtime_error("worker lost"); });
  base::SyncPoints::instance().enable();
  int failed_batches = 0;
  EXPECT_THROW(
      {
        (void)service(2)->run(fixture_.bucket, 2, [&](ImmutableReadExecutor& executor) -> base::Result<> {
          // A worker is lost at its first read, so two workers can do two reads at most and
          // neither batch can complete. The second batch must fail too, not wait for workers that
          // are gone.
          for (int i = 0; i < 2; ++i) {
            auto read = executor.read_batch(keys({"a", "b"}));
            EXPECT_THAT(read, FailsWith(ErrorKind::InternalFailure,
                                        "immutable read executor omitted a prepared completion"));
            if (!read) ++failed_batches;
          }
          return {};
        });
      },
      std::runtime_error);
  // Counted outside the callback because run throws and gives no result; 2 shows that the callback
  // went on to its end before the exception was rethrown.
  EXPECT_EQ(failed_batches, 2);
  EXPECT_EQ(spawner_.live(), 0);
}

TEST_F(ImmutableReadServiceTest, AGetOutOfMemoryFailsItsBatchWithTheOutOfMemoryError) {
  fixture_.bucket.before_get = [](const std::string& name) {
    if (name == "b") throw std::bad_alloc();
  };
  auto ran = service(2)->run(fixture_.bucket, 4, [&](ImmutableReadExecutor& executor) -> base::Result<> {
    // Running out of memory has its own error, apart from the "panicked" one of a get that throws
    // otherwise, and one such name fails the whole batch.
    EXPECT_EQ(executor.read_batch(keys({"a", "b", "c"})), base::Result<std::vector<base::Bytes>>(
                                                              base::fail(base::out_of_memory_error())));
    fixture_.bucket.before_get = nullptr;
    EXPECT_EQ(executor.read_batch(keys({"b", "d"})), texts({"bytes of b", "bytes of d"}));
    return {};
  });
  EXPECT_THAT(ran, IsOk());
  EXPECT_EQ(spawner_.live(), 0);
}

// A get that runs out of memory while it holds a poisoning lock leaves that lock
// usable: the worker is the boundary of the get and forgives the lock it unwound.
TEST_F(ImmutableReadServiceTest, AGetOutOfMemoryUnderALockLeavesTheLockUsable) {
  base::PoisonableMutex adapter_lock("test adapter");
  fixture_.bucket.before_get = [&](const std::string& name) {
    auto guard = adapter_lock.lock();
    ASSERT_TRUE(guard.has_value());
    if (name == "b") throw std::bad_alloc();
  };
  auto ran = service(2)->run(fixture_.bucket, 4, [&](ImmutableReadExecutor& executor) -> base::Result<> {
    EXPECT_EQ(executor.read_batch(keys({"b"})),
              base::Result<std::vector<base::Bytes>>(base::fail(base::out_of_memory_error())));
    // The hook is still set, so a and c must take the same lock again, which shows that it is
    // usable; b is left out because its get would throw once more.
    EXPECT_EQ(executor.read_batch(keys({"a", "c"})), texts({"bytes of a", "bytes of c"}));
    return {};
  });
  EXPECT_THAT(ran, IsOk());
  EXPECT_FALSE(adapter_lock.poisoned());
  fixture_.bucket.before_get = nullptr;
  EXPECT_EQ(spawner_.live(), 0);
}

// Every allocation the workers make for one batch fails once in turn: the batch
// reads or fails with the out-of-memory error, never waits for a completion that
// was lost, and the run's next batch reads. In a child, under a watchdog: a lost
// completion leaves the batch waiting for good.
std::string sweep_read_worker_allocations(std::uint64_t concurrency) {
  const quorvel::testing::Watchdog watchdog(std::chrono::seconds(120), "an immutable read batch");
  testing::BucketFixture fixture;
  for (const char* name : {"a", "b", "c", "d"}) fixture.store_object(name, std::string("bytes of ") + name);
  // The real spawner: a counting one allocates on its threads before their bodies.
  auto service = ImmutableReadService::create(concurrency);
  if (!service) return "create: " + service.error().message;
  const std::vector<values::BucketKey> batch = keys({"a", "b", "c", "d", "a"});
  const std::vector<base::Bytes> expected = texts({"bytes of a", "bytes of b", "bytes of c", "bytes of d", "bytes of a"});
  const std::vector<values::BucketKey> next = keys({"d", "c"});
  // nth selects which worker allocation fails. The sweep ends at the first pass whose fault does
  // not fire: if a batch made 12 such allocations, passes 1 to 12 would fail one each and pass 13
  // would end it with an empty string. The 10000 only stops a sweep that never gets there.
  for (std::uint64_t nth = 1; nth < 10000; ++nth) {
    const std::string at = "allocation " + std::to_string(nth) + ": ";
    std::string finding;
    bool fired = false;
    auto ran = (*service)->run(fixture.bucket, 4, [&](ImmutableReadExecutor& executor) -> base::Result<> {
      {
        // The fault lives only in this block, so fired() is read before it ends and the next batch
        // runs without it.
        quorvel::testing::FailingAllocationOnOtherThreads fault(nth);
        base::Result<std::vector<base::Bytes>> read = executor.read_batch(batch);
        fired = fault.fired();
        if (read && *read != expected) finding = at + "the batch read other bytes";
        if (!read && read.error() != base::out_of_memory_error()) finding = at + "the batch failed with " + read.error().message;
      }
      base::Result<std::vector<base::Bytes>> again = executor.read_batch(next);
      if (finding.empty() && (!again || *again != texts({"bytes of d", "bytes of c"})))
        finding = at + "the next batch: " + (again ? std::string("other bytes") : again.error().message);
      return {};
    });
    if (!ran) return at + "run: " + ran.error().message;
    if (!finding.empty()) return finding;
    // Asked last, so the pass without a fault has its bytes checked too.
    if (!fired) return {};
  }
  return "the workers never stopped allocating";
}

TEST(ImmutableReadServiceAllocationTest, AWorkerOutOfMemoryFailsItsBatchAndTheRunGoesOn) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  // Both counts give a pooled run with the bound of 4. Concurrency 1 would read on the calling
  // thread, which a fault on other threads does not reach.
  for (std::uint64_t concurrency : {2, 4}) {
    SCOPED_TRACE("concurrency " + std::to_string(concurrency));
    // An empty string is success. The watchdog aborts its own process, so the child keeps a hang
    // from taking down the whole test binary.
    EXPECT_EQ(quorvel::testing::run_in_child([concurrency] { return sweep_read_worker_allocations(concurrency); }),
              "");
  }
}

}  // namespace
}  // namespace quorvel::transfer
