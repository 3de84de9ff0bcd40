// quorvel_scan: the DuckDB table function through which every analytical query
// reads the session's SQLite tables, and the replacement scan that turns every
// table name DuckDB cannot resolve into a call of it.
//
// The callbacks find the running query through the ActiveQuerySlot registered as
// their extra data, and the DuckDB library through the DuckDB API registry. Bind
// inspects the table on the query's readers and declares its columns; init splits
// it into rowid ranges, one per reader; the scan, called concurrently by DuckDB's
// threads, pulls batches from one cursor per range and fills DuckDB's vectors.
//
// No failure and no exception ever leaves a callback: each runs under a guard that
// hands the message to the callback's DuckDB error function, which fails DuckDB's
// prepare or execution with it.
#pragma once

#include <memory>
#include <string>

#include "analytics/analytical_runtime.h"
#include "analytics/duckdb_api.h"
#include "analytics/duckdb_library.h"
#include "base/result.h"

namespace quorvel::analytics {

// Creates and registers quorvel_scan on `connection` (VARCHAR table-name
// parameter, projection pushdown) with one more reference to `slot` as extra data.
// "DuckDB could not create the quorvel scanner", "DuckDB could not create the
// quorvel scanner parameter type", "DuckDB rejected quorvel's analytical table
// function" (execution_engine).
base::Result<> register_scan_function(const DuckDbLibrary& library, duckdb_connection connection,
                                      const std::shared_ptr<ActiveQuerySlot>& slot);

// Adds the replacement scan to `database` with one more reference to `slot`.
void install_replacement_scan(const DuckDbLibrary& library, duckdb_database database,
                              const std::shared_ptr<ActiveQuerySlot>& slot);

// The DuckDB callbacks.
void scan_replacement(duckdb_replacement_scan_info info, const char* table_name, void* extra_data) noexcept;
void scan_bind(duckdb_bind_info info) noexcept;
void scan_init(duckdb_init_info info) noexcept;
void scan_next_chunk(duckdb_function_info info, duckdb_data_chunk output) noexcept;
// Destroy callback of the extra data: drops one reference to the slot.
void release_scan_context(void* extra_data) noexcept;

// The text handed to DuckDB for a failure: the message with every NUL byte written
// as a backslash and a zero.
std::string report_callback_error(std::string_view message);

}  // namespace quorvel::analytics
