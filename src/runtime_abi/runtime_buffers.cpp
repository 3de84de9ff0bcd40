#include "runtime_abi/runtime_buffers.h"

#include <utility>

namespace quorvel::runtime_abi {

HandleRegistry<BufferBlock>& buffer_registry() {
  // Never destroyed: buffers handed out stay readable until the process ends,
  // even while static destructors run.
  static auto* registry = new HandleRegistry<BufferBlock>(kBufferRegistry);
  return *registry;
}

base::Result<RuntimeBuffer> register_runtime_buffer(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return RuntimeBuffer{};
  QV_ASSIGN_OR_RETURN(const std::uint64_t token,
                      draw_identifier(buffer_registry().messages().exhausted_noun));
  if (bytes.capacity() != bytes.size()) {
    // A vector constructed from a range allocates exactly its length.
    bytes = BufferBlock(bytes.begin(), bytes.end());
  }
  // The block's address survives the move into the registry's map node.
  const RuntimeBuffer buffer{token, bytes.data(), bytes.size()};
  QV_TRY(buffer_registry().insert_drawn(token, std::move(bytes)));
  return buffer;
}

base::Result<RuntimeBuffer> register_runtime_text(std::string_view text) {
  return register_runtime_buffer(BufferBlock(text.begin(), text.end()));
}

void release_runtime_buffers(std::span<const std::uint64_t> tokens) {
  buffer_registry().remove_many(tokens);
}

}  // namespace quorvel::runtime_abi
