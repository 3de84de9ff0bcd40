// Decoded "TRR2" rows: the result of a statement as the runtime encoded it,
// checked in full and indexed in place.
//
// decode_sql_rows takes the encoded bytes over (no copy), validates every length,
// tag and text before it accepts them, and records where each value starts. Values
// are read back on demand from the kept bytes: a DecodedValue is a view (kind and
// payload) whose text and blob views stay valid while the DecodedRows lives
// unchanged (a move keeps them valid; the index holds offsets, so copies work). This keeps decoding
// within reach of a plain copy of the bytes: no allocation per row or per value.
//
// SdkValue is the owned SDK value (null, boolean, integer, real, text, blob),
// shared with the bindings the SDK encodes; DecodedValue::to_value makes one.
//
// Every refusal is a RuntimeCallError with code 18 and SQLite codes 0; nothing
// partly decoded leaves the decoder. Plain values; one thread at a time per value,
// concurrent readers of a const DecodedRows are fine.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "sdk/runtime_client.h"
#include "values/sql_codec.h"

namespace quorvel::sdk {

// The owned SDK value and bindings (positional list, or named map ordered by the
// bytes of the name).
using SdkValue = values::SqlValue;
using SdkValueKind = values::SqlValueKind;
using SdkBindings = values::SqlBindings;

// One decoded value, viewing the bytes of the DecodedRows it came from.
class DecodedValue {
 public:
  SdkValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == SdkValueKind::Null; }
  // Each accessor requires the matching kind.
  bool boolean() const;
  std::int64_t integer() const;
  double real() const;
  std::string_view text() const;
  base::ByteView blob() const;
  // An owned copy.
  SdkValue to_value() const;

 private:
  friend class DecodedRows;
  DecodedValue(SdkValueKind kind, const std::uint8_t* payload) : kind_(kind), payload_(payload) {}
  SdkValueKind kind_;
  // The payload after the tag byte (for text and blob: the u64 length, then the bytes).
  const std::uint8_t* payload_;
};

// A growable array of u64 whose new slots are not initialised, so that the
// decoder writes each offset once. Copyable; a moved-from index is empty.
class OffsetIndex {
 public:
  OffsetIndex() = default;
  OffsetIndex(const OffsetIndex& other);
  OffsetIndex& operator=(const OffsetIndex& other);
  OffsetIndex(OffsetIndex&& other) noexcept;
  OffsetIndex& operator=(OffsetIndex&& other) noexcept;
  ~OffsetIndex() = default;

  std::size_t size() const { return size_; }
  std::uint64_t operator[](std::size_t i) const { return data_[i]; }
  void reserve(std::size_t capacity);
  // Appends `count` slots that the caller fills, and returns the first.
  std::uint64_t* extend(std::size_t count) {
    if (capacity_ - size_ < count) grow(count);
    std::uint64_t* slots = data_.get() + size_;
    size_ += count;
    return slots;
  }
  void push_back(std::uint64_t value) { *extend(1) = value; }

 private:
  void grow(std::size_t count);

  std::unique_ptr<std::uint64_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class DecodedRows {
 public:
  DecodedRows() = default;

  const std::vector<std::string>& columns() const { return columns_; }
  std::size_t row_count() const { return row_starts_.size() == 0 ? 0 : row_starts_.size() - 1; }
  // Values in row `row` (not tied to the column count).
  std::size_t value_count(std::size_t row) const {
    return static_cast<std::size_t>(row_starts_[row + 1] - row_starts_[row]);
  }
  // Requires row < row_count() and column < value_count(row).
  DecodedValue value(std::size_t row, std::size_t column) const;
  // An owned copy of one row, or of every row.
  std::vector<SdkValue> row_values(std::size_t row) const;
  std::vector<std::vector<SdkValue>> to_value_rows() const;

 private:
  friend RuntimeCallResult<DecodedRows> decode_sql_rows(base::Bytes bytes);

  base::Bytes bytes_;                     // the encoding, kept whole
  std::vector<std::string> columns_;
  OffsetIndex value_offsets_;  // offset of each value's tag byte, row after row
  OffsetIndex row_starts_;     // index into value_offsets_; row_count + 1 entries
};

// Decodes "TRR2" rows. Refusals: "encoded SQLite rows are truncated" (also every
// count beyond what the remaining bytes could hold, checked before anything is
// reserved, and every length overflow), "encoded SQLite rows have invalid magic",
// "encoded SQLite column name is not UTF-8", "encoded SQLite boolean is invalid",
// "encoded SQLite text is not UTF-8", "encoded SQLite row has an unknown type",
// "encoded SQLite rows have trailing bytes".
RuntimeCallResult<DecodedRows> decode_sql_rows(base::Bytes bytes);

}  // namespace quorvel::sdk
