// Filling quorvel_scan's output chunk from a batch of SQLite rows read column by
// column (sqlite::ColumnBatch): each SQLite value is stored by its column's scan
// kind, and a value the kind cannot hold exactly fails the scan ("SQLite value in column {column} does not match its declared
// DuckDB type"). Integers and reals become dates and timestamps as seconds since
// 1970; texts become dates and timestamps through DuckDB's own parsing.
//
// Runs on the DuckDB thread of one scan call, on a chunk that thread owns.
#pragma once

#include <vector>

#include "analytics/duckdb_api.h"
#include "analytics/scan_schema.h"
#include "base/result.h"
#include "sqlite/column_batch.h"

namespace quorvel::analytics {

// Fills every projected column of `output` from a batch read column by column
// (one column per projected column, or one column when none is projected) and sets
// the chunk's size. BIGINT and DOUBLE columns are copied from the batch's slots a
// validity word at a time, the other kinds value by value.
base::Result<> fill_scan_columns(const DuckDbApi& api, duckdb_data_chunk output,
                                 const std::vector<ScanColumn>& projected, const sqlite::ColumnBatch& batch);

}  // namespace quorvel::analytics
