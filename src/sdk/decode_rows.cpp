// Decoding of "TRR2" rows as the runtime returns them (all integers big-endian):
//
//   magic         4  "TRR2"
//   column count  4  u32; each column needs at least its 4-byte length
//   columns          per column: u32 length, then the UTF-8 name
//   row count     4  u32; each row needs at least its 4-byte value count
//   rows             per row: u32 value count (each value needs at least its tag
//                    byte; not compared with the column count), then the values
//   nothing follows the last row.
//
// One encoded value is a tag byte and its payload:
//   "N" null | "O" one byte 0 or 1 | "I" 8 bytes two's complement |
//   "F" 8 bytes of IEEE 754 bits | "T" u64 length + UTF-8 | "B" u64 length + bytes
//
// The decoder makes one pass: it checks each count against the bytes left before
// it reserves anything, checks each length before it reads, checks every text, and
// records the offset of each value's tag byte. Nothing else is copied.
#include "sdk/decode_rows.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "sdk/decode_support.h"

namespace quorvel::sdk {

namespace {

constexpr std::uint8_t kTagNull = 'N';
constexpr std::uint8_t kTagBoolean = 'O';
constexpr std::uint8_t kTagInteger = 'I';
constexpr std::uint8_t kTagReal = 'F';
constexpr std::uint8_t kTagText = 'T';
constexpr std::uint8_t kTagBlob = 'B';

constexpr char kRowsTruncated[] = "encoded SQLite rows are truncated";

SdkValueKind kind_of_tag(std::uint8_t tag) {
  switch (tag) {
    case kTagNull: return SdkValueKind::Null;
    case kTagBoolean: return SdkValueKind::Boolean;
    case kTagInteger: return SdkValueKind::Integer;
    case kTagReal: return SdkValueKind::Real;
    case kTagText: return SdkValueKind::Text;
    default: return SdkValueKind::Blob;
  }
}

// Checks `count` values starting at data[pos] and writes the offset of each
// value's tag byte into out[0..count). Returns the refusal, or nullptr; `pos` is
// past the last value on success. Kept apart and on plain locals so the hot loop
// stays in registers.
const char* scan_values(const std::uint8_t* data, std::size_t size, std::size_t& pos_io, std::uint32_t count,
                        std::uint64_t* out) {
  std::size_t pos = pos_io;
  for (std::uint32_t v = 0; v < count; ++v) {
    if (pos >= size) return kRowsTruncated;
    out[v] = pos;
    const std::uint8_t tag = data[pos++];
    switch (tag) {
      case kTagNull:
        break;
      case kTagBoolean:
        if (pos >= size) return kRowsTruncated;
        if (data[pos] > 1) return "encoded SQLite boolean is invalid";
        pos += 1;
        break;
      case kTagInteger:
      case kTagReal:
        if (size - pos < 8) return kRowsTruncated;
        pos += 8;
        break;
      case kTagText:
      case kTagBlob: {
        if (size - pos < 8) return kRowsTruncated;
        const std::uint64_t length = base::get_u64_be(data + pos);
        pos += 8;
        // Compared against what is left, so a huge length cannot overflow.
        if (length > size - pos) return kRowsTruncated;
        if (tag == kTagText && !base::is_utf8(base::ByteView(data + pos, static_cast<std::size_t>(length)))) {
          return "encoded SQLite text is not UTF-8";
        }
        pos += static_cast<std::size_t>(length);
        break;
      }
      default:
        return "encoded SQLite row has an unknown type";
    }
  }
  pos_io = pos;
  return nullptr;
}

}  // namespace

bool DecodedValue::boolean() const {
  assert(kind_ == SdkValueKind::Boolean);
  return payload_[0] != 0;
}

std::int64_t DecodedValue::integer() const {
  assert(kind_ == SdkValueKind::Integer);
  return static_cast<std::int64_t>(base::get_u64_be(payload_));
}

double DecodedValue::real() const {
  assert(kind_ == SdkValueKind::Real);
  return std::bit_cast<double>(base::get_u64_be(payload_));
}

std::string_view DecodedValue::text() const {
  assert(kind_ == SdkValueKind::Text);
  return {reinterpret_cast<const char*>(payload_ + 8), static_cast<std::size_t>(base::get_u64_be(payload_))};
}

base::ByteView DecodedValue::blob() const {
  assert(kind_ == SdkValueKind::Blob);
  return {payload_ + 8, static_cast<std::size_t>(base::get_u64_be(payload_))};
}

SdkValue DecodedValue::to_value() const {
  switch (kind_) {
    case SdkValueKind::Null: return SdkValue::null();
    case SdkValueKind::Boolean: return SdkValue::boolean(boolean());
    case SdkValueKind::Integer: return SdkValue::integer(integer());
    case SdkValueKind::Real: return SdkValue::real(real());
    case SdkValueKind::Text: return SdkValue::text(std::string(text()));
    case SdkValueKind::Blob: break;
  }
  const base::ByteView bytes = blob();
  return SdkValue::blob(base::Bytes(bytes.begin(), bytes.end()));
}

OffsetIndex::OffsetIndex(const OffsetIndex& other) { *this = other; }

OffsetIndex& OffsetIndex::operator=(const OffsetIndex& other) {
  if (this == &other) return *this;
  std::unique_ptr<std::uint64_t[]> copy;
  if (other.size_ > 0) {
    copy.reset(new std::uint64_t[other.size_]);
    std::memcpy(copy.get(), other.data_.get(), other.size_ * sizeof(std::uint64_t));
  }
  data_ = std::move(copy);
  size_ = other.size_;
  capacity_ = other.size_;
  return *this;
}

OffsetIndex::OffsetIndex(OffsetIndex&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}

OffsetIndex& OffsetIndex::operator=(OffsetIndex&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void OffsetIndex::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Default-initialised: the new slots are written by the caller before any read.
  std::unique_ptr<std::uint64_t[]> grown(new std::uint64_t[capacity]);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(std::uint64_t));
  data_ = std::move(grown);
  capacity_ = capacity;
}

void OffsetIndex::grow(std::size_t count) { reserve(std::max(capacity_ * 2, size_ + count)); }

DecodedValue DecodedRows::value(std::size_t row, std::size_t column) const {
  assert(row < row_count() && column < value_count(row));
  const std::uint64_t offset = value_offsets_[static_cast<std::size_t>(row_starts_[row]) + column];
  const std::uint8_t* at = bytes_.data() + offset;
  return DecodedValue(kind_of_tag(at[0]), at + 1);
}

std::vector<SdkValue> DecodedRows::row_values(std::size_t row) const {
  std::vector<SdkValue> values;
  const std::size_t count = value_count(row);
  values.reserve(count);
  for (std::size_t column = 0; column < count; ++column) values.push_back(value(row, column).to_value());
  return values;
}

std::vector<std::vector<SdkValue>> DecodedRows::to_value_rows() const {
  std::vector<std::vector<SdkValue>> rows;
  rows.reserve(row_count());
  for (std::size_t row = 0; row < row_count(); ++row) rows.push_back(row_values(row));
  return rows;
}

RuntimeCallResult<DecodedRows> decode_sql_rows(base::Bytes bytes) {
  const std::uint8_t* const data = bytes.data();
  const std::size_t size = bytes.size();
  if (size < 4) return refuse(kRowsTruncated);
  if (data[0] != 'T' || data[1] != 'R' || data[2] != 'R' || data[3] != '2') {
    return refuse("encoded SQLite rows have invalid magic");
  }
  if (size < 8) return refuse(kRowsTruncated);

  DecodedRows rows;
  const std::uint32_t column_count = base::get_u32_be(data + 4);
  if (column_count > (size - 8) / 4) return refuse(kRowsTruncated);
  std::size_t pos = 8;
  rows.columns_.reserve(column_count);
  for (std::uint32_t i = 0; i < column_count; ++i) {
    if (size - pos < 4) return refuse(kRowsTruncated);
    const std::uint32_t length = base::get_u32_be(data + pos);
    pos += 4;
    if (size - pos < length) return refuse(kRowsTruncated);
    const base::ByteView name(data + pos, length);
    if (!base::is_utf8(name)) return refuse("encoded SQLite column name is not UTF-8");
    rows.columns_.emplace_back(base::as_text(name));
    pos += length;
  }

  if (size - pos < 4) return refuse(kRowsTruncated);
  const std::uint32_t row_count = base::get_u32_be(data + pos);
  pos += 4;
  if (row_count > (size - pos) / 4) return refuse(kRowsTruncated);
  rows.row_starts_.reserve(std::size_t{row_count} + 1);
  // A guess for the values that every value's tag byte keeps within the input.
  const std::uint64_t expected_values = std::uint64_t{row_count} * column_count;
  rows.value_offsets_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected_values, size - pos)));
  rows.row_starts_.push_back(0);

  for (std::uint32_t r = 0; r < row_count; ++r) {
    if (size - pos < 4) return refuse(kRowsTruncated);
    const std::uint32_t value_count = base::get_u32_be(data + pos);
    pos += 4;
    if (value_count > size - pos) return refuse(kRowsTruncated);
    // Room for the row's offsets first, then a plain loop that writes them.
    std::uint64_t* out = rows.value_offsets_.extend(value_count);
    if (const char* refusal = scan_values(data, size, pos, value_count, out)) return refuse(refusal);
    rows.row_starts_.push_back(rows.value_offsets_.size());
  }
  if (pos != size) return refuse("encoded SQLite rows have trailing bytes");
  rows.bytes_ = std::move(bytes);
  return rows;
}

}  // namespace quorvel::sdk
