/*
 * These tests pin down how a pending mark on an InitializationObservation becomes one noted local
 * change. A take calls the recorder it is given; the fixture's recorder goes through
 * note_local_change_for_auto_sync and the fixture's lookup to a FakeAutoSync, whose counter the
 * tests read back. The mark is used up when recording succeeds, stays when recording returns an
 * error, and is lost when the recorder throws, because that poisons the observation.
 */
#include "owner/initialization_observation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/sync_point.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using base::Result;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using ::testing::ElementsAre;

// The one handle the fixture's lookup resolves; the tests use 99 and 0 as handles that fail.
constexpr std::uint64_t kSession = 7;

// A session's automatic-sync state as the note sees it: counts local changes.
class FakeAutoSync : public AutoSyncNotes {
 public:
  base::PoisonableMutex& auto_sync_lock() override { return lock_; }
  // Takes no lock itself, so the caller must already hold auto_sync_lock().
  void note_local_change_locked() override { ++changes; }
  void poison() { lock_.mark_poisoned(); }

  int changes = 0;  // guarded by lock_

 private:
  base::PoisonableMutex lock_{"automatic-sync state"};
};

// A registry of one session; other handles fail as released ones do.
class InitializationObservationTest : public ::testing::Test {
 protected:
  void TearDown() override { base::SyncPoints::instance().reset(); }

  // The lambda reads session_ when it is called, not when it is built, so a test that swaps
  // session_ gets the new one even through an older lookup. It captures the fixture by pointer and
  // must not outlive it.
  SessionAutoSyncLookup lookup() {
    return [this](std::uint64_t handle) -> Result<std::shared_ptr<AutoSyncNotes>> {
      if (handle != kSession) return base::fail(ErrorKind::ContractViolation, "session handle is invalid or released");
      return std::shared_ptr<AutoSyncNotes>(session_);
    };
  }
  LocalChangeRecorder recorder() {
    return [lookup = lookup()](std::uint64_t handle) { return note_local_change_for_auto_sync(handle, lookup); };
  }
  // Takes the same lock that guards the counter, so it must not be called by a thread already
  // holding it.
  int changes() {
    auto guard = session_->auto_sync_lock().lock();
    return session_->changes;
  }

  std::shared_ptr<FakeAutoSync> session_ = std::make_shared<FakeAutoSync>();
};

TEST_F(InitializationObservationTest, NothingPendingRecordsNothing) {
  InitializationObservation observation;
  EXPECT_THAT(owner_take_initialization_observation(&observation, kSession, recorder()), IsOk());
  // A null observation counts as nothing pending: the take succeeds without recording.
  EXPECT_THAT(owner_take_initialization_observation(nullptr, kSession, recorder()), IsOk());
  EXPECT_EQ(changes(), 0);
}

TEST_F(InitializationObservationTest, PendingMarkRecordsExactlyOneChange) {
  InitializationObservation observation;
  observation.mark_pending();
  observation.mark_pending();  // two commits of one attachment are one mark
  EXPECT_TRUE(observation.pending());
  EXPECT_THAT(owner_take_initialization_observation(&observation, kSession, recorder()), IsOk());
  // The first take used up the mark, so this one succeeds without recording and the count stays at
  // 1.
  EXPECT_THAT(owner_take_initialization_observation(&observation, kSession, recorder()), IsOk());
  EXPECT_EQ(changes(), 1);
  EXPECT_FALSE(observation.pending());
}

TEST_F(InitializationObservationTest, FailedRecordingKeepsTheMarkForTheNextTake) {
  struct Case {
    const char* name;
    std::uint64_t handle;
    bool poison_auto_sync;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"released session", 99, false, ErrorKind::ContractViolation, "session handle is invalid or released"},
      {"poisoned automatic-sync lock", kSession, true, ErrorKind::InternalFailure,
       "automatic-sync state lock is poisoned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, so a lock poisoned in one case cannot decide the result of
    // another.
    session_ = std::make_shared<FakeAutoSync>();
    if (c.poison_auto_sync) session_->poison();
    InitializationObservation observation;
    observation.mark_pending();
    EXPECT_THAT(owner_take_initialization_observation(&observation, c.handle, recorder()), FailsWith(c.kind, c.message));
    EXPECT_TRUE(observation.pending());
  }
  // Recording succeeds later: the mark is taken then.
  session_ = std::make_shared<FakeAutoSync>();
  InitializationObservation observation;
  observation.mark_pending();
  // Handle 99 fails in the lookup before any counter is touched, so the mark survives and the same
  // observation, taken next with kSession, moves the count from 0 to 1.
  EXPECT_FALSE(owner_take_initialization_observation(&observation, 99, recorder()).has_value());
  EXPECT_THAT(owner_take_initialization_observation(&observation, kSession, recorder()), IsOk());
  EXPECT_EQ(changes(), 1);
}

TEST_F(InitializationObservationTest, RecorderPanicPoisonsTheObservation) {
  InitializationObservation observation;
  observation.mark_pending();
  LocalChangeRecorder throwing = [](std::uint64_t) -> Result<> { throw std::runtime_error("recorder broke"); };
  // The exception leaves the take as it is, not turned into a Result, and leaves the observation's
  // lock poisoned.
  EXPECT_THROW((void)owner_take_initialization_observation(&observation, kSession, throwing), std::runtime_error);
  // This recorder would succeed, so the failure comes from the observation itself; the zero count
  // at the end confirms that the recorder did not run.
  EXPECT_THAT(owner_take_initialization_observation(&observation, kSession, recorder()),
              FailsWith(ErrorKind::InternalFailure, "initialization observation lock was poisoned"));
  observation.mark_pending();  // ignored, and does not fail
  EXPECT_FALSE(observation.pending());
  EXPECT_EQ(changes(), 0);
}

TEST_F(InitializationObservationTest, NoteLocalChangeLooksUpTheSession) {
  EXPECT_THAT(note_local_change_for_auto_sync(kSession, lookup()), IsOk());
  EXPECT_THAT(note_local_change_for_auto_sync(kSession, lookup()), IsOk());
  EXPECT_THAT(note_local_change_for_auto_sync(0, lookup()),
              FailsWith(ErrorKind::ContractViolation, "session handle is invalid or released"));
  // Two good handles make 2; the refused handle 0 added nothing.
  EXPECT_EQ(changes(), 2);
}

TEST_F(InitializationObservationTest, TwoTakesOfOneMarkRecordItOnce) {
  // The first take is held inside its recording until the second take has started
  // waiting on the observation lock; the second then finds the mark gone.
  InitializationObservation observation;
  observation.mark_pending();
  std::latch first_recording(1), second_started(1);
  // A plain vector without a lock of its own: just one of the two recorders is expected to run,
  // and it is read after both joins.
  std::vector<std::uint64_t> recorded;
  LocalChangeRecorder first = [&](std::uint64_t handle) -> Result<> {
    first_recording.count_down();
    second_started.wait();
    recorded.push_back(handle);
    return note_local_change_for_auto_sync(handle, lookup());
  };
  // Adds 1000 so that a wrong second recording would show up as 1007 beside the expected 7.
  LocalChangeRecorder second = [&](std::uint64_t handle) -> Result<> {
    recorded.push_back(handle + 1000);
    return note_local_change_for_auto_sync(handle, lookup());
  };
  std::thread a([&] { EXPECT_THAT(owner_take_initialization_observation(&observation, kSession, first), IsOk()); });
  // Thread b must not start before the first take is inside its recorder; otherwise b could take
  // the mark, and the first recorder would not run to open its latch.
  first_recording.wait();
  std::thread b([&] {
    second_started.count_down();
    EXPECT_THAT(owner_take_initialization_observation(&observation, kSession, second), IsOk());
  });
  a.join();
  b.join();
  EXPECT_THAT(recorded, ElementsAre(kSession));
  EXPECT_EQ(changes(), 1);
}

}  // namespace
}  // namespace quorvel::owner
