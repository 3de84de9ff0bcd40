#include "owner/prefetch_install_jobs.h"

#include <optional>
#include <utility>
#include <variant>

#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/connection_owner.h"

namespace quorvel::owner {
namespace {

// The sparse binding of a rollback or WAL capture and the branch access it
// installs through.
struct SparseTarget {
  std::optional<capture::SparseBinding>* binding = nullptr;
  branch::BranchAccess* branch = nullptr;
};

std::optional<SparseTarget> sparse_target(AttachmentCapture& capture) {
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture)) {
    capture::RollbackCapture& target = rollback->context().capture();
    return SparseTarget{&target.sparse_binding(), &target.branch_access()};
  }
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) {
    capture::WalCapture& target = wal->context().capture();
    return SparseTarget{&target.sparse, &target.branch};
  }
  return std::nullopt;
}

capture::PrefetchInstallResult install_background_batch(CapturedAttachment& attachment,
                                                        branch::SharedPrefetchBatch batch) {
  QV_TRY(check_prefetch_installation_unambiguous(attachment));
  const std::optional<SparseTarget> target = sparse_target(attachment.capture);
  if (!target || !capture::sparse_prefetch_available(*target->binding)) {
    return std::optional<branch::PrefetchInstallOutcome>();
  }
  QV_ASSIGN_OR_RETURN(std::optional<branch::PrefetchBinding> view, capture::sparse_prefetch_poll(*target->binding));
  if (!view) return std::optional<branch::PrefetchInstallOutcome>();
  QV_ASSIGN_OR_RETURN(branch::PrefetchInstallOutcome outcome,
                      branch::branch_front_install_prefetch_batch(*target->branch, std::move(batch), std::move(*view)));
  return std::optional<branch::PrefetchInstallOutcome>(std::move(outcome));
}

// A failed demand installation: the flag is set, the buffered pages are dropped and
// background prefetch stops for this generation, then the statement state retires.
void fail_demand_installation(CapturedAttachment& attachment, std::optional<capture::SparseBinding>& sparse) {
  attachment.prefetch_install_ambiguous = true;
  if (capture::sparse_prefetch_available(sparse)) sparse->runtime->fail_installation();
  (void)capture::sparse_prefetch_take(sparse);
}

}  // namespace

base::Result<> prefetch_install_hook(const PrefetchMaintenancePoster& poster, branch::SharedPrefetchBatch batch,
                                     capture::PrefetchInstallCompletion completion) {
  OwnerJob job = [batch = std::move(batch), completion = std::move(completion)](void* state) mutable {
    auto& owner_state = *static_cast<ConnectionOwnerState*>(state);
    if (!owner_state.connection) {
      completion(std::optional<branch::PrefetchInstallOutcome>());
      return;
    }
    run_prefetch_install_job(owner_state->attachment, std::move(batch), std::move(completion));
  };
  return poster.post(std::move(job));
}

base::Result<> prefetch_drain_hook(const PrefetchMaintenanceSubmitter& submitter) {
  return submitter.submit([](void* state) {
    auto& owner_state = *static_cast<ConnectionOwnerState*>(state);
    if (owner_state.connection) run_prefetch_drain_job(owner_state->attachment);
  });
}

void run_prefetch_install_job(CapturedAttachment& attachment, branch::SharedPrefetchBatch batch,
                              capture::PrefetchInstallCompletion completion) {
  capture::PrefetchInstallResult outcome = install_background_batch(attachment, std::move(batch));
  if (!outcome) attachment.prefetch_install_ambiguous = true;
  completion(std::move(outcome));
}

void run_prefetch_drain_job(CapturedAttachment& attachment) {
  const std::optional<SparseTarget> target = sparse_target(attachment.capture);
  if (!target) return;
  std::optional<capture::SparseBinding>& sparse = *target->binding;
  if (attachment_prefetch_install_ambiguous(attachment)) {
    if (capture::sparse_prefetch_available(sparse)) (void)sparse->runtime->take_demand_batch();
    (void)capture::sparse_prefetch_take(sparse);
    return;
  }
  if (!capture::sparse_prefetch_available(sparse)) return;

  // Nothing is installed yet: a batch that fails verification loses its pages and
  // leaves the flag clear.
  base::Result<std::optional<branch::SharedPrefetchBatch>> taken = sparse->runtime->take_demand_batch();
  if (!taken) {
    (void)capture::sparse_prefetch_take(sparse);
    return;
  }
  if (!*taken) {
    // The buffer was emptied since the job was queued (a new generation). A flush
    // that put off resuming background prefetch until this drain still resumes it.
    if (sparse->deferral == capture::PrefetchDeferral::advance_deferred) {
      (void)capture::sparse_prefetch_submit(sparse, std::nullopt);
      (void)capture::sparse_prefetch_take(sparse);
    }
    return;
  }

  base::Result<std::optional<branch::PrefetchBinding>> view = capture::sparse_prefetch_poll(sparse);
  if (!view) return fail_demand_installation(attachment, sparse);
  std::optional<branch::PrefetchInstallOutcome> outcome;
  if (*view) {
    // Demand pages belong to the generation they were read in; the installation
    // sequence moves on with background batches and is not compared.
    base::Result<branch::PrefetchInstallOutcome> installed =
        branch::branch_front_install_fetched_pieces(*target->branch, std::move(**taken), std::move(**view));
    if (!installed) return fail_demand_installation(attachment, sparse);
    outcome = std::move(*installed);
  }
  (void)capture::sparse_prefetch_submit(sparse, std::move(outcome));
  (void)capture::sparse_prefetch_take(sparse);
}

}  // namespace quorvel::owner
