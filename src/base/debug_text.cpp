/*
 * Escapes text one byte at a time, copying ordinary bytes as they are. The quoting form adds the
 * surrounding quotes and also escapes quotes and backslashes, while the other form replaces
 * control characters alone. Both spell a given control character the same way, and a change to one
 * switch must be repeated in the other.
 */
#include "base/debug_text.h"

#include <cstdio>

namespace quorvel::base {

namespace {

bool is_control(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the `< 0x20` test
  // without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

void append_control(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default: {
      char escaped[12];
      std::snprintf(escaped, sizeof(escaped), "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    }
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof(escaped), "\\u{%x}", static_cast<unsigned>(byte));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool has_control_characters(std::string_view text) {
  for (const char c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (is_control(c)) {
      append_control(out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorvel::base
