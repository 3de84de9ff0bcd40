// A Database's explicit Connections, sync policy, quarantine records, status and
// close.
#include <memory>
#include <utility>

#include "sdk/database_ops.h"
#include "sdk/database_ops_connections.h"
#include "sdk/database_sync_status.h"
#include "sdk/error_mapping.h"
#include "sdk/sdk_call_support.h"
#include "sdk/sdk_result_mapping.h"
#include "sdk/sync_calls.h"

namespace quorvel::sdk {
namespace {

// One day in milliseconds: 24 * 60 * 60 * 1000 = 86,400,000. The bound is inclusive.
constexpr std::uint64_t kMaximumBusyTimeoutMs = 86'400'000;

// The operation lock and the closed check, without the default connection's
// settling: the session of the open Database.
struct LockedSession {
  // Members are destroyed in reverse order, so the session reference is dropped while the
  // operation lock is still held.
  base::PoisonGuard guard;
  std::shared_ptr<SessionHolder> session;
};

// The closed check runs after the lock is taken, so the answer still holds while the caller works
// with the returned session. A caller must keep the whole LockedSession alive for that time,
// because dropping it releases the lock.
SdkResult<LockedSession> lock_open_session(Database& database) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_operation(database.frame()));
  if (database.closed()) return std::unexpected(database_closed_error());
  std::shared_ptr<SessionHolder> session = database.session();
  if (session == nullptr) return std::unexpected(database_closed_error());
  return LockedSession{.guard = std::move(guard), .session = std::move(session)};
}

// The settings of an explicit runtime connection on `session`.
ConnectionSettings connection_settings(const ConnectionOptions& options, const SessionHolder& session,
                                       bool remote_bound) {
  ConnectionSettings settings;
  settings.checkpoint = options.checkpoint;
  // SQLite has no WAL to checkpoint under the rollback-journal profile, and the
  // runtime refuses a policy there; the connection runs without one.
  if (session.engine_profile() == kRollbackProfile) settings.checkpoint = CheckpointPolicy{.automatic = false};
  // Prefetch needs both a bound Remote and the caller's option; otherwise the byte limits in the
  // options are ignored and the settings keep their default.
  if (remote_bound && options.automatic_prefetch) {
    settings.prefetch = PrefetchRequest{
        .background_target_bytes = options.prefetch_target_bytes,
        .memory_budget_bytes = options.prefetch_memory_budget_bytes,
    };
  }
  return settings;
}

// Takes no operation lock itself: database_status calls it without one, database_set_sync_policy
// with the lock held. The local shared pointer keeps the holder alive during the read, but the
// session inside it can still be closed meanwhile, hence the second check after a failed read.
SdkResult<DatabaseStatus> read_status(Database& database) {
  std::shared_ptr<SessionHolder> session = database.session();
  if (database.closed() || session == nullptr) return closed_database_status(database.last_status());
  auto status = read_database_status(*session);
  if (!status) {
    // A close that overtook the read: the Database reports what it captured.
    if (database.closed() || session->session() == 0) return closed_database_status(database.last_status());
    return mapped(std::move(status));
  }
  DatabaseStatus open = open_database_status(*status);
  // A driver that could not be resumed after a manual step is not running,
  // whatever state the runtime reports.
  show_driver_resume_failure(database, open);
  return open;
}

SdkError open_connections_error() {
  return sdk_error(error_code::kInvalidState, "database still has open connections",
                   "Close every explicit Connection before closing the Database.", ErrorCategory::Caller);
}

}  // namespace

// Closed leaves the switch and shares the final return, which also serves a value outside the
// enumerators. The returned views point at string literals and so never dangle.
std::string_view auto_sync_state_name(AutoSyncState state) {
  switch (state) {
    case AutoSyncState::Manual:
      return "manual";
    case AutoSyncState::Unbound:
      return "unbound";
    case AutoSyncState::Scheduled:
      return "scheduled";
    case AutoSyncState::Synchronizing:
      return "synchronizing";
    case AutoSyncState::Idle:
      return "idle";
    case AutoSyncState::Backoff:
      return "backoff";
    case AutoSyncState::Conflict:
      return "conflict";
    case AutoSyncState::Failed:
      return "failed";
    case AutoSyncState::Closed:
      break;
  }
  return "closed";
}

DatabaseStatus open_database_status(const DatabaseRuntimeStatus& status) {
  return DatabaseStatus{
      .next_sync_delay_ms = status.auto_sync.next_delay_ms,
      .sync_state = auto_sync_state_name(status.auto_sync.state),
      .pending_commit_count = status.branch.pending_transactions,
      .resident_piece_bytes = status.branch.resident_piece_bytes,
      .local_budget_bytes = status.branch.local_budget_bytes,
      .connection_count = status.connection_count,
      .base_revision = status.branch.base_revision,
      .conflict_revision = status.auto_sync.conflict_revision,
      .closed = false,
  };
}

// Carries over only what still means something after a close; the sync delay and the connection
// count keep their defaults. For example, a Database captured with 3 pending commits and 2
// connections still reports the 3 commits, but not the 2 connections.
DatabaseStatus closed_database_status(const std::optional<DatabaseRuntimeStatus>& captured) {
  DatabaseStatus status{.sync_state = auto_sync_state_name(AutoSyncState::Closed), .closed = true};
  if (captured) {
    status.pending_commit_count = captured->branch.pending_transactions;
    status.resident_piece_bytes = captured->branch.resident_piece_bytes;
    status.local_budget_bytes = captured->branch.local_budget_bytes;
    status.base_revision = captured->branch.base_revision;
    status.conflict_revision = captured->auto_sync.conflict_revision;
  }
  return status;
}

// A timeout of 0 or of exactly 86,400,000 passes and 86,400,001 is refused. A maximum_rows of 0 is
// refused rather than read as "no limit".
SdkResult<void> check_connection_options(const ConnectionOptions& options) {
  if (options.busy_timeout_ms > kMaximumBusyTimeoutMs || options.maximum_rows == 0) {
    return std::unexpected(sdk_error(error_code::kInvalidArgument,
                                     "connection timeout or result limit is outside the supported bounds",
                                     "Use a timeout up to one day and a positive maximum_rows.",
                                     ErrorCategory::Caller));
  }
  return {};
}

// Options are checked before the lock is taken, so a bad argument is refused without waiting for a
// running operation. The lock is then held until the new Connection is counted, so database_close
// cannot find a count of zero while a connection is being made.
SdkResult<std::shared_ptr<Connection>> database_connect(Database& database, const ConnectionOptions& options) {
  QV_TRY(check_connection_options(options));
  QV_ASSIGN_OR_RETURN(const LockedSession locked, lock_open_session(database));
  const bool remote_bound = database.session_state() == DatabaseSessionState::RemoteBound;
  auto target = connect_runtime_connection(locked.session, connection_settings(options, *locked.session, remote_bound));
  if (!target) return mapped(std::move(target));
  auto connection = std::make_unique<Connection>(std::move(*target), options, database.analytical_engine());
  return track_database_connection(locked.session, std::move(connection));
}

std::uint64_t database_open_connection_count(const Database& database) {
  return open_database_connections(database.session());
}

SdkResult<std::uint64_t> database_clear_quarantine_records(Database& database) {
  QV_ASSIGN_OR_RETURN(const LockedSession locked, lock_open_session(database));
  auto cleared = clear_quarantines(*locked.session);
  if (!cleared) return mapped(std::move(cleared));
  return *cleared;
}

// The status is read under the same lock as the change, so no other locked operation comes between
// them. An error from that read does not undo the policy, which is already installed.
SdkResult<DatabaseStatus> database_set_sync_policy(Database& database, const SdkSyncPolicy& policy) {
  QV_ASSIGN_OR_RETURN(const LockedSession locked, lock_open_session(database));
  auto installed = set_sync_policy(*locked.session, policy);
  if (!installed) return mapped(std::move(installed));
  return read_status(database);
}

// Does not wait for the operation lock, so it can answer while a long synchronisation holds it. A
// closed Database yields its last captured status, not an error.
SdkResult<DatabaseStatus> database_status(Database& database) { return read_status(database); }

// Closing again succeeds without doing anything. Open connections are checked before the rollback,
// so that refusal changes nothing, and a failed rollback returns before the session is touched,
// leaving the Database open for another attempt.
SdkResult<void> database_close(Database& database) {
  const base::PoisonGuard guard = lock_operation_for_close(database.frame());
  if (database.closed()) return {};
  std::shared_ptr<SessionStatementTarget> target = database.target();
  if (target == nullptr) return {};
  if (open_database_connections(target->session()) != 0) return std::unexpected(open_connections_error());
  QV_TRY(rollback_abandoned_transaction(database.frame(), *target));
  // A status that cannot be read leaves nothing captured: the closed Database then
  // reports zeros and absences.
  std::optional<DatabaseRuntimeStatus> captured;
  // This has to come before close_runtime_session, since the figures are read from the live
  // session.
  if (auto status = read_database_status(*target->session())) captured = std::move(*status);
  auto closed = close_runtime_session(*target->session());
  // A session that was released is gone whatever its close reported: the Database
  // is closed then, and the close reports the failure.
  if (!closed && target->session()->session() != 0) return mapped(std::move(closed));
  target.reset();
  database.finish_close(std::move(captured));
  // The Database is already marked closed here, so the error only informs the caller; a repeated
  // close returns success.
  if (!closed) return mapped(std::move(closed));
  return {};
}

}  // namespace quorvel::sdk
