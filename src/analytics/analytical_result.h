// The in-memory result of one analytical (DuckDB) query: its columns, each with a
// result kind, its rows of values, and the scan metrics of the query. The DuckDB
// result encoder turns it into the bytes that cross the Runtime ABI
// (duckdb_result_codec.h), and the decoder gives back its columns and rows.
//
// Plain value types: each owns its data, is copied and moved freely and may be
// used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace quorvel::analytics {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// The kind of a result column; its number is the column's type byte in the
// encoding and the index of the matching alternative of AnalyticalValue::Variant.
enum class AnalyticalResultKind : std::uint8_t {
  Boolean = 1,
  Signed = 2,
  Unsigned = 3,
  Double = 4,
  Text = 5,
  Blob = 6,
};

struct AnalyticalNull {
  bool operator==(const AnalyticalNull&) const = default;
};

// One value of a result: NULL, or a value of its column's kind. Text holds UTF-8.
struct AnalyticalValue {
  using Variant = std::variant<AnalyticalNull, bool, Int128, UInt128, double, std::string, base::Bytes>;
  Variant value;

  static AnalyticalValue null() { return AnalyticalValue{}; }
  static AnalyticalValue boolean(bool v) { return AnalyticalValue{Variant(std::in_place_index<1>, v)}; }
  static AnalyticalValue signed_integer(Int128 v) { return AnalyticalValue{Variant(std::in_place_index<2>, v)}; }
  static AnalyticalValue unsigned_integer(UInt128 v) {
    return AnalyticalValue{Variant(std::in_place_index<3>, v)};
  }
  static AnalyticalValue real(double v) { return AnalyticalValue{Variant(std::in_place_index<4>, v)}; }
  static AnalyticalValue text(std::string v) { return AnalyticalValue{Variant(std::in_place_index<5>, std::move(v))}; }
  static AnalyticalValue blob(base::Bytes v) { return AnalyticalValue{Variant(std::in_place_index<6>, std::move(v))}; }

  bool is_null() const { return value.index() == 0; }
  // Whether the value may stand in a column of `kind`: NULL, or that kind's value.
  bool fits(AnalyticalResultKind kind) const {
    return is_null() || value.index() == static_cast<std::size_t>(kind);
  }

  // Equal when the alternative and the value are equal: doubles by their bit
  // pattern (a NaN equals itself, -0.0 differs from 0.0).
  friend bool operator==(const AnalyticalValue& a, const AnalyticalValue& b);
};

using AnalyticalRow = std::vector<AnalyticalValue>;

struct AnalyticalColumn {
  std::string name;  // UTF-8
  AnalyticalResultKind kind = AnalyticalResultKind::Text;
  bool operator==(const AnalyticalColumn&) const = default;
};

// What the scans of one query did, read once when the query ends.
struct ScanMetricsSnapshot {
  std::uint64_t scans = 0;         // table-function instances initialised
  std::uint64_t partitions = 0;    // rowid partitions planned, over all scans
  std::uint64_t readers_used = 0;  // distinct readers on which scan cursors were opened
  std::uint64_t batches = 0;       // batches fetched from readers
  std::uint64_t rows = 0;          // rows fetched from readers
  std::uint64_t peak = 0;          // most scan callbacks running at once
  bool operator==(const ScanMetricsSnapshot&) const = default;
};

// A query's result: columns in result order, rows in DuckDB's order with one value
// per column, and the scan metrics.
struct AnalyticalResult {
  std::vector<AnalyticalColumn> columns;
  std::vector<AnalyticalRow> rows;
  ScanMetricsSnapshot metrics;
  bool operator==(const AnalyticalResult&) const = default;
};

}  // namespace quorvel::analytics
