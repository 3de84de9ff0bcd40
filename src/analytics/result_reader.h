// Reading a DuckDB result into an AnalyticalResult: the column names and types,
// then every chunk, each value converted by its column's DuckDB type. DuckDB types
// outside the result surface (TIME, INTERVAL, DECIMAL, nested types, ...) are
// refused by type id.
//
// Runs on the thread that executed the query; no shared state.
#pragma once

#include <cstdint>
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
// Under a ScopedResultRowLimit of this thread, reading stops once one row more
// than the limit has been read: the caller refuses such a result anyway, and
// reading the rest would only spend memory and time under the session's locks.
base::Result<AnalyticalResult> read_analytical_result(const DuckDbLibrary& library, duckdb_result& result);

// The most rows a query on this thread needs read, for as long as the object
// lives (scopes nest; the previous limit comes back). The SDK's queries run the
// Runtime ABI's DuckDB export on the calling thread, so the limit it sets before
// that call reaches the reading of the result; a host calling the export itself
// sets none and gets every row.
class ScopedResultRowLimit {
 public:
  explicit ScopedResultRowLimit(std::uint64_t maximum_rows);
  ~ScopedResultRowLimit();
  ScopedResultRowLimit(const ScopedResultRowLimit&) = delete;
  ScopedResultRowLimit& operator=(const ScopedResultRowLimit&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

// A NUL-terminated text DuckDB produced (an error message), copied with every
// invalid UTF-8 sequence replaced by U+FFFD, so messages always cross as UTF-8.
std::string duckdb_error_text(const char* text);

}  // namespace quorvel::analytics
