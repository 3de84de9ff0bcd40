// Helpers of the automatic-sync driver tests: a watchdog, a scripted runtime whose
// drive calls can be held and released one at a time, a counter of the driver's
// sync points, and the calls that read a driver's status.
//
// The scripted runtime answers the driver's status and drive calls from a script,
// hands out buffers with tokens of its own and tracks which are still outstanding,
// and may stand a hand-moved clock behind the elapsed time. Every member is safe to
// call from the test thread and from worker threads at once.
#pragma once

#include "support/watchdog.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "platform/threads.h"
#include "quorvel/application_abi_v1.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/runtime_buffers.h"
#include "sdk/auto_sync_driver.h"
#include "support/result_matchers.h"

namespace quorvel::sdk::test {

using base::ErrorKind;
using testing::FailsWith;
using testing::IsOk;

// The longest any one wait of a test may take; far above an honest run.
inline constexpr std::chrono::seconds kPatience{60};

// The suite's watchdog, naming what it waits for in its message.
class Watchdog : public quorvel::testing::Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(120))
      : quorvel::testing::Watchdog(limit, "a driver") {}
};

// What one scripted drive call answers.
struct DriveAnswer {
  std::uint32_t code = 0;            // nonzero: the call fails with it
  std::string message;               // the failure's message (registered for real)
  std::optional<RuntimeBuffer> raw_message;  // instead: this message buffer as it stands
  AutoSyncStatusV1 status{};         // written on success (header filled in)
  bool with_buffers = false;         // fill the three buffers with tokens of the fake's own
  bool throw_instead = false;        // the call throws (a panic inside the worker)
  bool throw_out_of_memory = false;  // the call throws std::bad_alloc (a failed allocation)
};

inline AutoSyncStatusV1 scripted_status(std::uint32_t state, bool has_delay, std::uint64_t delay_ms,
                                        std::uint64_t steps_started, std::uint32_t last_outcome = 1,
                                        std::uint32_t mode = 1) {
  AutoSyncStatusV1 status{};
  status.struct_size = 304;
  status.abi_version = 1;
  status.mode = mode;
  status.state = state;
  status.next_step_scheduled = has_delay ? 1 : 0;
  status.next_delay_ms = delay_ms;
  status.steps_started = steps_started;
  status.last_outcome = last_outcome;
  return status;
}

// One drive call as the runtime saw it.
struct DriveCall {
  std::uint64_t session = 0;
  std::uint64_t elapsed_ms = 0;
  std::string thread_name;         // the library's name of the calling thread
  std::string kernel_thread_name;  // the kernel's
};

class ScriptedRuntime final : public AutoSyncRuntime {
 public:
  // The answer of the status call made by a start; Scheduled, no delay, 0 steps.
  AutoSyncStatusV1 start_status = scripted_status(3, false, 0, 0);
  std::uint32_t start_code = 0;
  std::string start_message;
  bool start_status_buffers = false;

  // Answers drive call n (from 0). Default: each call starts a step (steps n+1),
  // state Idle, no delay, last outcome 2 (published), with buffers.
  std::function<DriveAnswer(std::size_t)> script = [](std::size_t n) {
    DriveAnswer answer;
    answer.status = scripted_status(5, false, 0, n + 1, 2);
    answer.with_buffers = true;
    return answer;
  };

  // ---- status ------------------------------------------------------------
  std::uint32_t auto_sync_status(std::uint64_t, AutoSyncStatusV1* out, std::uint32_t out_size,
                                 ErrorV1* error) override {
    EXPECT_EQ(out_size, 304u);
    EXPECT_EQ(out->struct_size, 304u);
    if (start_code != 0) return fail(error, start_code, start_message);
    *out = start_status;
    if (start_status_buffers) fill_buffers(*out);
    return 0;
  }

  // ---- drive -------------------------------------------------------------
  std::uint32_t drive_auto_sync(std::uint64_t session, std::uint64_t elapsed_ms, AutoSyncStatusV1* out,
                                std::uint32_t out_size, ErrorV1* error) override {
    EXPECT_EQ(out_size, 304u);
    EXPECT_EQ(out->struct_size, 304u);
    EXPECT_EQ(out->abi_version, 1u);
    std::size_t index = 0;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      char kernel_name[32] = {};
      pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
      calls_.push_back(DriveCall{session, elapsed_ms, std::string(platform::current_thread_name()), kernel_name});
      index = calls_.size() - 1;
      in_drive_ = true;
      changed_.notify_all();
      changed_.wait(guard, [&] { return !hold_ || released_ > index; });
    }
    DriveAnswer answer = script(index);
    std::uint32_t code = 0;
    if (!answer.throw_instead && !answer.throw_out_of_memory) {
      if (answer.code != 0 && answer.raw_message) {
        error->code = answer.code;
        error->message = *answer.raw_message;
        code = answer.code;
      } else if (answer.code != 0) {
        code = fail(error, answer.code, answer.message);
      } else {
        *out = answer.status;
        out->struct_size = 304;
        out->abi_version = 1;
        if (answer.with_buffers) fill_buffers(*out);
      }
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      in_drive_ = false;
      ++finished_;
      changed_.notify_all();
    }
    if (answer.throw_instead) throw std::runtime_error("scripted panic");
    if (answer.throw_out_of_memory) throw std::bad_alloc();
    return code;
  }

  // ---- buffers -----------------------------------------------------------
  std::uint32_t release_buffer(std::uint64_t token, ErrorV1* error) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (outstanding_.contains(token)) {
        if (fail_releases_) return fail_locked(error, fail_releases_code_);
        outstanding_.erase(token);
        return 0;
      }
    }
    // Tokens of real runtime buffers (the failure messages) go to the runtime.
    return quorvel_runtime_buffer_release_v1(token, error);
  }

  // A token of the fake's own, outstanding until released.
  std::uint64_t issue_token() {
    std::lock_guard<std::mutex> guard(mutex_);
    outstanding_.insert(next_token_);
    return next_token_++;
  }

  // Makes every further release of a fake buffer fail with `code` (0: stop).
  void fail_releases(std::uint32_t code) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_releases_ = code != 0;
    fail_releases_code_ = code;
  }

  // The fake buffers handed out and not yet given back.
  std::set<std::uint64_t> outstanding() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return outstanding_;
  }
  // Gives back buffers as an observer would.
  void release_status(const AutoSyncStatusV1& status) {
    for (const RuntimeBuffer* buffer : {&status.last_error_message, &status.conflict_reason, &status.pull_details}) {
      ErrorV1 error;
      if (buffer->token != 0) {
        EXPECT_EQ(release_buffer(buffer->token, &error), 0u);
      }
    }
  }

  // ---- clock -------------------------------------------------------------
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (manual_clock_) return *manual_clock_;
    return std::chrono::steady_clock::now();
  }
  void use_manual_clock() {
    std::lock_guard<std::mutex> guard(mutex_);
    manual_clock_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  }
  void advance_clock(std::chrono::nanoseconds step) {
    std::lock_guard<std::mutex> guard(mutex_);
    *manual_clock_ += step;
  }

  // ---- thread ------------------------------------------------------------
  std::optional<std::string> refuse_thread;
  platform::IoResult<std::thread> start_thread(const std::string& name, platform::ThreadBody body) override {
    if (refuse_thread) return std::unexpected(platform::IoError{11, *refuse_thread});
    return AutoSyncRuntime::start_thread(name, std::move(body));
  }

  // ---- holding drive calls ----------------------------------------------
  // From now on every drive call waits inside the runtime until released.
  void hold() {
    std::lock_guard<std::mutex> guard(mutex_);
    hold_ = true;
  }
  // Lets held drive call number `index` (from 0) and all before it return.
  void release_through(std::size_t index) {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = std::max(released_, index + 1);
    changed_.notify_all();
  }
  // Waits until `count` drive calls have entered the runtime.
  void await_entered(std::size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    ASSERT_TRUE(changed_.wait_for(guard, kPatience, [&] { return calls_.size() >= count; }))
        << "drive call " << count << " never came";
  }
  // Waits until `count` drive calls have returned.
  void await_finished(std::size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    ASSERT_TRUE(changed_.wait_for(guard, kPatience, [&] { return finished_ >= count; }))
        << "drive call " << count << " never returned";
  }
  std::size_t finished() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return finished_;
  }
  bool in_drive() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return in_drive_;
  }
  std::vector<DriveCall> calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

 private:
  std::uint32_t fail(ErrorV1* error, std::uint32_t code, const std::string& message) {
    std::lock_guard<std::mutex> guard(mutex_);
    return fail_locked(error, code, message);
  }
  std::uint32_t fail_locked(ErrorV1* error, std::uint32_t code, const std::string& message = "") {
    error->code = code;
    if (!message.empty()) {
      auto buffer = runtime_abi::register_runtime_text(message);
      EXPECT_TRUE(buffer.has_value());
      if (buffer) error->message = *buffer;
    }
    return code;
  }
  void fill_buffers(AutoSyncStatusV1& status) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (RuntimeBuffer* buffer : {&status.last_error_message, &status.conflict_reason, &status.pull_details}) {
      static const std::uint8_t kText[] = "scripted";
      *buffer = RuntimeBuffer{next_token_, kText, 8};
      outstanding_.insert(next_token_++);
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DriveCall> calls_;
  std::size_t finished_ = 0;
  bool in_drive_ = false;
  bool hold_ = false;
  std::size_t released_ = 0;
  std::set<std::uint64_t> outstanding_;
  std::uint64_t next_token_ = 0x7000'0000'0000'0000ull;
  bool fail_releases_ = false;
  std::uint32_t fail_releases_code_ = 0;
  std::optional<std::chrono::steady_clock::time_point> manual_clock_;
};

// Counts the passes of the driver's sync points and lets a test wait for a count.
// Installing it enables the sync point registry; destroying it resets it.
class SyncPointCounter {
 public:
  SyncPointCounter() {
    for (const char* name : {"auto_sync_driver:waiting", "auto_sync_driver:woke", "auto_sync_driver:pause-waiting",
                             "auto_sync_driver:observer", "auto_sync_driver:stop-joining", "auto_sync_driver:exited"}) {
      base::SyncPoints::instance().set_callback(name, [this, name] {
        std::lock_guard<std::mutex> guard(mutex_);
        ++counts_[name];
        changed_.notify_all();
      });
    }
    base::SyncPoints::instance().enable();
  }
  ~SyncPointCounter() { base::SyncPoints::instance().reset(); }
  SyncPointCounter(const SyncPointCounter&) = delete;
  SyncPointCounter& operator=(const SyncPointCounter&) = delete;

  std::size_t count(const std::string& name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = counts_.find(name);
    return found == counts_.end() ? 0 : found->second;
  }
  void await(const std::string& name, std::size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    ASSERT_TRUE(changed_.wait_for(guard, kPatience, [&] { return counts_[name] >= count; }))
        << name << " never reached " << count;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::size_t> counts_;
};

// A driver's status record; its failure message is taken out and given back.
struct DriverStatus {
  std::uint32_t state = 0;
  std::uint32_t error_code = 0;
  std::uint64_t session = 0;
  std::uint64_t wake_count = 0;
  std::uint64_t cycle_count = 0;
  std::string failure_message;
};

inline DriverStatus read_driver_status(std::uint64_t driver) {
  QuorvelAutoSyncDriverStatusV1 record;
  std::memset(&record, 0xAB, sizeof record);
  const auto read = auto_sync_driver_status(driver, &record, sizeof record);
  EXPECT_THAT(read, IsOk());
  EXPECT_EQ(record.struct_size, 64u);
  EXPECT_EQ(record.abi_version, 1u);
  DriverStatus status{record.state, record.error_code, record.session, record.wake_count, record.cycle_count, {}};
  if (record.failure_message.length != 0) {
    status.failure_message.assign(reinterpret_cast<const char*>(record.failure_message.data),
                                  record.failure_message.length);
  }
  if (record.failure_message.token != 0) {
    ErrorV1 error;
    EXPECT_EQ(quorvel_runtime_buffer_release_v1(record.failure_message.token, &error), 0u);
  }
  return status;
}

// Stops and releases every driver a test started, whatever the test left behind.
class DriverCleanup {
 public:
  ~DriverCleanup() {
    for (const std::uint64_t driver : drivers_) {
      (void)auto_sync_driver_stop(driver);
      (void)auto_sync_driver_release(driver);
    }
  }
  std::uint64_t keep(std::uint64_t driver) {
    drivers_.push_back(driver);
    return driver;
  }

 private:
  std::vector<std::uint64_t> drivers_;
};

}  // namespace quorvel::sdk::test
