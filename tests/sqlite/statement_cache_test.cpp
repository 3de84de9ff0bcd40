#include "sqlite/statement_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlite/sqlite_statement.h"
#include "sqlite/transaction_statements.h"
#include "sqlite3.h"
#include "statement_test_support.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::named;
using testing_support::positional;
using testing_support::StatementTest;
using values::SqlValue;

class StatementCacheTest : public StatementTest {
 protected:
  // The cached statement for `sql` (put back at once), or null.
  sqlite3_stmt* cached(const std::string& sql) {
    std::optional<CachedStatement> entry = conn().statement_cache().take(sql);
    if (!entry) return nullptr;
    sqlite3_stmt* statement = entry->statement;
    conn().statement_cache().put(std::move(*entry));
    return statement;
  }

  std::size_t live_statements() {
    std::size_t live = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn().handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn().handle(), s)) {
      ++live;
    }
    return live;
  }

  std::optional<std::int64_t> last_rowid() {
    auto rowid = sqlite_connection_last_insert_rowid(conn());
    EXPECT_THAT(rowid, IsOk());
    return rowid ? *rowid : std::nullopt;
  }
};

TEST_F(StatementCacheTest, RepeatedTextReusesOneStatement) {
  must("CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT)");
  const std::string insert = "INSERT INTO items(v) VALUES (?)";
  must(insert, positional({SqlValue::text("a")}));
  sqlite3_stmt* first = cached(insert);
  ASSERT_NE(first, nullptr);
  must(insert, positional({SqlValue::text("b")}));
  EXPECT_EQ(cached(insert), first);
  EXPECT_EQ(last_rowid(), 2);
  EXPECT_EQ(scalar("SELECT group_concat(v, ',') FROM items"), SqlValue::text("a,b"));
}

TEST_F(StatementCacheTest, OnlyPlainRowStatementsAreCached) {
  must("CREATE TABLE items(x)");
  struct Case {
    const char* sql;
    bool cached;
  };
  const Case cases[] = {
      {"SELECT x FROM items", true},
      {"INSERT INTO items VALUES (1)", true},
      {"UPDATE items SET x = 2", true},
      {"DELETE FROM items WHERE x = 3", true},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3) SELECT n FROM c",
       true},
      {"SELECT 1;  -- trailing comment", true},
      {"PRAGMA user_version", false},
      {"PRAGMA cache_size=-4000", false},
      {"CREATE TABLE other(y)", false},
      {"CREATE TEMP TABLE scratch(y)", false},
      {"BEGIN", false},
      {"COMMIT", false},
      {"SAVEPOINT s", false},
      {"RELEASE s", false},
      {"SELECT 1; SELECT 2", false},
      {"ATTACH ':memory:' AS other", false},
      {"PRAGMA journal_mode=DELETE", false},
  };
  for (const Case& c : cases) {
    (void)exec(c.sql);
    EXPECT_EQ(cached(c.sql) != nullptr, c.cached) << c.sql;
  }
}

TEST_F(StatementCacheTest, BypassedWhileApplicationAuthorizerOrInitializerIsActive) {
  must("CREATE TABLE items(x)");
  must("SELECT x FROM items");
  ASSERT_NE(cached("SELECT x FROM items"), nullptr);
  int asked = 0;
  ASSERT_THAT(sqlite_connection_set_application_authorizer(conn(),
                                                           [&](const AuthorizerRequest& request) {
                                                             ++asked;
                                                             return static_cast<std::uint8_t>(request.action == kAuthInsert ? 1 : 0);
                                                           }),
              IsOk());
  // Installing it dropped the cache; each execution asks it again.
  EXPECT_EQ(conn().statement_cache().size(), 0u);
  must("SELECT x FROM items");
  const int after_first = asked;
  EXPECT_GT(after_first, 0);
  must("SELECT x FROM items");
  EXPECT_EQ(asked, 2 * after_first);
  EXPECT_EQ(conn().statement_cache().size(), 0u);
  EXPECT_FALSE(exec("INSERT INTO items VALUES (1)").has_value());
  ASSERT_THAT(sqlite_connection_set_application_authorizer(conn(), nullptr), IsOk());

  must("INSERT INTO items VALUES (1)");
  ASSERT_NE(cached("INSERT INTO items VALUES (1)"), nullptr);
  ASSERT_THAT(sqlite_connection_begin_initializer(conn()), IsOk());
  EXPECT_THAT(exec("INSERT INTO items VALUES (1)"),
              FailsWith(ErrorKind::ContractViolation, "connection initializer cannot mutate the main database"));
  conn().authorizer().initializer = false;
}

TEST_F(StatementCacheTest, BindingsDoNotOutliveTheirCall) {
  const std::string select = "SELECT ?1, :name";
  must(select, named({{"?1", SqlValue::text("secret")}, {":name", SqlValue::blob({1, 2, 3})}}));
  std::optional<CachedStatement> entry = conn().statement_cache().take(select);
  ASSERT_TRUE(entry.has_value());
  // Stepped as cached: every parameter is NULL again, nothing points at the
  // caller's freed buffers.
  ASSERT_EQ(sqlite3_step(entry->statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(entry->statement, 0), SQLITE_NULL);
  EXPECT_EQ(sqlite3_column_type(entry->statement, 1), SQLITE_NULL);
  ASSERT_EQ(sqlite3_reset(entry->statement), SQLITE_OK);
  conn().statement_cache().put(std::move(*entry));
  EXPECT_EQ(must(select, positional({SqlValue::integer(4), SqlValue::integer(5)})).rows,
            (std::vector<std::vector<SqlValue>>{{SqlValue::integer(4), SqlValue::integer(5)}}));
}

TEST_F(StatementCacheTest, FailedStatementIsReusableAndReportsTheSameError) {
  must("CREATE TABLE items(id INTEGER PRIMARY KEY)");
  const std::string insert = "INSERT INTO items(id) VALUES (?)";
  must(insert, positional({SqlValue::integer(1)}));
  for (int i = 0; i < 2; ++i) {
    auto duplicate = exec(insert, positional({SqlValue::integer(1)}));
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().sqlite_extended(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(conn().statement().observation.extended, SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  // A wrong binding count fails before stepping and leaves nothing bound.
  EXPECT_THAT(exec(insert, positional({})),
              FailsWith(ErrorKind::InvalidArgument, "SQLite statement requires 1 positional bindings, received 0"));
  must(insert, positional({SqlValue::integer(2)}));
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), SqlValue::integer(2));
}

TEST_F(StatementCacheTest, BoundedAndFinalizedWhenTheConnectionCloses) {
  for (std::size_t i = 0; i < StatementCache::kCapacity + 5; ++i) must("SELECT " + std::to_string(i));
  EXPECT_EQ(conn().statement_cache().size(), StatementCache::kCapacity);
  EXPECT_EQ(live_statements(), StatementCache::kCapacity);
  // The least recently used went first.
  EXPECT_EQ(cached("SELECT 0"), nullptr);
  EXPECT_NE(cached("SELECT " + std::to_string(StatementCache::kCapacity + 4)), nullptr);

  // SQLite reports the close to the trace before it would keep a handle with
  // unfinalized statements alive as a zombie.
  struct Seen {
    bool closed = false;
    bool statements_left = true;
  } seen;
  sqlite3_trace_v2(
      conn().handle(), SQLITE_TRACE_CLOSE,
      [](unsigned, void* context, void* db, void*) {
        auto* s = static_cast<Seen*>(context);
        s->closed = true;
        s->statements_left = sqlite3_next_stmt(static_cast<sqlite3*>(db), nullptr) != nullptr;
        return 0;
      },
      &seen);
  EXPECT_THAT(sqlite_connection_close(conn()), IsOk());
  EXPECT_TRUE(seen.closed);
  EXPECT_FALSE(seen.statements_left);
  EXPECT_EQ(conn().statement_cache().size(), 0u);
}

// Exact-revision sessions refuse writes to the main database. A temporary table
// shadows the main one, so the cached INSERT writes TEMP; once the temporary
// table is gone the same text must be refused exactly as a fresh preparation is.
TEST_F(StatementCacheTest, SchemaChangeInBetweenGivesTheFreshRefusal) {
  must("CREATE TABLE t(x)");
  open(/*exact_revision=*/true);
  const std::string insert = "INSERT INTO t VALUES (1)";
  struct Case {
    const char* name;
    std::vector<std::string> create;
    std::vector<std::string> remove;
  };
  const Case cases[] = {
      {"drop", {"CREATE TEMP TABLE t(x)"}, {"DROP TABLE temp.t"}},
      // A rolled-back creation changes the schema without any statement of ours
      // preparing a schema change: SQLite re-prepares the cached statement itself.
      {"rollback", {"BEGIN", "CREATE TEMP TABLE t(x)"}, {"ROLLBACK"}},
  };
  for (const Case& c : cases) {
    for (const std::string& sql : c.create) must(sql);
    EXPECT_THAT(exec(insert), IsOk()) << c.name;
    ASSERT_NE(cached(insert), nullptr) << c.name;
    for (const std::string& sql : c.remove) must(sql);
    EXPECT_THAT(exec(insert), FailsWith(ErrorKind::ReadOnlyRevision,
                                        "exact-revision session cannot write the main database"))
        << c.name;
    EXPECT_EQ(conn().statement().observation.phase, ExecutionPhase::Prepare) << c.name;
    EXPECT_EQ(cached(insert), nullptr) << c.name;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM main.t"), SqlValue::integer(0));
}

// The first write target decides whether a top-level INSERT reports its rowid.
// After a temporary table starts shadowing the main one, the cached INSERT writes
// TEMP and must be classified by its new target.
TEST_F(StatementCacheTest, SchemaChangeInBetweenGivesTheFreshWriteTarget) {
  must("CREATE TABLE t(x)");
  const std::string insert = "INSERT INTO t VALUES (1)";
  must(insert);
  ASSERT_NE(cached(insert), nullptr);
  EXPECT_EQ(last_rowid(), 1);
  must("CREATE TEMP TABLE t(x)");
  // TEMP's rowid 1 equals the main table's last one: only the target tells.
  must(insert);
  EXPECT_EQ(last_rowid(), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM temp.t"), SqlValue::integer(1));
  EXPECT_EQ(scalar("SELECT count(*) FROM main.t"), SqlValue::integer(1));
}

// Another connection's schema change shows only when the cached statement starts
// its transaction: SQLite re-prepares it inside the step. The statement must still
// run exactly once, and the cache keeps a statement SQLite never re-prepared.
TEST_F(StatementCacheTest, AnotherConnectionsSchemaChangeRunsTheStatementOnce) {
  must("CREATE TABLE t(x)");
  const std::string insert = "INSERT INTO t VALUES (1)";
  must(insert);
  sqlite3_stmt* first = cached(insert);
  ASSERT_NE(first, nullptr);
  {
    auto second = open_second();
    ASSERT_THAT(second, IsOk());
    ASSERT_THAT(sqlite_connection_execute(*second, "CREATE TABLE other(y)", positional({})), IsOk());
  }
  must(insert);
  EXPECT_EQ(last_rowid(), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), SqlValue::integer(2));
  sqlite3_stmt* now = cached(insert);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(sqlite3_stmt_status(now, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
}

TEST_F(StatementCacheTest, SchemaChangeInBetweenGivesTheFreshColumns) {
  must("CREATE TABLE t(x)");
  must("INSERT INTO t VALUES (1)");
  const std::string select = "SELECT * FROM t";
  EXPECT_EQ(must(select).columns, (std::vector<std::string>{"x"}));
  must("ALTER TABLE t ADD COLUMN y DEFAULT 7");
  values::SqlRows rows = must(select);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rows.rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(1), SqlValue::integer(7)}}));
  must("DROP TABLE t");
  EXPECT_FALSE(exec(select).has_value());
  EXPECT_EQ(conn().statement().observation.phase, ExecutionPhase::Prepare);
}

TEST(StatementCacheUnitTest, TakeHandsAnEntryOutOnceAndPutKeepsOnePerText) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
    return statement;
  };
  StatementCache cache;
  sqlite3_stmt* one = prepare("SELECT 1");
  cache.put({"SELECT 1", one, std::nullopt});
  std::optional<CachedStatement> taken = cache.take("SELECT 1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->statement, one);
  // In use: not handed out a second time.
  EXPECT_FALSE(cache.take("SELECT 1").has_value());
  // Another user prepared the same text meanwhile and released it first.
  sqlite3_stmt* other = prepare("SELECT 1");
  cache.put({"SELECT 1", other, std::nullopt});
  cache.put(std::move(*taken));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), one);
  EXPECT_EQ(sqlite3_next_stmt(db, one), nullptr);
  cache.clear();
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
}  // namespace quorvel::sqlite
