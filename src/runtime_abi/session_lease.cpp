/*
 * Lends a session's runtime to one thread and takes it back. Leasing raises the hold first, waits
 * out the admitted calls and then empties the slot; the lease's destructor refills the slot and
 * drops the hold. Both ends change the engine's fields under its lifecycle lock.
 */
#include "runtime_abi/session_lease.h"

#include <algorithm>
#include <string>
#include <utility>

#include "runtime_abi/call_guards.h"
#include "runtime_abi/record_support.h"

namespace quorvel::runtime_abi {
namespace {

// Clears the held flag and wakes every waiter; the lifecycle lock is held.
void clear_hold(SessionEngine& engine) {
  engine.local_operation_held = false;
  engine.local_operation_holder = 0;
  engine.condition.notify_all();
}

}  // namespace

void SessionRuntimeLease::give_back() noexcept {
  if (!engine_) return;
  SessionEngine& engine = *engine_;
  std::shared_ptr<session::SessionRuntime> displaced;  // dropped after the lock
  {
    base::PoisonGuard guard = engine.lifecycle_mutex.lock_ignoring_poison();
    if (runtime_) {
      displaced = std::exchange(engine.runtime, std::move(runtime_));
    }
    clear_hold(engine);
  }
  // Reset only after the guard is gone: this may be the last reference, and the engine owns the
  // mutex.
  engine_.reset();
}

base::Result<SessionRuntimeLease> lease_session_runtime(std::uint64_t session) {
  QV_ASSIGN_OR_RETURN(SessionEngineRef engine, lookup_session_handle(session));
  const std::uint64_t thread = current_thread_identity();
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_engine_lifecycle(*engine));
  if (engine->closed) return contract(kSessionClosed);
  if (engine->local_operation_held) return base::fail(active_local_operation_error(*engine));
  // A thread inside its own admitted call would wait below for a count it keeps above zero itself.
  if (std::ranges::any_of(engine->admitted_callers,
                          [&](const AdmittedCaller& caller) { return caller.thread == thread; })) {
    return contract(kRecursiveRuntimeEntry);
  }
  engine->local_operation_held = true;
  engine->local_operation_holder = thread;
  engine->condition.notify_all();
  // With two calls admitted, a wakeup that finds one left just waits again.
  while (engine->admitted_calls != 0) {
    if (wait_engine_condvar(*engine, guard)) {
      clear_hold(*engine);
      return base::fail(engine->lifecycle_mutex.poisoned_error());
    }
  }
  std::shared_ptr<session::SessionRuntime> runtime = std::move(engine->runtime);
  engine->runtime.reset();
  if (!runtime) {
    clear_hold(*engine);
    return base::fail(open_engine_without_runtime_error());
  }
  // The guard unlocks after this move; the lease's engine reference keeps the mutex alive until
  // then.
  return SessionRuntimeLease(std::move(runtime), std::move(engine));
}

// The pointer adds no reference, so it is good only while the lease or another owner keeps the
// runtime.
base::Result<session::SessionRuntime*> session_runtime_lease_empty_error(const SessionRuntimeLease& lease) {
  if (!lease.runtime()) return base::fail(base::ErrorKind::InternalFailure, "session-runtime lease is empty");
  return lease.runtime().get();
}

base::Result<> lock_session_for_sync_operation(std::uint64_t session) {
  QV_ASSIGN_OR_RETURN(SessionEngineRef engine, lookup_session_handle(session));
  // The guard ends with this function, so the session may close right after a success.
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_engine_lifecycle(*engine));
  if (engine->closed) return contract(kSessionClosed);
  return {};
}

base::RuntimeError exchange_lifecycle_lock_poisoned_error() {
  return base::make_error(base::ErrorKind::InternalFailure, "exchange lifecycle lock is poisoned");
}

base::RuntimeError exchange_closed_error() {
  return base::make_error(base::ErrorKind::ContractViolation, "exchange handle is closed");
}

}  // namespace quorvel::runtime_abi
