/*
 * Turns bytes into hexadecimal text in a string sized up front, so 0x3f at index 1 fills positions
 * 2 and 3.
 */
#include "base/bytes.h"

namespace quorvel::base {

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace quorvel::base
