// The connection owner: a local owner ("quorvel_runtime-connection-owner") whose
// state is one SQLite connection with its captured attachment. A session runs every
// SQLite connection it uses on a connection owner of its own (the primary connection
// included); the connection reaches the local branch only through its capture's
// branch access or through jobs on the database owner.
//
// `spawn_connection_owner` starts the thread; its construction builds the
// `ConnectionState` on the owner thread and, unless the attachment is deferred,
// materializes it there (a failure is the spawn's error). Releasing the last handle
// closes the owner with the attachment close as the final job.
//
// Ownership and threads: the `ConnectionState` is touched only on the owner thread,
// by jobs. Submitting functions below run on any thread but the owner's; each enters
// the session call guard the owner is anchored to before it queues its job and
// leaves it after the reply ("quorvel session is closed" once the session closed),
// or, in its form taking a SessionCallScope, runs inside a call the caller entered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "owner/analytical_columns.h"
#include "owner/attachment.h"
#include "owner/checkpoint_policy.h"
#include "owner/database_owner.h"
#include "owner/database_owner_handle.h"
#include "owner/initialization_observation.h"
#include "owner/local_owner.h"
#include "owner/session_call_guard.h"

namespace quorvel::owner {

class ConnectionState;

// The owner's state as the owner thread holds it: the connection state lives at a
// stable address (the attachment keeps a pointer to it as its checkpoint host).
struct ConnectionOwnerState {
  std::unique_ptr<ConnectionState> connection;
  ConnectionState* operator->() const { return connection.get(); }
  ConnectionState& operator*() const { return *connection; }
};
using ConnectionOwner = LocalOwner<ConnectionOwnerState>;

// What a connection owner is started with (moved to the owner thread).
struct ConnectionOwnerSpawn {
  // The attachment's open parameters: database name, database owner, profile and
  // flags, owned busy timeout, connection initializer, initialization observation
  // (made by the spawn when absent), defer flag.
  AttachmentOpenParameters attachment;
  // Installed only for a writable connection of a WAL, not exact-revision session.
  std::optional<CheckpointThresholds> checkpoint_thresholds;
  bool read_only = false;  // an analytical reader
  // A reference to the spawning session, kept by the state.
  std::shared_ptr<void> session;
  // The session's call guard: the handle's anchor.
  std::shared_ptr<SessionCallGuard> call_guard;
};

// The attachment parameters of a connection of `session`: its absolute database
// name, a database-owner handle whose captures reach the branch through the database
// owner, the session's shared WAL state and WAL-index (WAL profile), the profile and
// exact-revision flags, WAL validation and the WAL bootstrap of an empty database.
// The caller adds the rest (busy timeout, initializer, deferral, sparse reader).
AttachmentOpenParameters session_connection_parameters(const CapturedSession& session,
                                                       MaterializationLock materialization_lock,
                                                       bool wal_validation);

struct SpawnedConnectionOwner {
  std::shared_ptr<ConnectionOwner> owner;
  std::shared_ptr<InitializationObservation> initialization_observation;
};

// Starts a connection owner and waits for its construction report.
base::Result<SpawnedConnectionOwner> spawn_connection_owner(ConnectionOwnerSpawn spawn);

// The connection owner's state. Implements the checkpoint policy's host over the
// attachment. Owner thread only.
class ConnectionState final : public CheckpointHost {
 public:
  ConnectionState(CapturedAttachment attachment, std::optional<CheckpointPolicy> policy, bool read_only,
                  std::shared_ptr<void> session);
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  ~ConnectionState() override;

  CapturedAttachment attachment;
  std::optional<CheckpointPolicy> policy;
  bool read_only = false;
  // The identity the next analytical cursor takes (its table is the attachment's
  // read cursors); it only grows, so an identity is never reused by one owner.
  std::uint64_t next_analytical_cursor = 1;
  // The read-ahead of each analytical cursor read column by column, by identity.
  std::map<std::uint64_t, AnalyticalReadAhead> analytical_read_ahead;
  std::optional<std::string> context_fault;
  std::shared_ptr<void> session;
  // The owner's own handle, for maintenance submissions from its jobs (set by the
  // spawn's first job; weak so the state never keeps its owner alive).
  std::weak_ptr<ConnectionOwner> self;
  // The handle's anchor (set by the spawn's first job; null without one).
  std::shared_ptr<ConnectionAnchor> anchor;

  // Records in the anchor whether SQLite holds a transaction open now, for the
  // admission of the connection's next call.
  void note_transaction_state();

  // CheckpointHost.
  CheckpointPolicy* checkpoint_policy() override { return policy ? &*policy : nullptr; }
  base::Result<std::uint64_t> wal_checkpoint_metric() override;
  bool sqlite_attached() override { return attachment.sqlite.has_value(); }
  base::Result<bool> sqlite_in_autocommit() override;
  bool capture_bracket_active() override;
  CheckpointCapture capture_kind() override;
  base::Result<CheckpointStepResult> run_checkpoint_step() override;
  base::Result<bool> statement_read_only(std::string_view sql, const values::SqlBindings& bindings) override;
  base::Result<> submit_soft_checkpoint_job(std::uint64_t generation) override;
  std::optional<std::string>& connection_context_fault() override { return context_fault; }
  bool prefetch_install_ambiguous() override { return attachment_prefetch_install_ambiguous(attachment); }
  bool exact_revision() override { return attachment.exact_revision; }
  base::Result<> materialize() override { return materialize_attachment(attachment); }
  base::Result<> prefetch_wake() override { return attachment_prefetch_wake(attachment.capture); }
  base::Result<> prefetch_flush() override { return attachment_prefetch_flush(attachment.capture); }
  base::Result<> detach() override { return attachment_settle_bracket(attachment); }
};

// The attachment close, the final job of every connection owner's close.
base::Result<> connection_owner_close_attachment(ConnectionOwnerState& state);

// Enters the session call guard the owner is anchored to: one active call of the
// session until the scope ends ("quorvel session is closed" once it closed).
// The owner's anchor (null for an owner without one).
inline ConnectionAnchor* connection_owner_anchor(const ConnectionOwner& owner) {
  return static_cast<ConnectionAnchor*>(owner.anchor().get());
}

// Enters the session call guard the owner is anchored to; a connection that holds a
// transaction open is admitted until a drain holds the session (SessionCallGuard).
inline base::Result<SessionCallScope> connection_owner_enter_call(ConnectionOwner& owner) {
  ConnectionAnchor* anchor = connection_owner_anchor(owner);
  if (anchor == nullptr) return SessionCallScope::enter(nullptr);
  return SessionCallScope::enter(anchor->guard, anchor->holds_transaction.load(std::memory_order_acquire));
}

// Runs `operation` (ConnectionState& -> base::Result<T>) on the connection owner as
// one job of a session call the caller has entered (`call`, from
// connection_owner_enter_call on this owner): submits on the caller lane and waits
// for the reply. A call made of several jobs enters once and passes its scope to
// each, so a drain (close, publication) waits for the whole call and never slips in
// between two of its jobs; entering again per job could also wait on a drain that
// waits for this very call. A scope of another session's guard is an
// internal_failure.
template <class F>
auto connection_owner_call(ConnectionOwner& owner, const SessionCallScope& call, F operation)
    -> std::invoke_result_t<F&, ConnectionState&> {
  using R = std::invoke_result_t<F&, ConnectionState&>;
  const ConnectionAnchor* anchor = connection_owner_anchor(owner);
  if (!call.holds(anchor == nullptr ? nullptr : anchor->guard.get())) {
    return R(base::fail(base::ErrorKind::InternalFailure, "session call belongs to another session"));
  }
  return owner.run(Lane::kCaller, [operation = std::move(operation)](ConnectionOwnerState& state) mutable -> R {
    R result = operation(*state);
    state->note_transaction_state();
    return result;
  });
}

// The same as a session call of its own: enters the guard, runs the one job and
// leaves the guard on every path.
template <class F>
auto connection_owner_call(ConnectionOwner& owner, F operation)
    -> std::invoke_result_t<F&, ConnectionState&> {
  using R = std::invoke_result_t<F&, ConnectionState&>;
  auto scope = connection_owner_enter_call(owner);
  if (!scope) return R(base::fail(std::move(scope).error()));
  return connection_owner_call(owner, *scope, std::move(operation));
}

// Closes the owner with the attachment close as its final job (entering the session
// call guard first; "quorvel session is closed" once the session closed). An owner
// closed before gives success. An owner that a panic ended is joined without a
// final job or the guard, and its close reports "local owner terminated after an
// internal panic".
base::Result<> close_connection_runtime(ConnectionOwner& owner);

// A lock-guarded place for one optional connection owner (a session's default
// connection, a remote or analytical reader). Any thread may use it.
struct ConnectionOwnerSlot {
  base::PoisonableMutex mutex{"connection owner slot"};
  std::shared_ptr<ConnectionOwner> owner;  // guarded by mutex
};

// Takes the owner out of the slot (a poisoned slot lock is used regardless), then,
// with the lock released, closes it with the attachment close as its final job.
// An empty slot gives success.
base::Result<> owner_take_locked_slot(ConnectionOwnerSlot& slot);

// Two facts of the owner's state, read without any test that could fail: the
// attachment is materialized; the session is not an exact-revision session.
struct ConnectionFlags {
  bool materialized = false;
  bool writable_session = false;
  bool operator==(const ConnectionFlags&) const = default;
};
base::Result<ConnectionFlags> owner_submit_connection_flags(ConnectionOwner& owner);

// The rebase application's reset of one connection: advances the checkpoint
// command generation (queued soft checkpoints become stale; "checkpoint command
// generation overflowed" at its maximum) and detaches the attachment.
base::Result<> owner_submit_apply_checkpoint_reset(ConnectionOwner& owner);

// ---------------------------------------------------------------------------
// Jobs of the session's connection operations.

struct LastInsert {
  bool present = false;
  std::int64_t rowid = 0;
  bool operator==(const LastInsert&) const = default;
};
// The last-insert rowid the connection holds ("SQLite is not attached" without one);
// the second form as one job of the caller's session call.
base::Result<LastInsert> owner_last_insert(ConnectionOwner& owner);
base::Result<LastInsert> owner_last_insert(ConnectionOwner& owner, const SessionCallScope& call);
// Whether SQLite holds an open transaction; never materializes.
base::Result<bool> owner_transaction_state(ConnectionOwner& owner);
// Records and applies the owned busy timeout ("connection already has a different
// owned busy timeout" when another one is set).
base::Result<> owner_initialize_busy_timeout(ConnectionOwner& owner, std::uint32_t milliseconds);
// The value as u32 when at most one day, else "owned busy timeout exceeds one day".
base::Result<std::uint32_t> busy_timeout_exceeds_one_day_error(std::uint64_t milliseconds);
// True when the attachment is materialized and the connection is not read-only.
base::Result<bool> owner_writable_check(ConnectionOwner& owner);
// Replies at once: every caller job queued before it has run.
base::Result<> owner_barrier(ConnectionOwner& owner);
// attachment_check_local_sync_ready on the owner.
base::Result<> owner_local_sync_ready(ConnectionOwner& owner);

// The SQLite access bracket of the owner's jobs: the ambiguity guard, materializing,
// the capture's prefetch wake, `step`, the prefetch flush; the first error wins.
template <class Step>
auto connection_access_bracket(ConnectionState& state, Step step) -> std::invoke_result_t<Step&> {
  using R = std::invoke_result_t<Step&>;
  if (auto checked = check_prefetch_installation_unambiguous(state.attachment); !checked)
    return R(base::fail(std::move(checked).error()));
  if (auto materialized = materialize_attachment(state.attachment); !materialized)
    return R(base::fail(std::move(materialized).error()));
  if (auto woken = attachment_prefetch_wake(state.attachment.capture); !woken)
    return R(base::fail(std::move(woken).error()));
  R result = step();
  base::Result<> flushed = attachment_prefetch_flush(state.attachment.capture);
  if (result && !flushed) return R(base::fail(std::move(flushed).error()));
  return result;
}

}  // namespace quorvel::owner
