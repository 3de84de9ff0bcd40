// The statement rule sets over a scripted statement target: which runtime
// questions each rule asks, and how it combines the answers with the text rules.
#include "sdk/sql_classification_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sdk/sql_classification.h"
#include "sdk/sql_classification_test_support.h"
#include "values/sql_codec.h"

namespace quorvel::sdk {
namespace {

using test::pragma;

// A failure that carries SQLite's own result code. The tests pass SQLite's standard numbers: 1
// generic error, 5 busy, 6 locked, 19 constraint. Failures built by hand with runtime code 7 or 18
// leave the two trailing fields at 0, so the mapping has to go by the runtime code there.
RuntimeCallError sqlite_failure(std::uint32_t primary) {
  return RuntimeCallError{"sqlite says no", 20, primary, primary};
}

// Answers the inspection operations as scripted and counts the questions.
class ScriptedTarget final : public StatementTarget {
 public:
  RuntimeCallResult<StatementInfo> info_answer = StatementInfo{.read_only = true, .parameter_count = 2};
  RuntimeCallResult<bool> readonly_answer = true;
  RuntimeCallResult<std::optional<StatementPragma>> pragma_answer = std::optional<StatementPragma>();
  RuntimeCallResult<StatementMetadata> metadata_answer = StatementMetadata{.parameter_count = 1, .read_only = true};
  int info_calls = 0;
  int readonly_calls = 0;
  int pragma_calls = 0;
  int metadata_calls = 0;

  // Sum over the four inspection questions. The operations that run statements are left out
  // because they fail the test by themselves.
  int calls() const { return info_calls + readonly_calls + pragma_calls + metadata_calls; }

  RuntimeCallResult<void> initialize_busy_timeout(std::uint64_t) override { return unused(); }
  RuntimeCallResult<bool> transaction_state() override { return unused(); }
  RuntimeCallResult<DecodedRows> execute(std::string_view, const SdkBindings&) override { return unused(); }
  RuntimeCallResult<MutationResult> execute_mutation(std::string_view, const SdkBindings&) override {
    return unused();
  }
  // The counter goes up before the answer is returned, so a scripted failure counts as a question
  // too. The other three inspection overrides work the same way.
  RuntimeCallResult<bool> statement_readonly(std::string_view) override {
    ++readonly_calls;
    return readonly_answer;
  }
  RuntimeCallResult<StatementInfo> statement_info(std::string_view) override {
    ++info_calls;
    return info_answer;
  }
  RuntimeCallResult<std::optional<StatementPragma>> statement_pragma(std::string_view) override {
    ++pragma_calls;
    return pragma_answer;
  }
  RuntimeCallResult<StatementMetadata> statement_metadata(std::string_view) override {
    ++metadata_calls;
    return metadata_answer;
  }

 private:
  // Returning std::unexpected rather than a full result lets one helper serve overrides with
  // different value types, since it converts to a result of each. ADD_FAILURE is non-fatal, so the
  // call still returns an error to the rule while the test is marked failed.
  static std::unexpected<RuntimeCallError> unused() {
    ADD_FAILURE() << "the rule sets do not run statements";
    return sdk_contract_failure("unused");
  }
};

// ---------------------------------------------------------------------------
// Every rule set refuses transaction control before asking the runtime.

TEST(ClassificationRulesTest, TransactionControlIsRefusedWithoutRuntimeCalls) {
  using Rule = std::function<std::optional<SdkError>(StatementTarget&, std::string_view)>;
  // The four rules return results with different value types. Keeping just the error, or nullopt
  // on success, lets them share the Rule signature. The return type is spelled out because the two
  // returns have different types.
  const auto error_of = [](const auto& result) -> std::optional<SdkError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<std::pair<std::string, Rule>> rules = {
      {"info", [&](StatementTarget& t, std::string_view s) { return error_of(classify_statement_info(t, s)); }},
      {"kind", [&](StatementTarget& t, std::string_view s) { return error_of(classify_statement_readonly(t, s)); }},
      {"metadata",
       [&](StatementTarget& t, std::string_view s) { return error_of(classify_statement_metadata(t, s)); }},
      {"admission",
       [&](StatementTarget& t, std::string_view s) { return error_of(classify_statement_admission(t, s)); }},
  };
  for (const auto& [name, rule] : rules) {
    // Each text hides the keyword behind something else: a line comment and empty statements, a
    // block comment with mixed case, a space followed by VT, and a byte order mark. VT is skipped
    // once a space came before it, but not as the very first character, which the check after this
    // loop pins down.
    for (const std::string sql : {"  --c\n;;BEGIN", "/* x */Commit", " \vBEGIN", "\xEF\xBB\xBF" "rollback"}) {
      // A new target for each text, so the zero count below speaks for this text alone.
      ScriptedTarget target;
      const auto error = rule(target, sql);
      ASSERT_TRUE(error.has_value()) << name << ": " << sql;
      EXPECT_EQ(*error, transaction_control_sql_error()) << name;
      EXPECT_EQ(target.calls(), 0) << name;
    }
    // The default answers all succeed, so a rule that gets past the text check reports no error. A
    // refusal here could come from nothing but the keyword check.
    ScriptedTarget target;
    EXPECT_FALSE(rule(target, "\v BEGIN").has_value()) << name << ": a leading VT hides the keyword";
  }
}

// ---------------------------------------------------------------------------
// Pragma inspection

TEST(InspectPragmaTest, OnlyPragmasAreInspected) {
  ScriptedTarget target;
  target.pragma_answer = pragma("user_version", true);
  EXPECT_EQ(inspect_pragma(target, "SELECT 1").value(), std::nullopt);
  EXPECT_EQ(inspect_pragma(target, "EXPLAIN PRAGMA user_version=3").value(), std::nullopt);
  EXPECT_EQ(target.pragma_calls, 0);
  // The leading comment is skipped and the lower-case keyword still matches, so this is the first
  // text to reach the target: the count goes from 0 to 1.
  EXPECT_EQ(inspect_pragma(target, "/* c */ pragma user_version=3").value(), pragma("user_version", true));
  EXPECT_EQ(target.pragma_calls, 1);
}

TEST(InspectPragmaTest, Failures) {
  struct Case {
    RuntimeCallError failure;
    std::optional<std::string_view> code;  // nullopt: no information, no error
  };
  const std::vector<Case> cases = {
      {sqlite_failure(1), std::nullopt},
      {sqlite_failure(19), std::nullopt},
      {sqlite_failure(5), error_code::kDatabaseBusy},
      {sqlite_failure(6), error_code::kDatabaseBusy},
      {RuntimeCallError{"gone", 7, 0, 0}, error_code::kTemporarilyUnavailable},
      {RuntimeCallError{"refused", 18, 0, 0}, error_code::kInvalidState},
  };
  for (const auto& c : cases) {
    ScriptedTarget target;
    target.pragma_answer = std::unexpected(c.failure);
    const auto result = inspect_pragma(target, "PRAGMA x");
    if (!c.code) {
      ASSERT_TRUE(result.has_value()) << c.failure.message;
      EXPECT_EQ(*result, std::nullopt);
    } else {
      ASSERT_FALSE(result.has_value()) << *c.code;
      EXPECT_EQ(result.error().code, *c.code);
      // Mapping changes the code but hands the runtime's message through unaltered.
      EXPECT_EQ(result.error().message, c.failure.message);
    }
  }
}

// ---------------------------------------------------------------------------
// The statement kind

TEST(ClassifyReadonlyTest, Table) {
  struct Case {
    std::string sql;
    std::optional<StatementPragma> pragma_answer;
    // What the target replies when asked for SQLite's flag; the next field is the verdict the rule
    // must reach, which may differ.
    bool sqlite_read_only;
    bool read_only;
    bool asks_readonly;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", std::nullopt, true, true, true},
      {"DELETE FROM t", std::nullopt, false, false, true},
      {"EXPLAIN DELETE FROM t", std::nullopt, false, true, true},
      {"explain query plan insert into t values (1)", std::nullopt, false, true, true},
      {"EXPLAIN ANALYZE SELECT 1", std::nullopt, false, true, true},
      {"EXPLAIN PRAGMA user_version=3", std::nullopt, false, true, true},
      {"PRAGMA table_info(t)", pragma("table_info", true), true, true, true},
      {"PRAGMA user_version", pragma("user_version", false), true, true, true},
      {"PRAGMA user_version=3", pragma("user_version", true), true, false, false},
      {"PRAGMA journal_mode=WAL", pragma("journal_mode", true), true, false, false},
      {"PRAGMA optimize", pragma("optimize", false), true, false, false},
      {"ATTACH 'other.db' AS other", std::nullopt, true, false, false},
      {"DETACH other", std::nullopt, true, false, false},
      {"\xEF\xBB\xBFSELECT 1", std::nullopt, true, true, true},
      {"", std::nullopt, true, true, true},  // only trivia: what the runtime says
  };
  for (const auto& c : cases) {
    ScriptedTarget target;
    target.pragma_answer = c.pragma_answer;
    // Scripted even for rows that must not ask, so a rule that wrongly trusted the flag for ATTACH
    // would return true and fail the row.
    target.readonly_answer = c.sqlite_read_only;
    const auto result = classify_statement_readonly(target, c.sql);
    ASSERT_TRUE(result.has_value()) << c.sql << ": " << result.error().message;
    EXPECT_EQ(*result, c.read_only) << c.sql;
    EXPECT_EQ(target.readonly_calls, c.asks_readonly ? 1 : 0) << c.sql;
    EXPECT_EQ(target.pragma_calls, first_keyword(c.sql) == "pragma" ? 1 : 0) << c.sql;
  }
}

TEST(ClassifyReadonlyTest, PragmaInspectionFailures) {
  ScriptedTarget target;
  // An inspection that SQLite cannot answer leaves the pragma undescribed, which
  // makes it state-changing: the runtime's flag is not asked.
  target.pragma_answer = std::unexpected(sqlite_failure(1));
  EXPECT_EQ(classify_statement_readonly(target, "PRAGMA user_version"), false);
  EXPECT_EQ(target.readonly_calls, 0);

  target.pragma_answer = std::unexpected(sqlite_failure(5));
  const auto busy = classify_statement_readonly(target, "PRAGMA user_version");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, error_code::kDatabaseBusy);
  EXPECT_EQ(busy.error().category, ErrorCategory::Retry);
  EXPECT_EQ(busy.error().message, "sqlite says no");
}

TEST(ClassifyReadonlyTest, RuntimeFailureIsMapped) {
  ScriptedTarget target;
  target.readonly_answer = std::unexpected(sqlite_failure(1));
  const auto result = classify_statement_readonly(target, "SELEC 1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, error_code::kSqliteError);
  EXPECT_EQ(result.error().message, "sqlite says no");
}

// ---------------------------------------------------------------------------
// Statement info

TEST(ClassifyInfoTest, Table) {
  struct Case {
    std::string sql;
    std::optional<StatementPragma> pragma_answer;
    bool sqlite_read_only;
    bool read_only;
  };
  // Outside EXPLAIN, read-only needs both sides to agree: a true flag does not rescue
  // journal_mode=WAL or ATTACH, and a false flag is enough to refuse table_info.
  const std::vector<Case> cases = {
      {"SELECT ?1, ?2", std::nullopt, true, true},
      {"INSERT INTO t VALUES (?, ?)", std::nullopt, false, false},
      {"EXPLAIN DELETE FROM t WHERE a = ? AND b = ?", std::nullopt, false, true},
      {"PRAGMA journal_mode=WAL", pragma("journal_mode", true), true, false},
      {"PRAGMA table_info(t)", pragma("table_info", true), false, false},  // SQLite's flag still counts
      {"ATTACH ? AS other", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    ScriptedTarget target;
    target.pragma_answer = c.pragma_answer;
    // The count is 2 whatever the text holds, even for ATTACH with its single placeholder, so the
    // check below proves that it is passed on from the target and not counted from the text.
    target.info_answer = StatementInfo{.read_only = c.sqlite_read_only, .parameter_count = 2};
    const auto result = classify_statement_info(target, c.sql);
    ASSERT_TRUE(result.has_value()) << c.sql << ": " << result.error().message;
    EXPECT_EQ(result->read_only, c.read_only) << c.sql;
    EXPECT_EQ(result->parameter_count, 2u) << c.sql;
    // Asked once even for ATTACH, where the kind rule returns its verdict without asking.
    EXPECT_EQ(target.info_calls, 1) << c.sql;
  }
}

TEST(ClassifyInfoTest, Failures) {
  ScriptedTarget target;
  target.info_answer = std::unexpected(sqlite_failure(19));
  EXPECT_EQ(classify_statement_info(target, "SELECT 1").error().code, error_code::kSqliteConstraint);
  EXPECT_EQ(target.pragma_calls, 0);

  target.info_answer = StatementInfo{.read_only = true};
  target.pragma_answer = std::unexpected(sqlite_failure(6));
  EXPECT_EQ(classify_statement_info(target, "PRAGMA user_version").error().code, error_code::kDatabaseBusy);
}

// ---------------------------------------------------------------------------
// Statement metadata

TEST(ClassifyMetadataTest, ColumnsOnlyForReadOnlyStatements) {
  // Builds metadata with two column names and no rows. The names go through the SQL codec because
  // the columns field holds decoded rows.
  const auto metadata_with_columns = [](bool read_only) {
    auto rows = decode_sql_rows(values::encode_sql_rows(values::SqlRows{{"a", "b"}, {}}).value());
    return StatementMetadata{.parameter_count = 3, .read_only = read_only, .columns = std::move(rows.value())};
  };
  struct Case {
    std::string sql;
    std::optional<StatementPragma> pragma_answer;
    bool sqlite_read_only;
    bool read_only;
  };
  // DELETE with RETURNING does have columns, but they are dropped because it writes. The last row
  // drops them although SQLite's flag is true: the final verdict decides, not the flag.
  const std::vector<Case> cases = {
      {"SELECT a, b FROM t", std::nullopt, true, true},
      {"DELETE FROM t RETURNING a, b", std::nullopt, false, false},
      {"EXPLAIN SELECT 1", std::nullopt, false, true},
      {"PRAGMA table_info(t)", pragma("table_info", true), true, true},
      {"PRAGMA user_version=3", pragma("user_version", true), true, false},
  };
  for (const auto& c : cases) {
    ScriptedTarget target;
    target.pragma_answer = c.pragma_answer;
    target.metadata_answer = metadata_with_columns(c.sqlite_read_only);
    const auto result = classify_statement_metadata(target, c.sql);
    ASSERT_TRUE(result.has_value()) << c.sql << ": " << result.error().message;
    EXPECT_EQ(result->read_only, c.read_only) << c.sql;
    // The parameter count survives in both cases; dropping the columns must not touch it.
    EXPECT_EQ(result->parameter_count, 3u) << c.sql;
    // The column list is dereferenced for each row, so a statement that loses its columns must
    // still carry an empty list rather than none.
    EXPECT_EQ(*result->columns.columns,
              (c.read_only ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{}))
        << c.sql;
    EXPECT_TRUE(result->columns.rows.empty());
  }
}

TEST(ClassifyMetadataTest, Failures) {
  ScriptedTarget target;
  target.metadata_answer = std::unexpected(RuntimeCallError{"no such table: t", 20, 1, 1});
  const auto failed = classify_statement_metadata(target, "SELECT * FROM t");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, error_code::kSqliteError);
  EXPECT_EQ(failed.error().message, "no such table: t");

  target.metadata_answer = StatementMetadata{.read_only = true};
  target.pragma_answer = std::unexpected(sqlite_failure(5));
  EXPECT_EQ(classify_statement_metadata(target, "PRAGMA user_version").error().code, error_code::kDatabaseBusy);
}

// ---------------------------------------------------------------------------
// Statement admission

TEST(ClassifyAdmissionTest, StateChangingStatementsAreDecidedWithoutStatementInfo) {
  ScriptedTarget target;
  const auto attach = classify_statement_admission(target, "ATTACH 'other.db' AS other");
  ASSERT_TRUE(attach.has_value()) << attach.error().message;
  EXPECT_TRUE(attach->state_changing);
  EXPECT_FALSE(attach->read_only);
  // Zero because statement info, the source of the count, was not asked, not because the statement
  // is known to have no parameters.
  EXPECT_EQ(attach->parameter_count, 0u);
  // The ATTACH keyword is enough, so not one question reaches the runtime.
  EXPECT_EQ(target.calls(), 0);

  target.pragma_answer = pragma("journal_mode", true);
  const auto journal = classify_statement_admission(target, "PRAGMA journal_mode=WAL");
  ASSERT_TRUE(journal.has_value());
  EXPECT_TRUE(journal->state_changing);
  EXPECT_EQ(target.pragma_calls, 1);
  EXPECT_EQ(target.info_calls, 0);
}

TEST(ClassifyAdmissionTest, OtherStatementsUseStatementInfo) {
  ScriptedTarget target;
  target.info_answer = StatementInfo{.read_only = true, .parameter_count = 2};
  const auto select = classify_statement_admission(target, "SELECT ?, ?");
  ASSERT_TRUE(select.has_value());
  EXPECT_FALSE(select->state_changing);
  EXPECT_TRUE(select->read_only);
  EXPECT_EQ(select->parameter_count, 2u);

  // A read-only pragma is inspected twice: once here, once by the info rule.
  ScriptedTarget pragma_target;
  pragma_target.pragma_answer = pragma("user_version", false);
  pragma_target.info_answer = StatementInfo{.read_only = true, .parameter_count = 0};
  const auto user_version = classify_statement_admission(pragma_target, "PRAGMA user_version");
  ASSERT_TRUE(user_version.has_value());
  EXPECT_FALSE(user_version->state_changing);
  EXPECT_TRUE(user_version->read_only);
  EXPECT_EQ(pragma_target.pragma_calls, 2);
  EXPECT_EQ(pragma_target.info_calls, 1);

  // An ordinary write is not state_changing in this sense: INSERT is reported through read_only
  // being false and keeps its parameter count, unlike ATTACH and journal_mode above.
  ScriptedTarget insert_target;
  insert_target.info_answer = StatementInfo{.read_only = false, .parameter_count = 1};
  const auto insert = classify_statement_admission(insert_target, "INSERT INTO t VALUES (?)");
  ASSERT_TRUE(insert.has_value());
  EXPECT_FALSE(insert->state_changing);
  EXPECT_FALSE(insert->read_only);
  EXPECT_EQ(insert->parameter_count, 1u);
}

}  // namespace
}  // namespace quorvel::sdk
