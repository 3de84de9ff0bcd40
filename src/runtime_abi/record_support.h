// Helpers the runtime records share: the record ABI version, the contract
// violation a broken record or argument reports, and the encoding of flags and
// text lists into the buffers the runtime writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace quorvel::runtime_abi {

// The abi_version every versioned input record carries.
inline constexpr std::uint32_t kRecordAbiVersion = 1;

inline std::unexpected<base::RuntimeError> contract(std::string_view message) {
  return base::fail(base::ErrorKind::ContractViolation, std::string(message));
}

inline std::unexpected<base::RuntimeError> violation(std::string message) {
  return base::fail(base::ErrorKind::ContractViolation, std::move(message));
}

template <std::size_t N>
bool all_zero(const std::uint8_t (&bytes)[N]) {
  return std::all_of(std::begin(bytes), std::end(bytes), [](std::uint8_t b) { return b == 0; });
}

inline std::uint32_t flag(bool value) { return value ? 1 : 0; }

// A text list as a buffer holds it: the u64 count, then each text as its u64 byte
// length and its bytes.
inline void put_text_list(base::Bytes& out, const std::vector<std::string>& texts) {
  base::put_u64_be(out, texts.size());
  for (const std::string& text : texts) {
    base::put_u64_be(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
  }
}

inline std::size_t text_list_size(const std::vector<std::string>& texts) {
  std::size_t size = 8;
  for (const std::string& text : texts) size += 8 + text.size();
  return size;
}

}  // namespace quorvel::runtime_abi
