// Rowid partitions split one table scan over a pool's readers: the table's rowid
// range, from its smallest to its largest rowid as the pool's snapshot holds them,
// is cut into at most reader-count contiguous ranges whose sizes differ by at most
// one, and range i is read by reader i. A table without a usable rowid, or an empty
// one, is one partition without bounds on reader 0.
//
// For 10 consecutive rowids starting at m and 4 readers the ranges are
// [m, m+1], [m+2, m+4], [m+5, m+6] and [m+7, m+9]: sizes 2, 3, 2 and 3.
//
// Threads: any thread the pool's requests may run on (see analytical_reader_pool.h);
// nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/readers/analytical_reader_pool.h"
#include "base/result.h"

namespace quorvel::analytics {

struct RowidPartition {
  // Both bounds are present, or neither (the whole table).
  std::optional<std::int64_t> lower;
  std::optional<std::int64_t> upper;
  // The partition's place, and the index of the reader that scans it.
  std::uint64_t index = 0;
  bool operator==(const RowidPartition&) const = default;
};

// An SQL identifier as generated SQL writes it: every double quote doubled, the
// whole enclosed in double quotes.
std::string quote_sql_identifier(std::string_view name);

// The ranges of [min, max] over `reader_count` readers: min(max - min + 1,
// reader_count) partitions, partition i from min + floor(i * span / p) to
// min - 1 + floor((i + 1) * span / p), computed without overflow.
// execution_engine_error "invalid quorvel rowid partition request" when max < min
// or reader_count is 0.
base::Result<std::vector<RowidPartition>> split_rowid_range(std::int64_t min, std::int64_t max,
                                                            std::uint64_t reader_count);

// One rowid bound: runs `sql` on reader 0 without bindings; no row gives none, one
// row of one Integer gives it. execution_engine_error "SQLite rowid metadata has an
// unexpected shape" or "SQLite rowid metadata returned more than one boundary"; a
// failed request gives "could not inspect quorvel rowids: {error}" with the
// request's kind.
base::Result<std::optional<std::int64_t>> inspect_rowid_bound(const AnalyticalReaderPool& pool,
                                                             std::string_view sql) noexcept;

// The partitions of `table` over the pool's readers, reading its smallest and
// largest `rowid_alias` ("SELECT {alias} FROM {table} ORDER BY {alias} ASC LIMIT 1"
// and DESC, identifiers quoted). Without an alias, or for an empty table: one
// partition without bounds.
base::Result<std::vector<RowidPartition>> plan_rowid_partitions(const AnalyticalReaderPool& pool,
                                                                std::string_view table,
                                                                const std::optional<std::string>& rowid_alias) noexcept;

}  // namespace quorvel::analytics
