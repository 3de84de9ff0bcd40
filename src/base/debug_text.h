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

}  // namespace quorvel::base
