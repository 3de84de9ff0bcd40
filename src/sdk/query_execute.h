// The two rule sets in which every query and every execute of the application
// objects (Database, Connection, Snapshot and the Transactions bound to them) ends.
//
// query_core accepts only read-only SQL and runs it either in SQLite, on the
// owner's statement target, or in DuckDB, through a DuckDB analytical handle that
// it opens on the owner's runtime session for that one query and gives back before
// it returns; it enforces the owner's maximum_rows limit after the whole result has
// arrived. execute_core accepts exactly one mutating statement and runs it through
// the target's execute_mutation.
//
// Both run on the caller's thread while the caller holds the owning object's
// operation lock and after it has checked that the object is open; neither keeps
// any state between calls. Every failure is an SdkError: the SQL rules raise their
// own codes, runtime failures are mapped by error_mapping.h with the runtime's
// message kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/analytical_result.h"
#include "analytics/duckdb_result_codec.h"
#include "sdk/decode_rows.h"
#include "sdk/runtime_client.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"  // AnalyticalEnginePath
#include "sdk/sdk_rows.h"
#include "sdk/statement_target.h"

namespace quorvel::sdk {

// The engine a query runs in, numbered as the Application ABI numbers it
// (QUORVEL_QUERY_SQLITE_V1, QUORVEL_QUERY_DUCKDB_V1); any other value is refused
// before the SDK is reached.
enum class QueryEngine : std::uint8_t {
  Sqlite = 0,
  DuckDb = 1,
};

// The library tried when neither the owner nor the environment names one.
inline constexpr std::string_view kDefaultDuckDbLibrary = "libduckdb.so";
// The environment variable naming the DuckDB library when the owner has none.
inline constexpr const char* kDuckDbLibraryVariable = "QUORVEL_DUCKDB_LIBRARY";
// The default result limit of an owner's ConnectionOptions.
inline constexpr std::uint64_t kDefaultMaximumRows = 1'000'000;

// What an owner passes to query_core besides its target, its session and the SQL.
struct QueryRequest {
  SdkBindings bindings = SdkBindings::positional();
  std::uint64_t maximum_rows = kDefaultMaximumRows;  // positive, checked when the owner opened
  QueryEngine engine = QueryEngine::Sqlite;
  std::shared_ptr<const AnalyticalEnginePath> analytical_engine;  // null: no owner path
};

// The result of execute: the runtime's change count and last insert rowid. Rows a
// RETURNING clause produced are dropped.
struct ExecuteOutcome {
  std::uint64_t changes = 0;
  bool has_last_insert_rowid = false;
  std::int64_t last_insert_rowid = 0;  // meaningful only with the flag
  bool operator==(const ExecuteOutcome&) const = default;
};

// Runs read-only SQL. `session` is the owner's runtime session (a Database's or
// Snapshot's own, the one a Connection was opened on); only DuckDB queries use it.
//
// Refusals, in order: transaction_control_sql; a failed read-only inspection
// (SQLite: mapped; DuckDB: only a multi-statement contract violation or an SQLite
// BUSY/LOCKED failure, anything else counts as read-only); a failed pragma
// inspection; write_in_query ("query accepts only read-only SQL") for a statement
// that writes or is neither read-only nor an EXPLAIN; the runtime's failure;
// result_limit_exceeded ("query returned more than <maximum_rows> rows").
// DuckDB adds: analytical_engine_unavailable when the default library cannot be
// opened; invalid_state "an analytical result value does not fit this SDK's
// integer type".
SdkResult<SdkRows> query_core(StatementTarget& target, const std::shared_ptr<SessionHolder>& session,
                              std::string_view sql, const QueryRequest& request);

// Runs exactly one mutating statement: transaction_control_sql, the read-only
// decision of the statement kind rule (read_in_execute "execute accepts only
// mutating SQL" for a read-only one), then execute_mutation (runtime failures
// mapped; several statements come back as invalid_state).
SdkResult<ExecuteOutcome> execute_core(StatementTarget& target, std::string_view sql, const SdkBindings& bindings);

// ---- DuckDB results ----

// The library path a DuckDB query opens: the owner's resolved path, else
// $QUORVEL_DUCKDB_LIBRARY when it is set, valid UTF-8 and not empty, else
// "libduckdb.so". `explicit_path` tells whether the first two chose it.
struct DuckDbLibraryChoice {
  std::string path;
  bool explicit_path = false;
};
DuckDbLibraryChoice choose_duckdb_library(const AnalyticalEnginePath* owner_path);

// One decoded analytical value as an SDK value (moved): null, boolean, double,
// text and blob carry over; a 128-bit integer becomes an integer when it fits the
// signed 64-bit range (unsigned: below 2^63). Other integers fail with
// invalid_state "an analytical result value does not fit this SDK's integer type".
SdkResult<SdkValue> duckdb_value_to_sdk_value(analytics::AnalyticalValue&& value);

// The column names and rows of a decoded analytical result, converted row by row
// and column by column; the first value that does not convert fails the whole.
SdkResult<SdkRows> convert_duckdb_rows(analytics::DecodedDuckDbResult&& result);

}  // namespace quorvel::sdk
