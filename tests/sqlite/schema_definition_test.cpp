// Idempotent schema statements: which CREATE ... IF NOT EXISTS texts are
// recognised, and when the definition such a statement would store equals the one
// a database already holds.
#include "sqlite/schema_definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlite3.h"
#include "support/result_matchers.h"

namespace quorvel::sqlite {
namespace {

using quorvel::testing::IsOk;

// Feeds statement texts to the parser and compares kind and name. The name comes back without its
// quotes and without the main qualifier, so it can be looked up directly among the stored objects.
TEST(SchemaDefinitionTest, RecognisesIdempotentCreatesOnTheMainSchemaOnly) {
  struct Case {
    const char* sql;
    // nullopt means the text is not recognised, which is an ordinary answer and not an error.
    std::optional<IdempotentCreate> expected;
  };
  const auto table = [](const char* name) { return IdempotentCreate{SchemaObjectKind::Table, name}; };
  const auto index = [](const char* name) { return IdempotentCreate{SchemaObjectKind::Index, name}; };
  const auto view = [](const char* name) { return IdempotentCreate{SchemaObjectKind::View, name}; };
  // In each quoting style a doubled closing quote stands for one: "My ""T""" yields My "T", and
  // `t``u` yields t`u. The schema name is matched without regard to case, so [MAIN] counts as
  // main. The rejected texts are mostly near misses that differ from an accepted one by a word, a
  // qualifier or a missing part.
  const Case cases[] = {
      {"CREATE TABLE IF NOT EXISTS t(x)", table("t")},
      {"  /* c */ create\ttable if not exists \"My \"\"T\"\"\" (x)", table("My \"T\"")},
      {"CREATE TABLE IF NOT EXISTS main.t(x)", table("t")},
      {"CREATE TABLE IF NOT EXISTS [MAIN] . `t``u` (x)", table("t`u")},
      {"CREATE TABLE IF NOT EXISTS [t]--c\n(x) WITHOUT ROWID", table("t")},
      {"CREATE UNIQUE INDEX IF NOT EXISTS i ON t(x)", index("i")},
      {"CREATE INDEX IF NOT EXISTS main.\"i\" ON t(x)", index("i")},
      {"CREATE VIEW IF NOT EXISTS v AS SELECT 1", view("v")},
      {"CREATE VIEW IF NOT EXISTS v(a) AS SELECT 1", view("v")},
      // Not recognised.
      {"CREATE TABLE t(x)", std::nullopt},
      {"CREATE TABLE IF EXISTS t(x)", std::nullopt},
      {"CREATE TABLE IF NOT EXISTS temp.t(x)", std::nullopt},
      {"CREATE TABLE IF NOT EXISTS other.t(x)", std::nullopt},
      {"CREATE TEMP TABLE IF NOT EXISTS t(x)", std::nullopt},
      {"CREATE TEMPORARY VIEW IF NOT EXISTS v AS SELECT 1", std::nullopt},
      {"CREATE TABLE IF NOT EXISTS t AS SELECT 1 AS x", std::nullopt},
      {"CREATE VIRTUAL TABLE IF NOT EXISTS f USING fts5(x)", std::nullopt},
      {"CREATE TRIGGER IF NOT EXISTS r AFTER INSERT ON t BEGIN SELECT 1; END", std::nullopt},
      {"CREATE UNIQUE TABLE IF NOT EXISTS t(x)", std::nullopt},
      {"CREATE INDEX IF NOT EXISTS i t(x)", std::nullopt},
      {"CREATE VIEW IF NOT EXISTS v SELECT 1", std::nullopt},
      {"CREATE TABLE IF NOT EXISTS \"t(x)", std::nullopt},
      {"CREATE TABLE IF NOT EXISTS 1t(x)", std::nullopt},
      {"CREATE TABLE IF NOT EXISTS main.(x)", std::nullopt},
      {"INSERT INTO t VALUES (1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(parse_idempotent_create(c.sql), c.expected);
  }
}

// The sqlite_schema rows of `name` and of its tbl_name in a database where
// `statements` ran.
struct Stored {
  // Empty when no table, index or view has the requested name.
  std::optional<StoredSchemaObject> object;
  // For an index this is the table it is built on. A table or view names itself in tbl_name, so
  // both fields then hold the same row.
  std::optional<StoredSchemaObject> table;
};

// Triggers have a namespace of their own in SQLite and could share a table's name. Leaving them
// out keeps the match to one row, since tables, indexes and views share a single namespace. NOCASE
// follows SQLite's identifier rules, so a lookup of T finds t.
std::optional<StoredSchemaObject> stored_row(sqlite3* db, const std::string& name) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE type <> 'trigger' AND "
                               "name = ?1 COLLATE NOCASE",
                               -1, &statement, nullptr),
            SQLITE_OK);
  // Parameters are numbered from 1, while the result columns below are numbered from 0.
  sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<StoredSchemaObject> row;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    // Copies the text at once, because SQLite's pointer does not outlive the finalize below.
    auto text = [&](int column) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    };
    row = StoredSchemaObject{text(0), text(1), text(2), text(3)};
  }
  // Has to happen before the caller closes the database; sqlite3_close refuses while a statement
  // is still open.
  sqlite3_finalize(statement);
  return row;
}

// Builds a new in-memory database for each call, so no case sees the objects of another. The
// result holds copies and stays valid after the close.
Stored stored_after(const std::vector<std::string>& statements, const std::string& name) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const std::string& sql : statements)
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  Stored stored{stored_row(db, name), std::nullopt};
  // The second lookup goes by the tbl_name found in the first, so it follows the stored object and
  // not the statement under test.
  if (stored.object) stored.table = stored_row(db, stored.object->tbl_name);
  sqlite3_close(db);
  return stored;
}

// Takes each case through the whole path: parse the statement, look up the stored object by the
// parsed name, then ask whether the statement would store the same definition.
TEST(SchemaDefinitionTest, TheSameDefinitionIsSqlitesStoredText) {
  constexpr const char* kTable = "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)";
  struct Case {
    // Every statement here must succeed. A case needs at least the object itself, and for an index
    // also its table.
    std::vector<std::string> existing;  // run first; the object is the one `statement` names
    const char* statement;
    bool same;
  };
  // SQLite stores CREATE TABLE followed by the text from the name onwards. So "create  table if
  // not exists main.t(k ...);" is stored as "CREATE TABLE t(k ...)" and matches. From the name on,
  // the comparison is exact: a space before the parenthesis, lower-case column types, a quoted "t"
  // or a capital T each make the definitions differ, even where SQLite would treat them alike.
  const Case cases[] = {
      // Tables: only the head of the text is normalised.
      {{"CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT)"},
       "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT)",
       true},
      {{kTable}, "create  table if not exists main.t(k INTEGER PRIMARY KEY, v TEXT);  -- at start", true},
      {{"CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT) WITHOUT ROWID"},
       "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT) WITHOUT ROWID",
       true},
      {{"CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"},
       "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT)",
       false},
      {{kTable}, "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT, w INTEGER)", false},
      {{kTable}, "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB)", false},
      {{kTable}, "CREATE TABLE IF NOT EXISTS t(k integer primary key, v text)", false},
      {{kTable}, "CREATE TABLE IF NOT EXISTS \"t\"(k INTEGER PRIMARY KEY, v TEXT)", false},
      {{kTable}, "CREATE TABLE IF NOT EXISTS T(k INTEGER PRIMARY KEY, v TEXT)", false},
      {{"CREATE VIEW t AS SELECT 1 AS k"}, "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT)", false},
      // Indexes: the table is the stored one.
      {{kTable, "CREATE INDEX t_v ON t(v)"}, "CREATE INDEX IF NOT EXISTS t_v ON t(v)", true},
      {{kTable, "CREATE INDEX t_v ON t(v)"}, "CREATE INDEX IF NOT EXISTS t_v ON t(v DESC)", false},
      {{kTable, "CREATE INDEX t_v ON t(v)"}, "CREATE UNIQUE INDEX IF NOT EXISTS t_v ON t(v)", false},
      {{kTable, "CREATE UNIQUE INDEX t_v ON t(v)"}, "CREATE UNIQUE INDEX IF NOT EXISTS t_v ON t(v)", true},
      {{kTable, "CREATE TABLE u(v TEXT)", "CREATE INDEX t_v ON u(v)"}, "CREATE INDEX IF NOT EXISTS t_v ON t(v)", false},
      // Views.
      {{kTable, "CREATE VIEW tv AS SELECT v FROM t"}, "CREATE VIEW IF NOT EXISTS tv AS SELECT v FROM t", true},
      {{kTable, "CREATE VIEW tv AS SELECT v FROM t"}, "CREATE VIEW IF NOT EXISTS tv AS SELECT k FROM t", false},
      // One statement per text.
      {{kTable}, "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT); SELECT 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    std::optional<IdempotentCreate> create = parse_idempotent_create(c.statement);
    // ASSERT and not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(create.has_value());
    const Stored stored = stored_after(c.existing, create->name);
    ASSERT_TRUE(stored.object.has_value());
    auto same = schema_definition_matches(c.statement, *create, *stored.object, stored.table);
    // A mismatch is a successful false. An error here would mean the comparison itself could not
    // be carried out.
    ASSERT_THAT(same, IsOk());
    EXPECT_EQ(*same, c.same);
  }
}

// Starts from one matching set of rows and spoils a single part at a time, so each false answer
// has just one possible cause.
TEST(SchemaDefinitionTest, AnIndexNeedsItsStoredTable) {
  const IdempotentCreate create{SchemaObjectKind::Index, "t_v"};
  const StoredSchemaObject index{"index", "t_v", "t", "CREATE INDEX t_v ON t(v)"};
  const StoredSchemaObject table{"table", "t", "t", "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)"};
  const char* statement = "CREATE INDEX IF NOT EXISTS t_v ON t(v)";
  // The control case: with everything in place the definitions match.
  EXPECT_THAT(schema_definition_matches(statement, create, index, table), ::testing::Optional(true));
  // Without the table row the index cannot be compared, and the answer is false, not an error.
  EXPECT_THAT(schema_definition_matches(statement, create, index, std::nullopt), ::testing::Optional(false));
  StoredSchemaObject view = table;
  // Only the type differs; the stored text still reads CREATE TABLE, so the check must look at the
  // type.
  view.type = "view";
  EXPECT_THAT(schema_definition_matches(statement, create, index, view), ::testing::Optional(false));
  StoredSchemaObject broken = table;
  // A stored table text that does not parse also leads to false and not to an error.
  broken.sql = "CREATE TABLE t(";
  EXPECT_THAT(schema_definition_matches(statement, create, index, broken), ::testing::Optional(false));
  StoredSchemaObject autoindex = index;
  // Indexes that SQLite creates for itself, for example for a UNIQUE column, have no SQL text in
  // the schema.
  autoindex.sql.reset();
  EXPECT_THAT(schema_definition_matches(statement, create, autoindex, table), ::testing::Optional(false));
  // These strings must equal the type column of sqlite_schema, which the stored objects carry.
  EXPECT_EQ(schema_object_type(SchemaObjectKind::Table), "table");
  EXPECT_EQ(schema_object_type(SchemaObjectKind::Index), "index");
  EXPECT_EQ(schema_object_type(SchemaObjectKind::View), "view");
}

// The question is answered without the real database, so true requires a single statement that
// reads, takes no parameters and prepares against an empty schema.
TEST(SchemaDefinitionTest, ReadOnlyOnAnEmptyDatabase) {
  struct Case {
    const char* sql;
    // False covers more than writing: a missing table, a parameter, a second statement and an
    // empty text all give it.
    bool readonly;
  };
  // A trailing comment after the semicolon does not count as a second statement, while a second
  // SELECT does.
  const Case cases[] = {
      {"SELECT total_changes()", true},
      {"SELECT changes(), total_changes()", true},
      {"VALUES (1)", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"SELECT * FROM t", false},  // not preparable without its table
      {"SELECT ?1", false},
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1;  -- done", true},
      {"CREATE TABLE t(x)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The matcher needs a result that holds a value, so even SQL that cannot be prepared must
    // answer false and not return its error.
    EXPECT_THAT(statement_readonly_on_empty_database(c.sql), ::testing::Optional(c.readonly));
  }
}

}  // namespace
}  // namespace quorvel::sqlite
