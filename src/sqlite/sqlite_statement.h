// Preparation and inspection of exactly one SQL statement on an owned connection.
//
// `sqlite_connection_prepare_single` is the one routine that prepares statements:
// the text must hold exactly one statement and whatever SQLite leaves unparsed
// behind it may only be whitespace, comments and semicolons. Before it, every
// preparation of application SQL refuses VACUUM by its first keyword. Around it,
// the authorizer's records of the preparation are armed and then committed to the
// connection or discarded. Inspection looks at a statement without stepping it or
// binding values; the pragma probe names the first PRAGMA a text invokes.
//
// The keyword scanner and the blank-tail test are pure functions any thread may
// call. Everything acting on a SqliteConnection runs on its owner thread only; a
// `PreparedStatement` belongs to its caller on that thread until it is finalized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sqlite/sqlite_authorizer.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/statement_cache.h"
#include "values/sql_codec.h"

namespace quorvel::sqlite {

// The longest SQL text a statement may have: SQLite takes the length as an int.
// A longer text fails with kSqlTooLarge (contract_violation) before SQLite sees it.
inline constexpr std::size_t kMaxSqlBytes = 2'147'483'647;
inline constexpr std::string_view kSqlTooLarge = "SQL statement is too large";

// A prepared statement and the handle that prepared it. Owned by the caller until
// finalized with `sqlite_connection_finalize_statement` (or `take`n); one still held
// at destruction is finalized without any bookkeeping, so no path leaks it. A
// cacheable one carries its SQL text and authorizer notes, and the finalize call
// returns it to the connection's statement cache instead.
class PreparedStatement {
 public:
  PreparedStatement() = default;
  PreparedStatement(sqlite3* handle, sqlite3_stmt* statement)
      : handle_(handle), statement_(statement) {}
  // A statement taken from the cache (`from_cache`) or admitted to it on release.
  PreparedStatement(sqlite3* handle, CachedStatement entry, bool from_cache)
      : handle_(handle),
        statement_(std::exchange(entry.statement, nullptr)),
        cache_entry_(std::move(entry)),
        from_cache_(from_cache) {}
  PreparedStatement(PreparedStatement&& other) noexcept;
  PreparedStatement& operator=(PreparedStatement&& other) noexcept;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;
  ~PreparedStatement();

  sqlite3* handle() const { return handle_; }
  sqlite3_stmt* get() const { return statement_; }
  // Gives up ownership; the caller finalizes the returned statement.
  sqlite3_stmt* take();

  bool cacheable() const { return cache_entry_.has_value(); }
  bool from_cache() const { return from_cache_; }
  // Gives up ownership as a cache entry; requires `cacheable()`.
  CachedStatement take_cache_entry();

 private:
  sqlite3* handle_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  // The SQL text and notes the cache keeps; the statement pointer stays null here.
  std::optional<CachedStatement> cache_entry_;
  bool from_cache_ = false;
};

// The next keyword of `sql` from `pos` on, as a view into `sql` (case as written),
// with `pos` moved past it; empty when blanks lead to the end or to a byte that
// starts no word. Skips whitespace runs (not starting with a vertical tab), the
// UTF-8 byte-order mark, block and line comments, and, when `first`, semicolons.
// Allocates nothing: statement classification runs it for every statement.
std::string_view next_sql_keyword(std::string_view sql, std::size_t& pos, bool first);

// Up to `n` leading keywords of `sql`, ASCII letters upper-cased. Skips whitespace
// runs (not starting with a vertical tab), the UTF-8 byte-order mark, block and
// line comments, and semicolons until the first keyword; stops at any other byte.
std::vector<std::string> leading_keywords(std::string_view sql, std::size_t n);

// True when `text` holds only whitespace, byte-order marks, comments and semicolons.
// An unterminated block comment consumes the rest; a final bare "/*" does not.
bool sql_tail_is_blank(std::string_view text);

// contract_violation "VACUUM is outside the single-main-database profile" when the
// first keyword is VACUUM (any case).
base::Result<> refuse_vacuum(std::string_view sql);

// Moves the authorizer's pending setting changes and pending context-change reason
// to the connection when the preparation succeeded; discards them otherwise.
// SQLite applies some pragmas (flags, cache sizes) while preparing them, so a
// successful preparation commits even when its text is refused afterwards.
void commit_authorizer_observations(SqliteConnection& connection, bool prepared_ok);

// Overwrites the connection's observation with the record of one call: `phase`,
// the codes when `result` is neither 0, 100 nor 101 (the handle's extended code),
// the statement read-only state, `step_entered` and the transaction state now.
void record_observation(SqliteConnection& connection, ExecutionPhase phase, int result,
                        bool step_entered);

// Prepares exactly one statement. The caller has done the owner and open checks.
// Writes the observation of the Prepare phase. A preparation that may change the
// schema drops the connection's cached statements.
base::Result<PreparedStatement> sqlite_connection_prepare_single(SqliteConnection& connection,
                                                                 std::string_view sql);

// `sqlite_connection_prepare_single` through the connection's statement cache: a
// cached statement for exactly `sql` is taken out of the cache, with the same
// bookkeeping a fresh preparation leaves (authorizer notes restored, no refusal,
// the Prepare observation); otherwise the text is prepared and the statement is
// marked cacheable when its preparation left nothing but a first write target.
// Only the authorizer's notes make a statement cacheable, so without it nothing
// is cached. The cache is bypassed while an application authorizer or a
// connection initializer is active, since either may change the verdict.
base::Result<PreparedStatement> sqlite_connection_prepare_cached(SqliteConnection& connection,
                                                                 std::string_view sql);

struct StatementInspection {
  std::uint32_t parameter_count = 0;
  bool readonly = false;
  // The result column names (only when asked for) and no rows.
  values::SqlRows columns;
  bool operator==(const StatementInspection&) const = default;
};

// Prepares (never steps, never binds) and reports the parameter count, the
// read-only flag and, when `with_columns`, the result column names.
base::Result<StatementInspection> sqlite_connection_inspect_statement(SqliteConnection& connection,
                                                                      std::string_view sql,
                                                                      bool with_columns);
// Parameter count and read-only flag, no columns.
base::Result<StatementInspection> sqlite_connection_statement_info(SqliteConnection& connection,
                                                                   std::string_view sql);
base::Result<bool> sqlite_connection_statement_readonly(SqliteConnection& connection,
                                                        std::string_view sql);
// Everything, with columns.
base::Result<StatementInspection> sqlite_connection_statement_metadata(SqliteConnection& connection,
                                                                       std::string_view sql);

// The first PRAGMA a statement invokes: its name as written and whether it is
// given a value.
struct StatementPragma {
  std::string name;
  bool has_value = false;
  bool operator==(const StatementPragma&) const = default;
};

// Prepares the first statement of `sql` with the authorizer in probe mode (every
// action refused, nothing executed) and answers the first PRAGMA it saw, if any.
base::Result<std::optional<StatementPragma>> sqlite_connection_statement_pragma(
    SqliteConnection& connection, std::string_view sql);

// A copy of the connection's committed setting changes; no checks.
std::vector<SettingChange> sqlite_connection_setting_changes(const SqliteConnection& connection);

}  // namespace quorvel::sqlite
