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
  if (sqlite3_stmt_readonly(statement.get()) == 0 && sqlite3_stmt_isexplain(statement.get()) == 0) {
    sqlite3_finalize(statement.take());
    return base::fail(base::ErrorKind::ContractViolation,
                      "read cursor requires a read-only SQLite statement");
  }
  SqliteReadCursor cursor;
  cursor.open_ = true;
  cursor.bindings_ = std::make_unique<values::SqlBindings>(std::move(bindings));
  cursor.statement_ = std::move(statement);
  // On a bind failure the cursor is dropped: its statement is finalized first,
  // then its bindings are released.
  QV_TRY(bind_statement_parameters(connection.handle(), cursor.statement_.get(), *cursor.bindings_));
  return cursor;
}

base::Result<ReadBatch> sqlite_read_cursor_next_batch(SqliteConnection& connection,
                                                      SqliteReadCursor& cursor,
                                                      std::uint64_t max_rows) {
  QV_TRY(connection.check_owner_and_open());
  if (max_rows == 0) {
    return base::fail(base::ErrorKind::ContractViolation, "read cursor batch size must be positive");
  }
  if (!cursor.open_) {
    return base::fail(base::ErrorKind::StorageUnavailable, "SQLite read cursor is closed");
  }
  clear_stored_hook_error(connection.hooks());
  sqlite3* handle = connection.handle();
  ReadBatch batch;
  // A batch usually fills up: room for it at once instead of regrowing row by row.
  batch.rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_rows, kReservedBatchRows)));
  for (;;) {
    const int rc = sqlite3_step(cursor.statement_.get());
    if (rc == SQLITE_ROW) {
      QV_ASSIGN_OR_RETURN(auto row, read_row_values(cursor.statement_.get()));
      batch.rows.push_back(std::move(row));
      if (batch.rows.size() == max_rows) return batch;
      continue;
    }
    if (rc == SQLITE_DONE) {
      cursor.open_ = false;
      const int finalized = sqlite3_finalize(cursor.statement_.take());
      std::optional<base::RuntimeError> finalize_failure;
      if (finalized != SQLITE_OK) {
        finalize_failure = runtime_error_from_sqlite(handle, "finalize statement", finalized);
      }
      if (auto hook_error = take_stored_hook_error(connection.hooks())) {
        return base::fail(std::move(*hook_error));
      }
      if (finalize_failure) return base::fail(std::move(*finalize_failure));
      batch.done = true;
      return batch;
    }
    base::RuntimeError failure = runtime_error_from_sqlite(handle, "read SQLite cursor", rc);
    cursor.open_ = false;
    sqlite3_finalize(cursor.statement_.take());
    if (auto hook_error = take_stored_hook_error(connection.hooks())) {
      return base::fail(std::move(*hook_error));
    }
    return base::fail(std::move(failure));
  }
}

base::Result<> sqlite_read_cursor_close(SqliteReadCursor cursor) {
  base::Result<> result;
  if (cursor.open_) {
    cursor.open_ = false;
    sqlite3* handle = cursor.statement_.handle();
    const int finalized = sqlite3_finalize(cursor.statement_.take());
    if (finalized != SQLITE_OK) {
      result = base::fail(runtime_error_from_sqlite(handle, "finalize statement", finalized));
    }
  }
  cursor.bindings_.reset();
  return result;
}

}  // namespace quorvel::sqlite
