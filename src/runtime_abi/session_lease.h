// The runtime lease: the exclusive loan of a session's SessionRuntime to one long
// step that must not share the session with any other call (a rebase or resync
// preparation, an automatic-sync step), and the small checks of the sync-operation
// and exchange paths that go with it.
//
// While a lease is out, the engine's held-local-operation flag is set and names the
// holder thread, and the runtime slot is empty: the refusing call guards fail at
// once with "session handle has an active local operation" and the waiting ones wait
// on the engine condition (call_guards.h). Taking the lease first sets the flag and
// then waits until the admitted connection calls have finished; no new one is
// admitted meanwhile, so the wait ends.
//
// Ownership: the lease holds the runtime and a reference to the engine; only the
// holder thread touches the runtime while it is out, and dropping the lease puts
// the runtime back (on the holder thread). Any thread that is not inside an
// admitted connection call of the same session may take a lease. Lock order: the
// engine lifecycle lock only, released before lease_session_runtime returns.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "runtime_abi/session_engine.h"

namespace quorvel::runtime_abi {

inline constexpr std::string_view kRecursiveRuntimeEntry = "recursive Runtime Interface entry is refused";

class SessionRuntimeLease {
 public:
  SessionRuntimeLease(SessionRuntimeLease&& other) noexcept
      : runtime_(std::move(other.runtime_)), engine_(std::move(other.engine_)) {}
  SessionRuntimeLease& operator=(SessionRuntimeLease&&) = delete;
  SessionRuntimeLease(const SessionRuntimeLease&) = delete;
  SessionRuntimeLease& operator=(const SessionRuntimeLease&) = delete;
  // Gives the runtime back: into the runtime slot (dropping a runtime found there),
  // then clears the held flag and wakes every waiter. The lock is taken even when
  // poisoned: the runtime must go back. A lease whose runtime was taken out still
  // clears the flag, so the session does not stay held for good.
  ~SessionRuntimeLease() { give_back(); }

  // The leased runtime; null once taken out.
  const std::shared_ptr<session::SessionRuntime>& runtime() const { return runtime_; }
  // Takes the runtime out of the lease for good (it is then not put back).
  std::shared_ptr<session::SessionRuntime> take_runtime() { return std::move(runtime_); }
  const SessionEngineRef& session() const { return engine_; }

 private:
  friend base::Result<SessionRuntimeLease> lease_session_runtime(std::uint64_t session);
  SessionRuntimeLease(std::shared_ptr<session::SessionRuntime> runtime, SessionEngineRef engine)
      : runtime_(std::move(runtime)), engine_(std::move(engine)) {}
  void give_back() noexcept;

  std::shared_ptr<session::SessionRuntime> runtime_;
  SessionEngineRef engine_;  // null once moved from
};

// lease_session_runtime, in order: the lookup; the engine lifecycle lock ("engine
// lifecycle lock is poisoned"); contract_violation "session handle is closed"; a
// lease already out fails with the active-local-operation error; a caller with an
// admitted connection call of this session fails with contract_violation
// "recursive Runtime Interface entry is refused"; then the flag is set, the admitted
// calls are waited out, and the runtime is moved out of its slot (an empty slot is
// internal_failure "open engine has no session runtime"). Every failure after the
// flag was set clears it again.
base::Result<SessionRuntimeLease> lease_session_runtime(std::uint64_t session);

// session_runtime_lease_empty_error: the leased runtime, or internal_failure
// "session-runtime lease is empty".
base::Result<session::SessionRuntime*> session_runtime_lease_empty_error(const SessionRuntimeLease& lease);

// lock_session_for_sync_operation: proves that the session was open (lookup, the
// engine lifecycle lock, "session handle is closed"); the lock is released again.
base::Result<> lock_session_for_sync_operation(std::uint64_t session);

// internal_failure "exchange lifecycle lock is poisoned".
base::RuntimeError exchange_lifecycle_lock_poisoned_error();
// contract_violation "exchange handle is closed".
base::RuntimeError exchange_closed_error();

}  // namespace quorvel::runtime_abi
