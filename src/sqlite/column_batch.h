// ColumnBatch: a batch of result rows stored column by column in one buffer, for
// readers that consume a column at a time (the analytical scan fills DuckDB's
// vectors from it) instead of a value tree per row.
//
// Layout of the buffer, for C columns and room for R rows:
//   kinds  C x R bytes, column-major: the SQLite storage class of each value;
//   slots  C x R u64, column-major: an integer, the bits of a real, or for a text
//          or blob the offset of its bytes in the arena (8-aligned);
//   arena  the bytes of texts and blobs, each as a u64 length followed by the bytes.
// A batch keeps its buffer across reset() when the buffer is large enough, so a
// reader that hands the same batch back for its next rows allocates nothing more
// once the buffer has grown to the batch's size.
//
// Not thread-safe: one thread fills a batch, then it may be moved to another thread
// that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/bytes.h"

namespace quorvel::sqlite {

// The storage class of one value (SQLite never yields a boolean).
enum class ColumnValueKind : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

class ColumnBatch {
 public:
  ColumnBatch() = default;
  ColumnBatch(ColumnBatch&& other) noexcept { *this = std::move(other); }
  ColumnBatch& operator=(ColumnBatch&& other) noexcept;
  ColumnBatch(const ColumnBatch&) = delete;
  ColumnBatch& operator=(const ColumnBatch&) = delete;

  // Empties the batch and makes room for `row_capacity` rows of `columns` columns.
  void reset(std::size_t columns, std::size_t row_capacity);

  std::size_t columns() const { return columns_; }
  std::size_t rows() const { return rows_; }
  std::size_t row_capacity() const { return capacity_; }
  // Bytes the buffer holds (for tests of its reuse).
  std::size_t buffer_bytes() const { return buffer_size_; }

  // Appending, row by row and within a row column by column: begin_row, then one
  // put per column. Rows beyond the capacity and puts beyond the column count are
  // the caller's fault (checked by the reader of SQLite rows, never here).
  void begin_row() { column_ = 0; }
  void put_null() { put(ColumnValueKind::Null, 0); }
  void put_integer(std::int64_t value) { put(ColumnValueKind::Integer, static_cast<std::uint64_t>(value)); }
  void put_real(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put(ColumnValueKind::Real, bits);
  }
  void put_text(base::ByteView bytes) { put(ColumnValueKind::Text, append_bytes(bytes)); }
  void put_blob(base::ByteView bytes) { put(ColumnValueKind::Blob, append_bytes(bytes)); }
  // Completes the row begun last.
  void end_row() { ++rows_; }
  // The number of values put into the row begun last.
  std::size_t row_width() const { return column_; }

  // Reading. `column` below columns(), `row` below rows().
  const ColumnValueKind* kinds(std::size_t column) const {
    return reinterpret_cast<const ColumnValueKind*>(data_.get()) + column * capacity_;
  }
  const std::uint64_t* slots(std::size_t column) const {
    return reinterpret_cast<const std::uint64_t*>(data_.get() + slots_offset_) + column * capacity_;
  }
  ColumnValueKind kind(std::size_t column, std::size_t row) const { return kinds(column)[row]; }
  std::int64_t integer(std::size_t column, std::size_t row) const {
    return static_cast<std::int64_t>(slots(column)[row]);
  }
  double real(std::size_t column, std::size_t row) const {
    double value;
    std::memcpy(&value, &slots(column)[row], sizeof value);
    return value;
  }
  // The bytes of a text or blob value.
  base::ByteView bytes(std::size_t column, std::size_t row) const {
    const std::size_t at = static_cast<std::size_t>(slots(column)[row]);
    std::uint64_t length;
    std::memcpy(&length, data_.get() + at, sizeof length);
    return base::ByteView(data_.get() + at + sizeof length, static_cast<std::size_t>(length));
  }

 private:
  void put(ColumnValueKind kind, std::uint64_t slot) {
    const std::size_t at = column_ * capacity_ + rows_;
    data_[at] = static_cast<std::uint8_t>(kind);
    std::memcpy(data_.get() + slots_offset_ + at * sizeof(std::uint64_t), &slot, sizeof slot);
    ++column_;
  }
  // Copies a text or blob into the arena and gives its offset.
  std::uint64_t append_bytes(base::ByteView bytes);
  // Makes the buffer hold at least `size` bytes, keeping its first `keep` bytes.
  void grow(std::size_t size, std::size_t keep);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t buffer_size_ = 0;
  std::size_t columns_ = 0;
  std::size_t capacity_ = 0;
  std::size_t rows_ = 0;
  std::size_t column_ = 0;
  std::size_t slots_offset_ = 0;
  std::size_t arena_end_ = 0;  // end of the used part of the buffer
};

}  // namespace quorvel::sqlite
