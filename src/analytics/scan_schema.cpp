#include "analytics/scan_schema.h"

#include <array>
#include <limits>

namespace quorvel::analytics {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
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
    for (const std::string& name : column_names) {
      if (equals_ascii_ignoring_case(name, alias)) {
        taken = true;
        break;
      }
    }
    if (!taken) return std::string(alias);
  }
  return std::nullopt;
}

base::Result<std::vector<RowidPartition>> split_rowid_range(std::int64_t min, std::int64_t max,
                                                            std::uint64_t reader_count) {
  if (max < min || reader_count == 0) {
    return base::fail(base::ErrorKind::ExecutionEngine, "invalid quorvel rowid partition request");
  }
  using Wide = __int128;
  const Wide span = static_cast<Wide>(max) - static_cast<Wide>(min) + 1;
  const Wide count = span < static_cast<Wide>(reader_count) ? span : static_cast<Wide>(reader_count);
  if (count > static_cast<Wide>(std::numeric_limits<std::uint64_t>::max())) {
    return base::fail(base::ErrorKind::ExecutionEngine, "quorvel partition count is too large");
  }
  constexpr Wide kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr Wide kHighest = std::numeric_limits<std::int64_t>::max();
  std::vector<RowidPartition> partitions;
  partitions.reserve(static_cast<std::size_t>(count));
  for (Wide i = 0; i < count; ++i) {
    const Wide lower = static_cast<Wide>(min) + i * span / count;
    const Wide upper = static_cast<Wide>(min) - 1 + (i + 1) * span / count;
    if (lower < kLowest || lower > kHighest) {
      return base::fail(base::ErrorKind::ExecutionEngine, "quorvel rowid partition lower bound overflowed");
    }
    if (upper < kLowest || upper > kHighest) {
      return base::fail(base::ErrorKind::ExecutionEngine, "quorvel rowid partition upper bound overflowed");
    }
    partitions.push_back(RowidPartition{static_cast<std::int64_t>(lower), static_cast<std::int64_t>(upper),
                                        static_cast<std::uint64_t>(i)});
  }
  return partitions;
}

std::string quote_identifier(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.push_back('"');
  for (const char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string rowid_bound_sql(std::string_view table, std::string_view alias, bool ascending) {
  const std::string quoted_alias = quote_identifier(alias);
  return "SELECT " + quoted_alias + " FROM " + quote_identifier(table) + " ORDER BY " + quoted_alias +
         (ascending ? " ASC" : " DESC") + " LIMIT 1";
}

std::string build_scan_sql(std::string_view table, const std::vector<ScanColumn>& projected,
                           const std::optional<std::string>& rowid_alias) {
  std::string list;
  for (const ScanColumn& column : projected) {
    if (!list.empty()) list += ", ";
    if (column.kind == ScanKind::Blob) {
      list += "CAST(" + quote_identifier(column.name) + " AS BLOB)";
    } else {
      list += quote_identifier(column.name);
    }
  }
  if (list.empty()) list = "1";
  std::string sql = "SELECT " + list + " FROM " + quote_identifier(table);
  if (rowid_alias) sql += " WHERE " + quote_identifier(*rowid_alias) + " BETWEEN ?1 AND ?2";
  return sql;
}

}  // namespace quorvel::analytics
