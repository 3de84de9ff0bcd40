// Preparation and inspection of exactly one statement; see sqlite_statement.h.
#include "sqlite/sqlite_statement.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_errors.h"
#include "sqlite/sqlite_execution.h"
#include "sqlite/sqlite_values.h"
#include "sqlite3.h"

namespace quorvel::sqlite {
namespace {

// The bound checked in `check_sql_text` must equal the largest int, because both preparation
// routines cast the text's size to int for `sqlite3_prepare_v2`; a larger bound would let that
// cast overflow.
static_assert(kMaxSqlBytes == std::numeric_limits<int>::max());

// A vertical tab is missing here on purpose: like SQLite's own tokenizer, the scanner lets it
// continue a run but not start one. Text that begins with a vertical tab is therefore not blank,
// while a space followed by one is.
bool starts_whitespace_run(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool continues_whitespace_run(unsigned char c) { return starts_whitespace_run(c) || c == '\v'; }

// Bytes from 0x80 up count as word bytes, so a word runs on through non-ASCII text, and a
// byte-order mark must be skipped before the word scan starts. Digits and `$` count too, which
// makes `VACUUM1` a different word from `VACUUM`.
bool is_word_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
         c == '_' || c >= 0x80;
}

// Skips one whitespace run, byte-order mark, block comment or line comment at
// `pos`. Returns false (and leaves `pos`) when none starts there.
bool skip_one_blank(std::string_view sql, std::size_t& pos) {
  const std::size_t length = sql.size();
  if (pos >= length) return false;
  const auto c = static_cast<unsigned char>(sql[pos]);
  if (starts_whitespace_run(c)) {
    ++pos;
    while (pos < length && continues_whitespace_run(static_cast<unsigned char>(sql[pos]))) ++pos;
    return true;
  }
  // Accepted at any position between tokens, not only at the start of the text.
  if (length - pos >= 3 && sql.substr(pos, 3) == "\xEF\xBB\xBF") {
    pos += 3;
    return true;
  }
  // A block comment needs at least one byte after its opening pair.
  if (c == '/' && length - pos >= 3 && sql[pos + 1] == '*') {
    const std::size_t close = sql.find("*/", pos + 2);
    pos = close == std::string_view::npos ? length : close + 2;
    return true;
  }
  if (c == '-' && length - pos >= 2 && sql[pos + 1] == '-') {
    const std::size_t newline = sql.find('\n', pos + 2);
    // `pos` stops on the newline, not after it; the next call takes the newline as a whitespace
    // run. For "-- x\nSELECT" it becomes 4. At least the two dashes are consumed, so a caller's
    // loop always advances.
    pos = newline == std::string_view::npos ? length : newline;
    return true;
  }
  return false;
}

// The NUL and length checks every preparation makes before SQLite sees the text.
base::Result<> check_sql_text(std::string_view sql) {
  // SQLite stops reading at the first NUL even when it is given a longer length, so whatever
  // followed would never be compiled.
  if (sql.find('\0') != std::string_view::npos) {
    return base::fail(base::ErrorKind::ContractViolation, "SQL must not contain an embedded NUL byte");
  }
  if (sql.size() > kMaxSqlBytes) {
    return base::fail(base::ErrorKind::ContractViolation, std::string(kSqlTooLarge));
  }
  return {};
}

// Whether byte offset `offset` falls inside a valid multi-byte UTF-8 character of
// `text` (after its first byte). Bytes that are not valid UTF-8 have no inside.
bool inside_utf8_character(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset >= text.size()) return false;
  const base::ByteView bytes = base::as_bytes(text);
  // A UTF-8 character has at most four bytes, so its first byte lies at most three before
  // `offset`.
  const std::size_t lowest = offset >= 3 ? offset - 3 : 0;
  // The decrement happens in the test, so the body first sees `offset - 1` and last sees `lowest`.
  // For the bytes 61 C3 A9 and offset 2, it looks at C3 (start 1, length 2); 1 + 2 > 2, so the
  // offset is inside. For offset 1 it looks at 61, and 0 + 1 > 1 fails.
  for (std::size_t start = offset; start-- > lowest;) {
    const std::uint8_t b = bytes[start];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = base::utf8_sequence_length(bytes, start);
    return length != 0 && start + length > offset;
  }
  return false;
}

// The result code is dropped: `sqlite3_finalize` repeats the error of the statement's last
// evaluation, and the destructor and move assignment have no way to report it.
void finalize_quietly(sqlite3_stmt* statement) {
  if (statement != nullptr) sqlite3_finalize(statement);
}

}  // namespace

// Each member is exchanged, not just moved: a moved-from optional stays engaged, so `other` would
// still claim to be cacheable without holding a statement.
PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      cache_entry_(std::exchange(other.cache_entry_, std::nullopt)),
      from_cache_(std::exchange(other.from_cache_, false)) {}

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far has to go first, since overwriting the pointer would leak it. The
    // self-assignment test above keeps this from finalizing the very statement being moved.
    finalize_quietly(statement_);
    handle_ = std::exchange(other.handle_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    cache_entry_ = std::exchange(other.cache_entry_, std::nullopt);
    from_cache_ = std::exchange(other.from_cache_, false);
  }
  return *this;
}

PreparedStatement::~PreparedStatement() { finalize_quietly(statement_); }

// The null left behind keeps the destructor from finalizing the statement a second time. A cache
// entry, if present, stays, so `cacheable()` does not change.
sqlite3_stmt* PreparedStatement::take() { return std::exchange(statement_, nullptr); }

// The optional is dereferenced unchecked, hence the precondition. The stored entry has a null
// statement pointer, so the live one is put in here; afterwards this object holds neither a
// statement nor an entry.
CachedStatement PreparedStatement::take_cache_entry() {
  CachedStatement entry = std::move(*cache_entry_);
  cache_entry_.reset();
  entry.statement = take();
  return entry;
}

std::string_view next_sql_keyword(std::string_view sql, std::size_t& pos, bool first) {
  for (;;) {
    if (skip_one_blank(sql, pos)) continue;
    if (first && pos < sql.size() && sql[pos] == ';') {
      ++pos;
      continue;
    }
    break;
  }
  const std::size_t start = pos;
  while (pos < sql.size() && is_word_byte(static_cast<unsigned char>(sql[pos]))) ++pos;
  return sql.substr(start, pos - start);
}

std::vector<std::string> leading_keywords(std::string_view sql, std::size_t n) {
  std::vector<std::string> keywords;
  std::size_t pos = 0;
  while (keywords.size() < n) {
    // Semicolons are skipped only while no keyword has been found, so words of a following
    // statement are not collected. "; begin immediate; select" with `n` = 3 gives BEGIN and
    // IMMEDIATE.
    const std::string_view word = next_sql_keyword(sql, pos, keywords.empty());
    if (word.empty()) break;
    std::string keyword(word);
    for (char& c : keyword) {
      // Converts ASCII only and ignores the locale, so bytes of non-ASCII words pass unchanged.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    keywords.push_back(std::move(keyword));
  }
  return keywords;
}

bool sql_tail_is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (skip_one_blank(text, pos)) continue;
    // Unlike the keyword scan, semicolons are accepted anywhere. " ; -- done" is blank, "; SELECT
    // 1" is not.
    if (text[pos] == ';') {
      ++pos;
      continue;
    }
    return false;
  }
  return true;
}

base::Result<> refuse_vacuum(std::string_view sql) {
  std::size_t pos = 0;
  const std::string_view keyword = next_sql_keyword(sql, pos, true);
  constexpr std::string_view kVacuum = "VACUUM";
  // The sizes must be compared first: `std::equal` gets no end for the second range and would read
  // past `kVacuum` for a longer word.
  const bool vacuum = keyword.size() == kVacuum.size() &&
                      std::equal(keyword.begin(), keyword.end(), kVacuum.begin(), [](char a, char b) {
                        return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
                      });
  if (vacuum) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "VACUUM is outside the single-main-database profile");
  }
  return {};
}

void commit_authorizer_observations(SqliteConnection& connection, bool prepared_ok) {
  SqliteAuthorizerState& authorizer = connection.authorizer();
  // Both pending notes are emptied before the outcome is looked at, so nothing carries over to the
  // next preparation. Callers also pass false simply to discard leftovers.
  std::vector<SettingChange> pending = std::exchange(authorizer.pending_setting_changes, {});
  std::optional<std::string> reason = std::exchange(authorizer.pending_context_change_reason, {});
  if (!prepared_ok) return;
  for (SettingChange& change : pending) {
    // Keeps one entry per key, with the latest change at the end: after changes to A, B and A
    // again, the list holds B, then the new A.
    std::erase_if(authorizer.setting_changes,
                  [&](const SettingChange& existing) { return existing.key == change.key; });
    authorizer.setting_changes.push_back(std::move(change));
  }
  auto& stored = connection.statement().context_change_reason;
  // The first reason wins; a later one is dropped while one is stored.
  if (reason && !stored) stored = std::move(reason);
}

void record_observation(SqliteConnection& connection, ExecutionPhase phase, int result,
                        bool step_entered) {
  sqlite3* handle = connection.handle();
  SqliteStatementState& state = connection.statement();
  ExecutionObservation observation;
  observation.phase = phase;
  if (result != SQLITE_OK && result != SQLITE_ROW && result != SQLITE_DONE) {
    // The extended code belongs to the handle's most recent call, so this has to run before
    // another SQLite call replaces it. The primary code is its low byte: 787 (foreign key
    // constraint) gives 19.
    observation.extended = sqlite3_extended_errcode(handle);
    observation.primary = observation.extended & 0xFF;
  }
  // Copied from the statement state, not asked of SQLite, so callers must reset or set it
  // beforehand.
  observation.readonly = state.readonly;
  observation.step_entered = step_entered;
  observation.in_transaction = sqlite3_get_autocommit(handle) == 0;
  state.observation = observation;
}

base::Result<PreparedStatement> sqlite_connection_prepare_single(SqliteConnection& connection,
                                                                 std::string_view sql) {
  QV_TRY(check_sql_text(sql));
  const std::string text(sql);  // NUL-terminated copy
  sqlite3* handle = connection.handle();
  SqliteAuthorizerState& authorizer = connection.authorizer();
  // These notes are read again after `sqlite3_prepare_v2`, so they must be cleared first;
  // otherwise a refusal or write target of an earlier statement would be taken for this one's.
  authorizer.refusal.reset();
  authorizer.first_write_target.reset();
  commit_authorizer_observations(connection, false);
  authorizer.statement_cacheable = false;
  authorizer.statement_uncacheable = false;
  authorizer.schema_may_change = false;

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(handle, text.data(), static_cast<int>(text.size()), &raw, &tail);
  // Takes ownership at once, so that every early return below finalizes the statement.
  PreparedStatement statement(handle, raw);
  // Tested before `rc`, so a failed preparation that raised the flag empties the cache too.
  if (authorizer.schema_may_change) connection.statement_cache().clear();
  // SQLite applies flag pragmas and cache sizes while it prepares them, so a
  // successful preparation commits the authorizer's notes even when the text is
  // refused below for what follows the statement.
  commit_authorizer_observations(connection, rc == SQLITE_OK);
  record_observation(connection, ExecutionPhase::Prepare, rc, false);
  if (rc != SQLITE_OK) {
    // A refusal recorded by the authorizer says more than SQLite's own authorization error, so it
    // takes precedence.
    if (authorizer.refusal) return base::fail(*authorizer.refusal);
    return base::fail(runtime_error_from_sqlite(handle, "prepare SQLite statement", rc));
  }
  // SQLite reports success with no statement when the text holds nothing to compile, such as only
  // a comment.
  if (raw == nullptr) {
    return base::fail(base::ErrorKind::ContractViolation, "execute requires exactly one SQL statement");
  }
  // Any failure below finalizes the statement as `statement` goes out of scope.
  if (tail == nullptr) {
    return base::fail(base::ErrorKind::InternalFailure, "SQLite returned a null SQL tail");
  }
  const char* begin = text.data();
  const char* end = begin + text.size();
  // `std::less` orders any two pointers, whereas the built-in `<` is unspecified for pointers into
  // different objects. Both bounds must hold before the subtractions below are valid.
  if (std::less<const char*>()(tail, begin)) {
    return base::fail(base::ErrorKind::InternalFailure, "SQLite returned an invalid SQL tail");
  }
  if (std::less<const char*>()(end, tail) ||
      inside_utf8_character(text, static_cast<std::size_t>(tail - begin))) {
    return base::fail(base::ErrorKind::InternalFailure, "SQLite returned an out-of-range SQL tail");
  }
  // SQLite compiles only the first statement, so a second one shows up just here: "SELECT 1; --
  // done" passes, "SELECT 1; SELECT 2" is refused.
  if (!sql_tail_is_blank(std::string_view(tail, static_cast<std::size_t>(end - tail)))) {
    return base::fail(base::ErrorKind::ContractViolation, "execute accepts exactly one SQL statement");
  }
  return statement;
}

base::Result<PreparedStatement> sqlite_connection_prepare_cached(SqliteConnection& connection,
                                                                 std::string_view sql) {
  SqliteAuthorizerState& authorizer = connection.authorizer();
  const bool usable = !authorizer.application_authorizer && !authorizer.initializer;
  if (usable) {
    if (std::optional<CachedStatement> entry = connection.statement_cache().take(sql)) {
      authorizer.refusal.reset();
      // Copied before the entry is moved into the result below. It restores what the authorizer
      // noted when the text was first prepared, since a cache hit runs no preparation.
      authorizer.first_write_target = entry->first_write_target;
      commit_authorizer_observations(connection, false);
      record_observation(connection, ExecutionPhase::Prepare, SQLITE_OK, false);
      return PreparedStatement(connection.handle(), std::move(*entry), true);
    }
  }
  QV_ASSIGN_OR_RETURN(PreparedStatement statement, sqlite_connection_prepare_single(connection, sql));
  // An uncacheable mark overrides a cacheable one. The statement is then returned without an
  // entry.
  if (!usable || !authorizer.statement_cacheable || authorizer.statement_uncacheable) return statement;
  // Rebuilds the result with its SQL text and write target, which a later hit needs. `take` leaves
  // the local `statement` empty, so its destructor does not finalize the one handed over.
  return PreparedStatement(connection.handle(),
                           CachedStatement{std::string(sql), statement.take(), authorizer.first_write_target},
                           false);
}

base::Result<StatementInspection> sqlite_connection_inspect_statement(SqliteConnection& connection,
                                                                      std::string_view sql,
                                                                      bool with_columns) {
  QV_TRY(connection.check_owner_and_open());
  SqliteStatementState& state = connection.statement();
  // Must precede `record_observation`, which copies this value; otherwise the previous statement's
  // read-only state would appear in the new observation.
  state.readonly.reset();
  state.failure_texts = {};
  authorizer_begin_statement(connection.authorizer());
  // Written before the VACUUM check so that a text refused there does not leave the previous
  // statement's observation in place.
  record_observation(connection, ExecutionPhase::Prepare, SQLITE_OK, false);

  QV_TRY(refuse_vacuum(sql));
  QV_ASSIGN_OR_RETURN(PreparedStatement statement, sqlite_connection_prepare_single(connection, sql));
  StatementInspection inspection;
  inspection.readonly = sqlite3_stmt_readonly(statement.get()) != 0;
  const int count = sqlite3_bind_parameter_count(statement.get());
  if (count < 0) {
    // Finalized on return; this failure is the result.
    (void)sqlite_connection_finalize_statement(connection, statement);
    return base::fail(base::ErrorKind::InternalFailure, "SQLite returned a negative parameter count");
  }
  inspection.parameter_count = static_cast<std::uint32_t>(count);
  // Starts as an empty success, so the check after finalizing passes when no columns were asked
  // for.
  base::Result<std::vector<std::string>> columns = std::vector<std::string>{};
  if (with_columns) columns = statement_column_names(statement.get());
  // A column-name failure is held back until the statement has been finalized through the
  // connection. If finalizing fails as well, that failure is the one returned.
  QV_TRY(sqlite_connection_finalize_statement(connection, statement));
  if (!columns) return base::fail(std::move(columns).error());
  inspection.columns.columns = std::move(*columns);
  return inspection;
}

base::Result<StatementInspection> sqlite_connection_statement_info(SqliteConnection& connection,
                                                                   std::string_view sql) {
  return sqlite_connection_inspect_statement(connection, sql, false);
}

base::Result<bool> sqlite_connection_statement_readonly(SqliteConnection& connection,
                                                        std::string_view sql) {
  QV_ASSIGN_OR_RETURN(StatementInspection inspection,
                      sqlite_connection_inspect_statement(connection, sql, false));
  return inspection.readonly;
}

base::Result<StatementInspection> sqlite_connection_statement_metadata(SqliteConnection& connection,
                                                                       std::string_view sql) {
  return sqlite_connection_inspect_statement(connection, sql, true);
}

base::Result<std::optional<StatementPragma>> sqlite_connection_statement_pragma(
    SqliteConnection& connection, std::string_view sql) {
  QV_TRY(connection.check_owner_and_open());
  QV_TRY(refuse_vacuum(sql));
  QV_TRY(check_sql_text(sql));
  const std::string text(sql);
  sqlite3* handle = connection.handle();
  SqliteAuthorizerState& authorizer = connection.authorizer();
  // Probe mode must cover this one preparation only, so nothing between setting and clearing the
  // flag may return early.
  authorizer.probe = true;
  authorizer.probe_record.reset();
  authorizer.refusal.reset();
  sqlite3_stmt* raw = nullptr;
  // No tail is requested: text after the first statement is neither examined nor refused here,
  // unlike in `sqlite_connection_prepare_single`.
  const int rc = sqlite3_prepare_v2(handle, text.data(), static_cast<int>(text.size()), &raw, nullptr);
  authorizer.probe = false;
  // A refusal met while probing is expected and must not be left for later code to read as a real
  // one.
  authorizer.refusal.reset();
  std::optional<ProbeRecord> record = std::exchange(authorizer.probe_record, std::nullopt);
  // Nothing is executed: the statement, if any, is only finalized.
  finalize_quietly(raw);
  std::optional<StatementPragma> answer;
  if (record) answer = StatementPragma{std::move(record->name), record->has_value};
  if ((rc & 0xFF) == SQLITE_AUTH) return answer;
  if (rc != SQLITE_OK) {
    // The handle still holds the preparation's error: SQLite yields a null statement on failure,
    // so the finalize above made no call.
    return base::fail(runtime_error_from_sqlite(handle, "prepare SQLite statement", rc));
  }
  if (raw == nullptr) {
    return base::fail(base::ErrorKind::ContractViolation, "execute requires exactly one SQL statement");
  }
  return answer;
}

std::vector<SettingChange> sqlite_connection_setting_changes(const SqliteConnection& connection) {
  // The cast only gets past the non-const accessor; the list is read and returned by value.
  return const_cast<SqliteConnection&>(connection).authorizer().setting_changes;
}

}  // namespace quorvel::sqlite
