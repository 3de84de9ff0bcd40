// The reference verdicts and decoding of canonical base64: one scalar pass, a
// table lookup per character. check_canonical_base64 and decode_canonical_base64
// give the same verdicts, errors and bytes with a vectorised scan of the
// characters; these stay so that tests and fuzzing can hold the fast forms to them,
// and the fast forms use them for the last group of four characters (the only one
// that may carry padding). Pure; any thread.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "values/wire_error.h"

namespace quorvel::values {

WireResult<base::Bytes> decode_canonical_base64_reference(std::string_view text);
WireResult<void> check_canonical_base64_reference(std::string_view text);

}  // namespace quorvel::values
