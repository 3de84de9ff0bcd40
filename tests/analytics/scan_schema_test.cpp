/*
 * Checks how a SQLite table is described for a DuckDB scan. A column's declared type picks a scan
 * kind, the kind gives a DuckDB type number and shapes the column's select expression, and the
 * rowid alias decides whether the generated SQL can be limited to a rowid range. The tests call
 * these functions directly, without opening a database.
 */
#include "analytics/scan_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace quorvel::analytics {
namespace {

struct DeclaredTypeCase {
  std::string declared;
  ScanKind kind;
};

TEST(ScanSchemaTest, DeclaredTypesMapByTheFirstMatchingRule) {
  // Rule order matters: "charint" contains both CHAR and INT and maps to Bigint, so INT is tested
  // first. DATE must match exactly apart from case, since a trailing space makes it Varchar.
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
  // Column names are compared without regard to case, as SQLite does, since a column called ROWID
  // hides the built-in name.
  EXPECT_EQ(choose_rowid_alias({"ROWID", "b"}), "_rowid_");
  EXPECT_EQ(choose_rowid_alias({"rowid", "_ROWID_"}), "oid");
  EXPECT_EQ(choose_rowid_alias({"rowid", "_rowid_", "Oid"}), std::nullopt);
}

TEST(ScanSchemaTest, GeneratedSqlQuotesEveryIdentifier) {
  const std::vector<ScanColumn> columns = {{"a", ScanKind::Bigint}, {"b\"x", ScanKind::Blob}};
  EXPECT_EQ(build_scan_sql("t", columns, std::string("_rowid_")),
            "SELECT \"a\", CAST(\"b\"\"x\" AS BLOB) FROM \"t\" WHERE \"_rowid_\" BETWEEN ?1 AND ?2");
  // With no columns the scan selects a constant, so it still yields one row per table row; with no
  // alias it has no range filter.
  EXPECT_EQ(build_scan_sql("t; DROP", {}, std::nullopt), "SELECT 1 FROM \"t; DROP\"");
}

}  // namespace
}  // namespace quorvel::analytics
