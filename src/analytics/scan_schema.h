// The shape of one SQLite table as quorvel_scan offers it to DuckDB: its columns
// with the DuckDB type each one is read as, the rowid ranges that split the table
// over the query's readers, and the SQL that reads one range.
//
// The declared-type rule, the rowid alias and the scan SQL are pure functions;
// inspect_sqlite_table asks the query's analytical readers (reader 0) for SQLite's
// metadata and plans the rowid partitions (rowid_partitions.h). Any thread.
//
// Identifiers in generated SQL are always quoted: every double quote doubled, the
// whole enclosed in double quotes, so a table or column name can never end the
// identifier and add SQL of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/readers/analytical_reader_pool.h"
#include "analytics/readers/rowid_partitions.h"
#include "base/result.h"

namespace quorvel::analytics {

// The column kinds the scanner offers DuckDB.
enum class ScanKind : std::uint8_t { Bigint, Double, Date, Timestamp, Varchar, Blob };

// The DuckDB type id a scan kind is declared with: BIGINT 5, DOUBLE 11, DATE 13,
// TIMESTAMP 12, VARCHAR 17, BLOB 18.
std::int32_t duckdb_type_of(ScanKind kind);

struct ScanColumn {
  std::string name;
  ScanKind kind = ScanKind::Blob;
  bool operator==(const ScanColumn&) const = default;
};

struct ScanTableSchema {
  std::string table;                       // as SQLite's table list spells it
  std::vector<ScanColumn> columns;         // SQLite column order, hidden ones left out
  std::vector<RowidPartition> partitions;
  std::optional<std::string> rowid_alias;  // none: the table is read as one range
};

// The scan kind of a SQLite declared type (ASCII letters compared upper-cased):
// INT or BOOL bigint; CHAR, CLOB or TEXT varchar; empty or BLOB blob; REAL, FLOA or
// DOUB double; exactly DATE date; TIME timestamp; DEC or NUM double; else varchar.
ScanKind scan_kind_for_declared_type(std::string_view declared_type);

// The first of "rowid", "_rowid_" and "oid" that no name of `column_names` equals
// (ASCII case-insensitive); none when all three are taken.
std::optional<std::string> choose_rowid_alias(const std::vector<std::string>& column_names);

// The SQL that reads the projected columns (blob columns cast to BLOB; "1" when
// none is projected), restricted to "{alias} BETWEEN ?1 AND ?2" with an alias.
std::string build_scan_sql(std::string_view table, const std::vector<ScanColumn>& projected,
                           const std::optional<std::string>& rowid_alias);

// Inspects `table_name` on reader 0 of the pool: its SQLite name, readable columns,
// rowid alias and partitions (one per reader over the rowid range).
base::Result<ScanTableSchema> inspect_sqlite_table(const AnalyticalReaderPool& pool,
                                                   std::string_view table_name);

}  // namespace quorvel::analytics
