/*
 * Executes and inspects single SQL statements on a connection owner and works out whether an
 * execution left a change behind. An execution takes a mark of the commit count, runs the
 * statement and compares, all in one job; the mark comes from the registered capture's counter or,
 * without one, from the branch outbox. The same findings shape the error text, so a caller learns
 * when a failed statement has nevertheless taken effect. Inspections share inspection_job, which
 * brings the attachment up before a capture-specific preparation looks at the SQL.
 */
#include "owner/owner_statement_calls.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/sync_point.h"
#include "branch/branch_access.h"
#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/owner_errors.h"
#include "sqlite/captured_execution.h"
#include "sqlite/metadata_preparation.h"
#include "sqlite/row_sink.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

// The branch access of the attachment's way to the branch; null when the way has
// no branch to offer.
branch::BranchAccess* outbox_route(AttachmentCapture& capture) {
  if (auto* direct = std::get_if<DirectBranchCapture>(&capture)) return &direct->access;
  // A held capture can have lost its owner; the null then becomes the released() error in
  // branch_outbox_length.
  if (auto* held = std::get_if<OwnerBranchCapture>(&capture)) return held->owner ? &held->owner->access : nullptr;
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture))
    return &rollback->context().capture().branch_access();
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) return &wal->context().capture().branch;
  return nullptr;
}

// Picks between the two questions that share the dispatch in inspect.
enum class Inspection { kInfo, kMetadata };

// Needs an open connection, which inspection_job has checked before calling back. With a
// registered VFS the preparation also gets access to the capture's context, through a wrapper that
// lives only for this call; other captures ask the connection directly.
base::Result<sqlite::StatementInspection> inspect(ConnectionState& state, const std::string& sql, Inspection kind) {
  sqlite::SqliteConnection& connection = *state.attachment.sqlite;
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&state.attachment.capture)) {
    sqlite::RegisteredCaptureVfsAccess context(rollback->context());
    return kind == Inspection::kInfo ? sqlite::metadata_preparation_info_rollback(connection, &context, sql)
                                     : sqlite::metadata_preparation_metadata_rollback(connection, &context, sql);
  }
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&state.attachment.capture)) {
    sqlite::RegisteredCaptureVfsAccess context(wal->context());
    return kind == Inspection::kInfo ? sqlite::metadata_preparation_info_wal(connection, &context, sql)
                                     : sqlite::metadata_preparation_metadata_wal(connection, &context, sql);
  }
  return kind == Inspection::kInfo ? sqlite::sqlite_connection_statement_info(connection, sql)
                                   : sqlite::sqlite_connection_statement_metadata(connection, sql);
}

// Follows the same three routes as inspect and has the same need for an open connection. The
// capture routes take bindings, but there is only SQL text here, so they get an empty positional
// set.
base::Result<bool> inspect_readonly(ConnectionState& state, const std::string& sql) {
  sqlite::SqliteConnection& connection = *state.attachment.sqlite;
  const values::SqlBindings none = values::SqlBindings::positional();
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&state.attachment.capture)) {
    sqlite::RegisteredCaptureVfsAccess context(rollback->context());
    return sqlite::metadata_preparation_readonly_rollback(connection, &context, sql, none);
  }
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&state.attachment.capture)) {
    sqlite::RegisteredCaptureVfsAccess context(wal->context());
    return sqlite::metadata_preparation_readonly_wal(connection, &context, sql, none);
  }
  return sqlite::sqlite_connection_statement_readonly(connection, sql);
}

// The inspection job: guard, materialize, wake, the inspection (or "SQLite is not
// attached"), flush. The inspection's error wins over the flush's.
template <class Inspect>
auto inspection_job(ConnectionState& state, Inspect run) -> std::invoke_result_t<Inspect&> {
  using R = std::invoke_result_t<Inspect&>;
  // Placed before materializing, so an ambiguous installation is refused before the attachment is
  // brought up.
  if (auto checked = check_prefetch_installation_unambiguous(state.attachment); !checked)
    return R(base::fail(std::move(checked).error()));
  // A connection may not have been opened yet; this step has to precede the test of the SQLite
  // pointer below.
  if (auto materialized = materialize_attachment(state.attachment); !materialized)
    return R(base::fail(std::move(materialized).error()));
  if (auto woken = attachment_prefetch_wake(state.attachment.capture); !woken)
    return R(base::fail(std::move(woken).error()));
  // The callbacks dereference the connection without testing it and rely on this check.
  R result = state.attachment.sqlite ? run()
                                     : R(base::fail(ErrorKind::ContractViolation, "SQLite is not attached"));
  // Runs even if the inspection failed, so the prefetch woken above is flushed on both outcomes.
  // The early returns before this point skip it.
  base::Result<> flushed = attachment_prefetch_flush(state.attachment.capture);
  if (result && !flushed) return R(base::fail(std::move(flushed).error()));
  return result;
}

// SQLite's count of changed rows while the connection is inside a transaction;
// none outside one or without an open SQLite connection.
std::optional<std::int64_t> open_transaction_changes(ConnectionState& state) {
  if (!state.attachment.sqlite) return std::nullopt;
  const sqlite::SqliteConnection& connection = *state.attachment.sqlite;
  // A failed query here counts as having no figure. The figure only refines the report on a
  // statement, so it must not replace the statement's own result.
  const base::Result<bool> open = sqlite::sqlite_connection_in_transaction(connection);
  if (!open || !*open) return std::nullopt;
  const base::Result<std::int64_t> total = sqlite::sqlite_connection_total_changes(connection);
  if (!total) return std::nullopt;
  return *total;
}

}  // namespace

// Edits only the message, so the error's kind survives. With "statement", committed, "rows" and
// the message "disk full", the text becomes "statement was committed but its rows could not be
// returned: disk full". With nothing kept, the error passes through unchanged.
base::RuntimeError kept_change_error(std::string_view what, KeptChange kept, std::string_view result,
                                     base::RuntimeError error) {
  if (kept == KeptChange::none) return error;
  const std::string_view done =
      kept == KeptChange::committed ? " was committed" : " was executed in the open transaction";
  error.message = std::string(what) + std::string(done) + " but its " + std::string(result) +
                  " could not be returned: " + error.message;
  return error;
}

// Compares the growth of the outbox with the commits that attaching added itself. Outbox 2 to 3
// with an unchanged attach count gives 1 > 0, a commit of the call's own. Outbox 0 to 1 with the
// attach count also going from 0 to 1 gives 1 > 1, so none.
bool local_commit_created(std::uint64_t outbox_before, std::uint64_t outbox_after, std::uint64_t commits_before,
                          std::uint64_t commits_now) {
  // The counts are unsigned: an outbox that shrank from 3 to 1 during the call must count as no
  // growth, where a bare subtraction would wrap to a huge number.
  const std::uint64_t grown = outbox_after > outbox_before ? outbox_after - outbox_before : 0;
  const std::uint64_t attached = commits_now > commits_before ? commits_now - commits_before : 0;
  return grown > attached;
}

// An error of another kind than Sqlite means the rows were lost on the way back and gets that
// wording; an SQLite error is reported as such. The kind is kept in both cases.
base::RuntimeError committed_call_error(std::string_view what, base::RuntimeError error) {
  if (error.kind != ErrorKind::Sqlite) return kept_change_error(what, KeptChange::committed, "rows", std::move(error));
  error.message = std::string(what) + " was committed but SQLite reported an error: " + error.message;
  return error;
}

base::Result<std::uint64_t> branch_outbox_length(ConnectionState& state) {
  branch::BranchAccess* access = outbox_route(state.attachment.capture);
  if (access == nullptr) return base::fail(released());
  return branch::branch_front_outbox_length(*access);
}

namespace {

// The commit count of a registered capture, with the capture as its source.
std::optional<LocalCommitMark> capture_commit_count(ConnectionState& state) {
  // The capture's address goes into the mark as an identity, so a later reading can tell whether
  // it comes from the same counter. WAL and rollback captures count under different names, but
  // both feed the same field.
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&state.attachment.capture)) {
    capture::WalCapture& capture = wal->context().capture();
    return LocalCommitMark{&capture, capture.counters.committed_transaction,
                           state.attachment.materialization_commit_count};
  }
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&state.attachment.capture)) {
    capture::RollbackCapture& capture = rollback->context().capture();
    return LocalCommitMark{&capture, capture.counters().promoted_commit,
                           state.attachment.materialization_commit_count};
  }
  return std::nullopt;
}

}  // namespace

// A null capture in the mark says that its count is an outbox length; local_commit_created_since
// chooses its comparison by that. The attach count is recorded in both forms.
base::Result<LocalCommitMark> local_commit_mark(ConnectionState& state) {
  if (auto counted = capture_commit_count(state)) return *counted;
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, branch_outbox_length(state));
  return LocalCommitMark{nullptr, length, state.attachment.materialization_commit_count};
}

// The mark decides the method, not the capture found now: a mark taken from the outbox is compared
// with the outbox even if a capture has been registered in between.
base::Result<bool> local_commit_created_since(ConnectionState& state, const LocalCommitMark& before) {
  if (before.capture != nullptr) {
    // The bootstrap of a new database commits through a capture of its own, so a
    // capture's count holds only the connection's own commits.
    const std::optional<LocalCommitMark> now = capture_commit_count(state);
    if (!now) return false;  // the capture was released: it stored nothing more
    // A different capture started its own count after the mark, so the old figure is no baseline.
    // From a mark of 5, the same capture at 6 means a commit and at 5 none, while a new capture at
    // 1 means a commit although 1 is below 5.
    if (now->capture != before.capture) return now->count > 0;
    return now->count > before.count;
  }
  // Commits made by attaching during the call also lengthen the outbox, so their number is passed
  // along to be discounted.
  QV_ASSIGN_OR_RETURN(const std::uint64_t after, branch_outbox_length(state));
  return local_commit_created(before.count, after, before.attached,
                              state.attachment.materialization_commit_count);
}

// Enters the session call itself and holds the scope until the reply has arrived.
base::Result<StatementExecution> owner_submit_statement_execute(ConnectionOwner& owner, std::string sql,
                                                                values::SqlBindings bindings) {
  QV_ASSIGN_OR_RETURN(const SessionCallScope call, connection_owner_enter_call(owner));
  return owner_submit_statement_execute(owner, call, std::move(sql), std::move(bindings));
}

// For callers already inside a session call: their scope is used and no second one is entered.
base::Result<StatementExecution> owner_submit_statement_execute(ConnectionOwner& owner, const SessionCallScope& call,
                                                                std::string sql, values::SqlBindings bindings) {
  return connection_owner_call(
      owner, call,
      [sql = std::move(sql), bindings = std::move(bindings)](ConnectionState& state) -> base::Result<StatementExecution> {
        QV_SYNC_POINT("owner_statement_execute:job");
        // Must precede the execution; if the mark cannot be taken, the statement is not run.
        QV_ASSIGN_OR_RETURN(const LocalCommitMark before, local_commit_mark(state));
        // Has a value only if a transaction was already open, so a statement that opens one is not
        // reported as an open change.
        const std::optional<std::int64_t> changes_before = open_transaction_changes(state);
        sqlite::EncodedRowsSink encoded;
        base::Result<values::SqlRows> rows = attachment_execute_captured(state.attachment, sql, bindings, &encoded);
        base::Result<bool> after = local_commit_created_since(state, before);
        // An unreadable count is treated as no commit here, which governs the error wording; the
        // success path at the end makes the opposite choice.
        const bool created = after && *after;
        const std::optional<std::int64_t> changes_after =
            changes_before ? open_transaction_changes(state) : std::nullopt;
        // A change total going from 10 to 13 inside a transaction that stays open is an open
        // change. If the statement ended the transaction, the second figure is missing and this is
        // false. A second figure exists only where there was a first, so both can be dereferenced.
        const bool open_change = !created && changes_after && *changes_after != *changes_before;
        if (!rows) {
          // A statement can change the database and still fail afterwards (SQLite
          // reported an error after the commit was durable, or its returned rows
          // could not be read): say so, so the caller does not run it again.
          if (created) return base::fail(committed_call_error("statement", std::move(rows).error()));
          // The committed case has already returned, hence the fixed false; what remains is a
          // change in the open transaction or none.
          return base::fail(kept_change_error("statement", kept_change_of(false, open_change), "rows",
                                              std::move(rows).error()));
        }
        // The statement succeeded; failing to read the outbox afterwards must not turn
        // that into an error. The commit is then assumed, which at worst wakes
        // synchronisation once for nothing.
        return StatementExecution{std::move(encoded).take(), after ? created : true, open_change};
      });
}

// The job owns the SQL text. The inner callback borrows the text and the state by reference, which
// holds because inspection_job calls it before returning.
base::Result<sqlite::StatementInspection> owner_submit_statement_info(ConnectionOwner& owner, std::string sql) {
  return connection_owner_call(owner, [sql = std::move(sql)](ConnectionState& state) {
    return inspection_job(state, [&] { return inspect(state, sql, Inspection::kInfo); });
  });
}

base::Result<sqlite::StatementInspection> owner_submit_statement_metadata(ConnectionOwner& owner, std::string sql) {
  return connection_owner_call(owner, [sql = std::move(sql)](ConnectionState& state) {
    return inspection_job(state, [&] { return inspect(state, sql, Inspection::kMetadata); });
  });
}

// Asks the connection directly whatever the capture, unlike the other inspections, which pass a
// registered capture's context along.
base::Result<std::optional<sqlite::StatementPragma>> owner_submit_statement_pragma(ConnectionOwner& owner,
                                                                                  std::string sql) {
  return connection_owner_call(owner, [sql = std::move(sql)](ConnectionState& state) {
    return inspection_job(state,
                          [&] { return sqlite::sqlite_connection_statement_pragma(*state.attachment.sqlite, sql); });
  });
}

// Goes through inspection_job like the others, so even this yes-or-no question can materialize the
// attachment.
base::Result<bool> owner_submit_statement_readonly(ConnectionOwner& owner, std::string sql) {
  return connection_owner_call(owner, [sql = std::move(sql)](ConnectionState& state) {
    return inspection_job(state, [&] { return inspect_readonly(state, sql); });
  });
}

}  // namespace quorvel::owner
