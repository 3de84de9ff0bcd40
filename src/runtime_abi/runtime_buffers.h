// Runtime buffers: variable-length results handed across the C ABI as bytes the
// runtime owns and the caller reads in place, named by a token and given back
// with quorvel_runtime_buffer_release_v1 (or, within a failing call, with
// release_runtime_buffers).
//
// A registered buffer's bytes live in the process-wide buffer registry, in a
// block of exactly `length` bytes that never moves and is never written after
// registration, so any number of threads may read it until its token is released.
// The empty buffer {0, NULL, 0} names nothing and needs no release. The buffer
// registry is shared by both C layers: the Application ABI registers its own texts
// here too. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/byte_block.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/registries.h"

namespace quorvel::runtime_abi {

// What the buffer registry stores under a token: the bytes, in a block allocated
// to exactly their length. It holds either a byte vector or a block from the C
// allocator (rows encoded on a connection owner), so neither is copied to
// become one.
class BufferBlock {
 public:
  explicit BufferBlock(std::vector<std::uint8_t> bytes) : storage_(std::move(bytes)) {}
  explicit BufferBlock(base::ByteBlock bytes) : storage_(std::move(bytes)) {}

  const std::uint8_t* data() const {
    return std::visit([](const auto& bytes) { return bytes.data(); }, storage_);
  }
  std::size_t size() const {
    return std::visit([](const auto& bytes) { return bytes.size(); }, storage_);
  }
  // The bytes the block holds: its length.
  std::size_t capacity() const {
    if (const auto* vector = std::get_if<std::vector<std::uint8_t>>(&storage_)) return vector->capacity();
    return size();
  }

 private:
  std::variant<std::vector<std::uint8_t>, base::ByteBlock> storage_;
};

HandleRegistry<BufferBlock>& buffer_registry();

// Registers the bytes (consumed in every case) and returns the buffer naming them.
// Empty bytes give the empty buffer and draw no token. Fails with internal_failure
// "buffer token space is exhausted", "buffer registry lock is poisoned" or
// "buffer token collision"; the bytes are freed then.
base::Result<RuntimeBuffer> register_runtime_buffer(std::vector<std::uint8_t> bytes);
// The same for a block of exactly its length, which the registry takes over where
// it is (no copy).
base::Result<RuntimeBuffer> register_runtime_block(base::ByteBlock bytes);

// Copies `text` (UTF-8, no terminator) into a new registered buffer.
base::Result<RuntimeBuffer> register_runtime_text(std::string_view text);

// Gives back buffers that the current call registered before a later step of the
// same call failed, so the failing call hands out no token. Skips 0 and tokens
// that are not registered; with a poisoned registry lock it does nothing (the
// call is already failing with an error of its own).
void release_runtime_buffers(std::span<const std::uint64_t> tokens);

// The procedure shared by the token release exports: token 0 succeeds at once
// without touching a lock; otherwise the entry is removed (the registry's poisoned
// message, internal_failure, or its unknown-token message, contract_violation) and
// destroyed after the registry lock is released.
template <class Entry>
base::Result<> release_token(HandleRegistry<Entry>& registry, std::uint64_t token) {
  if (token == 0) return {};
  QV_ASSIGN_OR_RETURN(Entry removed, registry.take(token));
  (void)removed;  // destroyed here, outside the lock
  return {};
}

}  // namespace quorvel::runtime_abi
