#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::base {
namespace {

TEST(Utf8Test, AcceptsExactlyWellFormedUtf8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xed\xa0\x80", false},      // surrogate
      {"\xe0\x80\xaf", false},      // overlong
      {"\xc3", false},              // truncated
      {"\x80", false},             // lone continuation byte
      {"\xc0\xaf", false},         // overlong two-byte form
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_utf8(as_bytes(text)), valid) << text;
  }
}

TEST(Utf8Test, SequenceLengthAtAPosition) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const ByteView bytes = as_bytes(text);
  EXPECT_EQ(utf8_sequence_length(bytes, 0), 1u);
  EXPECT_EQ(utf8_sequence_length(bytes, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(bytes, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(bytes, 6), 4u);
  EXPECT_EQ(utf8_sequence_length(bytes, 2), 0u) << "a continuation byte starts nothing";
  EXPECT_EQ(utf8_sequence_length(bytes.first(8), 6), 0u) << "cut short";
}

// The definition is_utf8 must agree with: one valid sequence after another.
bool is_utf8_by_sequences(ByteView bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// The ASCII fast path skips eight bytes at a time; every sequence, valid or not,
// is placed at each offset around those word boundaries and cut at each length.
TEST(Utf8Test, FastPathAgreesWithSequenceCheckAroundWordBoundaries) {
  const std::vector<std::pair<std::string, bool>> pieces = {
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\x7f", true},
      {std::string("\0", 1), true},
      {"\xc3", false},
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\x80", false},
      {"\xbf", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3\x41", false},  // lead byte followed by ASCII
  };
  for (const auto& [piece, valid] : pieces) {
    // Up to past the first block of four words and the word after it.
    for (std::size_t before = 0; before <= 41; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'z');
        const ByteView bytes = as_bytes(text);
        EXPECT_EQ(is_utf8(bytes), valid) << before << " + " << piece.size() << " + " << after;
        EXPECT_EQ(is_utf8(bytes), is_utf8_by_sequences(bytes));
        // Every prefix, so that sequences cut at a word boundary are covered too.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
          EXPECT_EQ(is_utf8(bytes.first(cut)), is_utf8_by_sequences(bytes.first(cut)))
              << before << " + " << piece.size() << " + " << after << " cut at " << cut;
        }
      }
    }
  }
}

TEST(Utf8Test, LongTextsMixingAsciiAndMultiByteSequences) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += std::string(static_cast<std::size_t>(i % 11), 'x') + "\xe2\x82\xac";
  EXPECT_TRUE(is_utf8(as_bytes(text)));
  const std::vector<std::size_t> positions = {0, 7, 8, 9, 15, 16, 100, text.size() - 1};
  for (const std::size_t position : positions) {
    std::string broken = text;
    broken[position] = '\xff';
    EXPECT_FALSE(is_utf8(as_bytes(broken))) << position;
  }
}

}  // namespace
}  // namespace quorvel::base
