/*
 * Drives upload_run with a counting source, a bucket whose puts can be made to fail, throw or
 * wait, a concurrency policy and a thread spawner, then checks what came back and what was left
 * behind. The policy gives a limit at the start and again after a completed write; the run clamps
 * it, fills a queue from the source, starts workers up to the limit and hands them objects. The
 * cases pin which error wins when several things go wrong, that workers are joined before control
 * returns, and that the policy is reset. The last test repeats a run in a child process with one
 * worker allocation failing at a time.
 */
#include "transfer/immutable_write_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/sync_point.h"
#include "support/allocation_faults.h"
#include "support/child_process.h"
#include "support/result_matchers.h"
#include "support/watchdog.h"
#include "transfer/transfer_test_support.h"
#include "transfer/upload_test_support.h"

namespace quorvel::transfer {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::CountingSource;
using testing::object_name;
using testing::object_text;
using testing::ScriptedPolicy;

// Workers are numbered from 0 in the order they are started, so a list of these names checks both
// how many were started and in which order.
std::string writer_name(int n) { return "quorvel-runtime-immutable-write-" + std::to_string(n); }

class ImmutableWritePoolTest : public ::testing::Test {
 protected:
  // Sync points belong to the process, not to the fixture. Without the reset, the throwing
  // callback one test installs would also fire in the workers of the tests after it.
  void TearDown() override { base::SyncPoints::instance().reset(); }

  // Both maxima default to 128, well above the limits most callers ask for, so the policy alone
  // decides the concurrency unless a test passes a smaller maximum.
  base::Result<> run(ConcurrencyPolicy& policy, UploadSource& source,
                     std::uint64_t concurrency_maximum = 128,
                     std::uint64_t pending_object_maximum = 128) {
    const platform::ThreadSpawner spawner = spawner_.spawner();
    const UploadRunSettings settings{policy, clock_, concurrency_maximum, pending_object_maximum,
                                     spawner};
    return upload_run(settings, source, fixture_.bucket);
  }

  // The policy is owned by this frame and stays alive until upload_run has returned, by which time
  // no worker is left.
  base::Result<> run_fixed(std::uint64_t limit, UploadSource& source,
                           std::uint64_t concurrency_maximum = 128,
                           std::uint64_t pending_object_maximum = 128) {
    auto policy = FixedConcurrency::create(limit);
    EXPECT_TRUE(policy);
    return run(**policy, source, concurrency_maximum, pending_object_maximum);
  }

  // Whether object i is in the bucket with its bytes.
  bool stored(std::size_t index) {
    // Reads the backing store directly instead of going through the bucket with its scripted
    // faults. A missing object and one with other bytes both count as not stored.
    auto bytes = fixture_.store->get(testing::key(object_name(index)));
    return bytes && *bytes == testing::bytes_of(object_text(index));
  }

  testing::BucketFixture fixture_;
  // Shared by the runs of one test. Tests that loop over cases therefore check only live() on it,
  // and the one that compares start counts case by case makes its own spawner.
  testing::CountingSpawner spawner_;
  TransferClock clock_{platform::system_clock()};
};

// An unusable answer still gives 1, because a limit of 0 would leave queued objects with no worker
// to write them. Otherwise the result is the smallest of the three numbers: 10000 with maxima 4
// and 128 gives 4, and with 128 and 3 it gives 3.
TEST(EffectiveLimitTest, ErrorsAndZeroGiveOneAndTheMaximaClamp) {
  struct Case {
    const char* name;
    base::Result<std::uint64_t> answer;
    std::uint64_t concurrency_maximum, pending_maximum, expected;
  };
  const Case cases[] = {
      {"error", base::fail(ErrorKind::Unavailable, "host"), 128, 128, 1},
      {"zero", 0u, 128, 128, 1},
      {"in range", 5u, 128, 128, 5},
      {"above the concurrency maximum", 10000u, 4, 128, 4},
      {"above the pending maximum", 10000u, 128, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_limit(c.answer, c.concurrency_maximum, c.pending_maximum), c.expected);
  }
}

// Forty objects at a limit of 4 need the same four threads to take job after job; a fifth name in
// the list would mean a worker was replaced or started beyond the limit.
TEST_F(ImmutableWritePoolTest, WritesEveryObjectAndJoinsItsWorkers) {
  CountingSource source(40, &fixture_.bucket);
  ASSERT_THAT(run_fixed(4, source), IsOk());
  for (std::size_t i = 0; i < 40; ++i) EXPECT_TRUE(stored(i)) << i;
  EXPECT_EQ(spawner_.names(), (std::vector<std::string>{writer_name(0), writer_name(1),
                                                        writer_name(2), writer_name(3)}));
  EXPECT_EQ(spawner_.seen_names().size(), 4u);
  EXPECT_TRUE(spawner_.seen_names().contains(writer_name(3)));
  // Zero right after the call shows that the join happens before upload_run returns, so a caller
  // may destroy the bucket and the source at once.
  EXPECT_EQ(spawner_.live(), 0);
  // An upper bound and not an equality: the threads may be scheduled so that four writes never
  // overlap.
  EXPECT_LE(fixture_.bucket.max_puts_in_flight(), 4);
}

// Objects 0 to 9; the writes of the failing objects fail. The error returned is that
// of the lowest failing index, only after every write in flight has finished.
TEST_F(ImmutableWritePoolTest, ReportsTheLowestFailingObjectAfterTheWritesInFlight) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::size_t> failing;
    std::size_t expected;
    // Fixes the order of two failures that would otherwise race. Holding 7 lets 3 fail first;
    // holding 3 lets 7 fail first, and the run must still answer with 3. These cases use a limit
    // of 16 for ten objects, so the blocked write can't keep the other one from getting a worker.
    std::optional<std::size_t> held;  // a write held until the scheduler saw a failure
  };
  const Case cases[] = {
      {"3 and 7, 3 completes first", 16, {3, 7}, 3, 7},
      {"3 and 7, 7 completes first", 16, {3, 7}, 3, 3},
      {"3 and 7, one at a time", 1, {3, 7}, 3, std::nullopt},
      {"3 and 7, four at a time", 4, {3, 7}, 3, std::nullopt},
      {"only 0", 16, {0}, 0, std::nullopt},
      {"only 9", 4, {9}, 9, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bucket for each case, since objects stored or failures planted by the case before
    // would change the result.
    testing::BucketFixture fixture;
    std::mutex mutex;
    std::condition_variable changed;
    bool failure_observed = false;
    for (std::size_t index : c.failing) {
      fixture.bucket.failing_puts.emplace(
          object_name(index), base::make_error(ErrorKind::Integrity, "write " + std::to_string(index) + " failed"));
    }
    ScriptedPolicy policy;
    policy.on_start = [&] { return base::Result<std::uint64_t>(c.limit); };
    // The same limit is returned after failures too, so a change of limit can't be what stops
    // further writes.
    policy.on_observe = [&](const TransferObservation& observation, std::size_t) {
      if (observation.outcome != TransferOutcome::Succeeded) {
        // The flag is set under the mutex the held write waits with, so the wakeup can't slip in
        // between its check of the flag and its sleep.
        std::lock_guard lock(mutex);
        failure_observed = true;
        changed.notify_all();
      }
      return base::Result<std::uint64_t>(c.limit);
    };
    if (c.held) {
      // The held write waits until the other failure has been observed, and so
      // recorded, by the scheduler.
      fixture.bucket.before_put = [&](const std::string& name) {
        if (name != object_name(*c.held)) return;
        std::unique_lock lock(mutex);
        // The predicate also covers the case where the failure was observed before this write got
        // here; the wait then returns at once.
        changed.wait(lock, [&] { return failure_observed; });
      };
    }
    CountingSource source(10);
    const platform::ThreadSpawner spawner = spawner_.spawner();
    const UploadRunSettings settings{policy, clock_, 128, 128, spawner};
    EXPECT_THAT(upload_run(settings, source, fixture.bucket),
                FailsWith(ErrorKind::Integrity, "write " + std::to_string(c.expected) + " failed"));
    // Nothing was left in flight, and nothing started after the run returned.
    EXPECT_EQ(fixture.bucket.puts_in_flight(), 0);
    EXPECT_EQ(fixture.bucket.puts_returned(), static_cast<std::uint64_t>(fixture.bucket.total_puts()));
    EXPECT_EQ(spawner_.live(), 0);
    // Every object before the failure was written.
    for (std::size_t i = 0; i < c.expected; ++i) {
      auto bytes = fixture.store->get(testing::key(object_name(i)));
      EXPECT_TRUE(bytes && *bytes == testing::bytes_of(object_text(i))) << i;
    }
  }
}

// The pending maximum bounds the objects drawn from the source and not yet finished, and through
// that the writes in flight. The cases have more objects than the maximum, so the source must be
// held back: 150 against 128, 40 against 8, 10 against 2.
TEST_F(ImmutableWritePoolTest, NeverHoldsMoreThanThePendingMaximumInMemory) {
  struct Case {
    std::uint64_t limit, pending_maximum;
    std::size_t objects;
  };
  for (const Case& c : {Case{16, 128, 150}, Case{64, 8, 40}, Case{1, 2, 10}}) {
    SCOPED_TRACE(c.pending_maximum);
    testing::BucketFixture fixture;
    CountingSource source(c.objects, &fixture.bucket);
    auto policy = FixedConcurrency::create(c.limit);
    ASSERT_TRUE(policy);
    const platform::ThreadSpawner spawner = spawner_.spawner();
    const UploadRunSettings settings{**policy, clock_, 128, c.pending_maximum, spawner};
    ASSERT_THAT(upload_run(settings, source, fixture.bucket), IsOk());
    // The bound must delay draws, not drop objects: the whole source is still consumed.
    EXPECT_EQ(source.drawn(), c.objects);
    EXPECT_LE(source.max_outstanding(), c.pending_maximum);
    // The tighter of the two numbers holds: 16 for the first case, 8 for the second, where a limit
    // of 64 is cut by the pending maximum, and 1 for the third.
    EXPECT_LE(static_cast<std::uint64_t>(fixture.bucket.max_puts_in_flight()),
              std::min(c.limit, c.pending_maximum));
  }
}

// Three queued objects at a limit of 16 lead to three starts, not 16. Threads follow the work at
// hand, so a small upload doesn't pay for idle workers.
TEST_F(ImmutableWritePoolTest, StartsOneWorkerPerObjectFirstQueuedAtMost) {
  CountingSource source(3, &fixture_.bucket);
  ASSERT_THAT(run_fixed(16, source), IsOk());
  EXPECT_EQ(spawner_.attempts(), 3);
}

// The number of threads to start depends on how many objects are queued, so the queue has to be
// filled first. Here the limit 16 is clamped to the pending maximum 2: two draws, then two starts,
// while the third object waits for room.
TEST_F(ImmutableWritePoolTest, PrefillsThePendingQueueBeforeAnyThreadStarts) {
  CountingSource source(3, &fixture_.bucket);
  std::size_t drawn_at_first_start = 0;
  platform::ThreadSpawner counting = spawner_.spawner();
  const platform::ThreadSpawner spawner = [&](const std::string& name, platform::ThreadBody body) {
    // Has to run before the call to counting, which raises the attempt count; the count is 0 here
    // just for the first start, so later starts leave the recorded value alone.
    if (spawner_.attempts() == 0) drawn_at_first_start = source.draws();
    return counting(name, std::move(body));
  };
  auto policy = FixedConcurrency::create(16);
  ASSERT_TRUE(policy);
  const UploadRunSettings settings{**policy, clock_, 128, 2, spawner};
  ASSERT_THAT(upload_run(settings, source, fixture_.bucket), IsOk());
  EXPECT_EQ(drawn_at_first_start, 2u);
  EXPECT_EQ(spawner_.attempts(), 2);
  EXPECT_LE(fixture_.bucket.max_puts_in_flight(), 2);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(stored(i));
}

// With nothing queued there is no work to start a thread for, but the policy still sees a complete
// start and reset, so one that carries state between runs isn't left half open.
TEST_F(ImmutableWritePoolTest, AnEmptySourceStartsNoThreadButStartsAndResetsThePolicy) {
  ScriptedPolicy policy;
  CountingSource source(0);
  ASSERT_THAT(run(policy, source), IsOk());
  EXPECT_EQ(policy.starts, 1);
  EXPECT_EQ(policy.resets, 1);
  EXPECT_EQ(spawner_.attempts(), 0);
}

// A worker once started stays until the run ends; a lower limit leaves it idle. When the limit
// goes from 1 back up to 5, the first three workers are used again and just writers 3 and 4 are
// new.
TEST_F(ImmutableWritePoolTest, WorkersGrowWithTheLimitAndNeverShrink) {
  // The limit climbs 1, 2, 3, falls to 1 and climbs to 5: five workers, started in
  // order, and never more writes in flight than the highest limit.
  const std::vector<std::uint64_t> answers = {2, 3, 3, 1, 1, 1, 5};
  ScriptedPolicy policy;
  policy.on_observe = [&](const TransferObservation&, std::size_t n) {
    // n counts observations from 0, so the first completion raises the limit to 2 and the seventh
    // to 5. Thirty objects leave enough queued after the seventh to give five workers something to
    // do.
    return base::Result<std::uint64_t>(n < answers.size() ? answers[n] : 5);
  };
  CountingSource source(30, &fixture_.bucket);
  ASSERT_THAT(run(policy, source), IsOk());
  EXPECT_EQ(spawner_.names(), (std::vector<std::string>{writer_name(0), writer_name(1), writer_name(2),
                                                        writer_name(3), writer_name(4)}));
  EXPECT_LE(fixture_.bucket.max_puts_in_flight(), 5);
  // One observation per object: the policy is told of each completion exactly once.
  EXPECT_EQ(policy.observations.size(), 30u);
  EXPECT_EQ(policy.resets, 1);
}

TEST_F(ImmutableWritePoolTest, ObservationsCarryDurationsOutcomesAndSaturation) {
  // A clock that never moves still gives a service duration of 1.
  auto frozen = std::make_shared<testing::ManualClock>();
  const TransferClock clock(frozen);
  // The failing object is the last one, because an earlier failure would stop the run before three
  // observations were made.
  fixture_.bucket.failing_puts.emplace(object_name(2), base::make_error(ErrorKind::Unavailable, "busy"));
  ScriptedPolicy policy;
  CountingSource source(3);
  const platform::ThreadSpawner spawner = spawner_.spawner();
  const UploadRunSettings settings{policy, clock, 128, 128, spawner};
  EXPECT_THAT(upload_run(settings, source, fixture_.bucket), FailsWith(ErrorKind::Unavailable, "busy"));
  ASSERT_EQ(policy.observations.size(), 3u);
  // One write at a time: after 0 and 1 more objects were queued; after 2 none.
  EXPECT_TRUE(policy.observations[0].saturated);
  EXPECT_TRUE(policy.observations[1].saturated);
  EXPECT_FALSE(policy.observations[2].saturated);
  EXPECT_EQ(policy.observations[0].outcome, TransferOutcome::Succeeded);
  EXPECT_EQ(policy.observations[2].outcome, TransferOutcome::Unavailable);
  // Start and end read the same on the frozen clock, a difference of 0, which is raised to 1 so
  // that a policy never has to divide by a zero duration.
  for (const auto& observation : policy.observations) EXPECT_EQ(observation.duration_ns, 1u);
}

// Unavailable is taken as a sign of overload, so the limit goes from 8 to 4. An integrity failure
// says nothing about load and leaves it at 8.
TEST_F(ImmutableWritePoolTest, AnUnavailableWriteHalvesAnAdaptiveLimitAndOtherFailuresDoNot) {
  struct Case {
    ErrorKind kind;
    std::vector<std::uint64_t> answers;
  };
  for (const Case& c : {Case{ErrorKind::Unavailable, {4}}, Case{ErrorKind::Integrity, {8}}}) {
    SCOPED_TRACE(base::error_kind_name(c.kind));
    testing::BucketFixture fixture;
    fixture.bucket.failing_puts.emplace(object_name(0), base::make_error(c.kind, "write failed"));
    auto adaptive = AdaptiveConcurrency::create(1, 1, 64, 4, 8u);
    ASSERT_TRUE(adaptive);
    // Wraps the adaptive policy and keeps its replies to observations. One object gives one
    // observation, hence a single entry in each expected list.
    testing::RecordingPolicy policy(std::move(*adaptive));
    CountingSource source(1);
    const platform::ThreadSpawner spawner = spawner_.spawner();
    const UploadRunSettings settings{policy, clock_, 128, 128, spawner};
    EXPECT_THAT(upload_run(settings, source, fixture.bucket), FailsWith(c.kind, "write failed"));
    EXPECT_EQ(policy.answers, c.answers);
  }
}

// An exception from the policy is turned into an error result instead of leaving upload_run. If a
// write has failed as well, the error of the write is returned, since that is the one the caller
// can act on.
TEST_F(ImmutableWritePoolTest, APanickingPolicyFailsTheRunAndIsStillReset) {
  {
    ScriptedPolicy policy;
    policy.on_start = []() -> base::Result<std::uint64_t> { throw std::runtime_error("start"); };
    CountingSource source(5);
    EXPECT_THAT(run(policy, source),
                FailsWith(ErrorKind::InternalFailure, "upload concurrency policy panicked"));
    // The policy is asked for its limit before the source is touched, so a failed start consumes
    // nothing.
    EXPECT_EQ(source.draws(), 0u);
    EXPECT_EQ(policy.resets, 1);
  }
  struct Case {
    const char* name;
    bool write_fails;
    ErrorKind kind;
    const char* message;
  };
  for (const Case& c : {Case{"after a success", false, ErrorKind::InternalFailure,
                             "upload concurrency policy panicked"},
                        Case{"after a failed write", true, ErrorKind::Integrity, "write failed"}}) {
    SCOPED_TRACE(c.name);
    testing::BucketFixture fixture;
    if (c.write_fails)
      fixture.bucket.failing_puts.emplace(object_name(0), base::make_error(ErrorKind::Integrity, "write failed"));
    ScriptedPolicy policy;
    policy.on_observe = [](const TransferObservation&, std::size_t) -> base::Result<std::uint64_t> {
      throw std::runtime_error("observe");
    };
    CountingSource source(5);
    const platform::ThreadSpawner spawner = spawner_.spawner();
    const UploadRunSettings settings{policy, clock_, 128, 128, spawner};
    EXPECT_THAT(upload_run(settings, source, fixture.bucket), FailsWith(c.kind, c.message));
    // The starting limit is 1, so no second write was under way when the policy threw, and the
    // count is exact.
    EXPECT_EQ(fixture.bucket.total_puts(), 1);  // nothing after the first completion
    EXPECT_EQ(policy.resets, 1);
    EXPECT_EQ(spawner_.live(), 0);
  }
}

// An exception inside put is caught on the worker and becomes the failure of object 1. It competes
// with other failures by index like an ordinary error, and object 0, which comes before it, is
// stored.
TEST_F(ImmutableWritePoolTest, APanickingPutFailsThatObject) {
  fixture_.bucket.panicking_puts.insert(object_name(1));
  CountingSource source(4);
  EXPECT_THAT(run_fixed(2, source),
              FailsWith(ErrorKind::InternalFailure, "bucket immutable put panicked"));
  EXPECT_TRUE(stored(0));
  EXPECT_EQ(spawner_.live(), 0);
}

TEST_F(ImmutableWritePoolTest, AWorkerThatCannotStartFailsTheRunAfterJoiningTheOthers) {
  struct Case {
    // Counted from 1, so refusing start 4 leaves three running workers that must be joined. The
    // limit of 8 and the 20 objects make sure the run gets as far as the refused start.
    int refuse_at;
    int started;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{4, 3}}) {
    SCOPED_TRACE(c.refuse_at);
    testing::BucketFixture fixture;
    // Made anew for each case, because refuse_at and the list of names are both counted from the
    // first start on this spawner.
    testing::CountingSpawner spawner;
    spawner.refuse_at = c.refuse_at;
    auto policy = FixedConcurrency::create(8);
    ASSERT_TRUE(policy);
    CountingSource source(20);
    const platform::ThreadSpawner hook = spawner.spawner();
    const UploadRunSettings settings{**policy, clock_, 128, 128, hook};
    EXPECT_THAT(upload_run(settings, source, fixture.bucket),
                FailsWith(ErrorKind::Unavailable,
                          "immutable write worker could not start: " + testing::system_text(11)));
    EXPECT_EQ(static_cast<int>(spawner.names().size()), c.started);
    EXPECT_EQ(spawner.live(), 0);
    // No job is sent before the first pass of starts ends, so a refused start leaves
    // nothing written.
    EXPECT_EQ(fixture.bucket.total_puts(), 0);
  }
}

// Here the refusal comes in the middle of a run. The first worker writes object 0, its completion
// raises the limit to 2, and the second start is refused. The finished write stays, but nothing
// more is sent, although one healthy worker could have carried on.
TEST_F(ImmutableWritePoolTest, ARaisedLimitWhoseWorkerCannotStartFailsAfterTheWritesInFlight) {
  spawner_.refuse_at = 2;
  ScriptedPolicy policy;  // starts at 1, then asks for 2
  policy.on_observe = [](const TransferObservation&, std::size_t) { return base::Result<std::uint64_t>(2); };
  CountingSource source(10);
  EXPECT_THAT(run(policy, source),
              FailsWith(ErrorKind::Unavailable,
                        "immutable write worker could not start: " + testing::system_text(11)));
  EXPECT_EQ(fixture_.bucket.total_puts(), 1);
  EXPECT_TRUE(stored(0));
  EXPECT_EQ(spawner_.live(), 0);
}

TEST_F(ImmutableWritePoolTest, ASourceErrorEndsTheRunWithThatError) {
  struct Case {
    const char* name;
    std::size_t fail_at;
    std::uint64_t pending_maximum;
    int puts;
  };
  // One write at a time makes the put counts exact. A source that fails while the queue of four is
  // being filled stops the run before any write; one that fails later, with a queue of two, does
  // so after two writes.
  for (const Case& c : {Case{"during the prefill", 1, 4, 0}, Case{"after the prefill", 3, 2, 2}}) {
    SCOPED_TRACE(c.name);
    testing::BucketFixture fixture;
    CountingSource source(10);
    source.fail_at = c.fail_at;
    auto policy = FixedConcurrency::create(1);
    ASSERT_TRUE(policy);
    const platform::ThreadSpawner spawner = spawner_.spawner();
    const UploadRunSettings settings{**policy, clock_, 128, c.pending_maximum, spawner};
    EXPECT_THAT(upload_run(settings, source, fixture.bucket),
                FailsWith(ErrorKind::StorageUnavailable, "source failed"));
    EXPECT_EQ(fixture.bucket.total_puts(), c.puts);
    EXPECT_EQ(spawner_.live(), 0);
  }
}

// Unlike a throwing policy, a throwing source isn't turned into a result: the exception reaches
// the caller. It must first pass the join and the policy reset, as unwinding past running threads
// would leave them using objects that are gone.
TEST_F(ImmutableWritePoolTest, ASourcePanicIsRethrownAfterTheWorkersAreJoined) {
  ScriptedPolicy policy;
  CountingSource source(10);
  source.panic_at = 3;
  const platform::ThreadSpawner spawner = spawner_.spawner();
  // A pending maximum of 2 puts the panic at 3 after the prefill, so workers are already running
  // when the source throws.
  const UploadRunSettings settings{policy, clock_, 128, 2, spawner};
  EXPECT_THROW((void)upload_run(settings, source, fixture_.bucket), std::runtime_error);
  EXPECT_EQ(spawner_.live(), 0);
  EXPECT_EQ(policy.resets, 1);
}

TEST_F(ImmutableWritePoolTest, AWorkerPanicOutsidePutIsRethrownAfterTheJoin) {
  // This point lies after the put, outside the part where the worker turns exceptions into an
  // object's failure. An exception that left the thread's function would end the process, so it
  // has to be carried over to the calling thread.
  base::SyncPoints::instance().set_callback("ImmutableWritePool::worker:after-put",
                                            [] { throw std::runtime_error("worker lost"); });
  base::SyncPoints::instance().enable();
  ScriptedPolicy policy;
  policy.on_start = [] { return base::Result<std::uint64_t>(2); };
  policy.on_observe = [](const TransferObservation&, std::size_t) { return base::Result<std::uint64_t>(2); };
  CountingSource source(6);
  EXPECT_THROW((void)run(policy, source), std::runtime_error);
  EXPECT_EQ(spawner_.live(), 0);
  EXPECT_EQ(policy.resets, 1);
}

// Memory exhaustion keeps its own error instead of the text for a panicking put, so callers can
// tell the two apart. Object 0 comes before the failing object 1 and is therefore stored.
TEST_F(ImmutableWritePoolTest, APutOutOfMemoryFailsThatObjectWithTheOutOfMemoryError) {
  fixture_.bucket.before_put = [](const std::string& name) {
    if (name == object_name(1)) throw std::bad_alloc();
  };
  CountingSource source(4);
  EXPECT_EQ(run_fixed(2, source), base::Result<>(base::fail(base::out_of_memory_error())));
  EXPECT_TRUE(stored(0));
  EXPECT_EQ(spawner_.live(), 0);
}

// A put that runs out of memory while it holds a poisoning lock leaves that lock
// usable: the worker is the boundary of the put and forgives the lock it unwound.
TEST_F(ImmutableWritePoolTest, APutOutOfMemoryUnderALockLeavesTheLockUsable) {
  base::PoisonableMutex adapter_lock("test adapter");
  fixture_.bucket.before_put = [&](const std::string& name) {
    auto guard = adapter_lock.lock();
    ASSERT_TRUE(guard.has_value());
    // Thrown while guard is alive, so the lock is released by unwinding, which would otherwise
    // mark it as poisoned and make later callers fail.
    if (name == object_name(1)) throw std::bad_alloc();
  };
  CountingSource source(4);
  EXPECT_EQ(run_fixed(2, source), base::Result<>(base::fail(base::out_of_memory_error())));
  EXPECT_FALSE(adapter_lock.poisoned());
  // The callback refers to adapter_lock, a local that is destroyed before the fixture's bucket, so
  // it is removed while the lock still exists.
  fixture_.bucket.before_put = nullptr;
  EXPECT_EQ(spawner_.live(), 0);
}

// Every allocation the write workers make in one run fails once in turn: the run
// writes everything or fails with the out-of-memory error (never a panic text, never
// waiting for a lost completion), and a second run writes everything. In a child,
// under a watchdog.
std::string sweep_write_worker_allocations() {
  const quorvel::testing::Watchdog watchdog(std::chrono::seconds(120), "an upload run");
  TransferClock clock{platform::system_clock()};
  // The number of allocations isn't known ahead. The loop moves the failure one further each time
  // and ends at the first round in which it no longer fires; the bound of 10000 just keeps it from
  // running forever.
  for (std::uint64_t nth = 1; nth < 10000; ++nth) {
    const std::string at = "allocation " + std::to_string(nth) + ": ";
    testing::BucketFixture fixture;
    auto policy = FixedConcurrency::create(3);
    if (!policy) return "policy: " + policy.error().message;
    // The real spawner: a counting one allocates on its threads before their bodies.
    const platform::ThreadSpawner hook = platform::start_named_thread;
    const UploadRunSettings settings{**policy, clock, 128, 4, hook};
    bool fired = false;
    {
      CountingSource source(8);
      // Declared after the source and closed with this block, so neither building the source nor
      // the second run can meet the fault.
      quorvel::testing::FailingAllocationOnOtherThreads fault(nth);
      base::Result<> written = upload_run(settings, source, fixture.bucket);
      fired = fault.fired();
      if (!written && written.error() != base::out_of_memory_error()) return at + "the run failed with " + written.error().message;
    }
    CountingSource again(8);
    // Uses the same bucket, where the first run may have stored some of the objects. Writing the
    // same bytes under the same names again must therefore succeed.
    if (auto rerun = upload_run(settings, again, fixture.bucket); !rerun) return at + "the second run: " + rerun.error().message;
    for (std::size_t index = 0; index < 8; ++index) {
      auto bytes = fixture.store->get(testing::key(object_name(index)));
      if (!bytes || *bytes != testing::bytes_of(object_text(index))) return at + "object " + std::to_string(index) + " is missing";
    }
    // Checked at the end so that the round without a fault is verified as well.
    if (!fired) return {};
  }
  return "the workers never stopped allocating";
}

TEST(ImmutableWritePoolAllocationTest, AWorkerOutOfMemoryFailsTheRunWithTheOutOfMemoryError) {
  // Without that allocator no allocation can be made to fail, and the sweep would end after one
  // round having tested nothing.
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  EXPECT_EQ(quorvel::testing::run_in_child(sweep_write_worker_allocations), "");
}

}  // namespace
}  // namespace quorvel::transfer
