// SessionCallGuard counts the calls in flight on one session, so that a session
// close or a publication can drain them: a drain waits until no call is active, and
// calls that arrive meanwhile wait until the drain is over; once the session is
// closed every entry is refused. Every connection owner's handle keeps a reference
// to its session's guard (its anchor), and every submission to a connection owner
// enters the guard before it queues and leaves it after the reply.
//
// A drain has two phases. While it waits for the active calls to leave, a call of
// a connection that holds a SQLite transaction open between calls is still
// admitted: an active call may be waiting in SQLite's busy handler for that
// connection's lock (a truncating checkpoint waits for every reader and the writer,
// a writer for the write lock), and holding back the call that ends the transaction
// would make the drain, that call and the waiting call wait on each other until the
// busy timeout. Admitting it changes nothing the drain relies on: it is a call that
// could as well have been active when the drain began. Once no call is active the
// drain holds the session and every entry waits until it ends.
//
// Shared (std::shared_ptr) by the session and its connection owners' handles; any
// thread may call. The guard's lock is taken only for the count and flag changes
// and to wait; it is never held across an owner call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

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
  // one active call. `holds_transaction`: the call is one of a connection whose
  // SQLite transaction is open, admitted until a drain holds the session.
  base::Result<> enter(bool holds_transaction = false);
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
  bool drained_ = false;      // guarded by mutex_; the drain holds the session
  bool closed_ = false;       // guarded by mutex_
};

// One active call of a guard, left when the scope ends. A null guard (an owner
// without an anchor) makes an empty scope.
class SessionCallScope {
 public:
  static base::Result<SessionCallScope> enter(std::shared_ptr<SessionCallGuard> guard,
                                              bool holds_transaction = false);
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

// What a connection owner's handle is anchored to: its session's call guard, and
// whether the owner's SQLite connection held a transaction open when its last call
// ended (written on the owner thread after each call, read by the next caller).
struct ConnectionAnchor {
  explicit ConnectionAnchor(std::shared_ptr<SessionCallGuard> guard) : guard(std::move(guard)) {}
  const std::shared_ptr<SessionCallGuard> guard;
  std::atomic<bool> holds_transaction{false};
};

}  // namespace quorvel::owner
