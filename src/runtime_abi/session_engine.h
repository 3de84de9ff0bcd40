// SessionEngine is what a session handle names in the engine registry: the session's
// engine lifecycle lock with its condition variable, and the state that lock guards
// (open or closed, the held local operation of a runtime lease, the admitted
// connection calls and the runtime slot that holds the opened session runtime); and
// the session statement lock of the session-level calls.
//
// Ownership: the engine registry holds one shared reference from registration until
// release; every export that looked the handle up holds another for the length of
// its call, so a concurrent release never frees an engine mid-call.
//
// Threads: any thread. Every field below the lifecycle lock is read and written only
// with the engine lifecycle lock held (see call_guards.h for the guards that take
// it and for the lock order).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "runtime_abi/auto_sync_state.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/registries.h"

namespace quorvel::session {
class SessionRuntime;  // the runtime session, defined by the session layer
}

namespace quorvel::runtime_abi {

// A nonzero identity of the calling thread, unique among the threads of the process.
std::uint64_t current_thread_identity();

// One thread with at least one admitted connection call on a session.
struct AdmittedCaller {
  std::uint64_t thread = 0;
  std::uint64_t count = 0;
};

class SessionEngine {
 public:
  // `auto_sync_bound`: the session has an exchange and is not an exact-revision
  // session (its automatic-sync state starts Scheduled instead of Unbound).
  // `exact`: a copy of the runtime's flag, readable while a lease holds
  // the runtime.
  explicit SessionEngine(std::shared_ptr<session::SessionRuntime> runtime,
                         bool auto_sync_bound = false, bool exact = false)
      : exact_revision(exact), runtime(std::move(runtime)), auto_sync(auto_sync_bound) {}
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // Held across the whole work of a session-level call on the default connection
  // (so those calls run one at a time) and by session close while it takes the
  // runtime out (so close waits for the call in progress). Taken before the
  // lifecycle lock; it guards the runtime's default connection state.
  base::PoisonableMutex statement_mutex{"session statement"};

  // The session reads one retained revision and never publishes; fixed at open.
  const bool exact_revision;

  base::PoisonableMutex lifecycle_mutex{"engine lifecycle"};
  // Woken when the admitted connection calls fall to zero and when a runtime lease
  // starts or ends.
  std::condition_variable condition;

  // Guarded by lifecycle_mutex.
  bool closed = false;
  bool local_operation_held = false;      // a runtime lease holds the session
  std::uint64_t local_operation_holder = 0;  // the lease's thread, 0 for none
  std::uint64_t admitted_calls = 0;
  std::vector<AdmittedCaller> admitted_callers;  // in the order they were added
  // The runtime slot: empty while a lease holds the runtime (and after close).
  std::shared_ptr<session::SessionRuntime> runtime;
  // The exchange binding of a sparse session: one count of the exchange's attached
  // sessions, given back when close takes it out (or when the engine is destroyed).
  std::optional<ExchangeAttachment> exchange_binding;

  // The automatic-sync state and last-step summary, each under its own lock (not
  // under lifecycle_mutex; see auto_sync_state.h for the lock order).
  SessionAutoSync auto_sync;
};

using SessionEngineRef = std::shared_ptr<SessionEngine>;

// The process-wide engine registry ("engine registry").
HandleRegistry<SessionEngineRef>& engine_registry();

// lookup_session_handle.
base::Result<SessionEngineRef> lookup_session_handle(std::uint64_t session);

}  // namespace quorvel::runtime_abi
