// Open-transaction rollback and managed transactions on a captured connection; see
// managed_transactions.h.
#include "sqlite/managed_transactions.h"

#include <optional>
#include <string>
#include <utility>

#include "sqlite/sqlite_execution.h"

namespace quorvel::sqlite {
namespace {

// Runs a list of statements as one captured transaction and undoes a transaction that must not
// commit. managed_transaction sends BEGIN, the statements and COMMIT through execute, which picks
// the captured runner for the profile; a failure after BEGIN passes through
// roll_back_after_failure before its error is returned. This function instead hands ROLLBACK
// directly to SQLite and moves the bracket itself, so the ROLLBACK is not recorded as a captured
// statement.
base::Result<> managed_rollback_open_transaction(CaptureProfile profile, SqliteConnection& connection,
                                                 CaptureVfsAccess* context) {
  QV_ASSIGN_OR_RETURN(capture::CaptureBracket* const capture, require_capture(profile, context));
  QV_TRY(connection.check_owner());
  // The bracket may already be closed; opening one gives the rollback-only mark a bracket to apply
  // to, and it is ended again below.
  if (!capture->bracket_active()) QV_TRY(capture->begin_transaction_bracket());
  QV_TRY(capture->mark_rollback_only());
  // An error left by an earlier statement would otherwise be taken below as this ROLLBACK's own
  // and returned ahead of its result.
  context->clear_capture_error();

  auto rolled_back = sqlite_connection_execute(connection, "ROLLBACK", values::SqlBindings::positional());

  std::optional<base::RuntimeError> stored_error = context->take_capture_error();

  std::optional<base::RuntimeError> state_error;
  // The bracket ends only when SQLite reports no open transaction. If ROLLBACK left one open, the
  // bracket stays active too, because captured execution refuses statements when the two disagree.
  if (auto still_open = sqlite_connection_in_transaction(connection); !still_open) {
    state_error = std::move(still_open).error();
  } else if (!*still_open && capture->bracket_active()) {
    if (auto ended = capture->end_bracket(false); !ended) state_error = std::move(ended).error();
  }

  // The stored VFS error outranks SQLite's result, and a failure of the state query or of ending
  // the bracket is reported only when both of those are clear.
  if (stored_error) return base::fail(std::move(*stored_error));
  if (!rolled_back) return base::fail(std::move(rolled_back).error());
  if (state_error) return base::fail(std::move(*state_error));
  return {};
}

base::Result<values::SqlRows> execute(CaptureProfile profile, SqliteConnection& connection,
                                      CaptureVfsAccess* context, std::string_view sql,
                                      const values::SqlBindings& bindings, RowSink* rows = nullptr) {
  const StatementRecording checked = StatementRecording::Checked;
  return profile == CaptureProfile::Wal
             ? wal_execute_captured_statement(connection, context, sql, bindings, checked, rows)
             : rollback_execute_captured_statement(connection, context, sql, bindings, checked, rows);
}

// After a failed statement or COMMIT: roll back when SQLite still holds a
// transaction. Both the question's and the ROLLBACK's errors are dropped; the
// caller returns the failure that caused this.
void roll_back_after_failure(CaptureProfile profile, SqliteConnection& connection, CaptureVfsAccess* context) {
  // The transaction may already be gone, for instance after a refused COMMIT that was rolled back;
  // a ROLLBACK would then fail and open a bracket for nothing.
  auto still_open = sqlite_connection_in_transaction(connection);
  if (still_open && *still_open) {
    (void)execute(profile, connection, context, "ROLLBACK", values::SqlBindings::positional());
  }
}

// The statements' rows accumulate in `rows`.
base::Result<> managed_transaction(CaptureProfile profile, SqliteConnection& connection, CaptureVfsAccess* context,
                                   const std::vector<ManagedStatement>& statements, TransactionMode mode,
                                   RowSink& rows) {
  // Checked before BEGIN, so a rejected list leaves no transaction to undo.
  QV_TRY(check_managed_transaction_start(connection, statements));
  const std::string begin = "BEGIN " + std::string(transaction_mode_keyword(mode));
  QV_TRY(execute(profile, connection, context, begin, values::SqlBindings::positional()));
  for (const ManagedStatement& statement : statements) {
    // Rows go to the shared sink as each statement runs: if the third statement fails, the rows of
    // the first two have already been handed over and the rollback does not withdraw them.
    auto executed = execute(profile, connection, context, statement.sql, statement.bindings, &rows);
    if (!executed) {
      roll_back_after_failure(profile, connection, context);
      return base::fail(std::move(executed).error());
    }
  }
  // COMMIT can fail with the transaction still open, as SQLite does when busy, so it needs the
  // same rollback as a failed statement.
  auto committed = execute(profile, connection, context, "COMMIT", values::SqlBindings::positional());
  if (!committed) {
    roll_back_after_failure(profile, connection, context);
    return base::fail(std::move(committed).error());
  }
  return {};
}

}  // namespace

// Captured execution also calls this to undo a refused COMMIT.
base::Result<> wal_rollback_open_transaction(SqliteConnection& connection, CaptureVfsAccess* context) {
  return managed_rollback_open_transaction(CaptureProfile::Wal, connection, context);
}

base::Result<> rollback_rollback_open_transaction(SqliteConnection& connection, CaptureVfsAccess* context) {
  return managed_rollback_open_transaction(CaptureProfile::Rollback, connection, context);
}

base::Result<values::SqlRows> wal_managed_transaction(SqliteConnection& connection, CaptureVfsAccess* context,
                                                      const std::vector<ManagedStatement>& statements,
                                                      TransactionMode mode, RowSink* rows) {
  // The lambda receives one sink for the whole transaction, so the list's statements all write
  // their rows to the same place.
  return run_into(rows, [&](RowSink& sink) {
    return managed_transaction(CaptureProfile::Wal, connection, context, statements, mode, sink);
  });
}

base::Result<values::SqlRows> rollback_managed_transaction(SqliteConnection& connection,
                                                           CaptureVfsAccess* context,
                                                           const std::vector<ManagedStatement>& statements,
                                                           TransactionMode mode, RowSink* rows) {
  return run_into(rows, [&](RowSink& sink) {
    return managed_transaction(CaptureProfile::Rollback, connection, context, statements, mode, sink);
  });
}

}  // namespace quorvel::sqlite
