/*
 * Decides whether a session or connection call may go on, and counts the calls that do. An entry
 * function looks the engine up by its handle, takes the lifecycle lock, checks the closed and
 * local-operation state, and then either admits the call or hands the held lock back to its
 * caller. Admissions are kept twice, as a session total and as a count per calling thread, and
 * both change under the lifecycle lock. Dropping an admission takes both counts back and wakes the
 * waiters on the engine condition once the total is zero.
 */
#include "runtime_abi/call_guards.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <string>

#include "runtime_abi/record_support.h"
#include "storage/host_errors.h"

namespace quorvel::runtime_abi {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

bool has_admitted_call(const SessionEngine& engine, std::uint64_t thread) {
  return std::ranges::any_of(engine.admitted_callers,
                             [&](const AdmittedCaller& c) { return c.thread == thread; });
}

// Steps of an admission once the session is known to be open and free: both
// counters are checked before either changes.
base::Result<> admit(SessionEngine& engine, std::uint64_t thread) {
  if (engine.admitted_calls == kMax) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "active connection-call counter overflowed");
  }
  auto entry = std::ranges::find_if(engine.admitted_callers,
                                    [&](const AdmittedCaller& c) { return c.thread == thread; });
  if (entry != engine.admitted_callers.end() && entry->count == kMax) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "caller connection-call counter overflowed");
  }
  // The one step that can run out of memory comes first, so a failed allocation
  // leaves both counters as they were.
  if (entry != engine.admitted_callers.end()) {
    // One thread can hold several admissions at once, so a second nested call raises its entry
    // from 1 to 2 instead of adding another entry.
    entry->count += 1;
  } else {
    engine.admitted_callers.push_back({thread, 1});
  }
  engine.admitted_calls += 1;
  return {};
}

}  // namespace

std::uint64_t current_thread_identity() {
  static std::atomic<std::uint64_t> next{1};
  // Each thread draws its number once, on first use, so a new thread does not inherit the number
  // of a finished one. Relaxed order is enough because only the uniqueness of the number matters.
  thread_local const std::uint64_t identity = next.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

bool inside_storage_callback() { return storage::storage_callback_active(); }

base::Result<base::PoisonGuard> lock_engine_lifecycle(SessionEngine& engine) {
  return engine.lifecycle_mutex.lock();
}

base::Result<base::PoisonGuard> lock_engine_lifecycle_for_observation(SessionEngine& engine) {
  if (!inside_storage_callback()) return engine.lifecycle_mutex.lock();
  auto guard = engine.lifecycle_mutex.try_lock();
  // Only the Unavailable kind is translated; any other lock failure reaches the caller unchanged.
  if (!guard && guard.error().kind == base::ErrorKind::Unavailable) {
    return contract(kRecursiveObservation);
  }
  return guard;
}

base::RuntimeError active_local_operation_error(const SessionEngine& engine) {
  // A caller on another thread can succeed by retrying after the holder finishes, so it gets the
  // busy code. On the holder's own thread a retry loop would only wait for itself.
  const bool other_holder = engine.local_operation_holder != current_thread_identity();
  if (other_holder && !inside_storage_callback()) {
    return base::make_error(base::ErrorKind::Sqlite, std::string(kActiveLocalOperation),
                            base::SqliteDetail{5, 5});
  }
  return base::make_error(base::ErrorKind::ContractViolation, std::string(kActiveLocalOperation));
}

bool wait_engine_condvar(SessionEngine& engine, base::PoisonGuard& guard) {
  // The wait gives up the lock and may also return without a notification, so callers loop and
  // check closed and local_operation_held again each time.
  engine.condition.wait(guard.unique_lock());
  return engine.lifecycle_mutex.poisoned();
}

base::RuntimeError open_engine_without_runtime_error() {
  return base::make_error(base::ErrorKind::InternalFailure, "open engine has no session runtime");
}

base::Result<> refuse_close_in_storage_callback() {
  if (inside_storage_callback()) return contract(kRecursiveClose);
  return {};
}

base::Result<> refuse_connection_call_in_storage_callback() {
  if (inside_storage_callback()) return contract(kRecursiveConnectionCall);
  return {};
}

base::Result<> refuse_session_call_in_storage_callback() {
  if (inside_storage_callback()) return contract(kRecursiveSessionCall);
  return {};
}

base::Result<std::optional<ConnectionCallAdmission>> ConnectionCallAdmission::enter(
    std::uint64_t session, AdmissionForm form) {
  // The closed-accepting form skips this check, so an export that uses it has to make the refusal
  // itself before entering: the lifecycle lock below is taken waiting.
  if (form != AdmissionForm::closed_accepting) QV_TRY(refuse_connection_call_in_storage_callback());
  QV_ASSIGN_OR_RETURN(SessionEngineRef engine, lookup_session_handle(session));
  const std::uint64_t thread = current_thread_identity();
  QV_ASSIGN_OR_RETURN(auto guard, lock_engine_lifecycle(*engine));
  while (true) {
    if (engine->closed) {
      if (form == AdmissionForm::closed_accepting) return std::optional<ConnectionCallAdmission>{};
      return contract(kSessionClosed);
    }
    if (!engine->local_operation_held) break;
    // Two cases would deadlock: the holder waiting for its own operation, and a thread with an
    // admitted call waiting for a lease that itself waits for that call to leave.
    const bool may_wait = form == AdmissionForm::waiting &&
                          engine->local_operation_holder != thread &&
                          !inside_storage_callback() && !has_admitted_call(*engine, thread);
    if (!may_wait) return base::fail(active_local_operation_error(*engine));
    if (wait_engine_condvar(*engine, guard)) {
      return base::fail(engine->lifecycle_mutex.poisoned_error());
    }
  }
  QV_TRY(admit(*engine, thread));
  // The engine reference moves into the token, which keeps the mutex alive while guard unlocks it
  // on the way out.
  return std::optional<ConnectionCallAdmission>(ConnectionCallAdmission(std::move(engine), thread));
}

void ConnectionCallAdmission::release() noexcept {
  // A moved-from token has no engine, so each admission is given back once, by its last owner.
  if (!engine_) return;
  SessionEngine& engine = *engine_;
  {
    // A destructor cannot report a poisoned lock, and leaving early would keep the count above
    // zero, so a lease waiting for zero would never go on.
    auto guard = engine.lifecycle_mutex.lock_ignoring_poison();
    assert(engine.admitted_calls > 0 && "connection-call admission counter underflowed");
    engine.admitted_calls -= 1;
    auto entry = std::ranges::find_if(engine.admitted_callers,
                                      [&](const AdmittedCaller& c) { return c.thread == caller_; });
    assert(entry != engine.admitted_callers.end() &&
           "connection-call caller admission was not registered");
    if (entry != engine.admitted_callers.end()) {
      assert(entry->count > 0 && "connection-call caller counter underflowed");
      // The entry has to go with its last call, because has_admitted_call takes the mere presence
      // of an entry as an admission.
      if (entry->count <= 1) {
        engine.admitted_callers.erase(entry);
      } else {
        entry->count -= 1;
      }
    }
    if (engine.admitted_calls == 0) engine.condition.notify_all();
  }
  // The guard's scope has ended by here; dropping the last reference earlier could destroy the
  // mutex that the guard still has to unlock.
  engine_.reset();
}

base::Result<SessionCallEntry> enter_session_call(std::uint64_t session) {
  // This must come before the statement lock: a callback run by the call that holds that lock
  // would otherwise wait for itself.
  QV_TRY(refuse_session_call_in_storage_callback());
  QV_ASSIGN_OR_RETURN(SessionEngineRef engine, lookup_session_handle(session));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard statements, engine->statement_mutex.lock());
  const std::uint64_t thread = current_thread_identity();
  std::shared_ptr<session::SessionRuntime> runtime;
  {
    QV_ASSIGN_OR_RETURN(auto guard, lock_engine_lifecycle(*engine));
    // The session may have been closed while this call waited for the statement lock, so its state
    // is read only now.
    if (engine->closed) return contract(kSessionClosed);
    if (engine->local_operation_held) return base::fail(active_local_operation_error(*engine));
    if (!engine->runtime) return base::fail(open_engine_without_runtime_error());
    // Admission follows every check that can fail, because the token that gives it back is built
    // only after this block.
    QV_TRY(admit(*engine, thread));
    runtime = engine->runtime;
  }
  ConnectionCallAdmission admission(engine, thread);
  return SessionCallEntry(std::move(engine), std::move(runtime), std::move(statements), std::move(admission));
}

base::Result<EngineHold> enter_session_observation(std::uint64_t session) {
  QV_ASSIGN_OR_RETURN(SessionEngineRef engine, lookup_session_handle(session));
  const bool in_callback = inside_storage_callback();
  QV_ASSIGN_OR_RETURN(auto guard, lock_engine_lifecycle_for_observation(*engine));
  while (true) {
    if (engine->closed) return contract(kSessionClosed);
    if (!engine->local_operation_held) break;
    if (in_callback) return contract(kRecursiveObservation);
    if (engine->local_operation_holder == current_thread_identity()) {
      return contract(kActiveLocalOperation);
    }
    if (wait_engine_condvar(*engine, guard)) {
      return base::fail(engine->lifecycle_mutex.poisoned_error());
    }
  }
  if (in_callback && engine->admitted_calls > 0) return contract(kRecursiveObservation);
  if (!engine->runtime) return base::fail(open_engine_without_runtime_error());
  // The lock leaves together with the engine, so what was checked above stays true while the
  // caller works.
  return EngineHold{std::move(engine), std::move(guard)};
}

base::Result<EngineHold> enter_session_status(std::uint64_t session) {
  QV_ASSIGN_OR_RETURN(SessionEngineRef engine, lookup_session_handle(session));
  QV_ASSIGN_OR_RETURN(auto guard, lock_engine_lifecycle_for_observation(*engine));
  // Neither closed nor an empty runtime slot is refused here, so the caller has to cope with both.
  return EngineHold{std::move(engine), std::move(guard)};
}

}  // namespace quorvel::runtime_abi
