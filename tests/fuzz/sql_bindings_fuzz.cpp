// Decodes arbitrary bytes as encoded SQL bindings ("TRB1"). A successful decode
// must re-encode, and the re-encoding must decode to the same bindings and encode
// to the same bytes again (named entries come back in key order).
#include <cstdint>
#include <cstdlib>

#include "values/sql_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto decoded = values::decode_sql_bindings(base::ByteView(data, size));
  if (!decoded) {
    if (decoded.error().kind != base::ErrorKind::ContractViolation) std::abort();
    return 0;
  }
  auto encoded = values::encode_sql_bindings(*decoded);
  if (!encoded) std::abort();
  auto again = values::decode_sql_bindings(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  auto encoded_again = values::encode_sql_bindings(*again);
  if (!encoded_again || *encoded_again != *encoded) std::abort();
  return 0;
}
