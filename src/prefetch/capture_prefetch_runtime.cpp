/*
 * Translates between the prefetch layer's install batches and reports and the branch and capture
 * types that the connection owner handles. A background batch goes out through the installer's
 * post hook, and its outcome comes back through the completion as a report. A demand batch is
 * taken by take_demand_batch, which remembers its key, and is then settled by
 * apply_demand_installation or fail_installation, which both use that key up. Pausing, resuming,
 * statements and status pass straight to the coordinator.
 */
#include "prefetch/capture_prefetch_runtime.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::prefetch {
namespace {

InstallReport not_applied(const InstallBatchKey& key) { return InstallReport{key, kInstallNotApplied, 0, 0, {}}; }

// An absent digest list means the base is unknown, so the answer is false. A list that is present
// but empty gives true, as all_of does for no elements.
bool whole_base_resident(const values::PinnedPieceList& base_digests, const Residency& resident) {
  if (!base_digests) return false;
  return std::all_of(base_digests->begin(), base_digests->end(),
                     [&](const values::Digest& digest) { return resident.contains(digest); });
}

}  // namespace

branch::PrefetchBinding prefetch_binding_of(const InstallBatchKey& key) {
  return branch::PrefetchBinding{key.base_identity.str(), key.installer_token, key.cache_generation,
                                 key.installation_sequence};
}

branch::SharedPrefetchBatch branch_batch_of(const InstallBatch& batch) {
  auto copy = std::make_shared<branch::PrefetchBatch>();
  copy->binding = prefetch_binding_of(batch.key());
  // Page bytes are copied because the verified batch is const here and stays with its holders; the
  // branch gets a batch of its own.
  for (const auto& [index, page] : batch.pages()) copy->pieces.emplace(index, page.bytes);
  return copy;
}

base::Result<InstallReport> background_install_report(const InstallBatchKey& key,
                                                      capture::PrefetchInstallResult result) {
  // The result has three layers, peeled in order: a failure, then an optional that may be empty,
  // then a variant that holds PrefetchApplied only when the branch took the batch.
  if (!result) return base::fail(std::move(result).error());
  if (!*result) return not_applied(key);
  auto* applied = std::get_if<branch::PrefetchApplied>(&**result);
  // A stale batch changed nothing; a partial one met a full local budget, where
  // further background passes could only end the same way.
  if (applied == nullptr || applied->has_not_resident) return not_applied(key);
  return InstallReport{key, kInstallApplied, applied->installed.size(), 0, std::move(applied->resident)};
}

InstallReport demand_install_report(const InstallBatchKey& key, std::optional<branch::PrefetchInstallOutcome> outcome,
                                    const values::PinnedPieceList& base_digests) {
  if (!outcome) return not_applied(key);
  auto* applied = std::get_if<branch::PrefetchApplied>(&*outcome);
  if (applied == nullptr) return not_applied(key);
  // The stronger kind needs every base digest in the residency after the installation. With three
  // base pages of which two are resident, the report stays kInstallApplied.
  const std::uint8_t kind =
      whole_base_resident(base_digests, applied->resident) ? kInstallAppliedBaseLocal : kInstallApplied;
  return InstallReport{key, kind, applied->installed.size(), 0, std::move(applied->resident)};
}

// ---------------------------------------------------------------------------
// The installer.

base::Result<> OwnerPrefetchInstaller::install(InstallBatchRef batch, Completion completion) {
  if (!batch) return base::fail(base::ErrorKind::InternalFailure, "prefetch batch is absent");
  if (!post_) return base::fail(base::ErrorKind::InternalFailure, "prefetch installer has no owner");
  // The callback keeps its own copy of the key, since `batch` is released when install returns
  // while the owner may answer later. It is mutable so that the moved-in completion can be called
  // as a non-const object.
  capture::PrefetchInstallCompletion done = [key = batch->key(), completion = std::move(completion)](
                                                capture::PrefetchInstallResult result) mutable {
    completion(background_install_report(key, std::move(result)));
  };
  return post_(branch_batch_of(*batch), std::move(done));
}

// ---------------------------------------------------------------------------
// The capture's runtime.

CapturePrefetchRuntime::CapturePrefetchRuntime(std::shared_ptr<PrefetchCoordinator> coordinator,
                                               std::shared_ptr<CoordinatorDemandPath> demand_path)
    : coordinator_(std::move(coordinator)), demand_path_(std::move(demand_path)) {}

base::Result<> CapturePrefetchRuntime::pause() { return coordinator_->pause(); }

base::Result<> CapturePrefetchRuntime::resume() { return coordinator_->resume(); }

base::Result<> CapturePrefetchRuntime::begin_statement(capture::PrefetchStatement statement) {
  RecordedStatement recorded;
  // SQL text and parameters together form the key; the read-only flag travels beside it and does
  // not tell statements apart.
  recorded.key.sql.assign(statement.sql.begin(), statement.sql.end());
  recorded.key.parameters = std::move(statement.parameters);
  recorded.read_only = statement.readonly;
  return coordinator_->begin_statement(std::move(recorded));
}

base::Result<std::optional<branch::PrefetchBinding>> CapturePrefetchRuntime::cache_view() {
  QV_ASSIGN_OR_RETURN(std::optional<PrefetchCacheView> view, coordinator_->cache_view());
  if (!view) return std::optional<branch::PrefetchBinding>();
  // A view can exist without a batch key, and then there is no binding to install under, so the
  // answer is the same as for no view.
  std::optional<InstallBatchKey> key = view->batch_key();
  if (!key) return std::optional<branch::PrefetchBinding>();
  return std::optional<branch::PrefetchBinding>(prefetch_binding_of(*key));
}

base::Result<std::optional<branch::SharedPrefetchBatch>> CapturePrefetchRuntime::take_demand_batch() {
  QV_ASSIGN_OR_RETURN(std::optional<InstallBatchRef> batch, demand_path_->take_install_batch());
  if (!batch || !*batch) return std::optional<branch::SharedPrefetchBatch>();
  // The key is kept because the outcome that comes back later does not name its batch. Taking
  // another batch replaces it, so each batch should be settled before the next is taken.
  demand_key_ = (*batch)->key();
  return std::optional<branch::SharedPrefetchBatch>(branch_batch_of(**batch));
}

base::Result<> CapturePrefetchRuntime::apply_demand_installation(
    std::optional<branch::PrefetchInstallOutcome> outcome, bool resume) {
  // The pinned generation's pages tell whether the installation made the whole
  // base local; a view of another base leaves that unknown.
  std::optional<InstallBatchKey> key = std::exchange(demand_key_, std::nullopt);
  if (!key) {
    // No batch was taken: nothing to report but a resume that was put off.
    if (resume) return coordinator_->resume();
    return {};
  }
  QV_ASSIGN_OR_RETURN(std::optional<PrefetchCacheView> view, coordinator_->cache_view());
  values::PinnedPieceList base_digests;
  // The generation may have changed since the batch was taken. Digests of another revision would
  // be compared with the wrong residency, so the list stays null and the report can at most be
  // kInstallApplied.
  if (view && view->generation && view->generation->revision == key->base_identity) {
    base_digests = view->generation->piece_digests;
  }
  return demand_path_->apply_demand_installation(demand_install_report(*key, std::move(outcome), base_digests),
                                                 resume);
}

void CapturePrefetchRuntime::fail_installation() {
  // The remembered key goes first, so a later apply_demand_installation cannot report the failed
  // batch. The interface returns void, so the coordinator's own error is dropped.
  demand_key_.reset();
  (void)demand_path_->fail_installation();
}

base::Result<capture::PrefetchStatus> CapturePrefetchRuntime::status() {
  QV_ASSIGN_OR_RETURN(PrefetchCoordinatorStatus status, coordinator_->status());
  capture::PrefetchStatus copy;
  copy.state = status.state_code();
  const auto values = status.values();
  // Both arrays have a fixed size; this stops the build if one grows without the other, which
  // would make the copy below run past the end or leave values unset.
  static_assert(std::tuple_size_v<decltype(values)> == capture::kPrefetchStatusValues);
  std::copy(values.begin(), values.end(), copy.values.begin());
  return copy;
}

base::Result<> CapturePrefetchRuntime::close() { return coordinator_->close(); }

}  // namespace quorvel::prefetch
