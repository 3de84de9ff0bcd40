/*
 * Admits, counts and drains a session's calls under one mutex and one condition variable. Entries
 * wait on the drain flags and raise the count, exits lower it, and a drain waits for zero before
 * it holds the session until it is ended.
 */
#include "owner/session_call_guard.h"

#include <limits>
#include <utility>

#include "base/sync_point.h"

namespace quorvel::owner {

base::Result<> SessionCallGuard::enter(bool holds_transaction) {
  std::unique_lock lock(mutex_);
  // Closing satisfies the predicate too, so entries waiting in a drain wake up and are refused by
  // the check after the wait.
  const auto admitted = [&] { return !draining_ || closed_ || (holds_transaction && !drained_); };
  // Sync points run under the guard's lock: their callbacks must not use the guard.
  if (!admitted()) QV_SYNC_POINT("SessionCallGuard::enter:waiting");
  changed_.wait(lock, admitted);
  if (closed_) return base::fail(base::ErrorKind::StorageUnavailable, "quorvel session is closed");
  if (active_ == std::numeric_limits<std::uint64_t>::max())
    return base::fail(base::ErrorKind::InternalFailure, "session active-call count overflowed");
  ++active_;
  return {};
}

void SessionCallGuard::exit() {
  std::lock_guard lock(mutex_);
  if (active_ > 0) --active_;
  if (active_ == 0) changed_.notify_all();
}

void SessionCallGuard::begin_drain() {
  std::unique_lock lock(mutex_);
  draining_ = true;
  QV_SYNC_POINT("SessionCallGuard::drain:begun");
  if (active_ > 0) QV_SYNC_POINT("SessionCallGuard::drain:waiting");
  changed_.wait(lock, [&] { return active_ == 0; });
  // Set under the same lock hold that saw the count at zero, so no transaction-holding call can
  // slip in between.
  drained_ = true;
}

void SessionCallGuard::end_drain() {
  std::lock_guard lock(mutex_);
  draining_ = false;
  drained_ = false;
  changed_.notify_all();
}

void SessionCallGuard::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::uint64_t SessionCallGuard::active_calls() {
  std::lock_guard lock(mutex_);
  return active_;
}

base::Result<SessionCallScope> SessionCallScope::enter(std::shared_ptr<SessionCallGuard> guard,
                                                       bool holds_transaction) {
  if (guard) QV_TRY(guard->enter(holds_transaction));
  return SessionCallScope(std::move(guard));
}

}  // namespace quorvel::owner
