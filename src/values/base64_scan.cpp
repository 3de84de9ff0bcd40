#include "values/base64_scan.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::values {
namespace {

constexpr std::array<std::uint8_t, 256> make_alphabet_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 'A'; c <= 'Z'; ++c) table[c] = 1;
  for (unsigned c = 'a'; c <= 'z'; ++c) table[c] = 1;
  for (unsigned c = '0'; c <= '9'; ++c) table[c] = 1;
  table['+'] = 1;
  table['/'] = 1;
  return table;
}
constexpr std::array<std::uint8_t, 256> kInAlphabet = make_alphabet_table();

#if defined(__SSE2__)
// 0xFF in every lane that holds an alphabet character, 0 elsewhere. SSE2 compares
// bytes as signed only, so a range [lo, lo + n) is tested by adding 0x80 - lo
// (which moves lo to -128, wrapping the rest around) and comparing below -128 + n.
inline __m128i alphabet_lanes(__m128i x) {
  // Setting bit 5 maps 'A'..'Z' onto 'a'..'z' and nothing else onto them: every
  // lowercase letter has bit 5 set, so its only other preimage is the capital.
  const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i letters = _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                         _mm_set1_epi8(static_cast<char>(-128 + 26)));
  // '/' (0x2F) sits just before '0'..'9' (0x30-0x39): one range of 11.
  const __m128i digits = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '/'))),
                                        _mm_set1_epi8(static_cast<char>(-128 + 11)));
  const __m128i plus = _mm_cmpeq_epi8(x, _mm_set1_epi8('+'));
  return _mm_or_si128(_mm_or_si128(letters, digits), plus);
}

inline __m128i load(const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
#endif

}  // namespace

bool base64_alphabet_only_scalar(const unsigned char* bytes, std::size_t size) {
  // No early exit: one branch at the end keeps the loop free of them.
  std::uint32_t all = 1;
  for (std::size_t i = 0; i < size; ++i) all &= kInAlphabet[bytes[i]];
  return all != 0;
}

bool base64_alphabet_only(const unsigned char* bytes, std::size_t size) {
  std::size_t at = 0;
#if defined(__SSE2__)
  // 64 bytes between branches: four lanes ANDed, one mask test.
  for (; at + 64 <= size; at += 64) {
    const __m128i a = alphabet_lanes(load(bytes + at));
    const __m128i b = alphabet_lanes(load(bytes + at + 16));
    const __m128i c = alphabet_lanes(load(bytes + at + 32));
    const __m128i d = alphabet_lanes(load(bytes + at + 48));
    if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d))) != 0xFFFF) return false;
  }
  for (; at + 16 <= size; at += 16) {
    if (_mm_movemask_epi8(alphabet_lanes(load(bytes + at))) != 0xFFFF) return false;
  }
#endif
  return base64_alphabet_only_scalar(bytes + at, size - at);
}

}  // namespace quorvel::values
