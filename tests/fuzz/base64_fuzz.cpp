// Decodes arbitrary text as canonical base64. Whatever decodes must encode back to
// the very same text, and encoding the input bytes must decode back to them. The
// fast check and decoding must give what the scalar reference gives: the same
// verdict, the same error and the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/bytes.h"
#include "values/base64.h"
#include "values/base64_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace values = quorvel::values;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = values::decode_canonical_base64(text);
  if (decoded && values::encode_canonical_base64(*decoded) != text) std::abort();

  const auto reference = values::decode_canonical_base64_reference(text);
  if (decoded.has_value() != reference.has_value()) std::abort();
  if (decoded && *decoded != *reference) std::abort();
  if (!decoded && !(decoded.error() == reference.error())) std::abort();
  const auto checked = values::check_canonical_base64(text);
  const auto checked_reference = values::check_canonical_base64_reference(text);
  if (checked.has_value() != reference.has_value() || checked_reference.has_value() != reference.has_value()) {
    std::abort();
  }
  if (!checked && !(checked.error() == checked_reference.error())) std::abort();

  const quorvel::base::ByteView bytes(data, size);
  const auto back = values::decode_canonical_base64(values::encode_canonical_base64(bytes));
  if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
