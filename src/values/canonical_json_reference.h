// The reference verdict of the canonical JSON parser: a lenient structural parse,
// then the writer's encoding of the parsed value compared with the input byte by
// byte. canonical_json_parse gives the same verdicts (the same value, or the same
// error) in one pass; this slower form stays so that tests and fuzzing can check
// that it does. Pure; any thread.
#pragma once

#include "base/bytes.h"
#include "values/canonical_json.h"

namespace quorvel::values {

WireResult<WireValue> canonical_json_parse_by_reencoding(base::ByteView bytes);

}  // namespace quorvel::values
