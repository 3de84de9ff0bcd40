// The code point of one UTF-8 sequence, for the SQLite layer's text checks.
#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace quorvel::sqlite {

// The code point of the well-formed sequence of `length` bytes at `pos`.
inline char32_t decode_code_point(base::ByteView bytes, std::size_t pos, std::size_t length) {
  if (length == 1) return bytes[pos];
  char32_t cp = bytes[pos] & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (bytes[pos + i] & 0x3F);
  return cp;
}

}  // namespace quorvel::sqlite
