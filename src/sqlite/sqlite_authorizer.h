// The SQLite authorizer of an owned connection and the state it keeps.
//
// SQLite calls `authorizer_trampoline` once per action while it prepares a
// statement. The authorizer refuses what the single-main-database profile forbids
// (ATTACH, DETACH, the library-owned pragmas), keeps exact-revision sessions and
// connection initializers from writing the main database, records the connection
// settings that replay can reproduce (canonical context pragma texts) and the reason
// when a statement changes the connection context in a way replay cannot reproduce,
// notes the statement's first write target for the insert-rowid probe, and finally
// asks an optional application authorizer.
//
// One `SqliteAuthorizerState` per connection, owned by the `SqliteConnection` in a
// heap object of its own whose address is SQLite's user data for the authorizer. It
// is touched only on the connection's owner thread (SQLite calls the trampoline
// inside the owner's own sqlite3_prepare_v2); it holds no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

struct sqlite3;

namespace quorvel::sqlite {

class SqliteConnection;

// One replayable connection-setting change. The key is the lower-cased schema
// name (empty when the PRAGMA names none), a dot and the lower-cased pragma name;
// the text is the canonical context pragma text replay executes.
struct SettingChange {
  std::string key;
  std::string text;
  bool operator==(const SettingChange&) const = default;
};

// What the application authorizer is asked. Texts are SQLite's, absent ones empty,
// invalid UTF-8 replaced by U+FFFD.
struct AuthorizerRequest {
  std::int32_t action = 0;
  std::string first_detail;
  std::string second_detail;
  std::string schema;
  std::string trigger;
};

// The application's authorizer: answers SQLite's code (0 allow, 1 deny, 2 ignore).
// An exception leaving it is caught at the trampoline and refuses the action.
using ApplicationAuthorizer = std::function<std::uint8_t(const AuthorizerRequest&)>;

// The first PRAGMA seen in probe mode: its name as written and whether it has a value.
struct ProbeRecord {
  std::string name;
  bool has_value = false;
  bool operator==(const ProbeRecord&) const = default;
};

// The first DELETE, INSERT or UPDATE request of a statement.
struct WriteTarget {
  std::string schema;
  std::string table;
  std::int32_t action = 0;
  bool operator==(const WriteTarget&) const = default;
};

// SQLite's authorizer action codes used here.
inline constexpr std::int32_t kAuthDelete = 9;
inline constexpr std::int32_t kAuthInsert = 18;
inline constexpr std::int32_t kAuthPragma = 19;
inline constexpr std::int32_t kAuthUpdate = 23;
inline constexpr std::int32_t kAuthAttach = 24;
inline constexpr std::int32_t kAuthDetach = 25;
inline constexpr std::int32_t kAuthAlterTable = 26;

struct SqliteAuthorizerState {
  // The committed setting changes: one entry per key, latest change last.
  std::vector<SettingChange> setting_changes;
  // Recorded during the current preparation; committed or discarded after it.
  std::vector<SettingChange> pending_setting_changes;
  // The reason of the latest refusal; cleared before each preparation.
  std::optional<base::RuntimeError> refusal;
  // Why the statement changes the connection context beyond replay.
  std::optional<std::string> pending_context_change_reason;
  // The first PRAGMA seen in probe mode.
  std::optional<ProbeRecord> probe_record;
  // The statement's first write request; cleared before each preparation.
  std::optional<WriteTarget> first_write_target;
  // Absent when empty.
  ApplicationAuthorizer application_authorizer;
  // The connection's handle, used to ask whether a transaction is open.
  sqlite3* handle = nullptr;
  // A connection initializer or a replay of saved settings is running.
  bool initializer = false;
  // The session is pinned to an exact revision and may not write the main database.
  bool exact_revision = false;
  // The current statement changed the connection context (replayable or not).
  bool context_changed = false;
  // The TEMP database was already open when the current statement began.
  bool temp_open_before = false;
  // Probe mode of the statement pragma probe: record the first PRAGMA, refuse all.
  bool probe = false;
  // Cleared before a preparation. `statement_cacheable` is set by the first action
  // that reads, writes rows or calls a function; `statement_uncacheable` by any
  // other action or an answer other than allow. A statement prepared with the
  // first and without the second may be cached with its first write target as its
  // whole verdict (a preparation SQLite ran without this authorizer has neither).
  bool statement_cacheable = false;
  bool statement_uncacheable = false;
  // Set when a preparation sees an action that may change the schema or what
  // SQLite compiles (anything but reading, writing rows, functions, transactions
  // and savepoints); the connection then drops its cached statements.
  bool schema_may_change = false;
  // Set while a cached statement steps. SQLite calls the authorizer then only to
  // re-prepare the statement after the schema or its environment changed; the
  // authorizer refuses that re-preparation and sets `reprepare_trapped`, so the
  // statement runs nothing and its caller prepares it afresh with a full verdict.
  bool reprepare_guard = false;
  bool reprepare_trapped = false;
};

// SQLite's authorizer callback; `user_data` is the connection's SqliteAuthorizerState.
int authorizer_trampoline(void* user_data, int action, const char* first_detail,
                          const char* second_detail, const char* schema, const char* trigger);

// Whether an action writes the main database. `schema` and `name` are lower-cased;
// `value_length` is the byte length of the pragma's value (0 without one).
bool authorizer_writes_main_database(std::int32_t action, std::string_view schema,
                                     std::string_view name, std::size_t value_length);

// Samples, at the start of every statement, whether the TEMP database is already
// open, and clears the context-changed flag.
void authorizer_begin_statement(SqliteAuthorizerState& state);

// Whether the statement just run changed the connection context: the context flag,
// or (when TEMP was not open before) the statement opened the TEMP database.
// Clears the context-changed flag.
bool authorizer_take_context_change(SqliteAuthorizerState& state);

// Owner and open checks, then replaces the application authorizer (empty removes
// it), releasing the previous one. The SQLite registration is not touched.
base::Result<> sqlite_connection_set_application_authorizer(SqliteConnection& connection,
                                                           ApplicationAuthorizer authorizer);

// `authorizer_take_context_change` on the connection's authorizer state. No owner
// or open checks: read right after a statement by the code that ran it.
bool sqlite_connection_take_context_change(SqliteConnection& connection);

}  // namespace quorvel::sqlite
