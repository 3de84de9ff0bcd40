// The automatic-sync driver slot of a session holder over real bound sessions and
// the real driver: a policy starts, wakes and retires the driver; the driver
// publishes a local commit by itself and a resync pulls it elsewhere; the observer
// bridge decodes what it hands on; an observer calling back into its own driver is
// refused where it would wait, and nothing hangs.
#include "sdk/session_calls_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/mutex.h"
#include "runtime_abi/runtime_buffers.h"
#include "sdk/session_calls_driver_bodies.h"
#include "sdk/sync_calls.h"
#include "session_calls_test_support.h"
#include "support/allocation_faults.h"

namespace quorvel::sdk::test {
namespace {

// Collects the statuses the driver delivers and waits for one that matches.
class ObservedStatuses {
 public:
  AutoSyncObserver observer() {
    return [this](const AutoSyncStatus& status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
      changed_.notify_all();
    };
  }
  // The first delivered status with `outcome`; fails the test after a generous
  // watchdog instead of hanging.
  std::optional<AutoSyncStatus> wait_for_outcome(std::uint32_t outcome) {
    std::unique_lock lock(mutex_);
    std::optional<AutoSyncStatus> found;
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const AutoSyncStatus& status : statuses_) {
        if (status.last_outcome == outcome) {
          found = status;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no status with outcome " << outcome << " after " << statuses_.size();
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AutoSyncStatus> statuses_;
};

TEST(SessionCallsDriverTest, AnAutomaticPolicyStartsOneDriverAWakeReusesItAndManualRetiresIt) {
  Bucket bucket;
  TestSession session(&bucket, "client-a", open_settings(automatic_policy()));
  ASSERT_NE(session.holder, nullptr);
  const std::uint64_t driver = session.holder->driver_slot().driver;
  EXPECT_NE(driver, 0u);
  QV_SDK_ASSIGN(AutoSyncStatus again, set_sync_policy(*session.holder, automatic_policy()));
  EXPECT_EQ(again.mode, SyncMode::Automatic);
  EXPECT_EQ(session.holder->driver_slot().driver, driver);
  QV_SDK_ASSIGN(AutoSyncStatus manual, set_sync_policy(*session.holder, manual_policy()));
  EXPECT_EQ(manual.mode, SyncMode::Manual);
  EXPECT_EQ(session.holder->driver_slot().driver, 0u);
  EXPECT_THAT(wake_auto_sync_driver(*session.holder), CallSucceeds());
  EXPECT_THAT(pause_auto_sync_driver(*session.holder), CallSucceeds());
  EXPECT_THAT(resume_auto_sync_driver(*session.holder), CallSucceeds());
  QV_SDK_ASSIGN(AutoSyncStatus restarted, set_sync_policy(*session.holder, automatic_policy()));
  EXPECT_NE(restarted.state, AutoSyncState::Manual);
  EXPECT_NE(session.holder->driver_slot().driver, 0u);
  EXPECT_NE(session.holder->driver_slot().driver, driver);
}

// The whole road: a bound session's driver publishes a local commit without an
// explicit sync and reports it to the observer; a resync pulls it into a second
// session; closing the session retires its driver first.
TEST(SessionCallsDriverTest, TheDriverPublishesALocalCommitAndAResyncPullsIt) {
  Bucket bucket;
  ObservedStatuses observed;
  OpenSettings settings = open_settings(automatic_policy());
  settings.observer = observed.observer();
  auto writer = std::make_unique<TestSession>(&bucket, "client-a", settings);
  ASSERT_NE(writer->holder, nullptr);
  writer->execute("CREATE TABLE t(x INTEGER)");
  writer->execute("INSERT INTO t VALUES (7)");
  std::optional<AutoSyncStatus> published = observed.wait_for_outcome(2);
  ASSERT_TRUE(published.has_value());
  EXPECT_GE(published->counters[0], 1u);
  // That publication may have carried the table's creation alone; the row is in the
  // bucket once the writer's outbox is empty, which the driver gets to by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t pending = 1;
  while (pending != 0 && std::chrono::steady_clock::now() < deadline) {
    QV_SDK_ASSIGN(BranchStatus status, read_branch_status(*writer->holder));
    pending = status.pending_transactions;
    if (pending != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(pending, 0u) << "the driver left local commits unpublished";

  TestSession reader(&bucket, "client-b");
  QV_SDK_ASSIGN(std::optional<Revision> head, read_current_revision(*bucket.exchange));
  ASSERT_TRUE(head.has_value());
  if (read_branch_status(*reader.holder)->base_revision != head) {
    QV_SDK_ASSIGN(RebaseDetails details, resync(*reader.holder, *bucket.exchange));
    EXPECT_EQ(details.revision, *head);
  }
  EXPECT_EQ(reader.integer("SELECT x FROM t"), 7);

  const std::uint64_t driver = writer->holder->driver_slot().driver;
  ASSERT_NE(driver, 0u);
  writer.reset();
  // The driver was stopped and released with the session.
  ErrorV1 error = fresh_error_record();
  EXPECT_THAT(check_runtime_call(driver_bodies::wake(driver, &error), error),
              CallFailsWith(18, "automatic-sync driver handle is invalid or released"));
}

// A statement whose driver wake fails still succeeds; the failure shows in the
// Database status until a later wake goes through.
TEST(SessionCallsDriverTest, AFailedWakeKeepsTheStatementAndShowsInTheDatabaseStatus) {
  Bucket bucket;
  TestSession session(&bucket, "client-a", open_settings(automatic_policy()));
  ASSERT_NE(session.holder, nullptr);
  const std::uint64_t driver = session.holder->driver_slot().driver;
  ASSERT_NE(driver, 0u);
  // The driver goes away behind the slot's back.
  for (auto* body : {&driver_bodies::stop, &driver_bodies::release}) {
    ErrorV1 error = fresh_error_record();
    ASSERT_THAT(check_runtime_call(body(driver, &error), error), CallSucceeds());
  }
  session.execute("CREATE TABLE t(x INTEGER)");
  session.execute("INSERT INTO t VALUES (1)");
  EXPECT_EQ(session.integer("SELECT count(*) FROM t"), 1);
  QV_SDK_ASSIGN(DatabaseRuntimeStatus failed, read_database_status(*session.holder));
  ASSERT_TRUE(failed.driver_wake_failure.has_value());
  EXPECT_EQ(failed.driver_wake_failure->message, "automatic-sync driver handle is invalid or released");

  // A new driver in the slot: the next statement's wake succeeds and clears it.
  {
    auto guard = session.holder->driver_slot().mutex.lock();
    ASSERT_TRUE(guard.has_value());
    session.holder->driver_slot().driver = 0;
  }
  ASSERT_THAT(start_auto_sync_driver_for_session(*session.holder), CallSucceeds());
  session.execute("INSERT INTO t VALUES (2)");
  QV_SDK_ASSIGN(DatabaseRuntimeStatus recovered, read_database_status(*session.holder));
  EXPECT_FALSE(recovered.driver_wake_failure.has_value());
}

AutoSyncStatusV1 manual_status_record() {
  AutoSyncStatusV1 record = headed_record<AutoSyncStatusV1>();
  record.mode = 2;
  record.state = 1;
  record.outbound_debounce_ms = 30;
  record.active_pull_interval_ms = 200;
  record.idle_pull_interval_ms = 1000;
  record.initial_retry_interval_ms = 250;
  record.maximum_retry_interval_ms = 30000;
  return record;
}

TEST(SessionCallsDriverTest, TheObserverBridgeHandsOnDecodedStatusesAndDropsTheRest) {
  std::vector<AutoSyncStatus> seen;
  AutoSyncObserverBridge bridge;
  bridge.observer = [&](const AutoSyncStatus& status) { seen.push_back(status); };

  AutoSyncStatusV1 good = manual_status_record();
  good.steps_started = 3;
  deliver_auto_sync_status(&bridge, &good);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].mode, SyncMode::Manual);
  EXPECT_EQ(seen[0].counters[0], 3u);

  // A status that does not decode reaches nobody, and its buffers still go back.
  AutoSyncStatusV1 bad = manual_status_record();
  bad.mode = 7;
  auto message = runtime_abi::register_runtime_buffer(base::Bytes{'x'});
  ASSERT_TRUE(message.has_value());
  bad.last_error_message = *message;
  bad.last_error_code = 4;
  deliver_auto_sync_status(&bridge, &bad);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_NE(quorvel_runtime_buffer_release_v1(message->token, nullptr), 0u);

  // An observer that throws does not take the driver's thread down.
  AutoSyncObserverBridge throwing;
  throwing.observer = [](const AutoSyncStatus&) { throw std::runtime_error("observer failed"); };
  deliver_auto_sync_status(&throwing, &good);
}

// An observer that calls back into its own session's driver slot: the calls that
// would wait for or join the driver are refused at once, wake and resume go
// through, and nothing hangs when the session closes afterwards.
TEST(SessionCallsDriverTest, AnObserverCallingBackIntoItsOwnDriverIsRefusedWhereItWouldWait) {
  Bucket bucket;
  struct Answers {
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    RuntimeCallResult<void> pause, retire, wake, resume;
  } answers;
  std::atomic<SessionHolder*> observed{nullptr};
  OpenSettings settings = open_settings(automatic_policy());
  settings.observer = [&](const AutoSyncStatus&) {
    SessionHolder* holder = observed.load();
    if (holder == nullptr) return;
    std::lock_guard lock(answers.mutex);
    if (answers.called) return;
    answers.pause = pause_auto_sync_driver(*holder);
    answers.retire = retire_auto_sync_driver(*holder);
    answers.wake = wake_auto_sync_driver(*holder);
    answers.resume = resume_auto_sync_driver(*holder);
    answers.called = true;
    answers.done.notify_all();
  };
  auto session = std::make_unique<TestSession>(&bucket, "client-a", settings);
  ASSERT_NE(session->holder, nullptr);
  observed = session->holder.get();
  session->execute("CREATE TABLE t(x INTEGER)");
  {
    std::unique_lock lock(answers.mutex);
    ASSERT_TRUE(answers.done.wait_for(lock, std::chrono::seconds(60), [&] { return answers.called; }));
  }
  const std::string own_thread = "automatic-sync driver cannot be paused or stopped from its own thread";
  EXPECT_THAT(answers.pause, CallFailsWith(18, own_thread));
  EXPECT_THAT(answers.retire, CallFailsWith(18, own_thread));
  EXPECT_THAT(answers.wake, CallSucceeds());
  EXPECT_THAT(answers.resume, CallSucceeds());
  EXPECT_NE(session->holder->driver_slot().driver, 0u);
  observed = nullptr;
  session.reset();
}

// Every allocation of the calling thread in a change to the automatic policy fails
// once, on a session with an observer: a failed change leaves no driver behind in
// the slot or the runtime, so the same change then goes through and the manual
// policy retires the driver it started.
TEST(SessionCallsDriverTest, AFailedAllocationWhileStartingTheDriverLeavesNoDriverBehind) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  Bucket bucket;
  OpenSettings settings = open_settings(manual_policy());
  settings.observer = [](const AutoSyncStatus&) {};
  TestSession session(&bucket, "client-a", settings);
  ASSERT_NE(session.holder, nullptr);
  bool fired = true;
  for (std::uint64_t nth = 1; fired && nth < 5000; ++nth) {
    SCOPED_TRACE(nth);
    bool failed = false;
    {
      quorvel::testing::FailingAllocation failing(nth);
      try {
        failed = !set_sync_policy(*session.holder, automatic_policy()).has_value();
      } catch (const std::bad_alloc&) {
        base::forgive_out_of_memory_poisoning();
        failed = true;
      }
      fired = failing.fired();
    }
    if (failed) {
      EXPECT_EQ(session.holder->driver_slot().driver, 0u);
    }
    QV_SDK_ASSIGN(AutoSyncStatus automatic, set_sync_policy(*session.holder, automatic_policy()));
    EXPECT_EQ(automatic.mode, SyncMode::Automatic);
    EXPECT_NE(session.holder->driver_slot().driver, 0u);
    QV_SDK_ASSIGN(AutoSyncStatus manual, set_sync_policy(*session.holder, manual_policy()));
    EXPECT_EQ(manual.mode, SyncMode::Manual);
    ASSERT_EQ(session.holder->driver_slot().driver, 0u);
  }
  EXPECT_FALSE(fired) << "the sweep did not reach the end of the change";
}

}  // namespace
}  // namespace quorvel::sdk::test
