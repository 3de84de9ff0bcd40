#include "base/mutex.h"

#include <gtest/gtest.h>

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
