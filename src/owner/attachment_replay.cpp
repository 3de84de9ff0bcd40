// Replay of one recipe onto the attached connection; see attachment_replay.h.
#include "owner/attachment_replay.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/attachment_internal.h"
#include "owner/connection_initializer.h"
#include "owner/owner_errors.h"
#include "sqlite/captured_execution.h"
#include "sqlite/replay_outcome_text.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using values::StatementPredicate;

// Runs a recipe's statements again on the attached connection and reports whether its transaction
// was left unfinished. attachment_replay_recipe refuses what cannot be replayed, has
// prepare_settings keep or replace the connection, decodes the bindings and arms the capture with
// the transaction ID. run_statements then executes in order and judges the statements before the
// last, and close_transaction rolls back whatever is still open. Divergence found by these checks
// becomes ReplayMismatch, which keeps it apart from errors of the environment.
base::RuntimeError mismatch(std::string message) {
  return base::make_error(ErrorKind::ReplayMismatch, std::move(message));
}

std::vector<std::string> setting_texts(const sqlite::SqliteConnection& connection) {
  std::vector<std::string> texts;
  for (sqlite::SettingChange& change : sqlite::sqlite_connection_setting_changes(connection))
    texts.push_back(std::move(change.text));
  return texts;
}

// The connection can run the recipe as it is: attached, its context replayable and
// its settings exactly the recipe's, in the same order.
bool connection_matches_settings(const CapturedAttachment& attachment, const values::Recipe& recipe) {
  if (!attachment.sqlite) return false;
  if (attachment.sqlite->statement().context_change_reason) return false;
  return setting_texts(*attachment.sqlite) == recipe.settings();
}

// Step 3: keeps the connection or replaces it by one with the recipe's settings.
base::Result<> prepare_settings(CapturedAttachment& attachment, const values::Recipe& recipe) {
  if (connection_matches_settings(attachment, recipe)) return {};
  // The bracket is settled while the old connection is still the attachment's, before a
  // replacement takes its place.
  QV_TRY(attachment_settle_bracket(attachment));
  QV_TRY(attachment_replacement_connection(attachment, {}));
  if (base::Result<> applied = attachment_apply_settings(attachment, recipe.settings()); !applied) {
    // A deterministic error would come back on every attempt, so it counts as divergence; any
    // other error is returned unchanged.
    if (sqlite::is_deterministic_sqlite_error(applied.error()))
      return base::fail(mismatch("replay could not apply the recipe's settings: " + applied.error().message));
    return applied;
  }
  // Applying without an error is not enough. The changes the connection itself recorded must equal
  // the recipe's list entry by entry, so one setting that left no record is already a mismatch.
  if (attachment.sqlite && setting_texts(*attachment.sqlite) != recipe.settings())
    return base::fail(mismatch("replay connection did not reproduce the recipe's settings"));
  return {};
}

struct ExecutableStatement {
  std::string sql;
  values::SqlBindings bindings;
};

base::Result<values::SqlRows> execute(sqlite::SqliteConnection& connection, AttachmentCapture& capture,
                                      const ExecutableStatement& statement, sqlite::StatementRecording recording) {
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture)) {
    sqlite::RegisteredCaptureVfsAccess context(rollback->context());
    return sqlite::rollback_execute_captured_statement(connection, &context, statement.sql, statement.bindings,
                                                       recording);
  }
  // Whatever is not the rollback alternative is taken to be WAL, and std::get throws otherwise.
  // The attachment_has_capture check in attachment_replay_recipe has to come before this call.
  auto& wal = std::get<capture::RegisteredWalVfs>(capture);
  sqlite::RegisteredCaptureVfsAccess context(wal.context());
  return sqlite::wal_execute_captured_statement(connection, &context, statement.sql, statement.bindings, recording);
}

bool any_failure_text(const sqlite::SqliteConnection& connection) {
  for (const std::optional<std::string>& text : connection.statement().failure_texts)
    if (text) return true;
  return false;
}

// Judges a statement before the last that succeeded or failed deterministically:
// it must have done what the recipe recorded and left the transaction open with
// no commit attempted.
base::Result<> judge_prefix_statement(sqlite::SqliteConnection& connection, const values::Recipe& recipe,
                                      std::size_t index, bool succeeded) {
  std::optional<StatementPredicate> expected;
  if (recipe.outcomes()) expected = (*recipe.outcomes())[index];
  const values::ExecutionObservation& actual = connection.statement().observation;
  bool matches = false;
  // With a recorded outcome the observations are compared and success is not asked for, so a
  // statement that failed deterministically can match if the same failure was recorded. Without
  // one, success is all there is to go by.
  if (expected) {
    const auto* observed = std::get_if<StatementPredicate::Observed>(&expected->value);
    matches = observed != nullptr && observed->observation == actual;
  } else {
    matches = succeeded;
  }
  const bool guard = connection.hooks().replay_commit_guard;
  if (matches) matches = !guard && !any_failure_text(connection);
  if (matches) {
    QV_ASSIGN_OR_RETURN(matches, sqlite::sqlite_connection_in_transaction(connection));
  }
  if (matches) return {};
  return base::fail(mismatch("statement " + std::to_string(index) +
                             ": expected=" + sqlite::optional_predicate_text(expected) +
                             "; actual=" + sqlite::execution_observation_text(actual) +
                             "; commit_guard=" + (guard ? "true" : "false")));
}

// Step 9: the statements in order, each judged.
base::Result<> run_statements(CapturedAttachment& attachment, const values::Recipe& recipe,
                              const std::vector<ExecutableStatement>& statements) {
  const sqlite::StatementRecording recording =
      recipe.outcomes() ? sqlite::StatementRecording::Checked : sqlite::StatementRecording::Legacy;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!attachment.sqlite) return base::fail(not_attached());
    sqlite::SqliteConnection& connection = *attachment.sqlite;
    const bool last = i + 1 == statements.size();
    // For BEGIN, INSERT, COMMIT the hook is true at indexes 0 and 1 and false at 2; a recipe with
    // one statement never raises it. It is lowered straight after execution, before errors are
    // handled, so that no return path leaves it set.
    connection.hooks().replay_prefix = !last;
    base::Result<values::SqlRows> executed = execute(connection, attachment.capture, statements[i], recording);
    connection.hooks().replay_prefix = false;

    if (executed && last) continue;
    if (!executed) {
      const base::RuntimeError& error = executed.error();
      // The last statement's failure is returned as it is. An earlier one returns at once only for
      // a non-deterministic error, since a deterministic failure may be just what the recipe
      // recorded and goes on to the judge.
      if (!sqlite::is_deterministic_sqlite_error(error) || last) return base::fail(std::move(executed).error());
    }
    QV_TRY(judge_prefix_statement(connection, recipe, i, executed.has_value()));
  }
  return {};
}

// Step 10: leaves the connection outside any transaction and bracket.
base::Result<bool> close_transaction(CapturedAttachment& attachment, base::Result<> ran) {
  if (!attachment.sqlite) return base::fail(not_attached());
  // A failed run is rolled back as well, so that no half-run transaction stays behind. The run's
  // own error is returned if the rollback works; if not, the kind becomes InternalFailure and the
  // message carries both texts.
  if (!ran) {
    base::Result<> rolled_back = attachment_rollback_open_transaction(*attachment.sqlite, attachment.capture);
    if (rolled_back) return base::fail(std::move(ran).error());
    return base::fail(ErrorKind::InternalFailure,
                      "replay rollback failed after " + ran.error().message + ": " + rolled_back.error().message);
  }
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(*attachment.sqlite));
  // SQLite's transaction and the capture's bracket are checked separately, and either one still
  // open calls for a rollback. BEGIN, INSERT, COMMIT normally ends with both closed and answers
  // false; BEGIN, INSERT alone is rolled back and answers true.
  if (!in_transaction && !attachment_bracket_active(attachment.capture)) return false;
  base::Result<> rolled_back = attachment_rollback_open_transaction(*attachment.sqlite, attachment.capture);
  if (!rolled_back)
    return base::fail(ErrorKind::InternalFailure, "incomplete replay rollback failed: " + rolled_back.error().message);
  return true;
}

}  // namespace

base::Result<bool> attachment_replay_recipe(CapturedAttachment& attachment, const values::Recipe& recipe) {
  if (recipe.context()) return base::fail(mismatch("unreplayable connection context: " + *recipe.context()));
  if (recipe.outcomes()) {
    const std::vector<StatementPredicate>& outcomes = *recipe.outcomes();
    // The whole list is scanned up front: if only statement 4 is NonReplayable, statements 0 to 3
    // do not run either.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (std::holds_alternative<StatementPredicate::NonReplayable>(outcomes[i].value))
        return base::fail(mismatch("statement " + std::to_string(i) + ": expected=" +
                                   sqlite::statement_predicate_text(outcomes[i]) + "; actual=not executed"));
    }
  }

  QV_TRY(prepare_settings(attachment, recipe));
  // From here on the connection runs with the recipe's settings, not the
  // application's: a later settle must not keep them as the application's.
  attachment.settings_current = false;

  // Every statement is decoded before the first one runs, so bad parameters in the third cannot
  // stop the replay with two already executed.
  std::vector<ExecutableStatement> statements;
  statements.reserve(recipe.statements().size());
  for (const values::RecipeStatement& statement : recipe.statements()) {
    QV_ASSIGN_OR_RETURN(values::SqlBindings bindings, values::decode_sql_bindings(statement.params.bytes()));
    statements.push_back({statement.sql, std::move(bindings)});
  }

  const std::string& transaction_id = recipe.transaction_id();
  if (!values::parse_transaction_id_bytes(base::as_bytes(transaction_id)))
    return base::fail(ErrorKind::Integrity, "replay transaction ID is invalid");
  if (!attachment_has_capture(attachment.capture))
    return base::fail(ErrorKind::ContractViolation, "durable replay requires captured SQLite I/O");
  // Arming comes after the last check that can refuse the recipe, so a refused recipe leaves no
  // transaction ID armed by this call.
  QV_TRY(detail::capture_bracket(attachment.capture)->arm_replay_transaction_id(transaction_id));

  // The result is passed on instead of being returned early, because close_transaction must also
  // run after a failure.
  base::Result<> ran = run_statements(attachment, recipe, statements);
  return close_transaction(attachment, std::move(ran));
}

}  // namespace quorvel::owner
