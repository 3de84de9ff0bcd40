#include "base/mutex.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "base/sync_point.h"
#include "support/result_matchers.h"

namespace quorvel::base {
namespace {

using testing::FailsWith;

TEST(PoisonableMutexTest, UnwindingThroughAGuardPoisonsTheLock) {
  PoisonableMutex mutex("connection registry");
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("panic inside the critical section");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.poisoned());
  EXPECT_THAT(mutex.lock(), FailsWith(ErrorKind::InternalFailure, "connection registry lock is poisoned"));
}

// A failed allocation settled at a boundary as out of memory leaves the locks it
// unwound through usable; a panic settled as such keeps them poisoned; and a mark
// left unsettled by an earlier call is kept, not forgiven by a later one.
TEST(PoisonableMutexTest, OutOfMemoryUnwindingIsForgivenAndAPanicIsKept) {
  struct Case {
    const char* name;
    bool out_of_memory;
    bool settled_before;  // an earlier boundary settled the mark as kept first
    bool poisoned_after;
  };
  const Case cases[] = {
      {"out of memory", true, false, false},
      {"panic", false, false, true},
      {"out of memory after an unsettled panic", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoisonableMutex outer("database registry");
    PoisonableMutex inner("engine lifecycle");
    bool caught_out_of_memory = false;
    try {
      auto held_outer = outer.lock();
      ASSERT_TRUE(held_outer);
      auto held_inner = inner.lock();
      ASSERT_TRUE(held_inner);
      if (c.out_of_memory) throw std::bad_alloc();
      throw std::runtime_error("panic inside the critical section");
    } catch (const std::bad_alloc&) {
      caught_out_of_memory = true;
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(outer.poisoned());
    EXPECT_TRUE(inner.poisoned());
    if (c.settled_before) keep_poisoning();
    if (caught_out_of_memory) {
      forgive_out_of_memory_poisoning();
    } else {
      keep_poisoning();
    }
    EXPECT_EQ(outer.poisoned(), c.poisoned_after);
    EXPECT_EQ(inner.poisoned(), c.poisoned_after);
    if (!c.poisoned_after) {
      EXPECT_TRUE(outer.lock());
      EXPECT_TRUE(inner.lock());
    }
  }
}

// A lock destroyed before its mark is settled leaves nothing behind to forgive.
TEST(PoisonableMutexTest, ALockDestroyedBeforeSettlingIsForgotten) {
  {
    PoisonableMutex mutex("rows registry");
    try {
      auto guard = mutex.lock();
      ASSERT_TRUE(guard);
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
  }
  forgive_out_of_memory_poisoning();  // must not touch the destroyed lock
  PoisonableMutex next("rows registry");
  EXPECT_TRUE(next.lock());
}

TEST(PoisonableMutexTest, OrdinaryReleaseDoesNotPoison) {
  PoisonableMutex mutex("engine lifecycle");
  { auto guard = mutex.lock(); }
  EXPECT_FALSE(mutex.poisoned());
  EXPECT_TRUE(mutex.lock());
}

TEST(PoisonableMutexTest, TryLockReportsABusyLock) {
  PoisonableMutex mutex("engine lifecycle");
  auto held = mutex.lock();
  ASSERT_TRUE(held);
  std::thread other([&] {
    EXPECT_THAT(mutex.try_lock(), FailsWith(ErrorKind::Unavailable, "engine lifecycle lock is busy"));
  });
  other.join();
}

TEST(SyncPointTest, ForcesAnOrderBetweenThreads) {
  auto& points = SyncPoints::instance();
  points.reset();
  points.load_dependencies({{"writer:done", "reader:start"}});
  points.enable();
  int value = 0;
  std::thread reader([&] {
    QV_SYNC_POINT("reader:start");
    EXPECT_EQ(value, 1);
  });
  std::thread writer([&] {
    value = 1;
    QV_SYNC_POINT("writer:done");
  });
  writer.join();
  reader.join();
  points.reset();
}

}  // namespace
}  // namespace quorvel::base
