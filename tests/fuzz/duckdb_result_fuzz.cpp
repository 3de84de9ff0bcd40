// Decodes arbitrary bytes as an encoded DuckDB result ("DQR1"), with hostile
// column counts, row counts and text and blob lengths among them. A refusal must be
// a contract violation; a successful decode must re-encode to exactly the input
// (the format has a single encoding), and decoding that again must give the same
// columns and rows. Counts are checked against the bytes left before anything is
// reserved, so no input makes the reader allocate far beyond its own size (the
// libFuzzer run's memory limit catches one that does).
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "analytics/duckdb_result_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView input(data, size);
  auto decoded = analytics::decode_duckdb_result(input);
  if (!decoded) {
    if (decoded.error().kind != base::ErrorKind::ContractViolation) std::abort();
    return 0;
  }
  analytics::AnalyticalResult result{decoded->columns, decoded->rows, {}};
  auto encoded = analytics::encode_duckdb_result(result);
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), input.begin(), input.end())) std::abort();
  auto again = analytics::decode_duckdb_result(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
