// A read cursor runs one read-only statement step by step and hands its rows out in
// batches, so a caller can pull a large result without holding it whole.
//
// A cursor belongs to one connection and is used only on that connection's owner
// thread, one request at a time; several cursors of a connection may be open at
// once. It owns its statement while open and its bindings for its whole life (the
// values are bound without copying). It writes no observation of its own beyond
// the preparation's and does not reset the connection's per-statement state.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sqlite/sqlite_statement.h"
#include "values/sql_codec.h"

namespace quorvel::sqlite {

class SqliteConnection;
class ColumnBatch;
struct ReadBatch;

// The most rows one column batch holds.
inline constexpr std::uint64_t kMaxColumnBatchRows = 65'536;

class SqliteReadCursor {
 public:
  SqliteReadCursor() = default;
  SqliteReadCursor(SqliteReadCursor&&) noexcept = default;
  SqliteReadCursor& operator=(SqliteReadCursor&&) noexcept = default;

  // True from a successful open until the statement is finalized.
  bool is_open() const { return open_; }

 private:
  friend base::Result<SqliteReadCursor> sqlite_connection_open_read_cursor(
      SqliteConnection&, std::string_view, values::SqlBindings);
  friend base::Result<ReadBatch> sqlite_read_cursor_next_batch(SqliteConnection&,
                                                                      SqliteReadCursor&,
                                                                      std::uint64_t);
  friend base::Result<bool> sqlite_read_cursor_next_columns(SqliteConnection&, SqliteReadCursor&, std::uint64_t,
                                                            ColumnBatch&);
  friend base::Result<> sqlite_read_cursor_close(SqliteReadCursor);
  friend struct ReadCursorAccess;  // the stepping both batch forms share

  bool open_ = false;
  // Declared before the statement so the statement is finalized first when a
  // cursor is dropped without close.
  std::unique_ptr<values::SqlBindings> bindings_;
  PreparedStatement statement_;
};

// One batch of rows.
struct ReadBatch {
  std::vector<std::vector<values::SqlValue>> rows;
  // The statement reached SQLITE_DONE during this request; the cursor is closed.
  bool done = false;
  bool operator==(const ReadBatch&) const = default;
};

// Prepares a read-only (or EXPLAIN) statement and binds the bindings, which the
// cursor keeps. contract_violation "read cursor requires a read-only SQLite
// statement" for a statement that writes.
base::Result<SqliteReadCursor> sqlite_connection_open_read_cursor(SqliteConnection& connection,
                                                                  std::string_view sql,
                                                                  values::SqlBindings bindings);

// Steps until `max_rows` rows are collected (done = false) or the statement ends
// (done = true, the cursor closes). A row conversion failure drops this request's
// rows and leaves the cursor open; a step failure closes it.
base::Result<ReadBatch> sqlite_read_cursor_next_batch(SqliteConnection& connection,
                                                      SqliteReadCursor& cursor,
                                                      std::uint64_t max_rows);

// The same stepping as sqlite_read_cursor_next_batch, with the rows written column
// by column into `batch` (emptied first, its buffer reused) instead of a value list
// per row. Gives true when the statement ended (the cursor closes). contract_violation
// "read cursor column batch is limited to 65536 rows" above kMaxColumnBatchRows.
// After a failure the batch holds a partial row set and is only fit for reuse.
base::Result<bool> sqlite_read_cursor_next_columns(SqliteConnection& connection, SqliteReadCursor& cursor,
                                                   std::uint64_t max_rows, ColumnBatch& batch);

// Finalizes an open cursor's statement and releases its bindings in every case.
// No owner check: its callers run on the owner thread.
base::Result<> sqlite_read_cursor_close(SqliteReadCursor cursor);

}  // namespace quorvel::sqlite
