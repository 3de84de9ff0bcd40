// SQL statement classification from the text alone: where the statement starts,
// its first keyword, whether it is an EXPLAIN, whether it is transaction control
// (which query and execute refuse, since transactions belong to the Transaction
// object) and whether it changes connection or database state regardless of what
// SQLite's read-only flag says (ATTACH, DETACH, pragmas that set or change state).
//
// Every function here is pure: it reads only its arguments, scans the text once
// from the front and allocates only the lower-cased keyword or pragma name. Any
// thread may call them. The rule sets that combine these functions with what the
// runtime says about a statement are in sql_classification_rules.h.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/sdk_error.h"
#include "sdk/statement_target.h"

namespace quorvel::sdk {

// The text after its leading trivia: runs of TAB, LF, VT, FF, CR and SPACE that
// start with anything but VT, UTF-8 byte-order marks, "--" line comments and
// "/*" block comments (not nested). A comment without its end swallows the rest;
// a lone "/*" is not a comment. No other white space is skipped.
std::string_view skip_sql_trivia(std::string_view text);

// skip_sql_trivia, then any number of ";" each followed by trivia.
std::string_view skip_sql_trivia_and_semicolons(std::string_view text);

struct LeadingWord {
  std::string_view word;  // possibly empty
  std::string_view rest;  // the text after the word
};

// The longest prefix of ASCII letters, digits, "_", "$" and non-ASCII bytes.
LeadingWord leading_word(std::string_view text);

// The first word after trivia and semicolons, ASCII lower-cased; empty when the
// text has none.
std::string first_keyword(std::string_view text);

// Present exactly when the first keyword is EXPLAIN: the explained text (after
// EXPLAIN, or after EXPLAIN QUERY PLAN), with its leading trivia skipped.
std::optional<std::string_view> explained_statement(std::string_view text);

// Fails with transaction_control_sql when the first keyword is begin, commit,
// end, release, rollback or savepoint.
std::expected<void, SdkError> refuse_transaction_control(std::string_view text);

// Whether the statement changes state even where SQLite calls it read-only:
// ATTACH, DETACH, and every pragma that is not a known read-only one (a pragma
// the runtime could not describe counts as changing). An EXPLAIN never does.
bool is_state_changing_statement(std::string_view text, const std::optional<StatementPragma>& pragma);

}  // namespace quorvel::sdk
