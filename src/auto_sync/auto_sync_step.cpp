#include "auto_sync/auto_sync_step.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "exchange/exchange_context.h"
#include "owner/owner_rebase_jobs.h"
#include "rebase/rebase_application.h"
#include "rebase/rebase_preparation.h"
#include "rebase/rebase_remote_reader.h"
#include "rebase/session_rebase_preparation.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/session_engine.h"
#include "runtime_abi/session_lease.h"
#include "session/publication_lock.h"
#include "session/session_status.h"
#include "session/session_sync.h"
#include "session/sync_rebase_host.h"

namespace quorvel::auto_sync {
namespace {

namespace rt = runtime_abi;

std::mutex hook_mutex;
std::function<void(std::string_view)>& step_hook() {
  // Never destroyed: an automatic-sync thread may still step while the process exits.
  static auto* hook = new std::function<void(std::string_view)>();
  return *hook;
}
void run_step_hook(std::string_view point) {
  std::function<void(std::string_view)> hook;
  {
    const std::lock_guard lock(hook_mutex);
    hook = step_hook();
  }
  if (hook) hook(point);
}

// Local work is pending while the outbox (with the replay queue's transactions that
// are not in it) holds a transaction, or while a sync prefix is frozen.
bool local_work_pending(const branch::BranchSummary& summary) {
  return summary.outbox_length > 0 || summary.frozen_prefix_identifier.has_value();
}

bool same_revision(const std::optional<values::Digest>& base, const values::Digest& remote) {
  return base.has_value() && *base == remote;
}

AutoSyncStepResult published(const branch::BranchSummary& summary) {
  return AutoSyncStepResult{{}, {}, rt::auto_sync_published(summary.outbox_length > 0), summary.base_revision};
}

AutoSyncStepResult unchanged(std::optional<values::Digest> base) {
  return AutoSyncStepResult{{}, {}, rt::AutoSyncUnchanged{}, std::move(base)};
}

AutoSyncStepResult exchange_conflict(const branch::NotPublished& conflict) {
  std::string revision = conflict.remote_revision ? conflict.remote_revision->str() : std::string();
  return AutoSyncStepResult{
      {}, {}, rt::AutoSyncConflict{conflict.reason, std::move(revision)}, conflict.remote_revision};
}

// Pending work blocks following the remote head unless it is settings only (a
// fresh WAL database's bootstrap): such work has nothing to replay, and the rebase
// completes it without a commit, so it never needs the application's resolution.
base::Result<bool> blocks_resync(session::SessionRuntime& runtime, const branch::BranchSummary& summary) {
  if (!local_work_pending(summary)) return false;
  QV_ASSIGN_OR_RETURN(const bool settings_only, owner::owner_submit_pending_settings_only(runtime.database_owner()));
  return !settings_only;
}

// Step 1: the session must be an open, bound, publishing session; its exchange is
// kept for the whole step.
base::Result<rt::RegisteredExchangeRef> bound_exchange(std::uint64_t session) {
  QV_ASSIGN_OR_RETURN(rt::SessionEngineRef engine, rt::lookup_session_handle(session));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, rt::lock_engine_lifecycle(*engine));
  if (engine->closed) return base::fail(base::ErrorKind::ContractViolation, std::string(rt::kSessionClosed));
  if (engine->exact_revision) {
    return base::fail(base::ErrorKind::ReadOnlyRevision,
                      "automatic synchronization is unavailable for an exact-revision session");
  }
  if (!engine->exchange_binding || !engine->exchange_binding->exchange()) {
    return base::fail(base::ErrorKind::ContractViolation, "automatic synchronization requires a bound exchange");
  }
  return engine->exchange_binding->exchange();
}

// The remote head under the exchange lock alone; none for an empty bucket.
base::Result<std::optional<values::Digest>> current_head(const rt::RegisteredExchangeRef& exchange) {
  QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(exchange));
  return hold.context().current_revision();
}

// Steps 7 to 11: the resync onto `remote` through the leased runtime.
base::Result<AutoSyncStepResult> resync(std::uint64_t session, const rt::RegisteredExchangeRef& exchange,
                                        const values::Digest& remote) {
  // The reader is built under the exchange lock, which is given back before the
  // lease is taken: the two are never held together.
  rebase::RebaseRemoteReader reader;
  {
    QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(exchange));
    QV_ASSIGN_OR_RETURN(reader, rebase::rebase_remote_reader_new(hold.exchange().bucket(),
                                                                 hold.exchange().read_concurrency()));
  }
  run_step_hook("before lease");
  QV_ASSIGN_OR_RETURN(const rt::SessionRuntimeLease lease, rt::lease_session_runtime(session));
  QV_ASSIGN_OR_RETURN(session::SessionRuntime * runtime, rt::session_runtime_lease_empty_error(lease));

  QV_ASSIGN_OR_RETURN(const branch::BranchSummary before, session::session_read_branch_status(*runtime));
  if (same_revision(before.base_revision, remote)) return unchanged(before.base_revision);
  QV_ASSIGN_OR_RETURN(const bool blocked_before, blocks_resync(*runtime, before));
  if (blocked_before) return rt::remote_advanced_error(remote);

  QV_ASSIGN_OR_RETURN(const std::optional<values::EncryptionKey> key, rebase::session_encryption_key(*runtime));
  session::SessionSyncRebaseHost host(*runtime);
  base::Result<rebase::PreparedRebase> prepared = rebase::prepare_resync(std::move(reader), host, key);
  if (!prepared) {
    if (prepared.error().kind == base::ErrorKind::HistoryRetired) {
      return AutoSyncStepResult{
          {}, {}, rt::AutoSyncRetryableFailure{base::ErrorKind::HistoryRetired, prepared.error().message}, {}};
    }
    return base::fail(std::move(prepared).error());
  }

  // A local commit that arrived during the preparation wins: the staged target stays
  // in the branch for a later preparation to reuse, and the application resolves.
  QV_ASSIGN_OR_RETURN(const branch::BranchSummary after, session::session_read_branch_status(*runtime));
  QV_ASSIGN_OR_RETURN(const bool blocked_after, blocks_resync(*runtime, after));
  if (blocked_after) return rt::remote_advanced_error(prepared->state.remote_revision);

  QV_ASSIGN_OR_RETURN(owner::ReplayReport report, rebase::session_apply_rebase(*runtime, *prepared));
  AutoSyncStepResult result{std::move(report.replayed_transaction_ids), {}, rt::AutoSyncPulled{},
                            report.remote_revision};
  result.quarantined.reserve(report.quarantined.size());
  for (const branch::QuarantineRecord& record : report.quarantined) {
    result.quarantined.push_back(record.recipe.transaction_id());
  }
  return result;
}

}  // namespace

base::Result<bool> settle_held_publication(session::SessionRuntime& runtime) {
  QV_ASSIGN_OR_RETURN(session::PublicationLock lock, session::publication_lock_acquire(runtime));
  const bool applied = lock.applied_held();
  lock.release();
  return applied;
}

void set_step_hook_for_testing(std::function<void(std::string_view point)> hook) {
  const std::lock_guard lock(hook_mutex);
  step_hook() = std::move(hook);
}

base::Result<AutoSyncStepResult> drive_auto_sync_step(std::uint64_t session) {
  run_step_hook("start");
  QV_ASSIGN_OR_RETURN(const rt::RegisteredExchangeRef exchange, bound_exchange(session));

  // Step 2: a publication still owed locally is applied first, and that is the step.
  QV_ASSIGN_OR_RETURN(const bool settled,
                      session::run_on_session_runtime(session, [](session::SessionRuntime& runtime) {
                        return settle_held_publication(runtime);
                      }));
  if (settled) {
    QV_ASSIGN_OR_RETURN(const branch::BranchSummary summary, session::auto_sync_read_branch_status(session));
    return published(summary);
  }

  // A replay that a crash (or an environmental stop) cut short is finished first:
  // preparation refuses while one is active, and nothing else would finish it for
  // a host that only drives.
  QV_TRY(session::run_on_session_runtime(session, [](session::SessionRuntime& runtime) {
    return rebase::session_finish_interrupted_replay(runtime);
  }));

  // Step 4: freeze (or reuse) the whole outbox prefix.
  QV_ASSIGN_OR_RETURN(std::optional<branch::PreparedSync> prepared,
                      session::run_on_session_runtime(session, [](session::SessionRuntime& runtime) {
                        return session::session_prepare_sync(runtime, std::nullopt);
                      }));

  if (prepared) {
    // Step 5: publish under the exchange lock alone.
    base::Result<branch::PublicationOutcome> outcome = [&]() -> base::Result<branch::PublicationOutcome> {
      QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(exchange));
      return hold.context().exchange(*prepared);
    }();
    if (!outcome) return base::fail(std::move(outcome).error());
    if (const auto* conflict = std::get_if<branch::NotPublished>(&*outcome)) {
      QV_ASSIGN_OR_RETURN(const bool settings_only,
                          session::run_on_session_runtime(session, [](session::SessionRuntime& runtime) {
                            return owner::owner_submit_pending_settings_only(runtime.database_owner());
                          }));
      if (!settings_only) return exchange_conflict(*conflict);
      // Only settings (a bootstrap) lost the race: follow the winner instead.
      std::optional<values::Digest> winner = conflict->remote_revision;
      if (!winner) {
        QV_ASSIGN_OR_RETURN(winner, current_head(exchange));
        if (!winner) return exchange_conflict(*conflict);
      }
      return resync(session, exchange, *winner);
    }
    auto published_outcome = std::make_shared<const branch::Published>(std::get<branch::Published>(std::move(*outcome)));
    QV_TRY(session::auto_sync_apply_sync(session, std::move(published_outcome)));
    QV_ASSIGN_OR_RETURN(const branch::BranchSummary summary, session::auto_sync_read_branch_status(session));
    return published(summary);
  }

  // Step 6: nothing to publish; follow the remote head when it moved.
  QV_ASSIGN_OR_RETURN(const branch::BranchSummary summary, session::auto_sync_read_branch_status(session));
  QV_ASSIGN_OR_RETURN(const std::optional<values::Digest> head, current_head(exchange));
  if (!head || same_revision(summary.base_revision, *head)) return unchanged(summary.base_revision);
  if (local_work_pending(summary)) {
    QV_ASSIGN_OR_RETURN(const bool settings_only,
                        session::run_on_session_runtime(session, [](session::SessionRuntime& runtime) {
                          return owner::owner_submit_pending_settings_only(runtime.database_owner());
                        }));
    if (!settings_only) return rt::remote_advanced_error(*head);
  }
  return resync(session, exchange, *head);
}

}  // namespace quorvel::auto_sync
