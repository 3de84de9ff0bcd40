// The encoded analytical result, magic "DQR1": the bytes in which a DuckDB query's
// result crosses the Runtime ABI. The runtime encodes an AnalyticalResult
// (encode_duckdb_result); the SDK decodes the bytes strictly (decode_duckdb_result)
// before converting the values. The byte layout is written at the top of
// duckdb_result_codec.cpp.
//
// The writer refuses every result that its reader would refuse, so every buffer
// the runtime writes reads back to the same columns and rows.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <vector>

#include "analytics/analytical_result.h"
#include "base/bytes.h"
#include "base/result.h"

namespace quorvel::analytics {

// Columns and rows read back from an encoding (the metrics do not travel).
struct DecodedDuckDbResult {
  std::vector<AnalyticalColumn> columns;
  std::vector<AnalyticalRow> rows;
  bool operator==(const DecodedDuckDbResult&) const = default;
};

// Encodes the columns and rows of `result`. Fails, with kind execution_engine and
// no bytes, with "DuckDB result has too many columns", "DuckDB result has rows but
// no columns", "DuckDB column name is too long", "DuckDB column name is not UTF-8",
// "DuckDB result row does not match its column count", "DuckDB result value does
// not match its column type", "DuckDB result text is not UTF-8" or "DuckDB result is
// too large" (a size no buffer can address). A failed allocation throws
// std::bad_alloc, which the export's guard reports as out of memory.
base::Result<base::Bytes> encode_duckdb_result(const AnalyticalResult& result);

// Decodes an encoding, reading forward only and trusting no count or length
// before checking it against the bytes that remain. Fails with kind
// contract_violation and one of the messages beginning "encoded DuckDB".
base::Result<DecodedDuckDbResult> decode_duckdb_result(base::ByteView bytes);

}  // namespace quorvel::analytics
