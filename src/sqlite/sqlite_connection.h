// SqliteConnection is the system's own owned SQLite database handle. It is opened,
// used and closed on exactly one thread, its local owner, whose identity it records
// at open; every operation first refuses a foreign thread ("SQLite connection
// accessed outside its local owner") and then a closed handle ("SQLite connection
// is closed"). The record owns the handle (nothing else closes it) and three heap
// objects whose addresses SQLite keeps as callback user data: the authorizer
// state, the hook state and the insert probe. It also keeps a small cache of
// prepared statements, finalized before the handle closes. The record is
// movable; the heap objects never move.
//
// This header also holds the per-statement record that preparation, execution and
// cursors read and write: the statement state with its execution observation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "values/domain.h"
#include "sqlite/sqlite_authorizer.h"
#include "sqlite/sqlite_errors.h"
#include "sqlite/sqlite_hooks.h"
#include "sqlite/statement_cache.h"
#include "sqlite3.h"
#include "values/sql_codec.h"

namespace quorvel::sqlite {

// Identity of an owner thread: two live threads never compare equal, the same
// thread always does. The local-owner layer runs each connection on one thread.
using ThreadIdentity = std::thread::id;
inline ThreadIdentity current_thread_identity() { return std::this_thread::get_id(); }

// ---- Statement state (written by preparation and execution).

// What the last prepare, bind or step call of the current statement observed; the
// same value a checked recipe stores as a statement predicate.
using values::ExecutionObservation;
using values::ExecutionPhase;

struct SqliteStatementState {
  // Rowid inserted at top level by the last executed statement.
  std::optional<std::int64_t> last_insert_rowid;
  // One text per phase "host", "callback", "result conversion", "cleanup".
  FailureTexts failure_texts;
  // Why the connection context changed beyond replay; the first reason wins.
  std::optional<std::string> context_change_reason;
  // sqlite3_stmt_readonly of the current statement once prepared.
  std::optional<bool> readonly;
  // The current statement's parameters were bound successfully.
  bool bound = false;
  ExecutionObservation observation;
};

// ---- The connection.

class SqliteConnection {
 public:
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  // On the owner thread an open connection is closed (result discarded); on any
  // other thread SQLite is not touched and the handle is left open.
  ~SqliteConnection();

  // Foreign thread: contract_violation "SQLite connection accessed outside its
  // local owner"; then closed: storage_unavailable "SQLite connection is closed".
  base::Result<> check_owner_and_open() const;
  base::Result<> check_owner() const;

  sqlite3* handle() const { return handle_; }
  bool is_open() const { return handle_ != nullptr; }
  ThreadIdentity owner_thread() const { return owner_thread_; }

  SqliteAuthorizerState& authorizer() { return *authorizer_; }
  SqliteHookState& hooks() { return *hooks_; }
  InsertRowidProbe& insert_probe() { return *insert_probe_; }
  SqliteStatementState& statement() { return statement_; }
  const SqliteStatementState& statement() const { return statement_; }
  StatementCache& statement_cache() { return statement_cache_; }

 private:
  friend base::Result<SqliteConnection> sqlite_connection_open(std::string_view, std::optional<std::string_view>,
                                                               bool);
  friend base::Result<> sqlite_connection_close(SqliteConnection&);
  SqliteConnection(sqlite3* handle, bool exact_revision);

  SqliteStatementState statement_;
  StatementCache statement_cache_;
  std::unique_ptr<SqliteAuthorizerState> authorizer_;
  std::unique_ptr<SqliteHookState> hooks_;
  std::unique_ptr<InsertRowidProbe> insert_probe_;
  ThreadIdentity owner_thread_;
  sqlite3* handle_ = nullptr;
};

// Opens `database_name` on the VFS of that name (none: SQLite's default VFS) with
// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX and extended
// result codes; applies no pragmas and installs no callbacks.
base::Result<SqliteConnection> sqlite_connection_open(std::string_view database_name,
                                                      std::optional<std::string_view> vfs_name,
                                                      bool exact_revision);

// Opens, applies and reads back the engine profile's pragmas (WAL pragmas for the
// wal-exclusive-v1 profile, rollback ones otherwise), then installs the authorizer
// and the commit and rollback hooks. Every failure after open closes the handle.
base::Result<SqliteConnection> sqlite_connection_open_configured(std::string_view database_name,
                                                                 std::optional<std::string_view> vfs_name,
                                                                 bool wal_pragmas, bool exact_revision);

// One engine-profile pragma: the statement executed and the read-back expected.
struct ProfilePragma {
  std::string statement;  // e.g. "PRAGMA page_size=65536"
  std::string name;       // read back as "PRAGMA <name>"
  values::SqlValue expected;
};
// The statements in execution order.
std::vector<ProfilePragma> profile_pragmas(bool wal_pragmas);
// The same pragmas in read-back order: page_size, journal_mode, locking_mode,
// synchronous, mmap_size and, for WAL, wal_autocheckpoint last.
std::vector<ProfilePragma> profile_pragma_read_backs(bool wal_pragmas);

// Runs "PRAGMA <name>" and requires exactly one row equal to [expected]; otherwise
// contract_violation "SQLite refused the required <name> setting".
base::Result<> verify_profile_pragma(SqliteConnection& connection, std::string_view name,
                                     const values::SqlValue& expected);

class RollbackStatementRecorder;

// The same statements and read-backs, in the same order, each first recorded in
// the open rollback capture with `parameters` and then executed unchecked. The
// connection stays open on failure; the caller deals with it.
base::Result<> configure_profile_in_rollback_capture(SqliteConnection& connection, bool wal_pragmas,
                                                     RollbackStatementRecorder* capture, base::ByteView parameters);
base::Result<> verify_profile_pragma_in_rollback_capture(SqliteConnection& connection, std::string_view name,
                                                         const values::SqlValue& expected,
                                                         RollbackStatementRecorder* capture,
                                                         base::ByteView parameters);

// The rowid the last executed statement inserted at top level, if any.
base::Result<std::optional<std::int64_t>> sqlite_connection_last_insert_rowid(const SqliteConnection& connection);

// Rolls back an open transaction, finalizes the cached statements, removes every
// callback and closes the handle.
// Idempotent; only the owner check applies. A ROLLBACK failure is returned after
// the handle is closed; a close failure keeps the handle.
base::Result<> sqlite_connection_close(SqliteConnection& connection);

}  // namespace quorvel::sqlite
