// Outside text in messages: control characters escaped, everything else as it is.
#include "base/debug_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::base {
namespace {

TEST(DebugTextTest, ControlCharactersAreEscapedAndTheRestKept) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"\x1b[2J\x1b[H", "\\u{1b}[2J\\u{1b}[H"},
      {"bell\a cr\r lf\n tab\t del\x7f", "bell\\u{7} cr\\r lf\\n tab\\t del\\u{7f}"},
      {std::string("\0\x01\x1f", 3), "\\0\\u{1}\\u{1f}"},
      {"quotes \" and \\ stay", "quotes \" and \\ stay"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "caf\u00e9 \u65e5\u672c \U0001F600"},
      // C1 controls are two-byte UTF-8 sequences, not bytes to escape.
      {"\u0085\u009b", "\u0085\u009b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_control_characters(c.text), c.text != c.escaped) << c.escaped;
    const std::string escaped = escape_control_characters(c.text);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_FALSE(has_control_characters(escaped));
    // Escaping again changes nothing, so a message escaped by one layer passes the next.
    EXPECT_EQ(escape_control_characters(escaped), escaped);
  }
}

}  // namespace
}  // namespace quorvel::base
