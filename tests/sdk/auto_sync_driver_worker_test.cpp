// The automatic-sync driver's worker over a scripted runtime: which statuses reach
// the observer and who gives their buffers back, the observer running after its
// cycle is finished (so a pause elsewhere never waits for it, and the calls that
// would wait for its own thread are refused there), the elapsed milliseconds with
// their carried rest, and an idle driver that wakes once per returned delay.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sdk/auto_sync_driver_test_support.h"

namespace quorvel::sdk::test {
namespace {

constexpr std::uint64_t kWorkerSession = 0x5E55'0001'0001ull;

// What the observer saw; `on_call` runs first on the worker thread, for each call.
struct ObserverLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AutoSyncStatusV1> statuses;
  std::function<void(std::size_t call, const AutoSyncStatusV1&)> on_call;
};

void observe(void* user_data, const AutoSyncStatusV1* status) {
  auto* log = static_cast<ObserverLog*>(user_data);
  std::size_t call = 0;
  {
    std::lock_guard<std::mutex> guard(log->mutex);
    call = log->statuses.size();
  }
  if (log->on_call) log->on_call(call, *status);
  std::lock_guard<std::mutex> guard(log->mutex);
  log->statuses.push_back(*status);
  log->changed.notify_all();
}

class AutoSyncWorkerTest : public ::testing::Test {
 protected:
  // Starts a driver whose start status arms no delay and returns once its worker
  // waits for the first time, so that the waits a test counts are all after this one.
  std::uint64_t start(AutoSyncDriverObserver observer = {}) {
    auto started = auto_sync_driver_start(kWorkerSession, observer, runtime_);
    EXPECT_THAT(started, IsOk());
    points_.await("auto_sync_driver:waiting", 1);
    return started ? cleanup_.keep(*started) : 0;
  }
  std::uint64_t start_observed() { return start(AutoSyncDriverObserver{observe, &log_}); }
  std::vector<AutoSyncStatusV1> observed() {
    std::lock_guard<std::mutex> guard(log_.mutex);
    return log_.statuses;
  }

  Watchdog watchdog_;
  std::shared_ptr<ScriptedRuntime> runtime_ = std::make_shared<ScriptedRuntime>();
  ObserverLog log_;
  SyncPointCounter points_;
  DriverCleanup cleanup_;
};

std::set<std::uint64_t> tokens_of(const std::vector<AutoSyncStatusV1>& statuses) {
  std::set<std::uint64_t> tokens;
  for (const AutoSyncStatusV1& status : statuses) {
    for (const RuntimeBuffer* buffer : {&status.last_error_message, &status.conflict_reason, &status.pull_details}) {
      tokens.insert(buffer->token);
    }
  }
  return tokens;
}

TEST_F(AutoSyncWorkerTest, TheObserverGetsEveryStartedStepThatIsNotDeferredAndOwnsItsBuffers) {
  // Call by call: a step (published); no new step; a deferred step; a step (pulled).
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> answers = {{1, 2}, {1, 2}, {2, 6}, {3, 3}};
  runtime_->script = [&](std::size_t n) {
    DriveAnswer answer;
    answer.status = scripted_status(5, false, 0, answers.at(n).first, answers.at(n).second);
    answer.with_buffers = true;
    return answer;
  };
  const std::uint64_t driver = start_observed();
  for (std::size_t call = 0; call < answers.size(); ++call) {
    ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
    points_.await("auto_sync_driver:waiting", call + 2);
  }
  const std::vector<AutoSyncStatusV1> statuses = observed();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].steps_started, 1u);
  EXPECT_EQ(statuses[0].last_outcome, 2u);
  EXPECT_EQ(statuses[1].steps_started, 3u);
  EXPECT_EQ(statuses[1].last_outcome, 3u);
  EXPECT_EQ(read_driver_status(driver).cycle_count, 4u);
  // The driver gave back the buffers of the two calls the observer did not get;
  // the observer's six are still outstanding until it releases them.
  EXPECT_EQ(runtime_->outstanding(), tokens_of(statuses));
  for (const AutoSyncStatusV1& status : statuses) runtime_->release_status(status);
  EXPECT_TRUE(runtime_->outstanding().empty());
}

TEST_F(AutoSyncWorkerTest, AStartStatusStepsCountIsNotTakenForANewStep) {
  runtime_->start_status = scripted_status(3, false, 0, 41);
  runtime_->script = [](std::size_t n) {
    DriveAnswer answer;
    answer.status = scripted_status(5, false, 0, 41 + n);
    return answer;
  };
  const std::uint64_t driver = start_observed();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:waiting", 2);
  EXPECT_TRUE(observed().empty());
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:waiting", 3);
  ASSERT_EQ(observed().size(), 1u);
  EXPECT_EQ(observed()[0].steps_started, 42u);
}

// What the observer's calls into its own driver answered.
struct OwnDriverCalls {
  std::uint64_t cycle_count = 0;
  base::Result<> pause, stop, release, wake, resume;
  std::uint32_t pause_code = 0;
  std::string pause_message;
};

TEST_F(AutoSyncWorkerTest, TheObserverRunsAfterItsCycleIsCountedAndMayNotWaitForItsOwnThread) {
  std::atomic<std::uint64_t> driver{0};
  OwnDriverCalls seen;
  log_.on_call = [&](std::size_t call, const AutoSyncStatusV1&) {
    if (call != 0) return;
    seen.cycle_count = read_driver_status(driver).cycle_count;
    seen.pause = auto_sync_driver_pause(driver);
    seen.stop = auto_sync_driver_stop(driver);
    seen.release = auto_sync_driver_release(driver);
    ErrorV1 error;
    seen.pause_code = auto_sync_driver_pause_call(driver, &error);
    if (error.message.length != 0) {
      seen.pause_message.assign(reinterpret_cast<const char*>(error.message.data), error.message.length);
    }
    ErrorV1 released;
    EXPECT_EQ(quorvel_runtime_buffer_release_v1(error.message.token, &released), 0u);
    seen.wake = auto_sync_driver_wake(driver);
    seen.resume = auto_sync_driver_resume(driver);
  };
  driver = start_observed();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  // The observer's own wake runs a second cycle at once, then the worker waits.
  points_.await("auto_sync_driver:observer", 2);
  points_.await("auto_sync_driver:waiting", 2);

  EXPECT_EQ(seen.cycle_count, 1u);
  const auto own_thread = FailsWith(ErrorKind::ContractViolation, std::string(kAutoSyncDriverOwnThread));
  EXPECT_THAT(seen.pause, own_thread);
  EXPECT_THAT(seen.stop, own_thread);
  EXPECT_THAT(seen.release, own_thread);
  EXPECT_EQ(seen.pause_code, 18u);
  EXPECT_EQ(seen.pause_message, kAutoSyncDriverOwnThread);
  EXPECT_THAT(seen.wake, IsOk());
  EXPECT_THAT(seen.resume, IsOk());

  const DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);
  EXPECT_EQ(status.wake_count, 2u);
  EXPECT_EQ(status.cycle_count, 2u);
  ASSERT_THAT(auto_sync_driver_stop(driver), IsOk());
  ASSERT_THAT(auto_sync_driver_release(driver), IsOk());
  for (const AutoSyncStatusV1& observed_status : observed()) runtime_->release_status(observed_status);
}

TEST_F(AutoSyncWorkerTest, APauseFromAnotherThreadDoesNotWaitForARunningObserver) {
  // The observer holds on until the pause has returned: were the cycle still marked
  // running while the observer runs, neither would ever return.
  bool pause_returned = false;
  bool observer_gave_up = false;
  log_.on_call = [&](std::size_t, const AutoSyncStatusV1&) {
    std::unique_lock<std::mutex> guard(log_.mutex);
    observer_gave_up = !log_.changed.wait_for(guard, kPatience, [&] { return pause_returned; });
  };
  const std::uint64_t driver = start_observed();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:observer", 1);
  ASSERT_THAT(auto_sync_driver_pause(driver), IsOk());
  {
    std::lock_guard<std::mutex> guard(log_.mutex);
    pause_returned = true;
  }
  log_.changed.notify_all();
  points_.await("auto_sync_driver:waiting", 2);
  {
    std::lock_guard<std::mutex> guard(log_.mutex);
    EXPECT_FALSE(observer_gave_up);
  }
  EXPECT_EQ(read_driver_status(driver).state, QUORVEL_AUTO_SYNC_DRIVER_PAUSED_V1);
  for (const AutoSyncStatusV1& status : observed()) runtime_->release_status(status);
}

TEST_F(AutoSyncWorkerTest, ElapsedMillisecondsCarryTheirRestWithoutDrift) {
  runtime_->use_manual_clock();
  const std::uint64_t driver = start();
  const auto step = std::chrono::microseconds(1600);
  for (std::size_t call = 0; call < 10; ++call) {
    points_.await("auto_sync_driver:waiting", call + 1);
    runtime_->advance_clock(step);
    ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  }
  points_.await("auto_sync_driver:waiting", 11);
  std::vector<std::uint64_t> elapsed;
  for (const DriveCall& call : runtime_->calls()) elapsed.push_back(call.elapsed_ms);
  // 1.6, 2.2, 1.8, 2.4, 2.0, then again: the rests add up to whole milliseconds.
  EXPECT_EQ(elapsed, (std::vector<std::uint64_t>{1, 2, 1, 2, 2, 1, 2, 1, 2, 2}));
}

TEST_F(AutoSyncWorkerTest, TheDelayCountsFromThePreviousCallsReturn) {
  // A minute-long delay, and an observer that takes that minute: the next call is
  // due as soon as the observer returns, with the whole minute as its elapsed time.
  runtime_->use_manual_clock();
  runtime_->script = [](std::size_t n) {
    DriveAnswer answer;
    answer.status = scripted_status(5, n == 0, 60'000, n + 1);
    return answer;
  };
  log_.on_call = [&](std::size_t call, const AutoSyncStatusV1&) {
    if (call == 0) runtime_->advance_clock(std::chrono::minutes(1));
  };
  const std::uint64_t driver = start_observed();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  runtime_->await_finished(2);
  const std::vector<DriveCall> calls = runtime_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].elapsed_ms, 60'000u);
  EXPECT_EQ(read_driver_status(driver).wake_count, 1u);
}

TEST_F(AutoSyncWorkerTest, AnIdleDriverWakesOncePerReturnedDelayAndNeverInBetween) {
  // Twenty calls that each arm a 3 ms delay, then one that arms none.
  constexpr std::size_t kTimedCalls = 20;
  constexpr std::uint64_t kDelayMs = 3;
  runtime_->start_status = scripted_status(3, true, kDelayMs, 0);
  runtime_->script = [&](std::size_t n) {
    DriveAnswer answer;
    answer.status = scripted_status(5, n < kTimedCalls, kDelayMs, n + 1);
    return answer;
  };
  auto started = auto_sync_driver_start(kWorkerSession, {}, runtime_);
  ASSERT_THAT(started, IsOk());
  const std::uint64_t driver = cleanup_.keep(*started);
  runtime_->await_finished(kTimedCalls + 1);
  ASSERT_THAT(auto_sync_driver_stop(driver), IsOk());

  const std::vector<DriveCall> calls = runtime_->calls();
  ASSERT_EQ(calls.size(), kTimedCalls + 1);  // none after the last delay
  for (const DriveCall& call : calls) EXPECT_GE(call.elapsed_ms, kDelayMs) << "a call came before its delay";
  // Every wait ended once, and every wake-up but the stop's led to a drive call:
  // no wake-up in between. (A worker that comes to wait only after its delay has
  // passed calls at once without waiting, so there may be fewer waits than calls.)
  const std::size_t woke = points_.count("auto_sync_driver:woke");
  EXPECT_EQ(points_.count("auto_sync_driver:waiting"), woke);
  EXPECT_LE(woke, kTimedCalls + 2);
  const DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.wake_count, 0u);
  EXPECT_EQ(status.cycle_count, kTimedCalls + 1);
}

}  // namespace
}  // namespace quorvel::sdk::test
