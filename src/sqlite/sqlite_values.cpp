// Binding values and reading rows; see sqlite_values.h.
#include "sqlite/sqlite_values.h"

#include <limits>
#include <variant>

#include "base/utf8.h"
#include "sqlite/column_batch.h"
#include "sqlite/sqlite_errors.h"
#include "sqlite3.h"

namespace quorvel::sqlite {
namespace {

constexpr std::uint64_t kMaxBindIndex = std::numeric_limits<std::int32_t>::max();

// Column `column` of the current row as text or as blob, borrowed from SQLite: the
// view stays valid until the statement steps, resets or converts the column again.
// The callers copy it once into the value they build.
// Checks what SQLite handed back for one text or blob value and views it.
base::Result<base::ByteView> checked_view(const void* data, int length) {
  if (length < 0) {
    return base::fail(base::ErrorKind::InternalFailure, "negative SQLite value length");
  }
  if (length > 0 && data == nullptr) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "SQLite returned a null pointer for a nonempty value");
  }
  if (length == 0) return base::ByteView{};
  return base::ByteView(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
}

base::Result<base::ByteView> column_view(sqlite3_stmt* statement, int column, bool as_text) {
  // The pointer first, then the length, so the length belongs to the
  // representation just produced.
  const void* data = as_text ? static_cast<const void*>(sqlite3_column_text(statement, column))
                             : sqlite3_column_blob(statement, column);
  return checked_view(data, sqlite3_column_bytes(statement, column));
}

// The same for a column's value (sqlite3_column_value), with the same checks.
base::Result<base::ByteView> value_view(sqlite3_value* value, bool as_text) {
  const void* data = as_text ? static_cast<const void*>(sqlite3_value_text(value)) : sqlite3_value_blob(value);
  return checked_view(data, sqlite3_value_bytes(value));
}

// Reads the current row column by column into `out` (begin, then one of null,
// integer, real, text, blob per column): the one reading of a row that both the
// value and the encoded form use, so they share every check and message.
// One sqlite3_column_value per column, then the value's own accessors, as the
// column batches read rows: each sqlite3_column_* call pays the statement's checks
// and error bookkeeping again (a text column took three such calls), and a scan
// reads every column of every row. The connection is used by its owner thread
// only, so the unprotected value is safe to read until the statement moves on.
template <class Out>
base::Result<> read_row(sqlite3_stmt* statement, Out& out) {
  const int count = sqlite3_column_count(statement);
  if (count < 0) {
    return base::fail(base::ErrorKind::InternalFailure, "negative SQLite column count");
  }
  out.begin(static_cast<std::uint32_t>(count));
  for (int column = 0; column < count; ++column) {
    sqlite3_value* value = sqlite3_column_value(statement, column);
    const int type = sqlite3_value_type(value);
    switch (type) {
      case SQLITE_INTEGER:
        out.integer(sqlite3_value_int64(value));
        break;
      case SQLITE_FLOAT:
        out.real(sqlite3_value_double(value));
        break;
      case SQLITE_TEXT: {
        QV_ASSIGN_OR_RETURN(const base::ByteView bytes, value_view(value, true));
        if (!base::is_utf8(bytes)) {
          return base::fail(base::ErrorKind::Integrity, "SQLite returned invalid UTF-8 text");
        }
        out.text(bytes);
        break;
      }
      case SQLITE_BLOB: {
        QV_ASSIGN_OR_RETURN(const base::ByteView bytes, value_view(value, false));
        out.blob(bytes);
        break;
      }
      case SQLITE_NULL:
        out.null();
        break;
      default:
        return base::fail(base::ErrorKind::InternalFailure,
                          "unknown SQLite column type " + std::to_string(type));
    }
  }
  return {};
}

}  // namespace

base::Result<> bind_sql_value(sqlite3* handle, sqlite3_stmt* statement, std::uint64_t index,
                              const values::SqlValue& value) {
  if (index > kMaxBindIndex) {
    return base::fail(base::ErrorKind::InternalFailure, "SQLite bind index overflowed");
  }
  const int position = static_cast<int>(index);
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case values::SqlValueKind::Null:
      rc = sqlite3_bind_null(statement, position);
      break;
    case values::SqlValueKind::Boolean:
      rc = sqlite3_bind_int64(statement, position, std::get<bool>(value.value) ? 1 : 0);
      break;
    case values::SqlValueKind::Integer:
      rc = sqlite3_bind_int64(statement, position, std::get<std::int64_t>(value.value));
      break;
    case values::SqlValueKind::Real:
      rc = sqlite3_bind_double(statement, position, std::get<double>(value.value));
      break;
    case values::SqlValueKind::Text: {
      const auto& text = std::get<std::string>(value.value);
      rc = sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
      break;
    }
    case values::SqlValueKind::Blob: {
      const auto& blob = std::get<base::Bytes>(value.value);
      rc = blob.empty() ? sqlite3_bind_zeroblob64(statement, position, 0)
                        : sqlite3_bind_blob64(statement, position, blob.data(), blob.size(),
                                              SQLITE_STATIC);
      break;
    }
  }
  if (rc != SQLITE_OK) return base::fail(runtime_error_from_sqlite(handle, "bind SQLite value", rc));
  return {};
}

base::Result<base::Bytes> column_bytes(sqlite3_stmt* statement, int column, bool as_text) {
  QV_ASSIGN_OR_RETURN(const base::ByteView bytes, column_view(statement, column, as_text));
  return base::Bytes(bytes.begin(), bytes.end());
}

base::Result<std::vector<std::string>> statement_column_names(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  if (count < 0) {
    return base::fail(base::ErrorKind::InternalFailure, "SQLite reported a negative column count");
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int column = 0; column < count; ++column) {
    const char* name = sqlite3_column_name(statement, column);
    if (name == nullptr) {
      return base::fail(base::ErrorKind::InternalFailure, "SQLite could not allocate a column name");
    }
    std::string text(name);
    if (!base::is_utf8(text)) {
      return base::fail(base::ErrorKind::Integrity, "SQLite returned an invalid UTF-8 column name");
    }
    names.push_back(std::move(text));
  }
  return names;
}

base::Result<std::vector<values::SqlValue>> read_row_values(sqlite3_stmt* statement) {
  struct Values {
    std::vector<values::SqlValue> row;
    void begin(std::uint32_t count) { row.reserve(count); }
    void null() { row.push_back(values::SqlValue::null()); }
    void integer(std::int64_t v) { row.push_back(values::SqlValue::integer(v)); }
    void real(double v) { row.push_back(values::SqlValue::real(v)); }
    void text(base::ByteView bytes) { row.push_back(values::SqlValue::text(std::string(base::as_text(bytes)))); }
    void blob(base::ByteView bytes) { row.push_back(values::SqlValue::blob(base::Bytes(bytes.begin(), bytes.end()))); }
  } out;
  QV_TRY(read_row(statement, out));
  return std::move(out.row);
}

base::Result<> write_row_values(sqlite3_stmt* statement, values::SqlRowsWriter& writer) {
  struct Encoded {
    values::SqlRowsWriter& writer;
    void begin(std::uint32_t count) { writer.begin_row(count); }
    void null() { writer.write_null(); }
    void integer(std::int64_t v) { writer.write_integer(v); }
    void real(double v) { writer.write_real(v); }
    void text(base::ByteView bytes) { writer.write_text(bytes); }
    void blob(base::ByteView bytes) { writer.write_blob(bytes); }
  } out{writer};
  return read_row(statement, out);
}

base::Result<> write_row_columns(sqlite3_stmt* statement, ColumnBatch& batch) {
  const int count = sqlite3_column_count(statement);
  if (count < 0 || static_cast<std::size_t>(count) != batch.columns() || batch.rows() >= batch.row_capacity()) {
    return base::fail(base::ErrorKind::InternalFailure, "SQLite row does not fit its column batch");
  }
  batch.begin_row();
  // One column_value per column, then the value's own accessors: each column_*
  // call pays the statement's checks and error bookkeeping again, and a scan reads
  // every column of millions of rows. The connection is used by its owner thread
  // only, so the unprotected value is safe to read.
  for (int column = 0; column < count; ++column) {
    sqlite3_value* value = sqlite3_column_value(statement, column);
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        batch.put_integer(sqlite3_value_int64(value));
        break;
      case SQLITE_FLOAT:
        batch.put_real(sqlite3_value_double(value));
        break;
      case SQLITE_TEXT: {
        QV_ASSIGN_OR_RETURN(const base::ByteView bytes, value_view(value, true));
        if (!base::is_utf8(bytes)) {
          return base::fail(base::ErrorKind::Integrity, "SQLite returned invalid UTF-8 text");
        }
        batch.put_text(bytes);
        break;
      }
      case SQLITE_BLOB: {
        QV_ASSIGN_OR_RETURN(const base::ByteView bytes, value_view(value, false));
        batch.put_blob(bytes);
        break;
      }
      case SQLITE_NULL:
        batch.put_null();
        break;
      default:
        return base::fail(base::ErrorKind::InternalFailure,
                          "unknown SQLite column type " + std::to_string(sqlite3_value_type(value)));
    }
  }
  batch.end_row();
  return {};
}

}  // namespace quorvel::sqlite
