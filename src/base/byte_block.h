// ByteBlock: bytes in one block from the C allocator (malloc), owned by the value
// and allocated to exactly its length. A writer that builds its output in a block
// growing with realloc hands the finished bytes on in a ByteBlock without copying
// them: realloc shrinks a block in place, and a large block grows by remapping its
// pages rather than copying them.
//
// A plain value type: moved, never copied; any thread may own it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/bytes.h"

namespace quorvel::base {

class ByteBlock {
 public:
  ByteBlock() = default;
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ByteBlock(ByteBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ByteBlock& operator=(ByteBlock&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~ByteBlock() { std::free(data_); }

  // Takes ownership of `data`, a block from malloc or realloc of exactly `size`
  // bytes (null when `size` is 0).
  static ByteBlock adopt(std::uint8_t* data, std::size_t size) {
    ByteBlock block;
    block.data_ = data;
    block.size_ = size;
    return block;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return ByteView(data_, size_); }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorvel::base
