// The frame of a Database's manual steps: the entry checks, the driver pause and
// resume, and the table of kept resume failures.
#include "sdk/database_sync_frame.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/sync_point.h"
#include "sdk/error_mapping.h"
#include "sdk/session_calls_driver.h"

namespace quorvel::sdk {
namespace {

// A resume failure kept for one session: the driver it concerns and the error.
struct KeptFailure {
  std::uint64_t driver = 0;
  SdkError error;
};

// Kept failures by session holder. Keys do not keep a session alive; entries of
// sessions that are gone are purged whenever an entry is added.
class KeptFailures {
 public:
  void keep(const std::shared_ptr<SessionHolder>& session, KeptFailure failure) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const auto& entry) { return entry.first.expired(); });
    entries_[session] = std::move(failure);
  }
  void drop(const std::shared_ptr<SessionHolder>& session) {
    std::lock_guard lock(mutex_);
    entries_.erase(session);
  }
  std::optional<KeptFailure> find(const std::shared_ptr<SessionHolder>& session) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(session);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::weak_ptr<SessionHolder>, KeptFailure, std::owner_less<>> entries_;  // guarded by mutex_
};

KeptFailures& kept_failures() {
  static KeptFailures failures;
  return failures;
}

// The driver in the session's slot (0: none); nullopt when the slot is poisoned.
std::optional<std::uint64_t> installed_driver(SessionHolder& session) {
  base::Result<base::PoisonGuard> guard = session.driver_slot().mutex.lock();
  if (!guard) return std::nullopt;
  return session.driver_slot().driver;
}

// The kept failure of `session` when it still concerns the installed driver; a
// stale record is dropped.
std::optional<KeptFailure> current_failure(const std::shared_ptr<SessionHolder>& session) {
  std::optional<KeptFailure> kept = kept_failures().find(session);
  if (!kept) return std::nullopt;
  const std::optional<std::uint64_t> driver = installed_driver(*session);
  if (driver && *driver != kept->driver) {
    kept_failures().drop(session);
    return std::nullopt;
  }
  return kept;
}

void keep_failure(const std::shared_ptr<SessionHolder>& session, const SdkError& error) {
  kept_failures().keep(session, KeptFailure{installed_driver(*session).value_or(0), error});
}

// Brings a driver whose resume failed back to running: a resume first; when the
// driver refuses it, the driver is retired and a new one started as the session's
// current automatic-sync status asks.
RuntimeCallResult<void> restore_driver(SessionHolder& session) {
  if (resume_auto_sync_driver(session)) return {};
  QV_TRY(retire_auto_sync_driver(session));
  QV_ASSIGN_OR_RETURN(const AutoSyncStatus status, read_auto_sync_status(session));
  return align_auto_sync_driver(session, status);
}

// retry_driver_resume on a session.
RuntimeCallResult<void> retry_kept_failure(const std::shared_ptr<SessionHolder>& session) {
  if (!current_failure(session)) return {};
  RuntimeCallResult<void> restored = restore_driver(*session);
  if (!restored) return restored;
  kept_failures().drop(session);
  return {};
}

}  // namespace

SdkResult<ManualStep> enter_manual_step(Database& database, SdkError (*remote_required)()) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_operation(database.frame()));
  if (database.closed()) return std::unexpected(database_closed_error());
  std::shared_ptr<SessionStatementTarget> target = database.target();
  std::shared_ptr<SessionHolder> session = database.session();
  if (!target || !session) return std::unexpected(database_closed_error());
  std::shared_ptr<ExchangeHolder> exchange = database.remote_exchange();
  if (!exchange) return std::unexpected(remote_required());
  QV_TRY(rollback_abandoned_transaction(database.frame(), *target));
  return ManualStep{std::move(guard), std::move(target), std::move(session), std::move(exchange)};
}

RuntimeCallResult<std::uint32_t> read_rebase_phase(const SessionHolder& session) {
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_session_adapter_nesting(session));
  const std::uint64_t handle = session.session();
  if (handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  BranchStatusV1 record = zeroed_record<BranchStatusV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_session_branch_status_v1(handle, &record, record_size<BranchStatusV1>(), error);
  }));
  return record.rebase_phase;
}

SdkResult<void> finish_interrupted_replay(const SessionHolder& session, StatementTarget& target) {
  RuntimeCallResult<std::uint32_t> phase = read_rebase_phase(session);
  if (!phase) return std::unexpected(map_runtime_error(std::move(phase).error()));
  if (*phase != kRebasePhaseReplaying) return {};
  RuntimeCallResult<bool> state = target.transaction_state();
  if (!state) return std::unexpected(map_runtime_error(std::move(state).error()));
  return {};
}

void append_resume_failure(SdkError& error, const SdkError& resume_failure) {
  error.message.append(" (").append(kDriverResumeName).append(" also failed: ");
  error.message.append(resume_failure.message).append(")");
}

std::optional<SdkError> driver_resume_failure(const Database& database) {
  const std::shared_ptr<SessionHolder> session = database.session();
  if (!session) return std::nullopt;
  std::optional<KeptFailure> kept = current_failure(session);
  if (!kept) return std::nullopt;
  return std::move(kept->error);
}

SdkResult<void> retry_driver_resume(Database& database) {
  const std::shared_ptr<SessionHolder> session = database.session();
  if (!session) return {};
  RuntimeCallResult<void> retried = retry_kept_failure(session);
  if (!retried) {
    SdkError error = map_runtime_error(std::move(retried).error());
    keep_failure(session, error);
    return std::unexpected(std::move(error));
  }
  return {};
}

SdkResult<void> pause_driver_for_manual_step(const std::shared_ptr<SessionHolder>& session) {
  if (RuntimeCallResult<void> retried = retry_kept_failure(session); !retried) {
    keep_failure(session, map_runtime_error(std::move(retried).error()));
  }
  RuntimeCallResult<void> paused = pause_auto_sync_driver(*session);
  if (!paused) return std::unexpected(map_runtime_error(std::move(paused).error()));
  return {};
}

std::optional<SdkError> resume_driver_after_manual_step(const std::shared_ptr<SessionHolder>& session) {
  QV_SYNC_POINT("manual_sync:before-driver-resume");
  RuntimeCallResult<void> resumed = resume_auto_sync_driver(*session);
  if (resumed) {
    kept_failures().drop(session);
    return std::nullopt;
  }
  SdkError error = map_runtime_error(std::move(resumed).error());
  keep_failure(session, error);
  return error;
}

}  // namespace quorvel::sdk
