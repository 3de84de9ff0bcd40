// Watchdog aborts the test binary when a test still runs after its limit, so a
// regression that leaves a thread waiting fails loudly instead of hanging the
// suite. The limit is a safety net far above any honest run, not a timing check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace quorvel::testing {

class Watchdog {
 public:
  // `what` names what never woke, for the message printed before the abort.
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(120), const char* what = "a thread")
      : thread_([this, limit, what] {
          std::unique_lock<std::mutex> guard(mutex_);
          if (!done_changed_.wait_for(guard, limit, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: the test hung (%s never woke or never ended)\n", what);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace quorvel::testing
