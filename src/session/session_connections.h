// The further connections of a session: opening one on a connection owner of its
// own and entering it in the session's connection registry, counting the open
// ones, and the Runtime ABI's connection-handle registry through which the host
// names a connection it opened with the connect export.
//
// Ownership: a ConnectionRuntime is held by its connection record (the handle
// registry), by the session's default-connection slot, or by an analytical reader;
// the session's registry holds weak references only.
//
// Threads: any thread but an owner thread of the session. Lock order: engine
// lifecycle lock (held by the caller where an export says so), then the call guard
// (entry only), then the session connection registry (held across the spawn of a
// new owner, so opens of one session run one at a time), then the remote-reader
// template lock (briefly). The handle registry's lock is held only for its map
// operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/result.h"
#include "runtime_abi/open_records.h"
#include "runtime_abi/registries.h"
#include "session/session_runtime.h"

namespace quorvel::session {

// session_connection_registry_insert, with the registry lock held: "session
// connection identity space is exhausted" at the last identity; prunes entries
// whose owner is gone.
base::Result<> session_connection_registry_insert(SessionConnectionRegistry& registry,
                                                  const std::shared_ptr<owner::ConnectionOwner>& owner,
                                                  std::uint8_t reader);

// The number of open further connections (analytical readers are not counted);
// entries whose owner is gone or closed are removed.
base::Result<std::uint64_t> session_connection_count(SessionRuntime& runtime);

// Opens one further connection inside a session call and registers it.
// "quorvel session is closed", "checkpointing is available only for the WAL engine
// profile", "checkpointing is unavailable for an exact-revision session", "prefetch
// requires a sparse remote source", the registry and template poison messages, and
// the owner's spawn and construction errors. `prefetch` is a prefetch options record
// validate_prefetch_options accepted: a connection of a sparse session then reads
// through a prefetch runtime of its own.
base::Result<ConnectionRuntime> session_primary_connection(
    SessionRuntime& runtime, bool wal_validation,
    const std::optional<runtime_abi::CheckpointPolicySettings>& checkpoint_policy,
    const std::optional<PrefetchOptionsV1>& prefetch);

// The connection record a connection handle names.
struct ConnectionRecord {
  ConnectionRecord(ConnectionRuntime runtime, std::uint64_t session)
      : observation(runtime.observation), runtime(std::move(runtime)), session(session) {}
  ConnectionRecord(const ConnectionRecord&) = delete;
  ConnectionRecord& operator=(const ConnectionRecord&) = delete;

  base::PoisonableMutex lifecycle_mutex{"connection lifecycle"};
  // Guarded by lifecycle_mutex.
  std::shared_ptr<owner::InitializationObservation> observation;
  std::optional<ConnectionRuntime> runtime;  // empty once closed
  bool closed = false;
  // The session handle the connection belongs to (fixed).
  const std::uint64_t session;
};
using ConnectionRecordRef = std::shared_ptr<ConnectionRecord>;

// The Runtime ABI's connection-handle registry ("connection registry"), with the
// messages of the handle registries and one query of its own: whether any handle
// still belongs to a session.
class ConnectionHandleRegistry {
 public:
  base::Result<std::uint64_t> register_entry(ConnectionRecordRef record);
  base::Result<ConnectionRecordRef> lookup(std::uint64_t handle) const;
  base::Result<ConnectionRecordRef> take(std::uint64_t handle);
  // The release of a connection handle: takes the entry out only when its
  // connection is closed and its runtime gone; otherwise contract_violation
  // "connection handle must be closed before release" and nothing changes. The
  // connection's lifecycle lock is taken (waiting for a call in progress on it)
  // without the registry lock held. A poisoned lifecycle lock is "connection
  // lifecycle lock is poisoned".
  base::Result<ConnectionRecordRef> take_closed(std::uint64_t handle);
  // "connection registry lock is poisoned" when poisoned.
  base::Result<bool> has_session(std::uint64_t session) const;
  base::PoisonableMutex& mutex_for_testing() { return mutex_; }

 private:
  mutable base::PoisonableMutex mutex_{runtime_abi::kConnectionRegistry.lock_name};
  std::map<std::uint64_t, ConnectionRecordRef> entries_;  // guarded by mutex_
};

ConnectionHandleRegistry& connection_registry();

// register_connection: opens a further connection of the session and registers it
// under a new connection handle that records `session`. On failure the opened
// connection is dropped (its owner stopped and joined).
base::Result<std::uint64_t> register_connection(
    SessionRuntime& runtime, std::uint64_t session, bool wal_validation,
    const std::optional<runtime_abi::CheckpointPolicySettings>& checkpoint_policy,
    const std::optional<PrefetchOptionsV1>& prefetch);

}  // namespace quorvel::session
