// Byte buffers and big-endian integer helpers shared by the codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Borrows the text's storage without copying, so the view is valid only while that storage lives
// and is not reallocated.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// Copies the characters, so the result may outlive `text`.
inline Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Appends after what `out` already holds: 0x1234 adds 0x12, then 0x34.
inline void put_u16_be(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32_be(Bytes& out, std::uint32_t v) {
  // The shift must stay signed: the loop ends when it drops from 0 to -8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_u64_be(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Reads two bytes with no length check, so the caller must have made sure they are there; the
// other readers here rely on the same for four or eight bytes.
inline std::uint16_t get_u16_be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_u32_be(const std::uint8_t* p) {
  // Each byte is widened before its shift, since a byte of 0x80 or more moved up 24 places would
  // not fit a signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t get_u64_be(const std::uint8_t* p) {
  return (std::uint64_t{get_u32_be(p)} << 32) | get_u32_be(p + 4);
}
// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
inline void put_u32_le(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_u64_le(Bytes& out, std::uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline std::uint32_t get_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t get_u64_le(const std::uint8_t* p) {
  // The high half must be 64 bits wide before it is shifted by 32.
  return std::uint64_t{get_u32_le(p)} | (std::uint64_t{get_u32_le(p + 4)} << 32);
}

// Lowercase hexadecimal, high nibble first.
std::string hex_lower(ByteView bytes);

}  // namespace quorvel::base
