// Canonical JSON parser over arbitrary bytes: it must never crash, and whatever it
// accepts must be exactly the writer's encoding of the parsed value.
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "values/canonical_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvel::base::ByteView input(data, size);
  auto value = quorvel::values::canonical_json_parse(input);
  if (!value) {
    // Every refusal has a display text.
    if (value.error().display().empty()) std::abort();
    return 0;
  }
  const quorvel::base::Bytes encoded = quorvel::values::canonical_json_to_vec(*value);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  return 0;
}
