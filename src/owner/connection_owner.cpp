/*
 * Keeps one SQLite connection on its own owner thread and turns operations on it into jobs there.
 * Spawning builds the state on that thread, then a first job gives it a weak handle to its owner
 * and the session anchor. Most operations go through connection_owner_call, which enters the
 * session guard and records the transaction state after the job, while flags, checkpoint reset and
 * slot closing go to the owner directly. Work that needs SQLite ready adds the access bracket,
 * which materializes a deferred attachment. The state also serves as checkpoint host, and closing
 * runs the attachment close as the last job.
 */
#include "owner/connection_owner.h"

#include <utility>

#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/attachment_internal.h"
#include "owner/owner_errors.h"
#include "owner/replay_host.h"
#include "sqlite/captured_execution.h"
#include "sqlite/metadata_preparation.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

constexpr std::uint64_t kOneDayMilliseconds = 86'400'000;

// The TRUNCATE checkpoint step's view of the attached connection and its WAL capture.
class AttachmentCheckpointTarget final : public WalCheckpointTarget {
 public:
  // Borrows both objects and owns neither, so it must not outlive the attachment's connection or
  // capture. run_checkpoint_step keeps it on the stack for one step.
  AttachmentCheckpointTarget(sqlite::SqliteConnection& connection, capture::RegisteredWalVfs& wal)
      : connection_(connection), wal_(wal) {}

  base::Result<bool> sqlite_in_autocommit() override {
    QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(connection_));
    return !in_transaction;
  }
  bool capture_bracket_active() override { return wal_.context().capture().bracket_active(); }
  bool capture_exact_revision() override { return wal_.context().capture().exact_revision; }
  // The main-file pages the capture wrote (after verifying each) under checkpoints.
  std::uint64_t capture_verified_pages() override { return wal_.context().capture().counters.checkpoint_write; }
  base::Result<> begin_checkpoint_bracket() override {
    return capture::wal_capture_begin_bracket(wal_.context().capture(), capture::WalBracketKind::checkpoint);
  }
  void clear_capture_error() override { wal_.context().clear_capture_error(); }
  base::Result<CheckpointFrames> truncate_checkpoint() override {
    QV_ASSIGN_OR_RETURN(sqlite::CheckpointResult result, sqlite::sqlite_connection_truncate_checkpoint(connection_));
    return CheckpointFrames{result.wal_frames, result.checkpointed_frames};
  }
  // A capture error is held in the VFS context, apart from the result of truncate_checkpoint, so
  // it has to be asked for separately.
  std::optional<base::RuntimeError> take_capture_error() override { return wal_.context().take_capture_error(); }
  base::Result<> end_checkpoint_bracket(bool succeeded) override {
    return wal_.context().capture().end_bracket(succeeded);
  }

 private:
  sqlite::SqliteConnection& connection_;
  capture::RegisteredWalVfs& wal_;
};

// Runs on the new owner thread, and its error becomes the error of the spawn. The spawn's contents
// are moved out, so it can serve for one construction.
base::Result<ConnectionOwnerState> construct_connection_state(ConnectionOwnerSpawn& spawn) {
  // The flags are copied now because spawn.attachment is moved away before the last of them is
  // used.
  const bool exact_revision = spawn.attachment.exact_revision;
  const bool wal = spawn.attachment.wal_profile;
  const bool defer = spawn.attachment.defer_materialization;
  std::optional<CheckpointPolicy> policy;
  if (spawn.checkpoint_thresholds && !spawn.read_only && wal && !exact_revision)
    policy.emplace(*spawn.checkpoint_thresholds);
  // Built on the owner thread: the attachment keeps its owner's queue state for the
  // prefetch runtime it may bind.
  CapturedAttachment attachment = make_pending_attachment(std::move(spawn.attachment), current_owner_shared());
  // Set before materializing below, so the attachment already has its replay runner by then.
  attachment.replay_runner = owner_resume_durable_replay;
  // The state goes on the heap before materializing, because its constructor stores its own
  // address in the attachment. Moving ConnectionOwnerState later moves the pointer and not the
  // object.
  ConnectionOwnerState state{std::make_unique<ConnectionState>(std::move(attachment), std::move(policy),
                                                               spawn.read_only, std::move(spawn.session))};
  // On failure the state is destroyed here, and its destructor closes whatever was already
  // attached. A deferred attachment is left for the first access bracket to materialize.
  if (!defer) QV_TRY(materialize_attachment(state->attachment));
  return state;
}

}  // namespace

ConnectionState::ConnectionState(CapturedAttachment captured, std::optional<CheckpointPolicy> checkpoint,
                                 bool reader, std::shared_ptr<void> session_reference)
    : attachment(std::move(captured)), policy(std::move(checkpoint)), read_only(reader),
      session(std::move(session_reference)) {
  // Set on the member after the move, not on the parameter. The pointer holds as long as this
  // object stays in place, which the deleted copy operations help to ensure.
  attachment.checkpoint_host = this;
}

ConnectionState::~ConnectionState() {
  // Cleared first, so the close below runs without a checkpoint host.
  attachment.checkpoint_host = nullptr;
  // A state dropped without its final close (its owner ended by a panic) still
  // closes what it holds: the attachment close first, then SQLite while the capture
  // VFS under it is alive. The attachment's members would otherwise go capture
  // first, and SQLite's close would sync through a freed VFS.
  if (attachment.sqlite) (void)attachment_close(attachment);
  // The close result is dropped because a destructor cannot report it. This reset then releases
  // the connection if the close left it in place.
  attachment.sqlite.reset();
}

base::Result<std::uint64_t> ConnectionState::wal_checkpoint_metric() {
  return attachment_wal_checkpoint_metric(attachment);
}

// Runs on the owner thread at the end of each connection_owner_call job, before the reply, so the
// caller's next call is admitted on the current value.
void ConnectionState::note_transaction_state() {
  if (!anchor) return;
  bool open = false;
  if (attachment.sqlite) {
    const base::Result<bool> in_transaction = sqlite::sqlite_connection_in_transaction(*attachment.sqlite);
    // A failed query counts as no open transaction, as does a missing connection.
    open = in_transaction && *in_transaction;
  }
  // The release store pairs with the acquire load in connection_owner_enter_call, which reads the
  // flag on the submitting thread.
  anchor->holds_transaction.store(open, std::memory_order_release);
}

base::Result<bool> ConnectionState::sqlite_in_autocommit() {
  if (!attachment.sqlite) return base::fail(not_attached());
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(*attachment.sqlite));
  return !in_transaction;
}

bool ConnectionState::capture_bracket_active() { return attachment_bracket_active(attachment.capture); }

CheckpointCapture ConnectionState::capture_kind() {
  switch (attachment_capture_kind(attachment.capture)) {
    case AttachmentCaptureKind::rollback: return CheckpointCapture::kRollback;
    case AttachmentCaptureKind::wal: return CheckpointCapture::kWal;
    default: return CheckpointCapture::kNone;
  }
}

// Needs both an attached connection and a WAL capture; a rollback capture or none gives the same
// contract violation as a detached connection.
base::Result<CheckpointStepResult> ConnectionState::run_checkpoint_step() {
  auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture);
  if (!attachment.sqlite || wal == nullptr)
    return base::fail(ErrorKind::ContractViolation, "checkpoint is available only in WAL mode");
  AttachmentCheckpointTarget target(*attachment.sqlite, *wal);
  return wal_truncate_checkpoint_step(target);
}

// With a capture, the statement is inspected through access to that capture's VFS context. Without
// one, SQLite is asked directly and the bindings are not used.
base::Result<bool> ConnectionState::statement_read_only(std::string_view sql, const values::SqlBindings& bindings) {
  if (!attachment.sqlite) return base::fail(not_attached());
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture)) {
    sqlite::RegisteredCaptureVfsAccess context(wal->context());
    return sqlite::wal_inspect_statement_in_bracket(*attachment.sqlite, &context, sql, bindings);
  }
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&attachment.capture)) {
    sqlite::RegisteredCaptureVfsAccess context(rollback->context());
    return sqlite::rollback_inspect_statement_in_bracket(*attachment.sqlite, &context, sql, bindings);
  }
  return sqlite::sqlite_connection_statement_readonly(*attachment.sqlite, sql);
}

base::Result<> ConnectionState::submit_soft_checkpoint_job(std::uint64_t generation) {
  // Locking the weak handle keeps the owner alive for the submission. It fails once the last
  // handle is gone, and also before the spawn's first job has set it.
  std::shared_ptr<ConnectionOwner> owner = self.lock();
  if (!owner) return base::fail(ErrorKind::StorageUnavailable, "local owner is closed");
  // The generation travels by value, so a job that runs after a checkpoint reset still carries the
  // older number and can be told to be stale.
  return owner->submit_maintenance([generation](ConnectionOwnerState& state) {
    run_soft_checkpoint_job(*state, generation);
  });
}

AttachmentOpenParameters session_connection_parameters(const CapturedSession& session,
                                                       MaterializationLock materialization_lock,
                                                       bool wal_validation) {
  AttachmentOpenParameters parameters;
  parameters.database_name = session.target.database_name;
  parameters.database_owner = make_database_owner(database_owner_access(session.database_owner));
  parameters.materialization_lock = std::move(materialization_lock);
  parameters.shared_wal_state = session.wal_state;
  parameters.wal_index = session.wal_index;
  // Any profile other than WalExclusiveV1 gives false, while the shared WAL state and index above
  // are passed on whatever the profile.
  parameters.wal_profile = session.engine_profile == values::EngineProfile::WalExclusiveV1;
  parameters.wal_validation = wal_validation;
  parameters.wal_bootstrap = true;
  parameters.exact_revision = session.binding.exact_revision;
  return parameters;
}

base::Result<> connection_owner_close_attachment(ConnectionOwnerState& state) {
  // A state that holds no connection has nothing to close and succeeds.
  if (!state.connection) return {};
  return attachment_close(state->attachment);
}

base::Result<SpawnedConnectionOwner> spawn_connection_owner(ConnectionOwnerSpawn spawn) {
  if (!spawn.attachment.initialization_observation)
    spawn.attachment.initialization_observation = std::make_shared<InitializationObservation>();
  // The observation and the anchor are taken before spawn is moved into the construct callback;
  // reading spawn after that would find it emptied.
  std::shared_ptr<InitializationObservation> observation = spawn.attachment.initialization_observation;
  std::shared_ptr<ConnectionAnchor> anchor =
      spawn.call_guard ? std::make_shared<ConnectionAnchor>(spawn.call_guard) : nullptr;

  ConnectionOwner::SpawnParams params;
  params.thread_name = kConnectionOwnerThreadName;
  // The lambda is mutable because construction moves parts out of the captured spawn.
  params.construct = [spawn = std::move(spawn)]() mutable { return construct_connection_state(spawn); };
  params.final_operation = ConnectionOwner::FinalOperation(
      [](ConnectionOwnerState& state) { return connection_owner_close_attachment(state); });
  params.release_mode = ReleaseMode::kReleaseWorkerLockFirst;
  params.anchor = anchor;
  QV_ASSIGN_OR_RETURN(std::shared_ptr<ConnectionOwner> owner, ConnectionOwner::spawn(std::move(params)));
  // The first job: the state learns its own handle and anchor (no other submitter
  // has it yet).
  std::weak_ptr<ConnectionOwner> self = owner;
  // Until this job has run, soft checkpoint submissions fail as if the owner were closed, and
  // note_transaction_state does nothing. It uses run directly and so needs no session call. If it
  // fails, the local handle is released and the owner closes.
  QV_TRY(owner->run(Lane::kCaller, [self, anchor](ConnectionOwnerState& state) -> base::Result<> {
    state->self = self;
    state->anchor = anchor;
    return {};
  }));
  return SpawnedConnectionOwner{std::move(owner), std::move(observation)};
}

base::Result<> close_connection_runtime(ConnectionOwner& owner) {
  // Closed before: nothing to join and no call to admit.
  if (!owner.has_thread()) return {};
  // An owner that a panic ended runs no final job; joining it is no session call,
  // so its panic is reported even once the session has closed.
  if (!owner.accepts_jobs()) return owner.close_with(std::nullopt);
  // The scope lives until close_with returns, so the close counts as an active session call
  // throughout. If the guard refuses, the owner is left open.
  auto scope = connection_owner_enter_call(owner);
  if (!scope) return base::fail(std::move(scope).error());
  return owner.close_with(ConnectionOwner::FinalOperation(
      [](ConnectionOwnerState& state) { return connection_owner_close_attachment(state); }));
}

base::Result<> owner_take_locked_slot(ConnectionOwnerSlot& slot) {
  std::shared_ptr<ConnectionOwner> owner;
  {
    base::PoisonGuard guard = slot.mutex.lock_ignoring_poison();
    // Of two threads taking at once, one gets the owner and the other finds the slot empty and
    // reports success, possibly before the close has finished.
    owner = std::move(slot.owner);
    slot.owner.reset();
  }
  if (!owner) return {};
  // Waiting for the close outside the lock keeps other users of the slot from blocking on it.
  // Unlike close_connection_runtime, this does not enter the session guard.
  base::Result<> closed = owner->close_with(ConnectionOwner::FinalOperation(
      [](ConnectionOwnerState& state) { return connection_owner_close_attachment(state); }));
  owner.reset();
  return closed;
}

// Skips both the session guard and the access bracket, so asking does not materialize a deferred
// attachment.
base::Result<ConnectionFlags> owner_submit_connection_flags(ConnectionOwner& owner) {
  return owner.run(Lane::kCaller, [](ConnectionOwnerState& state) -> base::Result<ConnectionFlags> {
    // The second flag follows the exact-revision setting and ignores read_only: an analytical
    // reader of an ordinary session also reports a writable session.
    return ConnectionFlags{state->attachment.state() == MaterializationState::materialized,
                           !state->attachment.exact_revision};
  });
}

// Queued without entering the session guard, so the reset does not count as a session call.
base::Result<> owner_submit_apply_checkpoint_reset(ConnectionOwner& owner) {
  return owner.run(Lane::kCaller,
                   [](ConnectionOwnerState& state) { return owner_reset_checkpoint_for_rebase(*state); });
}

base::Result<LastInsert> owner_last_insert(ConnectionOwner& owner) {
  // The scope must stay alive until the job has replied, so it is a named local passed on to the
  // second form.
  QV_ASSIGN_OR_RETURN(const SessionCallScope call, connection_owner_enter_call(owner));
  return owner_last_insert(owner, call);
}

base::Result<LastInsert> owner_last_insert(ConnectionOwner& owner, const SessionCallScope& call) {
  return connection_owner_call(owner, call, [](ConnectionState& state) {
    return connection_access_bracket(state, [&]() -> base::Result<LastInsert> {
      // Tested inside the bracket, after materializing, so a deferred attachment gets its
      // connection first.
      if (!state.attachment.sqlite) return base::fail(not_attached());
      QV_ASSIGN_OR_RETURN(std::optional<std::int64_t> rowid,
                          sqlite::sqlite_connection_last_insert_rowid(*state.attachment.sqlite));
      // Having no rowid is a success with present false, so a reader must check present before
      // trusting a rowid of 0.
      if (!rowid) return LastInsert{};
      return LastInsert{true, *rowid};
    });
  });
}

base::Result<bool> owner_transaction_state(ConnectionOwner& owner) {
  return connection_owner_call(owner, [](ConnectionState& state) -> base::Result<bool> {
    // Works without the access bracket, which would materialize. A pending or suspended attachment
    // answers false without asking SQLite, while a closed or broken one is an error.
    switch (state.attachment.state()) {
      case MaterializationState::pending:
      case MaterializationState::suspended: return false;
      case MaterializationState::closed:
      case MaterializationState::broken:
        return base::fail(ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen");
      case MaterializationState::materialized: break;
    }
    if (!state.attachment.sqlite) return base::fail(ErrorKind::InternalFailure, "attached owner lost SQLite");
    return sqlite::sqlite_connection_in_transaction(*state.attachment.sqlite);
  });
}

base::Result<std::uint32_t> busy_timeout_exceeds_one_day_error(std::uint64_t milliseconds) {
  // The limit is inclusive: 86400000 passes and 86400001 is refused. Everything that passes is far
  // below the 32-bit maximum of 4294967295, so the cast loses nothing.
  if (milliseconds > kOneDayMilliseconds)
    return base::fail(ErrorKind::ContractViolation, "owned busy timeout exceeds one day");
  return static_cast<std::uint32_t>(milliseconds);
}

base::Result<> owner_initialize_busy_timeout(ConnectionOwner& owner, std::uint32_t milliseconds) {
  return connection_owner_call(owner, [milliseconds](ConnectionState& state) -> base::Result<> {
    CapturedAttachment& attachment = state.attachment;
    // Repeating the same value is allowed: 5000 after 5000 succeeds, and 3000 after 5000 is
    // refused with the first value kept.
    if (attachment.busy_timeout && *attachment.busy_timeout != milliseconds)
      return base::fail(ErrorKind::ContractViolation, "connection already has a different owned busy timeout");
    // Recorded before the bracket, so the value is already in the attachment when the bracket
    // materializes it. If a later step fails the value stays recorded, and a repeat with the same
    // number tries again to apply it.
    attachment.busy_timeout = milliseconds;
    return connection_access_bracket(state, [&]() -> base::Result<> {
      if (attachment.busy_timeout_applied) return {};
      if (!attachment.sqlite)
        return base::fail(ErrorKind::InternalFailure, "owned busy timeout requires attached SQLite");
      QV_TRY(sqlite::sqlite_connection_set_busy_timeout(*attachment.sqlite, milliseconds));
      // Set after SQLite accepted the timeout, so a failed attempt is not taken for an applied
      // one.
      attachment.busy_timeout_applied = true;
      return {};
    });
  });
}

// Reads the state without materializing, so a deferred writable connection answers false until
// something has materialized it.
base::Result<bool> owner_writable_check(ConnectionOwner& owner) {
  return connection_owner_call(owner, [](ConnectionState& state) -> base::Result<bool> {
    return state.attachment.state() == MaterializationState::materialized && !state.read_only;
  });
}

base::Result<> owner_barrier(ConnectionOwner& owner) {
  // The empty job still enters the session guard, so it fails once the session has closed.
  return connection_owner_call(owner, [](ConnectionState&) -> base::Result<> { return {}; });
}

// Checks the attachment as it stands, without the access bracket, so the check does not itself
// materialize or wake the prefetch.
base::Result<> owner_local_sync_ready(ConnectionOwner& owner) {
  return connection_owner_call(owner, [](ConnectionState& state) {
    return attachment_check_local_sync_ready(state.attachment);
  });
}

}  // namespace quorvel::owner
