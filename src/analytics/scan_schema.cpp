/*
 * Decides how SQLite columns are typed for DuckDB and writes the SELECT that fetches them. The
 * kind chosen from a declared type settles both the DuckDB type id and whether the SQL casts the
 * column, while the rowid alias settles whether the SQL takes a range.
 */
#include "analytics/scan_schema.h"

#include <array>

namespace quorvel::analytics {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::int32_t duckdb_type_of(ScanKind kind) {
  switch (kind) {
    case ScanKind::Bigint: return 5;
    case ScanKind::Double: return 11;
    case ScanKind::Date: return 13;
    case ScanKind::Timestamp: return 12;
    case ScanKind::Varchar: return 17;
    case ScanKind::Blob: return 18;
  }
  return 18;
}

ScanKind scan_kind_for_declared_type(std::string_view declared_type) {
  std::string upper(declared_type);
  for (char& c : upper) c = ascii_upper(c);
  // The order of the tests settles types that match several: POINT contains INT and becomes a
  // bigint. DATETIME is not exactly DATE, so it goes on to the TIME test and becomes a timestamp.
  if (contains_any(upper, {"INT", "BOOL"})) return ScanKind::Bigint;
  if (contains_any(upper, {"CHAR", "CLOB", "TEXT"})) return ScanKind::Varchar;
  if (upper.empty() || contains_any(upper, {"BLOB"})) return ScanKind::Blob;
  if (contains_any(upper, {"REAL", "FLOA", "DOUB"})) return ScanKind::Double;
  if (upper == "DATE") return ScanKind::Date;
  if (contains_any(upper, {"TIME"})) return ScanKind::Timestamp;
  if (contains_any(upper, {"DEC", "NUM"})) return ScanKind::Double;
  return ScanKind::Varchar;
}

std::optional<std::string> choose_rowid_alias(const std::vector<std::string>& column_names) {
  static constexpr std::array<std::string_view, 3> kAliases = {"rowid", "_rowid_", "oid"};
  for (const std::string_view alias : kAliases) {
    bool taken = false;
    // A column named RowID takes the first alias, so _rowid_ is tried next.
    for (const std::string& name : column_names) {
      if (same_name_ignoring_case(name, alias)) {
        taken = true;
        break;
      }
    }
    if (!taken) return std::string(alias);
  }
  return std::nullopt;
}

std::string build_scan_sql(std::string_view table, const std::vector<ScanColumn>& projected,
                           const std::optional<std::string>& rowid_alias) {
  std::string list;
  for (const ScanColumn& column : projected) {
    if (!list.empty()) list += ", ";
    // A column with no declared type is a blob column too and may hold numbers or text, which
    // store_value refuses for a blob. The cast turns 12 into the two bytes of its text; NULL stays
    // NULL.
    if (column.kind == ScanKind::Blob) {
      list += "CAST(" + quote_sql_identifier(column.name) + " AS BLOB)";
    } else {
      list += quote_sql_identifier(column.name);
    }
  }
  // With nothing projected, the constant still yields one row per table row, in the single column
  // fill_scan_columns expects.
  if (list.empty()) list = "1";
  std::string sql = "SELECT " + list + " FROM " + quote_sql_identifier(table);
  if (rowid_alias) sql += " WHERE " + quote_sql_identifier(*rowid_alias) + " BETWEEN ?1 AND ?2";
  return sql;
}

}  // namespace quorvel::analytics
