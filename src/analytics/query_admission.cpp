#include "analytics/query_admission.h"

#include <cstddef>
#include <limits>
#include <string>

namespace quorvel::analytics {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_plain_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }
// The characters of a word and of a dollar-quote tag inside an option list.
bool is_option_word_char(char c) { return is_plain_word_char(c) || is_non_ascii(c); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool is_analyze_word(std::string_view word) {
  return equals_ascii_ignoring_case(word, "analyze") || equals_ascii_ignoring_case(word, "analyse");
}

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The SQL text with a read position that only moves forward.
class SqlCursor {
 public:
  explicit SqlCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool looking_at(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }
  void advance(std::size_t count = 1) { pos_ = pos_ + count <= text_.size() ? pos_ + count : text_.size(); }

  // The byte length of a white-space character at the position, or 0.
  std::size_t space_length() const {
    const auto byte = static_cast<unsigned char>(peek());
    if (at_end()) return 0;
    if (byte < 0x80) return is_unicode_space(byte) ? 1 : 0;
    std::size_t length = 0;
    char32_t code = 0;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else {
      return 0;  // four-byte sequences hold no white space; invalid bytes are none
    }
    if (pos_ + length > text_.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text_[pos_ + i]);
      if ((next & 0xC0) != 0x80) return 0;
      code = (code << 6) | (next & 0x3F);
    }
    return is_unicode_space(code) ? length : 0;
  }

  // Skips white space, comments and, when asked, semicolons. A line comment runs to
  // the next line feed or carriage return; block comments nest, as in DuckDB's
  // scanner; an unterminated comment runs to the end.
  void skip_trivia(bool semicolons) {
    while (!at_end()) {
      if (const std::size_t space = space_length(); space != 0) {
        advance(space);
      } else if (looking_at("--")) {
        while (!at_end() && peek() != '\n' && peek() != '\r') advance();
      } else if (looking_at("/*")) {
        advance(2);
        std::size_t depth = 1;
        while (!at_end() && depth != 0) {
          if (looking_at("/*")) {
            ++depth;
            advance(2);
          } else if (looking_at("*/")) {
            --depth;
            advance(2);
          } else {
            advance();
          }
        }
      } else if (semicolons && peek() == ';') {
        advance();
      } else {
        return;
      }
    }
  }

  template <class Predicate>
  std::string_view take_while(Predicate predicate) {
    const std::size_t start = pos_;
    while (!at_end() && predicate(peek())) advance();
    return text_.substr(start, pos_ - start);
  }

  // A string or quoted identifier whose opening quote is at the position: it ends
  // at the next unpaired quote of the same kind; with `backslash_escapes` a
  // backslash takes the next character as it is. False when it never ends.
  bool skip_quoted(char quote, bool backslash_escapes) {
    advance();
    while (!at_end()) {
      const char c = peek();
      if (backslash_escapes && c == '\\') {
        advance(2);
      } else if (c == quote) {
        if (peek(1) != quote) {
          advance();
          return true;
        }
        advance(2);
      } else {
        advance();
      }
    }
    return false;
  }

  // At a "$": a dollar-quoted string ("$tag$ ... $tag$", the tag possibly empty)
  // or a plain token such as "$1". False for a lone "$" or an unterminated string.
  bool skip_dollar() {
    advance();
    const std::string_view tag = take_while(is_option_word_char);
    if (peek() != '$') return !tag.empty();
    advance();
    const std::string closing = "$" + std::string(tag) + "$";
    const std::size_t end = text_.find(closing, pos_);
    if (end == std::string_view::npos) return false;
    pos_ = end + closing.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads an EXPLAIN option list from just after its "(" up to the matching ")":
// true when the list is readable and names no ANALYZE.
bool admit_option_list(SqlCursor& cursor) {
  std::uint32_t depth = 1;
  bool analyze = false;
  while (true) {
    cursor.skip_trivia(false);
    if (cursor.at_end()) return false;
    const char c = cursor.peek();
    if (c == '\'' || c == '"') {
      if (!cursor.skip_quoted(c, false)) return false;
    } else if (is_option_word_char(c)) {
      const std::string_view word = cursor.take_while([](char ch) { return is_option_word_char(ch) || ch == '$'; });
      if (is_analyze_word(word)) analyze = true;
      if ((word == "e" || word == "E") && cursor.peek() == '\'') {
        if (!cursor.skip_quoted('\'', true)) return false;
      }
    } else if (c == '$') {
      if (!cursor.skip_dollar()) return false;
    } else if (c == '(') {
      if (depth != std::numeric_limits<std::uint32_t>::max()) ++depth;
      cursor.advance();
    } else if (c == ')') {
      cursor.advance();
      if (depth == 1) return !analyze;
      --depth;
    } else if (c == '+' || c == ',' || c == '-' || c == '.') {
      cursor.advance();
    } else {
      return false;
    }
  }
}

}  // namespace

bool admit_explain_text(std::string_view sql) {
  SqlCursor cursor(sql);
  cursor.skip_trivia(true);
  const std::string_view first = cursor.take_while(is_plain_word_char);
  if (!equals_ascii_ignoring_case(first, "explain")) return false;
  cursor.skip_trivia(false);
  if (cursor.peek() != '(' || cursor.at_end()) {
    return !is_analyze_word(cursor.take_while(is_plain_word_char));
  }
  cursor.advance();
  return admit_option_list(cursor);
}

bool admit_read_only_statement(std::int32_t statement_type, std::string_view sql) {
  if (statement_type == kDuckDbStatementSelect) return true;
  if (statement_type == kDuckDbStatementExplain) return admit_explain_text(sql);
  return false;
}

}  // namespace quorvel::analytics
