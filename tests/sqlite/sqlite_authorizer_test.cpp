/*
 * Runs SQL on a live connection and checks what its authorizer refuses, what it lets through and
 * what it keeps for later replay. After a statement has run through the fixture, the tests read
 * the state left on the connection: the list of setting changes, a context-change flag that is
 * cleared when taken, and an optional reason text. Initializer mode, an exact-revision open, probe
 * mode and an application callback each shift the rules, so tests switch these on before they send
 * statements. Some checks call the trampoline or the write classifier directly, without SQL.
 */
#include "sqlite/sqlite_authorizer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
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
using testing_support::StatementTest;
using values::SqlValue;

class AuthorizerTest : public StatementTest {};

struct RefusalCase {
  const char* sql;
  ErrorKind kind;
  const char* message;
};

TEST_F(AuthorizerTest, RefusesWhatTheSingleMainDatabaseProfileForbids) {
  const std::vector<RefusalCase> cases = {
      {"ATTACH 'other.db' AS other", ErrorKind::ContractViolation,
       "ATTACH is outside the single-main-database profile"},
      {"ATTACH ':memory:' AS scratch", ErrorKind::ContractViolation,
       "ATTACH is outside the single-main-database profile"},
      {"DETACH other", ErrorKind::ContractViolation,
       "DETACH is outside the single-main-database profile"},
      {"PRAGMA JoUrNaL_MoDe=DELETE", ErrorKind::ContractViolation,
       "library-owned PRAGMA journal_mode cannot be invoked"},
      {"PRAGMA main.page_size=4096", ErrorKind::ContractViolation,
       "library-owned PRAGMA page_size cannot be invoked"},
      {"PRAGMA synchronous", ErrorKind::ContractViolation,
       "library-owned PRAGMA synchronous cannot be invoked"},
      {"PRAGMA mmap_size=268435456", ErrorKind::ContractViolation,
       "library-owned PRAGMA mmap_size cannot be invoked"},
      {"PRAGMA temp.locking_mode=EXCLUSIVE", ErrorKind::ContractViolation,
       "library-owned PRAGMA locking_mode cannot be invoked"},
      {"PRAGMA wal_checkpoint(TRUNCATE)", ErrorKind::ContractViolation,
       "library-owned PRAGMA wal_checkpoint cannot be invoked"},
      {"PRAGMA WAL_AUTOCHECKPOINT=1000", ErrorKind::ContractViolation,
       "library-owned PRAGMA wal_autocheckpoint cannot be invoked"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_THAT(exec(c.sql), FailsWith(c.kind, c.message)) << c.sql;
  }
  // The connection is unchanged: no settings, one database, still in WAL mode.
  EXPECT_TRUE(sqlite_connection_setting_changes(conn()).empty());
  for (const auto& row : must("PRAGMA database_list").rows) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_TRUE(row[1] == SqlValue::text("main") || row[1] == SqlValue::text("temp"));
  }
  // The authorizer would refuse even these reads, so it is detached first. Nothing after this
  // point on the connection is filtered.
  sqlite3_set_authorizer(conn().handle(), nullptr, nullptr);
  EXPECT_EQ(scalar("PRAGMA journal_mode"), SqlValue::text("wal"));
  EXPECT_EQ(scalar("PRAGMA page_size"), SqlValue::integer(65536));
}

TEST_F(AuthorizerTest, RecordsForeignKeysInAutocommitModeOnly) {
  // Outside a transaction the change is kept as a key and a statement. The key starts with a dot
  // because no schema was written, and the value is stored as a quoted string.
  must("PRAGMA foreign_keys=ON");
  EXPECT_TRUE(sqlite_connection_take_context_change(conn()));
  EXPECT_EQ(sqlite_connection_setting_changes(conn()),
            (std::vector<SettingChange>{{".foreign_keys", "PRAGMA foreign_keys='ON'"}}));

  must("BEGIN");
  // SQLite ignores foreign_keys inside a transaction, so recording OFF would make a replay differ
  // from this connection. The flag is still raised, yet the list keeps its single ON entry and no
  // reason is stored.
  must("PRAGMA foreign_keys=OFF");
  EXPECT_TRUE(sqlite_connection_take_context_change(conn()));
  must("COMMIT");
  EXPECT_EQ(sqlite_connection_setting_changes(conn()).size(), 1u);
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());
}

TEST_F(AuthorizerTest, LaterChangeOfOneSettingReplacesItAtTheEnd) {
  // Entries are keyed by schema and name in lower case, so MAIN.Cache_Size finds the entry for
  // main.cache_size. That entry is dropped and the new one goes to the end: after the three
  // statements -4000 is gone and -8000 follows foreign_keys.
  must("PRAGMA main.cache_size=-4000");
  must("PRAGMA foreign_keys=1");
  must("PRAGMA MAIN.Cache_Size=-8000");
  EXPECT_EQ(sqlite_connection_setting_changes(conn()),
            (std::vector<SettingChange>{{".foreign_keys", "PRAGMA foreign_keys='1'"},
                                        {"main.cache_size", "PRAGMA main.cache_size='-8000'"}}));
}

TEST_F(AuthorizerTest, UnreplayableValueRecordsTheReasonAndNoSetting) {
  // The statement itself succeeds. Its value is not turned into a replay statement, so the setting
  // list stays empty and a reason marks the connection instead.
  must("PRAGMA cache_size='1.5'");
  EXPECT_TRUE(sqlite_connection_setting_changes(conn()).empty());
  EXPECT_EQ(conn().statement().context_change_reason,
            "PRAGMA cache_size changed connection context that replay cannot reproduce");
  // The first reason stays.
  must("CREATE TEMP TABLE scratch(x)");
  EXPECT_EQ(conn().statement().context_change_reason,
            "PRAGMA cache_size changed connection context that replay cannot reproduce");
}

TEST_F(AuthorizerTest, TempSchemaChangeFlagsContextOnlyWhenItHappens) {
  must("CREATE TEMP TABLE scratch(x)");
  EXPECT_TRUE(sqlite_connection_take_context_change(conn()));
  EXPECT_EQ(conn().statement().context_change_reason,
            "a TEMP schema change made connection context that replay cannot reproduce");
  // Taking the flag above cleared it, and reading the TEMP table does not raise it again.
  must("SELECT count(*) FROM temp.scratch");
  EXPECT_FALSE(sqlite_connection_take_context_change(conn()));
}

TEST_F(AuthorizerTest, ReplayNeutralPragmaIsRefusedOnlyWhereWritesAre) {
  // user_version is stored in the database file, so a new connection sees it without replay and
  // there is nothing to record.
  must("PRAGMA user_version=7");
  EXPECT_FALSE(sqlite_connection_take_context_change(conn()));
  EXPECT_TRUE(sqlite_connection_setting_changes(conn()).empty());
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());

  ASSERT_THAT(sqlite_connection_begin_initializer(conn()), IsOk());
  EXPECT_THAT(exec("PRAGMA user_version=8"),
              FailsWith(ErrorKind::ContractViolation,
                        "connection initializer cannot mutate the main database"));
  EXPECT_EQ(scalar("PRAGMA user_version"), SqlValue::integer(7));
  conn().authorizer().initializer = false;

  open(/*exact_revision=*/true);
  EXPECT_THAT(exec("PRAGMA user_version=9"),
              FailsWith(ErrorKind::ReadOnlyRevision,
                        "exact-revision session cannot write the main database"));
  EXPECT_EQ(scalar("PRAGMA user_version"), SqlValue::integer(7));
}

TEST_F(AuthorizerTest, ExactRevisionSessionWritesOnlyTemp) {
  must("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT)");
  open(/*exact_revision=*/true);
  const char* refused[] = {"INSERT INTO items(name) VALUES ('a')", "UPDATE items SET name = 'b'",
                           "DELETE FROM main.items", "CREATE TABLE other(x)",
                           "CREATE INDEX items_name ON items(name)", "DROP TABLE items",
                           "PRAGMA incremental_vacuum", "ANALYZE"};
  for (const char* sql : refused) {
    EXPECT_THAT(exec(sql), FailsWith(ErrorKind::ReadOnlyRevision,
                                     "exact-revision session cannot write the main database"))
        << sql;
  }
  EXPECT_THAT(exec("CREATE TEMP TABLE scratch(x)"), IsOk());
  // The bare name scratch resolves to the TEMP table, so this write does not touch main and
  // passes.
  EXPECT_THAT(exec("INSERT INTO scratch VALUES (1)"), IsOk());
  EXPECT_THAT(exec("SELECT * FROM items"), IsOk());
  EXPECT_THAT(exec("PRAGMA foreign_keys=ON"), IsOk());
}

TEST_F(AuthorizerTest, InitializerMayChangeSettingsWithoutRecordingReasons) {
  must("CREATE TABLE items(x)");
  ASSERT_THAT(sqlite_connection_begin_initializer(conn()), IsOk());
  EXPECT_THAT(exec("INSERT INTO items VALUES (1)"),
              FailsWith(ErrorKind::ContractViolation,
                        "connection initializer cannot mutate the main database"));
  must("PRAGMA cache_size=-2000");
  must("PRAGMA cache_size='2.5'");
  must("CREATE TEMP TABLE scratch(x)");
  EXPECT_EQ(sqlite_connection_setting_changes(conn()),
            (std::vector<SettingChange>{{".cache_size", "PRAGMA cache_size='-2000'"}}));
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());
}

TEST_F(AuthorizerTest, ProbeRecordsTheFirstPragmaAsWritten) {
  SqliteAuthorizerState& state = conn().authorizer();
  state.probe = true;
  EXPECT_EQ(authorizer_trampoline(&state, SQLITE_PRAGMA, "Cache_Size", "10", nullptr, nullptr), 1);
  EXPECT_EQ(authorizer_trampoline(&state, SQLITE_PRAGMA, "foreign_keys", nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(authorizer_trampoline(&state, SQLITE_READ, "t", "x", "main", nullptr), 1);
  state.probe = false;
  EXPECT_EQ(state.probe_record, (ProbeRecord{"Cache_Size", true}));
  EXPECT_TRUE(state.pending_setting_changes.empty());
  // A null state also denies, so a callback without its context refuses access instead of granting
  // it.
  EXPECT_EQ(authorizer_trampoline(nullptr, SQLITE_READ, "t", "x", "main", nullptr), 1);
}

TEST_F(AuthorizerTest, ApplicationAuthorizerIgnoreReadsNullAndRecordsNothing) {
  must("CREATE TABLE items(id INTEGER, secret TEXT)");
  must("INSERT INTO items VALUES (1, 'hidden')");
  std::vector<AuthorizerRequest> seen;
  ASSERT_THAT(sqlite_connection_set_application_authorizer(
                  conn(),
                  [&](const AuthorizerRequest& request) -> std::uint8_t {
                    // For SQLITE_READ the second detail is the column name. SQLITE_IGNORE makes
                    // SQLite return NULL for that column while the statement still runs, so the
                    // row arrives as (1, NULL). The callback holds a reference to seen and is
                    // replaced before the test ends.
                    seen.push_back(request);
                    return request.action == SQLITE_READ && request.second_detail == "secret"
                               ? SQLITE_IGNORE
                               : SQLITE_OK;
                  }),
              IsOk());
  auto rows = must("SELECT id, secret FROM items");
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], (std::vector<SqlValue>{SqlValue::integer(1), SqlValue::null()}));
  EXPECT_FALSE(seen.empty());

  // A denial from the application is SQLite's own "not authorized".
  ASSERT_THAT(sqlite_connection_set_application_authorizer(
                  conn(), [](const AuthorizerRequest& request) -> std::uint8_t {
                    return request.action == SQLITE_PRAGMA ? SQLITE_DENY : SQLITE_OK;
                  }),
              IsOk());
  EXPECT_THAT(exec("PRAGMA foreign_keys=ON"),
              FailsWith(ErrorKind::Sqlite,
                        "prepare SQLite statement failed with SQLite code 23: not authorized"));
  EXPECT_TRUE(sqlite_connection_setting_changes(conn()).empty());
}

TEST_F(AuthorizerTest, ApplicationAuthorizerFailureIsCaught) {
  ASSERT_THAT(sqlite_connection_set_application_authorizer(
                  conn(), [](const AuthorizerRequest&) -> std::uint8_t {
                    // An exception must not unwind through SQLite's C code, so it is caught before
                    // that and the statement reports an internal failure. Setting a null callback
                    // removes it, and the same connection works again.
                    throw std::runtime_error("boom");
                  }),
              IsOk());
  EXPECT_THAT(exec("SELECT 1"),
              FailsWith(ErrorKind::InternalFailure, "application SQLite authorizer panicked"));
  ASSERT_THAT(sqlite_connection_set_application_authorizer(conn(), nullptr), IsOk());
  EXPECT_THAT(exec("SELECT 1"), IsOk());
}

TEST(AuthorizerWritesMainDatabase, FollowsActionSchemaAndPragmaLists) {
  struct Case {
    int action;
    const char* schema;
    const char* name;
    std::size_t value_length;
    bool writes;
  };
  // user_version counts as a write with length 1 and as a read with length 0, while optimize
  // writes even without an argument. cache_size and foreign_keys change connection state, not the
  // file, so they are no writes even with a value.
  const Case cases[] = {
      {SQLITE_INSERT, "main", "items", 0, true},
      {SQLITE_INSERT, "temp", "items", 0, false},
      {SQLITE_CREATE_TABLE, "main", "t", 0, true},
      {SQLITE_READ, "main", "t", 0, false},
      {SQLITE_ANALYZE, "main", "t", 0, true},
      {SQLITE_PRAGMA, "", "optimize", 0, true},
      {SQLITE_PRAGMA, "", "incremental_vacuum", 2, true},
      {SQLITE_PRAGMA, "", "user_version", 1, true},
      {SQLITE_PRAGMA, "", "user_version", 0, false},
      {SQLITE_PRAGMA, "main", "cache_size", 5, false},
      {SQLITE_PRAGMA, "", "foreign_keys", 2, false},
      {SQLITE_PRAGMA, "", "auto_vacuum", 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authorizer_writes_main_database(c.action, c.schema, c.name, c.value_length), c.writes)
        << c.action << " " << c.schema << " " << c.name;
  }
}

TEST_F(AuthorizerTest, SetterChecksTheOwnerThread) {
  base::Result<> result;
  // join() comes before the check, so result is no longer being written when it is read. The
  // refused setter must leave the callback slot empty.
  std::thread([&] {
    result = sqlite_connection_set_application_authorizer(
        conn(), [](const AuthorizerRequest&) -> std::uint8_t { return 0; });
  }).join();
  EXPECT_THAT(result, FailsWith(ErrorKind::ContractViolation,
                                "SQLite connection accessed outside its local owner"));
  EXPECT_FALSE(conn().authorizer().application_authorizer);
}

}  // namespace
}  // namespace quorvel::sqlite
