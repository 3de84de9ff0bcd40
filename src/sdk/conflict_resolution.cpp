// resolve_conflict: under the Database's operation lock, settle what a released
// Transaction left open, pause the driver, finish the persisted prepared rebase or
// else resync onto the bucket's current revision, and resume the driver.
#include "sdk/conflict_resolution.h"

#include <optional>
#include <utility>

#include "base/mutex.h"
#include "sdk/database_sync_driver.h"
#include "sdk/error_mapping.h"
#include "sdk/exchange_calls.h"
#include "sdk/sync_calls.h"

namespace quorvel::sdk {
namespace {

// A rebase the runtime kept staged comes first: the token is given back after the
// application whatever it gave, and a failed release is dropped (the token's end
// tries once more).
RuntimeCallResult<RebaseDetails> rebase(SessionHolder& session, const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(std::optional<PreparedRebase> recovered, recover_prepared_rebase(session));
  if (!recovered) return resync(session, exchange);
  RuntimeCallResult<RebaseDetails> details = apply_prepared_rebase(session, *recovered);
  (void)recovered->release();
  return details;
}

ConflictResolution resolution_of(RebaseDetails details) {
  ConflictResolution resolution{std::move(details.published), std::move(details.replayed), {},
                                std::move(details.kept), details.revision};
  resolution.quarantined.reserve(details.quarantined.size());
  for (QuarantineEntry& entry : details.quarantined) {
    resolution.quarantined.push_back(std::move(entry.transaction_id));
  }
  return resolution;
}

}  // namespace

SdkResult<ConflictResolution> resolve_conflict(Database& database) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_operation(database.frame()));
  if (database.closed()) return std::unexpected(database_closed_error());
  const std::shared_ptr<SessionStatementTarget> target = database.target();
  const std::shared_ptr<SessionHolder> session = database.session();
  if (!target || !session) return std::unexpected(database_closed_error());
  const std::shared_ptr<ExchangeHolder> exchange = database.remote_exchange();
  if (!exchange) return std::unexpected(remote_required_for_resolve_error());
  QV_TRY(rollback_abandoned_transaction(database.frame(), *target));
  return run_with_driver_paused(session, [&]() -> SdkResult<ConflictResolution> {
    RuntimeCallResult<RebaseDetails> details = rebase(*session, *exchange);
    if (!details) return std::unexpected(map_runtime_error(std::move(details).error()));
    return resolution_of(std::move(*details));
  });
}

}  // namespace quorvel::sdk
