// Canonical base64: the standard alphabet (A-Z a-z 0-9 + /) with "=" padding and no
// line breaks. Wire records carry byte strings (statement parameters, sealed
// recipes) in this form, and a reader accepts exactly the text the writer produces,
// so every byte string has one text and a record's bytes stay a function of its
// content. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "values/wire_error.h"

namespace quorvel::values {

// The canonical base64 text of the bytes (the empty text for no bytes).
std::string encode_canonical_base64(base::ByteView bytes);
// The same text appended to `out`, written in place (no text of its own).
void append_canonical_base64(base::ByteView bytes, base::Bytes& out);

// The bytes of a canonical base64 text. The text must use the standard alphabet,
// carry its "=" padding, leave the unused trailing bits zero and contain nothing
// else (no line breaks or spaces); the decoded bytes must encode back to the text
// byte for byte. Any fault gives InvalidRecord "value is not canonical base64";
// callers that name the field replace the message with their own.
WireResult<base::Bytes> decode_canonical_base64(std::string_view text);

// The verdict of decode_canonical_base64 without decoding: nothing when the text
// decodes, its error when it does not.
WireResult<void> check_canonical_base64(std::string_view text);

}  // namespace quorvel::values
