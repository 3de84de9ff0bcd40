#include "sdk/sql_classification.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace quorvel::sdk {
namespace {

using namespace std::string_view_literals;

// The characters a run of white space may consist of. A run must start with one
// of these except VT, so a text that begins with VT keeps it.
constexpr bool is_space_run_char(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}
// For example, a tab followed by VT is skipped as one run, but VT followed by a tab is left whole.
constexpr bool is_space_run_start(char c) { return c != '\v' && is_space_run_char(c); }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr bool is_word_byte(char c) {
  // Plain char may be signed, in which case a non-ASCII byte would be negative and the 0x80 test
  // would fail. The bytes of a byte-order mark also count as word bytes, so a leading mark has to
  // be skipped before a word is read.
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte == '$' || byte >= 0x80;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the first argument is folded, so the second must already be lower case or its letters
// cannot match. The size test comes first because std::equal takes no end for the second range and
// would read past a shorter one.
bool equals_ascii_ignoring_case(std::string_view word, std::string_view lower) {
  return word.size() == lower.size() &&
         std::equal(word.begin(), word.end(), lower.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

// Pragmas that only read when given without a value.
constexpr auto kReadOnlyPragmas = std::to_array<std::string_view>({
    "analysis_limit",
    "application_id",
    "auto_vacuum",
    "automatic_index",
    "busy_timeout",
    "cache_size",
    "cache_spill",
    "case_sensitive_like",
    "cell_size_check",
    "checkpoint_fullfsync",
    "collation_list",
    "compile_options",
    "count_changes",
    "data_store_directory",
    "data_version",
    "database_list",
    "default_cache_size",
    "defer_foreign_keys",
    "empty_result_callbacks",
    "encoding",
    "foreign_key_check",
    "foreign_key_list",
    "foreign_keys",
    "freelist_count",
    "full_column_names",
    "fullfsync",
    "function_list",
    "hard_heap_limit",
    "ignore_check_constraints",
    "index_info",
    "index_list",
    "index_xinfo",
    "integrity_check",
    "journal_mode",
    "journal_size_limit",
    "legacy_alter_table",
    "legacy_file_format",
    "lock_proxy_file",
    "locking_mode",
    "max_page_count",
    "mmap_size",
    "module_list",
    "page_count",
    "page_size",
    "parser_trace",
    "pragma_list",
    "query_only",
    "quick_check",
    "read_uncommitted",
    "recursive_triggers",
    "reverse_unordered_selects",
    "schema_version",
    "secure_delete",
    "short_column_names",
    "soft_heap_limit",
    "stats",
    "synchronous",
    "table_info",
    "table_list",
    "table_xinfo",
    "temp_store",
    "temp_store_directory",
    "threads",
    "trusted_schema",
    "user_version",
    "vdbe_addoptrace",
    "vdbe_debug",
    "vdbe_listing",
    "vdbe_trace",
    "wal_autocheckpoint",
    "writable_schema",
});
// The lookup is a binary search, which needs sorted names. An entry put in the wrong place stops
// the build here instead of being missed at run time.
static_assert(std::ranges::is_sorted(kReadOnlyPragmas));

// Pragmas that still only read when given an argument (the argument names a
// table, an index or a limit, not a new setting).
constexpr auto kReadOnlyPragmasWithValue = std::to_array<std::string_view>({
    "foreign_key_check",
    "foreign_key_list",
    "index_info",
    "index_list",
    "index_xinfo",
    "integrity_check",
    "quick_check",
    "table_info",
    "table_list",
    "table_xinfo",
});
static_assert(std::ranges::is_sorted(kReadOnlyPragmasWithValue));

// This list is searched from front to back, so its order is free, but its entries must be lower
// case to match first_keyword.
constexpr auto kTransactionControlKeywords = std::to_array<std::string_view>({
    "begin",
    "commit",
    "end",
    "release",
    "rollback",
    "savepoint",
});

}  // namespace

std::string_view skip_sql_trivia(std::string_view text) {
  while (!text.empty()) {
    if (is_space_run_start(text.front())) {
      const auto end = std::find_if_not(text.begin(), text.end(), is_space_run_char);
      text.remove_prefix(static_cast<std::size_t>(end - text.begin()));
      continue;
    }
    if (text.starts_with(kByteOrderMark)) {
      text.remove_prefix(kByteOrderMark.size());
      continue;
    }
    if (text.size() == 1) break;
    if (text.starts_with("--")) {
      // The line feed itself stays, for the white-space step to remove.
      const auto line_end = text.find('\n', 2);
      if (line_end == std::string_view::npos) return {};
      text.remove_prefix(line_end);
      continue;
    }
    if (text.starts_with("/*") && text.size() > 2) {
      const auto comment_end = text.find("*/", 2);
      if (comment_end == std::string_view::npos) return {};
      text.remove_prefix(comment_end + 2);
      continue;
    }
    break;
  }
  return text;
}

std::string_view skip_sql_trivia_and_semicolons(std::string_view text) {
  text = skip_sql_trivia(text);
  while (text.starts_with(';')) {
    text.remove_prefix(1);
    text = skip_sql_trivia(text);
  }
  return text;
}

// A text that starts with another byte, such as "(", gives an empty word and the whole text as the
// rest. A digit may start a word.
LeadingWord leading_word(std::string_view text) {
  const auto end = std::find_if_not(text.begin(), text.end(), is_word_byte);
  const auto length = static_cast<std::size_t>(end - text.begin());
  return {text.substr(0, length), text.substr(length)};
}

std::string first_keyword(std::string_view text) {
  return ascii_lowered(leading_word(skip_sql_trivia_and_semicolons(text)).word);
}

// A lone EXPLAIN gives a present but empty view, so callers must test for presence and not for
// emptiness.
std::optional<std::string_view> explained_statement(std::string_view text) {
  const auto explain = leading_word(skip_sql_trivia_and_semicolons(text));
  if (!equals_ascii_ignoring_case(explain.word, "explain")) return std::nullopt;
  const auto after_explain = skip_sql_trivia(explain.rest);
  const auto query = leading_word(after_explain);
  if (equals_ascii_ignoring_case(query.word, "query")) {
    const auto plan = leading_word(skip_sql_trivia(query.rest));
    // QUERY is dropped only when PLAN follows it. "EXPLAIN QUERY PLAN SELECT 1" gives "SELECT 1",
    // while "EXPLAIN QUERY x" falls through and gives "QUERY x".
    if (equals_ascii_ignoring_case(plan.word, "plan")) return skip_sql_trivia(plan.rest);
  }
  return after_explain;
}

std::expected<void, SdkError> refuse_transaction_control(std::string_view text) {
  // An explained COMMIT passes, because its first keyword is "explain".
  const auto keyword = first_keyword(text);
  if (std::ranges::find(kTransactionControlKeywords, keyword) == kTransactionControlKeywords.end()) return {};
  return std::unexpected(transaction_control_sql_error());
}

bool is_state_changing_statement(std::string_view text, const std::optional<StatementPragma>& pragma) {
  if (explained_statement(text).has_value()) return false;
  const auto keyword = first_keyword(text);
  if (keyword == "attach" || keyword == "detach") return true;
  if (keyword != "pragma") return false;
  if (!pragma.has_value()) return true;
  const auto name = ascii_lowered(pragma->name);
  const auto& read_only = pragma->has_value ? std::span<const std::string_view>(kReadOnlyPragmasWithValue)
                                            : std::span<const std::string_view>(kReadOnlyPragmas);
  return !std::ranges::binary_search(read_only, std::string_view(name));
}

}  // namespace quorvel::sdk
