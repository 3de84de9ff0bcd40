#include "analytics/scan_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/result_matchers.h"

namespace quorvel::analytics {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;

struct DeclaredTypeCase {
  std::string declared;
  ScanKind kind;
};

TEST(ScanSchemaTest, DeclaredTypesMapByTheFirstMatchingRule) {
  const std::vector<DeclaredTypeCase> cases = {
      {"INTEGER", ScanKind::Bigint},       {"BIGINT", ScanKind::Bigint},
      {"tinyint", ScanKind::Bigint},       {"BOOLEAN", ScanKind::Bigint},
      {"FLOATING POINT", ScanKind::Bigint},  // contains INT
      {"VARCHAR(10)", ScanKind::Varchar},  {"TEXT", ScanKind::Varchar},
      {"nchar", ScanKind::Varchar},        {"CLOB", ScanKind::Varchar},
      {"", ScanKind::Blob},                {"BLOB", ScanKind::Blob},
      {"REAL", ScanKind::Double},          {"FLOAT", ScanKind::Double},
      {"DOUBLE PRECISION", ScanKind::Double},
      {"DATE", ScanKind::Date},            {"date", ScanKind::Date},
      {"DATETIME", ScanKind::Timestamp},   {"TIMESTAMP", ScanKind::Timestamp},
      {"time", ScanKind::Timestamp},       {"DECIMAL(10,2)", ScanKind::Double},
      {"NUMERIC", ScanKind::Double},       {"JSON", ScanKind::Varchar},
      {"DATE ", ScanKind::Varchar},        {"charint", ScanKind::Bigint},
  };
  for (const DeclaredTypeCase& c : cases) {
    EXPECT_EQ(scan_kind_for_declared_type(c.declared), c.kind) << c.declared;
  }
  EXPECT_EQ(duckdb_type_of(ScanKind::Bigint), 5);
  EXPECT_EQ(duckdb_type_of(ScanKind::Double), 11);
  EXPECT_EQ(duckdb_type_of(ScanKind::Date), 13);
  EXPECT_EQ(duckdb_type_of(ScanKind::Timestamp), 12);
  EXPECT_EQ(duckdb_type_of(ScanKind::Varchar), 17);
  EXPECT_EQ(duckdb_type_of(ScanKind::Blob), 18);
}

TEST(ScanSchemaTest, RowidAliasIsTheFirstNameNoColumnTakes) {
  EXPECT_EQ(choose_rowid_alias({"a", "b"}), "rowid");
  EXPECT_EQ(choose_rowid_alias({"ROWID", "b"}), "_rowid_");
  EXPECT_EQ(choose_rowid_alias({"rowid", "_ROWID_"}), "oid");
  EXPECT_EQ(choose_rowid_alias({"rowid", "_rowid_", "Oid"}), std::nullopt);
}

std::vector<RowidPartition> split(std::int64_t min, std::int64_t max, std::uint64_t readers) {
  auto partitions = split_rowid_range(min, max, readers);
  EXPECT_TRUE(partitions.has_value());
  return partitions.value_or(std::vector<RowidPartition>{});
}

TEST(ScanSchemaTest, RangesCoverTheRowidsEvenly) {
  // Ten consecutive rowids over four readers: sizes 2, 3, 2, 3.
  EXPECT_EQ(split(101, 110, 4), (std::vector<RowidPartition>{
                                    {101, 102, 0}, {103, 105, 1}, {106, 107, 2}, {108, 110, 3}}));
  // Sparse rowids still give four contiguous ranges over the whole span.
  EXPECT_EQ(split(1, 1'000'000, 4), (std::vector<RowidPartition>{
                                        {1, 250'000, 0}, {250'001, 500'000, 1},
                                        {500'001, 750'000, 2}, {750'001, 1'000'000, 3}}));
  // Fewer rowids than readers: one range per rowid.
  EXPECT_EQ(split(5, 6, 4), (std::vector<RowidPartition>{{5, 5, 0}, {6, 6, 1}}));
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<RowidPartition> full = split(kMin, kMax, 64);
  ASSERT_EQ(full.size(), 64u);
  EXPECT_EQ(full.front().lower, kMin);
  EXPECT_EQ(full.back().upper, kMax);
  for (std::size_t i = 1; i < full.size(); ++i) {
    EXPECT_EQ(*full[i].lower, *full[i - 1].upper + 1);
    EXPECT_EQ(full[i].index, i);
  }
  EXPECT_THAT(split_rowid_range(2, 1, 4),
              FailsWith(ErrorKind::ExecutionEngine, "invalid quorvel rowid partition request"));
  EXPECT_THAT(split_rowid_range(1, 2, 0),
              FailsWith(ErrorKind::ExecutionEngine, "invalid quorvel rowid partition request"));
}

TEST(ScanSchemaTest, GeneratedSqlQuotesEveryIdentifier) {
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(rowid_bound_sql("my \"t\"", "rowid", true),
            "SELECT \"rowid\" FROM \"my \"\"t\"\"\" ORDER BY \"rowid\" ASC LIMIT 1");
  EXPECT_EQ(rowid_bound_sql("t", "oid", false), "SELECT \"oid\" FROM \"t\" ORDER BY \"oid\" DESC LIMIT 1");
  const std::vector<ScanColumn> columns = {{"a", ScanKind::Bigint}, {"b\"x", ScanKind::Blob}};
  EXPECT_EQ(build_scan_sql("t", columns, std::string("_rowid_")),
            "SELECT \"a\", CAST(\"b\"\"x\" AS BLOB) FROM \"t\" WHERE \"_rowid_\" BETWEEN ?1 AND ?2");
  EXPECT_EQ(build_scan_sql("t; DROP", {}, std::nullopt), "SELECT 1 FROM \"t; DROP\"");
}

}  // namespace
}  // namespace quorvel::analytics
