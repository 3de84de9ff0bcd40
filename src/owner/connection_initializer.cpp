/*
 * Lets an application callback prepare a connection, then fails the run unless SQLite is back in
 * autocommit mode with no capture bracket active. The callback works through a ConnectionOpener on
 * the same connection and capture that are inspected afterwards. While it runs, it is held outside
 * the attachment, and the authorizer's initializer flag is cleared once any rollback is done. The
 * rollback helper handles three cases: a rollback capture, a WAL capture and no capture.
 */
#include "owner/connection_initializer.h"

#include <optional>
#include <string>
#include <utility>

#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/attachment_internal.h"
#include "sqlite/managed_transactions.h"
#include "sqlite/sqlite_execution.h"

namespace quorvel::owner {

using base::ErrorKind;

base::Result<values::SqlRows> ConnectionOpener::execute(std::string_view sql, const values::SqlBindings& bindings) {
  return detail::execute_on(connection_, capture_, sql, bindings);
}

base::Result<> ConnectionOpener::set_authorizer(sqlite::ApplicationAuthorizer authorizer) {
  return sqlite::sqlite_connection_set_application_authorizer(connection_, std::move(authorizer));
}

base::Result<> ConnectionOpener::set_commit_hook(sqlite::ApplicationCommitHook hook) {
  return sqlite::sqlite_connection_set_application_commit_hook(connection_, std::move(hook));
}

base::Result<> ConnectionOpener::set_rollback_hook(sqlite::ApplicationRollbackHook hook) {
  return sqlite::sqlite_connection_set_application_rollback_hook(connection_, std::move(hook));
}

base::RuntimeError connection_contract_violation(std::string_view message) {
  return base::make_error(ErrorKind::ContractViolation, std::string(message));
}

namespace {

// For a connection whose SQLite transaction is already gone while its capture may still hold a
// bracket. Activity is tested first, so a closed capture with no active bracket is a success.
base::Result<> end_active_bracket(capture::CaptureBracket& bracket, bool closed, const char* closed_message) {
  if (!bracket.bracket_active()) return {};
  if (closed) return base::fail(ErrorKind::StorageUnavailable, closed_message);
  // If the marking fails, the error returns at once and the bracket is not ended.
  QV_TRY(bracket.mark_rollback_only());
  return bracket.end_bracket(false);
}

base::RuntimeError initializer_lost_connection() {
  return base::make_error(ErrorKind::InternalFailure, "initializer retains its connection");
}

// Steps 2 to 10 of a run, with the callback taken out of the attachment.
base::Result<> run_taken_initializer(CapturedAttachment& attachment, ConnectionInitializer& callback) {
  if (!attachment.sqlite) return base::fail(ErrorKind::ContractViolation, "SQLite is not attached");
  QV_TRY(sqlite::sqlite_connection_begin_initializer(*attachment.sqlite));
  if (!attachment.sqlite)
    return base::fail(ErrorKind::InternalFailure, "initializer began on an attached connection");

  // The callback's error is kept instead of returned, because the dirty check, the rollback and
  // the reset of the authorizer flag must also follow a failed callback.
  base::Result<> called = [&]() -> base::Result<> {
    ConnectionOpener opener(*attachment.sqlite, attachment.capture);
    return callback(opener);
  }();
  if (!attachment.sqlite) return base::fail(initializer_lost_connection());

  std::optional<base::RuntimeError> question_error;
  std::optional<base::RuntimeError> rollback_error;
  bool dirty = false;
  // When the question itself fails, dirty stays false, so no rollback is tried and that error is
  // reported later.
  if (auto state = detail::connection_dirty(*attachment.sqlite, attachment.capture); !state) {
    question_error = std::move(state).error();
  } else {
    dirty = *state;
  }
  if (dirty) {
    if (auto rolled = attachment_rollback_open_transaction(*attachment.sqlite, attachment.capture); !rolled)
      rollback_error = std::move(rolled).error();
  }
  if (!attachment.sqlite) return base::fail(initializer_lost_connection());
  // Comes after the rollback and ahead of the returns below, so a failed callback or rollback does
  // not leave the flag set.
  attachment.sqlite->authorizer().initializer = false;

  if (!called) return called;
  if (question_error) return base::fail(std::move(*question_error));
  if (rollback_error) return base::fail(std::move(*rollback_error));
  // Reached even when the rollback succeeded: a callback that runs BEGIN and returns success still
  // fails the run.
  if (dirty) return base::fail(connection_contract_violation("connection initializer must leave SQLite in autocommit mode"));
  return {};
}

}  // namespace

base::Result<> run_connection_initializer(CapturedAttachment& attachment) {
  if (!attachment.connection_initializer) return {};
  ConnectionInitializer callback = std::move(*attachment.connection_initializer);
  // Moving the callback out leaves the optional engaged, so it is emptied explicitly. A nested run
  // on this attachment then finds no initializer and succeeds without calling it again.
  attachment.connection_initializer.reset();
  base::Result<> result = run_taken_initializer(attachment, callback);
  attachment.connection_initializer.emplace(std::move(callback));
  return result;
}

base::Result<> attachment_rollback_open_transaction(sqlite::SqliteConnection& connection,
                                                    AttachmentCapture& capture) {
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(connection));
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture)) {
    sqlite::RegisteredCaptureVfsAccess context(rollback->context());
    if (in_transaction) return sqlite::rollback_rollback_open_transaction(connection, &context);
    auto& bracket = rollback->context().capture();
    return end_active_bracket(bracket, bracket.closed(), "rollback capture is closed");
  }
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) {
    sqlite::RegisteredCaptureVfsAccess context(wal->context());
    if (in_transaction) return sqlite::wal_rollback_open_transaction(connection, &context);
    auto& bracket = wal->context().capture();
    return end_active_bracket(bracket, bracket.closed, "WAL capture is closed");
  }
  // SQLite reports an error for ROLLBACK outside a transaction, so autocommit mode returns first.
  if (!in_transaction) return {};
  QV_TRY(sqlite::sqlite_connection_execute(connection, "ROLLBACK", values::SqlBindings::positional()));
  return {};
}

}  // namespace quorvel::owner
