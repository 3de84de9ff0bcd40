// Canonical JSON parser over arbitrary bytes: it must never crash, it must give the
// reference verdict (lenient parse, then the writer's bytes compared with the input),
// and whatever it accepts must be exactly the writer's encoding of the parsed value.
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "values/canonical_json.h"
#include "values/canonical_json_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvel::base::ByteView input(data, size);
  auto value = quorvel::values::canonical_json_parse(input);
  auto reference = quorvel::values::canonical_json_parse_by_reencoding(input);
  if (value.has_value() != reference.has_value()) std::abort();
  if (!value) {
    if (!(value.error() == reference.error())) std::abort();
    // Every refusal has a display text.
    if (value.error().display().empty()) std::abort();
    return 0;
  }
  if (!(*value == *reference)) std::abort();
  const quorvel::base::Bytes encoded = quorvel::values::canonical_json_to_vec(*value);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  return 0;
}
