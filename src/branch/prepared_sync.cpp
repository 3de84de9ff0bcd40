// Binding a frozen prefix's publication plan into the prepared sync.
#include "branch/prepared_sync.h"

#include <utility>

#include "base/out_of_memory.h"
#include "branch/sync_prefix.h"

namespace quorvel::branch {

// Reads through binding.plan without a null test, so it needs a PreparedSync whose binding
// succeeded. Entry i belongs to commit i, and an empty commit list gives an empty vector.
std::vector<values::TransactionId> PreparedSync::transaction_ids() const {
  std::vector<values::TransactionId> ids;
  ids.reserve(commits().size());
  for (const values::LocalCommit& commit : commits()) ids.push_back(commit.transaction_id());
  return ids;
}

base::Result<PreparedSync> prepare_publication(std::shared_ptr<const FrozenPrefix> prefix,
                                               const values::ClientId& client_id,
                                               values::EngineProfile engine_profile,
                                               std::optional<values::EncryptionKeyView> key,
                                               SharedPieceReader piece_reader) {
  // The prefix and the reader are passed without a move because the bind step below still needs
  // both.
  QV_ASSIGN_OR_RETURN(SharedPreparedSyncPlan plan,
                      build_publication_pieces(prefix, client_id, engine_profile, key, piece_reader));
  // Copied before the plan is moved: arguments are evaluated in no fixed order, so reading plan->
  // inside the call could meet an already emptied pointer.
  const values::Digest identifier = plan->frozen_prefix_identifier;
  QV_ASSIGN_OR_RETURN(BoundPublication binding,
                      bind_prepared_sync_publication(identifier, std::move(prefix), client_id,
                                                     engine_profile, key, std::move(piece_reader),
                                                     std::move(plan)));
  // With no branch there is no staged resolution to carry, and the attempt journal keeps its empty
  // default.
  return PreparedSync{std::move(binding), std::nullopt};
}

base::Result<std::optional<PreparedSync>> branch_prepare_publication(
    LocalBranch& branch, std::optional<std::uint64_t> requested_count,
    SharedPieceReader piece_reader) {
  QV_ASSIGN_OR_RETURN(std::optional<PreparedSyncJob> job,
                      branch_prepare_sync_job(branch, requested_count, piece_reader));
  // An empty job is a success with nothing to publish, so callers must test the optional as well
  // as the result.
  if (!job) return std::optional<PreparedSync>();
  std::optional<values::EncryptionKeyView> key;
  // The view refers to the key held in the branch; binding copies its bytes, so the result does
  // not depend on the branch keeping that key.
  if (branch.encryption_key) key.emplace(*branch.encryption_key);
  const values::Digest identifier = job->plan->frozen_prefix_identifier;
  // The binding only compares and copies; the branch keeps its frozen prefix either way.
  QV_ASSIGN_OR_RETURN(BoundPublication binding, base::out_of_memory_as_error([&] {
                        // The prefix is read after the job step, which may have just frozen it.
                        // Binding compares it with the job's plan, so a plan built from different
                        // commits or pages is refused here.
                        return bind_prepared_sync_publication(identifier, branch.frozen_prefix, branch.client_id,
                                                              branch.engine_profile, key, std::move(piece_reader),
                                                              job->plan);
                      }));
  std::optional<InterruptedResolution> interrupted;
  // Revision and epoch count only as a pair; if either is missing, the sync carries no interrupted
  // resolution.
  if (job->rebase_remote_revision && job->rebase_remote_epoch) {
    interrupted = InterruptedResolution{*job->rebase_remote_revision, *job->rebase_remote_epoch};
  }
  return std::optional<PreparedSync>(PreparedSync{std::move(binding), std::move(interrupted)});
}

base::Result<std::optional<base::Bytes>> read_prepared_sync_piece(const PreparedSync& prepared,
                                                                  const values::Digest& digest) {
  return read_prepared_sync_piece(prepared.binding, digest);
}

}  // namespace quorvel::branch
