#include "sdk/sql_classification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/sql_classification_test_support.h"

namespace quorvel::sdk {
namespace {

using namespace std::string_literals;
using test::pragma;

// ---------------------------------------------------------------------------
// Trivia, leading word and first keyword

TEST(SqlTriviaTest, SkipsWhiteSpaceCommentsAndByteOrderMarks) {
  // `rest` is the suffix left once leading trivia is gone. Where it equals `text`, nothing at the
  // front counted as trivia.
  struct Case {
    std::string text;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"select 1", "select 1"},
      {" \t\r\n\fselect", "select"},
      {" \vselect", "select"},           // VT inside a run that starts with a space
      {"\v select", "\v select"},        // a run never starts with VT
      {"\xEF\xBB\xBFselect", "select"},  // byte-order mark
      {"\xEF\xBB\xBF \xEF\xBB\xBF x", "x"},
      {"\xEF\xBB", "\xEF\xBB"},          // too short for a mark
      {"-- note\nselect", "select"},
      {"-- note without end", ""},
      {"--\n--\nx", "x"},
      {"/* note */select", "select"},
      {"/**/x", "x"},
      {"/* a */ /* b */ -- c\n\tx", "x"},
      {"/* /* nested */ x */", "x */"},  // comments do not nest
      {"/* unterminated", ""},
      {"/*", "/*"},                      // a lone opener is no comment
      {"/*/", ""},                       // "*/" must come after the opener
      {"-", "-"},
      {"/", "/"},
      {"- x", "- x"},
      {";select", ";select"},            // semicolons are not trivia
      {"\xC2\xA0select", "\xC2\xA0select"},  // no non-ASCII white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_sql_trivia(c.text), c.rest) << "text: " << c.text;
  }
}

TEST(SqlTriviaTest, SemicolonsBetweenTrivia) {
  // Trivia and semicolons are skipped in turn until neither is left: two semicolons, the line
  // comment up to its newline, a semicolon, the block comment and one more semicolon. The scan
  // stops at x, so the semicolon behind it stays.
  EXPECT_EQ(skip_sql_trivia_and_semicolons(" ;; -- c\n ; /* d */ ;x;"), "x;");
  EXPECT_EQ(skip_sql_trivia_and_semicolons(";;;"), "");
  // The VT stops the scan at the first byte, so the semicolon behind it is never reached.
  EXPECT_EQ(skip_sql_trivia_and_semicolons("\v;x"), "\v;x");
}

TEST(SqlTriviaTest, LeadingWord) {
  struct Case {
    std::string text;
    std::string word;
    std::string rest;
  };
  // In each row `word` and `rest` joined give `text` again, so nothing is dropped between them.
  // Bytes above ASCII count as word bytes, while quotes and brackets do not: a quoted "begin"
  // gives an empty word and cannot pass for the keyword.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"select 1", "select", " 1"},
      {"abc(def", "abc", "(def"},
      {"_a$1 x", "_a$1", " x"},
      {"\xC3\xA9t\xC3\xA9;", "\xC3\xA9t\xC3\xA9", ";"},
      {"\"begin\"", "", "\"begin\""},
      {"[x]", "", "[x]"},
      {"a-b", "a", "-b"},
  };
  for (const auto& c : cases) {
    const auto result = leading_word(c.text);
    EXPECT_EQ(result.word, c.word) << "text: " << c.text;
    EXPECT_EQ(result.rest, c.rest) << "text: " << c.text;
  }
}

TEST(SqlTriviaTest, FirstKeyword) {
  struct Case {
    std::string text;
    std::string keyword;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"SeLeCt * from t", "select"},
      {"  --c\n;;BEGIN", "begin"},
      {"-- only a comment", ""},
      {"\v BEGIN", ""},
      {" \vBEGIN", "begin"},
      {"\xEF\xBB\xBFINSERT INTO t VALUES (1)", "insert"},
      {"/*", ""},
      {";", ""},
      {"\xC3\x89TAT", "\xC3\x89tat"},  // only ASCII capitals are lowered
      {"with x as (select 1) select * from x", "with"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_keyword(c.text), c.keyword) << "text: " << c.text;
  }
}

// Every text of up to four characters from the bytes that matter to the scanner:
// the result is always a suffix of the text, a second scan changes nothing, the
// keyword is made of word bytes only, and nothing reads outside the text.
TEST(SqlTriviaTest, ExhaustiveShortTexts) {
  // Twelve bytes, so the loops below build 1 + 12 + 144 + 1728 + 20736 = 22621 texts. The three
  // bytes of the byte-order mark are separate letters here, which also yields cut-off and shuffled
  // marks.
  const std::string alphabet = " \v\n-/*;aB\xEF\xBB\xBF";
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const auto& text : texts) {
      // Extends only the texts of the previous round; without this the shorter ones would be
      // extended again and give duplicates. New texts go to `longer` first, because appending to
      // `texts` inside the loop over it would invalidate the iterators.
      if (static_cast<int>(text.size()) != length - 1) continue;
      for (const char c : alphabet) longer.push_back(text + c);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const auto& text : texts) {
    const std::string_view view(text);
    const auto rest = skip_sql_trivia(view);
    ASSERT_TRUE(view.ends_with(rest)) << "text of " << text.size() << " bytes";
    ASSERT_EQ(skip_sql_trivia(rest), rest);
    const auto after_semicolons = skip_sql_trivia_and_semicolons(view);
    // Skipping semicolons as well can only move further into the text than skipping trivia alone,
    // so this result must be a suffix of the other.
    ASSERT_TRUE(rest.ends_with(after_semicolons));
    ASSERT_FALSE(after_semicolons.starts_with(';'));
    const auto keyword = first_keyword(view);
    // Reading the keyword again as a leading word must return it whole, which fails as soon as it
    // holds a byte that is not a word byte. An empty keyword passes as 0 == 0.
    ASSERT_EQ(leading_word(keyword).word.size(), keyword.size());
    // B is the one ASCII capital in the alphabet, so its absence shows that the keyword was
    // lowered.
    ASSERT_EQ(keyword.find('B'), std::string::npos);
    (void)explained_statement(view);
    (void)refuse_transaction_control(view);
  }
}

// ---------------------------------------------------------------------------
// EXPLAIN

TEST(ExplainedStatementTest, Table) {
  // `explained` tells two outcomes apart: nullopt means the text does not begin with EXPLAIN, an
  // empty string means that nothing follows it.
  struct Case {
    std::string text;
    std::optional<std::string> explained;
  };
  // QUERY is dropped only together with PLAN as a whole word. In "EXPLAIN QUERY PLANS" the second
  // word does not match, so both words stay in the result.
  const std::vector<Case> cases = {
      {"EXPLAIN DELETE FROM t", "DELETE FROM t"},
      {"explain query plan select 1", "select 1"},
      {"Explain Query Plan\n/* c */ select 1", "select 1"},
      {"  ;explain/*c*/query --x\n plan\tselect", "select"},
      {"EXPLAIN ANALYZE SELECT 1", "ANALYZE SELECT 1"},
      {"EXPLAIN QUERY SELECT 1", "QUERY SELECT 1"},
      {"EXPLAIN QUERY PLANS", "QUERY PLANS"},
      {"EXPLAIN PRAGMA user_version=3", "PRAGMA user_version=3"},
      {"explain", ""},
      {"explain;select 1", ";select 1"},  // semicolons after EXPLAIN are not skipped
      {"EXPLAINX select", std::nullopt},
      {"select explain", std::nullopt},
      {"\v explain select", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto explained = explained_statement(c.text);
    // Stops the test on a mismatch, so that the comparison below dereferences two optionals that
    // both hold a value.
    ASSERT_EQ(explained.has_value(), c.explained.has_value()) << "text: " << c.text;
    if (explained) {
      EXPECT_EQ(*explained, *c.explained) << "text: " << c.text;
    }
  }
}

// ---------------------------------------------------------------------------
// Transaction control

TEST(TransactionControlTest, RefusesTransactionControlKeywords) {
  // Six keywords are refused: begin, commit, end, release, rollback and savepoint. The first
  // keyword decides whatever follows it, so ROLLBACK TO a savepoint is refused like a full
  // rollback. The byte-order mark is a literal of its own because the hex escape would otherwise
  // swallow the "be" of begin.
  const std::vector<std::string> refused = {
      "BEGIN",
      "begin immediate",
      "  --c\n;;BEGIN",
      "--c\n;;BEGIN",
      "/* note */Commit",
      "COMMIT TRANSACTION",
      "end",
      "END TRANSACTION",
      "release sp",
      "ROLLBACK TO sp",
      "savepoint sp",
      " \vBEGIN",
      "\xEF\xBB\xBF" "begin",
      ";;;rollback;",
  };
  for (const auto& text : refused) {
    const auto result = refuse_transaction_control(text);
    // The checks below read error(), which is valid only when the result holds no value.
    ASSERT_FALSE(result.has_value()) << "text: " << text;
    EXPECT_EQ(result.error().code, "transaction_control_sql");
    EXPECT_EQ(result.error().message, "query and execute do not accept transaction-control SQL");
    EXPECT_EQ(result.error().remediation, "Use transaction() so quorvel can manage commit and rollback.");
    EXPECT_EQ(result.error().category, ErrorCategory::Caller);
  }
}

TEST(TransactionControlTest, PassesEverythingElse) {
  // The whole first keyword is compared, so "beginning" passes, and "EXPLAIN BEGIN" passes because
  // its first keyword is explain. An unterminated comment swallows the BEGIN inside it and leaves
  // no keyword at all.
  const std::vector<std::string> passed = {
      "",
      "-- only a comment",
      "\v BEGIN",  // a leading VT is not trimmed, so there is no keyword
      "ABORT",
      "start transaction",
      "beginning",
      "\"begin\"",
      "select 'begin'",
      "/*",
      "/* begin",
      "EXPLAIN BEGIN",
      "\xC2\xA0" "BEGIN",  // non-ASCII white space is part of the word
  };
  for (const auto& text : passed) {
    EXPECT_TRUE(refuse_transaction_control(text).has_value()) << "text: " << text;
  }
}

// ---------------------------------------------------------------------------
// State-changing statements

TEST(StateChangingTest, Table) {
  struct Case {
    std::string text;
    std::optional<StatementPragma> pragma;
    bool state_changing;
  };
  const std::vector<Case> cases = {
      {"select 1", std::nullopt, false},
      {"insert into t values (1)", std::nullopt, false},  // SQLite's flag decides
      {"ATTACH 'other.db' AS other", std::nullopt, true},
      {"/* c */ detach other", std::nullopt, true},
      {"EXPLAIN ATTACH 'x' AS y", std::nullopt, false},
      {"EXPLAIN PRAGMA user_version=3", pragma("user_version", true), false},
      {"EXPLAIN QUERY PLAN PRAGMA journal_mode=WAL", std::nullopt, false},
      {"PRAGMA unknown_thing", std::nullopt, true},  // the runtime could not describe it
      {"PRAGMA table_info(t)", pragma("table_info", true), false},
      {"PRAGMA TABLE_INFO(t)", pragma("TABLE_INFO", true), false},
      {"PRAGMA integrity_check(10)", pragma("integrity_check", true), false},
      {"PRAGMA journal_mode=WAL", pragma("journal_mode", true), true},
      {"PRAGMA user_version=3", pragma("user_version", true), true},
      {"PRAGMA user_version", pragma("user_version", false), false},
      {"pragma main.user_version", pragma("user_version", false), false},
      {"PRAGMA wal_checkpoint", pragma("wal_checkpoint", false), true},
      {"PRAGMA optimize", pragma("optimize", false), true},
      {"PRAGMA shrink_memory", pragma("shrink_memory", false), true},
      {"PRAGMA incremental_vacuum", pragma("incremental_vacuum", false), true},
      {"PRAGMA user_versio", pragma("user_versio", false), true},  // exact names only
      {"PRAGMA x", pragma("user_version ", false), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_state_changing_statement(c.text, c.pragma), c.state_changing) << "text: " << c.text;
  }
}

TEST(StateChangingTest, ReadOnlyPragmasWithoutValue) {
  // The whole read list, grouped by name length.
  const std::vector<std::string> read_only = {
      "stats", "threads", "encoding", "fullfsync", "mmap_size", "page_size",
      "cache_size", "index_info", "index_list", "page_count", "query_only", "table_info",
      "table_list", "temp_store", "vdbe_debug", "vdbe_trace",
      "auto_vacuum", "cache_spill", "index_xinfo", "module_list", "pragma_list",
      "quick_check", "synchronous", "table_xinfo",
      "busy_timeout", "data_version", "foreign_keys", "journal_mode", "locking_mode",
      "parser_trace", "user_version", "vdbe_listing",
      "count_changes", "database_list", "function_list", "secure_delete",
      "analysis_limit", "application_id", "collation_list", "freelist_count",
      "max_page_count", "schema_version", "trusted_schema",
      "automatic_index", "cell_size_check", "compile_options", "hard_heap_limit",
      "integrity_check", "lock_proxy_file", "soft_heap_limit", "vdbe_addoptrace",
      "writable_schema",
      "foreign_key_list", "read_uncommitted",
      "foreign_key_check", "full_column_names",
      "default_cache_size", "defer_foreign_keys", "journal_size_limit", "legacy_alter_table",
      "legacy_file_format", "recursive_triggers", "short_column_names", "wal_autocheckpoint",
      "case_sensitive_like",
      "checkpoint_fullfsync", "data_store_directory", "temp_store_directory",
      "empty_result_callbacks",
      "ignore_check_constraints",
      "reverse_unordered_selects",
  };
  // Catches a name lost from the list above, which the loops could not notice. Adding a name means
  // raising this count too.
  ASSERT_EQ(read_only.size(), 71u);
  for (const auto& name : read_only) {
    EXPECT_FALSE(is_state_changing_statement("PRAGMA " + name, pragma(name, false))) << name;
  }
  // Given a value, only the ten that take a table, index or limit stay read-only.
  const std::vector<std::string> read_only_with_value = {
      "index_info", "index_list", "index_xinfo", "table_info", "table_list",
      "table_xinfo", "quick_check", "integrity_check", "foreign_key_list", "foreign_key_check",
  };
  // Runs over the whole read list rather than just the ten, so the other 61 names are shown to
  // become state-changing once they get a value.
  for (const auto& name : read_only) {
    const bool stays_read_only =
        std::find(read_only_with_value.begin(), read_only_with_value.end(), name) != read_only_with_value.end();
    // For journal_mode `stays_read_only` is false and the expected answer is true; for table_info
    // it is the other way round.
    EXPECT_EQ(is_state_changing_statement("PRAGMA " + name + "=1", pragma(name, true)), !stays_read_only)
        << name;
  }
}

}  // namespace
}  // namespace quorvel::sdk
