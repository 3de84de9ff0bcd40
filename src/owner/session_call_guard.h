// SessionCallGuard counts the calls in flight on one session, so that a session
// close or a publication can drain them: a drain waits until no call is active, and
// calls that arrive meanwhile wait until the drain is over; once the session is
// closed every entry is refused. Every connection owner's handle keeps a reference
// to its session's guard (its anchor), and every submission to a connection owner
// enters the guard before it queues and leaves it after the reply.
//
// Shared (std::shared_ptr) by the session and its connection owners' handles; any
// thread may call. The guard's lock is taken only for the count and flag changes
// and to wait; it is never held across an owner call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/result.h"

namespace quorvel::owner {

class SessionCallGuard {
 public:
  SessionCallGuard() = default;
  SessionCallGuard(const SessionCallGuard&) = delete;
  SessionCallGuard& operator=(const SessionCallGuard&) = delete;

  // Waits while a drain is in progress (and the session is open), then refuses a
  // closed session ("quorvel session is closed", storage_unavailable) or a full
  // count ("session active-call count overflowed", internal_failure), else counts
  // one active call.
  base::Result<> enter();
  // Gives one active call back; wakes every waiter when the count reaches zero.
  void exit();

  // The drain: marks a drain in progress and waits until no call is active. New
  // entries wait until end_drain (or close).
  void begin_drain();
  void end_drain();
  // Marks the session closed: every later entry is refused, waiting entries too.
  void close();

  std::uint64_t active_calls();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t active_ = 0;  // guarded by mutex_
  bool draining_ = false;     // guarded by mutex_
  bool closed_ = false;       // guarded by mutex_
};

// One active call of a guard, left when the scope ends. A null guard (an owner
// without an anchor) makes an empty scope.
class SessionCallScope {
 public:
  static base::Result<SessionCallScope> enter(std::shared_ptr<SessionCallGuard> guard);
  SessionCallScope(SessionCallScope&& other) noexcept : guard_(std::move(other.guard_)) {}
  SessionCallScope& operator=(SessionCallScope&&) = delete;
  SessionCallScope(const SessionCallScope&) = delete;
  SessionCallScope& operator=(const SessionCallScope&) = delete;
  ~SessionCallScope() {
    if (guard_) guard_->exit();
  }

  // Whether this scope is an active call of `guard` (a null guard: an empty scope).
  bool holds(const SessionCallGuard* guard) const { return guard_.get() == guard; }

 private:
  explicit SessionCallScope(std::shared_ptr<SessionCallGuard> guard) : guard_(std::move(guard)) {}
  std::shared_ptr<SessionCallGuard> guard_;
};

}  // namespace quorvel::owner
