// SQL values, statement bindings and query rows, and their binary codec.
//
// `SqlValue`, `SqlBindings` and `SqlRows` are plain value types: each owns its data,
// is copied and moved freely, and may be used from any thread (no shared state).
// The codec functions are pure: they touch nothing but their arguments.
// `SqlRowsWriter` builds encoded rows one row at a time, for results encoded
// while they are read.
//
// The binary forms (all integers big-endian) cross the Runtime ABI and are stored
// inside recorded statements:
//   - one encoded value: a tag byte and its payload;
//   - encoded bindings, magic "TRB1": the parameters of one statement;
//   - encoded rows, magic "TRR2": the result of a statement.
// The byte layouts are written at the top of sql_codec.cpp.
//
// Every failure is a runtime error of kind contract_violation with no detail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/byte_block.h"
#include "base/bytes.h"
#include "base/result.h"

namespace quorvel::values {

// The kind numbers are the in-memory kinds (0 to 5) and the index of the
// matching alternative of `SqlValue::Variant`.
enum class SqlValueKind : std::uint8_t {
  Null = 0,
  Boolean = 1,
  Integer = 2,
  Real = 3,
  Text = 4,
  Blob = 5,
};

struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};

// One SQL value. Text holds UTF-8 bytes; the encoders refuse text that is not.
struct SqlValue {
  using Variant = std::variant<SqlNull, bool, std::int64_t, double, std::string, base::Bytes>;
  Variant value;

  static SqlValue null() { return SqlValue{}; }
  static SqlValue boolean(bool v) { return SqlValue{Variant(std::in_place_index<1>, v)}; }
  static SqlValue integer(std::int64_t v) { return SqlValue{Variant(std::in_place_index<2>, v)}; }
  static SqlValue real(double v) { return SqlValue{Variant(std::in_place_index<3>, v)}; }
  static SqlValue text(std::string v) { return SqlValue{Variant(std::in_place_index<4>, std::move(v))}; }
  static SqlValue blob(base::Bytes v) { return SqlValue{Variant(std::in_place_index<5>, std::move(v))}; }

  SqlValueKind kind() const { return static_cast<SqlValueKind>(value.index()); }

  // Equal when kind and value are equal: texts and blobs byte for byte, reals by
  // their bit pattern (so a NaN equals itself and -0.0 differs from 0.0).
  friend bool operator==(const SqlValue& a, const SqlValue& b);
};

using SqlPositionalBindings = std::vector<SqlValue>;
// Keys are unique; std::string orders them by unsigned byte comparison.
using SqlNamedBindings = std::map<std::string, SqlValue>;

// The parameters of one statement: positional (bound to 1, 2, ...) or named.
// A default-constructed value is the empty positional form ("no bindings").
struct SqlBindings {
  std::variant<SqlPositionalBindings, SqlNamedBindings> entries;

  static SqlBindings positional(SqlPositionalBindings values = {}) { return SqlBindings{std::move(values)}; }
  static SqlBindings named(SqlNamedBindings values) { return SqlBindings{std::move(values)}; }

  bool is_named() const { return entries.index() == 1; }
  std::size_t size() const;

  bool operator==(const SqlBindings&) const = default;
};

// A query result. A row's length is not tied to the number of columns.
struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;

  bool operator==(const SqlRows&) const = default;
};

// Reads encoded fields from a borrowed byte range. Every read past the end fails
// with "encoded SQLite bindings are truncated" and leaves the position unchanged.
class SqlByteReader {
 public:
  explicit SqlByteReader(base::ByteView bytes, std::size_t position = 0)
      : bytes_(bytes), position_(position <= bytes.size() ? position : bytes.size()) {}

  base::Result<std::uint8_t> read_u8();
  base::Result<std::uint32_t> read_u32();
  base::Result<std::uint64_t> read_u64();
  // Exactly `length` bytes, as a view into the input.
  base::Result<base::ByteView> read_bytes(std::uint64_t length);
  // A u64 length, then that many bytes (a view into the input). A length that
  // overflows the position is "encoded SQLite bindings are too large".
  base::Result<base::ByteView> read_u64_length_prefixed();

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
  bool at_end() const { return position_ == bytes_.size(); }

 private:
  base::ByteView bytes_;
  std::size_t position_;
};

// Appends one encoded value. Never fails; the caller is responsible for text
// being UTF-8 (encode_sql_bindings and encode_sql_rows check it).
void encode_sql_value(const SqlValue& value, base::Bytes& out);
// Reads one encoded value at the reader's position.
base::Result<SqlValue> decode_sql_value(SqlByteReader& reader);

base::Result<base::Bytes> encode_sql_bindings(const SqlBindings& bindings);
base::Result<SqlBindings> decode_sql_bindings(base::ByteView bytes);

base::Result<base::Bytes> encode_sql_rows(const SqlRows& rows);
base::Result<SqlRows> decode_sql_rows(base::ByteView bytes);

// Builds the "TRR2" encoding of a result row by row, straight into one block that
// grows as rows arrive, so each value's bytes are copied once: from where they
// come from into the encoding. The rows are written behind room kept for the
// header (magic, column names, row count), which finish() fills in once the
// column names and the row count are final; finish() gives exactly the bytes and
// the refusals of encode_sql_rows for the same columns and rows.
//
// Move-only; used by one thread at a time (it may be moved to another thread).
class SqlRowsWriter {
 public:
  SqlRowsWriter() = default;
  SqlRowsWriter(const SqlRowsWriter&) = delete;
  SqlRowsWriter& operator=(const SqlRowsWriter&) = delete;
  SqlRowsWriter(SqlRowsWriter&& other) noexcept;
  SqlRowsWriter& operator=(SqlRowsWriter&& other) noexcept;
  ~SqlRowsWriter();

  // The header size of a result with `column_count` columns whose names have
  // `name_bytes` bytes in all.
  static std::size_t header_size(std::size_t column_count, std::size_t name_bytes);
  // Keeps `bytes` of room for the header in front of the first row, so that a
  // header of that size needs no move. No effect once a row has been started.
  void reserve_header(std::size_t bytes);

  // Starts a row of `count` values; exactly `count` write_* calls follow.
  void begin_row(std::uint32_t count);
  void write_null();
  void write_integer(std::int64_t value);
  void write_real(double value);
  // The caller has checked that `text` is UTF-8.
  void write_text(base::ByteView text);
  void write_blob(base::ByteView blob);

  // The column names the header will carry (the last names set).
  void set_columns(std::vector<std::string> names) { columns_ = std::move(names); }
  const std::vector<std::string>& columns() const { return columns_; }
  std::uint64_t row_count() const { return rows_; }

  // The encoding, in a block of exactly its length. Fails like encode_sql_rows:
  // "too many SQLite columns", "too many SQLite rows", "SQLite column name is too
  // long", "SQLite column name is not UTF-8". The writer is empty afterwards.
  base::Result<base::ByteBlock> finish() &&;

 private:
  // Makes room for `bytes` more bytes and returns where they go.
  std::uint8_t* extend(std::size_t bytes);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t header_room_ = 0;
  // Where the first row starts; unset until a row is started.
  std::optional<std::size_t> body_start_;
  std::uint64_t rows_ = 0;
  std::vector<std::string> columns_;
};

// Merges one more statement's result into an accumulated result: column names
// of `other`, when it has any, replace the accumulated ones; its rows follow.
void sql_rows_append(SqlRows& accumulated, SqlRows other);

}  // namespace quorvel::values
