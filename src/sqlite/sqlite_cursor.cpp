// Read cursors; see sqlite_cursor.h.
#include "sqlite/sqlite_cursor.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_errors.h"
#include "sqlite/sqlite_execution.h"
#include "sqlite/sqlite_hooks.h"
#include "sqlite/sqlite_values.h"
#include "sqlite/column_batch.h"
#include "sqlite3.h"

namespace quorvel::sqlite {
namespace {

// The most rows a batch makes room for before its first row: the analytical scan
// asks for batches of DuckDB's vector size (2,048 rows).
constexpr std::uint64_t kReservedBatchRows = 4096;

}  // namespace

base::Result<SqliteReadCursor> sqlite_connection_open_read_cursor(SqliteConnection& connection,
                                                                  std::string_view sql,
                                                                  values::SqlBindings bindings) {
  QV_TRY(connection.check_owner_and_open());
  QV_TRY(refuse_vacuum(sql));
  QV_ASSIGN_OR_RETURN(PreparedStatement statement, sqlite_connection_prepare_single(connection, sql));
  // SQLite judges EXPLAIN by the statement it explains, so EXPLAIN INSERT counts as not read-only
  // although it writes nothing. The second test lets it through.
  if (sqlite3_stmt_readonly(statement.get()) == 0 && sqlite3_stmt_isexplain(statement.get()) == 0) {
    sqlite3_finalize(statement.take());
    return base::fail(base::ErrorKind::ContractViolation,
                      "read cursor requires a read-only SQLite statement");
  }
  SqliteReadCursor cursor;
  cursor.open_ = true;
  // The bindings live on the heap because the statement refers to their values without copying;
  // their address must stay the same when the cursor is moved to the caller.
  cursor.bindings_ = std::make_unique<values::SqlBindings>(std::move(bindings));
  cursor.statement_ = std::move(statement);
  // On a bind failure the cursor is dropped: its statement is finalized first,
  // then its bindings are released.
  QV_TRY(bind_statement_parameters(connection.handle(), cursor.statement_.get(), *cursor.bindings_));
  return cursor;
}

// Gives step_cursor its way to the cursor's private members: that template sits in an unnamed
// namespace, so the header cannot name it as a friend.
struct ReadCursorAccess {
  static bool& open(SqliteReadCursor& cursor) { return cursor.open_; }
  static PreparedStatement& statement(SqliteReadCursor& cursor) { return cursor.statement_; }
};

namespace {

// Steps the cursor until `full()` or the statement ends, handing each row to
// `add_row` (sqlite3_stmt* -> base::Result<>). Gives true when the statement ended
// (the cursor is then closed). A row conversion failure leaves the cursor open; a
// step failure closes it.
template <class AddRow, class Full>
base::Result<bool> step_cursor(SqliteConnection& connection, SqliteReadCursor& cursor, std::uint64_t max_rows,
                               AddRow add_row, Full full) {
  QV_TRY(connection.check_owner_and_open());
  // `full()` tests for equality after a row is added, so a limit of zero would never match and the
  // whole result would be read.
  if (max_rows == 0) {
    return base::fail(base::ErrorKind::ContractViolation, "read cursor batch size must be positive");
  }
  if (!ReadCursorAccess::open(cursor)) {
    return base::fail(base::ErrorKind::StorageUnavailable, "SQLite read cursor is closed");
  }
  // Drops an error left by earlier work, so that one found after stepping belongs to this request.
  clear_stored_hook_error(connection.hooks());
  sqlite3* handle = connection.handle();
  for (;;) {
    const int rc = sqlite3_step(ReadCursorAccess::statement(cursor).get());
    if (rc == SQLITE_ROW) {
      // On failure this returns with the statement still positioned on the bad row; the next
      // request steps past it and goes on with the following row.
      QV_TRY(add_row(ReadCursorAccess::statement(cursor).get()));
      // Fullness is tested without looking ahead. With 3 rows and a limit of 3, this request gives
      // false and the next one gives no rows and true.
      if (full()) return false;
      continue;
    }
    if (rc == SQLITE_DONE) {
      // Marked closed before finalizing, so each return below leaves a closed cursor even when it
      // reports an error.
      ReadCursorAccess::open(cursor) = false;
      const int finalized = sqlite3_finalize(ReadCursorAccess::statement(cursor).take());
      std::optional<base::RuntimeError> finalize_failure;
      if (finalized != SQLITE_OK) {
        finalize_failure = runtime_error_from_sqlite(handle, "finalize statement", finalized);
      }
      // A stored hook error wins over a finalize failure, and taking it also keeps it from
      // reaching a later request.
      if (auto hook_error = take_stored_hook_error(connection.hooks())) {
        return base::fail(std::move(*hook_error));
      }
      if (finalize_failure) return base::fail(std::move(*finalize_failure));
      return true;
    }
    // Built before the finalize, which can change the handle's error state. The finalize result is
    // ignored because it would only repeat this step failure.
    base::RuntimeError failure = runtime_error_from_sqlite(handle, "read SQLite cursor", rc);
    ReadCursorAccess::open(cursor) = false;
    sqlite3_finalize(ReadCursorAccess::statement(cursor).take());
    if (auto hook_error = take_stored_hook_error(connection.hooks())) {
      return base::fail(std::move(*hook_error));
    }
    return base::fail(std::move(failure));
  }
}

}  // namespace

base::Result<ReadBatch> sqlite_read_cursor_next_batch(SqliteConnection& connection,
                                                      SqliteReadCursor& cursor,
                                                      std::uint64_t max_rows) {
  ReadBatch batch;
  // A batch usually fills up: room for it at once instead of regrowing row by row.
  if (max_rows > 0 && cursor.open_) {
    // The cap keeps a huge limit from reserving memory for rows that may not exist: a limit of 100
    // reserves 100, a limit of 1,000,000 reserves 4096 and grows as needed.
    batch.rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_rows, kReservedBatchRows)));
  }
  QV_ASSIGN_OR_RETURN(
      batch.done,
      step_cursor(
          connection, cursor, max_rows,
          [&](sqlite3_stmt* statement) -> base::Result<> {
            QV_ASSIGN_OR_RETURN(auto row, read_row_values(statement));
            batch.rows.push_back(std::move(row));
            return {};
          },
          [&] { return batch.rows.size() == max_rows; }));
  return batch;
}

base::Result<bool> sqlite_read_cursor_next_columns(SqliteConnection& connection, SqliteReadCursor& cursor,
                                                   std::uint64_t max_rows, ColumnBatch& batch) {
  if (max_rows > kMaxColumnBatchRows) {
    return base::fail(base::ErrorKind::ContractViolation, "read cursor column batch is limited to 65536 rows");
  }
  // step_cursor makes the same check, but the column count below already reads the statement, so
  // it is needed here too.
  QV_TRY(connection.check_owner_and_open());
  // A closed cursor or zero limit skips the reset and leaves the batch as it was; step_cursor then
  // reports the error.
  if (cursor.open_ && max_rows > 0) {
    const int columns = sqlite3_column_count(cursor.statement_.get());
    if (columns < 0) return base::fail(base::ErrorKind::InternalFailure, "negative SQLite column count");
    batch.reset(static_cast<std::size_t>(columns), static_cast<std::size_t>(max_rows));
  }
  return step_cursor(
      connection, cursor, max_rows, [&](sqlite3_stmt* statement) { return write_row_columns(statement, batch); },
      [&] { return batch.rows() == max_rows; });
}

base::Result<> sqlite_read_cursor_close(SqliteReadCursor cursor) {
  base::Result<> result;
  // A cursor that reached its end or failed a step was already finalized, so only its bindings are
  // left to release.
  if (cursor.open_) {
    cursor.open_ = false;
    // The handle is fetched while the statement is still held, since the error text needs it after
    // the finalize.
    sqlite3* handle = cursor.statement_.handle();
    const int finalized = sqlite3_finalize(cursor.statement_.take());
    if (finalized != SQLITE_OK) {
      result = base::fail(runtime_error_from_sqlite(handle, "finalize statement", finalized));
    }
  }
  // Released only after the finalize, because the statement refers to these values until then.
  cursor.bindings_.reset();
  return result;
}

}  // namespace quorvel::sqlite
