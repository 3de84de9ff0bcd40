// The DuckDB analytical handle of a session: opening it and running one query
// through it. These call the runtime's DuckDB bodies directly (they behave as the
// exports without their panic guard) and read the "DQR1" result back strictly.
//
// Ownership: the returned DuckDbAnalytics holds a reference to its session holder
// and owns the analytical handle (closed with close_duckdb_analytics of the
// runtime client). Threads: any; queries on one handle run one at a time in the
// runtime.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "analytics/duckdb_result_codec.h"
#include "sdk/decode_rows.h"
#include "sdk/runtime_client.h"

namespace quorvel::sdk {

struct DuckDbQueryResult {
  analytics::DecodedDuckDbResult result;
  std::array<std::uint8_t, 56> metrics{};  // bytes 8 to 63 of DuckDbQueryMetricsV1, unchanged
};

// Opens an analytical handle on the holder's session with the DuckDB shared library
// at `library_path` ("DuckDB shared library must be valid UTF-8" before any call),
// `reader_count` readers and `flags` (bit 0 read-only), as given.
RuntimeCallResult<std::shared_ptr<DuckDbAnalytics>> open_duckdb_analytics(const std::shared_ptr<SessionHolder>& session,
                                                                          std::string_view library_path,
                                                                          std::uint32_t reader_count,
                                                                          std::uint32_t flags);

// Runs one statement with `bindings` (encoded as "TRB1" first) and decodes its rows.
// Refusals: "quorvel Runtime session is closed", "DuckDB analytical runtime is
// closed", and the "encoded DuckDB ..." messages of the reader, all code 18.
RuntimeCallResult<DuckDbQueryResult> query_duckdb_analytics(const DuckDbAnalytics& analytics, std::string_view sql,
                                                            const SdkBindings& bindings);

}  // namespace quorvel::sdk
