// The owned SQLite connection: open, engine-profile pragmas and their read-back,
// owner and open checks, close; see sqlite_connection.h.
#include "sqlite/sqlite_connection.h"

#include <utility>

#include "sqlite/sqlite_execution.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::sqlite {

namespace {

// The flags are 2, 4 and 32768, which add up to the 32774 asserted below. NOMUTEX opens the
// connection without SQLite's own per-connection mutex, so the owner-thread checks in this class
// are what keep two threads from using the handle at once.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 32774);

constexpr std::string_view kLockingModePrefix = "PRAGMA locking_mode=";
constexpr std::string_view kLockingMode = "NORMAL";

// A NUL-terminated copy, refused when the text holds a NUL byte itself.
base::Result<std::string> nul_terminated(std::string_view text, std::string_view message) {
  // SQLite takes names as C strings and would stop at the first NUL, so a name such as "a\0b"
  // would quietly open "a". Refusing it here keeps the opened name equal to the requested one.
  if (text.find('\0') != std::string_view::npos) {
    return base::fail(base::ErrorKind::ContractViolation, std::string(message));
  }
  return std::string(text);
}

std::string read_back_statement(std::string_view name) { return "PRAGMA " + std::string(name); }

// Exactly one row equal to [expected]: one column, same kind, same value.
base::Result<> check_read_back(const values::SqlRows& rows, std::string_view name, const values::SqlValue& expected) {
  // The size tests come before the indexing, so an empty result counts as a refusal instead of
  // reading past the end.
  if (rows.rows.size() == 1 && rows.rows[0].size() == 1 && rows.rows[0][0] == expected) return {};
  return base::fail(base::ErrorKind::ContractViolation,
                    "SQLite refused the required " + std::string(name) + " setting");
}

}  // namespace

// The constructing thread becomes the owner. The handle is held twice, here and in the authorizer
// state, so closing has to clear both copies.
SqliteConnection::SqliteConnection(sqlite3* handle, bool exact_revision)
    : authorizer_(std::make_unique<SqliteAuthorizerState>()),
      hooks_(std::make_unique<SqliteHookState>()),
      insert_probe_(std::make_unique<InsertRowidProbe>()),
      owner_thread_(current_thread_identity()),
      handle_(handle) {
  authorizer_->handle = handle;
  authorizer_->exact_revision = exact_revision;
}

// The owner thread is copied, not taken afresh, so a move on another thread does not hand over
// ownership. Only the unique_ptrs change hands, so addresses already given to SQLite stay valid.
// The source keeps a null handle, which makes its destructor and a later close do nothing, but its
// authorizer, hook and probe accessors must no longer be called.
SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : statement_(std::move(other.statement_)),
      statement_cache_(std::move(other.statement_cache_)),
      authorizer_(std::move(other.authorizer_)),
      hooks_(std::move(other.hooks_)),
      insert_probe_(std::move(other.insert_probe_)),
      owner_thread_(other.owner_thread_),
      handle_(std::exchange(other.handle_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  // Without this test a self-move would shift the connection into `previous` and close it at the
  // end of the block.
  if (this != &other) {
    // The previous connection is released exactly as its destructor would.
    SqliteConnection previous(std::move(*this));
    // The members of this object were emptied into `previous`, which lives to the end of the
    // block, so the old handle closes only after the new one is in place.
    statement_ = std::move(other.statement_);
    statement_cache_ = std::move(other.statement_cache_);
    authorizer_ = std::move(other.authorizer_);
    hooks_ = std::move(other.hooks_);
    insert_probe_ = std::move(other.insert_probe_);
    owner_thread_ = other.owner_thread_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  // Off the owner thread the handle is left open rather than used by a stranger.
  if (handle_ != nullptr && current_thread_identity() == owner_thread_) {
    (void)sqlite_connection_close(*this);
  }
}

base::Result<> SqliteConnection::check_owner() const {
  if (current_thread_identity() != owner_thread_) {
    return base::fail(base::ErrorKind::ContractViolation, "SQLite connection accessed outside its local owner");
  }
  return {};
}

// The owner check comes first because the handle may be changed by the owner thread; a foreign
// thread is turned away before reading it.
base::Result<> SqliteConnection::check_owner_and_open() const {
  QV_TRY(check_owner());
  if (handle_ == nullptr) {
    return base::fail(base::ErrorKind::StorageUnavailable, "SQLite connection is closed");
  }
  return {};
}

base::Result<SqliteConnection> sqlite_connection_open(std::string_view database_name,
                                                      std::optional<std::string_view> vfs_name,
                                                      bool exact_revision) {
  QV_ASSIGN_OR_RETURN(std::string name,
                      nul_terminated(database_name, "SQLite database name must not contain an embedded NUL byte"));
  std::optional<std::string> vfs;
  if (vfs_name.has_value()) {
    QV_ASSIGN_OR_RETURN(vfs, nul_terminated(*vfs_name, "SQLite VFS name must not contain an embedded NUL byte"));
  }
  sqlite3* handle = nullptr;
  // SQLite can hand back a handle even when the open fails, so the failure path must both read its
  // error and release it. A missing VFS name becomes a null pointer, which selects the default
  // VFS.
  const int opened = sqlite3_open_v2(name.c_str(), &handle, kOpenFlags, vfs ? vfs->c_str() : nullptr);
  if (opened != SQLITE_OK) {
    // The error is built before the close because its codes and message are read from the handle.
    base::RuntimeError error = runtime_error_from_sqlite(handle, "open SQLite connection", opened);
    if (handle != nullptr) sqlite3_close_v2(handle);
    return base::fail(std::move(error));
  }
  // From here the connection object owns the handle, so later returns need no explicit close.
  SqliteConnection connection(handle, exact_revision);
  const int extended = sqlite3_extended_result_codes(handle, 1);
  if (extended != SQLITE_OK) {
    // Releasing `connection` on this, its owner, thread closes the handle.
    return base::fail(runtime_error_from_sqlite(handle, "enable extended SQLite errors", extended));
  }
  return connection;
}

std::vector<ProfilePragma> profile_pragmas(bool wal_pragmas) {
  std::vector<ProfilePragma> pragmas;
  // Page size goes first because SQLite cannot change it once a database is in WAL mode.
  pragmas.push_back({"PRAGMA page_size=65536", "page_size", values::SqlValue::integer(65536)});
  if (wal_pragmas) {
    pragmas.push_back({"PRAGMA journal_mode=WAL", "journal_mode", values::SqlValue::text("wal")});
  } else {
    pragmas.push_back({"PRAGMA journal_mode=DELETE", "journal_mode", values::SqlValue::text("delete")});
  }
  // The value is set in upper case but SQLite reports it in lower case, and the read-back compares
  // exactly, hence "normal" as the expected text.
  pragmas.push_back({std::string(kLockingModePrefix) + std::string(kLockingMode), "locking_mode",
                     values::SqlValue::text("normal")});
  if (wal_pragmas) {
    // Zero turns automatic checkpoints off, so the WAL file is not checkpointed by commits and
    // grows until a checkpoint is run explicitly.
    pragmas.push_back({"PRAGMA wal_autocheckpoint=0", "wal_autocheckpoint", values::SqlValue::integer(0)});
  }
  // SQLite reports synchronous as a number, and FULL reads back as 2.
  pragmas.push_back({"PRAGMA synchronous=FULL", "synchronous", values::SqlValue::integer(2)});
  pragmas.push_back({"PRAGMA mmap_size=0", "mmap_size", values::SqlValue::integer(0)});
  return pragmas;
}

std::vector<ProfilePragma> profile_pragma_read_backs(bool wal_pragmas) {
  std::vector<ProfilePragma> pragmas = profile_pragmas(wal_pragmas);
  if (wal_pragmas) {
    // wal_autocheckpoint (executed fourth) is read back last.
    for (auto it = pragmas.begin(); it != pragmas.end(); ++it) {
      if (it->name == "wal_autocheckpoint") {
        // The entry is moved out before erase destroys its slot. Erase also invalidates `it`, so
        // the loop must break right after the append. The WAL order page_size, journal_mode,
        // locking_mode, wal_autocheckpoint, synchronous, mmap_size then ends with
        // wal_autocheckpoint.
        ProfilePragma moved = std::move(*it);
        pragmas.erase(it);
        pragmas.push_back(std::move(moved));
        break;
      }
    }
  }
  return pragmas;
}

base::Result<> verify_profile_pragma(SqliteConnection& connection, std::string_view name,
                                     const values::SqlValue& expected) {
  QV_ASSIGN_OR_RETURN(values::SqlRows rows,
                      sqlite_connection_execute_unchecked(connection, read_back_statement(name),
                                                          values::SqlBindings::positional()));
  return check_read_back(rows, name, expected);
}

base::Result<> verify_profile_pragma_in_rollback_capture(SqliteConnection& connection, std::string_view name,
                                                         const values::SqlValue& expected,
                                                         RollbackStatementRecorder* capture,
                                                         base::ByteView parameters) {
  QV_ASSIGN_OR_RETURN(values::SqlRows rows,
                      rollback_record_and_execute(connection, read_back_statement(name), parameters, capture));
  return check_read_back(rows, name, expected);
}

base::Result<> configure_profile_in_rollback_capture(SqliteConnection& connection, bool wal_pragmas,
                                                     RollbackStatementRecorder* capture, base::ByteView parameters) {
  for (const ProfilePragma& pragma : profile_pragmas(wal_pragmas)) {
    QV_TRY(rollback_record_and_execute(connection, pragma.statement, parameters, capture));
  }
  for (const ProfilePragma& pragma : profile_pragma_read_backs(wal_pragmas)) {
    QV_TRY(verify_profile_pragma_in_rollback_capture(connection, pragma.name, pragma.expected, capture, parameters));
  }
  return {};
}

base::Result<SqliteConnection> sqlite_connection_open_configured(std::string_view database_name,
                                                                 std::optional<std::string_view> vfs_name,
                                                                 bool wal_pragmas, bool exact_revision) {
  // Any failure below releases `connection` on this thread, which closes it.
  QV_ASSIGN_OR_RETURN(SqliteConnection connection, sqlite_connection_open(database_name, vfs_name, exact_revision));
  for (const ProfilePragma& pragma : profile_pragmas(wal_pragmas)) {
    // Success here only means the statement ran: SQLite can leave a setting unchanged without
    // reporting an error, which is why the read-back loop follows.
    QV_TRY(sqlite_connection_execute_unchecked(connection, pragma.statement, values::SqlBindings::positional()));
  }
  for (const ProfilePragma& pragma : profile_pragma_read_backs(wal_pragmas)) {
    QV_TRY(verify_profile_pragma(connection, pragma.name, pragma.expected));
  }
  // Installed only now, so the library's own pragma statements never reach it.
  sqlite3* handle = connection.handle();
  // SQLite keeps this address as callback data. It points at the heap object, not into
  // `connection`, so it survives the move out of this function.
  const int installed = sqlite3_set_authorizer(handle, authorizer_trampoline, &connection.authorizer());
  if (installed != SQLITE_OK) {
    return base::fail(runtime_error_from_sqlite(handle, "install SQLite authorizer", installed));
  }
  sqlite3_commit_hook(handle, commit_hook_trampoline, &connection.hooks());
  sqlite3_rollback_hook(handle, rollback_hook_trampoline, &connection.hooks());
  return connection;
}

base::Result<std::optional<std::int64_t>> sqlite_connection_last_insert_rowid(const SqliteConnection& connection) {
  QV_TRY(connection.check_owner_and_open());
  return connection.statement().last_insert_rowid;
}

base::Result<> sqlite_connection_close(SqliteConnection& connection) {
  QV_TRY(connection.check_owner());
  // A second close succeeds here, and a moved-from connection also stops here, before its null
  // state pointers are touched.
  if (connection.handle_ == nullptr) return {};
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite_connection_in_transaction(connection));
  base::Result<> pending;
  if (in_transaction) {
    // The rollback runs while the authorizer and hooks are still installed. Its failure is only
    // stored, so the rest of the teardown still takes place.
    auto rolled_back = sqlite_connection_execute(connection, "ROLLBACK", values::SqlBindings::positional());
    if (!rolled_back) pending = base::fail(std::move(rolled_back).error());
  }
  sqlite3* handle = connection.handle_;
  // Cached statements must go before the handle: sqlite3_close_v2 puts off the real close while
  // any statement is still unfinalized.
  connection.statement_cache_.clear();
  // Callbacks are removed before closing because a cursor still open can keep the SQLite
  // connection alive after sqlite3_close_v2 returns, while the state objects the callbacks point
  // to may already be destroyed.
  sqlite3_set_authorizer(handle, nullptr, nullptr);
  sqlite3_commit_hook(handle, nullptr, nullptr);
  sqlite3_rollback_hook(handle, nullptr, nullptr);
  sqlite3_update_hook(handle, nullptr, nullptr);
  sqlite3_preupdate_hook(handle, nullptr, nullptr);
  const int closed = sqlite3_close_v2(handle);
  if (closed != SQLITE_OK) {
    // The handle stays recorded; the ROLLBACK failure is dropped for this one.
    return base::fail(runtime_error_from_sqlite(handle, "close SQLite connection", closed));
  }
  // The handle is forgotten only after a successful close; from here on is_open gives false and
  // check_owner_and_open refuses.
  connection.handle_ = nullptr;
  connection.authorizer_->handle = nullptr;
  connection.statement_.last_insert_rowid.reset();
  connection.authorizer_->application_authorizer = nullptr;
  connection.hooks_->application_commit_hook = nullptr;
  connection.hooks_->application_rollback_hook = nullptr;
  clear_stored_hook_error(*connection.hooks_);
  return pending;
}

}  // namespace quorvel::sqlite
