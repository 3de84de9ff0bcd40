// The encoded row sink against the value path: the same statement run once into
// values (then encoded by encode_sql_rows) and once straight into "TRR2" must give
// the same bytes, and the same errors with the same failure texts.
#include "sqlite/row_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "sqlite/transaction_statements.h"
#include "statement_test_support.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::positional;
using testing_support::StatementTest;
using values::SqlValue;

class RowSinkTest : public StatementTest {
 protected:
  // The bytes of the value path: rows as values, then the encoder.
  base::Bytes value_path(std::string_view sql, const values::SqlBindings& bindings) {
    auto rows = exec(sql, bindings);
    EXPECT_THAT(rows, IsOk()) << sql;
    if (!rows) return {};
    auto encoded = values::encode_sql_rows(*rows);
    EXPECT_THAT(encoded, IsOk()) << sql;
    return encoded ? *encoded : base::Bytes{};
  }

  // The bytes of the encoded path.
  base::Bytes encoded_path(std::string_view sql, const values::SqlBindings& bindings) {
    EncodedRowsSink sink;
    auto executed = sqlite_connection_execute(conn(), sql, bindings, &sink);
    EXPECT_THAT(executed, IsOk()) << sql;
    EXPECT_EQ(*executed, values::SqlRows{}) << "the rows went to the sink";
    auto finished = std::move(sink).take().finish();
    EXPECT_THAT(finished, IsOk()) << sql;
    if (!finished) return {};
    return base::Bytes(finished->view().begin(), finished->view().end());
  }

  // The failure text the execution stored for the result conversion.
  std::optional<std::string> conversion_text() {
    return conn().statement().failure_texts[static_cast<std::size_t>(FailurePhase::ResultConversion)];
  }
};

TEST_F(RowSinkTest, EveryValueKindEncodesAsTheValuePathDoes) {
  struct Case {
    const char* label;
    std::string sql;
    std::vector<SqlValue> bound;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"null", "SELECT NULL AS n", {}},
      {"integers", "SELECT 0, -1, 9223372036854775807, -9223372036854775807 - 1", {}},
      {"reals", "SELECT 2.5, -0.0, 1e999, -1e999, 4.9e-324", {}},
      {"bound reals", "SELECT ?1, ?2, ?3",
       {SqlValue::real(-0.0), SqlValue::real(nan), SqlValue::real(std::numeric_limits<double>::infinity())}},
      {"texts", "SELECT '', 'abc', 'h\xC3\xA9llo', '\xF0\x9F\x98\x80', CAST(x'610062' AS TEXT)", {}},
      {"blobs", "SELECT x'', zeroblob(0), x'00FF10', zeroblob(3)", {}},
      {"bound empty text and blob", "SELECT ?1, ?2", {SqlValue::text(""), SqlValue::blob({})}},
      {"no rows", "SELECT 1 AS a, 'b' AS \"long column name\" WHERE 0", {}},
      {"no columns", "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v)", {}},
      {"rows of mixed kinds",
       "WITH r(i) AS (VALUES(1) UNION ALL SELECT i + 1 FROM r WHERE i < 5) "
       "SELECT i, i * 0.5, CASE WHEN i % 2 THEN 'odd' END, CASE WHEN i % 3 = 0 THEN zeroblob(i) END FROM r",
       {}},
      // Thousands of rows with blobs: the block grows many times over.
      {"many rows",
       "WITH r(i) AS (VALUES(1) UNION ALL SELECT i + 1 FROM r WHERE i < 3000) "
       "SELECT i AS id, zeroblob(i % 200) AS payload, printf('%d', i) FROM r",
       {}},
      {"returning", "UPDATE t SET v = v RETURNING id, v", {}},
  };
  must("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  must("INSERT INTO t(v) VALUES ('x'), (NULL), (x'00')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encoded_path(c.sql, positional(c.bound)), value_path(c.sql, positional(c.bound)));
  }
}

TEST_F(RowSinkTest, ManagedTransactionRowsEncodeAsTheValuePathDoes) {
  must("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  // The rows of all statements in order; the last names win, and they need a
  // header of another size than the room kept for the first statement's. A
  // statement without columns keeps the names before it.
  const std::vector<ManagedStatement> statements = {
      {"INSERT OR REPLACE INTO t(id, v) VALUES (1, 'a') RETURNING id", values::SqlBindings::positional()},
      {"SELECT v, id, x'01' FROM t", values::SqlBindings::positional()},
      {"SELECT 1 AS \"a much longer column name\" WHERE 0", values::SqlBindings::positional()},
      {"UPDATE t SET v = 'a'", values::SqlBindings::positional()},
  };
  auto as_values = sqlite_connection_managed_transaction(conn(), statements, TransactionMode::Deferred);
  ASSERT_THAT(as_values, IsOk());
  EXPECT_EQ(as_values->columns, (std::vector<std::string>{"a much longer column name"}));
  EXPECT_EQ(as_values->rows.size(), 2u);
  EncodedRowsSink sink;
  ASSERT_THAT(sqlite_connection_managed_transaction(conn(), statements, TransactionMode::Deferred, &sink), IsOk());
  auto encoded = std::move(sink).take().finish();
  ASSERT_THAT(encoded, IsOk());
  EXPECT_EQ(base::Bytes(encoded->view().begin(), encoded->view().end()), *values::encode_sql_rows(*as_values));
}

TEST_F(RowSinkTest, FailuresAreTheValuePathsFailures) {
  struct Case {
    const char* label;
    const char* sql;
    ErrorKind kind;
    const char* message;
    bool conversion;  // the failure text of the result conversion is stored
  };
  const std::vector<Case> cases = {
      {"text that is not UTF-8 after good rows",
       "WITH r(i) AS (VALUES(1) UNION ALL SELECT i + 1 FROM r WHERE i < 3) "
       "SELECT CASE WHEN i = 3 THEN CAST(x'C328' AS TEXT) ELSE 'ok' END FROM r",
       ErrorKind::Integrity, "SQLite returned invalid UTF-8 text", true},
      {"column name that is not UTF-8", "SELECT 1 AS \"\xFF\"", ErrorKind::Integrity,
       "SQLite returned an invalid UTF-8 column name", true},
      {"step failure after good rows",
       "WITH r(i) AS (VALUES(1) UNION ALL SELECT i + 1 FROM r WHERE i < 3) "
       "SELECT CASE WHEN i = 3 THEN abs(-9223372036854775807 - 1) ELSE i END FROM r",
       ErrorKind::Sqlite, "execute SQLite statement failed with SQLite code 1: integer overflow", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(exec(c.sql), FailsWith(c.kind, c.message));
    const std::optional<std::string> value_text = conversion_text();
    EncodedRowsSink sink;
    EXPECT_THAT(sqlite_connection_execute(conn(), c.sql, values::SqlBindings::positional(), &sink),
                FailsWith(c.kind, c.message));
    EXPECT_EQ(conversion_text(), value_text);
    EXPECT_EQ(conversion_text().has_value(), c.conversion);
  }
}

// A sink that runs out of memory at its second row.
class SecondRowDoesNotFit final : public RowSink {
 public:
  base::Result<> add_row(sqlite3_stmt* statement) override {
    if (++rows_ == 2) throw std::bad_alloc();
    return inner_.add_row(statement);
  }
  void set_columns(std::vector<std::string> names) override { inner_.set_columns(std::move(names)); }

 private:
  int rows_ = 0;
  EncodedRowsSink inner_;
};

TEST_F(RowSinkTest, ARowThatDoesNotFitFailsItsStatementAlone) {
  must("CREATE TABLE t(v)");
  must("INSERT INTO t VALUES (1), (2), (3)");
  SecondRowDoesNotFit sink;
  EXPECT_THAT(sqlite_connection_execute(conn(), "SELECT v FROM t", values::SqlBindings::positional(), &sink),
              FailsWith(ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage)));
  EXPECT_EQ(conversion_text(), std::string(base::kOutOfMemoryMessage));
  // The statement was finalized: the connection runs the next one.
  EXPECT_THAT(exec("SELECT count(*) FROM t"), IsOk());
}

}  // namespace
}  // namespace quorvel::sqlite
