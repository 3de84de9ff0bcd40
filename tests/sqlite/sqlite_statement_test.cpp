/*
 * Checks how SQL text becomes one prepared statement, from the scanners that read the text on
 * their own to preparation, inspection and the record of changed settings. The scanner tests need
 * no connection; the others use the one that StatementTest opens. Several follow a refusal with a
 * query on the same connection, because an error alone does not show that nothing ran. They also
 * read back state reached through the connection: the last execution's observation, the setting
 * changes and the authorizer's probe flag.
 */
#include "sqlite/sqlite_statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite3.h"
#include "statement_test_support.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::StatementTest;
using values::SqlValue;

class StatementPreparationTest : public StatementTest {};

TEST(LeadingKeywords, ScanFollowsSqliteTokenizer) {
  struct Case {
    std::string sql;
    std::size_t n;
    std::vector<std::string> keywords;
  };
  // Leading semicolons are skipped, but one after the first keyword ends the list, so "rollback;
  // to x" yields only ROLLBACK. As in SQLite's tokenizer, a vertical tab can continue a run of
  // whitespace but not start one, which is why " \vBEGIN" yields BEGIN and "\vBEGIN" nothing.
  // Bytes from 0x80 up belong to a word and keep their value when it is upper-cased.
  const std::vector<Case> cases = {
      {"select 1", 3, {"SELECT", "1"}},
      {"  ;; /* c */ -- line\n begin immediate", 3, {"BEGIN", "IMMEDIATE"}},
      {"rollback; to x", 3, {"ROLLBACK"}},
      {"\xEF\xBB\xBF" "commit", 1, {"COMMIT"}},
      {"\vBEGIN", 1, {}},
      {" \vBEGIN", 1, {"BEGIN"}},
      {"\"begin\"", 1, {}},
      {"'vacuum'", 1, {}},
      {"end$_x\xC3\xA9 y", 1, {"END$_X\xC3\xA9"}},
      {"/*", 1, {}},
      {"/*x", 1, {}},
      {"/**/savepoint", 1, {"SAVEPOINT"}},
      {"a b c d", 2, {"A", "B"}},
      {"", 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leading_keywords(c.sql, c.n), c.keywords) << c.sql;
  }
}

TEST(SqlTailIsBlank, AcceptsOnlyWhitespaceCommentsAndSemicolons) {
  struct Case {
    const char* text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},         {" ; ;\n", true},    {"-- x", true},   {"/* x */;", true},
      {"/* open", true},  {"; /*", false},     {"-", false},     {"/", false},
      {"\v", false},      {" \v", true},       {"; SELECT 1", false}, {";\xEF\xBB\xBF;", true}, {"x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_tail_is_blank(c.text), c.blank) << c.text;
}

TEST_F(StatementPreparationTest, OneStatementRule) {
  struct Case {
    const char* sql;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT 1;", true, ""},
      {"SELECT 1; -- trailing comment", true, ""},
      {"SELECT 1 /* c */ ;;  ", true, ""},
      {"SELECT 1; /*x", true, ""},
      {"SELECT 1; SELECT 2", false, "execute accepts exactly one SQL statement"},
      {"SELECT 1; /*", false, "execute accepts exactly one SQL statement"},
      {"", false, "execute requires exactly one SQL statement"},
      {"    ", false, "execute requires exactly one SQL statement"},
      {";;;", false, "execute requires exactly one SQL statement"},
      {"/* only a comment */", false, "execute requires exactly one SQL statement"},
  };
  for (const Case& c : cases) {
    auto prepared = sqlite_connection_prepare_single(conn(), c.sql);
    if (c.ok) {
      EXPECT_THAT(prepared, IsOk()) << c.sql;
    } else {
      EXPECT_THAT(prepared, FailsWith(ErrorKind::ContractViolation, c.message)) << c.sql;
    }
  }
  // Bytes that are not UTF-8 behind the statement are simply more SQL.
  EXPECT_THAT(sqlite_connection_prepare_single(conn(), "SELECT 1;\x80"),
              FailsWith(ErrorKind::ContractViolation, "execute accepts exactly one SQL statement"));
  // The explicit length of 10 counts the 8 characters of SELECT 1, the NUL and the semicolon.
  // Without it the string would stop at the NUL and the case would test plain SELECT 1.
  EXPECT_THAT(sqlite_connection_prepare_single(conn(), std::string("SELECT 1\0;", 10)),
              FailsWith(ErrorKind::ContractViolation, "SQL must not contain an embedded NUL byte"));
}

// The refused texts place the INSERT once after and once before the semicolon. The final count of
// 0 therefore shows that neither half ran, and that items still exists to be counted.
TEST_F(StatementPreparationTest, TrailingStatementIsNeverRun) {
  must("CREATE TABLE items(x)");
  EXPECT_THAT(exec("SELECT 1; INSERT INTO items VALUES (1)"),
              FailsWith(ErrorKind::ContractViolation, "execute accepts exactly one SQL statement"));
  EXPECT_THAT(exec("INSERT INTO items VALUES (1); DROP TABLE items"),
              FailsWith(ErrorKind::ContractViolation, "execute accepts exactly one SQL statement"));
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), SqlValue::integer(0));
}

// Leading comments and semicolons or mixed case do not hide the keyword, while the same word as a
// string literal or a quoted identifier passes.
TEST_F(StatementPreparationTest, VacuumIsRefusedByItsFirstKeyword) {
  const char* refused[] = {"VACUUM", "vacuum", "/* c */ ;; VaCuUm main", "-- x\nVACUUM INTO 'x.db'"};
  for (const char* sql : refused) {
    EXPECT_THAT(exec(sql), FailsWith(ErrorKind::ContractViolation,
                                     "VACUUM is outside the single-main-database profile"))
        << sql;
  }
  EXPECT_EQ(scalar("SELECT 'VACUUM'"), SqlValue::text("VACUUM"));
  EXPECT_THAT(refuse_vacuum("\"VACUUM\""), IsOk());
}

TEST_F(StatementPreparationTest, PrepareFailureIsTheSqliteErrorWithObservation) {
  auto prepared = exec("SELEC 1");
  ASSERT_THAT(prepared, FailsWith(ErrorKind::Sqlite,
                                  "prepare SQLite statement failed with SQLite code 1: near "
                                  "\"SELEC\": syntax error"));
  EXPECT_EQ(prepared.error().detail, base::ErrorDetail(base::SqliteDetail{1, 1}));
  const ExecutionObservation& observation = conn().statement().observation;
  EXPECT_EQ(observation.phase, ExecutionPhase::Prepare);
  EXPECT_EQ(observation.primary, 1);
  EXPECT_EQ(observation.extended, 1);
  // Readonly stays empty rather than false because no compiled statement exists to ask.
  EXPECT_FALSE(observation.readonly.has_value());
  EXPECT_FALSE(observation.step_entered);
  EXPECT_FALSE(observation.in_transaction);
}

TEST_F(StatementPreparationTest, InspectionNeitherStepsNorBinds) {
  must("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT)");
  auto info = sqlite_connection_statement_info(conn(), "INSERT INTO items(id, name) VALUES (?, :name)");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->parameter_count, 2u);
  EXPECT_FALSE(info->readonly);
  EXPECT_TRUE(info->columns.columns.empty());
  // The INSERT was compiled but not stepped, so the table is still empty.
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), SqlValue::integer(0));

  auto metadata = sqlite_connection_statement_metadata(conn(), "SELECT id, name AS label FROM items");
  ASSERT_THAT(metadata, IsOk());
  EXPECT_TRUE(metadata->readonly);
  EXPECT_EQ(metadata->parameter_count, 0u);
  EXPECT_EQ(metadata->columns, (values::SqlRows{{"id", "label"}, {}}));
  EXPECT_THAT(sqlite_connection_statement_readonly(conn(), "DELETE FROM items"), ::testing::Optional(false));
  EXPECT_THAT(sqlite_connection_statement_metadata(conn(), "VACUUM"),
              FailsWith(ErrorKind::ContractViolation,
                        "VACUUM is outside the single-main-database profile"));
}

TEST_F(StatementPreparationTest, PragmaProbe) {
  struct Case {
    const char* sql;
    std::optional<StatementPragma> answer;
  };
  const Case cases[] = {
      {"PRAGMA Cache_Size = 10", StatementPragma{"Cache_Size", true}},
      {"PRAGMA main.Foreign_Keys", StatementPragma{"Foreign_Keys", false}},
      {"PRAGMA journal_mode=DELETE; SELECT 1", StatementPragma{"journal_mode", true}},
      {"SELECT 1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = sqlite_connection_statement_pragma(conn(), c.sql);
    ASSERT_THAT(answer, IsOk()) << c.sql;
    EXPECT_EQ(*answer, c.answer) << c.sql;
  }
  EXPECT_THAT(sqlite_connection_statement_pragma(conn(), "PRAGMA ("),
              FailsWith(ErrorKind::Sqlite,
                        "prepare SQLite statement failed with SQLite code 1: near \"(\": syntax error"));
  EXPECT_THAT(sqlite_connection_statement_pragma(conn(), " ; "),
              FailsWith(ErrorKind::ContractViolation, "execute requires exactly one SQL statement"));
  // Nothing ran and nothing was recorded; the authorizer is back to normal.
  EXPECT_TRUE(sqlite_connection_setting_changes(conn()).empty());
  EXPECT_FALSE(conn().authorizer().probe);
  EXPECT_EQ(scalar("PRAGMA cache_size"), SqlValue::integer(-2000));
}

TEST_F(StatementPreparationTest, SettingAppliedWhilePreparingARefusedTextIsRecorded) {
  // SQLite switches foreign keys on while it prepares the first statement; the
  // text is then refused for its second statement, but the connection did change,
  // so replay must know about it.
  EXPECT_THAT(exec("PRAGMA foreign_keys=ON; SELECT 1"),
              FailsWith(ErrorKind::ContractViolation, "execute accepts exactly one SQL statement"));
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), SqlValue::integer(1));
  EXPECT_EQ(sqlite_connection_setting_changes(conn()),
            (std::vector<SettingChange>{{".foreign_keys", "PRAGMA foreign_keys='ON'"}}));
  // A preparation that fails records nothing.
  EXPECT_THAT(exec("PRAGMA cache_size=5 junk"),
              FailsWith(ErrorKind::Sqlite,
                        "prepare SQLite statement failed with SQLite code 1: near \"junk\": "
                        "syntax error"));
  EXPECT_EQ(sqlite_connection_setting_changes(conn()).size(), 1u);
}

// The list is ordered by the last change: the entry for MEMORY is dropped when FILE is set, and
// the new one goes behind recursive_triggers. Replaying from the front thus ends with the latest
// value.
TEST_F(StatementPreparationTest, SameSettingTwiceKeepsOneEntryAtTheEnd) {
  must("PRAGMA temp_store=MEMORY");
  must("PRAGMA recursive_triggers=1");
  must("PRAGMA temp_store=FILE");
  EXPECT_EQ(sqlite_connection_setting_changes(conn()),
            (std::vector<SettingChange>{{".recursive_triggers", "PRAGMA recursive_triggers='1'"},
                                        {".temp_store", "PRAGMA temp_store='FILE'"}}));
}

}  // namespace
}  // namespace quorvel::sqlite
