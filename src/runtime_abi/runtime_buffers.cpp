#include "runtime_abi/runtime_buffers.h"

#include <utility>

namespace quorvel::runtime_abi {

HandleRegistry<BufferBlock>& buffer_registry() {
  // Never destroyed: buffers handed out stay readable until the process ends,
  // even while static destructors run.
  static auto* registry = new HandleRegistry<BufferBlock>(kBufferRegistry);
  return *registry;
}

namespace {

// Registers a block of exactly its length under a new token.
base::Result<RuntimeBuffer> register_block(BufferBlock block) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t token,
                      draw_identifier(buffer_registry().messages().exhausted_noun));
  // The bytes' address survives the move into the registry's map node.
  const RuntimeBuffer buffer{token, block.data(), block.size()};
  QV_TRY(buffer_registry().insert_drawn(token, std::move(block)));
  return buffer;
}

}  // namespace

base::Result<RuntimeBuffer> register_runtime_buffer(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return RuntimeBuffer{};
  if (bytes.capacity() != bytes.size()) {
    // A vector constructed from a range allocates exactly its length.
    bytes = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  return register_block(BufferBlock(std::move(bytes)));
}

base::Result<RuntimeBuffer> register_runtime_block(base::ByteBlock bytes) {
  if (bytes.empty()) return RuntimeBuffer{};
  return register_block(BufferBlock(std::move(bytes)));
}

base::Result<RuntimeBuffer> register_runtime_text(std::string_view text) {
  return register_runtime_buffer(std::vector<std::uint8_t>(text.begin(), text.end()));
}

void release_runtime_buffers(std::span<const std::uint64_t> tokens) {
  buffer_registry().remove_many(tokens);
}

}  // namespace quorvel::runtime_abi
