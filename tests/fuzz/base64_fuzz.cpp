// Decodes arbitrary text as canonical base64. Whatever decodes must encode back to
// the very same text, and encoding the input bytes must decode back to them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/bytes.h"
#include "values/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace values = quorvel::values;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = values::decode_canonical_base64(text);
  if (decoded && values::encode_canonical_base64(*decoded) != text) std::abort();

  const quorvel::base::ByteView bytes(data, size);
  const auto back = values::decode_canonical_base64(values::encode_canonical_base64(bytes));
  if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
