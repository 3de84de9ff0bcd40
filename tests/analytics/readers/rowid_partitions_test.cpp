// Rowid partitions: the arithmetic, and plans over real tables read through a pool.
#include "analytics/readers/rowid_partitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "reader_pool_test_support.h"

namespace quorvel::analytics::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using session::test::execute_ok;
using values::SqlBindings;
using values::SqlValue;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Both bounds are inclusive, so range(1, 2, 0) holds two rowids and range(7, 7, 0) holds one.
RowidPartition range(std::int64_t lower, std::int64_t upper, std::uint64_t index) {
  return RowidPartition{lower, upper, index};
}

TEST(RowidPartitionArithmeticTest, RangesCoverTheSpanEvenly) {
  struct Case {
    std::int64_t min, max;
    std::uint64_t readers;
    std::vector<RowidPartition> expected;
  };
  // Range i starts at min plus the rounded-down value of i * span / readers. For 1 to 10 over 4
  // readers the offsets are 0, 2, 5 and 7, so the starts are 1, 3, 6 and 8, and each range ends
  // just before the next start. A span smaller than the reader count gives one range per rowid, as
  // with the three ranges of -1 to 1 over 64 readers. The cases at kMin and kMax reach the ends of
  // the 64-bit range, where a careless sum or difference would overflow.
  const std::vector<Case> cases = {
      {1, 10, 4, {range(1, 2, 0), range(3, 5, 1), range(6, 7, 2), range(8, 10, 3)}},
      {101, 110, 4, {range(101, 102, 0), range(103, 105, 1), range(106, 107, 2), range(108, 110, 3)}},
      {1, 1'000'000, 4, {range(1, 250'000, 0), range(250'001, 500'000, 1), range(500'001, 750'000, 2),
                         range(750'001, 1'000'000, 3)}},
      {7, 7, 4, {range(7, 7, 0)}},
      {-1, 1, 64, {range(-1, -1, 0), range(0, 0, 1), range(1, 1, 2)}},
      {kMax - 1, kMax, 1, {range(kMax - 1, kMax, 0)}},
      {kMin, kMax, 2, {range(kMin, -1, 0), range(0, kMax, 1)}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(split_rowid_range(c.min, c.max, c.readers), ::testing::Optional(c.expected))
        << c.min << ".." << c.max << " over " << c.readers;
  }
}

// The span from kMin to kMax holds 2^64 rowids, one more than an unsigned 64-bit count can
// express; divided by 64 readers that leaves 2^58 for each range. The fixed first and last bounds,
// together with the adjacency check in the loop, prove that no rowid is skipped or read twice.
TEST(RowidPartitionArithmeticTest, TheFullRangeOver64ReadersIsContiguous) {
  QV_ASSERT_OK_AND_ASSIGN(const std::vector<RowidPartition> parts, split_rowid_range(kMin, kMax, 64));
  ASSERT_EQ(parts.size(), 64u);
  EXPECT_EQ(parts.front().lower, kMin);
  EXPECT_EQ(parts.back().upper, kMax);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].index, i);
    // Every range holds 2^58 rowids.
    EXPECT_EQ(static_cast<std::uint64_t>(*parts[i].upper - *parts[i].lower), (std::uint64_t{1} << 58) - 1);
    // The first range has no predecessor. For the others, adding 1 to the previous upper bound
    // cannot overflow, because that bound lies below kMax.
    if (i > 0) {
      EXPECT_EQ(*parts[i].lower, *parts[i - 1].upper + 1);
    }
  }
}

TEST(RowidPartitionArithmeticTest, InvalidRequestsAndQuoting) {
  const char* kInvalid = "invalid quorvel rowid partition request";
  // A minimum above the maximum and a reader count of zero are refused with the same error,
  // instead of giving an empty list of ranges.
  EXPECT_THAT(split_rowid_range(2, 1, 4), FailsWith(ErrorKind::ExecutionEngine, kInvalid));
  EXPECT_THAT(split_rowid_range(1, 2, 0), FailsWith(ErrorKind::ExecutionEngine, kInvalid));
  EXPECT_EQ(quote_sql_identifier("t"), "\"t\"");
  // Each embedded quote is doubled and one is added at either end, so the three quotes in this
  // name become eight. An empty name still gives a pair of quotes.
  EXPECT_EQ(quote_sql_identifier("a\"b\"\""), "\"a\"\"b\"\"\"\"\"");
  EXPECT_EQ(quote_sql_identifier(""), "\"\"");
}

class RowidPartitionPlanTest : public SessionTest {};

TEST_P(RowidPartitionPlanTest, CountOverTenRowidsWithFourReadersReadsTwoThreeTwoThree) {
  execute_ok(session_, "CREATE TABLE t(x INTEGER)");
  // Rowids 41 to 50: the ranges start at the first rowid plus 0, 2, 5 and 7.
  execute_ok(session_,
             "WITH RECURSIVE c(i) AS (SELECT 41 UNION ALL SELECT i + 1 FROM c WHERE i < 50) "
             "INSERT INTO t(rowid, x) SELECT i, i FROM c");
  AnalyticalReaderPoolRef pool = open_pool(session_, 4);
  ASSERT_NE(pool, nullptr);
  QV_ASSERT_OK_AND_ASSIGN(const std::vector<RowidPartition> parts,
                          plan_rowid_partitions(*pool, "t", std::string("rowid")));
  EXPECT_EQ(parts, (std::vector<RowidPartition>{range(41, 42, 0), range(43, 45, 1), range(46, 47, 2),
                                                range(48, 50, 3)}));
  // Each partition on its own reader, through a cursor, with the select list of a
  // count(*): the sizes are 2, 3, 2 and 3.
  std::vector<std::int64_t> sizes;
  for (const RowidPartition& part : parts) {
    const SqlBindings bounds = SqlBindings::positional({SqlValue::integer(*part.lower), SqlValue::integer(*part.upper)});
    // BETWEEN includes both ends, matching the inclusive bounds of a partition, so neighbouring
    // ranges share no row.
    auto scan = request_analytical_cursor(*pool, part.index, "SELECT 1 FROM \"t\" WHERE \"rowid\" BETWEEN ?1 AND ?2",
                                          bounds);
    ASSERT_THAT(scan, IsOk());
    // With a batch size of 2, a partition of three rows cannot arrive in one batch, so drain has
    // to go on past the first.
    sizes.push_back(drain(*scan, 2));
  }
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{2, 3, 2, 3}));
}

TEST_P(RowidPartitionPlanTest, PlansOverRealTables) {
  execute_ok(session_, "CREATE TABLE sparse(x INTEGER)");
  // Ranges are cut by rowid value, not by row count: these two rows span a million rowids, so the
  // two middle ranges of the plan below match no row at all.
  execute_ok(session_, "INSERT INTO sparse(rowid, x) VALUES (1, 1), (1000000, 2)");
  execute_ok(session_, "CREATE TABLE empty(x INTEGER)");
  execute_ok(session_, "CREATE TABLE \"we\"\"ird\"(x INTEGER)");
  execute_ok(session_, "INSERT INTO \"we\"\"ird\"(rowid, x) VALUES (-5, 1), (-3, 2)");
  AnalyticalReaderPoolRef pool = open_pool(session_, 4);
  ASSERT_NE(pool, nullptr);
  // A partition without bounds stands for the whole table on reader 0. The plan falls back to it
  // when the table has no rows or when there is no rowid alias to filter on.
  const std::vector<RowidPartition> whole = {RowidPartition{std::nullopt, std::nullopt, 0}};

  EXPECT_THAT(plan_rowid_partitions(*pool, "sparse", std::string("rowid")),
              ::testing::Optional(std::vector<RowidPartition>{range(1, 250'000, 0), range(250'001, 500'000, 1),
                                                              range(500'001, 750'000, 2),
                                                              range(750'001, 1'000'000, 3)}));
  EXPECT_THAT(plan_rowid_partitions(*pool, "empty", std::string("rowid")), ::testing::Optional(whole));
  EXPECT_THAT(plan_rowid_partitions(*pool, "sparse", std::nullopt), ::testing::Optional(whole));
  // The table name is passed unquoted, so the planner does the quoting itself. Rowids -5 to -3
  // give three ranges for four readers, and -4 gets one although no row has it.
  EXPECT_THAT(plan_rowid_partitions(*pool, "we\"ird", std::string("_rowid_")),
              ::testing::Optional(std::vector<RowidPartition>{range(-5, -5, 0), range(-4, -4, 1), range(-3, -3, 2)}));

  EXPECT_THAT(inspect_rowid_bound(*pool, "SELECT x FROM sparse ORDER BY x LIMIT 1"),
              ::testing::Optional(std::optional<std::int64_t>(1)));
  // No row is a success that holds no bound, unlike a row holding NULL, which is refused below.
  EXPECT_THAT(inspect_rowid_bound(*pool, "SELECT x FROM empty"), ::testing::Optional(std::nullopt));
  // Two rows are an error rather than a silent choice of the first.
  EXPECT_THAT(inspect_rowid_bound(*pool, "SELECT x FROM sparse"),
              FailsWith(ErrorKind::ExecutionEngine, "SQLite rowid metadata returned more than one boundary"));
  // A bound must be one integer column: text, a second column and NULL each break that shape.
  for (const char* shape : {"SELECT 'a'", "SELECT 1, 2", "SELECT NULL"}) {
    EXPECT_THAT(inspect_rowid_bound(*pool, shape),
                FailsWith(ErrorKind::ExecutionEngine, "SQLite rowid metadata has an unexpected shape"))
        << shape;
  }
  // A failure inside SQLite keeps its own error kind and message behind the planner's prefix, so
  // callers can tell it from a malformed bound.
  EXPECT_THAT(plan_rowid_partitions(*pool, "missing", std::string("rowid")),
              FailsWith(ErrorKind::Sqlite,
                        "could not inspect quorvel rowids: prepare SQLite statement failed with SQLite code 1: "
                        "no such table: missing"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, RowidPartitionPlanTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::analytics::test
