// quorvel_scan with the real DuckDB library over a session's SQLite tables: the
// declared-type table, rowid partitions over the readers, tables without usable
// rowids, value conversions and their refusals, and failures inside a scan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/duckdb_session_fixture.h"

namespace quorvel::analytics::test {
namespace {

using ::testing::HasSubstr;

// Builds SQLite tables through the session, queries them through DuckDB on a handle with a chosen
// number of readers, and checks both the answers and the scan metrics. Each test creates its
// tables before it opens the handle. The partition, reader and fetched-row counts show how a table
// was split, which the answer alone would not reveal. Expected values are worked out by hand or,
// for the grouped sums, asked of SQLite over the session's own connection. Refused queries are
// checked by code and message, and several tests then run another query on the same handle to show
// that it still works.
class QuorvelScanTest : public DuckDbSessionTest {
 protected:
  // Fills ids 1 to count with grp = id % 7 and val = id / 2, so group sizes and sums can be
  // predicted. The recursion emits 1 before it tests the limit, so a count of 0 would still insert
  // one row.
  void create_numbers(const std::string& table, int count) {
    execute("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, grp INTEGER, val REAL)");
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
            ") INSERT INTO " + table + " SELECT i, i % 7, i * 0.5 FROM n");
  }

  // The only value of a one-row, one-column SQLite result on the default connection.
  values::SqlValue sqlite_value(const std::string& sql) {
    // The rows come back in a buffer that the runtime owns and that is given back by its token.
    // The release comes before the shape check, so the early return for a wrong shape does not
    // leak it.
    RuntimeBuffer rows{};
    const CallOutcome outcome = call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_execute_v1(session_, reinterpret_cast<const std::uint8_t*>(sql.data()),
                                                sql.size(), nullptr, 0, &rows, error);
    });
    EXPECT_THAT(outcome, Succeeds());
    auto decoded = values::decode_sql_rows(base::ByteView(rows.data, rows.length));
    quorvel_runtime_buffer_release_v1(rows.token, nullptr);
    // A decoding failure or any shape other than one row with one column becomes null. A caller
    // that then asks for a double with std::get gets an exception, not a wrong number.
    if (!decoded || decoded->rows.size() != 1 || decoded->rows[0].size() != 1) return values::SqlValue::null();
    return decoded->rows[0][0];
  }
};

TEST_F(QuorvelScanTest, DeclaredTypesBecomeDuckDbColumnTypes) {
  // Column h has no declared type and becomes BLOB. FLOATING POINT becomes BIGINT because SQLite's
  // rule finds INT inside POINT, while DOUBLE PRECISION stays DOUBLE. The lower-case date on k
  // checks that case does not matter.
  execute("CREATE TABLE typed (a INTEGER, b VARCHAR(10), c BLOB, d REAL, e DATE, f DATETIME, g DECIMAL(10,2), h, "
          "i FLOATING POINT, j JSON, k date, l BOOLEAN, m NUMERIC, n CLOB, o TIMESTAMP, p DOUBLE PRECISION)");
  // One row is enough, and its NULLs do no harm: typeof reports the type of the column, but it
  // needs a row to be evaluated for.
  execute("INSERT INTO typed (a) VALUES (NULL)");
  const std::uint64_t handle = open_handle();
  const QueryOutcome outcome = run_query(
      handle,
      "SELECT typeof(a), typeof(b), typeof(c), typeof(d), typeof(e), typeof(f), typeof(g), typeof(h), typeof(i), "
      "typeof(j), typeof(k), typeof(l), typeof(m), typeof(n), typeof(o), typeof(p) FROM typed");
  ASSERT_THAT(outcome.call, Succeeds());
  std::vector<AnalyticalValue> expected;
  for (const char* type : {"BIGINT", "VARCHAR", "BLOB", "DOUBLE", "DATE", "TIMESTAMP", "DOUBLE", "BLOB", "BIGINT",
                           "VARCHAR", "DATE", "BIGINT", "DOUBLE", "VARCHAR", "TIMESTAMP", "DOUBLE"}) {
    expected.push_back(AnalyticalValue::text(type));
  }
  ASSERT_EQ(outcome.result.rows.size(), 1u);
  EXPECT_EQ(outcome.result.rows[0], expected);
}

TEST_F(QuorvelScanTest, TenRowidsOverFourReadersMakeFourPartitions) {
  // The rowids run from 101 to 110, so the split has to start at the smallest rowid and not at 1.
  // Ten rows do not divide evenly by four, and a gap or overlap between ranges would change the
  // count of 10 or the sum of 55.
  execute("CREATE TABLE t (x INTEGER)");
  execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
          "INSERT INTO t (rowid, x) SELECT i + 100, i FROM n");
  const std::uint64_t handle = open_handle(4);
  const QueryOutcome outcome = run_query(handle, "SELECT count(*), sum(x) FROM t");
  ASSERT_THAT(outcome.call, Succeeds());
  EXPECT_EQ(outcome.result.rows,
            (std::vector<AnalyticalRow>{{AnalyticalValue::signed_integer(10), AnalyticalValue::signed_integer(55)}}));
  EXPECT_EQ(outcome.metrics.scans, 1u);
  EXPECT_EQ(outcome.metrics.partitions, 4u);
  EXPECT_EQ(outcome.metrics.readers_used, 4u);
  EXPECT_EQ(outcome.metrics.rows_fetched, 10u);
  // Each range is read on its own reader, in the rows of that range only.
  const QueryOutcome ranges = run_query(handle, "SELECT x FROM t WHERE x IN (2, 3, 5, 6, 7, 8) ORDER BY x");
  ASSERT_THAT(ranges.call, Succeeds());
  // A row read twice at the border of two ranges would make this more than six, and a skipped one
  // fewer.
  EXPECT_EQ(ranges.result.rows.size(), 6u);
}

TEST_F(QuorvelScanTest, SparseRowidsStillCoverTheWholeRange) {
  execute("CREATE TABLE sparse (x INTEGER)");
  // The split follows the span of rowids and not the number of rows. Two rows in four partitions
  // leave at least two partitions empty, and those must end cleanly without losing the row at
  // either end of the span.
  execute("INSERT INTO sparse (rowid, x) VALUES (1, 10), (1000000, 20)");
  const std::uint64_t handle = open_handle(4);
  const QueryOutcome outcome = run_query(handle, "SELECT sum(x) FROM sparse");
  EXPECT_EQ(single_value(outcome), AnalyticalValue::signed_integer(30));
  EXPECT_EQ(outcome.metrics.partitions, 4u);
  EXPECT_EQ(outcome.metrics.rows_fetched, 2u);
}

TEST_F(QuorvelScanTest, TablesWithoutUsableRowidsAreReadWhole) {
  execute("CREATE TABLE empty_table (x INTEGER)");
  execute("CREATE TABLE keyed (k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID");
  execute("INSERT INTO keyed VALUES ('a', 1), ('b', 2), ('c', 3)");
  // The view keeps the rows with v of 2 and 3, hence the sum of 5 below. It has no rowid to split
  // on, so it is read as one partition.
  execute("CREATE VIEW large AS SELECT k, v FROM keyed WHERE v > 1");
  // Two of SQLite's three rowid names are taken by ordinary columns here, but oid still reaches
  // the real rowid, so this table is split in four. In hidden_all the third name is taken as well,
  // and only a whole read is left.
  execute("CREATE TABLE shadowed (rowid INTEGER, _rowid_ INTEGER, x INTEGER)");
  execute("INSERT INTO shadowed VALUES (1, 1, 1), (2, 2, 2), (3, 3, 3), (4, 4, 4)");
  execute("CREATE TABLE hidden_all (rowid TEXT, _rowid_ TEXT, oid TEXT)");
  execute("INSERT INTO hidden_all VALUES ('a', 'b', 'c'), ('d', 'e', 'f')");
  const std::uint64_t handle = open_handle(4);
  struct Case {
    const char* sql;
    std::int64_t value;
    std::uint64_t partitions;
  };
  // With four readers open, a partition count of 1 means the table was not split. The empty table
  // belongs here too, since it has no smallest or largest rowid to divide between.
  for (const Case& c : {Case{"SELECT count(*) FROM empty_table", 0, 1}, Case{"SELECT sum(v) FROM keyed", 6, 1},
                        Case{"SELECT sum(v) FROM large", 5, 1}, Case{"SELECT sum(x) FROM shadowed", 10, 4},
                        Case{"SELECT count(*) FROM hidden_all", 2, 1}}) {
    const QueryOutcome outcome = run_query(handle, c.sql);
    EXPECT_EQ(single_value(outcome), AnalyticalValue::signed_integer(c.value)) << c.sql;
    EXPECT_EQ(outcome.metrics.partitions, c.partitions) << c.sql;
  }
}

TEST_F(QuorvelScanTest, TableNamesResolveIgnoringCaseAndAreQuotedInTheScan) {
  execute("CREATE TABLE MixedCase (x INTEGER)");
  execute("INSERT INTO MixedCase VALUES (1), (2)");
  // The doubled quotes put one quote character into both the table name and the column name. SQL
  // that the scan builds for SQLite must double them again, or the statement would not parse.
  execute("CREATE TABLE \"odd \"\" name\" (\"col \"\" one\" INTEGER)");
  execute("INSERT INTO \"odd \"\" name\" VALUES (5)");
  const std::uint64_t handle = open_handle();
  EXPECT_EQ(single_value(run_query(handle, "SELECT sum(x) FROM mixedcase")), AnalyticalValue::signed_integer(3));
  EXPECT_EQ(single_value(run_query(handle, "SELECT \"col \"\" one\" FROM \"odd \"\" name\"")),
            AnalyticalValue::signed_integer(5));
  EXPECT_EQ(single_value(run_query(handle, "SELECT count(*) FROM quorvel_scan('MIXEDCASE')")),
            AnalyticalValue::signed_integer(2));
  // The scan function takes one table name. A second argument is refused while the query is being
  // prepared, before a scan starts.
  const QueryOutcome two = run_query(handle, "SELECT * FROM quorvel_scan('a', 'b')");
  EXPECT_EQ(two.call.code, kExecutionEngineCode);
  EXPECT_THAT(two.call.message, ::testing::StartsWith("DuckDB could not prepare the query: "));
}

TEST_F(QuorvelScanTest, ValuesAreStoredByTheirColumnsScanKind) {
  execute("CREATE TABLE v (id INTEGER PRIMARY KEY, i INTEGER, b BOOLEAN, d DECIMAL(20,2), r REAL, s TEXT, bl BLOB, ts DATETIME, dt DATE)");
  // 9007199254740992 is 2^53, which a double holds exactly. 19724 * 86400 is 1704153600, midnight
  // of 2024-01-02, and 1704164645 lies 11045 seconds later, which is 03:04:05. Integers in date
  // columns are thus read as seconds since 1970.
  execute("INSERT INTO v VALUES (1, 1, 1, 9007199254740992, 0.5, 'text', x'00ff', 1704164645, 19724 * 86400)");
  execute("INSERT INTO v VALUES (2, -2, 0, 2.5, 7, 'x', x'', '2024-01-02 03:04:05', '2024-01-02')");
  // The fraction of 1.5 seconds has to survive in the timestamp. The date -1 is one second before
  // 1970 and must round down to 1969-12-31; rounding towards zero would give 1970-01-01.
  execute("INSERT INTO v VALUES (3, NULL, NULL, NULL, NULL, NULL, NULL, 1.5, -1)");
  const std::uint64_t handle = open_handle(1);
  const QueryOutcome outcome = run_query(handle, "SELECT i, b, d, r, s, bl, ts, dt FROM v ORDER BY id");
  ASSERT_THAT(outcome.call, Succeeds());
  const auto t = [](const char* text) { return AnalyticalValue::text(text); };
  const auto n = AnalyticalValue::null();
  EXPECT_EQ(outcome.result.rows,
            (std::vector<AnalyticalRow>{
                {AnalyticalValue::signed_integer(1), AnalyticalValue::signed_integer(1),
                 AnalyticalValue::real(9007199254740992.0), AnalyticalValue::real(0.5), t("text"),
                 AnalyticalValue::blob({0x00, 0xff}), t("2024-01-02 03:04:05"), t("2024-01-02")},
                {AnalyticalValue::signed_integer(-2), AnalyticalValue::signed_integer(0), AnalyticalValue::real(2.5),
                 AnalyticalValue::real(7.0), t("x"), AnalyticalValue::blob({}), t("2024-01-02 03:04:05"),
                 t("2024-01-02")},
                {n, n, n, n, n, n, t("1970-01-01 00:00:01.5"), t("1969-12-31")}}));
}

TEST_F(QuorvelScanTest, ValuesTheirColumnCannotHoldFailTheQuery) {
  execute("CREATE TABLE exact (d DECIMAL(20,0))");
  // This is 2^53 + 1, the first positive integer a double cannot hold. SQLite keeps it exactly as
  // an integer, so handing it to the DOUBLE column would change it, and the query fails instead.
  execute("INSERT INTO exact VALUES (9007199254740993)");
  execute("CREATE TABLE counts (n INTEGER)");
  // An INTEGER column in SQLite still stores text that is not a number, so a BIGINT column can
  // meet the string 'many' after a good row.
  execute("INSERT INTO counts VALUES (1), ('many')");
  execute("CREATE TABLE stamps (ts DATETIME)");
  // In microseconds this is 9223372036855000000, just above the largest signed 64-bit value,
  // 9223372036854775807.
  execute("INSERT INTO stamps VALUES (9223372036855)");
  execute("CREATE TABLE ancient (ts DATETIME)");
  // In microseconds this is -9223372022401000000, which still fits in 64 bits. Midnight of the
  // same day, -9223372108800 seconds, would not.
  execute("INSERT INTO ancient VALUES (-9223372022401)");
  const std::uint64_t handle = open_handle();
  struct Case {
    const char* sql;
    const char* message;
  };
  for (const Case& c :
       {Case{"SELECT d FROM exact", "SQLite value in column d does not match its declared DuckDB type"},
        Case{"SELECT sum(n) FROM counts", "SQLite value in column n does not match its declared DuckDB type"},
        Case{"SELECT ts FROM stamps", "SQLite value in column ts does not match its declared DuckDB type"},
        // Stored, but DuckDB cannot format it: refused instead of ending the process.
        Case{"SELECT ts FROM ancient", "DuckDB TIMESTAMP result is outside the range DuckDB can format"}}) {
    const QueryOutcome outcome = run_query(handle, c.sql);
    EXPECT_EQ(outcome.call.code, kExecutionEngineCode) << c.sql;
    EXPECT_THAT(outcome.call.message, HasSubstr(c.message)) << c.sql;
  }
  // The same table answers as long as no ts value has to appear in the result, and the handle has
  // survived the four refusals before it.
  EXPECT_EQ(single_value(run_query(handle, "SELECT count(*) FROM ancient")), AnalyticalValue::signed_integer(1));
}

TEST_F(QuorvelScanTest, AggregatesAgreeWithSqlite) {
  create_numbers("numbers", 30000);
  const std::uint64_t handle = open_handle(4);
  const QueryOutcome outcome =
      run_query(handle, "SELECT grp, count(*), sum(val) FROM numbers GROUP BY grp ORDER BY grp");
  ASSERT_THAT(outcome.call, Succeeds());
  ASSERT_EQ(outcome.result.rows.size(), 7u);
  for (int grp = 0; grp < 7; ++grp) {
    const values::SqlValue sum =
        sqlite_value("SELECT sum(val) FROM numbers WHERE grp = " + std::to_string(grp));
    // Comparing doubles for equality holds here because the values are multiples of 0.5 and their
    // sums stay small enough to be exact. The order in which partitions are added up cannot change
    // the result. Indexing rows by grp relies on the ORDER BY.
    EXPECT_EQ(outcome.result.rows[grp][2], AnalyticalValue::real(std::get<double>(sum.value))) << grp;
  }
  EXPECT_EQ(outcome.metrics.rows_fetched, 30000u);
  EXPECT_EQ(outcome.metrics.partitions, 4u);
}

TEST_F(QuorvelScanTest, ScansWithBindingsAndRepeatedTablesShareOneSnapshot) {
  create_numbers("numbers", 5000);
  const std::uint64_t handle = open_handle(3);
  // DuckDB binds a statement with parameters again when it runs it.
  const values::SqlBindings bindings = values::SqlBindings::positional({values::SqlValue::integer(3)});
  // 5000 is 7 * 714 + 2, so remainders 1 and 2 occur 715 times and the others, 3 among them, 714
  // times.
  EXPECT_EQ(single_value(run_query(handle, "SELECT count(*) FROM numbers WHERE grp = ?", &bindings)),
            AnalyticalValue::signed_integer(714));
  // Two scans of one table in one query: both read the query's snapshot.
  const QueryOutcome joined =
      run_query(handle, "SELECT count(*) FROM numbers a JOIN numbers b ON a.id = b.id + 1 WHERE a.grp = 0");
  // The ids divisible by 7 run from 7 to 4998, and each has a predecessor to join with, so 714
  // rows remain. Two scans over three readers give six partitions. The 10000 fetched rows show
  // that the filter on grp did not reduce what was read from SQLite.
  EXPECT_EQ(single_value(joined), AnalyticalValue::signed_integer(714));
  EXPECT_EQ(joined.metrics.scans, 2u);
  EXPECT_EQ(joined.metrics.partitions, 6u);
  EXPECT_EQ(joined.metrics.rows_fetched, 10000u);
}

TEST_F(QuorvelScanTest, AReaderFailingMidScanFailsTheQueryWithItsMessage) {
  create_numbers("numbers", 20000);
  execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)");
  // The bad body sits at row 19000 of 20000, so the error comes up after many good rows and not
  // when the statement is prepared.
  execute("INSERT INTO docs SELECT id, CASE WHEN id = 19000 THEN 'not json' ELSE '{}' END FROM numbers");
  execute("CREATE VIEW parsed AS SELECT id, json(body) AS body FROM docs");
  const std::uint64_t handle = open_handle(2);
  // count(body) needs the column, which makes the view run json() on the stored text. The later
  // count on docs reads the table directly and so does not meet the error.
  const QueryOutcome failed = run_query(handle, "SELECT count(body) FROM parsed");
  EXPECT_EQ(failed.call.code, kExecutionEngineCode);
  EXPECT_THAT(failed.call.message, HasSubstr("quorvel scan failed: "));
  EXPECT_THAT(failed.call.message, HasSubstr("malformed JSON"));
  // A token of zero means that the failed query left no result buffer to release.
  EXPECT_EQ(failed.rows_after.token, 0u);
  // The handle, its readers and the session go on.
  EXPECT_EQ(single_value(run_query(handle, "SELECT count(*) FROM docs")), AnalyticalValue::signed_integer(20000));
}

}  // namespace
}  // namespace quorvel::analytics::test
