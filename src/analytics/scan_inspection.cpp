// Table inspection for quorvel_scan: SQLite's table list and column list, and the
// rowid bounds that the partitions split, all read on reader 0 of the query's pool,
// inside the snapshot every reader of the query shares.
#include <string>
#include <utility>
#include <vector>

#include "analytics/engine_errors.h"
#include "analytics/scan_schema.h"
#include "values/sql_codec.h"

namespace quorvel::analytics {
namespace {

using values::SqlValue;
using values::SqlValueKind;

// Turns a table name into the ScanTableSchema that a scan works from. inspect_sqlite_table finds
// the table's entry, reads the columns under the name that entry gives, picks a rowid alias from
// their names and has the rowid range partitioned with it, so each step needs the one before.
// Metadata rows are checked for their value kinds before a value is taken out, and a failed step
// returns an error, not a partial schema.
constexpr std::string_view kTableListSql =
    "SELECT name, type, wr FROM pragma_table_list WHERE schema='main' AND name COLLATE NOCASE = ?1";
constexpr std::string_view kColumnListSql =
    "SELECT name, type, hidden FROM pragma_table_xinfo(?1) ORDER BY cid";

// The size test comes first, so row[i++] stays within the row.
bool has_kinds(const std::vector<SqlValue>& row, std::initializer_list<SqlValueKind> kinds) {
  if (row.size() != kinds.size()) return false;
  std::size_t i = 0;
  for (const SqlValueKind kind : kinds) {
    if (row[i++].kind() != kind) return false;
  }
  return true;
}

// std::get throws when the value holds another kind, so callers test the kind first.
const std::string& text_of(const SqlValue& value) { return std::get<std::string>(value.value); }
std::int64_t integer_of(const SqlValue& value) { return std::get<std::int64_t>(value.value); }

values::SqlBindings one_text_binding(std::string_view text) {
  return values::SqlBindings::positional({SqlValue::text(std::string(text))});
}

struct ColumnRow {
  std::string name;
  std::string declared_type;
  std::int64_t hidden = 0;
};

base::Result<std::vector<ColumnRow>> read_column_list(const AnalyticalReaderPool& pool, const std::string& table) {
  auto listed = request_analytical_rows(pool, 0, kColumnListSql, one_text_binding(table));
  if (!listed) return scan_error("could not inspect quorvel columns: " + listed.error().message);
  std::vector<ColumnRow> columns;
  columns.reserve(listed->rows.size());
  for (const std::vector<SqlValue>& row : listed->rows) {
    const bool shaped = row.size() == 3 && row[0].kind() == SqlValueKind::Text &&
                        (row[1].kind() == SqlValueKind::Text || row[1].kind() == SqlValueKind::Null) &&
                        row[2].kind() == SqlValueKind::Integer;
    if (!shaped) return scan_error("SQLite column metadata has an unexpected shape");
    // A null declared type becomes the empty string, which scan_kind_for_declared_type maps to a
    // blob.
    columns.push_back(ColumnRow{text_of(row[0]), row[1].kind() == SqlValueKind::Text ? text_of(row[1]) : "",
                                integer_of(row[2])});
  }
  return columns;
}

}  // namespace

base::Result<ScanTableSchema> inspect_sqlite_table(const AnalyticalReaderPool& pool, std::string_view table_name) {
  auto listed = request_analytical_rows(pool, 0, kTableListSql, one_text_binding(table_name));
  if (!listed) return scan_error("could not inspect quorvel table: " + listed.error().message);
  if (listed->rows.empty()) {
    return scan_error("quorvel main schema has no table or view named " + std::string(table_name));
  }
  if (listed->rows.size() > 1) return scan_error("SQLite table-list metadata is ambiguous");
  const std::vector<SqlValue>& entry = listed->rows.front();
  if (!has_kinds(entry, {SqlValueKind::Text, SqlValueKind::Text, SqlValueKind::Integer})) {
    return scan_error("SQLite table-list metadata has an unexpected shape");
  }
  ScanTableSchema schema;
  // The lookup ignores ASCII case, so ORDERS can find orders; the later steps use the spelling
  // SQLite returned.
  schema.table = text_of(entry[0]);
  // Views, virtual tables and WITHOUT ROWID tables (wr is 1) fail this test and get no alias, so
  // they are read without a rowid range.
  const bool rowid_table = text_of(entry[1]) == "table" && integer_of(entry[2]) == 0;

  QV_ASSIGN_OR_RETURN(std::vector<ColumnRow> column_rows, read_column_list(pool, schema.table));
  std::vector<std::string> all_names;
  for (const ColumnRow& row : column_rows) {
    // Recorded before the hidden test, because choose_rowid_alias must also see names the schema
    // leaves out.
    all_names.push_back(row.name);
    if (row.hidden == 1) continue;
    // 0 is an ordinary column, 2 and 3 are virtual and stored generated columns, all selectable by
    // name. Another class fails the inspection, so no column is dropped unnoticed.
    if (row.hidden != 0 && row.hidden != 2 && row.hidden != 3) {
      return scan_error("SQLite column " + row.name + " has an unknown hidden-column class " +
                        std::to_string(row.hidden));
    }
    schema.columns.push_back(ScanColumn{row.name, scan_kind_for_declared_type(row.declared_type)});
  }
  if (schema.columns.empty()) {
    return scan_error("quorvel table " + schema.table + " exposes no readable columns");
  }
  // A name SQLite resolves to a column, hidden ones included, cannot address the rowid.
  if (rowid_table) schema.rowid_alias = choose_rowid_alias(all_names);
  QV_ASSIGN_OR_RETURN(schema.partitions, plan_rowid_partitions(pool, schema.table, schema.rowid_alias));
  for (const RowidPartition& partition : schema.partitions) {
    // build_scan_sql writes BETWEEN ?1 AND ?2 whenever an alias is set, and a partition lacking a
    // bound has no value for one of them. Without the alias the WHERE clause is left out.
    if (!partition.lower || !partition.upper) {
      schema.rowid_alias.reset();
      break;
    }
  }
  return schema;
}

}  // namespace quorvel::analytics
