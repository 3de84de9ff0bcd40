// Reading a DuckDB result into an AnalyticalResult: the column names and types,
// then every chunk, each value converted by its column's DuckDB type. DuckDB types
// outside the result surface (TIME, INTERVAL, DECIMAL, nested types, ...) are
// refused by type id.
//
// Runs on the thread that executed the query; no shared state.
#pragma once

#include <optional>
#include <string>

#include "analytics/analytical_result.h"
#include "analytics/duckdb_api.h"
#include "analytics/duckdb_library.h"
#include "base/result.h"

namespace quorvel::analytics {

// The result kind of a DuckDB type id, or none for a type outside the surface.
std::optional<AnalyticalResultKind> result_kind_of(std::int32_t duckdb_type_id);

// Reads every column and chunk of `result` (which stays the caller's to destroy).
base::Result<AnalyticalResult> read_analytical_result(const DuckDbLibrary& library, duckdb_result& result);

// A NUL-terminated text DuckDB produced (an error message), copied with every
// invalid UTF-8 sequence replaced by U+FFFD, so messages always cross as UTF-8.
std::string duckdb_error_text(const char* text);

}  // namespace quorvel::analytics
