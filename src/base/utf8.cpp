#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorvel::base {

// Length of the valid UTF-8 sequence starting at `bytes[pos]` (1 to 4), or 0 when
// the bytes there are not a complete, valid sequence (overlong forms, surrogates and
// code points above U+10FFFF are invalid).
std::size_t utf8_sequence_length(ByteView bytes, std::size_t pos) {
  const std::uint8_t lead = bytes[pos];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = bytes[pos + i];
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xbf;
    if (next < min || next > max) return 0;
  }
  return length;
}

// Texts are mostly ASCII, so runs of ASCII are skipped a word at a time (a word
// with no high bit set holds eight one-byte sequences), four words to a branch on
// long texts; the last bytes of the text are settled by one word ending at its end
// (or, for a text shorter than a word, a word holding all of it). Any other byte
// goes through the exact per-sequence check, after which the fast scan resumes; a
// word that overlaps bytes already checked only sends the scan that way too.
bool is_utf8(ByteView bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    while (size - pos >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, data + pos, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
      pos += 32;
    }
    while (size - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + pos, sizeof word);
      if ((word & kHighBits) != 0) break;
      pos += 8;
    }
    if (pos == size) break;
    if (size - pos < 8) {
      std::uint64_t word = 0;
      if (size >= 8) {
        std::memcpy(&word, data + size - 8, sizeof word);
      } else {
        std::memcpy(&word, data + pos, size - pos);
      }
      if ((word & kHighBits) == 0) break;
    }
    if (data[pos] < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace quorvel::base
