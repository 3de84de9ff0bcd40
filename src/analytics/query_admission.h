// Admission of analytical SQL on a read-only DuckDB handle.
//
// DuckDB's own statement type decides first: SELECT is admitted, EXPLAIN is looked
// at further, every other type is refused. EXPLAIN is admitted unless its text asks
// DuckDB to run the statement it explains (ANALYZE, in the plain form
// "EXPLAIN ANALYZE ..." or as an option "EXPLAIN (..., ANALYZE ...) ..."). The text
// is read by a small tokenizer that follows DuckDB's lexical rules where they
// matter: white space, "--" line comments ending at a line feed or carriage return,
// nested "/* */" block comments, quoted strings and identifiers, E'' strings with
// backslash escapes and dollar-quoted strings. Anything it cannot read is refused,
// and so is an EXPLAIN whose text does not begin with the word explain: the
// tokenizer and DuckDB disagree about that text, so its options cannot be trusted.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::analytics {

// DuckDB's statement type numbers (duckdb_statement_type) that admission knows.
inline constexpr std::int32_t kDuckDbStatementSelect = 1;
inline constexpr std::int32_t kDuckDbStatementExplain = 4;

inline constexpr std::string_view kAdmissionRefusal =
    "query accepts only read-only SQL, and the analytical engine accepts only SELECT and "
    "EXPLAIN; EXPLAIN ANALYZE is refused because it runs the statement it explains";

// True when a statement of `statement_type` with text `sql` may run on a read-only
// analytical handle.
bool admit_read_only_statement(std::int32_t statement_type, std::string_view sql);

// The EXPLAIN part of admission on its own: true when the text, which DuckDB typed
// as EXPLAIN, is admitted.
bool admit_explain_text(std::string_view sql);

}  // namespace quorvel::analytics
