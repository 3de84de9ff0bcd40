// Canonical base64 (standard alphabet, padded).
//
// Layout: every 3 input bytes b0 b1 b2 become 4 characters of 6 bits each,
// b0[7:2] | b0[1:0]b1[7:4] | b1[3:0]b2[7:6] | b2[5:0], taken from
// "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/". A final group
// of 1 byte is 2 characters then "==", a final group of 2 bytes is 3 characters
// then "="; the bits of the last character that carry no input bits are zero.
// The text length is therefore always a multiple of 4.
#include "values/base64.h"

#include <array>
#include <cstdint>

namespace quorvel::values {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

WireError not_canonical() { return WireError::invalid_record("value is not canonical base64"); }

// Decodes into `out`; false on any fault (the caller reports them all alike).
bool decode_strict(std::string_view text, base::Bytes& out) {
  if (text.size() % 4 != 0) return false;
  // The output is bounded by the input already in memory: 3 bytes per 4 characters.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<std::uint8_t, 4> v{};
    std::size_t padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (c == '=') {
        // Padding may only fill the last one or two places of the final group.
        if (!last || i < 2) return false;
        ++padding;
        v[i] = 0;
        continue;
      }
      if (padding != 0) return false;  // a character after "="
      v[i] = kDecode[static_cast<unsigned char>(c)];
      if (v[i] == kInvalid) return false;
    }
    out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
    if (padding == 2) {
      if ((v[1] & 0x0F) != 0) return false;  // unused bits must be zero
      break;
    }
    out.push_back(static_cast<std::uint8_t>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
    if (padding == 1) {
      if ((v[2] & 0x03) != 0) return false;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(((v[2] & 0x03) << 6) | v[3]));
  }
  return true;
}

}  // namespace

std::string encode_canonical_base64(base::ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() / 3 + (bytes.size() % 3 != 0 ? 1 : 0)) * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[at]} << 16) |
                                (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - at;
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[at]} << 16;
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8);
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

WireResult<base::Bytes> decode_canonical_base64(std::string_view text) {
  base::Bytes out;
  if (!decode_strict(text, out)) return wire_fail(not_canonical());
  // The strict decoder admits only canonical text; encoding back and comparing
  // keeps the guarantee independent of the decoder's details.
  if (encode_canonical_base64(out) != text) return wire_fail(not_canonical());
  return out;
}

}  // namespace quorvel::values
