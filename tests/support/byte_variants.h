// Inputs one byte away from a valid text, for tests that hold two readers to the
// same verdicts: the cut of the text before a position, and (inside the text) the
// text with the byte there replaced by each byte of an alphabet, or removed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

// How far apart the positions a test varies lie. Under ThreadSanitizer, whose
// interest is the threads, every eighth position does: the texts these tests vary
// are below the sizes that are checked on several threads, so each input runs on one
// thread, and the ordinary and AddressSanitizer builds vary every position.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kVariedPositionStride = 8;
#else
inline constexpr std::size_t kVariedPositionStride = 1;
#endif

inline std::vector<std::string> one_byte_variants(const std::string& text, std::size_t at,
                                                  std::string_view alphabet) {
  std::vector<std::string> variants = {text.substr(0, at)};
  if (at < text.size()) {
    for (char c : alphabet) {
      std::string changed = text;
      changed[at] = c;
      variants.push_back(std::move(changed));
    }
    variants.push_back(text.substr(0, at) + text.substr(at + 1));
  }
  return variants;
}

}  // namespace quorvel::test
