// The statement bindings the SDK hands to the Runtime ABI: SDK bindings (a
// positional list of SDK values, or a map from name to value ordered by the bytes
// of the name) encoded as "TRB1" bytes, the one binding format the runtime's
// statement exports accept. The byte layout is the values codec's (sql_codec.cpp):
// magic "TRB1", "S" or "M", a u32 count, then the values (named: u32 name length,
// name, value, in ascending byte order of the names), all integers big-endian.
//
// The encoding is never empty: no bindings at all is "TRB1", "S" and a zero count,
// so the runtime always receives the bytes. Pure functions; any thread.
#pragma once

#include "base/bytes.h"
#include "sdk/decode_rows.h"
#include "sdk/runtime_client.h"

namespace quorvel::sdk {

// The "TRB1" bytes of `bindings`. Refusals (code 18, as every error the SDK makes
// itself): "too many SQLite bindings" (2^32 or more), "named SQLite binding key is
// too long" (a name of 2^32 bytes or more), and text that is not UTF-8 ("SQLite
// text is not UTF-8", "named SQLite binding key is not UTF-8"), which the runtime
// would refuse after a round trip.
RuntimeCallResult<base::Bytes> encode_sdk_bindings(const SdkBindings& bindings);

// Appends one encoded value (tag and payload) to `out`. Never fails; text is
// written as given.
void encode_sdk_value(const SdkValue& value, base::Bytes& out);

}  // namespace quorvel::sdk
