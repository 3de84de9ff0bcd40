// Decodes arbitrary bytes as "TRR2" rows with the SDK's strict decoder and with the
// runtime's own decoder of the same format: both must accept exactly the same
// inputs and read the same columns and values; a refusal is always an SDK-made
// error (code 18, SQLite codes 0).
#include <cstdint>
#include <cstdlib>

#include "sdk/decode_rows.h"
#include "values/sql_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView input(data, size);
  auto sdk_rows = sdk::decode_sql_rows(base::Bytes(input.begin(), input.end()));
  auto runtime_rows = values::decode_sql_rows(input);
  if (sdk_rows.has_value() != runtime_rows.has_value()) std::abort();
  if (!sdk_rows) {
    const sdk::RuntimeCallError& error = sdk_rows.error();
    if (error.code != 18 || error.sqlite_primary != 0 || error.sqlite_extended != 0) std::abort();
    return 0;
  }
  if (sdk_rows->columns() != runtime_rows->columns) std::abort();
  if (sdk_rows->to_value_rows() != runtime_rows->rows) std::abort();
  return 0;
}
