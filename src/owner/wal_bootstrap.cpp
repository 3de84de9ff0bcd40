// The WAL bootstrap: before the WAL capture of a database whose local branch still
// has an empty base is attached, the database is opened once through a temporary
// rollback capture and VFS, and the WAL profile's pragmas are applied there with
// every statement recorded in the capture. What SQLite commits meanwhile therefore
// reaches the branch as ordinary local commits of the rollback capture. A second
// bracket captures what closing SQLite writes. The temporary VFS is unregistered
// on every path; local commits already handed to the branch stay there.
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "capture/rollback_capture.h"
#include "owner/attachment.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_execution.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

// Records the bootstrap's configuration statements in the rollback capture.
class BootstrapRecorder final : public sqlite::RollbackStatementRecorder {
 public:
  explicit BootstrapRecorder(capture::RollbackCapture& capture) : capture_(capture) {}
  base::Result<> record_statement(std::string sql, base::Bytes parameters) override {
    return capture_.record_statement(capture::CapturedStatement{std::move(sql), std::move(parameters)});
  }

 private:
  capture::RollbackCapture& capture_;
};

// Everything the bootstrap holds, torn down in a fixed order on every path: the
// connection first, then an unfinished bracket (aborting a prepared commit while
// the capture still reaches the branch), then the branch goes back to the database
// owner, and only then is the VFS unregistered, which closes the capture.
class BootstrapSession {
 public:
  BootstrapSession(DatabaseOwnerHandle owner, capture::RegisteredRollbackVfs vfs)
      : owner_(std::move(owner)), vfs_(std::move(vfs)) {}
  BootstrapSession(const BootstrapSession&) = delete;
  BootstrapSession& operator=(const BootstrapSession&) = delete;
  ~BootstrapSession() {
    connection.reset();
    capture::RollbackCapture& capture = vfs_.context().capture();
    if (capture.bracket_active() && !capture.closed()) {
      (void)capture.mark_rollback_only();
      (void)capture.end_bracket(false);
    }
    if (std::unique_ptr<branch::LocalBranch> branch = capture.branch_access().release())
      database_owner_return_branch(owner_, branch::BranchAccess::held(std::move(branch)));
    (void)capture::unregister_rollback_vfs(vfs_);
  }

  capture::RegisteredRollbackVfs& vfs() { return vfs_; }
  capture::RollbackCapture& capture() { return vfs_.context().capture(); }
  capture::CaptureVfsContext& context() { return vfs_.context(); }

  std::optional<sqlite::SqliteConnection> connection;

 private:
  DatabaseOwnerHandle owner_;
  capture::RegisteredRollbackVfs vfs_;
};

base::Result<> run_bootstrap(BootstrapSession& session, const std::string& database_name) {
  const std::string& vfs_name = session.vfs().name();
  if (!base::is_utf8(std::string_view(vfs_name)))
    return base::fail(ErrorKind::InternalFailure, "generated SQLite VFS name is not UTF-8");
  const std::string name_copy = vfs_name;
  capture::RollbackCapture& capture = session.capture();
  capture::CaptureVfsContext& context = session.context();

  QV_TRY(capture.begin_transaction_bracket());
  context.clear_capture_error();
  auto opened = sqlite::sqlite_connection_open(database_name, name_copy, false);
  if (!opened) {
    std::optional<base::RuntimeError> stored = context.take_capture_error();
    base::Result<> ended = capture.end_bracket(false);
    if (stored) return base::fail(std::move(*stored));
    if (!ended) return ended;
    return base::fail(std::move(opened).error());
  }
  session.connection.emplace(std::move(*opened));
  sqlite::SqliteConnection& connection = *session.connection;

  QV_ASSIGN_OR_RETURN(base::Bytes parameters, values::encode_sql_bindings(values::SqlBindings::positional()));
  BootstrapRecorder recorder(capture);
  base::Result<> configured = sqlite::configure_profile_in_rollback_capture(connection, true, &recorder, parameters);
  if (std::optional<base::RuntimeError> stored = context.take_capture_error()) configured = base::fail(std::move(*stored));
  if (!configured) {
    (void)capture.mark_rollback_only();
    context.clear_capture_error();
    (void)sqlite::sqlite_connection_close(connection);
    (void)context.take_capture_error();
    (void)capture.end_bracket(false);
    return configured;
  }
  QV_TRY(capture.end_bracket(true));

  // The second bracket captures what closing SQLite writes.
  QV_TRY(capture.begin_transaction_bracket());
  context.clear_capture_error();
  base::Result<> closed = sqlite::sqlite_connection_close(connection);
  std::optional<base::RuntimeError> stored = context.take_capture_error();
  base::Result<> ended = capture.end_bracket(closed.has_value() && !stored);
  if (stored) return base::fail(std::move(*stored));
  if (!closed) return closed;
  return ended;
}

}  // namespace

base::Result<> wal_bootstrap_through_rollback_capture(DatabaseOwnerHandle database_owner,
                                                      std::string_view database_name, sqlite3_vfs* parent_vfs) {
  const std::string name(database_name);
  QV_ASSIGN_OR_RETURN(std::unique_ptr<capture::RollbackCapture> capture,
                      capture::rollback_capture_attach(database_owner_branch_access(database_owner)));
  // Registration releases the capture on failure; the branch goes back first.
  if (name.find('\0') != std::string::npos) {
    database_owner_return_branch(database_owner, std::move(capture->branch_access()));
    return base::fail(ErrorKind::ContractViolation, "SQLite database name contains an embedded NUL byte");
  }
  QV_ASSIGN_OR_RETURN(capture::RegisteredRollbackVfs registered,
                      capture::register_rollback_vfs(std::move(capture), name, parent_vfs));
  BootstrapSession session(database_owner, std::move(registered));
  return run_bootstrap(session, name);
}

}  // namespace quorvel::owner
