// The automatic-sync driver's start, control calls and lifecycle over a scripted
// runtime: refusals with their exact kinds and messages, one driver per session,
// handles and thread names, pause/resume/wake/stop/release and their order, and how
// the worker ends (a Closed session, a failed or malformed drive call, a panic).
// Interleavings are forced with the driver's sync points and held drive calls.
#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sdk/auto_sync_driver_test_support.h"

namespace quorvel::sdk::test {
namespace {

// Two distinct session handles for the scripted runtime; the second serves the test that needs two
// drivers at the same time.
constexpr std::uint64_t kDriverSession = 0x5E55'0000'0001ull;
constexpr std::uint64_t kOtherSession = 0x5E55'0000'0002ull;

// Gives each test a fresh scripted runtime and a sync point counter. A test usually starts a
// driver, wakes it, waits for a sync point or a drive call count, and only then reads the status,
// so no result depends on timing.
class AutoSyncDriverTest : public ::testing::Test {
 protected:
  // Starts a driver over the fixture's runtime and hands it to the cleanup, so a test that stops
  // early leaves no worker behind. It returns a value, which rules out ASSERT; on a failed start
  // the test goes on with handle 0.
  std::uint64_t start(std::uint64_t session = kDriverSession, AutoSyncDriverObserver observer = {}) {
    auto started = auto_sync_driver_start(session, observer, runtime_);
    EXPECT_THAT(started, IsOk());
    return started ? cleanup_.keep(*started) : 0;
  }

  Watchdog watchdog_;
  // Shared with the drivers started through start(), so drive calls of two drivers land in one
  // common list.
  std::shared_ptr<ScriptedRuntime> runtime_ = std::make_shared<ScriptedRuntime>();
  // Built before any driver starts, so the worker's first wait is already counted.
  SyncPointCounter points_;
  DriverCleanup cleanup_;  // declared last: stops every driver before the rest goes
};

// ---------------------------------------------------------------------------
// Start

struct StartRefusal {
  // Also picks out the one case whose buffers cannot be expected back.
  std::string name;
  // Spoils a fresh runtime before the start; what it leaves alone stays acceptable, so the
  // expected message names the spoiled part.
  std::function<void(ScriptedRuntime&)> arrange;
  ErrorKind kind;
  std::string message;
};

// Each case is refused on a runtime of its own, then the same session is started on the fixture's
// good one. Had the refused start left an entry behind, that second start would fail because the
// session already has a driver. The cases with two faults fix the order of the checks: policy
// before state, and delay flag before state.
TEST_F(AutoSyncDriverTest, StartRefusesASessionItCannotDriveAndRegistersNothing) {
  const std::vector<StartRefusal> cases = {
      {"manual policy", [](ScriptedRuntime& r) { r.start_status.mode = 2; }, ErrorKind::ContractViolation,
       "automatic-sync driver requires automatic sync policy"},
      {"manual policy before unbound",
       [](ScriptedRuntime& r) {
         r.start_status.mode = 2;
         r.start_status.state = 2;
       },
       ErrorKind::ContractViolation, "automatic-sync driver requires automatic sync policy"},
      {"unbound", [](ScriptedRuntime& r) { r.start_status.state = 2; }, ErrorKind::ContractViolation,
       "automatic-sync driver requires a remote-bound session"},
      {"closed", [](ScriptedRuntime& r) { r.start_status.state = 9; }, ErrorKind::ContractViolation,
       "automatic-sync driver requires an open session"},
      {"status call failed",
       [](ScriptedRuntime& r) {
         // The runtime's own text is passed on unchanged and code 18 becomes ContractViolation.
         // The next case has no text, so the message is made from the code, and 7 becomes
         // Unavailable.
         r.start_code = 18;
         r.start_message = "session handle is invalid or released";
       },
       ErrorKind::ContractViolation, "session handle is invalid or released"},
      {"status call failed without a message", [](ScriptedRuntime& r) { r.start_code = 7; }, ErrorKind::Unavailable,
       "automatic-sync status failed with code 7"},
      {"delay flag", [](ScriptedRuntime& r) { r.start_status.next_step_scheduled = 2; }, ErrorKind::InternalFailure,
       "Runtime Interface returned an invalid automatic-sync delay flag"},
      {"delay flag before state",
       [](ScriptedRuntime& r) {
         // Both values are invalid here; the message must be the one for the flag.
         r.start_status.next_step_scheduled = 7;
         r.start_status.state = 0;
       },
       ErrorKind::InternalFailure, "Runtime Interface returned an invalid automatic-sync delay flag"},
      {"state 0", [](ScriptedRuntime& r) { r.start_status.state = 0; }, ErrorKind::InternalFailure,
       "Runtime Interface returned an invalid automatic-sync state"},
      {"state 10", [](ScriptedRuntime& r) { r.start_status.state = 10; }, ErrorKind::InternalFailure,
       "Runtime Interface returned an invalid automatic-sync state"},
      {"status buffers not given back",
       [](ScriptedRuntime& r) {
         // The status itself is acceptable, so the failed release alone makes this start fail.
         r.start_status_buffers = true;
         r.fail_releases(18);
       },
       ErrorKind::InternalFailure, "Runtime Interface buffer release failed with code 18"},
  };
  for (const StartRefusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    auto refused_runtime = std::make_shared<ScriptedRuntime>();
    // Gives the refused statuses buffers to hand back; without them the check for outstanding
    // buffers below would prove nothing.
    refused_runtime->start_status_buffers = true;
    refusal.arrange(*refused_runtime);
    EXPECT_THAT(auto_sync_driver_start(kDriverSession, {}, refused_runtime), FailsWith(refusal.kind, refusal.message));
    refused_runtime->fail_releases(0);
    // Leaves out the cases where the status call itself failed and the one whose releases were
    // made to fail.
    if (refused_runtime->start_code == 0 && refusal.name != "status buffers not given back") {
      EXPECT_TRUE(refused_runtime->outstanding().empty()) << "the status's buffers were not given back";
    }
    // Nothing was registered for the session.
    const std::uint64_t driver = start();
    // The same session serves the next case, so this driver has to be released, not merely
    // stopped.
    ASSERT_THAT(auto_sync_driver_stop(driver), IsOk());
    ASSERT_THAT(auto_sync_driver_release(driver), IsOk());
  }
}

TEST_F(AutoSyncDriverTest, HandlesAreConsecutiveAndNameTheWorkerThreads) {
  const std::uint64_t first = start(kDriverSession);
  const std::uint64_t second = start(kOtherSession);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, first + 1);

  // The second driver is woken only after the first has entered its drive call. That fixes the
  // order in the shared list: calls[0] belongs to the first driver and calls[1] to the second.
  ASSERT_THAT(auto_sync_driver_wake(first), IsOk());
  runtime_->await_entered(1);
  ASSERT_THAT(auto_sync_driver_wake(second), IsOk());
  runtime_->await_entered(2);
  const std::vector<DriveCall> calls = runtime_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].session, kDriverSession);
  // The prefix alone has 18 characters, so the kernel's 15 bytes checked below are
  // "quorvel-auto-sy" whatever the handle is. Only the full name tells two workers apart.
  EXPECT_EQ(calls[0].thread_name, "quorvel-auto-sync-" + std::to_string(first));
  EXPECT_EQ(calls[1].thread_name, "quorvel-auto-sync-" + std::to_string(second));
  // The kernel keeps the first 15 bytes, as for every thread of the library.
  EXPECT_EQ(calls[0].kernel_thread_name, std::string("quorvel-auto-sync-" + std::to_string(first)).substr(0, 15));
}

TEST_F(AutoSyncDriverTest, ASessionHasOneDriverUntilTheFirstIsReleased) {
  const std::uint64_t driver = start();
  const auto refused = FailsWith(ErrorKind::ContractViolation, "session already has an automatic-sync driver");
  EXPECT_THAT(auto_sync_driver_start(kDriverSession, {}, runtime_), refused);
  ASSERT_THAT(auto_sync_driver_stop(driver), IsOk());
  // Stopping does not free the session; the entry stays until the release.
  EXPECT_THAT(auto_sync_driver_start(kDriverSession, {}, runtime_), refused);
  ASSERT_THAT(auto_sync_driver_release(driver), IsOk());
  const std::uint64_t again = start();
  // A released handle is not given out again. The test asks only for a greater one, so it does not
  // depend on whether the refused starts used up numbers.
  EXPECT_GT(again, driver);
}

TEST_F(AutoSyncDriverTest, AnExhaustedHandleSpaceRegistersNothing) {
  // The counter is shared by the whole process, so its value is saved here and put back before the
  // next start. Otherwise later tests would find the handle space exhausted too.
  const std::uint64_t next = auto_sync_driver_handle_counter_for_testing();
  set_auto_sync_driver_handle_counter_for_testing(std::numeric_limits<std::uint64_t>::max());
  EXPECT_THAT(auto_sync_driver_start(kDriverSession, {}, runtime_),
              FailsWith(ErrorKind::InternalFailure, "automatic-sync driver handle space is exhausted"));
  set_auto_sync_driver_handle_counter_for_testing(next);
  // The start gets exactly the saved value: the counter holds the next handle to give out, and the
  // session was left free by the refused start.
  EXPECT_EQ(start(), next);
}

TEST_F(AutoSyncDriverTest, AWorkerThatCannotStartUnregistersItsDriver) {
  // Makes the creation of the worker thread fail with this text, which the driver appends to its
  // own message.
  runtime_->refuse_thread = "Resource temporarily unavailable";
  EXPECT_THAT(auto_sync_driver_start(kDriverSession, {}, runtime_),
              FailsWith(ErrorKind::Unavailable,
                        "automatic-sync driver worker could not start: Resource temporarily unavailable"));
  runtime_->refuse_thread.reset();
  // Succeeds only if the failed start took its entry for the session out again.
  start();
}

// ---------------------------------------------------------------------------
// Handles and the order of the calls

TEST_F(AutoSyncDriverTest, EveryCallRefusesHandleZeroAndUnknownHandles) {
  // Nonzero and far above the handles in use, so it gets past the zero check and reaches the
  // lookup.
  const std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max() - 11;
  QuorvelAutoSyncDriverStatusV1 record;
  // Brings the calls to one signature so that one loop can test them; status needs a lambda
  // because it also takes an output record and its size.
  const std::vector<std::pair<std::string, std::function<base::Result<>(std::uint64_t)>>> calls = {
      {"pause", auto_sync_driver_pause},
      {"resume", auto_sync_driver_resume},
      {"wake", auto_sync_driver_wake},
      {"stop", auto_sync_driver_stop},
      {"release", auto_sync_driver_release},
      {"status", [&](std::uint64_t h) { return auto_sync_driver_status(h, &record, sizeof record); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(0), FailsWith(ErrorKind::ContractViolation, "automatic-sync driver handle must be nonzero"));
    EXPECT_THAT(call(unknown),
                FailsWith(ErrorKind::ContractViolation, "automatic-sync driver handle is invalid or released"));
  }
}

TEST_F(AutoSyncDriverTest, AStoppedDriverRefusesControlStopsAgainAndReleasesOnce) {
  const std::uint64_t driver = start();
  ASSERT_THAT(auto_sync_driver_stop(driver), IsOk());
  const auto stopped = FailsWith(ErrorKind::ContractViolation, "automatic-sync driver is stopped");
  EXPECT_THAT(auto_sync_driver_pause(driver), stopped);
  EXPECT_THAT(auto_sync_driver_resume(driver), stopped);
  EXPECT_THAT(auto_sync_driver_wake(driver), stopped);
  // A repeated stop succeeds, unlike the control calls above, so a caller need not remember
  // whether it has stopped the driver.
  EXPECT_THAT(auto_sync_driver_stop(driver), IsOk());
  const DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_STOPPED_V1);
  EXPECT_EQ(status.session, kDriverSession);
  // The wake refused above is not counted, and no drive call was made on the way to the stop.
  EXPECT_EQ(status.wake_count, 0u);
  EXPECT_EQ(status.cycle_count, 0u);
  EXPECT_TRUE(runtime_->calls().empty());

  EXPECT_THAT(auto_sync_driver_release(driver), IsOk());
  const auto released = FailsWith(ErrorKind::ContractViolation, "automatic-sync driver handle is invalid or released");
  EXPECT_THAT(auto_sync_driver_release(driver), released);
  // After the release the handle is unknown, so even the otherwise repeatable stop is refused.
  EXPECT_THAT(auto_sync_driver_stop(driver), released);
}

TEST_F(AutoSyncDriverTest, ReleaseOfARunningDriverIsRefusedAndLeavesItRunning) {
  const std::uint64_t driver = start();
  EXPECT_THAT(auto_sync_driver_release(driver),
              FailsWith(ErrorKind::ContractViolation, "automatic-sync driver must be stopped before release"));
  // The wake and the drive call it causes prove that the refused release did not disturb the
  // worker.
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  // Without this wait the stop could reach the worker before it acted on the wake, and the cycle
  // count could be 0.
  runtime_->await_finished(1);
  ASSERT_THAT(auto_sync_driver_stop(driver), IsOk());
  EXPECT_EQ(read_driver_status(driver).cycle_count, 1u);
  EXPECT_THAT(auto_sync_driver_release(driver), IsOk());
}

// ---------------------------------------------------------------------------
// Wake, pause, resume, stop

TEST_F(AutoSyncDriverTest, WakeWithoutADelayRunsOneDriveCallAtOnce) {
  const std::uint64_t driver = start();
  // The worker passes this sync point each time it goes to wait. Reaching it with no calls
  // recorded shows that a start without a delay does not drive the session by itself.
  points_.await("auto_sync_driver:waiting", 1);
  EXPECT_TRUE(runtime_->calls().empty());

  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:waiting", 2);  // back waiting after one call
  EXPECT_EQ(runtime_->calls().size(), 1u);
  DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);
  EXPECT_EQ(status.wake_count, 1u);
  EXPECT_EQ(status.cycle_count, 1u);

  // The worker is already waiting again, so this wake cannot merge with the first: two wakes give
  // two cycles.
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:waiting", 3);
  EXPECT_EQ(runtime_->calls().size(), 2u);
  status = read_driver_status(driver);
  EXPECT_EQ(status.wake_count, 2u);
  EXPECT_EQ(status.cycle_count, 2u);
}

TEST_F(AutoSyncDriverTest, PauseReturnsOnlyAfterTheRunningDriveCall) {
  // Set before the start, so that the first drive call blocks inside the runtime until the test
  // lets it go.
  runtime_->hold();
  const std::uint64_t driver = start();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  runtime_->await_entered(1);

  std::atomic<bool> paused{false};
  // 99 cannot be mistaken for the expected 1. The pausing thread writes it and this thread reads
  // it only after the join, so it need not be atomic.
  std::size_t finished_when_paused = 99;
  std::thread pauser([&] {
    EXPECT_THAT(auto_sync_driver_pause(driver), IsOk());
    finished_when_paused = runtime_->finished();
    paused = true;
  });
  // Shows that the pause call has really begun to wait. Without it, paused could be false merely
  // because the thread had not run yet.
  points_.await("auto_sync_driver:pause-waiting", 1);
  EXPECT_FALSE(paused.load());
  EXPECT_TRUE(runtime_->in_drive());
  // Drive calls are numbered from 0, so this lets just the first one finish.
  runtime_->release_through(0);
  pauser.join();
  // Read straight after the pause returned: the held call had ended by then, so a caller may rely
  // on no drive call running once pause is back.
  EXPECT_EQ(finished_when_paused, 1u);
  EXPECT_EQ(read_driver_status(driver).state, QUORVEL_AUTO_SYNC_DRIVER_PAUSED_V1);
}

TEST_F(AutoSyncDriverTest, APausedDriverRunsNoCycleRemembersWakesAndResumesWithOne) {
  const std::uint64_t driver = start();
  points_.await("auto_sync_driver:waiting", 1);
  ASSERT_THAT(auto_sync_driver_pause(driver), IsOk());
  // The wait is needed before the wake: if the worker met the pause and the wake in one go, the
  // third wait expected below might not come.
  points_.await("auto_sync_driver:waiting", 2);  // woken by the pause, waiting again

  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:waiting", 3);  // saw the wake, stayed paused
  EXPECT_TRUE(runtime_->calls().empty());
  DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_PAUSED_V1);
  EXPECT_EQ(status.wake_count, 1u);
  EXPECT_EQ(status.cycle_count, 0u);

  // One wake and one resume are pending now, and the worker answers both with a single drive call
  // before its fourth wait.
  ASSERT_THAT(auto_sync_driver_resume(driver), IsOk());
  points_.await("auto_sync_driver:waiting", 4);
  EXPECT_EQ(runtime_->calls().size(), 1u);  // the remembered wake and the resume: one call
  status = read_driver_status(driver);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);
  // The resume causes a cycle but does not count as a wake.
  EXPECT_EQ(status.wake_count, 1u);
  EXPECT_EQ(status.cycle_count, 1u);
}

TEST_F(AutoSyncDriverTest, ResumeRunsACycleAtOnceWithoutAWake) {
  const std::uint64_t driver = start();
  ASSERT_THAT(auto_sync_driver_pause(driver), IsOk());
  ASSERT_THAT(auto_sync_driver_resume(driver), IsOk());
  // The cycle has to finish before the stop, which could otherwise end the worker before it made
  // the call.
  runtime_->await_finished(1);
  ASSERT_THAT(auto_sync_driver_stop(driver), IsOk());
  const DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.wake_count, 0u);
  EXPECT_EQ(status.cycle_count, 1u);
}

TEST_F(AutoSyncDriverTest, StopWaitsForTheRunningDriveCallAndJoins) {
  runtime_->hold();
  const std::uint64_t driver = start();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  runtime_->await_entered(1);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_THAT(auto_sync_driver_stop(driver), IsOk());
    stopped = true;
  });
  // Reached while the drive call is still held, so the stop cannot have returned yet, and the
  // check below does not depend on luck.
  points_.await("auto_sync_driver:stop-joining", 1);
  EXPECT_FALSE(stopped.load());
  runtime_->release_through(0);
  stopper.join();
  // Read without waiting: the worker had passed its exit point before stop returned, which is what
  // joining it guarantees.
  EXPECT_EQ(points_.count("auto_sync_driver:exited"), 1u);
  const DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_STOPPED_V1);
  // The call that was running when the stop came still counts as a cycle, and no further call
  // followed it.
  EXPECT_EQ(status.cycle_count, 1u);
  EXPECT_EQ(runtime_->calls().size(), 1u);
}

// ---------------------------------------------------------------------------
// How the worker ends by itself

TEST_F(AutoSyncDriverTest, AClosedSessionEndsTheWorkerButReleaseStillNeedsAStop) {
  runtime_->script = [](std::size_t n) {
    DriveAnswer answer;
    // State 9 is the one that makes a start fail for want of an open session; here it arrives in a
    // successful drive call.
    answer.status = scripted_status(9, false, 0, n);
    return answer;
  };
  const std::uint64_t driver = start();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:exited", 1);
  const DriverStatus status = read_driver_status(driver);
  // A closed session is an ordinary end: the state is stopped, not failed, and the error code
  // stays 0.
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_STOPPED_V1);
  EXPECT_EQ(status.error_code, 0u);
  EXPECT_EQ(status.cycle_count, 1u);
  EXPECT_THAT(auto_sync_driver_pause(driver),
              FailsWith(ErrorKind::ContractViolation, "automatic-sync driver is stopped"));
  EXPECT_THAT(auto_sync_driver_release(driver),
              FailsWith(ErrorKind::ContractViolation, "automatic-sync driver must be stopped before release"));
  // The worker has already ended, but the release insists on an explicit stop call, which succeeds
  // here as it does for a running driver.
  ASSERT_THAT(auto_sync_driver_stop(driver), IsOk());
  EXPECT_THAT(auto_sync_driver_release(driver), IsOk());
}

struct DriveFailure {
  std::string name;
  // Gets the runtime so that a case can issue a token or make releases fail from within the drive
  // call.
  std::function<DriveAnswer(ScriptedRuntime&)> answer;
  // Can differ from the code the drive call returned: 22, which has no kind, and 26, which is out
  // of range, are both reported as 1, with the message kept.
  std::uint32_t code;  // in the driver's status
  std::string message;
};

// Builds a failed answer with a plain text; an empty text stands for no message, and the driver
// then makes one from the code.
DriveAnswer failing(std::uint32_t code, std::string message) {
  DriveAnswer answer;
  answer.code = code;
  answer.message = std::move(message);
  return answer;
}

// Builds a failed answer whose message buffer, given as token, data and length, is passed on as it
// stands, so it may be malformed. A buffer with a length needs both token and data; one of length
// 0 must have neither.
DriveAnswer failing_with_buffer(std::uint32_t code, RuntimeBuffer buffer) {
  DriveAnswer answer;
  answer.code = code;
  answer.raw_message = buffer;
  return answer;
}

TEST_F(AutoSyncDriverTest, AFailedDriveCallEndsTheWorkerWithItsCodeAndMessage) {
  // Put before the reason when the message buffer cannot be used. The drive call's own code is
  // still the one reported, so the status shows 4 or 5, not the code of the buffer fault.
  const std::string invalid = "automatic-sync drive failed and its error message was invalid: ";
  // Static, so that the lambdas below can use it without a capture and the worker thread can read
  // it at any time.
  static const std::uint8_t kBytes[] = {'a', 'b', 'c'};
  const std::vector<DriveFailure> cases = {
      {"runtime message", [](ScriptedRuntime&) { return failing(4, "bucket store is unavailable"); }, 4,
       "bucket store is unavailable"},
      {"no message", [](ScriptedRuntime&) { return failing(7, ""); }, 7, "automatic-sync drive failed with code 7"},
      {"code 1", [](ScriptedRuntime&) { return failing(1, "boom"); }, 1, "boom"},
      {"code 18", [](ScriptedRuntime&) { return failing(18, "session handle is closed"); }, 18,
       "session handle is closed"},
      {"code 20", [](ScriptedRuntime&) { return failing(20, "database is locked"); }, 20, "database is locked"},
      {"code 25", [](ScriptedRuntime&) { return failing(25, "bad argument"); }, 25, "bad argument"},
      {"code 22 has no kind", [](ScriptedRuntime&) { return failing(22, "odd"); }, 1, "odd"},
      {"code 26 is out of range", [](ScriptedRuntime&) { return failing(26, "way off"); }, 1, "way off"},
      {"owned buffer without data",
       [](ScriptedRuntime&) { return failing_with_buffer(4, RuntimeBuffer{5, nullptr, 3}); }, 4,
       invalid + "Runtime Interface returned a malformed owned buffer"},
      {"owned buffer without token",
       [](ScriptedRuntime&) { return failing_with_buffer(4, RuntimeBuffer{0, kBytes, 3}); }, 4,
       invalid + "Runtime Interface returned a malformed owned buffer"},
      {"empty buffer with a token", [](ScriptedRuntime&) { return failing_with_buffer(4, RuntimeBuffer{5, nullptr, 0}); },
       4, invalid + "Runtime Interface returned a malformed empty buffer"},
      {"empty buffer with data", [](ScriptedRuntime&) { return failing_with_buffer(4, RuntimeBuffer{0, kBytes, 0}); },
       4, invalid + "Runtime Interface returned a malformed empty buffer"},
      {"message not given back",
       [](ScriptedRuntime& r) {
         // The buffer is well formed and its token was really issued, so the release is the only
         // thing that fails.
         r.fail_releases(18);
         return failing_with_buffer(4, RuntimeBuffer{r.issue_token(), kBytes, 3});
       },
       4, invalid + "Runtime Interface buffer release failed with code 18"},
      {"message not UTF-8",
       [](ScriptedRuntime&) {
         // The byte 0xFF never occurs in UTF-8. The buffer is registered with the runtime, so its
         // token can be released although the text is refused.
         auto buffer = runtime_abi::register_runtime_buffer({0x61, 0xFF, 0x62});
         EXPECT_TRUE(buffer.has_value());
         return failing_with_buffer(5, *buffer);
       },
       5, invalid + "Runtime Interface returned a non-UTF-8 error message"},
  };
  for (const DriveFailure& failure : cases) {
    SCOPED_TRACE(failure.name);
    base::SyncPoints::instance().reset();
    // A new counter for each case, so that an exit count of 1 means this case's worker and not an
    // earlier one.
    SyncPointCounter points;
    auto runtime = std::make_shared<ScriptedRuntime>();
    // Takes the runtime by reference: the script is stored in the runtime itself, and a copied
    // shared_ptr would keep it alive for good. The stop below joins the worker before either
    // reference goes.
    runtime->script = [&](std::size_t) { return failure.answer(*runtime); };
    auto started = auto_sync_driver_start(kDriverSession, {}, runtime);
    ASSERT_THAT(started, IsOk());
    ASSERT_THAT(auto_sync_driver_wake(*started), IsOk());
    points.await("auto_sync_driver:exited", 1);
    const DriverStatus status = read_driver_status(*started);
    EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1);
    EXPECT_EQ(status.error_code, failure.code);
    EXPECT_EQ(status.failure_message, failure.message);
    // A failed drive call counts as a cycle too.
    EXPECT_EQ(status.cycle_count, 1u);
    EXPECT_THAT(auto_sync_driver_wake(*started),
                FailsWith(ErrorKind::ContractViolation, "automatic-sync driver is stopped"));
    ASSERT_THAT(auto_sync_driver_stop(*started), IsOk());
    // The failure stays reported after the stop, until the release.
    EXPECT_EQ(read_driver_status(*started).state, QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1);
    // Frees the session for the next case; these drivers are not handed to the fixture's cleanup.
    ASSERT_THAT(auto_sync_driver_release(*started), IsOk());
    runtime->fail_releases(0);
    // In that one case the release was refused on purpose, so its token is still outstanding.
    if (failure.name != "message not given back") {
      EXPECT_TRUE(runtime->outstanding().empty());
    }
  }
}

TEST_F(AutoSyncDriverTest, AnInvalidDriveStatusEndsTheWorkerAndGivesItsBuffersBack) {
  runtime_->script = [](std::size_t) {
    DriveAnswer answer;
    // An otherwise acceptable status, so the delay flag set next is its only fault.
    answer.status = scripted_status(5, false, 0, 1);
    answer.status.next_step_scheduled = 2;
    answer.with_buffers = true;
    return answer;
  };
  const std::uint64_t driver = start();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:exited", 1);
  const DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1);
  // The drive call itself returned 0; the 1 comes from the driver's own check of the status, which
  // it treats as an internal failure.
  EXPECT_EQ(status.error_code, 1u);
  EXPECT_EQ(status.failure_message, "Runtime Interface returned an invalid automatic-sync delay flag");
  EXPECT_TRUE(runtime_->outstanding().empty());
}

TEST_F(AutoSyncDriverTest, AStatusBufferThatCannotBeGivenBackEndsTheWorker) {
  // Set before the start, which still succeeds because its status carries no buffers here. The
  // fault first shows when the worker gives back those of a drive call.
  runtime_->fail_releases(18);
  const std::uint64_t driver = start();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:exited", 1);
  const DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1);
  EXPECT_EQ(status.error_code, 1u);
  EXPECT_EQ(status.failure_message, "Runtime Interface buffer release failed with code 18");
}

TEST_F(AutoSyncDriverTest, APanicInsideTheWorkerIsRecordedAsItsFailure) {
  runtime_->script = [](std::size_t) {
    DriveAnswer answer;
    // Makes the scripted drive call throw instead of returning an answer.
    answer.throw_instead = true;
    return answer;
  };
  const std::uint64_t driver = start();
  ASSERT_THAT(auto_sync_driver_wake(driver), IsOk());
  points_.await("auto_sync_driver:exited", 1);
  const DriverStatus status = read_driver_status(driver);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1);
  EXPECT_EQ(status.error_code, 1u);
  // A fixed text, which says nothing of what was thrown.
  EXPECT_EQ(status.failure_message, "automatic-sync driver worker panicked");
  // The exception stayed inside the worker, so the driver can be stopped and released like any
  // other.
  EXPECT_THAT(auto_sync_driver_stop(driver), IsOk());
  EXPECT_THAT(auto_sync_driver_release(driver), IsOk());
}

// ---------------------------------------------------------------------------
// Status record

TEST_F(AutoSyncDriverTest, StatusChecksItsOutputBeforeTheHandle) {
  // The calls below pass several bad arguments at once to fix the order: null output, then size,
  // then the reset of the record, then the handle.
  QuorvelAutoSyncDriverStatusV1 record;
  EXPECT_THAT(auto_sync_driver_status(1, nullptr, 64),
              FailsWith(ErrorKind::ContractViolation, "automatic-sync driver status output is null"));
  std::memset(&record, 0xCD, sizeof record);
  // The handle is 0 as well, but the size is refused first. One byte short is enough, and nothing
  // may be written to a record of unknown size.
  EXPECT_THAT(auto_sync_driver_status(0, &record, 63),
              FailsWith(ErrorKind::ContractViolation, "automatic-sync driver status output has the wrong structure size"));
  EXPECT_EQ(record.struct_size, 0xCDCDCDCDu);  // untouched
  EXPECT_THAT(auto_sync_driver_status(0, &record, 64),
              FailsWith(ErrorKind::ContractViolation, "automatic-sync driver handle must be nonzero"));
  EXPECT_EQ(record.struct_size, 64u);  // reset before the lookup
  EXPECT_EQ(record.abi_version, 1u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  // The handle was refused, yet the 0xCD filling is gone, so a caller that reads the record after
  // a failed call finds zeros and not stale values.
  EXPECT_TRUE(std::all_of(bytes + 8, bytes + 64, [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace quorvel::sdk::test
