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
#include <bit>
#include <cstdint>
#include <cstring>

#include "values/base64_reference.h"
#include "values/base64_scan.h"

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

// For decoding text already checked: the bits each character of a group adds to the
// group's three bytes, laid out as they sit in memory (byte 0 lowest), so a group is
// four lookups ORed together and one 4-byte store. Characters outside the alphabet
// never reach these tables.
struct GroupTables {
  std::array<std::uint32_t, 256> at[4];
};
constexpr GroupTables make_group_tables() {
  GroupTables t{};
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint32_t v = kDecode[c] == kInvalid ? 0 : kDecode[c];
    t.at[0][c] = v << 2;                                // byte 0 bits 7..2
    t.at[1][c] = (v >> 4) | ((v & 0x0F) << 12);         // byte 0 bits 1..0, byte 1 bits 7..4
    t.at[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);  // byte 1 bits 3..0, byte 2 bits 7..6
    t.at[3][c] = v << 16;                               // byte 2 bits 5..0
  }
  return t;
}
constexpr GroupTables kGroup = make_group_tables();

inline std::uint32_t group_bytes(const unsigned char* in) {
  return kGroup.at[0][in[0]] | kGroup.at[1][in[1]] | kGroup.at[2][in[2]] | kGroup.at[3][in[3]];
}

WireError not_canonical() { return WireError::invalid_record("value is not canonical base64"); }

// Decodes into `out`; false on any fault (the caller reports them all alike). Only
// canonical text decodes: a length that is a multiple of 4, characters of the
// alphabet, "=" only as the last one or two characters, and zero bits in the last
// character where no input bits are (so encoding the bytes gives the text back).
// With kCheckOnly nothing is written and `out` stays untouched: the same verdict
// without the output (a check of a text that is decoded later, if ever).
template <bool kCheckOnly>
bool decode_strict(std::string_view text, base::Bytes& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  const std::size_t padding = in[text.size() - 1] != '=' ? 0 : in[text.size() - 2] != '=' ? 1 : 2;
  std::uint8_t* to = nullptr;
  if constexpr (!kCheckOnly) {
    // The output is bounded by the input already in memory: 3 bytes per 4 characters.
    out.resize(groups * 3 - padding);
    to = out.data();
  }
  // Every group but the last is four alphabet characters ("=" is not in the table).
  if constexpr (kCheckOnly) {
    const unsigned char* last = in + (groups - 1) * 4;
    std::uint32_t seen = 0;
    for (; in != last; ++in) seen |= kDecode[*in];
    if ((seen & 0xC0) != 0) return false;  // kInvalid has the high bits set
  } else {
    for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, to += 3) {
      const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
      if (((a | b | c | d) & 0xC0) != 0) return false;
      const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
      to[0] = static_cast<std::uint8_t>(group >> 16);
      to[1] = static_cast<std::uint8_t>(group >> 8);
      to[2] = static_cast<std::uint8_t>(group);
    }
  }
  std::array<std::uint8_t, 4> v{};
  for (std::size_t i = 0; i < 4 - padding; ++i) {
    v[i] = kDecode[in[i]];
    if (v[i] == kInvalid) return false;  // also a "=" before the padding
  }
  if constexpr (!kCheckOnly) to[0] = static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4));
  if (padding == 2) return (v[1] & 0x0F) == 0;  // unused bits must be zero
  if constexpr (!kCheckOnly) to[1] = static_cast<std::uint8_t>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
  if (padding == 1) return (v[2] & 0x03) == 0;
  if constexpr (!kCheckOnly) to[2] = static_cast<std::uint8_t>(((v[2] & 0x03) << 6) | v[3]);
  return true;
}

}  // namespace

namespace {

// The length of the canonical text of `size` bytes.
std::size_t base64_length(std::size_t size) { return (size / 3 + (size % 3 != 0 ? 1 : 0)) * 4; }

// Writes the canonical text of `bytes` at `to`, base64_length(bytes.size()) bytes.
void write_base64(base::ByteView bytes, char* to) {
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3, to += 4) {
    const std::uint32_t group = (std::uint32_t{bytes[at]} << 16) |
                                (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
    to[0] = kAlphabet[(group >> 18) & 0x3F];
    to[1] = kAlphabet[(group >> 12) & 0x3F];
    to[2] = kAlphabet[(group >> 6) & 0x3F];
    to[3] = kAlphabet[group & 0x3F];
  }
  // A final group of one or two bytes, padded with "=".
  const std::size_t rest = bytes.size() - at;
  if (rest != 0) {
    const std::uint32_t group = (std::uint32_t{bytes[at]} << 16) |
                                (rest == 2 ? std::uint32_t{bytes[at + 1]} << 8 : 0);
    to[0] = kAlphabet[(group >> 18) & 0x3F];
    to[1] = kAlphabet[(group >> 12) & 0x3F];
    to[2] = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    to[3] = '=';
  }
}

}  // namespace

std::string encode_canonical_base64(base::ByteView bytes) {
  std::string out(base64_length(bytes.size()), '=');
  write_base64(bytes, out.data());
  return out;
}

void append_canonical_base64(base::ByteView bytes, base::Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + base64_length(bytes.size()));
  write_base64(bytes, reinterpret_cast<char*>(out.data() + at));
}

WireResult<base::Bytes> decode_canonical_base64_reference(std::string_view text) {
  base::Bytes out;
  if (!decode_strict<false>(text, out)) return wire_fail(not_canonical());
  return out;
}

WireResult<void> check_canonical_base64_reference(std::string_view text) {
  base::Bytes unused;
  if (!decode_strict<true>(text, unused)) return wire_fail(not_canonical());
  return {};
}

// Every group but the last may hold only alphabet characters, which the vector scan
// settles; the last group (the only place for padding and for unused bits) is
// judged by the reference on its own four characters, which gives the verdict the
// reference gives for that group inside the whole text. All faults share one error,
// so the order in which they are found cannot show.
WireResult<void> check_canonical_base64(std::string_view text) {
  if (text.size() % 4 != 0) return wire_fail(not_canonical());
  if (text.empty()) return {};
  const std::size_t body = text.size() - 4;
  if (!base64_alphabet_only(reinterpret_cast<const unsigned char*>(text.data()), body)) {
    return wire_fail(not_canonical());
  }
  return check_canonical_base64_reference(text.substr(body));
}

// Checked first, then decoded without a test per group: the check is a fast scan and
// leaves a loop of table lookups with no branch but its own.
WireResult<base::Bytes> decode_canonical_base64(std::string_view text) {
  if (!check_canonical_base64(text)) return wire_fail(not_canonical());
  base::Bytes out;
  if (text.empty()) return out;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  const std::size_t padding = in[text.size() - 1] != '=' ? 0 : in[text.size() - 2] != '=' ? 1 : 2;
  out.resize(groups * 3 - padding);
  std::uint8_t* to = out.data();
  // Every group but the last stores four bytes: the fourth lands on the first byte
  // of the next group (the last group writes at least one), which overwrites it.
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, to += 3) {
    const std::uint32_t group = group_bytes(in);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(to, &group, 4);
    } else {
      to[0] = static_cast<std::uint8_t>(group);
      to[1] = static_cast<std::uint8_t>(group >> 8);
      to[2] = static_cast<std::uint8_t>(group >> 16);
    }
  }
  // The last group: its padding characters add nothing (only the bytes before the
  // padding are written, and the check proved the unused bits zero).
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < 4 - padding; ++i) group |= kGroup.at[i][in[i]];
  for (std::size_t i = 0; i < 3 - padding; ++i) to[i] = static_cast<std::uint8_t>(group >> (8 * i));
  return out;
}

}  // namespace quorvel::values
