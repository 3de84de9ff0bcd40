// synchronize_database: in the frame of a manual step (database_sync_frame.h), one
// synchronisation pass (publish, or bring the exchange up to date), then a pull of
// a newer bucket revision when nothing was published.
#include "sdk/database_sync.h"

#include <utility>
#include <variant>

#include "sdk/database_sync_frame.h"
#include "sdk/error_mapping.h"
#include "sdk/exchange_calls.h"
#include "sdk/sync_calls.h"

namespace quorvel::sdk {
namespace {

template <class T>
SdkResult<T> mapped_result(RuntimeCallResult<T> result) {
  if (!result) return std::unexpected(map_runtime_error(std::move(result).error()));
  return std::move(*result);
}

SdkError published_without_revision_error() {
  return sdk_error(error_code::kInvalidState, "published synchronization omitted its revision",
                   "Report this runtime failure.", ErrorCategory::Caller);
}

// Nothing was published: Unchanged when the bucket has no revision or the branch
// already stands on it, else a resync onto it.
SdkResult<SyncResult> pull(SessionHolder& session, const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(const DatabaseRuntimeStatus status, mapped_result(read_database_status(session)));
  QV_ASSIGN_OR_RETURN(const std::optional<Revision> current, mapped_result(read_current_revision(exchange)));
  const std::optional<Revision>& base = status.branch.base_revision;
  if (!current || base == current) return SyncResult(SyncUnchanged{base});
  QV_ASSIGN_OR_RETURN(RebaseDetails details, mapped_result(resync(session, exchange)));
  SyncPulled pulled{std::move(details.replayed), {}, details.revision};
  pulled.quarantined.reserve(details.quarantined.size());
  for (QuarantineEntry& entry : details.quarantined) pulled.quarantined.push_back(std::move(entry.transaction_id));
  return SyncResult(std::move(pulled));
}

// Every result but a conflict names the quarantined transactions no result named
// yet; a conflict leaves them to its resolution.
SyncResult naming_quarantines(SessionHolder& session, SyncResult result) {
  if (auto* unchanged = std::get_if<SyncUnchanged>(&result)) {
    name_unnamed_quarantines(session, unchanged->quarantined);
  } else if (auto* published = std::get_if<SyncPublished>(&result)) {
    name_unnamed_quarantines(session, published->quarantined);
  } else if (auto* pulled = std::get_if<SyncPulled>(&result)) {
    name_unnamed_quarantines(session, pulled->quarantined);
  }
  return result;
}

// Steps 6 and 7: one pass, then the pull when the pass had nothing to publish.
SdkResult<SyncResult> synchronize_once(SessionHolder& session, const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(const std::optional<SyncOutcome> outcome, mapped_result(sync_once(session, exchange)));
  if (outcome) {
    QV_ASSIGN_OR_RETURN(SyncResult result, sync_result_of(*outcome));
    return naming_quarantines(session, std::move(result));
  }
  QV_ASSIGN_OR_RETURN(SyncResult result, pull(session, exchange));
  return naming_quarantines(session, std::move(result));
}

}  // namespace

SdkResult<SyncResult> sync_result_of(const SyncOutcome& outcome) {
  if (outcome.kind() != SyncOutcomeKind::Published) {
    return SyncResult(SyncConflict{outcome.details(), outcome.third_revision()});
  }
  if (!outcome.published_revision()) return std::unexpected(published_without_revision_error());
  return SyncResult(SyncPublished{*outcome.published_revision()});
}

SdkResult<SyncResult> synchronize_database(Database& database) {
  QV_ASSIGN_OR_RETURN(const ManualStep step, enter_manual_step(database, &remote_required_for_sync_error));
  return run_with_driver_paused(step.session, [&]() -> SdkResult<SyncResult> {
    QV_TRY(finish_interrupted_replay(*step.session, *step.target));
    return synchronize_once(*step.session, *step.exchange);
  });
}

}  // namespace quorvel::sdk
