// Helpers shared by the host adapter tests.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::storage::test {

// The bytes a host callback was handed, as text ("" for a null pointer).
inline std::string text_of(const std::uint8_t* data, std::uint64_t len) {
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace quorvel::storage::test
