// The analytical query path with the real DuckDB library: admission on a read-only
// handle, bindings, and every DuckDB result type at the edge of the result surface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "analytics/duckdb_session_fixture.h"
#include "analytics/query_admission.h"

namespace quorvel::analytics::test {
namespace {

using values::SqlBindings;
using values::SqlValue;

// On a read-only handle the statement is judged by what it would do. Plain EXPLAIN only shows a
// plan, but EXPLAIN ANALYZE runs the statement, so it is refused even around a harmless SELECT.
TEST_F(DuckDbSessionTest, ReadOnlyHandleAdmitsSelectAndExplainOnly) {
  const std::uint64_t handle = open_handle();
  for (const char* sql : {"SELECT 1", "EXPLAIN SELECT 1", "/* a /* nested */ comment */ SELECT 2",
                          "WITH x AS (SELECT 1 AS v) SELECT v FROM x"}) {
    EXPECT_THAT(run_query(handle, sql).call, Succeeds()) << sql;
  }
  // The variants try to hide ANALYZE from a simple prefix check: lower case, the other spelling, a
  // list of options, leading semicolons, nested comments, and a line comment ended by a bare
  // carriage return. A check that skipped any of these differently from DuckDB could let a
  // statement run.
  for (const char* sql :
       {"EXPLAIN ANALYZE SELECT 1", "explain analyze SELECT 1", "EXPLAIN ANALYSE SELECT 1", "EXPLAIN (ANALYZE) SELECT 1",
        "EXPLAIN (FORMAT JSON, ANALYZE true) SELECT 1", "/* c */;; EXPLAIN ANALYZE SELECT 1",
        "/* a /* b */ c */ EXPLAIN ANALYZE SELECT 1", "-- c\rEXPLAIN ANALYZE SELECT 1", "CREATE TABLE t (x INTEGER)",
        "EXPLAIN ANALYZE CREATE TABLE t (x INTEGER)", "SET threads = 1", "ATTACH ':memory:' AS other"}) {
    const QueryOutcome outcome = run_query(handle, sql);
    // Every refused statement gets the same contract violation, not an engine error.
    EXPECT_THAT(outcome.call, FailsWithCode(kContractViolationCode, std::string(kAdmissionRefusal))) << sql;
    EXPECT_EQ(outcome.rows_after.token, 0u);
  }
  // Without the read-only flag any statement DuckDB prepares runs, in the handle's
  // own in-memory database.
  const std::uint64_t writable = open_handle(2, 0);
  EXPECT_THAT(run_query(writable, "CREATE TABLE local_only (x INTEGER)").call, Succeeds());
  EXPECT_THAT(run_query(writable, "INSERT INTO local_only VALUES (41), (1)").call, Succeeds());
  // The table outlives the queries that created and filled it, so it belongs to the handle and not
  // to a single call: 41 + 1 = 42.
  EXPECT_EQ(single_value(run_query(writable, "SELECT sum(x) FROM local_only")), AnalyticalValue::signed_integer(42));
}

TEST_F(DuckDbSessionTest, BindingsArePositionalOrNamedWithOnePrefix) {
  const std::uint64_t handle = open_handle();
  const SqlBindings positional = SqlBindings::positional({SqlValue::integer(40), SqlValue::real(2.5)});
  // The integer 40 and the real 2.5 are taken in the order given; adding a BIGINT to a DOUBLE
  // yields the double 42.5.
  EXPECT_EQ(single_value(run_query(handle, "SELECT ?::BIGINT + ?::DOUBLE AS v", &positional)),
            AnalyticalValue::real(42.5));
  const SqlBindings named = SqlBindings::named({{"$a", SqlValue::integer(1)}});
  EXPECT_EQ(single_value(run_query(handle, "SELECT $a::BIGINT", &named)), AnalyticalValue::signed_integer(1));
  // The names are listed as b then a, with prefixes other than the $ in the SQL. Matching goes by
  // the name without its prefix, so a and b still reach the right parameters.
  const SqlBindings colon = SqlBindings::named({{":b", SqlValue::text("x")}, {"@a", SqlValue::blob({1, 2})}});
  const QueryOutcome both = run_query(handle, "SELECT $a::BLOB, $b::VARCHAR", &colon);
  ASSERT_THAT(both.call, Succeeds());
  EXPECT_EQ(both.result.rows, (std::vector<AnalyticalRow>{{AnalyticalValue::blob({1, 2}), AnalyticalValue::text("x")}}));
  // A Boolean arrives as the BIGINT 0 or 1; Null as NULL.
  const SqlBindings flags = SqlBindings::positional({SqlValue::boolean(true), SqlValue::null()});
  // typeof has no cast around its parameter, so it shows the type the binding itself carried into
  // DuckDB.
  const QueryOutcome typed = run_query(handle, "SELECT typeof(?), ?::BIGINT IS NULL", &flags);
  ASSERT_THAT(typed.call, Succeeds());
  EXPECT_EQ(typed.result.rows, (std::vector<AnalyticalRow>{{AnalyticalValue::text("BIGINT"), AnalyticalValue::boolean(true)}}));

  // Both names reduce to a. The clash is reported even though two values for one parameter would
  // also be a wrong count, so it is found before the counts are compared.
  const SqlBindings clash = SqlBindings::named({{"$a", SqlValue::integer(1)}, {"a", SqlValue::integer(2)}});
  EXPECT_THAT(run_query(handle, "SELECT $a", &clash).call,
              FailsWithCode(kExecutionEngineCode, "named binding a is supplied with and without its prefix"));
  // The count is part of the message, with the singular for one binding and the plural in the case
  // after it.
  EXPECT_THAT(run_query(handle, "SELECT $1::BIGINT").call,
              FailsWithCode(kExecutionEngineCode, "the analytical query takes 1 binding, 0 supplied"));
  const SqlBindings three = SqlBindings::positional({SqlValue::integer(1), SqlValue::integer(2), SqlValue::integer(3)});
  EXPECT_THAT(run_query(handle, "SELECT ?::BIGINT, ?::BIGINT", &three).call,
              FailsWithCode(kExecutionEngineCode, "the analytical query takes 2 bindings, 3 supplied"));
  // One value for one parameter gets past the count, so the name is what fails; the message keeps
  // it as supplied, prefix included.
  const SqlBindings unknown = SqlBindings::named({{"$zz", SqlValue::integer(1)}});
  EXPECT_THAT(run_query(handle, "SELECT $a::BIGINT", &unknown).call,
              FailsWithCode(kExecutionEngineCode, "the analytical query has no binding named $zz"));
}

TEST_F(DuckDbSessionTest, ResultTypesMapToTheirKindsAndValues) {
  const std::uint64_t handle = open_handle();
  // The text reaches DuckDB with single backslashes, so the BLOB literal is two bytes, 0x00 and
  // 0xFF. The numbers sit at the edges of their types, and both floating-point values are exact in
  // binary, which makes comparing for equality sound.
  const QueryOutcome outcome = run_query(
      handle,
      "SELECT true AS b, (-5)::TINYINT AS i8, (-300)::SMALLINT AS i16, 70000::INTEGER AS i32, "
      "9223372036854775808::UBIGINT AS u64, 255::UTINYINT AS u8, 1.5::FLOAT AS f, 0.25::DOUBLE AS d, "
      "'-170141183460469231731687303715884105727'::HUGEINT AS h, "
      "'340282366920938463463374607431768211455'::UHUGEINT AS uh, "
      "'2024-01-02 03:04:05'::TIMESTAMP AS ts, DATE '2024-01-02' AS dt, 'héllo' AS s, '\\x00\\xFF'::BLOB AS bl, "
      "NULL::BIGINT AS n");
  ASSERT_THAT(outcome.call, Succeeds());
  using K = AnalyticalResultKind;
  // The kind follows the column's type and not its value: the last column is BIGINT and stays
  // Signed although its only value is NULL. Dates and timestamps have no kind of their own and
  // arrive as text.
  const std::vector<K> kinds = {K::Boolean, K::Signed,   K::Signed, K::Signed, K::Unsigned,
                                K::Unsigned, K::Double,  K::Double, K::Signed, K::Unsigned,
                                K::Text,     K::Text,    K::Text,   K::Blob,   K::Signed};
  // Has to hold before the loop below indexes columns by the positions in kinds.
  ASSERT_EQ(outcome.result.columns.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(outcome.result.columns[i].kind, kinds[i]) << i;
  // This is -(2^127 - 1). 2^127 does not fit a signed 128-bit integer, so the shift and
  // subtraction are done unsigned and only the result, which fits, is cast and negated.
  const Int128 lowest_plus_one = -static_cast<Int128>((UInt128{1} << 127) - 1);
  // The UBIGINT value is 2^63, one more than a signed 64-bit integer can hold, and the UHUGEINT
  // value is 2^128 - 1, all bits set; both would change if they passed through a signed type.
  const std::vector<AnalyticalValue> expected = {
      AnalyticalValue::boolean(true),
      AnalyticalValue::signed_integer(-5),
      AnalyticalValue::signed_integer(-300),
      AnalyticalValue::signed_integer(70000),
      AnalyticalValue::unsigned_integer(UInt128{1} << 63),
      AnalyticalValue::unsigned_integer(255),
      AnalyticalValue::real(1.5),
      AnalyticalValue::real(0.25),
      AnalyticalValue::signed_integer(lowest_plus_one),
      AnalyticalValue::unsigned_integer(~UInt128{0}),
      AnalyticalValue::text("2024-01-02 03:04:05"),
      AnalyticalValue::text("2024-01-02"),
      AnalyticalValue::text("h\xC3\xA9llo"),
      AnalyticalValue::blob({0x00, 0xFF}),
      AnalyticalValue::null(),
  };
  ASSERT_EQ(outcome.result.rows.size(), 1u);
  EXPECT_EQ(outcome.result.rows[0], expected);
}

// These are valid SELECT statements that DuckDB can run; they fail because the result format has
// no form for their column type. The message carries DuckDB's type number, for example 15 for the
// interval.
TEST_F(DuckDbSessionTest, TypesOutsideTheResultSurfaceAreRefusedByTypeId) {
  const std::uint64_t handle = open_handle();
  struct Case {
    const char* sql;
    int type;
  };
  for (const Case& c : {Case{"SELECT INTERVAL 1 DAY", 15}, Case{"SELECT TIME '01:02:03'", 14},
                        Case{"SELECT 1.5::DECIMAL(4,1)", 19}, Case{"SELECT [1, 2]", 24}}) {
    EXPECT_THAT(run_query(handle, c.sql).call,
                FailsWithCode(kExecutionEngineCode, "DuckDB result type " + std::to_string(c.type) +
                                                        " is outside the quorvel analytical result surface"))
        << c.sql;
  }
}

TEST_F(DuckDbSessionTest, ResultsWithoutColumnsOrRowsAndFailuresCarryDuckDbText) {
  const std::uint64_t handle = open_handle();
  const QueryOutcome empty = run_query(handle, "SELECT 1 AS x WHERE false");
  ASSERT_THAT(empty.call, Succeeds());
  // A result without rows still describes its columns, so a host learns the names and kinds either
  // way.
  EXPECT_EQ(empty.result.columns, (std::vector<AnalyticalColumn>{{"x", AnalyticalResultKind::Signed}}));
  EXPECT_TRUE(empty.result.rows.empty());
  const QueryOutcome bad = run_query(handle, "SELEC 1");
  EXPECT_EQ(bad.call.code, kExecutionEngineCode);
  EXPECT_THAT(bad.call.message, ::testing::StartsWith("DuckDB could not prepare the query: Parser Error: "));
  // Both statements are fine on their own; the refusal is for sending two in one call.
  const QueryOutcome two = run_query(handle, "SELECT 1; SELECT 2");
  EXPECT_THAT(two.call.message, ::testing::StartsWith("DuckDB could not prepare the query: "));
  // The explicit length of 9 keeps the NUL as part of the string; without it the constructor would
  // stop after the eight visible characters.
  const QueryOutcome nul = run_query(handle, std::string("SELECT 1\0", 9));
  EXPECT_THAT(nul.call, FailsWithCode(kExecutionEngineCode, "DuckDB SQL contains an interior NUL byte"));
  // This statement prepares without trouble and fails only while running, hence a prefix different
  // from the one for the parser errors above.
  const QueryOutcome runtime_error = run_query(handle, "SELECT error('boom')");
  EXPECT_EQ(runtime_error.call.code, kExecutionEngineCode);
  EXPECT_THAT(runtime_error.call.message, ::testing::StartsWith("DuckDB query failed: "));
  EXPECT_THAT(runtime_error.call.message, ::testing::HasSubstr("boom"));
}

}  // namespace
}  // namespace quorvel::analytics::test
