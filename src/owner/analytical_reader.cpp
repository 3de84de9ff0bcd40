// The analytical reader's jobs; see analytical_reader.h.
#include "owner/analytical_reader.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "owner/connection_initializer.h"
#include "owner/owner_errors.h"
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

// The checks of a batch request before its cursor is looked up: the batch size, the
// capture profile (any stale capture error is discarded), an open connection.
base::Result<> check_batch_request(ConnectionState& state, std::uint64_t batch_size) {
  CapturedAttachment& attachment = state.attachment;
  if (batch_size == 0 || batch_size > kAnalyticalBatchRowLimit) {
    return base::fail(ErrorKind::ContractViolation, "analytical batch size must be between 1 and 65536");
  }
  if (!attachment_has_capture(attachment.capture)) return base::fail(no_capture_profile());
  QV_TRY(attachment_clear_capture_error(attachment.capture));
  if (connection_closed(attachment)) return base::fail(reader_closed());
  return {};
}

// Reads one batch of a cursor in columns: the cursor leaves the table while SQLite
// steps, and goes back unless it is exhausted or something failed. A failure of
// the capture or of the pin wins over the read's own error.
base::Result<AnalyticalColumns> read_columns(ConnectionState& state, std::uint64_t identity,
                                             std::uint64_t batch_size, sqlite::ColumnBatch buffer);

// Queues the read-ahead of cursor `identity` as maintenance work of the owner;
// false when the owner's handle is gone or refuses it.
bool submit_read_ahead(ConnectionState& state, std::uint64_t identity);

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
  QV_TRY(check_batch_request(state, batch_size));
  if (state.analytical_read_ahead.contains(identity)) {
    return base::fail(ErrorKind::ContractViolation, "analytical cursor is read in columns");
  }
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

base::Result<AnalyticalColumns> analytical_cursor_next_columns(ConnectionState& state, std::uint64_t identity,
                                                               std::uint64_t batch_size, sqlite::ColumnBatch buffer) {
  QV_TRY(check_batch_request(state, batch_size));
  auto found = state.analytical_read_ahead.find(identity);
  // A refusal, like the checks above, leaves the cursor and what was read ahead.
  if (found != state.analytical_read_ahead.end() && found->second.batch_size != batch_size) {
    return base::fail(ErrorKind::ContractViolation, "analytical column batches of one cursor keep one size");
  }
  base::Result<AnalyticalColumns> result = [&]() -> base::Result<AnalyticalColumns> {
    auto ahead = found;
    if (ahead == state.analytical_read_ahead.end()) return read_columns(state, identity, batch_size, std::move(buffer));
    if (!ahead->second.ready) {
      // The read-ahead has not run yet (this request overtook it in the queue).
      return read_columns(state, identity, batch_size, std::move(buffer));
    }
    base::Result<AnalyticalColumns> ready = std::move(*ahead->second.ready);
    ahead->second.ready.reset();
    ahead->second.spare = std::move(buffer);
    return ready;
  }();
  if (!result || result->exhausted) {
    // The cursor left the table; nothing more is read ahead for it.
    state.analytical_read_ahead.erase(identity);
    return result;
  }
  AnalyticalReadAhead& ahead = state.analytical_read_ahead[identity];
  ahead.batch_size = batch_size;
  if (!ahead.queued) {
    // Without a handle to queue on (the owner is going away) nothing is read ahead;
    // the next request reads for itself.
    if (submit_read_ahead(state, identity)) ahead.queued = true;
  }
  return result;
}

base::Result<> analytical_cursor_finalize(ConnectionState& state, std::uint64_t identity) {
  state.analytical_read_ahead.erase(identity);
  auto entry = state.attachment.read_cursors.extract(identity);
  if (entry.empty()) return {};
  return sqlite::sqlite_read_cursor_close(std::move(entry.mapped()));
}

base::Result<> cleanup_analytical_reader(ConnectionState& state) {
  if (!state.read_only) return base::fail(not_read_only());
  CapturedAttachment& attachment = state.attachment;
  state.analytical_read_ahead.clear();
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

namespace {

base::Result<AnalyticalColumns> read_columns(ConnectionState& state, std::uint64_t identity,
                                             std::uint64_t batch_size, sqlite::ColumnBatch buffer) {
  CapturedAttachment& attachment = state.attachment;
  auto entry = attachment.read_cursors.extract(identity);
  if (entry.empty()) return base::fail(cursor_closed());
  sqlite::SqliteReadCursor cursor = std::move(entry.mapped());
  base::Result<bool> done = sqlite::sqlite_read_cursor_next_columns(*attachment.sqlite, cursor, batch_size, buffer);
  base::Result<> checks = attachment_require_capture(attachment);
  keep_first(checks, ensure_analytical_snapshot_pinned(state));
  if (!checks || !done || *done) {
    discard_cursor(std::move(cursor));
    if (!checks) return base::fail(std::move(checks).error());
    if (!done) return base::fail(std::move(done).error());
    return AnalyticalColumns{std::move(buffer), true};
  }
  auto [place, inserted] = attachment.read_cursors.try_emplace(identity, std::move(cursor));
  if (!inserted) {
    discard_cursor(std::move(cursor));
    return base::fail(ErrorKind::InternalFailure, "active analytical cursor identity was reused");
  }
  return AnalyticalColumns{std::move(buffer), false};
}

// The read-ahead job: reads the cursor's next batch into the spare buffer and keeps
// it (or its failure) for the next request. Nothing is read when the batch is
// already there, the cursor is gone, or a request's own checks would refuse the
// read; that request then meets the refusal itself.
void run_read_ahead(ConnectionState& state, std::uint64_t identity) {
  auto ahead = state.analytical_read_ahead.find(identity);
  if (ahead == state.analytical_read_ahead.end()) return;
  ahead->second.queued = false;
  if (ahead->second.ready) return;
  if (!state.attachment.read_cursors.contains(identity)) {
    state.analytical_read_ahead.erase(ahead);
    return;
  }
  if (!check_batch_request(state, ahead->second.batch_size)) return;
  ahead->second.ready.emplace(
      read_columns(state, identity, ahead->second.batch_size, std::move(ahead->second.spare)));
}

bool submit_read_ahead(ConnectionState& state, std::uint64_t identity) {
  std::shared_ptr<ConnectionOwner> owner = state.self.lock();
  if (!owner) return false;
  return owner
      ->submit_maintenance([identity](ConnectionOwnerState& owned) { run_read_ahead(*owned, identity); })
      .has_value();
}

}  // namespace

}  // namespace quorvel::owner
