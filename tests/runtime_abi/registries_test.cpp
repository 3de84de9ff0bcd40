/*
 * Exercises the handle registries and the process-wide counter that supplies their keys. A
 * registration draws the next counter value, whatever the registry's kind, and stores the entry
 * under it; lookup hands back a copy, while take removes the entry and hands it over. Most checks
 * run over one table of registry kinds, because the kinds differ here only in their message texts.
 * The counter outlives each test, so tests that move it do so through a guard that restores it.
 * Two entry types with throwing copies separate the failures that poison a registry's lock from
 * those that leave it usable.
 */
#include "runtime_abi/registries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_abi/runtime_buffers.h"
#include "runtime_abi/token_registries.h"
#include "support/allocation_faults.h"
#include "support/result_matchers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// The counter value that means exhausted: a draw that finds the counter here fails, so this value
// never becomes a key.
constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

// The first member configures the registry under test and the rest are the texts it must then
// report. They are written out instead of read from messages, so a changed text fails a test. In
// the buffer row the zero and unknown texts are the same.
struct RegistryCase {
  const RegistryMessages* messages;
  const char* exhausted;
  const char* collision;
  const char* poisoned;
  const char* zero_key;
  const char* unknown_key;
};

// Every registry kind with its exact texts.
const RegistryCase kRegistryCases[] = {
    {&kEngineRegistry, "engine token space is exhausted", "session handle collision",
     "engine registry lock is poisoned", "session handle must be nonzero",
     "session handle is invalid or released"},
    {&kConnectionRegistry, "connection token space is exhausted", "connection handle collision",
     "connection registry lock is poisoned", "connection handle must be nonzero",
     "connection handle is invalid or released"},
    {&kExchangeRegistry, "exchange token space is exhausted", "exchange handle collision",
     "exchange registry lock is poisoned", "exchange handle must be nonzero",
     "exchange handle is invalid or released"},
    {&kSyncOutcomeRegistry, "sync outcome token space is exhausted",
     "sync-outcome token collision", "sync-outcome registry lock is poisoned",
     "sync-outcome token must be nonzero", "sync-outcome token is invalid or released"},
    {&kPreparedSyncRegistry, "prepared sync token space is exhausted",
     "prepared-sync token collision", "prepared-sync registry lock is poisoned",
     "prepared-sync token must be nonzero", "prepared-sync token is invalid or released"},
    {&kPreparedRebaseRegistry, "prepared rebase token space is exhausted",
     "prepared-rebase token collision", "prepared-rebase registry lock is poisoned",
     "prepared-rebase token must be nonzero", "prepared-rebase token is invalid or released"},
    {&kBufferRegistry, "buffer token space is exhausted", "buffer token collision",
     "buffer registry lock is poisoned", "buffer token is invalid or released",
     "buffer token is invalid or released"},
    {&kSyncOperationRegistry, "sync operation token space is exhausted",
     "sync-operation handle collision", "sync-operation registry lock is poisoned",
     "sync-operation handle must be nonzero", "sync-operation handle is invalid or released"},
    {&kDuckDbRegistry, "DuckDB analytical runtime token space is exhausted",
     "DuckDB analytical handle collision", "DuckDB analytical registry lock is poisoned",
     "DuckDB analytical handle must be nonzero", "DuckDB analytical handle is invalid or released"},
};

// An entry whose copy can be made to fail, as any copy under the lock might.
struct FragileEntry {
  int value = 0;
  bool fail_copy = false;
  FragileEntry(int v, bool fail) : value(v), fail_copy(fail) {}
  FragileEntry(const FragileEntry& other) : value(other.value), fail_copy(other.fail_copy) {
    // Only copying throws. It stands in for a failure in the middle of a lookup, which copies the
    // stored entry while holding the lock.
    if (fail_copy) throw std::runtime_error("copy failed");
  }
  // The user-written copy constructor suppresses the implicit move constructor. Without this line
  // moves would fall back to the throwing copy, and a fragile entry could not even be registered.
  FragileEntry(FragileEntry&&) = default;
  FragileEntry& operator=(const FragileEntry&) = default;
  FragileEntry& operator=(FragileEntry&&) = default;
};

// Places the counter for one test and puts it back, so no value is handed out twice.
class CounterAt {
 public:
  // The old value is saved in the initializer list, before the body overwrites the counter.
  explicit CounterAt(std::uint64_t next) : saved_(identifier_counter_for_testing()) {
    set_identifier_counter_for_testing(next);
  }
  // This also runs when a failed ASSERT leaves the test early. Without it, later registrations in
  // the process could find the counter still at its end and fail as exhausted.
  ~CounterAt() { set_identifier_counter_for_testing(saved_); }

 private:
  std::uint64_t saved_;
};

TEST(IdentifierCounterTest, DrawsConsecutiveValuesAcrossKinds) {
  auto first = draw_identifier("buffer");
  ASSERT_THAT(first, IsOk());
  EXPECT_NE(*first, 0u);
  HandleRegistry<int> registry(kEngineRegistry);
  auto handle = registry.register_entry(7);
  ASSERT_THAT(handle, IsOk());
  // The plain draw and the registry share one counter, so a first value of 5 gives handle 6. This
  // holds only while nothing else draws between the two calls.
  EXPECT_EQ(*handle, *first + 1);
}

TEST(IdentifierCounterTest, LastValueIsNeverHandedOut) {
  CounterAt at(kLast - 1);
  // The first draw returns kLast - 1 and moves the counter to kLast. The second fails and leaves
  // it there, so the counter cannot wrap round to 0, the key that registries refuse.
  EXPECT_THAT(draw_identifier("engine"), ::testing::Optional(kLast - 1));
  EXPECT_THAT(draw_identifier("engine"),
              FailsWith(ErrorKind::InternalFailure, "engine token space is exhausted"));
  EXPECT_EQ(identifier_counter_for_testing(), kLast);
}

TEST(IdentifierCounterDeathTest, FirstRegistrationOfAProcessIsOne) {
  // Must be set before EXPECT_EXIT. A merely forked child would inherit this process's counter,
  // which other tests may have advanced, and the tokens would not be 1, 2 and 3. The child reports
  // its result through the exit code alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A threadsafe death test runs in a freshly started process.
  EXPECT_EXIT(
      {
        auto first = register_runtime_text("a");
        auto second = register_runtime_text("b");
        auto third = sync_outcome_registry().register_entry(SyncOutcomeEntry{nullptr, 1});
        const bool ok = first && first->token == 1 && second && second->token == 2 && third &&
                        *third == 3;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HandleRegistryTest, ExhaustedCounterRegistersNothingOfAnyKind) {
  CounterAt at(kLast);
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.exhausted);
    HandleRegistry<std::shared_ptr<int>> registry(*c.messages);
    EXPECT_THAT(registry.register_entry(std::make_shared<int>(1)),
                FailsWith(ErrorKind::InternalFailure, c.exhausted));
    // Still empty: the failed draw stored nothing.
    EXPECT_THAT(registry.size(), ::testing::Optional(0u));
  }
  // The process-wide registries behave the same.
  const std::size_t buffers = buffer_registry().size().value();
  EXPECT_THAT(register_runtime_text("x"),
              FailsWith(ErrorKind::InternalFailure, "buffer token space is exhausted"));
  // The process-wide registry may hold entries from elsewhere, so the size is compared with the
  // count taken before the call and not with zero.
  EXPECT_EQ(buffer_registry().size().value(), buffers);
  EXPECT_THAT(sync_outcome_registry().register_entry(SyncOutcomeEntry{}),
              FailsWith(ErrorKind::InternalFailure, "sync outcome token space is exhausted"));
  EXPECT_THAT(prepared_sync_registry().register_entry(PreparedSyncEntry{}),
              FailsWith(ErrorKind::InternalFailure, "prepared sync token space is exhausted"));
  EXPECT_THAT(prepared_rebase_registry().register_entry(PreparedRebaseEntry{}),
              FailsWith(ErrorKind::InternalFailure, "prepared rebase token space is exhausted"));
}

TEST(HandleRegistryTest, ZeroUnknownAndReleasedKeys) {
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.unknown_key);
    HandleRegistry<int> registry(*c.messages);
    // Key 0 has its own check and is refused even while the registry is empty.
    EXPECT_THAT(registry.lookup(0), FailsWith(ErrorKind::ContractViolation, c.zero_key));
    EXPECT_THAT(registry.take(0), FailsWith(ErrorKind::ContractViolation, c.zero_key));
    auto key = registry.register_entry(11);
    ASSERT_THAT(key, IsOk());
    // The registry holds a single entry, so a key 1000 further on is certainly absent.
    EXPECT_THAT(registry.lookup(*key + 1000),
                FailsWith(ErrorKind::ContractViolation, c.unknown_key));
    EXPECT_THAT(registry.lookup(*key), ::testing::Optional(11));
    EXPECT_THAT(registry.take(*key), ::testing::Optional(11));
    EXPECT_THAT(registry.lookup(*key), FailsWith(ErrorKind::ContractViolation, c.unknown_key));
    // A released key reads as unknown, so a second take fails instead of handing the same entry
    // out twice.
    EXPECT_THAT(registry.take(*key), FailsWith(ErrorKind::ContractViolation, c.unknown_key));
    // Pins the number itself, so renumbering the error kinds fails here even though the enumerator
    // comparisons above would still pass.
    EXPECT_EQ(base::error_kind_code(ErrorKind::ContractViolation), 18u);
  }
}

TEST(HandleRegistryTest, CollisionKeepsTheStoredEntry) {
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.collision);
    HandleRegistry<int> registry(*c.messages);
    auto key = registry.register_entry(1);
    ASSERT_THAT(key, IsOk());
    // insert_drawn takes the key from the caller. Registration alone would not get here, since the
    // counter does not repeat a value; reusing a stored key forces the collision. The lookup that
    // follows must find 1, not the refused 2.
    EXPECT_THAT(registry.insert_drawn(*key, 2),
                FailsWith(ErrorKind::InternalFailure, c.collision));
    EXPECT_THAT(registry.lookup(*key), ::testing::Optional(1));
  }
}

TEST(HandleRegistryTest, FailureUnderTheLockPoisonsTheRegistryForGood) {
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.poisoned);
    HandleRegistry<FragileEntry> registry(*c.messages);
    auto good = registry.register_entry(FragileEntry(1, false));
    // Both entries go in before the failure, because a poisoned registry refuses registrations.
    // Storing this one succeeds because it is moved, not copied.
    auto fragile = registry.register_entry(FragileEntry(2, true));
    ASSERT_THAT(good, IsOk());
    ASSERT_THAT(fragile, IsOk());
    // The lookup copies the entry while it holds the lock; the copy fails.
    EXPECT_THROW((void)registry.lookup(*fragile), std::runtime_error);

    // This entry copies without trouble, so the error can only come from the poisoned lock.
    EXPECT_THAT(registry.lookup(*good), FailsWith(ErrorKind::InternalFailure, c.poisoned));
    EXPECT_THAT(registry.take(*good), FailsWith(ErrorKind::InternalFailure, c.poisoned));
    EXPECT_THAT(registry.register_entry(FragileEntry(3, false)),
                FailsWith(ErrorKind::InternalFailure, c.poisoned));
    EXPECT_THAT(registry.size(), FailsWith(ErrorKind::InternalFailure, c.poisoned));
    // Key 0 is refused before the lock is taken.
    EXPECT_THAT(registry.lookup(0), FailsWith(ErrorKind::ContractViolation, c.zero_key));
    // The clean-up of a failing call stays silent and removes nothing.
    const std::uint64_t keys[] = {*good};
    registry.remove_many(keys);
    EXPECT_EQ(base::error_kind_code(ErrorKind::InternalFailure), 1u);
  }
}

// An entry whose copy runs out of memory when asked to.
struct ScarceEntry {
  int value = 0;
  bool fail_copy = false;
  ScarceEntry(int v, bool fail) : value(v), fail_copy(fail) {}
  ScarceEntry(const ScarceEntry& other) : value(other.value), fail_copy(other.fail_copy) {
    // The exception type is the point of difference from FragileEntry: std::runtime_error thrown
    // under the lock poisons it, std::bad_alloc does not.
    if (fail_copy) throw std::bad_alloc();
  }
  ScarceEntry(ScarceEntry&&) = default;
  ScarceEntry& operator=(const ScarceEntry&) = default;
  ScarceEntry& operator=(ScarceEntry&&) = default;
};

TEST(HandleRegistryTest, AFailedAllocationUnderTheLockEndsThatCallAndLeavesTheLockUsable) {
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.poisoned);
    HandleRegistry<ScarceEntry> registry(*c.messages);
    auto good = registry.register_entry(ScarceEntry(1, false));
    auto scarce = registry.register_entry(ScarceEntry(2, true));
    ASSERT_THAT(good, IsOk());
    ASSERT_THAT(scarce, IsOk());
    // A copy, a caller's check and a collection that run out of memory with the
    // lock held: each call ends with std::bad_alloc and changes nothing.
    EXPECT_THROW((void)registry.lookup(*scarce), std::bad_alloc);
    // The check runs before the entry is removed, so when it throws the entry has to stay; the
    // size of 2 below confirms that.
    EXPECT_THROW((void)registry.take_checked(*good, [](const ScarceEntry&) -> base::Result<> { throw std::bad_alloc(); }),
                 std::bad_alloc);
    // The predicate selects only the scarce entry, so the exception comes from copying it into the
    // result.
    EXPECT_THROW((void)registry.collect([](const ScarceEntry& entry) { return entry.fail_copy; }), std::bad_alloc);
    EXPECT_FALSE(registry.mutex_for_testing().poisoned());
    EXPECT_THAT(registry.size(), ::testing::Optional(2u));
    auto found = registry.lookup(*good);
    ASSERT_THAT(found, IsOk());
    EXPECT_EQ(found->value, 1);
    // take moves the entry out, which is why an entry whose copy throws can still be released.
    auto taken = registry.take(*scarce);
    ASSERT_THAT(taken, IsOk());
    EXPECT_EQ(taken->value, 2);
  }
}

TEST(HandleRegistryTest, EveryFailedAllocationOfARegistrationLeavesTheLockUsable) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "no allocation faults in this build";
  for (const RegistryCase& c : kRegistryCases) {
    SCOPED_TRACE(c.poisoned);
    HandleRegistry<std::string> registry(*c.messages);
    std::size_t registered = 0;
    // Each round makes the nth allocation fail, until a round needs fewer than nth and the fault
    // does not fire. If a registration allocated twice, rounds 1 and 2 would throw and round 3
    // would succeed and end the loop with registered at 1.
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      // Built before the fault is armed and anew in each round, since an earlier round may have
      // moved the string away.
      std::string entry(64, 'x');  // moved in: the registration's own allocations only
      bool fired = false;
      bool threw = false;
      {
        // The inner block keeps the fault away from the checks below, which may allocate
        // themselves. fired() has to be read before the block ends and the guard is destroyed.
        quorvel::testing::FailingAllocation fault(nth);
        try {
          if (registry.register_entry(std::move(entry))) ++registered;
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        fired = fault.fired();
      }
      // A failed allocation must surface as std::bad_alloc, neither swallowed nor turned into an
      // error result.
      EXPECT_EQ(threw, fired);
      EXPECT_FALSE(registry.mutex_for_testing().poisoned());
      // The size counts successes only, so an interrupted registration may not leave a partial
      // entry behind.
      EXPECT_THAT(registry.size(), ::testing::Optional(registered));
      if (!fired) break;
    }
    // Shows that the loop ended on a registration that worked, not on one that returned an error
    // without allocating.
    EXPECT_GT(registered, 0u);
  }
}

// Counts destructions through a counter it does not own, which must outlive each object. The
// counter is atomic because the concurrent test destroys objects on several threads.
struct Tracked {
  explicit Tracked(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Tracked() { destroyed_->fetch_add(1); }
  std::atomic<int>* destroyed_;
};

TEST(HandleRegistryTest, TakenObjectLivesWhileALookupStillHoldsIt) {
  std::atomic<int> destroyed{0};
  HandleRegistry<std::shared_ptr<Tracked>> registry(kConnectionRegistry);
  auto key = registry.register_entry(std::make_shared<Tracked>(&destroyed));
  ASSERT_THAT(key, IsOk());
  auto in_use = registry.lookup(*key);
  ASSERT_THAT(in_use, IsOk());
  {
    // Leaving this block drops the reference that came out of the registry. The one held by in_use
    // is then the last, so the count stays 0 until reset() below brings it to 1.
    auto taken = registry.take(*key);
    ASSERT_THAT(taken, IsOk());
  }
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_THAT(registry.lookup(*key), FailsWith(ErrorKind::ContractViolation,
                                               "connection handle is invalid or released"));
  in_use->reset();
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(HandleRegistryTest, RemoveManySkipsZeroAndAbsentKeys) {
  HandleRegistry<int> registry(kBufferRegistry);
  auto a = registry.register_entry(1);
  auto b = registry.register_entry(2);
  auto c = registry.register_entry(3);
  ASSERT_TRUE(a && b && c);
  // The absent key stands before the last valid one, so stopping at it would leave c in place. Of
  // three entries, a and c go and b remains.
  const std::uint64_t keys[] = {0, *a, *c + 1000, *c};
  registry.remove_many(keys);
  EXPECT_THAT(registry.size(), ::testing::Optional(1u));
  EXPECT_THAT(registry.lookup(*b), ::testing::Optional(2));
}

TEST(HandleRegistryTest, ConcurrentRegistrationsLookupsAndReleases) {
  // Declared before the registry so that it is destroyed after it; the entries still stored then
  // count themselves as they go.
  std::atomic<int> destroyed{0};
  HandleRegistry<std::shared_ptr<Tracked>> registry(kEngineRegistry);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Sized before the threads start, so the outer vector is never resized under them, and each
  // thread appends only to its own list.
  std::vector<std::vector<std::uint64_t>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto key = registry.register_entry(std::make_shared<Tracked>(&destroyed));
        if (!key) continue;
        keys[t].push_back(*key);
        // Look up a neighbour's object, possibly while that thread releases it.
        if (!keys[t].empty()) {
          // The next key may belong to this thread or another, or may already be released, so any
          // result is acceptable. The copy keeps the object alive until the end of this block.
          auto held = registry.lookup(keys[t].front() + 1);
          (void)held;
        }
        // Odd rounds release the key from the round before: round 1 takes index 0, round 3 takes
        // index 2. That is 100 of each thread's 200 keys. The index relies on the earlier
        // registrations having succeeded.
        if (i % 2 == 1) (void)registry.take(keys[t][keys[t].size() - 2]);
      }
    });
  }
  // Joining comes first because the key lists are read below without a lock, and because no thread
  // then still holds a looked-up copy that would delay a destruction.
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : keys) all.insert(list.begin(), list.end());
  // The set merges duplicates, so a size of 8 * 200 = 1600 proves that no key was handed out twice
  // and no registration failed.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(all.count(0), 0u);
  EXPECT_THAT(registry.size(), ::testing::Optional(static_cast<std::size_t>(kThreads * kPerThread / 2)));
  // With 800 objects released and no copies left, exactly 800 are destroyed, while the other 800
  // still sit in the registry.
  EXPECT_EQ(destroyed.load(), kThreads * kPerThread / 2);
}

}  // namespace
}  // namespace quorvel::runtime_abi
