// The call guards of the session and connection exports: they decide at the entry
// of an export whether the call may go on, must wait, or is refused.
//
// - A call from inside a host storage callback (the thread's storage-callback depth
//   is nonzero) is refused at once by every session and connection export that
//   would wait for the session or the connection, releases included: the thread
//   that holds the lock it would wait for may itself be waiting for the owner that
//   runs the callback, so waiting would never end. Observation exports only try the
//   lock instead, and closes refuse outright.
// - ConnectionCallAdmission counts the runtime connection calls in flight per
//   session and per calling thread, so that a runtime lease can wait until they are
//   gone. The session-level calls are counted the same way.
// - A held local operation (a runtime lease) makes the refusing guards fail at once
//   and the waiting ones wait on the engine condition.
//
// Every guard releases what it took on every exit. Threads: any; all guard state of
// a session lives under its engine lifecycle lock.
//
// Lock order, outermost first: the session statement lock (session-level calls and
// session close); the engine lifecycle lock; then whatever the call's work takes.
// Connection calls and session-level calls hold the engine lifecycle lock only to
// check and count their entry, never across their owner work: a session-level
// statement that waits in SQLite's busy handler for a lock that a further
// connection holds must not keep that connection's next call (its COMMIT) from
// being admitted. The observation exports still hold it across their work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "runtime_abi/session_engine.h"

namespace quorvel::runtime_abi {

inline constexpr std::string_view kSessionClosed = "session handle is closed";
inline constexpr std::string_view kActiveLocalOperation =
    "session handle has an active local operation";
inline constexpr std::string_view kRecursiveObservation =
    "recursive observation from a storage callback is refused";
inline constexpr std::string_view kRecursiveClose =
    "recursive close from a storage callback is refused";
inline constexpr std::string_view kRecursiveSessionCall =
    "recursive session call from a storage callback is refused";
inline constexpr std::string_view kRecursiveConnectionCall =
    "recursive connection call from a storage callback is refused";

// True while the calling thread runs inside a host storage callback.
bool inside_storage_callback();

// Takes the engine lifecycle lock, waiting. Poisoned: internal_failure "engine
// lifecycle lock is poisoned" (the lock is released).
base::Result<base::PoisonGuard> lock_engine_lifecycle(SessionEngine& engine);

// Takes the engine lifecycle lock for an export that only looks at the session.
// Inside a storage callback the lock is only tried: held by any thread, it fails
// contract_violation "recursive observation from a storage callback is refused".
base::Result<base::PoisonGuard> lock_engine_lifecycle_for_observation(SessionEngine& engine);

// The error for a held local operation, with the lock held: sqlite_error (busy,
// SQLite codes 5/5) when another thread holds it and the caller is outside a
// storage callback; contract_violation otherwise.
base::RuntimeError active_local_operation_error(const SessionEngine& engine);

// Waits on the engine condition with the held lock; true when the lock came back
// poisoned.
bool wait_engine_condvar(SessionEngine& engine, base::PoisonGuard& guard);

// "open engine has no session runtime".
base::RuntimeError open_engine_without_runtime_error();

// First check of the close exports: contract_violation "recursive close from a
// storage callback is refused" inside a storage callback.
base::Result<> refuse_close_in_storage_callback();

// The refusals of the connection and session calls inside a storage callback:
// contract_violation "recursive connection call from a storage callback is refused"
// and "recursive session call from a storage callback is refused". The release
// exports take them first of all.
base::Result<> refuse_connection_call_in_storage_callback();
base::Result<> refuse_session_call_in_storage_callback();

enum class AdmissionForm : std::uint8_t {
  refusing,         // a held local operation fails the call at once
  waiting,          // a held local operation is waited for when that cannot deadlock
  closed_accepting  // a closed session gives no admission instead of an error
};

class SessionCallEntry;

// The token of one admitted runtime connection call; dropping it gives the
// admission back (and wakes the lease when the session's count reaches zero).
class ConnectionCallAdmission {
 public:
  // Admits a call on `session`. The refusing and waiting forms refuse a call from
  // inside a storage callback first of all (kRecursiveConnectionCall). The
  // closed-accepting form answers none for a closed session.
  static base::Result<std::optional<ConnectionCallAdmission>> enter(std::uint64_t session,
                                                                    AdmissionForm form);

  ConnectionCallAdmission(ConnectionCallAdmission&& other) noexcept
      : engine_(std::move(other.engine_)), caller_(other.caller_) {}
  ConnectionCallAdmission& operator=(ConnectionCallAdmission&&) = delete;
  ConnectionCallAdmission(const ConnectionCallAdmission&) = delete;
  ConnectionCallAdmission& operator=(const ConnectionCallAdmission&) = delete;
  ~ConnectionCallAdmission() { release(); }

  const SessionEngineRef& engine() const { return engine_; }
  std::uint64_t caller() const { return caller_; }

 private:
  friend base::Result<SessionCallEntry> enter_session_call(std::uint64_t session);
  ConnectionCallAdmission(SessionEngineRef engine, std::uint64_t caller)
      : engine_(std::move(engine)), caller_(caller) {}
  void release() noexcept;

  SessionEngineRef engine_;  // null once moved from
  std::uint64_t caller_ = 0;
};

// A session export's hold on its engine: the engine reference and its lifecycle
// lock, held across the whole work. The guard is released before the reference.
struct EngineHold {
  SessionEngineRef engine;
  base::PoisonGuard guard;
};

// A session-level call in progress: the session statement lock, held across the
// whole work so that the session-level calls of one session run one at a time and
// a session close waits for the call in progress; an admission, counted like a
// connection call's so that a runtime lease waits for it; and the session runtime.
// Dropping it gives the admission back, then the statement lock.
class SessionCallEntry {
 public:
  SessionEngineRef engine;
  std::shared_ptr<session::SessionRuntime> runtime;

 private:
  friend base::Result<SessionCallEntry> enter_session_call(std::uint64_t session);
  SessionCallEntry(SessionEngineRef engine, std::shared_ptr<session::SessionRuntime> runtime,
                   base::PoisonGuard statements, ConnectionCallAdmission admission)
      : engine(std::move(engine)), runtime(std::move(runtime)), statements_(std::move(statements)),
        admission_(std::move(admission)) {}

  base::PoisonGuard statements_;        // released after the admission
  ConnectionCallAdmission admission_;
};

// The entry of the session exports that run work on the session: refused inside a
// storage callback (kRecursiveSessionCall); lookup; the session statement lock,
// waiting (poisoned: "session statement lock is poisoned"); then, under the engine
// lifecycle lock: closed; a held local operation fails at once; an empty runtime
// slot is "open engine has no session runtime"; the call is admitted. The engine
// lifecycle lock is released before the entry is returned.
base::Result<SessionCallEntry> enter_session_call(std::uint64_t session);

// The entry of the session observation exports (branch status, clear quarantines,
// connect, connection count): lookup; the observation lock; closed; a held local
// operation is refused inside a storage callback or on its own thread and waited for
// otherwise; inside a storage callback while connection calls are admitted the call
// is refused; an empty runtime slot is "open engine has no session runtime".
base::Result<EngineHold> enter_session_observation(std::uint64_t session);

// The entry of the session status export: lookup and the observation lock only.
base::Result<EngineHold> enter_session_status(std::uint64_t session);

}  // namespace quorvel::runtime_abi
