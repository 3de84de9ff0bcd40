// Binary codec of SQL values, bindings and rows. All integers are big-endian.
//
// Encoded value: one tag byte, then the payload.
//   "N" 0x4E  Null     no payload
//   "O" 0x4F  Boolean  1 byte: 0 false, 1 true
//   "I" 0x49  Integer  8 bytes, two's complement
//   "F" 0x46  Real     8 bytes, the IEEE 754 bit pattern
//   "T" 0x54  Text     u64 byte length, then the UTF-8 bytes
//   "B" 0x42  Blob     u64 byte length, then the bytes
//
// Encoded bindings:
//   magic   4  "TRB1"
//   kind    1  "S" 0x53 positional, "M" 0x4D named
//   count   4  u32 number of entries
//   entries    positional: `count` encoded values
//              named: `count` x {u32 key length, key bytes (UTF-8), encoded value},
//              written in ascending byte order of the keys
//   nothing follows the last entry.
//
// Encoded rows:
//   magic         4  "TRR2"
//   column count  4  u32
//   columns          per column: u32 name length, then the UTF-8 name bytes
//   row count     4  u32
//   rows             per row: u32 value count, then that many encoded values
//   nothing follows the last row.
//
// Decoders never trust a count or length: every list is bounded by the bytes left
// (a positional value needs at least its tag byte, a named entry at least 5 bytes,
// a column or a row at least its 4-byte length) before anything is reserved.
#include "values/sql_codec.h"
#include "base/utf8.h"

#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

namespace quorvel::values {

namespace {

using base::Bytes;
using base::ByteView;
using base::ErrorKind;
using base::Result;

constexpr std::uint8_t kTagNull = 0x4E;
constexpr std::uint8_t kTagBoolean = 0x4F;
constexpr std::uint8_t kTagInteger = 0x49;
constexpr std::uint8_t kTagReal = 0x46;
constexpr std::uint8_t kTagText = 0x54;
constexpr std::uint8_t kTagBlob = 0x42;

constexpr std::uint8_t kKindPositional = 0x53;
constexpr std::uint8_t kKindNamed = 0x4D;

constexpr std::string_view kBindingsMagic = "TRB1";
constexpr std::string_view kRowsMagic = "TRR2";

// Each named entry needs a 4-byte key length and at least a 1-byte tag.
constexpr std::size_t kMinNamedEntryBytes = 5;
// Each column and each row needs at least its 4-byte length or count.
constexpr std::size_t kMinColumnOrRowBytes = 4;

constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

constexpr const char* kTruncated = "encoded SQLite bindings are truncated";
constexpr const char* kTooLarge = "encoded SQLite bindings are too large";
constexpr const char* kRowsTruncated = "encoded SQLite rows are truncated";

std::unexpected<base::RuntimeError> contract(const char* message) {
  return base::fail(ErrorKind::ContractViolation, message);
}

bool has_magic(ByteView bytes, std::string_view magic) {
  return std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// The encoders size their output once and then write through a pointer: these
// helpers store one field at `out` and return the position after it. The caller
// has made room for every byte written.
std::uint8_t* put_u8_at(std::uint8_t* out, std::uint8_t v) {
  *out = v;
  return out + 1;
}

std::uint8_t* put_u32_be_at(std::uint8_t* out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(out, &v, sizeof v);
  return out + sizeof v;
}

std::uint8_t* put_u64_be_at(std::uint8_t* out, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(out, &v, sizeof v);
  return out + sizeof v;
}

std::uint8_t* put_bytes_at(std::uint8_t* out, const void* data, std::size_t size) {
  if (size != 0) std::memcpy(out, data, size);
  return out + size;
}

std::uint8_t* put_text_at(std::uint8_t* out, std::string_view text) {
  return put_bytes_at(out, text.data(), text.size());
}

// Writes one encoded value (tag and payload) at `out`; see encoded_value_size.
std::uint8_t* put_value_at(std::uint8_t* out, const SqlValue& value) {
  switch (value.kind()) {
    case SqlValueKind::Null:
      return put_u8_at(out, kTagNull);
    case SqlValueKind::Boolean:
      out = put_u8_at(out, kTagBoolean);
      return put_u8_at(out, std::get<bool>(value.value) ? 1 : 0);
    case SqlValueKind::Integer:
      out = put_u8_at(out, kTagInteger);
      return put_u64_be_at(out, static_cast<std::uint64_t>(std::get<std::int64_t>(value.value)));
    case SqlValueKind::Real:
      out = put_u8_at(out, kTagReal);
      return put_u64_be_at(out, std::bit_cast<std::uint64_t>(std::get<double>(value.value)));
    case SqlValueKind::Text: {
      const std::string& text = std::get<std::string>(value.value);
      out = put_u8_at(out, kTagText);
      out = put_u64_be_at(out, text.size());
      return put_text_at(out, text);
    }
    case SqlValueKind::Blob: {
      const Bytes& blob = std::get<Bytes>(value.value);
      out = put_u8_at(out, kTagBlob);
      out = put_u64_be_at(out, blob.size());
      return put_bytes_at(out, blob.data(), blob.size());
    }
  }
  return out;
}

// Text that is not UTF-8 would encode to bytes that every decoder refuses (a
// recorded statement could never be replayed), so the encoders refuse it here.
Result<std::uint8_t*> put_checked_value_at(std::uint8_t* out, const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value); text != nullptr && !base::is_utf8(*text)) {
    return contract("SQLite text is not UTF-8");
  }
  return put_value_at(out, value);
}

// The encoded size of one value: its tag and payload.
std::size_t encoded_value_size(const SqlValue& value) {
  switch (value.kind()) {
    case SqlValueKind::Null:
      return 1;
    case SqlValueKind::Boolean:
      return 2;
    case SqlValueKind::Integer:
    case SqlValueKind::Real:
      return 9;
    case SqlValueKind::Text:
      return 9 + std::get<std::string>(value.value).size();
    case SqlValueKind::Blob:
      return 9 + std::get<Bytes>(value.value).size();
  }
  return 0;
}

// The encoded size of a rows set, so its encoding is allocated once: a result of a
// million rows would otherwise be copied on every doubling of the buffer.
std::size_t encoded_rows_size(const SqlRows& rows) {
  std::size_t size = kRowsMagic.size() + 4 + 4;
  for (const std::string& name : rows.columns) size += 4 + name.size();
  for (const auto& row : rows.rows) {
    size += 4;
    for (const SqlValue& value : row) size += encoded_value_size(value);
  }
  return size;
}

// The encoded size of a bindings set.
std::size_t encoded_bindings_size(const SqlBindings& bindings) {
  std::size_t size = kBindingsMagic.size() + 1 + 4;
  if (const auto* named = std::get_if<SqlNamedBindings>(&bindings.entries)) {
    for (const auto& [key, value] : *named) size += 4 + key.size() + encoded_value_size(value);
  } else {
    for (const SqlValue& value : std::get<SqlPositionalBindings>(bindings.entries)) {
      size += encoded_value_size(value);
    }
  }
  return size;
}

// Runs one framing read of the rows decoder, reporting a short input with the
// rows' own wording (values inside rows keep the value decoder's wording).
template <class T>
Result<T> rows_read(Result<T> read) {
  if (!read) return contract(kRowsTruncated);
  return read;
}

}  // namespace

bool operator==(const SqlValue& a, const SqlValue& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* x = std::get_if<double>(&a.value)) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b.value));
  }
  return a.value == b.value;
}

std::size_t SqlBindings::size() const {
  return std::visit([](const auto& list) { return list.size(); }, entries);
}

// ---- byte reader ----

Result<std::uint8_t> SqlByteReader::read_u8() {
  if (remaining() < 1) return contract(kTruncated);
  return bytes_[position_++];
}

Result<std::uint32_t> SqlByteReader::read_u32() {
  if (remaining() < 4) return contract(kTruncated);
  const std::uint32_t v = base::get_u32_be(bytes_.data() + position_);
  position_ += 4;
  return v;
}

Result<std::uint64_t> SqlByteReader::read_u64() {
  if (remaining() < 8) return contract(kTruncated);
  const std::uint64_t v = base::get_u64_be(bytes_.data() + position_);
  position_ += 8;
  return v;
}

Result<ByteView> SqlByteReader::read_bytes(std::uint64_t length) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(std::uint64_t{position_}, length, &end)) return contract(kTooLarge);
  if (end > bytes_.size()) return contract(kTruncated);
  ByteView view = bytes_.subspan(position_, static_cast<std::size_t>(length));
  position_ = static_cast<std::size_t>(end);
  return view;
}

Result<ByteView> SqlByteReader::read_u64_length_prefixed() {
  const std::size_t start = position_;
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, read_u64());
  auto view = read_bytes(length);
  if (!view) position_ = start;
  return view;
}

// ---- one value ----

void encode_sql_value(const SqlValue& value, Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + encoded_value_size(value));
  put_value_at(out.data() + start, value);
}

Result<SqlValue> decode_sql_value(SqlByteReader& reader) {
  QV_ASSIGN_OR_RETURN(const std::uint8_t tag, reader.read_u8());
  switch (tag) {
    case kTagNull:
      return SqlValue::null();
    case kTagBoolean: {
      QV_ASSIGN_OR_RETURN(const std::uint8_t b, reader.read_u8());
      if (b > 1) return contract("encoded SQLite boolean is invalid");
      return SqlValue::boolean(b == 1);
    }
    case kTagInteger: {
      QV_ASSIGN_OR_RETURN(const std::uint64_t bits, reader.read_u64());
      return SqlValue::integer(static_cast<std::int64_t>(bits));
    }
    case kTagReal: {
      QV_ASSIGN_OR_RETURN(const std::uint64_t bits, reader.read_u64());
      return SqlValue::real(std::bit_cast<double>(bits));
    }
    case kTagText: {
      QV_ASSIGN_OR_RETURN(const ByteView bytes, reader.read_u64_length_prefixed());
      if (!base::is_utf8(bytes)) return contract("encoded SQLite text is not UTF-8");
      return SqlValue::text(std::string(base::as_text(bytes)));
    }
    case kTagBlob: {
      QV_ASSIGN_OR_RETURN(const ByteView bytes, reader.read_u64_length_prefixed());
      return SqlValue::blob(Bytes(bytes.begin(), bytes.end()));
    }
    default:
      return contract("encoded SQLite binding has an unknown type");
  }
}

// ---- bindings ----

Result<Bytes> encode_sql_bindings(const SqlBindings& bindings) {
  if (bindings.size() >= kU32Limit) return contract("too many SQLite bindings");
  Bytes out(encoded_bindings_size(bindings));
  std::uint8_t* at = put_text_at(out.data(), kBindingsMagic);
  if (const auto* named = std::get_if<SqlNamedBindings>(&bindings.entries)) {
    at = put_u8_at(at, kKindNamed);
    at = put_u32_be_at(at, static_cast<std::uint32_t>(named->size()));
    for (const auto& [key, value] : *named) {  // std::map iterates in byte order
      if (key.size() >= kU32Limit) return contract("named SQLite binding key is too long");
      if (!base::is_utf8(key)) return contract("named SQLite binding key is not UTF-8");
      at = put_u32_be_at(at, static_cast<std::uint32_t>(key.size()));
      at = put_text_at(at, key);
      QV_ASSIGN_OR_RETURN(at, put_checked_value_at(at, value));
    }
  } else {
    const auto& positional = std::get<SqlPositionalBindings>(bindings.entries);
    at = put_u8_at(at, kKindPositional);
    at = put_u32_be_at(at, static_cast<std::uint32_t>(positional.size()));
    for (const SqlValue& value : positional) {
      QV_ASSIGN_OR_RETURN(at, put_checked_value_at(at, value));
    }
  }
  assert(at == out.data() + out.size());
  return out;
}

Result<SqlBindings> decode_sql_bindings(ByteView bytes) {
  if (bytes.size() < kBindingsMagic.size()) return contract(kTruncated);
  if (!has_magic(bytes, kBindingsMagic)) return contract("encoded SQLite bindings have invalid magic");
  SqlByteReader reader(bytes, kBindingsMagic.size());
  QV_ASSIGN_OR_RETURN(const std::uint8_t kind, reader.read_u8());
  QV_ASSIGN_OR_RETURN(const std::uint32_t count, reader.read_u32());

  SqlBindings result;
  if (kind == kKindNamed) {
    if (reader.remaining() / kMinNamedEntryBytes < count) return contract(kTruncated);
    SqlNamedBindings named;
    for (std::uint32_t i = 0; i < count; ++i) {
      QV_ASSIGN_OR_RETURN(const std::uint32_t key_length, reader.read_u32());
      QV_ASSIGN_OR_RETURN(const ByteView key, reader.read_bytes(key_length));
      if (!base::is_utf8(key)) return contract("encoded SQLite binding key is not UTF-8");
      QV_ASSIGN_OR_RETURN(SqlValue value, decode_sql_value(reader));
      if (!named.try_emplace(std::string(base::as_text(key)), std::move(value)).second) {
        return contract("encoded SQLite binding key is duplicated");
      }
    }
    result.entries = std::move(named);
  } else if (kind == kKindPositional) {
    if (reader.remaining() < count) return contract(kTruncated);
    SqlPositionalBindings positional;
    positional.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      QV_ASSIGN_OR_RETURN(SqlValue value, decode_sql_value(reader));
      positional.push_back(std::move(value));
    }
    result.entries = std::move(positional);
  } else {
    return contract("encoded SQLite bindings have invalid kind");
  }
  if (!reader.at_end()) return contract("encoded SQLite bindings have trailing bytes");
  return result;
}

// ---- rows ----

Result<Bytes> encode_sql_rows(const SqlRows& rows) {
  if (rows.columns.size() >= kU32Limit) return contract("too many SQLite columns");
  if (rows.rows.size() >= kU32Limit) return contract("too many SQLite rows");
  Bytes out(encoded_rows_size(rows));
  std::uint8_t* at = put_text_at(out.data(), kRowsMagic);
  at = put_u32_be_at(at, static_cast<std::uint32_t>(rows.columns.size()));
  for (const std::string& name : rows.columns) {
    if (name.size() >= kU32Limit) return contract("SQLite column name is too long");
    if (!base::is_utf8(name)) return contract("SQLite column name is not UTF-8");
    at = put_u32_be_at(at, static_cast<std::uint32_t>(name.size()));
    at = put_text_at(at, name);
  }
  at = put_u32_be_at(at, static_cast<std::uint32_t>(rows.rows.size()));
  for (const auto& row : rows.rows) {
    if (row.size() >= kU32Limit) return contract("too many SQLite columns");
    at = put_u32_be_at(at, static_cast<std::uint32_t>(row.size()));
    for (const SqlValue& value : row) {
      QV_ASSIGN_OR_RETURN(at, put_checked_value_at(at, value));
    }
  }
  assert(at == out.data() + out.size());
  return out;
}

Result<SqlRows> decode_sql_rows(ByteView bytes) {
  if (bytes.size() < kRowsMagic.size()) return contract(kRowsTruncated);
  if (!has_magic(bytes, kRowsMagic)) return contract("encoded SQLite rows have invalid magic");
  SqlByteReader reader(bytes, kRowsMagic.size());

  SqlRows result;
  QV_ASSIGN_OR_RETURN(const std::uint32_t column_count, rows_read(reader.read_u32()));
  if (reader.remaining() / kMinColumnOrRowBytes < column_count) return contract(kRowsTruncated);
  result.columns.reserve(column_count);
  for (std::uint32_t i = 0; i < column_count; ++i) {
    QV_ASSIGN_OR_RETURN(const std::uint32_t length, rows_read(reader.read_u32()));
    QV_ASSIGN_OR_RETURN(const ByteView name, rows_read(reader.read_bytes(length)));
    if (!base::is_utf8(name)) return contract("encoded SQLite column name is not UTF-8");
    result.columns.emplace_back(base::as_text(name));
  }

  QV_ASSIGN_OR_RETURN(const std::uint32_t row_count, rows_read(reader.read_u32()));
  if (reader.remaining() / kMinColumnOrRowBytes < row_count) return contract(kRowsTruncated);
  result.rows.reserve(row_count);
  for (std::uint32_t r = 0; r < row_count; ++r) {
    QV_ASSIGN_OR_RETURN(const std::uint32_t value_count, rows_read(reader.read_u32()));
    if (reader.remaining() < value_count) return contract(kRowsTruncated);
    std::vector<SqlValue> row;
    row.reserve(value_count);
    for (std::uint32_t i = 0; i < value_count; ++i) {
      QV_ASSIGN_OR_RETURN(SqlValue value, decode_sql_value(reader));
      row.push_back(std::move(value));
    }
    result.rows.push_back(std::move(row));
  }
  if (!reader.at_end()) return contract("encoded SQLite rows have trailing bytes");
  return result;
}

// ---- rows written one by one ----

namespace {

// The first block of a writer: one page holds the result of a point lookup, and
// finish() gives back what a small result does not use.
constexpr std::size_t kWriterFirstCapacity = 4096;

// Checks the column names and the row count as encode_sql_rows does, in its order.
Result<> check_rows_header(const std::vector<std::string>& columns, std::uint64_t rows) {
  if (columns.size() >= kU32Limit) return contract("too many SQLite columns");
  if (rows >= kU32Limit) return contract("too many SQLite rows");
  for (const std::string& name : columns) {
    if (name.size() >= kU32Limit) return contract("SQLite column name is too long");
    if (!base::is_utf8(name)) return contract("SQLite column name is not UTF-8");
  }
  return {};
}

}  // namespace

SqlRowsWriter::SqlRowsWriter(SqlRowsWriter&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      header_room_(std::exchange(other.header_room_, 0)),
      body_start_(std::exchange(other.body_start_, std::nullopt)),
      rows_(std::exchange(other.rows_, 0)),
      columns_(std::move(other.columns_)) {}

SqlRowsWriter& SqlRowsWriter::operator=(SqlRowsWriter&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    header_room_ = std::exchange(other.header_room_, 0);
    body_start_ = std::exchange(other.body_start_, std::nullopt);
    rows_ = std::exchange(other.rows_, 0);
    columns_ = std::move(other.columns_);
  }
  return *this;
}

SqlRowsWriter::~SqlRowsWriter() { std::free(data_); }

std::size_t SqlRowsWriter::header_size(std::size_t column_count, std::size_t name_bytes) {
  return kRowsMagic.size() + 4 + 4 * column_count + name_bytes + 4;
}

void SqlRowsWriter::reserve_header(std::size_t bytes) {
  if (!body_start_) header_room_ = bytes;
}

std::uint8_t* SqlRowsWriter::extend(std::size_t bytes) {
  if (capacity_ - size_ < bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() / 2 - size_) throw std::bad_alloc();
    const std::size_t needed = size_ + bytes;
    std::size_t capacity = capacity_ == 0 ? kWriterFirstCapacity : capacity_ * 2;
    if (capacity < needed) capacity = needed;
    // realloc keeps the bytes; a large block grows by remapping its pages.
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
  }
  std::uint8_t* at = data_ + size_;
  size_ += bytes;
  return at;
}

void SqlRowsWriter::begin_row(std::uint32_t count) {
  if (!body_start_) {
    extend(header_room_);
    body_start_ = size_;
  }
  put_u32_be_at(extend(4), count);
  ++rows_;
}

void SqlRowsWriter::write_null() { put_u8_at(extend(1), kTagNull); }

void SqlRowsWriter::write_integer(std::int64_t value) {
  put_u64_be_at(put_u8_at(extend(9), kTagInteger), static_cast<std::uint64_t>(value));
}

void SqlRowsWriter::write_real(double value) {
  put_u64_be_at(put_u8_at(extend(9), kTagReal), std::bit_cast<std::uint64_t>(value));
}

void SqlRowsWriter::write_text(ByteView text) {
  std::uint8_t* at = put_u8_at(extend(9 + text.size()), kTagText);
  put_bytes_at(put_u64_be_at(at, text.size()), text.data(), text.size());
}

void SqlRowsWriter::write_blob(ByteView blob) {
  std::uint8_t* at = put_u8_at(extend(9 + blob.size()), kTagBlob);
  put_bytes_at(put_u64_be_at(at, blob.size()), blob.data(), blob.size());
}

Result<base::ByteBlock> SqlRowsWriter::finish() && {
  SqlRowsWriter self = std::move(*this);
  QV_TRY(check_rows_header(self.columns_, self.rows_));
  std::size_t name_bytes = 0;
  for (const std::string& name : self.columns_) name_bytes += name.size();
  const std::size_t header = header_size(self.columns_.size(), name_bytes);
  const std::size_t body_start = self.body_start_.value_or(0);
  const std::size_t body = self.size_ - body_start;
  if (header != body_start) {
    // The room kept was not the header's size (no row was written, or the names
    // changed since): move the rows to just behind the header.
    if (header > body_start) self.extend(header - body_start);
    if (body != 0) std::memmove(self.data_ + header, self.data_ + body_start, body);
  }
  self.size_ = header + body;

  std::uint8_t* at = put_text_at(self.data_, kRowsMagic);
  at = put_u32_be_at(at, static_cast<std::uint32_t>(self.columns_.size()));
  for (const std::string& name : self.columns_) {
    at = put_u32_be_at(at, static_cast<std::uint32_t>(name.size()));
    at = put_text_at(at, name);
  }
  at = put_u32_be_at(at, static_cast<std::uint32_t>(self.rows_));
  assert(at == self.data_ + header);

  // Shrinking keeps the block where it is; should it fail, the larger block stays.
  if (self.size_ != self.capacity_) {
    if (void* shrunk = std::realloc(self.data_, self.size_)) self.data_ = static_cast<std::uint8_t*>(shrunk);
  }
  const std::size_t size = self.size_;
  self.size_ = self.capacity_ = 0;
  return base::ByteBlock::adopt(std::exchange(self.data_, nullptr), size);
}

void sql_rows_append(SqlRows& accumulated, SqlRows other) {
  if (!other.columns.empty()) accumulated.columns = std::move(other.columns);
  accumulated.rows.insert(accumulated.rows.end(), std::make_move_iterator(other.rows.begin()),
                          std::make_move_iterator(other.rows.end()));
}

}  // namespace quorvel::values
