// Materialization of a captured attachment: attaches the capture of the database's
// engine profile to the local branch, registers the capture VFS around it, opens
// SQLite on that VFS with the profile's pragmas checked and finishes the connection.
// For a WAL database whose branch base is empty the WAL bootstrap runs first. The
// session's materialization lock spans the whole materialization of a pending
// attachment, clean-up included, and the replacement and replay resumption of a
// suspended one.
#include <optional>
#include <string>
#include <utility>

#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/attachment.h"
#include "owner/attachment_internal.h"
#include "owner/connection_initializer.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

// Turns an attachment's stored open parameters into a live SQLite connection and decides which
// state a failure leaves behind. materialize_attachment chooses the path by state: pending runs
// materialize_steps under the lock, suspended takes a replacement connection and resumes the
// replay, closed and broken are refused. The functions here change state through set_state, which
// also drops the open parameters. If finishing an opened connection fails during a rebase replay,
// the attachment can end suspended; otherwise it is closed and marked broken. A clean-up failure
// is appended to the original error instead of replacing it.
base::RuntimeError lock_poisoned() {
  return base::make_error(ErrorKind::InternalFailure, "SQLite materialization lock was poisoned");
}

base::RuntimeError requires_reopen() {
  return base::make_error(ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen");
}

// Each transition drops the open parameters, so a caller that still needs them moves them out
// first, as materialize_pending does. The lock is stored only for suspended; for other states the
// argument is ignored and the stored lock cleared, so reopen_suspended copies it before changing
// state.
void set_state(CapturedAttachment& attachment, MaterializationState state, MaterializationLock lock = nullptr) {
  attachment.materialization.state = state;
  attachment.materialization.parameters.reset();
  attachment.materialization.suspended_lock =
      state == MaterializationState::suspended ? std::move(lock) : MaterializationLock();
}

// The WAL bootstrap step: only for a WAL attachment that allows it and whose
// branch holds no database yet. Counts the local commits it created.
//
// An empty base alone does not mean an empty database: a database that was never
// synchronised keeps an empty base while its local commits hold its pages, and its
// file already says WAL, so a second bootstrap through the rollback capture would
// refuse to open it. The bootstrap therefore also requires a live page count of 0.
base::Result<> bootstrap_if_empty(CapturedAttachment& attachment, const AttachmentOpenParameters& parameters) {
  QV_ASSIGN_OR_RETURN(const bool empty, owner_branch_base_is_empty(parameters.database_owner));
  if (!empty) return {};
  QV_ASSIGN_OR_RETURN(const std::uint64_t pages, owner_read_page_count(parameters.database_owner));
  if (pages != 0) return {};
  QV_ASSIGN_OR_RETURN(const std::uint64_t before, owner_read_outbox_length(parameters.database_owner));
  base::Result<> bootstrapped =
      wal_bootstrap_through_rollback_capture(parameters.database_owner, parameters.database_name, parameters.parent_vfs);
  // Read before the bootstrap's own result is checked, because a bootstrap that failed part way
  // may already have added local commits that must be counted and marked pending. A length of 3
  // before and 5 after counts 2; a shorter outbox counts 0 instead of wrapping the unsigned
  // subtraction.
  base::Result<std::uint64_t> after = owner_read_outbox_length(parameters.database_owner);
  if (after) {
    attachment.materialization_commit_count = *after > before ? *after - before : 0;
    if (attachment.materialization_commit_count > 0 && parameters.initialization_observation)
      parameters.initialization_observation->mark_pending();
  }
  // When both failed, the bootstrap's error is reported rather than that of the length read.
  if (!bootstrapped) return bootstrapped;
  if (!after) return base::fail(std::move(after).error());
  return {};
}

// Steps that attach the profile's capture and register its VFS.
base::Result<AttachmentCapture> attach_capture(const AttachmentOpenParameters& parameters) {
  if (!parameters.wal_profile) {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<capture::RollbackCapture> capture,
                        capture::rollback_capture_attach(database_owner_branch_access(parameters.database_owner)));
    // The flag is set while the capture is still held here; the registration below takes ownership
    // of it.
    if (parameters.exact_revision) capture::rollback_capture_set_exact_revision(*capture, true);
    QV_ASSIGN_OR_RETURN(capture::RegisteredRollbackVfs registered,
                        capture::register_rollback_vfs(std::move(capture), parameters.database_name,
                                                       parameters.parent_vfs));
    return AttachmentCapture(std::move(registered));
  }
  // Both checks precede wal_capture_attach, so a WAL open that lacks its shared state or index is
  // refused with nothing attached.
  if (!parameters.shared_wal_state)
    return base::fail(ErrorKind::InternalFailure, "shared WAL connection has no database-scoped WAL state");
  if (!parameters.wal_index)
    return base::fail(ErrorKind::InternalFailure, "shared WAL connection has no database-scoped WAL-index");
  QV_ASSIGN_OR_RETURN(std::unique_ptr<capture::WalCapture> capture,
                      capture::wal_capture_attach(database_owner_branch_access(parameters.database_owner),
                                                  parameters.wal_validation, parameters.shared_wal_state));
  if (parameters.exact_revision) capture->exact_revision = true;
  QV_ASSIGN_OR_RETURN(capture::RegisteredWalVfs registered,
                      capture::register_wal_vfs(std::move(capture), parameters.database_name, parameters.wal_index,
                                                parameters.parent_vfs));
  return AttachmentCapture(std::move(registered));
}

// Steps 3 to 13 of materializing a pending attachment.
base::Result<> materialize_steps(CapturedAttachment& attachment, AttachmentOpenParameters& parameters) {
  // Must precede attach_capture: the bootstrap works through a rollback capture on the parent VFS,
  // and it has to be over before the WAL capture attaches to the same branch.
  if (parameters.wal_profile && parameters.wal_bootstrap) QV_TRY(bootstrap_if_empty(attachment, parameters));
  QV_ASSIGN_OR_RETURN(AttachmentCapture capture, attach_capture(parameters));
  attachment.capture = std::move(capture);

  // An attachment with an initializer keeps the default true and is finished through
  // attachment_prepare_connection, as is one whose capture is in a rebase replay. That path puts
  // the prefetch wake and flush around the finishing step. Otherwise attachment_finish_connection
  // is called directly, without those hooks.
  bool replay = true;
  if (!attachment.connection_initializer) {
    QV_ASSIGN_OR_RETURN(replay, attachment_rebase_replaying(attachment.capture));
  }

  if (parameters.sparse_reader) {
    std::shared_ptr<capture::SparseRemoteReader> spare;
    if (!parameters.prefetch_options) {
      QV_ASSIGN_OR_RETURN(spare, attachment_install_sparse_remote(attachment.capture, std::move(parameters.sparse_reader)));
    } else {
      // A branch that may hold part of a failed installation takes no new runtime.
      QV_TRY(check_prefetch_installation_unambiguous(attachment));
      QV_ASSIGN_OR_RETURN(spare, attachment_install_sparse_prefetch(
                                     attachment.capture, std::move(parameters.sparse_reader),
                                     *parameters.prefetch_options, attachment.owner, replay, parameters.sparse_install));
    }
    attachment.spare_sparse_reader = std::move(spare);
  } else {
    attachment.spare_sparse_reader.reset();
    parameters.prefetch_options.reset();
  }

  QV_ASSIGN_OR_RETURN(std::optional<std::string> vfs_name, attachment_vfs_name(attachment.capture));
  if (!vfs_name) return base::fail(ErrorKind::InternalFailure, "captured attachment lost its registered VFS");
  QV_ASSIGN_OR_RETURN(sqlite::SqliteConnection connection,
                      attachment_open_sqlite(attachment, parameters.database_name, *vfs_name, parameters.wal_profile,
                                             parameters.exact_revision));
  attachment.sqlite.reset();
  attachment.sqlite.emplace(std::move(connection));
  // The state must already be materialized when the connection is finished:
  // attachment_prepare_connection calls materialize_attachment again, which returns at once for
  // this state but would refuse the broken one set by materialize_pending.
  set_state(attachment, MaterializationState::materialized);

  if (replay) return attachment_prepare_connection(attachment, parameters.resume_replay);
  return attachment_finish_connection(attachment, parameters.resume_replay);
}

base::Result<> materialize_pending(CapturedAttachment& attachment) {
  // A pending attachment must carry open parameters, as they are dereferenced without a check.
  // They are moved out because set_state on the next line discards the stored ones.
  AttachmentOpenParameters parameters = std::move(*attachment.materialization.parameters);
  // Broken is the state until the steps succeed. The parameters are used up, so an early return
  // such as the one for a poisoned lock leaves an attachment that has to be closed and reopened.
  set_state(attachment, MaterializationState::broken);
  MaterializationLock lock = parameters.materialization_lock ? parameters.materialization_lock
                                                             : make_materialization_lock();
  auto guard = lock->lock();
  if (!guard) return base::fail(lock_poisoned());

  base::Result<> outcome = materialize_steps(attachment, parameters);
  // What is left of the open parameters is released on every path.
  parameters = AttachmentOpenParameters{};
  if (outcome) return outcome;

  base::RuntimeError error = std::move(outcome).error();
  // Still materialized means that SQLite opened and only finishing the connection failed. The
  // state is tested again after the suspension attempt, because that call can also leave it
  // materialized, when no replay is under way, or broken, when the connection could not be let go.
  // Both of those fall through to the close.
  if (attachment.state() == MaterializationState::materialized) {
    base::Result<> suspended = attachment_suspend_if_replaying(attachment, lock);
    if (attachment.state() == MaterializationState::suspended) {
      if (!suspended) return base::fail(combine_cleanup_error(std::move(error), suspended.error()));
      return base::fail(std::move(error));
    }
  }
  base::Result<> closed = attachment_close(attachment);
  // Set after the close, so that broken is the final state whether or not the close succeeded.
  set_state(attachment, MaterializationState::broken);
  if (!closed) return base::fail(combine_cleanup_error(std::move(error), closed.error()));
  return base::fail(std::move(error));
}

base::Result<> reopen_suspended(CapturedAttachment& attachment) {
  MaterializationLock lock = attachment.materialization.suspended_lock;
  if (!lock) lock = make_materialization_lock();
  base::Result<> outcome;
  {
    auto guard = lock->lock();
    // A poisoned lock returns with the attachment still suspended and its connection untouched.
    if (!guard) return base::fail(lock_poisoned());
    outcome = attachment_take_replacement_connection(attachment);
    // The resumption passes through materialize_attachment again, which returns at once only for a
    // materialized attachment. If the state were still suspended, control would come back into
    // this function while its lock is held.
    if (outcome) outcome = attachment_resume_pending_replay(attachment);
  }
  if (outcome) return outcome;
  // The guard's scope has ended, so the bracket is settled without the lock.
  base::Result<> settled = attachment_settle_bracket(attachment);
  // With no connection left the attachment goes back to suspended with the same lock, and a later
  // materialize_attachment can try again. One that still holds a connection becomes broken.
  if (!attachment.sqlite)
    set_state(attachment, MaterializationState::suspended, lock);
  else
    set_state(attachment, MaterializationState::broken);
  if (!settled) return base::fail(combine_cleanup_error(std::move(outcome).error(), settled.error()));
  return outcome;
}

}  // namespace

// The kind stays that of the first error, so callers still branch on the original cause. For
// example, "open failed" and "close failed" give "open failed; attachment cleanup also failed:
// close failed".
base::RuntimeError combine_cleanup_error(base::RuntimeError first, const base::RuntimeError& cleanup) {
  first.message = first.message + "; attachment cleanup also failed: " + cleanup.message;
  return first;
}

// Can be called before each operation, as the statement and connection frames do: once
// materialized, it returns without taking the lock.
base::Result<> materialize_attachment(CapturedAttachment& attachment) {
  switch (attachment.state()) {
    case MaterializationState::materialized: return {};
    case MaterializationState::pending: return materialize_pending(attachment);
    case MaterializationState::suspended: return reopen_suspended(attachment);
    case MaterializationState::closed:
    case MaterializationState::broken: break;
  }
  return base::fail(requires_reopen());
}

base::Result<sqlite::SqliteConnection> attachment_open_sqlite(CapturedAttachment& attachment,
                                                              std::string_view database_name,
                                                              std::string_view vfs_name, bool wal_pragmas,
                                                              bool exact_revision) {
  if (!attachment_has_capture(attachment.capture))
    return base::fail(ErrorKind::InternalFailure, "analytical reader has no capture profile");
  // Cleared first, so that an error left by earlier I/O is not mistaken for one raised during this
  // open.
  QV_TRY(attachment_clear_capture_error(attachment.capture));
  base::Result<sqlite::SqliteConnection> opened =
      sqlite::sqlite_connection_open_configured(database_name, vfs_name, wal_pragmas, exact_revision);
  // A VFS callback can give SQLite only a result code, so the full error is fetched from the
  // capture, even when the open reported success. Failing to fetch it counts as a failed open too.
  base::Result<std::optional<base::RuntimeError>> stored = attachment_take_capture_error(attachment.capture);
  std::optional<base::RuntimeError> failure;
  if (!stored) failure = std::move(stored).error();
  else if (*stored) failure = std::move(**stored);
  if (failure) {
    // A VFS-callback error wins over the open's own result; an opened connection
    // is closed again.
    if (opened) (void)sqlite::sqlite_connection_close(*opened);
    (void)attachment_clear_capture_error(attachment.capture);
    return base::fail(std::move(*failure));
  }
  return opened;
}

base::Result<> attachment_finish_connection(CapturedAttachment& attachment, bool resume_replay) {
  // The timeout is set before the initializer, so the initializer's statements already run with
  // it. The flag is raised only after success, which lets a failed attempt be repeated by the next
  // call.
  if (!attachment.busy_timeout_applied && attachment.busy_timeout) {
    if (!attachment.sqlite)
      return base::fail(ErrorKind::InternalFailure, "owned busy timeout requires attached SQLite");
    QV_TRY(sqlite::sqlite_connection_set_busy_timeout(*attachment.sqlite, *attachment.busy_timeout));
    attachment.busy_timeout_applied = true;
  }
  QV_TRY(run_connection_initializer(attachment));
  if (resume_replay) QV_TRY(owner_resume_pending_replay(attachment));
  return {};
}

base::Result<> attachment_suspend_if_replaying(CapturedAttachment& attachment, MaterializationLock lock) {
  if (attachment.exact_revision || attachment.state() != MaterializationState::materialized) return {};
  base::Result<bool> replaying = attachment_rebase_replaying(attachment.capture);
  // Only a definite no leaves the attachment as it is; if the question itself fails, the
  // attachment is treated as replaying.
  if (replaying && !*replaying) return {};
  // Soft checkpoints are invalidated before the bracket is settled. If that fails, the state is
  // still materialized, and materialize_pending goes on to close the attachment.
  if (CheckpointPolicy* policy = attachment.checkpoint_policy())
    QV_TRY(policy->state.invalidate_soft_checkpoints());
  base::Result<> settled = attachment_settle_bracket(attachment);
  if (!attachment.sqlite)
    set_state(attachment, MaterializationState::suspended, std::move(lock));
  else
    set_state(attachment, MaterializationState::broken);
  return settled;
}

base::Result<> owner_resume_pending_replay(CapturedAttachment& attachment) {
  QV_ASSIGN_OR_RETURN(const bool replaying, attachment_rebase_replaying(attachment.capture));
  if (!replaying) return {};
  // A missing runner is an error only when a replay is actually pending; other attachments have
  // returned above.
  if (!attachment.replay_runner)
    return base::fail(ErrorKind::InternalFailure, "rebase replay runner is not attached");
  return attachment.replay_runner(attachment);
}

}  // namespace quorvel::owner
