// The automatic-sync driver over real bound sessions: two writers on one filesystem
// bucket, the first publishing a local commit through its driver with no explicit
// sync and the second pulling it by resync through its own; an idle driver with a
// short idle policy whose every drive call starts a step (no wake-up between two
// delays); a driver whose first cycles run out of memory, which goes on and
// publishes; and a driver whose session is released under it, which ends failed
// with the runtime's code and message.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "auto_sync/auto_sync_support.h"
#include "sdk/auto_sync_driver_test_support.h"
#include "support/allocation_faults.h"

namespace quorvel::sdk::test {
namespace {

using auto_sync::test::BoundSession;
using session::test::execute_ok;
using session::test::kWalProfile;
using session::test::query_integer;
using session::test::Succeeds;

// A short policy, so that the tests wait milliseconds, not seconds.
SyncPolicyV1 short_policy() {
  SyncPolicyV1 policy;
  quorvel_runtime_sync_policy_init_v1(&policy);
  policy.outbound_debounce_ms = 2;
  policy.active_pull_interval_ms = 5;
  policy.idle_pull_interval_ms = 5;
  policy.initial_retry_interval_ms = 5;
  policy.maximum_retry_interval_ms = 50;
  return policy;
}

void install_policy(std::uint64_t session, const SyncPolicyV1& policy) {
  ASSERT_THAT(session::test::call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_set_sync_policy_v1(session, &policy, error);
              }),
              Succeeds());
}

// The statuses a driver's observer received, their buffers given back at once.
struct Observed {
  std::uint32_t state = 0;
  std::uint32_t last_outcome = 0;
  std::uint64_t steps_started = 0;
  std::string last_error;
};

class StatusLog {
 public:
  static void observe(void* user_data, const AutoSyncStatusV1* status) {
    auto* log = static_cast<StatusLog*>(user_data);
    Observed observed{status->state, status->last_outcome, status->steps_started,
                      auto_sync::test::buffer_text(status->last_error_message)};
    for (const RuntimeBuffer* buffer : {&status->last_error_message, &status->conflict_reason, &status->pull_details}) {
      if (buffer->token != 0) session::test::release_buffer(*buffer);
    }
    std::lock_guard<std::mutex> guard(log->mutex_);
    log->statuses_.push_back(observed);
    log->changed_.notify_all();
  }

  // Waits until `count` statuses with the outcome came; returns the last of them.
  Observed await_outcome(std::uint32_t outcome, std::size_t count = 1) {
    std::unique_lock<std::mutex> guard(mutex_);
    Observed last;
    const bool seen = changed_.wait_for(guard, kPatience, [&] {
      std::size_t found = 0;
      for (const Observed& status : statuses_) {
        if (status.last_outcome != outcome) continue;
        ++found;
        last = status;
      }
      return found >= count;
    });
    EXPECT_TRUE(seen) << count << " statuses with outcome " << outcome << " never came";
    return last;
  }

  std::vector<Observed> statuses() {
    std::lock_guard<std::mutex> guard(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Observed> statuses_;
};

std::uint64_t start_observed(std::uint64_t session, StatusLog& log) {
  std::uint64_t driver = 0;
  EXPECT_THAT(session::test::call_export([&](ErrorV1* error) {
                return quorvel_auto_sync_driver_start_observed_v1(session, StatusLog::observe, &log, &driver, error);
              }),
              Succeeds());
  return driver;
}

void stop_and_release(std::uint64_t driver) {
  EXPECT_THAT(session::test::call_export([&](ErrorV1* error) { return quorvel_auto_sync_driver_stop_v1(driver, error); }),
              Succeeds());
  EXPECT_THAT(
      session::test::call_export([&](ErrorV1* error) { return quorvel_auto_sync_driver_release_v1(driver, error); }),
      Succeeds());
}

// The exported runtime calls, with every drive call's elapsed time and answer kept.
class CountingRuntime final : public AutoSyncRuntime {
 public:
  struct Call {
    std::uint64_t elapsed_ms = 0;
    std::uint32_t code = 0;
    bool has_delay = false;
    std::uint64_t delay_ms = 0;
    std::uint64_t steps_started = 0;
    std::uint32_t last_outcome = 0;
  };

  std::uint32_t drive_auto_sync(std::uint64_t session, std::uint64_t elapsed_ms, AutoSyncStatusV1* out,
                                std::uint32_t out_size, ErrorV1* error) override {
    const std::uint32_t code = AutoSyncRuntime::drive_auto_sync(session, elapsed_ms, out, out_size, error);
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(Call{elapsed_ms, code, out->next_step_scheduled == 1, out->next_delay_ms, out->steps_started,
                          out->last_outcome});
    changed_.notify_all();
    return code;
  }

  void await_calls(std::size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    ASSERT_TRUE(changed_.wait_for(guard, kPatience, [&] { return calls_.size() >= count; }))
        << "drive call " << count << " never came";
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// The exported runtime calls, with failed allocations in the first two drive calls:
// the first throws std::bad_alloc before it reaches the runtime, the second runs
// with the worker thread's first allocation failing (in the ordinary build).
class OutOfMemoryRuntime final : public AutoSyncRuntime {
 public:
  std::uint32_t drive_auto_sync(std::uint64_t session, std::uint64_t elapsed_ms, AutoSyncStatusV1* out,
                                std::uint32_t out_size, ErrorV1* error) override {
    const std::size_t call = calls_.fetch_add(1);
    if (call == 0) throw std::bad_alloc();
    if (call == 1 && quorvel::testing::allocation_faults_available()) {
      const quorvel::testing::FailingAllocation fault(1);
      return AutoSyncRuntime::drive_auto_sync(session, elapsed_ms, out, out_size, error);
    }
    return AutoSyncRuntime::drive_auto_sync(session, elapsed_ms, out, out_size, error);
  }

 private:
  std::atomic<std::size_t> calls_{0};
};

// Two bound writers, each with an exchange of its own over one filesystem bucket.
class DriverOnBoundSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint64_t* exchange : {&exchange_a_, &exchange_b_}) {
      const auto opened = exchange_abi::test::open_filesystem(bucket_dir_.path() + "/bucket");
      ASSERT_THAT(opened.call, Succeeds());
      *exchange = opened.handle;
    }
    a_.emplace(exchange_a_, kWalProfile, "writer-a");
    b_.emplace(exchange_b_, kWalProfile, "writer-b");
    install_policy(a_->handle(), short_policy());
    install_policy(b_->handle(), short_policy());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    for (const std::uint64_t exchange : {exchange_a_, exchange_b_}) {
      if (exchange != 0) exchange_abi::test::close_and_release(exchange);
    }
  }

  Watchdog watchdog_;
  quorvel::testing::TempDir bucket_dir_;
  std::uint64_t exchange_a_ = 0;
  std::uint64_t exchange_b_ = 0;
  std::optional<BoundSession> a_;
  std::optional<BoundSession> b_;
};

TEST_F(DriverOnBoundSessions, ADriverPublishesALocalCommitAndAnotherPullsIt) {
  execute_ok(a_->handle(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  execute_ok(a_->handle(), "INSERT INTO t (k, v) VALUES (1, 'from a')");

  StatusLog log_a;
  const std::uint64_t driver_a = start_observed(a_->handle(), log_a);
  ASSERT_NE(driver_a, 0u);
  const Observed published = log_a.await_outcome(QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  EXPECT_TRUE(published.last_error.empty()) << published.last_error;

  StatusLog log_b;
  const std::uint64_t driver_b = start_observed(b_->handle(), log_b);
  ASSERT_NE(driver_b, 0u);
  const Observed pulled = log_b.await_outcome(QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  EXPECT_TRUE(pulled.last_error.empty()) << pulled.last_error;
  EXPECT_EQ(query_integer(b_->handle(), "SELECT count(*) FROM t WHERE k = 1"), 1);

  // A second commit on A, announced by a wake as the SDK does after a statement,
  // reaches B at its next pull.
  execute_ok(a_->handle(), "INSERT INTO t (k, v) VALUES (2, 'again from a')");
  ASSERT_THAT(auto_sync_driver_wake(driver_a), IsOk());
  log_a.await_outcome(QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1, 2);
  log_b.await_outcome(QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1, 2);
  EXPECT_EQ(query_integer(b_->handle(), "SELECT count(*) FROM t"), 2);

  stop_and_release(driver_a);
  stop_and_release(driver_b);
  for (StatusLog* log : {&log_a, &log_b}) {
    for (const Observed& status : log->statuses()) {
      EXPECT_NE(status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_FAILED_V1) << status.last_error;
      EXPECT_NE(status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_CONFLICT_V1);
    }
  }
}

TEST_F(DriverOnBoundSessions, ADriverWhoseCyclesRunOutOfMemoryPublishesLater) {
  execute_ok(a_->handle(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  execute_ok(a_->handle(), "INSERT INTO t (k, v) VALUES (1, 'from a')");
  StatusLog log;
  auto started = auto_sync_driver_start(a_->handle(), AutoSyncDriverObserver{StatusLog::observe, &log},
                                        std::make_shared<OutOfMemoryRuntime>());
  ASSERT_THAT(started, IsOk());
  log.await_outcome(QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  EXPECT_EQ(read_driver_status(*started).state, QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);
  EXPECT_EQ(session::test::read_branch_status(a_->handle()).pending_transactions, 0u);
  ASSERT_THAT(auto_sync_driver_stop(*started), IsOk());
  ASSERT_THAT(auto_sync_driver_release(*started), IsOk());
  for (const Observed& status : log.statuses()) {
    EXPECT_NE(status.state, QUORVEL_AUTO_SYNC_FAILED_V1) << status.last_error;
  }
  a_->close();  // closes and releases cleanly
}

TEST_F(DriverOnBoundSessions, AnIdleDriverStartsAStepWithEveryDriveCall) {
  // Idle pulls every 5 ms: every wake-up is one delay's end, so every drive call
  // finds its delay run out and starts a step; none comes early or in between.
  constexpr std::size_t kCalls = 20;
  SyncPointCounter points;
  auto runtime = std::make_shared<CountingRuntime>();
  auto started = auto_sync_driver_start(a_->handle(), {}, runtime);
  ASSERT_THAT(started, IsOk());
  runtime->await_calls(kCalls);
  ASSERT_THAT(auto_sync_driver_stop(*started), IsOk());
  ASSERT_THAT(auto_sync_driver_release(*started), IsOk());

  const std::vector<CountingRuntime::Call> calls = runtime->calls();
  ASSERT_GE(calls.size(), kCalls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("drive call " + std::to_string(i));
    EXPECT_EQ(calls[i].code, 0u);
    EXPECT_EQ(calls[i].last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_UNCHANGED_V1);
    ASSERT_TRUE(calls[i].has_delay);
    EXPECT_EQ(calls[i].delay_ms, 5u);
    if (i == 0) continue;
    EXPECT_GE(calls[i].elapsed_ms, calls[i - 1].delay_ms);
    EXPECT_EQ(calls[i].steps_started, calls[i - 1].steps_started + 1);
  }
  // Every wait ended once; each wake-up but the stop's led to a drive call.
  const std::size_t woke = points.count("auto_sync_driver:woke");
  EXPECT_EQ(points.count("auto_sync_driver:waiting"), woke);
  EXPECT_LE(woke, calls.size() + 1);
}

TEST_F(DriverOnBoundSessions, ADriverWhoseSessionIsReleasedEndsWithTheRuntimesError) {
  SyncPointCounter points;
  auto runtime = std::make_shared<CountingRuntime>();
  auto started = auto_sync_driver_start(a_->handle(), {}, runtime);
  ASSERT_THAT(started, IsOk());
  runtime->await_calls(1);
  ASSERT_THAT(auto_sync_driver_pause(*started), IsOk());
  a_->close();  // closed and released while the driver is paused
  ASSERT_THAT(auto_sync_driver_resume(*started), IsOk());
  points.await("auto_sync_driver:exited", 1);

  const DriverStatus status = read_driver_status(*started);
  EXPECT_EQ(status.state, QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1);
  EXPECT_EQ(status.error_code, 18u);
  EXPECT_EQ(status.failure_message, "session handle is invalid or released");
  EXPECT_THAT(auto_sync_driver_release(*started),
              FailsWith(ErrorKind::ContractViolation, "automatic-sync driver must be stopped before release"));
  ASSERT_THAT(auto_sync_driver_stop(*started), IsOk());
  ASSERT_THAT(auto_sync_driver_release(*started), IsOk());
}

}  // namespace
}  // namespace quorvel::sdk::test
