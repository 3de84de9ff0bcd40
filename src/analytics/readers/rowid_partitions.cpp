// Rowid partitions; see rowid_partitions.h.
#include "analytics/readers/rowid_partitions.h"

#include <limits>
#include <utility>

#include "analytics/readers/reader_no_throw.h"

namespace quorvel::analytics {
namespace {

using base::ErrorKind;
// The number of rowids in a range can reach 2^64, one more than 64 unsigned bits hold, so the
// split is computed in 128 bits.
__extension__ using Signed128 = __int128;
__extension__ using Unsigned128 = unsigned __int128;

std::unexpected<base::RuntimeError> engine_error(std::string message) {
  return base::fail(ErrorKind::ExecutionEngine, std::move(message));
}

bool fits_i64(Signed128 value) {
  return value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max();
}

// A single partition with neither bound, which leaves the scan unrestricted. It also covers a
// table with no rowid to split on.
std::vector<RowidPartition> whole_table() { return {RowidPartition{std::nullopt, std::nullopt, 0}}; }

}  // namespace

// Doubles each embedded quote, so a"b becomes "a""b" and the name cannot end the identifier early.
std::string quote_sql_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  quoted.push_back('"');
  return quoted;
}

// Cuts the inclusive range min..max into adjacent partitions without gaps or overlap, whose sizes
// differ by at most one. For 1..10 and 3 readers the span is 10 and the offsets are 0, 3, 6 and
// 10, giving 1..3, 4..6 and 7..10. Allocation may throw here; plan_rowid_partitions catches it.
base::Result<std::vector<RowidPartition>> split_rowid_range(std::int64_t min, std::int64_t max,
                                                            std::uint64_t reader_count) {
  if (max < min || reader_count == 0) return engine_error("invalid quorvel rowid partition request");
  // span <= 2^64 and i < p <= 2^64, so i * span fits 128 unsigned bits, and each
  // offset (at most span) keeps min + offset well inside 128 signed bits.
  const Unsigned128 span = static_cast<Unsigned128>(static_cast<Signed128>(max) - min + 1);
  // Never more partitions than rowids, so none is empty: 1..2 with 8 readers gives two.
  const Unsigned128 count = span < reader_count ? span : Unsigned128{reader_count};
  if (count > std::numeric_limits<std::uint64_t>::max()) return engine_error("quorvel partition count is too large");
  std::vector<RowidPartition> partitions;
  partitions.reserve(static_cast<std::size_t>(count));
  for (Unsigned128 i = 0; i < count; ++i) {
    // Multiplying before dividing spreads the remainder over the partitions. The upper bound is
    // one below the next lower bound, and the last one is exactly max.
    const Signed128 lower = static_cast<Signed128>(min) + static_cast<Signed128>(i * span / count);
    const Signed128 upper = static_cast<Signed128>(min) - 1 + static_cast<Signed128>((i + 1) * span / count);
    if (!fits_i64(lower)) return engine_error("quorvel rowid partition lower bound overflowed");
    if (!fits_i64(upper)) return engine_error("quorvel rowid partition upper bound overflowed");
    partitions.push_back(RowidPartition{static_cast<std::int64_t>(lower), static_cast<std::int64_t>(upper),
                                        static_cast<std::uint64_t>(i)});
  }
  return partitions;
}

// Runs on reader 0; the result holds for every reader because they share one snapshot.
base::Result<std::optional<std::int64_t>> inspect_rowid_bound(const AnalyticalReaderPool& pool,
                                                             std::string_view sql) noexcept {
  return detail::without_exceptions([&]() -> base::Result<std::optional<std::int64_t>> {
    base::Result<values::SqlRows> rows = request_analytical_rows(pool, 0, sql, values::SqlBindings::positional());
    if (!rows) {
      base::RuntimeError failure = std::move(rows).error();
      // Only the message gains context; the error keeps its kind.
      failure.message = "could not inspect quorvel rowids: " + failure.message;
      return base::fail(std::move(failure));
    }
    // No row means an empty table, which is not an error.
    if (rows->rows.empty()) return std::optional<std::int64_t>();
    if (rows->rows.size() > 1) return engine_error("SQLite rowid metadata returned more than one boundary");
    const std::vector<values::SqlValue>& row = rows->rows.front();
    // The size check comes first because front() needs an element. A NULL or a non-integer value
    // gives a null pointer and is refused below.
    const auto* bound = row.size() == 1 ? std::get_if<std::int64_t>(&row.front().value) : nullptr;
    if (bound == nullptr) return engine_error("SQLite rowid metadata has an unexpected shape");
    return std::optional<std::int64_t>(*bound);
  });
}

base::Result<std::vector<RowidPartition>> plan_rowid_partitions(const AnalyticalReaderPool& pool,
                                                                std::string_view table,
                                                                const std::optional<std::string>& rowid_alias) noexcept {
  return detail::without_exceptions([&]() -> base::Result<std::vector<RowidPartition>> {
    if (!rowid_alias) return whole_table();
    const std::string alias = quote_sql_identifier(*rowid_alias);
    // Ordering by the rowid with LIMIT 1 lets SQLite read one end of the table's b-tree instead of
    // scanning it.
    const std::string bound_sql =
        "SELECT " + alias + " FROM " + quote_sql_identifier(table) + " ORDER BY " + alias + " ";
    QV_ASSIGN_OR_RETURN(const std::optional<std::int64_t> min, inspect_rowid_bound(pool, bound_sql + "ASC LIMIT 1"));
    QV_ASSIGN_OR_RETURN(const std::optional<std::int64_t> max, inspect_rowid_bound(pool, bound_sql + "DESC LIMIT 1"));
    if (!min || !max) return whole_table();
    // May return fewer partitions than there are readers.
    return split_rowid_range(*min, *max, pool.reader_count());
  });
}

}  // namespace quorvel::analytics
