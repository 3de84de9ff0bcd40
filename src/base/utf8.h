// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF. The one validator every decoder and host check uses.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"

namespace quorvel::base {

// Length of the valid UTF-8 sequence starting at bytes[pos] (1 to 4), or 0 when the
// bytes there are not a complete, valid sequence. `pos` must be inside `bytes`.
std::size_t utf8_sequence_length(ByteView bytes, std::size_t pos);

bool is_utf8(ByteView bytes);
inline bool is_utf8(std::string_view text) { return is_utf8(as_bytes(text)); }

}  // namespace quorvel::base
