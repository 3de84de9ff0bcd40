// SessionRuntime is the working object of one open session: its database owner,
// the captured session from which further SQLite connections on the same database
// are opened, the objects every connection of the session shares (call guard,
// reader pool, connection registry, SQLite materialization lock, initialization
// observation), the held publication and the session's default connection.
//
// Ownership: the registered SessionEngine holds the runtime in its runtime slot
// (a shared_ptr); a runtime lease moves it out for one long step, the close export
// moves it out for good. Dropping a runtime that was not closed runs
// `session_close` and discards its result.
//
// Threads: any thread may call the functions here. The call guard, the reader pool,
// the connection registry and the held publication each have a lock of their own;
// the default connection state is guarded by the session statement lock of the
// engine that holds the runtime. No two of the runtime's locks are held at once,
// and none is held while an owner is closed or joined.
//
// The call guard is the owner layer's SessionCallGuard (entries, drain, close); the
// runtime adds the exclusive gate that lets one exclusive holder (a publication
// lock or session close) drain at a time and that remembers the close.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "branch/publication_outcome.h"
#include "owner/attachment.h"
#include "owner/connection_owner.h"
#include "owner/database_owner.h"
#include "owner/initialization_observation.h"
#include "owner/kept_replay_report.h"
#include "owner/session_call_guard.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/open_records.h"

namespace quorvel::session {

inline constexpr std::string_view kQuorvelSessionClosed = "quorvel session is closed";
inline constexpr std::string_view kRegistryPoisoned = "session connection registry was poisoned";
inline constexpr std::string_view kTemplatePoisoned = "session remote-reader template was poisoned";
inline constexpr std::string_view kHeldPublicationPoisoned = "held publication lock was poisoned";
// The most idle analytical-reader connections a reader pool keeps.
inline constexpr std::size_t kReaderPoolCapacity = 64;

// One further connection of the session: its connection owner and the session's
// initialization observation that the owner marks.
struct ConnectionRuntime {
  std::shared_ptr<owner::ConnectionOwner> owner;
  std::shared_ptr<owner::InitializationObservation> observation;
};

// A session call entered on the guard (session_call_enter); dropping it leaves.
using SessionCallToken = owner::SessionCallScope;

// session_call_enter: waits while an exclusive hold is taken, then "quorvel session
// is closed" (storage_unavailable) or "session active-call count overflowed"
// (internal_failure), else one active call.
base::Result<SessionCallToken> session_call_enter(const std::shared_ptr<owner::SessionCallGuard>& guard,
                                                 bool holds_transaction = false);

// The part of the exclusive hold the owner layer's guard does not keep: one holder
// at a time, and the closed flag that a later drainer must see.
struct ExclusiveGate {
  std::mutex mutex;     // held by the exclusive holder for the length of its hold
  bool closed = false;  // written only by the holder; set once by session close
};

// The exclusive hold of the call guard: while it lives, no entered call is active
// and new entries wait. Given back with publication_lock_release (or its drop), on
// the thread that took it.
class SessionCallHold {
 public:
  SessionCallHold(SessionCallHold&& other) noexcept = default;
  SessionCallHold& operator=(SessionCallHold&&) = delete;
  SessionCallHold(const SessionCallHold&) = delete;
  SessionCallHold& operator=(const SessionCallHold&) = delete;
  ~SessionCallHold() { release(); }

  // Marks the session closed: entries waiting behind the hold now fail, and every
  // later drain fails. Final.
  void close_session();
  bool session_closed() const { return gate_->closed; }
  void release() noexcept;

 private:
  friend base::Result<SessionCallHold> session_calls_drain(const std::shared_ptr<owner::SessionCallGuard>&,
                                                           const std::shared_ptr<ExclusiveGate>&);
  SessionCallHold(std::shared_ptr<owner::SessionCallGuard> guard, std::shared_ptr<ExclusiveGate> gate,
                  std::unique_lock<std::mutex> lock)
      : guard_(std::move(guard)), gate_(std::move(gate)), lock_(std::move(lock)) {}

  std::shared_ptr<owner::SessionCallGuard> guard_;
  std::shared_ptr<ExclusiveGate> gate_;
  std::unique_lock<std::mutex> lock_;
};

// session_calls_drain: waits for the current exclusive holder, fails with "quorvel
// session is closed" after close, then stops new entries and waits until no entered
// call is active.
base::Result<SessionCallHold> session_calls_drain(const std::shared_ptr<owner::SessionCallGuard>& guard,
                                                  const std::shared_ptr<ExclusiveGate>& gate);
// publication_lock_release: gives the hold back and wakes every waiter.
void publication_lock_release(SessionCallHold hold);

// Idle analytical-reader connections kept for reuse. Its operations ignore poison.
class ReaderPool {
 public:
  explicit ReaderPool(std::shared_ptr<owner::SessionCallGuard> guard) : guard_(std::move(guard)) {}
  // take_pooled_connections: up to n from the tail, in list order; "quorvel session
  // is closed" once closed.
  base::Result<std::vector<ConnectionRuntime>> take(std::uint64_t n);
  // Keeps the connection while open and below capacity; otherwise hands it back
  // for the caller to close.
  std::optional<ConnectionRuntime> give_back(ConnectionRuntime connection);
  // Sets closed and takes the whole idle list out.
  std::vector<ConnectionRuntime> close_and_take_all();

 private:
  std::shared_ptr<owner::SessionCallGuard> guard_;
  std::mutex mutex_;
  std::vector<ConnectionRuntime> idle_;  // guarded by mutex_
  bool closed_ = false;                  // guarded by mutex_
};

// The session's map of its open further connections and analytical readers. Weak
// references only: the registry never keeps a connection alive.
struct SessionConnectionRegistry {
  struct Entry {
    std::weak_ptr<owner::ConnectionOwner> owner;
    std::uint8_t reader = 0;  // 1 for an analytical reader
  };
  base::PoisonableMutex mutex{"session connection registry"};
  std::uint64_t next_identity = 1;          // guarded by mutex
  std::map<std::uint64_t, Entry> entries;   // guarded by mutex
  bool closed = false;                      // guarded by mutex
};

// Locks the registry, mapping poison to "session connection registry was poisoned".
base::Result<base::PoisonGuard> lock_connection_registry(SessionConnectionRegistry& registry);

// True while the owner accepts jobs: not closed and not ended by a panic. Reads the
// owner's state; queues no job on it.
bool connection_owner_is_open(owner::ConnectionOwner& owner);

// A sync outcome of the published kind whose local acknowledgement is still owed
// (publication_lock.h keeps and applies it).
using HeldPublicationOutcome = branch::Published;

// What the session's default connection is opened with.
struct DefaultConnectionOptions {
  std::optional<runtime_abi::CheckpointPolicySettings> checkpoint_policy;
  std::optional<PrefetchOptionsV1> prefetch_options;  // the open's record, unchanged
  bool wal_validation = true;
};

// The default connection of the session-level statement exports. Guarded by the
// session statement lock of the engine holding the runtime.
struct DefaultConnectionState {
  std::optional<ConnectionRuntime> connection;
  std::optional<DefaultConnectionOptions> options;
  bool attempted = false;
};

class SessionRuntime {
 public:
  // Assembles the runtime around an opened captured session: a fresh call guard,
  // reader pool, materialization lock and initialization observation, an open empty
  // registry and an empty held publication. `default_options` configure the default
  // connection.
  SessionRuntime(owner::CapturedSession captured, DefaultConnectionOptions default_options);
  ~SessionRuntime();
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;

  const std::shared_ptr<owner::DatabaseOwner>& database_owner() const { return captured_.database_owner; }
  // The captured session: connection template (database name, no VFS), WAL state
  // and WAL index (WAL profile only), binding.
  const owner::CapturedSession& captured() const { return captured_; }
  const std::shared_ptr<owner::SessionCallGuard>& call_guard() const { return call_guard_; }
  const std::shared_ptr<ExclusiveGate>& exclusive_gate() const { return exclusive_gate_; }
  const std::shared_ptr<ReaderPool>& reader_pool() const { return reader_pool_; }
  SessionConnectionRegistry& connections() { return connections_; }
  const owner::MaterializationLock& materialization_lock() const { return materialization_lock_; }
  const std::shared_ptr<owner::InitializationObservation>& initialization_observation() const {
    return initialization_observation_;
  }
  // What replays no caller was told of (a replay resumed by an attaching
  // connection, a stopped run) until the next rebase application reports it.
  const std::shared_ptr<owner::KeptReplayReport>& kept_replay_report() const { return kept_replay_report_; }
  base::PoisonableMutex& held_publication_mutex() { return held_publication_mutex_; }
  // Guarded by held_publication_mutex().
  std::shared_ptr<const HeldPublicationOutcome>& held_publication() { return held_publication_; }
  base::PoisonableMutex& remote_reader_template_mutex() { return remote_reader_template_mutex_; }
  // Guarded by remote_reader_template_mutex().
  std::shared_ptr<owner::RemoteReaderTemplate>& remote_reader_template() { return remote_reader_template_; }

  // Guarded by the engine's session statement lock.
  DefaultConnectionState& default_connection() { return default_connection_; }

  bool wal_profile() const { return captured_.engine_profile == values::EngineProfile::WalExclusiveV1; }
  bool exact_revision() const { return captured_.binding.exact_revision; }

 private:
  friend base::Result<> session_close(SessionRuntime& runtime);

  owner::CapturedSession captured_;  // database owner, template, WAL state and index
  base::PoisonableMutex remote_reader_template_mutex_{"session remote-reader template"};
  std::shared_ptr<owner::RemoteReaderTemplate> remote_reader_template_;
  std::shared_ptr<owner::SessionCallGuard> call_guard_;
  std::shared_ptr<ExclusiveGate> exclusive_gate_;
  std::shared_ptr<ReaderPool> reader_pool_;
  SessionConnectionRegistry connections_;
  owner::MaterializationLock materialization_lock_;
  std::shared_ptr<owner::InitializationObservation> initialization_observation_;
  std::shared_ptr<owner::KeptReplayReport> kept_replay_report_ = std::make_shared<owner::KeptReplayReport>();
  base::PoisonableMutex held_publication_mutex_{"held publication"};
  std::shared_ptr<const HeldPublicationOutcome> held_publication_;
  DefaultConnectionState default_connection_;
};

// Closes the session: drains the guard, closes it, the reader pool and the
// registry, closes every registered owner in identity order, then the pooled
// connections, applies a held publication, and closes the database owner last.
// Best effort: the database owner's error is returned, else the first error. A
// second close succeeds at once.
base::Result<> session_close(SessionRuntime& runtime);

// Closes each connection's owner in list order; the first error is returned.
base::Result<> close_pooled_connections(std::vector<ConnectionRuntime> connections);

// Closes one further connection inside a session call: an owner already closed
// succeeds without entering the guard; a closed session fails "quorvel session is
// closed" and leaves the owner open. An owner that a panic ended is joined and its
// panic reported ("local owner terminated after an internal panic"), also after
// the session closed.
base::Result<> close_connection_runtime(ConnectionRuntime& connection);

}  // namespace quorvel::session
