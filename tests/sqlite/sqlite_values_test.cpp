/*
 * Checks how values travel between SqlValue and a SQLite statement in both directions, and how
 * column names are read. Round trips go through exec; tests of single functions prepare a
 * statement and pass its raw handle on. Reading a row needs a successful sqlite3_step first,
 * whereas column names are available once the statement is prepared.
 */
#include "sqlite/sqlite_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite/sqlite_statement.h"
#include "sqlite3.h"
#include "statement_test_support.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::positional;
using testing_support::StatementTest;
using values::SqlValue;

class ValuesTest : public StatementTest {
 protected:
  // Prepares `sql`, which must succeed.
  PreparedStatement prepare(std::string_view sql) {
    auto prepared = sqlite_connection_prepare_single(conn(), sql);
    // EXPECT is used because ASSERT macros return without a value and this method has a result.
    // After a failure the caller gets an empty PreparedStatement.
    EXPECT_TRUE(prepared) << base::to_string(prepared.error());
    return prepared ? std::move(*prepared) : PreparedStatement();
  }
};

TEST_F(ValuesTest, BoundValuesReadBackAsSqlSeesThem) {
  struct Case {
    const char* label;
    SqlValue bound;
    SqlValue read;
    const char* type;
  };
  // Booleans come back as integers because SQLite has no boolean type. The typeof column keeps
  // empty text, empty blob and NULL apart. The smallest integer is written as a subtraction since
  // 9223372036854775808 does not fit a signed 64-bit literal.
  const std::vector<Case> cases = {
      {"null", SqlValue::null(), SqlValue::null(), "null"},
      {"true", SqlValue::boolean(true), SqlValue::integer(1), "integer"},
      {"false", SqlValue::boolean(false), SqlValue::integer(0), "integer"},
      {"integer", SqlValue::integer(-9'223'372'036'854'775'807 - 1),
       SqlValue::integer(-9'223'372'036'854'775'807 - 1), "integer"},
      {"real", SqlValue::real(2.5), SqlValue::real(2.5), "real"},
      {"empty text", SqlValue::text(""), SqlValue::text(""), "text"},
      {"text", SqlValue::text("h\xC3\xA9llo"), SqlValue::text("h\xC3\xA9llo"), "text"},
      {"empty blob", SqlValue::blob({}), SqlValue::blob({}), "blob"},
      {"blob", SqlValue::blob({0, 1, 0xFF}), SqlValue::blob({0, 1, 0xFF}), "blob"},
  };
  for (const Case& c : cases) {
    auto rows = exec("SELECT ?1, typeof(?1)", positional({c.bound}));
    ASSERT_THAT(rows, IsOk()) << c.label;
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0], (std::vector<SqlValue>{c.read, SqlValue::text(c.type)})) << c.label;
  }
}

TEST_F(ValuesTest, TextThatIsNotUtf8FailsButReadsAsBlob) {
  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. The CAST lets the bytes through
  // unchecked, so the error arises only when the row is read as text.
  PreparedStatement statement = prepare("SELECT CAST(x'C328FF' AS TEXT)");
  ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
  EXPECT_THAT(read_row_values(statement.get()),
              FailsWith(ErrorKind::Integrity, "SQLite returned invalid UTF-8 text"));
  auto blob = column_bytes(statement.get(), 0, false);
  ASSERT_THAT(blob, IsOk());
  EXPECT_EQ(*blob, (base::Bytes{0xC3, 0x28, 0xFF}));
}

TEST_F(ValuesTest, BindIndexLimits) {
  PreparedStatement statement = prepare("SELECT ?");
  // 2147483648 is one past the largest int, the type of SQLite's bind index. Index 2 does fit, but
  // the statement has one parameter, so SQLite answers with code 25, SQLITE_RANGE.
  EXPECT_THAT(bind_sql_value(conn().handle(), statement.get(), 2'147'483'648ull, SqlValue::null()),
              FailsWith(ErrorKind::InternalFailure, "SQLite bind index overflowed"));
  auto out_of_range = bind_sql_value(conn().handle(), statement.get(), 2, SqlValue::integer(1));
  EXPECT_THAT(out_of_range, FailsWith(ErrorKind::Sqlite,
                                      "bind SQLite value failed with SQLite code 25: column "
                                      "index out of range"));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().detail, base::ErrorDetail(base::SqliteDetail{25, 25}));
  EXPECT_THAT(bind_sql_value(conn().handle(), statement.get(), 1, SqlValue::integer(1)), IsOk());
}

TEST_F(ValuesTest, StatementWithoutColumnsHasNoNamesAndNoRows) {
  must("CREATE TABLE items(x)");
  PreparedStatement statement = prepare("INSERT INTO items VALUES (1)");
  auto names = statement_column_names(statement.get());
  ASSERT_THAT(names, IsOk());
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(must("DELETE FROM items"), values::SqlRows{});
}

TEST_F(ValuesTest, ColumnNamesFollowColumnOrder) {
  PreparedStatement statement = prepare("SELECT 1 AS one, 'x' AS \"sp ace\", 3");
  auto names = statement_column_names(statement.get());
  ASSERT_THAT(names, IsOk());
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "sp ace", "3"}));
}

TEST_F(ValuesTest, ColumnNameThatIsNotUtf8IsRefused) {
  // 0xFF occurs nowhere in UTF-8. SQLite still prepares the alias, so the refusal comes when names
  // are read.
  PreparedStatement statement = prepare("SELECT 1 AS \"\xFF\"");
  EXPECT_THAT(statement_column_names(statement.get()),
              FailsWith(ErrorKind::Integrity, "SQLite returned an invalid UTF-8 column name"));
}

}  // namespace
}  // namespace quorvel::sqlite
