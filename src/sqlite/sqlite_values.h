// Conversions between the system's SQL values and SQLite: binding one value to one
// parameter of a prepared statement, copying one text or blob column, reading the
// result column names and reading the current row, as values or encoded.
//
// Free functions with no state of their own. They act on a prepared statement that
// the caller owns, on the connection's owner thread (the caller has done the owner
// and open checks). Texts and blobs are bound with SQLITE_STATIC: the bound value
// must stay alive and unchanged until the statement is reset or finalized.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "values/sql_codec.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::sqlite {

class ColumnBatch;

// Binds `value` to parameter `index` (SQLite's, from 1). Boolean binds as the
// integer 0 or 1; an empty blob binds as a zero-length blob, not NULL.
base::Result<> bind_sql_value(sqlite3* handle, sqlite3_stmt* statement, std::uint64_t index,
                              const values::SqlValue& value);

// Copies column `column` of the current row, as text or as blob.
base::Result<base::Bytes> column_bytes(sqlite3_stmt* statement, int column, bool as_text);

// The result column names in column order (empty for a statement without columns).
base::Result<std::vector<std::string>> statement_column_names(sqlite3_stmt* statement);

// The values of the current row (after sqlite3_step answered SQLITE_ROW). Never
// produces Boolean; text must be valid UTF-8.
base::Result<std::vector<values::SqlValue>> read_row_values(sqlite3_stmt* statement);

// The current row appended to `writer` as one encoded row: the same values, checks
// and messages as read_row_values, each text and blob copied once, from SQLite
// into the encoding. A failure leaves a partial row: the writer is then dropped.
base::Result<> write_row_values(sqlite3_stmt* statement, values::SqlRowsWriter& writer);

// The current row appended to `batch` as its next row, with the same values, checks
// and messages as read_row_values. The batch must have room for the row and as many
// columns as the statement; a failure leaves a partial row behind.
base::Result<> write_row_columns(sqlite3_stmt* statement, ColumnBatch& batch);

}  // namespace quorvel::sqlite
