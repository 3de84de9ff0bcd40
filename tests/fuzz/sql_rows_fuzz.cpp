// Decodes arbitrary bytes as encoded SQL rows ("TRR2"). A successful decode must
// re-encode to exactly the input (the rows format has a single encoding), and
// decoding that again must give the same rows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "values/sql_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView input(data, size);
  auto decoded = values::decode_sql_rows(input);
  if (!decoded) {
    if (decoded.error().kind != base::ErrorKind::ContractViolation) std::abort();
    return 0;
  }
  auto encoded = values::encode_sql_rows(*decoded);
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), input.begin(), input.end())) std::abort();
  auto again = values::decode_sql_rows(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
