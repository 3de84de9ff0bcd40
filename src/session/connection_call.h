// The call path that every runtime connection export shares except close and
// release (run_on_connection): look the connection handle up, admit the call on
// the connection's session, take the connection lifecycle lock, refuse a closed
// connection or one without its runtime, run the export's owner operation on the
// connection's owner with the lock held, then, whatever happened, report a local
// change that attaching the connection left pending to automatic sync. The lock
// and the admission are given back before the export's completion runs, so
// encoding rows and registering buffers happen outside every lock.
//
// Because the lifecycle lock is held across the owner operation, the calls on one
// connection run one at a time, and a close waits for the call in progress.
//
// Kept work is never reported as a plain failure: for a reply that says it wrote a
// local commit or changed the open transaction, a failed observation report is
// dropped.
//
// Threads: any thread but an owner thread of the session; every call blocks until
// the owner replies. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/sync_point.h"
#include "owner/connection_owner.h"
#include "owner/initialization_observation.h"
#include "runtime_abi/auto_sync_state.h"
#include "runtime_abi/call_guards.h"
#include "session/session_connections.h"
#include "session/session_statements.h"

namespace quorvel::session {

inline constexpr std::string_view kConnectionClosed = "connection handle is closed";
inline constexpr std::string_view kConnectionWithoutRuntime = "open connection has no SQLite runtime";

// Takes the connection's pending initialization observation and records it as one
// local change of the connection's session for automatic sync.
inline base::Result<> report_connection_observation(const ConnectionRecord& record,
                                                    owner::InitializationObservation* observation) {
  return owner::owner_take_initialization_observation(
      observation, record.session,
      [](std::uint64_t handle) { return runtime_abi::note_local_change_for_auto_sync(handle); });
}

// The connection call path. `operation` (owner::ConnectionOwner& -> base::Result<T>)
// runs on the connection's owner with the lifecycle lock held; `committed(reply)`
// tells whether a successful reply kept a change (a local commit, or a change of
// the open transaction). `session_out`, when given,
// receives the connection's session handle once the handle was found (the
// completion notes local changes on it). Precedence of the outcome: lookup,
// admission, lock, closed and runtime errors; the operation's error; the
// observation's error (dropped for a committed reply); the reply.
template <class Operation, class Committed = NeverCommits>
auto run_on_connection(std::uint64_t connection, runtime_abi::AdmissionForm form, Operation operation,
                       Committed committed = {}, std::uint64_t* session_out = nullptr)
    -> std::invoke_result_t<Operation&, owner::ConnectionOwner&> {
  using Reply = std::invoke_result_t<Operation&, owner::ConnectionOwner&>;
  // The call keeps its own reference: a release meanwhile only drops the registry's.
  QV_ASSIGN_OR_RETURN(ConnectionRecordRef record, connection_registry().lookup(connection));
  if (session_out != nullptr) *session_out = record->session;
  QV_ASSIGN_OR_RETURN(std::optional<runtime_abi::ConnectionCallAdmission> admission,
                      runtime_abi::ConnectionCallAdmission::enter(record->session, form));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, record->lifecycle_mutex.lock());
  QV_SYNC_POINT("connection_call:locked");
  if (record->closed) return base::fail(base::ErrorKind::ContractViolation, std::string(kConnectionClosed));
  if (!record->runtime || !record->runtime->owner) {
    return base::fail(base::ErrorKind::InternalFailure, std::string(kConnectionWithoutRuntime));
  }
  Reply reply = operation(*record->runtime->owner);
  base::Result<> observed = report_connection_observation(*record, record->observation.get());
  // Returning releases the lifecycle lock, then the admission, then the reference.
  if (!reply) return reply;
  if (observed) return reply;
  if constexpr (!std::is_void_v<typename Reply::value_type>) {
    if (committed(*reply)) return reply;
  }
  return Reply(base::fail(std::move(observed).error()));
}

}  // namespace quorvel::session
