// Text in the debug form error messages use to show an outside string: inside
// double quotes, with quotes, backslashes and control characters escaped, so a
// message that quotes a statement or a reason stays one unambiguous line.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::base {

// `text` quoted: '"' and '\' escaped with a backslash, \n \r \t \0 as such, other
// control characters (and DEL) as \u{hex}; every other byte unchanged.
std::string debug_quoted(std::string_view text);

// Whether `text` holds a C0 control character or DEL.
bool has_control_characters(std::string_view text);
// `text` with each C0 control character and DEL escaped as debug_quoted writes
// them, every other byte (quotes, backslashes and UTF-8 sequences too) unchanged.
// The result holds no control character, so escaping it again changes nothing: a
// message escaped where it leaves one layer passes the next one as it is.
std::string escape_control_characters(std::string_view text);

}  // namespace quorvel::base
