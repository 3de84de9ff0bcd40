// The columnar batch; see column_batch.h.
#include "sqlite/column_batch.h"

#include <algorithm>
#include <utility>

namespace quorvel::sqlite {
namespace {

// Lays out, fills and regrows the one buffer behind a batch: reset places kinds and slots for the
// requested shape, and append_bytes extends the arena after them, calling grow when it runs out of
// room. Slots hold offsets, so moving the buffer keeps them valid.
constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

// The source's sizes are zeroed along with its buffer, so its next reset that needs room allocates
// instead of writing through a null pointer.
ColumnBatch& ColumnBatch::operator=(ColumnBatch&& other) noexcept {
  if (this == &other) return *this;
  data_ = std::move(other.data_);
  buffer_size_ = std::exchange(other.buffer_size_, 0);
  columns_ = std::exchange(other.columns_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  rows_ = std::exchange(other.rows_, 0);
  column_ = std::exchange(other.column_, 0);
  slots_offset_ = std::exchange(other.slots_offset_, 0);
  arena_end_ = std::exchange(other.arena_end_, 0);
  return *this;
}

void ColumnBatch::reset(std::size_t columns, std::size_t row_capacity) {
  columns_ = columns;
  capacity_ = row_capacity;
  rows_ = 0;
  column_ = 0;
  // For 3 columns and 5 rows, 15 kind bytes round up to 16; 120 slot bytes then start the arena at
  // 136.
  slots_offset_ = align8(columns * row_capacity);
  arena_end_ = slots_offset_ + columns * row_capacity * sizeof(std::uint64_t);
  if (arena_end_ > buffer_size_) grow(arena_end_, 0);
}

std::uint64_t ColumnBatch::append_bytes(base::ByteView bytes) {
  const std::size_t at = arena_end_;
  // Rounding keeps the next length 8-aligned: 5 bytes at 136 end at 149, so the arena continues at
  // 152.
  const std::size_t end = align8(at + sizeof(std::uint64_t) + bytes.size());
  if (end > buffer_size_) grow(end, at);
  const std::uint64_t length = bytes.size();
  std::memcpy(data_.get() + at, &length, sizeof length);
  if (!bytes.empty()) std::memcpy(data_.get() + at + sizeof length, bytes.data(), bytes.size());
  arena_end_ = end;
  return at;
}

void ColumnBatch::grow(std::size_t size, std::size_t keep) {
  // Doubling, so a batch of many texts regrows a logarithmic number of times; the
  // buffer is kept for the next batch, which then needs none.
  const std::size_t next = std::max(size, buffer_size_ * 2);
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(next);
  if (keep > 0) std::memcpy(grown.get(), data_.get(), keep);
  data_ = std::move(grown);
  buffer_size_ = next;
}

}  // namespace quorvel::sqlite
