// SqliteHookState is what SQLite's commit and rollback hooks of one connection act
// on: the two shared capture signals (commit allowed; transaction rolled back or
// commit refused), the flags that make the commit hook refuse a commit, and the
// application's own commit and rollback hooks with their stored failure.
// InsertRowidProbe watches one statement's top-level INSERT through the update and
// pre-update hooks, so that execution can tell whether the statement inserted a row.
//
// Both live in heap objects owned by their SqliteConnection (SQLite holds raw
// pointers to them) and are touched only on the connection's owner thread, inside
// the owner's own SQLite calls. The signals are atomic because the capture keeps
// shared references to them and reads them from its VFS callbacks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "sqlite3.h"

namespace quorvel::sqlite {

class SqliteConnection;

// A flag shared between a connection's hook state and its capture; it lives as
// long as its last holder. Written with atomic exchange (sequentially consistent).
using SharedSignal = std::shared_ptr<std::atomic<bool>>;
SharedSignal make_shared_signal();

// The application's commit hook: answering true refuses the commit. An exception
// is caught at the hook and reported as "application SQLite commit hook panicked".
using ApplicationCommitHook = std::function<bool()>;
// The application's rollback hook, told about every rollback. An exception is
// caught at the hook and reported as "application SQLite rollback hook panicked".
using ApplicationRollbackHook = std::function<void()>;

struct SqliteHookState {
  // Failure of an application hook during the current statement; while present,
  // every commit is refused.
  std::optional<base::RuntimeError> stored_hook_error;
  // Set when the transaction is being rolled back or a commit was refused.
  SharedSignal rollback_signal = make_shared_signal();
  // Set when the commit hook let SQLite commit.
  SharedSignal commit_signal = make_shared_signal();
  ApplicationCommitHook application_commit_hook;      // empty: absent
  ApplicationRollbackHook application_rollback_hook;  // empty: absent
  // Set by replay for every statement of a recipe but the last: commits are refused.
  bool replay_prefix = false;
  // The capture's rollback-only state, copied in before each captured statement;
  // while set, commits are refused.
  bool rollback_only_mirror = false;
  // Set when a commit was refused because of the replay-prefix flag.
  bool replay_commit_guard = false;
};

// Registered with sqlite3_commit_hook (user data: SqliteHookState*). 0 lets SQLite
// commit; 1 turns the COMMIT into a rollback.
int commit_hook_trampoline(void* user_data);
// Registered with sqlite3_rollback_hook (user data: SqliteHookState*).
void rollback_hook_trampoline(void* user_data);

// Drops the stored hook error (start of every execution and cursor batch).
void clear_stored_hook_error(SqliteHookState& state);
// Per-statement reset done by execution: replay commit guard and both signals false.
void reset_statement_signals(SqliteHookState& state);
// Moves the stored hook error out, leaving none.
std::optional<base::RuntimeError> take_stored_hook_error(SqliteHookState& state);

// Owner and open checks, then replace the application hook (empty removes it) and
// clear the stored hook error. The SQLite registrations are not touched.
base::Result<> sqlite_connection_set_application_commit_hook(SqliteConnection& connection,
                                                             ApplicationCommitHook hook);
base::Result<> sqlite_connection_set_application_rollback_hook(SqliteConnection& connection,
                                                               ApplicationRollbackHook hook);

// Watches one statement's top-level INSERT (reset by execution before each step loop).
struct InsertRowidProbe {
  // (schema name, table name) of the statement's first write target when that
  // write was an INSERT.
  std::optional<std::pair<std::string, std::string>> target;
  // sqlite3_last_insert_rowid before the statement was stepped.
  std::int64_t rowid_before = 0;
  // A top-level INSERT into the target produced exactly `rowid_before`.
  bool seen = false;
  // Set by the pre-update hook for the row about to be inserted at depth 0.
  bool pending_top_level_insert = false;
};

// Registered with sqlite3_preupdate_hook (user data: InsertRowidProbe*) while a
// statement with an INSERT target executes.
void insert_probe_preupdate_hook(void* user_data, sqlite3* handle, int operation,
                                 const char* schema_name, const char* table_name,
                                 sqlite3_int64 old_rowid, sqlite3_int64 new_rowid);
// Registered with sqlite3_update_hook (user data: InsertRowidProbe*) likewise.
void insert_probe_update_hook(void* user_data, int operation, const char* schema_name,
                              const char* table_name, sqlite3_int64 rowid);

// The phases of a statement's failure texts, in reporting order.
enum class FailurePhase : std::uint8_t { Host = 0, Callback = 1, ResultConversion = 2, Cleanup = 3 };
inline constexpr std::array<std::string_view, 4> kFailurePhaseNames = {"host", "callback",
                                                                       "result conversion", "cleanup"};
using FailureTexts = std::array<std::optional<std::string>, 4>;

// "<phase>: <text>" for every present text, in phase order, joined with "; ";
// none when no text is present.
std::optional<std::string> describe_callback_failure(const FailureTexts& texts);

}  // namespace quorvel::sqlite
