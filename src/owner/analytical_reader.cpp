// The analytical reader's jobs; see analytical_reader.h.
#include "owner/analytical_reader.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "owner/connection_initializer.h"
#include "sqlite/sqlite_cursor.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

constexpr std::string_view kPinStatement = "BEGIN";
constexpr std::string_view kSnapshotRead = "SELECT count(*) FROM sqlite_schema";

base::RuntimeError not_read_only() {
  return base::make_error(ErrorKind::InternalFailure, "analytical reader is not read-only");
}
base::RuntimeError read_only_statements_only() {
  return base::make_error(ErrorKind::ReadOnlyRevision, "analytical reader accepts read-only statements only");
}
base::RuntimeError no_capture_profile() {
  return base::make_error(ErrorKind::InternalFailure, "analytical reader has no capture profile");
}
base::RuntimeError reader_closed() {
  return base::make_error(ErrorKind::StorageUnavailable, "analytical reader is closed");
}
base::RuntimeError cursor_closed() {
  return base::make_error(ErrorKind::StorageUnavailable, "analytical cursor is closed");
}

bool connection_closed(const CapturedAttachment& attachment) {
  return !attachment.sqlite || !attachment.sqlite->is_open();
}

bool transaction_control(std::string_view sql) {
  return sqlite::classify_transaction_statement(sql) != sqlite::TransactionStatementKind::Other;
}

// Keeps the first error of a sequence of steps that all run.
void keep_first(base::Result<>& kept, base::Result<> next) {
  if (kept && !next) kept = std::move(next);
}

// Takes a statement the reader ran back out of the bracket's recipe.
base::Result<> drop_from_recipe(CapturedAttachment& attachment, std::string_view sql,
                                const values::SqlBindings& bindings) {
  QV_ASSIGN_OR_RETURN(base::Bytes encoded, values::encode_sql_bindings(bindings));
  return attachment_drop_failed_statement(attachment.capture,
                                          capture::CapturedStatement{std::string(sql), std::move(encoded)});
}

// The checks a statement passes before it may run on a reader, after the refusals
// that differ between executing and opening a cursor: transaction control, the
// capture, a closed connection, then the inspection with the capture checked after
// it (a capture failure wins over the inspection's error) and the read-only verdict.
base::Result<> admit_read_statement(CapturedAttachment& attachment, std::string_view sql) {
  if (transaction_control(sql)) return base::fail(read_only_statements_only());
  if (!attachment_has_capture(attachment.capture)) return base::fail(no_capture_profile());
  QV_TRY(attachment_clear_capture_error(attachment.capture));
  if (connection_closed(attachment)) return base::fail(reader_closed());
  base::Result<sqlite::StatementInspection> inspected =
      sqlite::sqlite_connection_inspect_statement(*attachment.sqlite, sql, /*with_columns=*/false);
  QV_TRY(attachment_require_capture(attachment));
  if (!inspected) return base::fail(std::move(inspected).error());
  if (!inspected->readonly) return base::fail(read_only_statements_only());
  return {};
}

// Finalizes a cursor that left the table; its own error is of no interest to a
// caller that already has one to report.
void discard_cursor(sqlite::SqliteReadCursor cursor) { (void)sqlite::sqlite_read_cursor_close(std::move(cursor)); }

}  // namespace

base::Result<> attachment_require_capture(CapturedAttachment& attachment) {
  QV_ASSIGN_OR_RETURN(std::optional<base::RuntimeError> stored, attachment_take_capture_error(attachment.capture));
  if (stored) return base::fail(std::move(*stored));
  return {};
}

base::Result<> pin_analytical_reader(ConnectionState& state) {
  if (!state.read_only) return base::fail(not_read_only());
  CapturedAttachment& attachment = state.attachment;
  QV_TRY(attachment_check_local_sync_ready(attachment));
  const values::SqlBindings none = values::SqlBindings::positional();
  QV_TRY(attachment_execute_captured(attachment, kPinStatement, none));
  // The deferred transaction is the pin; it must never reach a recipe.
  QV_TRY(drop_from_recipe(attachment, kPinStatement, none));
  QV_TRY(analytical_reader_execute(state, kSnapshotRead, none));
  return {};
}

base::Result<values::SqlRows> analytical_reader_execute(ConnectionState& state, std::string_view sql,
                                                        const values::SqlBindings& bindings) {
  CapturedAttachment& attachment = state.attachment;
  if (!attachment.read_cursors.empty()) {
    return base::fail(ErrorKind::ContractViolation, "analytical reader cannot execute while its cursors are open");
  }
  QV_TRY(admit_read_statement(attachment, sql));
  QV_ASSIGN_OR_RETURN(values::SqlRows rows, attachment_execute_captured(attachment, sql, bindings));
  // The statement is in a recipe only while the bracket is open; a bracket that
  // ended with it (no pin held) took its recipe along, and the pin check says so.
  if (attachment_bracket_active(attachment.capture)) QV_TRY(drop_from_recipe(attachment, sql, bindings));
  if (connection_closed(attachment)) return base::fail(reader_closed());
  QV_TRY(ensure_analytical_snapshot_pinned(state));
  return rows;
}

base::Result<> ensure_analytical_snapshot_pinned(ConnectionState& state) {
  CapturedAttachment& attachment = state.attachment;
  if (connection_closed(attachment)) return base::fail(reader_closed());
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(*attachment.sqlite));
  if (!in_transaction || !attachment_bracket_active(attachment.capture)) {
    return base::fail(ErrorKind::InternalFailure, "analytical reader lost its pinned snapshot");
  }
  return {};
}

base::Result<std::uint64_t> open_analytical_cursor(ConnectionState& state, std::string_view sql,
                                                   values::SqlBindings bindings) {
  CapturedAttachment& attachment = state.attachment;
  if (attachment.read_cursors.size() >= kAnalyticalCursorLimit) {
    return base::fail(ErrorKind::ContractViolation, "analytical reader permits at most 64 open cursors");
  }
  QV_TRY(admit_read_statement(attachment, sql));
  QV_TRY(ensure_analytical_snapshot_pinned(state));
  QV_TRY(attachment_clear_capture_error(attachment.capture));
  if (connection_closed(attachment)) return base::fail(reader_closed());

  base::Result<sqlite::SqliteReadCursor> opened =
      sqlite::sqlite_connection_open_read_cursor(*attachment.sqlite, sql, std::move(bindings));
  if (base::Result<> captured = attachment_require_capture(attachment); !captured) {
    if (opened) discard_cursor(std::move(*opened));
    return base::fail(std::move(captured).error());
  }
  if (!opened) return base::fail(std::move(opened).error());

  if (state.next_analytical_cursor == std::numeric_limits<std::uint64_t>::max()) {
    discard_cursor(std::move(*opened));
    return base::fail(ErrorKind::InternalFailure, "analytical cursor identity space is exhausted");
  }
  const std::uint64_t identity = state.next_analytical_cursor++;
  auto [place, inserted] = attachment.read_cursors.try_emplace(identity, std::move(*opened));
  if (!inserted) {
    discard_cursor(std::move(*opened));
    return base::fail(ErrorKind::InternalFailure, "analytical cursor identity was reused");
  }
  return identity;
}

base::Result<AnalyticalBatch> analytical_cursor_next_batch(ConnectionState& state, std::uint64_t identity,
                                                           std::uint64_t batch_size) {
  CapturedAttachment& attachment = state.attachment;
  if (batch_size == 0 || batch_size > kAnalyticalBatchRowLimit) {
    return base::fail(ErrorKind::ContractViolation, "analytical batch size must be between 1 and 65536");
  }
  if (!attachment_has_capture(attachment.capture)) return base::fail(no_capture_profile());
  QV_TRY(attachment_clear_capture_error(attachment.capture));
  if (connection_closed(attachment)) return base::fail(reader_closed());
  auto entry = attachment.read_cursors.extract(identity);
  if (entry.empty()) return base::fail(cursor_closed());

  sqlite::SqliteReadCursor cursor = std::move(entry.mapped());
  base::Result<sqlite::ReadBatch> batch =
      sqlite::sqlite_read_cursor_next_batch(*attachment.sqlite, cursor, batch_size);
  base::Result<> captured = attachment_require_capture(attachment);
  base::Result<> pinned = ensure_analytical_snapshot_pinned(state);
  base::Result<> checks = std::move(captured);
  keep_first(checks, std::move(pinned));
  if (!checks || !batch || batch->done) {
    discard_cursor(std::move(cursor));
    if (!checks) return base::fail(std::move(checks).error());
    if (!batch) return base::fail(std::move(batch).error());
    return AnalyticalBatch{std::move(batch->rows), true};
  }
  auto [place, inserted] = attachment.read_cursors.try_emplace(identity, std::move(cursor));
  if (!inserted) {
    discard_cursor(std::move(cursor));
    return base::fail(ErrorKind::InternalFailure, "active analytical cursor identity was reused");
  }
  return AnalyticalBatch{std::move(batch->rows), false};
}

base::Result<> analytical_cursor_finalize(ConnectionState& state, std::uint64_t identity) {
  auto entry = state.attachment.read_cursors.extract(identity);
  if (entry.empty()) return {};
  return sqlite::sqlite_read_cursor_close(std::move(entry.mapped()));
}

base::Result<> cleanup_analytical_reader(ConnectionState& state) {
  if (!state.read_only) return base::fail(not_read_only());
  CapturedAttachment& attachment = state.attachment;
  base::Result<> kept = attachment_close_read_cursors(attachment);
  if (connection_closed(attachment)) {
    keep_first(kept, base::fail(reader_closed()));
  } else {
    keep_first(kept, attachment_rollback_open_transaction(*attachment.sqlite, attachment.capture));
  }
  base::Result<> cleared = attachment_clear_capture_error(attachment.capture);
  if (cleared) {
    keep_first(kept, attachment_check_local_sync_ready(attachment));
  } else {
    keep_first(kept, std::move(cleared));
  }
  return kept;
}

}  // namespace quorvel::owner
