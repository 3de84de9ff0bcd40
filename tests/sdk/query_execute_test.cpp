// The query and execute rules over real runtime sessions and the real DuckDB
// library: SQL refusals, the row limit on both engines, execute outcomes, the
// DuckDB library choice and its failures, the per-query DuckDB handle and the
// conversion of analytical values.
#include "sdk/query_execute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/duckdb_library.h"
#include "sdk/database_ops.h"
#include "support/temp_dir.h"
#include "sdk/query_test_support.h"

namespace quorvel::sdk::query_test {
namespace {

using ::testing::ElementsAre;

// A local Database holding table t with the integers 1, 2 and 3.
class QueryExecuteTest : public ::testing::Test {
 protected:
  // Stores one row more than the fixture's limit of 2, so a plain read of t overflows while a
  // filter such as x <= 2 lands exactly on the limit. A fatal failure here keeps the test body
  // from running on a half-filled table.
  void SetUp() override {
    // INTEGER PRIMARY KEY makes x the rowid itself. Later tests rely on this: an inserted x of 10
    // comes back as the last insert rowid, and a second x of 1 is a constraint failure.
    ASSERT_THAT(database_execute(*db_, "CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)", no_bindings()),
                SdkSucceeds());
    for (int x = 1; x <= 3; ++x) {
      ASSERT_THAT(database_execute(*db_, "INSERT INTO t(x, y) VALUES (?, 'v')",
                                   SdkBindings::positional({SdkValue::integer(x)})),
                  SdkSucceeds());
    }
  }

  // Goes through database_query with the Database's own connection options, so every call made
  // here is subject to the two-row limit. Tests that need bindings call database_query directly.
  SdkResult<SdkRows> query(std::string_view sql, QueryEngine engine = QueryEngine::Sqlite) {
    return database_query(*db_, sql, no_bindings(), engine);
  }

  // No bucket is passed, so the Database is local and has no exchange. Raising maximum_rows to 3
  // or more would stop the row-limit tests from overflowing.
  TestDatabase db_{DatabaseSetup{.connection = ConnectionOptions{.maximum_rows = 2}}};
};

// The limit is inclusive: with maximum_rows at 2, three rows are an error and two are a full
// success. An overflow gives no truncated result, only the error, and both engines must word it
// alike.
TEST_F(QueryExecuteTest, RowLimitAcceptsExactlyMaximumRowsOnBothEngines) {
  for (const QueryEngine engine : {QueryEngine::Sqlite, QueryEngine::DuckDb}) {
    SCOPED_TRACE(static_cast<int>(engine));
    EXPECT_THAT(query("SELECT x FROM t ORDER BY x", engine),
                SdkFailsWith("result_limit_exceeded", "query returned more than 2 rows"));
    const auto two = query("SELECT x FROM t WHERE x <= 2 ORDER BY x", engine);
    ASSERT_THAT(two, SdkSucceeds());
    EXPECT_EQ(two->rows.size(), 2u);
    EXPECT_THAT(*two->columns, ElementsAre("x"));
  }
  // The remediation and category are checked once, on the default SQLite engine; the loop above
  // compares only code and message.
  const auto failed = query("SELECT x FROM t");
  EXPECT_EQ(failed.error().remediation, "Add a SQL LIMIT or raise ConnectionOptions.maximum_rows.");
  EXPECT_EQ(failed.error().category, ErrorCategory::Caller);
}

TEST_F(QueryExecuteTest, TransactionControlIsRefusedByQueryAndExecute) {
  for (const char* sql : {"BEGIN", "--c\n;;COMMIT", "  /* x */ Rollback", "SAVEPOINT a", "RELEASE a", "END"}) {
    SCOPED_TRACE(sql);
    const auto queried = query(sql);
    EXPECT_THAT(queried, SdkFailsWith("transaction_control_sql",
                                      "query and execute do not accept transaction-control SQL"));
    EXPECT_EQ(queried.error().remediation, "Use transaction() so quorvel can manage commit and rollback.");
    // The same text must be refused with the same error through execute, so neither entry point
    // can open or end a transaction behind transaction().
    EXPECT_THAT(database_execute(*db_, sql, no_bindings()),
                SdkFailsWith("transaction_control_sql", "query and execute do not accept transaction-control SQL"));
  }
}

TEST_F(QueryExecuteTest, QueryRefusesWritingStatements) {
  for (const char* sql : {"INSERT INTO t(x) VALUES (9)", "DELETE FROM t", "CREATE TABLE u(a)",
                          "PRAGMA user_version=3", "PRAGMA cache_size=100", "PRAGMA foreign_keys=ON"}) {
    SCOPED_TRACE(sql);
    const auto queried = query(sql);
    EXPECT_THAT(queried, SdkFailsWith("write_in_query", "query accepts only read-only SQL"));
    EXPECT_EQ(queried.error().remediation, "Use execute for this statement.");
  }
  // Nothing ran.
  EXPECT_EQ(single_integer(query("SELECT count(*) FROM t")), 3);
}

TEST_F(QueryExecuteTest, QueryAcceptsReadsExplainAndReadOnlyPragmas) {
  for (const char* sql : {"SELECT 1", "EXPLAIN QUERY PLAN INSERT INTO t(x) VALUES (9)", "PRAGMA user_version",
                          "PRAGMA table_info(t)", "WITH a(v) AS (SELECT 1) SELECT v FROM a"}) {
    SCOPED_TRACE(sql);
    EXPECT_THAT(database_query(*db_, sql, no_bindings(), QueryEngine::Sqlite), SdkSucceeds());
  }
}

TEST_F(QueryExecuteTest, ExecuteRefusesReadOnlyStatements) {
  for (const char* sql : {"SELECT * FROM t", "EXPLAIN QUERY PLAN INSERT INTO t(x) VALUES (9)",
                          "EXPLAIN DELETE FROM t", "PRAGMA table_info(t)", "PRAGMA user_version"}) {
    SCOPED_TRACE(sql);
    const auto executed = database_execute(*db_, sql, no_bindings());
    EXPECT_THAT(executed, SdkFailsWith("read_in_execute", "execute accepts only mutating SQL"));
    EXPECT_EQ(executed.error().remediation, "Use query for this statement.");
  }
  // Still three rows, so neither the explained INSERT nor the explained DELETE took effect.
  // count(*) yields a single row and so stays within the row limit.
  EXPECT_EQ(single_integer(query("SELECT count(*) FROM t")), 3);
}

TEST_F(QueryExecuteTest, ExecuteReportsChangesAndRowidButNoReturnedRows) {
  // RETURNING makes the INSERT produce a row, but the outcome has room only for the change count
  // and the rowid. Comparing the whole struct pins all three of its fields at once.
  const auto inserted =
      database_execute(*db_, "INSERT INTO t(x, y) VALUES (10, 'a') RETURNING x, y", no_bindings());
  ASSERT_THAT(inserted, SdkSucceeds());
  EXPECT_EQ(*inserted, (ExecuteOutcome{.changes = 1, .has_last_insert_rowid = true, .last_insert_rowid = 10}));

  // At this point t holds 1, 2, 3 and 10, so x > 1 matches 2, 3 and 10, which gives the three
  // changes expected below. The binding name includes its leading colon.
  const auto updated = database_execute(*db_, "UPDATE t SET y = :y WHERE x > 1",
                                        SdkBindings::named({{":y", SdkValue::text("w")}}));
  ASSERT_THAT(updated, SdkSucceeds());
  EXPECT_EQ(updated->changes, 3u);

  // Matching no row is a success with zero changes, not an error.
  const auto none = database_execute(*db_, "DELETE FROM t WHERE x = 99", no_bindings());
  ASSERT_THAT(none, SdkSucceeds());
  EXPECT_EQ(none->changes, 0u);
  // A pragma that sets a value is mutating by classification, whatever SQLite says.
  EXPECT_THAT(database_execute(*db_, "PRAGMA user_version=7", no_bindings()), SdkSucceeds());
  EXPECT_EQ(single_integer(query("PRAGMA user_version")), 7);
}

TEST_F(QueryExecuteTest, RuntimeFailuresArriveMapped) {
  // The first INSERT would collide with the existing key 1. Getting invalid_state instead of a
  // constraint error shows that the statement count is checked before anything runs.
  EXPECT_THAT(database_execute(*db_, "INSERT INTO t(x) VALUES (1); INSERT INTO t(x) VALUES (2)", no_bindings()),
              SdkFailsWith("invalid_state", "execute accepts exactly one SQL statement"));
  // A SELECT is known to be read-only without asking the runtime; a statement
  // after it is still refused, and nothing of it runs.
  EXPECT_THAT(query("SELECT 1; DELETE FROM t"),
              SdkFailsWith("invalid_state", "execute accepts exactly one SQL statement"));
  // The same trailing DELETE behind a read that does not begin with SELECT. The message speaks of
  // execute even when the call was a query, because the runtime's wording is passed on.
  EXPECT_THAT(query("VALUES (1); DELETE FROM t"),
              SdkFailsWith("invalid_state", "execute accepts exactly one SQL statement"));
  EXPECT_EQ(single_integer(query("SELECT count(*) FROM t")), 3);
  // A single statement this time, so it reaches SQLite and fails on the duplicate key.
  const auto constraint = database_execute(*db_, "INSERT INTO t(x) VALUES (1)", no_bindings());
  // Stops the test on an unexpected success, since error() may be read only from a failed result.
  ASSERT_FALSE(constraint.has_value());
  EXPECT_EQ(constraint.error().code, "sqlite_constraint");
  const auto missing = query("SELECT * FROM missing_table");
  ASSERT_FALSE(missing.has_value());
  // A missing table gets the general SQLite code, so the table's name in the message is what
  // identifies the cause.
  EXPECT_EQ(missing.error().code, "sqlite_error");
  EXPECT_THAT(missing.error().message, ::testing::HasSubstr("missing_table"));
}

TEST_F(QueryExecuteTest, BindingsReachTheStatement) {
  const auto named = database_query(*db_, "SELECT y FROM t WHERE x = :x",
                                    SdkBindings::named({{":x", SdkValue::integer(2)}}), QueryEngine::Sqlite);
  ASSERT_THAT(named, SdkSucceeds());
  // Guards the rows[0][0] access below against an empty result.
  ASSERT_EQ(named->rows.size(), 1u);
  EXPECT_EQ(named->rows[0][0], SdkValue::text("v"));
  // The second half sends a positional value to the other engine: 41 bound to the placeholder plus
  // 1 gives 42.
  const auto positional = database_query(*db_, "SELECT ? + 1", SdkBindings::positional({SdkValue::integer(41)}),
                                         QueryEngine::DuckDb);
  EXPECT_EQ(single_integer(positional), 42);
}

// ---- DuckDB ----

TEST_F(QueryExecuteTest, DuckDbRunsSqlThatSqliteCannotPrepareAndReadsTheTables) {
  // The :: cast is DuckDB syntax that SQLite cannot parse, so a failed SQLite inspection of the
  // text must not stop the query.
  EXPECT_EQ(single_integer(query("SELECT 40::BIGINT + 2", QueryEngine::DuckDb)), 42);
  // 1 + 2 + 3 = 6, which shows that DuckDB sees the rows SetUp wrote through SQLite.
  EXPECT_EQ(single_integer(query("SELECT sum(x)::BIGINT FROM t", QueryEngine::DuckDb)), 6);
  // Two statements are refused as SQLite refuses them, before DuckDB is loaded.
  EXPECT_THAT(query("SELECT 1; SELECT 2", QueryEngine::DuckDb),
              SdkFailsWith("invalid_state", "execute accepts exactly one SQL statement"));
  // Choosing DuckDB does not get round the read-only rule: a write that SQLite can classify is
  // refused just as on the other engine.
  EXPECT_THAT(query("INSERT INTO t(x) VALUES (5)", QueryEngine::DuckDb),
              SdkFailsWith("write_in_query", "query accepts only read-only SQL"));
}

TEST_F(QueryExecuteTest, EveryDuckDbQueryGivesItsHandleBack) {
  // Each outcome after the handle opened: success, the row limit, a value that
  // does not fit, a DuckDB error. Once the handle is gone nothing keeps the
  // library loaded.
  EXPECT_THAT(query("SELECT 1", QueryEngine::DuckDb), SdkSucceeds());
  EXPECT_EQ(analytics::current_duckdb_library(), nullptr);
  // range(5) yields five rows against a limit of 2, so the call leaves through the row-limit error
  // with the handle already open.
  EXPECT_THAT(query("SELECT * FROM range(5)", QueryEngine::DuckDb), SdkFailsWith("result_limit_exceeded",
                                                                                  "query returned more than 2 rows"));
  EXPECT_EQ(analytics::current_duckdb_library(), nullptr);
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit integer, so the query itself
  // succeeds and the failure comes from converting its value.
  EXPECT_THAT(query("SELECT 9223372036854775808::UBIGINT", QueryEngine::DuckDb),
              SdkFailsWith("invalid_state", "an analytical result value does not fit this SDK's integer type"));
  EXPECT_EQ(analytics::current_duckdb_library(), nullptr);
  // This error is raised by DuckDB itself, so only the code is compared and the engine's own
  // wording is left open.
  const auto failed = query("SELECT no_such_function(1)", QueryEngine::DuckDb);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "analytical_engine_error");
  EXPECT_EQ(analytics::current_duckdb_library(), nullptr);
}

TEST_F(QueryExecuteTest, DuckDbIntegersBecomeSdkIntegersOnlyWhenTheyFit) {
  struct Case {
    const char* sql;
    std::optional<std::int64_t> value;  // nullopt: does not fit
  };
  // The cases sit on both sides of each signed 64-bit bound: 2^63 - 1 fits and 2^63 does not;
  // -2^63 fits and one less, computed as a HUGEINT, does not. TINYINT shows that a narrow type
  // widens to the same SDK integer.
  const Case cases[] = {
      {"SELECT 9223372036854775807::UBIGINT", std::numeric_limits<std::int64_t>::max()},
      {"SELECT 9223372036854775808::UBIGINT", std::nullopt},
      {"SELECT (-9223372036854775808)::BIGINT", std::numeric_limits<std::int64_t>::min()},
      {"SELECT (-9223372036854775808)::HUGEINT - 1", std::nullopt},
      {"SELECT 7::TINYINT", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto rows = query(c.sql, QueryEngine::DuckDb);
    if (c.value) {
      // single_integer gives nullopt for a failed query or a value of another kind, so this
      // comparison also fails in those cases.
      EXPECT_EQ(single_integer(rows), c.value);
    } else {
      EXPECT_THAT(rows, SdkFailsWith("invalid_state", "an analytical result value does not fit this SDK's integer type"));
      EXPECT_EQ(rows.error().remediation, "Cast the column to BIGINT or narrower in the query.");
    }
  }
}

TEST(DuckDbValueTest, ConversionTable) {
  using analytics::AnalyticalValue;
  using analytics::Int128;
  using analytics::UInt128;
  // Held as 128-bit values so that min64 - 1 and max64 + 1 in the table are real numbers just
  // outside the range and not signed overflow.
  const Int128 min64 = std::numeric_limits<std::int64_t>::min();
  const Int128 max64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    AnalyticalValue in;
    std::optional<SdkValue> out;  // nullopt: does not fit
  };
  // Signed and unsigned inputs are bounded separately. For unsigned ones, 2^63 is the smallest
  // misfit and ~0, which is 2^128 - 1, the largest. The remaining kinds must pass through
  // unchanged, including non-ASCII text and a blob with a zero byte.
  const std::vector<Case> cases = {
      {AnalyticalValue::null(), SdkValue::null()},
      {AnalyticalValue::boolean(true), SdkValue::boolean(true)},
      {AnalyticalValue::signed_integer(min64), SdkValue::integer(std::numeric_limits<std::int64_t>::min())},
      {AnalyticalValue::signed_integer(max64), SdkValue::integer(std::numeric_limits<std::int64_t>::max())},
      {AnalyticalValue::signed_integer(min64 - 1), std::nullopt},
      {AnalyticalValue::signed_integer(max64 + 1), std::nullopt},
      {AnalyticalValue::unsigned_integer(static_cast<UInt128>(max64)), SdkValue::integer(std::numeric_limits<std::int64_t>::max())},
      {AnalyticalValue::unsigned_integer(UInt128{1} << 63), std::nullopt},
      {AnalyticalValue::unsigned_integer(~UInt128{0}), std::nullopt},
      {AnalyticalValue::real(-0.5), SdkValue::real(-0.5)},
      {AnalyticalValue::text("é"), SdkValue::text("é")},
      {AnalyticalValue::blob(base::Bytes{0, 1}), SdkValue::blob(base::Bytes{0, 1})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The table is const and the conversion is given an rvalue, so each case is copied before it
    // is moved from.
    AnalyticalValue in = cases[i].in;
    const auto converted = duckdb_value_to_sdk_value(std::move(in));
    if (cases[i].out) {
      ASSERT_THAT(converted, SdkSucceeds());
      EXPECT_EQ(*converted, *cases[i].out);
    } else {
      EXPECT_THAT(converted,
                  SdkFailsWith("invalid_state", "an analytical result value does not fit this SDK's integer type"));
    }
  }
}

TEST(DuckDbValueTest, ConversionStopsTheWholeResultAtTheFirstMisfit) {
  analytics::DecodedDuckDbResult result;
  result.columns = {{"a", analytics::AnalyticalResultKind::Unsigned}};
  // The first row holds 1 and would convert; the second holds 2^63 and does not. The call must
  // return only the error and no partial result with the first row in it.
  result.rows = {{analytics::AnalyticalValue::unsigned_integer(1)},
                 {analytics::AnalyticalValue::unsigned_integer(analytics::UInt128{1} << 63)}};
  EXPECT_THAT(convert_duckdb_rows(std::move(result)),
              SdkFailsWith("invalid_state", "an analytical result value does not fit this SDK's integer type"));
}

// ---- The DuckDB library path ----

TEST(DuckDbLibraryChoiceTest, OwnerPathThenEnvironmentThenDefault) {
  // The two fields differ so that the test can tell which one is used: the library is chosen by
  // the resolved path, not by the path as given.
  const AnalyticalEnginePath owner{.given = "lib/duck.so", .resolved = "/abs/lib/duck.so"};
  {
    // The variable is set while the owner path is also present, which proves precedence and not
    // just fallback. With a null owner the same variable is then used, and it too counts as an
    // explicit path.
    const ScopedEnvironment environment(kDuckDbLibraryVariable, "/env/duck.so");
    const DuckDbLibraryChoice with_owner = choose_duckdb_library(&owner);
    EXPECT_EQ(with_owner.path, "/abs/lib/duck.so");
    EXPECT_TRUE(with_owner.explicit_path);
    const DuckDbLibraryChoice from_environment = choose_duckdb_library(nullptr);
    EXPECT_EQ(from_environment.path, "/env/duck.so");
    EXPECT_TRUE(from_environment.explicit_path);
  }
  // Unset, empty and not valid UTF-8 (the bytes ff fe) are all treated as no setting, so each
  // falls through to the default.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("\xff\xfe")}) {
    const ScopedEnvironment environment(kDuckDbLibraryVariable, value);
    const DuckDbLibraryChoice choice = choose_duckdb_library(nullptr);
    // A bare file name leaves the search to the dynamic loader. Because nobody named this path,
    // explicit_path is false, and the tests below expect a failure to load it to be reported
    // differently from that of a named path.
    EXPECT_EQ(choice.path, "libduckdb.so");
    EXPECT_FALSE(choice.explicit_path);
  }
}

// Runs in a fresh process: once DuckDB was loaded here, a dlopen of the bare name
// "libduckdb.so" finds it again whatever the search path says.
void query_without_any_library_named() {
  const TestDatabase db;
  // An empty variable must behave like an unset one all the way through a query, not only in the
  // choice function.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const ScopedEnvironment environment(kDuckDbLibraryVariable, value);
    const auto rows = database_query(*db, "SELECT 1", no_bindings(), QueryEngine::DuckDb);
    // Plain comparisons take the place of gtest assertions because this runs in a child process,
    // where the exit code is what the parent test checks. The remediation has to mention
    // analytical_engine, the setting that would supply a library.
    if (rows.has_value() || rows.error().code != "analytical_engine_unavailable" ||
        rows.error().message != "no analytical engine is available" || rows.error().category != ErrorCategory::Data ||
        std::string_view(rows.error().remediation).find("analytical_engine") == std::string_view::npos) {
      // The reason goes to stderr, which gtest shows when the exit code is not the expected one.
      std::fprintf(stderr, "unexpected: %s\n", rows ? "success" : to_string(rows.error()).c_str());
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

TEST(DuckDbDefaultLibraryTest, MissingDefaultLibraryIsUnavailableNotTheLoadersMessage) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // fork, so a library loaded by an earlier test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any stderr output; the verdict rests on exit code 0 alone.
  EXPECT_EXIT(query_without_any_library_named(), ::testing::ExitedWithCode(0), "");
}

TEST_F(QueryExecuteTest, BadExplicitLibraryPathReportsTheLoadersMessage) {
  const ::quorvel::testing::TempDir dir;
  // The directory named missing is never created under the fresh temporary directory, so the load
  // is bound to fail.
  const std::string missing = dir.path() + "/missing/libduckdb.so";
  const ScopedEnvironment environment(kDuckDbLibraryVariable, missing);
  const auto rows = query("SELECT 1", QueryEngine::DuckDb);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().code, "analytical_engine_error");
  // A path named through the environment is reported in full, followed by the loader's text. Only
  // the prefix is compared because that text depends on the platform. The code is
  // analytical_engine_error here, not the unavailable code used for the default library.
  EXPECT_THAT(rows.error().message, ::testing::StartsWith("could not resolve DuckDB shared library " + missing + ":"));
}

TEST(DuckDbOwnerPathTest, ResolutionFailureNamesThePathAsGiven) {
  const ::quorvel::testing::TempDir dir;
  // The given path is relative and the resolved one lies in the temporary directory, so the two
  // can be told apart in the message.
  auto path = std::make_shared<const AnalyticalEnginePath>(
      AnalyticalEnginePath{.given = "missing/libduckdb.so", .resolved = dir.path() + "/missing/libduckdb.so"});
  const TestDatabase db(DatabaseSetup{.analytical_engine = path});
  const auto rows = database_query(*db, "SELECT 1", no_bindings(), QueryEngine::DuckDb);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().code, "analytical_engine_error");
  EXPECT_THAT(rows.error().message,
              ::testing::StartsWith("could not resolve DuckDB shared library missing/libduckdb.so: "));
  // The resolved directory must not appear anywhere, including in the loader's text after the
  // prefix, so the user sees only the path they supplied.
  EXPECT_THAT(rows.error().message, ::testing::Not(::testing::HasSubstr(dir.path())));
}

TEST(DuckDbOwnerPathTest, OwnerPathWinsOverAnUnsetEnvironment) {
  // Both fields take the library named by the test environment before ScopedEnvironment clears
  // kDuckDbLibraryVariable. With that variable unset, the owner path is the only one naming a
  // library, so the result 5 shows that it was used.
  auto path = std::make_shared<const AnalyticalEnginePath>(
      AnalyticalEnginePath{.given = duckdb_library(), .resolved = duckdb_library()});
  const TestDatabase db(DatabaseSetup{.analytical_engine = path});
  const ScopedEnvironment environment(kDuckDbLibraryVariable, std::nullopt);
  EXPECT_EQ(single_integer(database_query(*db, "SELECT 5", no_bindings(), QueryEngine::DuckDb)), 5);
}

// ---- The read-only inspection of DuckDB SQL ----

// A session target whose read-only answer is scripted.
class ScriptedReadonlyTarget final : public StatementTarget {
 public:
  // Shares ownership of the real target, so the session target stays alive for as long as this
  // wrapper forwards to it.
  ScriptedReadonlyTarget(std::shared_ptr<SessionStatementTarget> real, RuntimeCallError failure)
      : real_(std::move(real)), failure_(std::move(failure)) {}

  RuntimeCallResult<void> initialize_busy_timeout(std::uint64_t ms) override { return real_->initialize_busy_timeout(ms); }
  RuntimeCallResult<bool> transaction_state() override { return real_->transaction_state(); }
  RuntimeCallResult<DecodedRows> execute(std::string_view sql, const SdkBindings& b) override {
    return real_->execute(sql, b);
  }
  RuntimeCallResult<MutationResult> execute_mutation(std::string_view sql, const SdkBindings& b) override {
    return real_->execute_mutation(sql, b);
  }
  // The one scripted answer: it ignores the SQL and fails the same way on each call. The other
  // overrides forward to the real target, so a query that gets past this inspection still runs on
  // real data.
  RuntimeCallResult<bool> statement_readonly(std::string_view) override { return std::unexpected(failure_); }
  RuntimeCallResult<StatementInfo> statement_info(std::string_view sql) override { return real_->statement_info(sql); }
  RuntimeCallResult<std::optional<StatementPragma>> statement_pragma(std::string_view sql) override {
    return real_->statement_pragma(sql);
  }
  RuntimeCallResult<StatementMetadata> statement_metadata(std::string_view sql) override {
    return real_->statement_metadata(sql);
  }

 private:
  std::shared_ptr<SessionStatementTarget> real_;
  RuntimeCallError failure_;
};

TEST_F(QueryExecuteTest, DuckDbCountsUnderstoodFailuresOfTheReadOnlyInspectionOnly) {
  struct Case {
    RuntimeCallError failure;
    std::optional<std::string_view> code;  // nullopt: dropped, the query runs
  };
  // Two entries carry the same numbers 18, 0, 0 as the exactly-one-statement errors or differ only
  // in text: "something else" is dropped while both statement-count wordings are reported. The
  // message therefore matters as well as the numbers. The syntax error is dropped because SQL that
  // SQLite cannot parse may still be valid for DuckDB; a locked database is reported as busy.
  const Case cases[] = {
      {{"near \"::\": syntax error", 20, 1, 1}, std::nullopt},
      {{"something else", 18, 0, 0}, std::nullopt},
      {{"internal", 1, 0, 0}, std::nullopt},
      {{"execute requires exactly one SQL statement", 18, 0, 0}, "invalid_state"},
      {{"execute accepts exactly one SQL statement", 18, 0, 0}, "invalid_state"},
      {{"database is locked", 20, 5, 5}, "database_busy"},
      {{"database table is locked", 20, 6, 6}, "database_busy"},
  };
  std::shared_ptr<SessionStatementTarget> real = (*db_).target();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.message);
    ScriptedReadonlyTarget target(real, c.failure);
    QueryRequest request{.engine = QueryEngine::DuckDb};
    // Calls query_core directly so that the scripted target can take the place of the session's
    // own. The reported cases also show that for DuckDB even a plain SELECT is put to the
    // read-only inspection.
    const auto rows = query_core(target, real->session(), "SELECT 3", request);
    if (!c.code) {
      EXPECT_EQ(single_integer(rows), 3);
    } else {
      EXPECT_THAT(rows, SdkFailsWith(*c.code, c.failure.message));
    }
    // The SQLite engine reports every failure of a statement it must ask about
    // (a plain SELECT it need not ask about).
    request.engine = QueryEngine::Sqlite;
    // Runs for all the cases, including those DuckDB drops: on SQLite the query fails each time
    // and the scripted message arrives unchanged.
    const auto sqlite_rows = query_core(target, real->session(), "WITH a(v) AS (SELECT 3) SELECT v FROM a", request);
    ASSERT_FALSE(sqlite_rows.has_value());
    EXPECT_EQ(sqlite_rows.error().message, c.failure.message);
  }
}

}  // namespace
}  // namespace quorvel::sdk::query_test
