#include "sdk/statement_bindings.h"

#include "values/sql_codec.h"

namespace quorvel::sdk {

// The SDK writes the runtime's own binding format, so it uses the one codec of
// that format instead of a second writer that could drift from the reader.
RuntimeCallResult<base::Bytes> encode_sdk_bindings(const SdkBindings& bindings) {
  auto encoded = values::encode_sql_bindings(bindings);
  if (!encoded) return sdk_contract_failure(std::move(encoded.error().message));
  return std::move(*encoded);
}

void encode_sdk_value(const SdkValue& value, base::Bytes& out) { values::encode_sql_value(value, out); }

}  // namespace quorvel::sdk
