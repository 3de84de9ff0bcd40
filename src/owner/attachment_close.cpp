// Close and replacement of an attachment's SQLite side: settling (cursors closed,
// bracket ended with a rollback, SQLite closed, attachment `closed`), the
// close-checkpoint bracket that is the only way SQLite is closed on a WAL capture
// (closing checkpoints the WAL into the main database), the full close that also
// stops the prefetch runtime and unregisters the capture VFS, and the replacement
// connection opened on the same registered VFS. Teardown goes on after a failure
// and reports the first error; a capture VFS is never unregistered while a SQLite
// handle on it is still open.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/attachment.h"
#include "owner/attachment_internal.h"
#include "owner/connection_initializer.h"
#include "sqlite/managed_transactions.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

// Keeps the first error of a sequence of steps.
class FirstError {
 public:
  void note(base::Result<> result) {
    if (!result && !error_) error_ = std::move(result).error();
  }
  void note(base::RuntimeError error) {
    if (!error_) error_ = std::move(error);
  }
  // Moves the kept error out, so call it once, after the last step has been noted.
  base::Result<> result() {
    if (error_) return base::fail(std::move(*error_));
    return {};
  }

 private:
  std::optional<base::RuntimeError> error_;
};

// Parameters belong to the pending state and the lock handle to the suspended one. None of the
// states passed here is either of those, so both go whenever the state changes.
void release_materialization(CapturedAttachment& attachment, MaterializationState state) {
  attachment.materialization.state = state;
  attachment.materialization.parameters.reset();
  attachment.materialization.suspended_lock.reset();
}

// Step 4 of settle on a rollback capture.
base::Result<> settle_rollback(sqlite::SqliteConnection& connection, capture::RegisteredRollbackVfs& rollback) {
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(connection));
  sqlite::RegisteredCaptureVfsAccess context(rollback.context());
  capture::RollbackCapture& capture = rollback.context().capture();
  base::Result<> bracket;
  if (in_transaction) {
    // With a transaction open, the rollback runs through SQLite with the capture context at hand.
    // A bracket that is active without a transaction gives SQLite nothing to roll back, so the
    // capture is told directly to end it uncommitted.
    bracket = sqlite::rollback_rollback_open_transaction(connection, &context);
  } else if (capture.bracket_active()) {
    bracket = capture.mark_rollback_only();
    if (bracket) bracket = capture.end_bracket(false);
  }
  // SQLite is closed even when ending the bracket failed, and that earlier failure is the one
  // reported. If both fail, the close error is dropped.
  base::Result<> closed = sqlite::sqlite_connection_close(connection);
  if (!bracket) return bracket;
  return closed;
}

}  // namespace

// Ends the SQLite side but keeps the capture and its VFS registered, so a replacement connection
// can be opened on them later. A cursor failure does not stop the settling, but its error is
// returned ahead of the step's. Without SQLite attached, only the cursors are handled and the
// state stays as it is.
base::Result<> attachment_settle_bracket(CapturedAttachment& attachment) {
  base::Result<> cursors = attachment_close_read_cursors(attachment);
  if (!attachment.sqlite) return cursors;
  sqlite::SqliteConnection& connection = *attachment.sqlite;
  // While a replacement is being set up the flag is false, so settling a half-configured
  // connection leaves the saved list alone. With A and B saved and B failing on the replacement,
  // the list stays A, B instead of being taken from a connection that never got B.
  if (attachment.settings_current) {
    std::vector<std::string> texts;
    for (const sqlite::SettingChange& change : sqlite::sqlite_connection_setting_changes(connection))
      texts.push_back(change.text);
    attachment.saved_settings = std::move(texts);
  }

  base::Result<> step;
  // An exact revision cannot enter the checkpoint bracket, which refuses it as read-only, so it is
  // rolled back and closed directly. If the rollback fails, the connection stays open.
  if (attachment.exact_revision) {
    step = attachment_rollback_open_transaction(connection, attachment.capture);
    if (step) step = sqlite::sqlite_connection_close(connection);
  } else if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&attachment.capture)) {
    auto in_transaction = sqlite::sqlite_connection_in_transaction(connection);
    if (!in_transaction) return base::fail(std::move(in_transaction).error());
    step = settle_rollback(connection, *rollback);
  } else if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture)) {
    step = attachment_close_checkpoint_bracket(attachment, *wal);
  } else {
    step = sqlite::sqlite_connection_close(connection);
  }

  // The handle itself decides, not the step's result: a step can report an error although SQLite
  // did close, and the attachment must then still become closed. The busy timeout belonged to the
  // old connection, so the next one needs it applied again.
  if (!attachment.sqlite->is_open()) {
    attachment.sqlite.reset();
    release_materialization(attachment, MaterializationState::closed);
    attachment.busy_timeout_applied = false;
  }
  if (!cursors) return cursors;
  return step;
}

// Rolls back any open transaction, opens a checkpoint bracket, closes SQLite inside it and ends
// the bracket according to the outcome. An error before the close returns with SQLite still open,
// so callers must ask the handle whether it closed.
base::Result<> attachment_close_checkpoint_bracket(CapturedAttachment& attachment, capture::RegisteredWalVfs& wal) {
  if (!attachment.sqlite) return base::fail(ErrorKind::ContractViolation, "SQLite is not attached");
  sqlite::SqliteConnection& connection = *attachment.sqlite;
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(connection));
  capture::WalCapture& capture = wal.context().capture();
  base::Result<> rolled_back;
  if (in_transaction) {
    sqlite::RegisteredCaptureVfsAccess context(wal.context());
    rolled_back = sqlite::wal_rollback_open_transaction(connection, &context);
  }
  base::Result<> opened;
  // Tested after the rollback, because a transaction's own bracket may legitimately be active
  // until then.
  if (capture.bracket_active()) {
    opened = base::fail(ErrorKind::InternalFailure, "WAL capture bracket remained active before close checkpoint");
  } else if (capture.exact_revision) {
    opened = base::fail(ErrorKind::ReadOnlyRevision, "exact-revision session cannot write the main database");
  } else {
    opened = capture::wal_capture_begin_bracket(capture, capture::WalBracketKind::checkpoint);
  }
  if (!rolled_back) return rolled_back;
  if (!opened) return opened;

  // Drops any error left by earlier work, so that the one taken after the close can only stem from
  // the close.
  wal.context().clear_capture_error();
  base::Result<> closed = sqlite::sqlite_connection_close(connection);
  std::optional<base::RuntimeError> stored = wal.context().take_capture_error();
  // The bracket succeeds only if SQLite closed and no VFS callback stored an error. If the close
  // returns success but a callback stored an error, the bracket ends with false and the stored
  // error is returned, ahead of any close or bracket error.
  base::Result<> ended = capture.end_bracket(closed.has_value() && !stored);
  if (stored) return base::fail(std::move(*stored));
  if (!closed) return closed;
  return ended;
}

// Each step's error is noted and teardown moves on, so the caller gets the earliest failure while
// later resources are still released where possible.
base::Result<> attachment_close(CapturedAttachment& attachment) {
  FirstError first;
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&attachment.capture))
    first.note(capture::rollback_capture_detach_prefetch(rollback->context().capture()));
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture))
    first.note(capture::wal_capture_detach_prefetch(wal->context().capture()));
  if (CheckpointPolicy* policy = attachment.checkpoint_policy())
    first.note(policy->state.invalidate_soft_checkpoints());
  first.note(attachment_close_read_cursors(attachment));

  if (attachment.exact_revision) {
    if (attachment.sqlite) {
      base::Result<> rolled_back = attachment_rollback_open_transaction(*attachment.sqlite, attachment.capture);
      // SQLite is closed only after a successful rollback. Otherwise the handle stays open, and
      // the check further down then keeps the VFS registered.
      if (rolled_back) {
        first.note(sqlite::sqlite_connection_close(*attachment.sqlite));
      } else {
        first.note(std::move(rolled_back));
      }
    }
  } else {
    if (attachment.sqlite) {
      sqlite::SqliteConnection& connection = *attachment.sqlite;
      if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&attachment.capture)) {
        auto in_transaction = sqlite::sqlite_connection_in_transaction(connection);
        // Neither a failed transaction query nor a failed rollback prevents the close attempt
        // below, unlike in settling, where a failed query returns at once.
        if (!in_transaction) {
          first.note(std::move(in_transaction).error());
        } else if (*in_transaction) {
          sqlite::RegisteredCaptureVfsAccess context(rollback->context());
          first.note(sqlite::rollback_rollback_open_transaction(connection, &context));
        }
      }
      if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture))
        first.note(attachment_close_checkpoint_bracket(attachment, *wal));
      else
        first.note(sqlite::sqlite_connection_close(connection));
    }
    // Runs even when no SQLite is attached, since a bracket can outlive its connection or be left
    // active by a step that failed. A closed capture cannot end its bracket any more, so that case
    // is only reported.
    if (capture::CaptureBracket* bracket = detail::capture_bracket(attachment.capture);
        bracket != nullptr && bracket->bracket_active()) {
      if (detail::capture_closed(attachment.capture)) {
        first.note(base::make_error(ErrorKind::StorageUnavailable,
                                    std::holds_alternative<capture::RegisteredWalVfs>(attachment.capture)
                                        ? "WAL capture is closed"
                                        : "rollback capture is closed"));
      } else {
        // The bracket is ended even if marking it failed.
        base::Result<> marked = bracket->mark_rollback_only();
        first.note(std::move(marked));
        first.note(bracket->end_bracket(false));
      }
    }
  }

  // The capture side goes only once no SQLite handle uses it any more.
  if (!attachment.sqlite || !attachment.sqlite->is_open()) {
    // Only a directly held branch is closed, and only once. An owner-held one matches no case
    // here, as it belongs to the database owner.
    if (auto* direct = std::get_if<DirectBranchCapture>(&attachment.capture)) {
      if (branch::LocalBranch* held = direct->access.held_branch(); held != nullptr && !held->closed)
        branch::branch_close(*held);
    } else if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&attachment.capture)) {
      first.note(capture::unregister_rollback_vfs(*rollback));
    } else if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture)) {
      first.note(capture::unregister_wal_vfs(*wal));
    }
  }
  return first.result();
}

base::Result<> attachment_replacement_connection(CapturedAttachment& attachment,
                                                 const std::vector<std::string>& settings) {
  if (attachment.sqlite)
    return base::fail(ErrorKind::InternalFailure, "replacement SQLite connection is already present");
  // Stays false on return, even on success; the caller sets it again once the settings are known
  // to be in force.
  attachment.settings_current = false;
  if (!attachment.database_name)
    return base::fail(ErrorKind::InternalFailure, "captured attachment lost its SQLite configuration");
  QV_ASSIGN_OR_RETURN(std::optional<std::string> vfs_name, attachment_vfs_name(attachment.capture));
  if (!vfs_name) return base::fail(ErrorKind::InternalFailure, "captured attachment lost its registered VFS");
  branch::BranchAccess* access = detail::branch_route(attachment.capture);
  if (access == nullptr) return base::fail(ErrorKind::InternalFailure, "capture has released its local branch");
  // The profile is asked of the branch because the open parameters, which also carry it, exist
  // only while pending.
  QV_ASSIGN_OR_RETURN(const values::EngineProfile profile, branch::branch_front_engine_profile(*access));
  const bool wal_profile = profile == values::EngineProfile::WalExclusiveV1;

  // Set before opening, so a failed open leaves the attachment broken rather than claiming a
  // connection. The checks above return with the materialization state untouched.
  release_materialization(attachment, MaterializationState::broken);
  attachment.busy_timeout_applied = false;
  QV_ASSIGN_OR_RETURN(sqlite::SqliteConnection connection,
                      attachment_open_sqlite(attachment, *attachment.database_name, *vfs_name, wal_profile,
                                             attachment.exact_revision));
  attachment.sqlite.emplace(std::move(connection));
  release_materialization(attachment, MaterializationState::materialized);

  // Saved settings come last, so where the initializer and a saved setting touch the same value,
  // the saved one wins.
  base::Result<> finished = attachment_apply_busy_timeout(attachment);
  if (finished) finished = run_connection_initializer(attachment);
  if (finished) finished = attachment_apply_settings(attachment, settings);
  // The settling result is dropped so the caller sees what made the setup fail.
  if (!finished) (void)attachment_settle_bracket(attachment);
  return finished;
}

// Reopens SQLite with the settings that the last settling saved, so settle the old connection
// first; one still attached is refused.
base::Result<> attachment_take_replacement_connection(CapturedAttachment& attachment) {
  const std::vector<std::string> settings = attachment.saved_settings;
  base::Result<> replaced = attachment_replacement_connection(attachment, settings);
  if (replaced) attachment.settings_current = true;
  return replaced;
}

}  // namespace quorvel::owner
