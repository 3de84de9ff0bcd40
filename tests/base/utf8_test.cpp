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

}  // namespace
}  // namespace quorvel::base
