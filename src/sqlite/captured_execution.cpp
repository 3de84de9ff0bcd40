// Captured statement execution; see captured_execution.h.
#include "sqlite/captured_execution.h"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "capture/recipe_recording.h"
#include "sqlite/managed_transactions.h"
#include "sqlite/sqlite_authorizer.h"
#include "sqlite/sqlite_hooks.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::sqlite {
namespace {

using values::StatementPredicate;

constexpr std::string_view kGuardReason = "replay commit guard rejected a nonterminal commit";
constexpr std::string_view kUnsupportedReason = "unsupported execution phase, error, or transaction state";

bool has_failure_text(const SqliteConnection& connection, FailurePhase phase) {
  return connection.statement().failure_texts[static_cast<std::size_t>(phase)].has_value();
}

void keep_first(std::optional<base::RuntimeError>& held, base::Result<> result) {
  if (!result && !held) held = std::move(result).error();
}

base::Result<> execute_with_capture(CaptureProfile profile, SqliteConnection& connection, std::string_view sql,
                                    const values::SqlBindings& bindings, CaptureExecutionContext& context,
                                    RowSink& rows) {
  auto executed = profile == CaptureProfile::Wal
                      ? sqlite_connection_execute_wal(connection, sql, bindings, context, &rows)
                      : sqlite_connection_execute_rollback(connection, sql, bindings, context, &rows);
  if (!executed) return base::fail(std::move(executed).error());
  return {};
}

base::Result<> rollback_open_by_profile(CaptureProfile profile, SqliteConnection& connection,
                                        CaptureVfsAccess* context) {
  return profile == CaptureProfile::Wal ? wal_rollback_open_transaction(connection, context)
                                        : rollback_rollback_open_transaction(connection, context);
}

// Takes the failed statement back out of the recipe. The recorded statement was
// moved into the recipe, so the one compared with its latest entry is built again
// from the same SQL and bindings (their encoding is a function of them): only the
// rare failure paths pay for a second copy.
base::Result<> drop_recorded_statement(capture::CaptureBracket& capture, std::string_view sql,
                                       const values::SqlBindings& bindings) {
  capture::CapturedStatement statement{std::string(sql), {}};
  QV_ASSIGN_OR_RETURN(statement.params, values::encode_sql_bindings(bindings));
  return capture.drop_failed_statement(statement);
}

// Tells the sparse reader about a statement handed to the prefetch runtime. Its
// failure is dropped: prefetch only speeds reads up, and by now the statement has
// run (and may have become a durable local commit), so the failure must neither
// replace the statement's result nor mark the connection as unreplayable.
void notify_prefetch(CaptureVfsAccess& context, const CaptureExecutionContext& execution) {
  if (!execution.record_handed) return;
  const bool wrote = execution.statement_readonly.has_value() && !*execution.statement_readonly;
  (void)context.notify_sparse_reader(wrote);
}

// A COMMIT refused because the bracket is rollback-only: the COMMIT leaves the
// recipe, SQLite's transaction is rolled back and the bracket ended.
base::Result<> finish_refused_commit(CaptureProfile profile, SqliteConnection& connection,
                                     CaptureVfsAccess& context, capture::CaptureBracket& capture,
                                     std::string_view sql, const values::SqlBindings& bindings,
                                     const CaptureExecutionContext& execution, base::Result<> executed,
                                                    std::optional<base::RuntimeError> stored_error,
                                                    bool durable) {
  std::optional<base::RuntimeError> drop_error;
  if (!durable) keep_first(drop_error, drop_recorded_statement(capture, sql, bindings));
  std::optional<base::RuntimeError> rollback_error;
  keep_first(rollback_error, rollback_open_by_profile(profile, connection, &context));
  notify_prefetch(context, execution);
  if (executed) return base::fail(rollback_only_commit_reached_error());
  if (stored_error) return base::fail(std::move(*stored_error));
  if (drop_error) return base::fail(std::move(*drop_error));
  if (rollback_error) return base::fail(std::move(*rollback_error));
  return executed;
}

// Completes (or takes back) the checked statement. Returns an error only for the
// failures that end the call at once (the in-transaction query or marking the
// bracket rollback-only after a failure); a completion failure is
// left in `bracket_error`.
base::Result<> complete_statement(SqliteConnection& connection, capture::CaptureBracket& capture,
                                  std::string_view sql, const values::SqlBindings& bindings,
                                  const base::Result<>& executed,
                                  const std::optional<base::RuntimeError>& stored_error, bool stored_faulted,
                                  bool durable, std::optional<base::RuntimeError>& bracket_error) {
  std::optional<std::string> failure_text;
  if (stored_error) {
    failure_text = "capture/storage failure: " + stored_error->message;
  } else {
    failure_text = describe_callback_failure(connection.statement().failure_texts);
  }
  const bool guard = connection.hooks().replay_commit_guard;
  const values::ExecutionObservation observation = connection.statement().observation;
  const bool sqlite_outcome = executed.has_value() || executed.error().kind == base::ErrorKind::Sqlite;

  std::optional<StatementPredicate> outcome;
  bool drop = false;
  if (capture::observation_has_replayable_code(observation) && !failure_text && sqlite_outcome && !guard) {
    outcome = StatementPredicate{StatementPredicate::Observed{observation}};
  } else {
    std::string reason;
    if (capture::observation_has_replayable_code(observation) && !failure_text && sqlite_outcome) {
      reason = std::string(kGuardReason);
    } else {
      reason = failure_text ? *failure_text : std::string(nonreplayable_reason(guard));
    }
    const bool context_changed = sqlite_connection_take_context_change(connection);
    if (!executed) {
      const bool callback_failure = has_failure_text(connection, FailurePhase::Callback) ||
                                    has_failure_text(connection, FailurePhase::ResultConversion) ||
                                    has_failure_text(connection, FailurePhase::Cleanup);
      if ((stored_error && stored_faulted) || (context_changed && !durable) || callback_failure) {
        std::optional<std::string>& stored_reason = connection.statement().context_change_reason;
        if (!stored_reason) stored_reason = reason;
      }
    }
    const bool busy = capture::observation_is_busy(observation) && !executed &&
                      executed.error().kind == base::ErrorKind::Sqlite && !failure_text && !guard;
    if (busy && !durable && !context_changed) {
      drop = true;
    } else {
      outcome = StatementPredicate{StatementPredicate::NonReplayable{observation, std::move(reason)}};
    }
  }

  if (durable) return {};
  if (drop) {
    keep_first(bracket_error, drop_recorded_statement(capture, sql, bindings));
  } else {
    keep_first(bracket_error, capture.complete_checked_statement(std::move(*outcome)));
  }
  if (stored_error || has_failure_text(connection, FailurePhase::Cleanup) || bracket_error) {
    QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite_connection_in_transaction(connection));
    if (in_transaction) QV_TRY(capture.mark_rollback_only());
  }
  return {};
}

// What the recipe receives for a statement: its SQL, its encoded bindings and, for
// checked recording, the connection's setting changes.
struct PreparedRecord {
  capture::CapturedStatement statement;
  std::vector<std::string> settings;
};

// Builds the statement's recipe entry. It only reads the connection and the
// bindings: a failed allocation here (the encoded bindings of a large blob are as
// large as the blob) changes nothing, so it ends this call alone with
// base::out_of_memory_error() and the connection, the capture and the branch stay
// as they were.
base::Result<PreparedRecord> prepare_record(const SqliteConnection& connection, std::string_view sql,
                                            const values::SqlBindings& bindings, StatementRecording recording) {
  try {
    PreparedRecord prepared{capture::CapturedStatement{std::string(sql), {}}, {}};
    QV_ASSIGN_OR_RETURN(prepared.statement.params, values::encode_sql_bindings(bindings));
    if (recording == StatementRecording::Checked) {
      for (SettingChange& change : sqlite_connection_setting_changes(connection))
        prepared.settings.push_back(std::move(change.text));
    }
    return prepared;
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
    return base::fail(base::out_of_memory_error());
  }
}

// Opens the bracket if SQLite is outside a transaction and records the statement,
// before SQLite sees it. A failed allocation while opening or recording may leave
// the bracket or its recorder half-updated (a slot without its statement), so it is
// undone before this call ends with base::out_of_memory_error(): a bracket opened
// here is discarded (SQLite has not started a transaction and nothing was
// written); in a bracket that was already open, the transaction is marked
// rollback-only, so its COMMIT is refused and only a ROLLBACK (which resets the
// recorder) ends it. Either way the next statement finds SQLite and the bracket in
// agreement. An error of the undo itself is returned instead.
base::Result<> record_before_execution(capture::CaptureBracket& capture, StatementRecording recording,
                                       PreparedRecord prepared, const std::optional<std::string>& context) {
  const bool opened_here = !capture.bracket_active();
  try {
    if (opened_here) QV_TRY(capture.begin_transaction_bracket());
    if (recording == StatementRecording::Legacy) return capture.record_statement(std::move(prepared.statement));
    return capture.record_checked_statement(std::move(prepared.statement), context, std::move(prepared.settings));
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
  }
  // Undone outside the handler, once the exception is gone.
  if (!opened_here) {
    QV_TRY(capture.mark_rollback_only());
  } else if (capture.bracket_active()) {
    QV_TRY(capture.end_bracket(false));
  }
  return base::fail(base::out_of_memory_error());
}

base::Result<> execute_captured_statement(CaptureProfile profile, SqliteConnection& connection,
                                          CaptureVfsAccess* context, std::string_view sql,
                                          const values::SqlBindings& bindings, StatementRecording recording,
                                          RowSink& rows) {
  QV_ASSIGN_OR_RETURN(capture::CaptureBracket* const capture, require_capture(profile, context));

  // SQLite and the bracket agree, the bracket is open and the
  // statement is in its recipe before SQLite sees it.
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite_connection_in_transaction(connection));
  if (in_transaction != capture->bracket_active()) {
    return base::fail(base::ErrorKind::InternalFailure, "SQLite transaction and capture bracket disagree");
  }
  QV_ASSIGN_OR_RETURN(PreparedRecord prepared, prepare_record(connection, sql, bindings, recording));
  QV_TRY(record_before_execution(*capture, recording, std::move(prepared),
                                 connection.statement().context_change_reason));

  // The statement's signals, a clean error slot, the rollback-only
  // mirror for the commit hook and the commit-refused flag.
  SqliteHookState& hooks = connection.hooks();
  capture->set_replay_prefix(hooks.replay_prefix);
  capture->set_rollback_signal(hooks.rollback_signal);
  capture->set_commit_signal(hooks.commit_signal);
  context->clear_capture_error();
  hooks.rollback_only_mirror = context->capture_rollback_only();
  const TransactionStatementKind kind = classify_transaction_statement(sql);
  const bool commit_refused = kind == TransactionStatementKind::Commit && context->capture_rollback_only();

  // The statement runs.
  CaptureExecutionContext execution;
  execution.capture = context;
  execution.prefetch_available = context->prefetch_available();
  execution.kind = kind;
  execution.rollback_only = commit_refused;
  base::Result<> executed = execute_with_capture(profile, connection, sql, bindings, execution, rows);

  // What the file layer and the capture saw.
  const bool fault_flag = context->capture_fault();
  std::optional<base::RuntimeError> stored_error = context->take_capture_error();
  const bool stored_faulted = stored_error.has_value() && fault_flag;
  const bool durable = capture->durable_commit_seen();

  if (commit_refused && connection.statement().bound) {
    return finish_refused_commit(profile, connection, *context, *capture, sql, bindings, execution,
                                 std::move(executed), std::move(stored_error), durable);
  }

  std::optional<base::RuntimeError> bracket_error;
  if (recording == StatementRecording::Checked) {
    QV_TRY(complete_statement(connection, *capture, sql, bindings, executed, stored_error, stored_faulted, durable,
                              bracket_error));
  }

  // End the bracket once SQLite has left its transaction (or the transaction is
  // already durable).
  if (durable) {
    keep_first(bracket_error, capture->end_bracket(true));
  } else if (auto still_open = sqlite_connection_in_transaction(connection); !still_open) {
    keep_first(bracket_error, base::Result<>(base::fail(std::move(still_open).error())));
  } else if (!*still_open) {
    const bool committed = executed.has_value() && kind != TransactionStatementKind::Rollback;
    keep_first(bracket_error, capture->end_bracket(committed));
  }

  notify_prefetch(*context, execution);

  if (stored_error) return base::fail(std::move(*stored_error));
  if (bracket_error) return base::fail(std::move(*bracket_error));
  return executed;
}

}  // namespace

base::Result<> CaptureVfsAccess::mark_rollback_only() {
  capture::CaptureBracket* bracket = capture();
  if (bracket == nullptr) {
    return base::fail(base::ErrorKind::InternalFailure, "capture VFS context has no capture");
  }
  return bracket->mark_rollback_only();
}

base::Result<values::SqlRows> wal_execute_captured_statement(SqliteConnection& connection,
                                                             CaptureVfsAccess* context, std::string_view sql,
                                                             const values::SqlBindings& bindings,
                                                             StatementRecording recording, RowSink* rows) {
  return run_into(rows, [&](RowSink& sink) {
    return execute_captured_statement(CaptureProfile::Wal, connection, context, sql, bindings, recording, sink);
  });
}

base::Result<values::SqlRows> rollback_execute_captured_statement(SqliteConnection& connection,
                                                                  CaptureVfsAccess* context,
                                                                  std::string_view sql,
                                                                  const values::SqlBindings& bindings,
                                                                  StatementRecording recording, RowSink* rows) {
  return run_into(rows, [&](RowSink& sink) {
    return execute_captured_statement(CaptureProfile::Rollback, connection, context, sql, bindings, recording,
                                      sink);
  });
}

StatementPrefetchRecord recorded_statement_new(std::string_view sql, bool readonly,
                                               const std::vector<std::string>& query_plan) {
  return StatementPrefetchRecord{std::string(sql), {}, query_plan, readonly};
}

std::string_view nonreplayable_reason(bool replay_commit_guard) {
  return replay_commit_guard ? kGuardReason : kUnsupportedReason;
}

base::RuntimeError rollback_only_commit_reached_error() {
  return base::make_error(base::ErrorKind::InternalFailure, "rollback-only commit reached SQLite unexpectedly");
}

base::RuntimeError missing_capture_context_error(CaptureProfile profile) {
  return base::make_error(base::ErrorKind::InternalFailure, profile == CaptureProfile::Wal
                                                                ? "registered WAL VFS retains its context"
                                                                : "registered rollback VFS retains its context");
}

base::Result<capture::CaptureBracket*> require_capture(CaptureProfile profile, CaptureVfsAccess* context) {
  capture::CaptureBracket* bracket = context == nullptr ? nullptr : context->capture();
  if (bracket == nullptr) return base::fail(missing_capture_context_error(profile));
  return bracket;
}

}  // namespace quorvel::sqlite
