// resolve_conflict: in the frame of a manual step (database_sync_frame.h), finish
// the persisted prepared rebase or else resync onto the bucket's current revision.
#include "sdk/conflict_resolution.h"

#include <optional>
#include <utility>

#include "sdk/database_sync_frame.h"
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
  QV_ASSIGN_OR_RETURN(const ManualStep step, enter_manual_step(database, &remote_required_for_resolve_error));
  return run_with_driver_paused(step.session, [&]() -> SdkResult<ConflictResolution> {
    QV_TRY(finish_interrupted_replay(*step.session, *step.target));
    RuntimeCallResult<RebaseDetails> details = rebase(*step.session, *step.exchange);
    if (!details) return std::unexpected(map_runtime_error(std::move(details).error()));
    ConflictResolution resolution = resolution_of(std::move(*details));
    name_unnamed_quarantines(*step.session, resolution.quarantined);
    return resolution;
  });
}

}  // namespace quorvel::sdk
