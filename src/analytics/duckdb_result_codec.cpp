// Encoded analytical result. All integers are big-endian; there is no version
// besides the magic, no checksum and no overall length: the buffer's length ends it.
//
//   magic         4  "DQR1" (44 51 52 31)
//   column count  4  u32 c
//   columns          c entries: type 1 byte, u32 name length n, n name bytes (UTF-8)
//   row count     8  u64 r
//   rows             r rows of exactly c values each, in column order; a row has no
//                    count of its own
//   nothing follows the last row.
//
// Column types: 1 boolean, 2 signed integer, 3 unsigned integer, 4 double, 5 text,
// 6 blob. A value is a presence byte, 0 for NULL (nothing follows) or 1, then the
// payload of its column's type:
//   1 boolean   1 byte, 0 or 1
//   2 signed    16 bytes, two's complement 128-bit, high 8 bytes first
//   3 unsigned  16 bytes, unsigned 128-bit, high 8 bytes first
//   4 double    8 bytes, the IEEE 754 bit pattern
//   5 text      u64 length, then that many UTF-8 bytes
//   6 blob      u64 length, then that many bytes
//
// Example, one column "a" of signed integers and one row holding 1 (39 bytes):
//   44 51 52 31 | 00 00 00 01 | 02 00 00 00 01 61 | 00 00 00 00 00 00 00 01 |
//   01 00 .. 00 01 (presence byte, fifteen 00 bytes, 01)
//
// A result with rows but no columns has no encoding: its rows take no bytes, so
// the row count would claim more rows than bytes follow it, which the reader
// refuses. The writer refuses it instead of writing a buffer that cannot be read.
//
// The reader never trusts a count or length: the column count is bounded by the
// bytes left (every column entry takes at least 5), the row count by the bytes
// after it, and every text or blob length by the bytes that remain, before
// anything is reserved.
#include "analytics/duckdb_result_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/utf8.h"

namespace quorvel::analytics {

namespace {

using base::Bytes;
using base::ByteView;
using base::ErrorKind;
using base::Result;

constexpr std::string_view kMagic = "DQR1";
constexpr std::size_t kHeaderBytes = 8;  // magic and column count
// A column entry takes at least its type byte and its 4-byte name length.
constexpr std::size_t kMinColumnBytes = 5;
constexpr std::uint8_t kAbsent = 0;
constexpr std::uint8_t kPresent = 1;
constexpr std::size_t kIntegerBytes = 16;

std::unexpected<base::RuntimeError> writer_error(const char* message) {
  return base::fail(ErrorKind::ExecutionEngine, message);
}

std::unexpected<base::RuntimeError> reader_error(const char* message) {
  return base::fail(ErrorKind::ContractViolation, message);
}

constexpr const char* kTooLarge = "DuckDB result is too large";
constexpr const char* kTruncated = "encoded DuckDB result is truncated";

// ---- writer ----

// Adds `bytes` to the running size of the encoding.
Result<> grow(std::size_t& size, std::size_t bytes) {
  if (__builtin_add_overflow(size, bytes, &size)) return writer_error(kTooLarge);
  return {};
}

// The payload size of a non-null value, with the checks the reader makes of it.
Result<std::size_t> payload_size(const AnalyticalValue& value) {
  switch (value.value.index()) {
    case 1:
      return std::size_t{1};
    case 2:
    case 3:
      return kIntegerBytes;
    case 4:
      return std::size_t{8};
    case 5: {
      const std::string& text = std::get<std::string>(value.value);
      if (!base::is_utf8(text)) return writer_error("DuckDB result text is not UTF-8");
      std::size_t size = 8;
      QV_TRY(grow(size, text.size()));
      return size;
    }
    case 6: {
      std::size_t size = 8;
      QV_TRY(grow(size, std::get<Bytes>(value.value).size()));
      return size;
    }
  }
  return std::size_t{0};
}

// Checks `result` as the writer must and returns the exact size of its encoding.
Result<std::size_t> checked_encoded_size(const AnalyticalResult& result) {
  const std::size_t column_count = result.columns.size();
  if (column_count > std::numeric_limits<std::uint32_t>::max()) {
    return writer_error("DuckDB result has too many columns");
  }
  if (column_count == 0 && !result.rows.empty()) return writer_error("DuckDB result has rows but no columns");
  std::size_t size = kHeaderBytes;
  for (const AnalyticalColumn& column : result.columns) {
    if (column.name.size() > std::numeric_limits<std::uint32_t>::max()) {
      return writer_error("DuckDB column name is too long");
    }
    if (!base::is_utf8(column.name)) return writer_error("DuckDB column name is not UTF-8");
    QV_TRY(grow(size, kMinColumnBytes));
    QV_TRY(grow(size, column.name.size()));
  }
  QV_TRY(grow(size, 8));
  for (const AnalyticalRow& row : result.rows) {
    if (row.size() != column_count) return writer_error("DuckDB result row does not match its column count");
    for (std::size_t i = 0; i < column_count; ++i) {
      const AnalyticalValue& value = row[i];
      if (!value.fits(result.columns[i].kind)) {
        return writer_error("DuckDB result value does not match its column type");
      }
      QV_TRY(grow(size, 1));
      if (value.is_null()) continue;
      QV_ASSIGN_OR_RETURN(std::size_t payload, payload_size(value));
      QV_TRY(grow(size, payload));
    }
  }
  return size;
}

void put_u128_be(Bytes& out, UInt128 v) {
  base::put_u64_be(out, static_cast<std::uint64_t>(v >> 64));
  base::put_u64_be(out, static_cast<std::uint64_t>(v));
}

void put_raw(Bytes& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Appends one value whose kind the caller has checked.
void put_value(Bytes& out, const AnalyticalValue& value) {
  if (value.is_null()) {
    out.push_back(kAbsent);
    return;
  }
  out.push_back(kPresent);
  switch (value.value.index()) {
    case 1:
      out.push_back(std::get<bool>(value.value) ? 1 : 0);
      return;
    case 2:
      put_u128_be(out, static_cast<UInt128>(std::get<Int128>(value.value)));
      return;
    case 3:
      put_u128_be(out, std::get<UInt128>(value.value));
      return;
    case 4:
      base::put_u64_be(out, std::bit_cast<std::uint64_t>(std::get<double>(value.value)));
      return;
    case 5: {
      const std::string& text = std::get<std::string>(value.value);
      base::put_u64_be(out, text.size());
      put_raw(out, text.data(), text.size());
      return;
    }
    case 6: {
      const Bytes& blob = std::get<Bytes>(value.value);
      base::put_u64_be(out, blob.size());
      put_raw(out, blob.data(), blob.size());
      return;
    }
  }
}

// ---- reader ----

// Reads forward through the encoding; every read checks the bytes that remain.
class Cursor {
 public:
  explicit Cursor(ByteView bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - position_; }
  bool at_end() const { return position_ == bytes_.size(); }

  Result<ByteView> take(std::uint64_t count) {
    if (count > remaining()) return reader_error(kTruncated);
    ByteView out = bytes_.subspan(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return out;
  }
  Result<std::uint8_t> u8() {
    QV_ASSIGN_OR_RETURN(ByteView b, take(1));
    return b[0];
  }
  Result<std::uint32_t> u32() {
    QV_ASSIGN_OR_RETURN(ByteView b, take(4));
    return base::get_u32_be(b.data());
  }
  Result<std::uint64_t> u64() {
    QV_ASSIGN_OR_RETURN(ByteView b, take(8));
    return base::get_u64_be(b.data());
  }
  Result<UInt128> u128() {
    QV_ASSIGN_OR_RETURN(ByteView b, take(kIntegerBytes));
    return (UInt128{base::get_u64_be(b.data())} << 64) | base::get_u64_be(b.data() + 8);
  }
  // A u64 length and that many bytes.
  Result<ByteView> length_prefixed() {
    QV_ASSIGN_OR_RETURN(std::uint64_t length, u64());
    return take(length);
  }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
};

Result<AnalyticalValue> read_payload(Cursor& cursor, AnalyticalResultKind kind) {
  switch (kind) {
    case AnalyticalResultKind::Boolean: {
      QV_ASSIGN_OR_RETURN(std::uint8_t byte, cursor.u8());
      if (byte > 1) return reader_error("encoded DuckDB boolean is invalid");
      return AnalyticalValue::boolean(byte == 1);
    }
    case AnalyticalResultKind::Signed: {
      QV_ASSIGN_OR_RETURN(UInt128 bits, cursor.u128());
      return AnalyticalValue::signed_integer(static_cast<Int128>(bits));
    }
    case AnalyticalResultKind::Unsigned: {
      QV_ASSIGN_OR_RETURN(UInt128 bits, cursor.u128());
      return AnalyticalValue::unsigned_integer(bits);
    }
    case AnalyticalResultKind::Double: {
      QV_ASSIGN_OR_RETURN(std::uint64_t bits, cursor.u64());
      return AnalyticalValue::real(std::bit_cast<double>(bits));
    }
    case AnalyticalResultKind::Text: {
      QV_ASSIGN_OR_RETURN(ByteView text, cursor.length_prefixed());
      if (!base::is_utf8(text)) return reader_error("encoded DuckDB text is not UTF-8");
      return AnalyticalValue::text(std::string(base::as_text(text)));
    }
    case AnalyticalResultKind::Blob: {
      QV_ASSIGN_OR_RETURN(ByteView blob, cursor.length_prefixed());
      return AnalyticalValue::blob(Bytes(blob.begin(), blob.end()));
    }
  }
  return reader_error("encoded DuckDB column type is invalid");
}

Result<AnalyticalColumn> read_column(Cursor& cursor) {
  QV_ASSIGN_OR_RETURN(std::uint8_t type, cursor.u8());
  if (type < 1 || type > 6) return reader_error("encoded DuckDB column type is invalid");
  QV_ASSIGN_OR_RETURN(std::uint32_t name_length, cursor.u32());
  QV_ASSIGN_OR_RETURN(ByteView name, cursor.take(name_length));
  if (!base::is_utf8(name)) return reader_error("encoded DuckDB column name is not UTF-8");
  return AnalyticalColumn{std::string(base::as_text(name)), static_cast<AnalyticalResultKind>(type)};
}

}  // namespace

Result<Bytes> encode_duckdb_result(const AnalyticalResult& result) {
  QV_ASSIGN_OR_RETURN(std::size_t size, checked_encoded_size(result));
  // Only a size beyond what a buffer can address is too large. A reservation that
  // fails for want of memory is the call running out of memory: its std::bad_alloc
  // goes on to the export's guard, which reports it as such.
  Bytes out;
  if (size > out.max_size()) return writer_error(kTooLarge);
  try {
    out.reserve(size);
  } catch (const std::length_error&) {
    return writer_error(kTooLarge);
  }
  put_raw(out, kMagic.data(), kMagic.size());
  base::put_u32_be(out, static_cast<std::uint32_t>(result.columns.size()));
  for (const AnalyticalColumn& column : result.columns) {
    out.push_back(static_cast<std::uint8_t>(column.kind));
    base::put_u32_be(out, static_cast<std::uint32_t>(column.name.size()));
    put_raw(out, column.name.data(), column.name.size());
  }
  base::put_u64_be(out, result.rows.size());
  for (const AnalyticalRow& row : result.rows) {
    for (const AnalyticalValue& value : row) put_value(out, value);
  }
  return out;
}

Result<DecodedDuckDbResult> decode_duckdb_result(ByteView bytes) {
  if (bytes.size() < kMagic.size()) return reader_error(kTruncated);
  if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return reader_error("encoded DuckDB result has invalid magic");
  }
  if (bytes.size() < kHeaderBytes) return reader_error(kTruncated);
  Cursor cursor(bytes.subspan(kMagic.size()));
  QV_ASSIGN_OR_RETURN(std::uint32_t column_count, cursor.u32());
  if ((bytes.size() - kHeaderBytes) / kMinColumnBytes < column_count) return reader_error(kTruncated);

  DecodedDuckDbResult decoded;
  decoded.columns.reserve(column_count);
  for (std::uint32_t i = 0; i < column_count; ++i) {
    QV_ASSIGN_OR_RETURN(AnalyticalColumn column, read_column(cursor));
    decoded.columns.push_back(std::move(column));
  }

  QV_ASSIGN_OR_RETURN(std::uint64_t row_count, cursor.u64());
  if (row_count > cursor.remaining()) return reader_error(kTruncated);
  // Without columns the rows take no bytes: any row count left standing is followed
  // by at least that many bytes, which the trailing-bytes check refuses.
  if (column_count != 0) {
    // A row takes at least one presence byte per column.
    decoded.rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(row_count, cursor.remaining() / column_count)));
    for (std::uint64_t r = 0; r < row_count; ++r) {
      AnalyticalRow row;
      row.reserve(column_count);
      for (const AnalyticalColumn& column : decoded.columns) {
        QV_ASSIGN_OR_RETURN(std::uint8_t presence, cursor.u8());
        if (presence == kAbsent) {
          row.push_back(AnalyticalValue::null());
          continue;
        }
        if (presence != kPresent) return reader_error("encoded DuckDB null marker is invalid");
        QV_ASSIGN_OR_RETURN(AnalyticalValue value, read_payload(cursor, column.kind));
        row.push_back(std::move(value));
      }
      decoded.rows.push_back(std::move(row));
    }
  }
  if (!cursor.at_end()) return reader_error("encoded DuckDB result has trailing bytes");
  return decoded;
}

}  // namespace quorvel::analytics
