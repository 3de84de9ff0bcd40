/*
 * Carries a rebase out as jobs on the owners that hold its state. Jobs on the database owner go
 * through run_on_open_branch, or read_open_branch where they only read, and see the local branch.
 * Jobs on a connection owner run in Lane::kCaller and see that connection's attachment. Settling
 * comes before the base moves; afterwards a settled attachment is picked up by restoring, by
 * pointing it at the new base or by retiring it, and settled_with_capture is the shared test for
 * that condition.
 */
#include "owner/owner_rebase_jobs.h"

#include <utility>
#include <variant>

#include "branch/branch_access.h"
#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/checkpoint_policy.h"
#include "owner/owner_branch_operations.h"
#include "owner/replay_runner.h"

namespace quorvel::owner {
namespace {

// A made attachment whose SQLite connection was closed by settling while its
// capture stays registered: the replacement connection opens on that capture.
bool settled_with_capture(const CapturedAttachment& attachment) {
  // The closed state alone does not qualify: without a registered capture there is nothing for a
  // replacement connection to open on.
  return attachment.state() == MaterializationState::closed && !attachment.sqlite &&
         attachment_has_capture(attachment.capture);
}

// The sparse binding and branch access of a rollback or WAL capture.
struct SparseRoute {
  // Points at the capture's own optional, which may be empty, so whoever uses the route still has
  // to test it. Both pointers borrow from the capture and must not outlive its registration.
  const std::optional<capture::SparseBinding>* binding = nullptr;
  branch::BranchAccess* branch = nullptr;
};

// Looks for the two registered VFS kinds in turn. Another kind of capture yields no route, which
// rebased_base takes as nothing to bind, not as an error.
std::optional<SparseRoute> sparse_route(AttachmentCapture& capture) {
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture)) {
    capture::RollbackCapture& target = rollback->context().capture();
    return SparseRoute{&target.sparse_binding(), &target.branch_access()};
  }
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) {
    capture::WalCapture& target = wal->context().capture();
    return SparseRoute{&target.sparse, &target.branch};
  }
  return std::nullopt;
}

// The order matters for a made attachment: the new reader is installed, the capture's reader is
// bound to the branch, and only then does a settled attachment open its replacement connection, so
// that connection starts on a capture already facing the new base. A failing step ends the
// sequence there.
base::Result<> rebased_base(CapturedAttachment& attachment, std::shared_ptr<capture::SparseRemoteReader> reader) {
  // Nothing is open yet, so the reader is left in the parameters for the later opening. Without a
  // reader or without parameters this succeeds and changes nothing.
  if (attachment.state() == MaterializationState::pending) {
    if (reader && attachment.materialization.parameters)
      attachment.materialization.parameters->sparse_reader = std::move(reader);
    return {};
  }
  if (reader) {
    QV_ASSIGN_OR_RETURN(attachment.spare_sparse_reader,
                        attachment_install_sparse_remote(attachment.capture, std::move(reader)));
  }
  // Looked up after the install, and also when no new reader came: the base has moved, so a reader
  // that stays in place has to be bound again too.
  if (std::optional<SparseRoute> route = sparse_route(attachment.capture)) {
    const std::optional<capture::SparseBinding>& binding = *route->binding;
    if (binding && binding->reader) QV_TRY(binding->reader->bind_branch(*route->branch));
  }
  if (settled_with_capture(attachment)) QV_TRY(attachment_take_replacement_connection(attachment));
  return {};
}

// Exact-revision attachments and those neither materialized nor settled return early with success;
// the lock passed in is then simply dropped. Otherwise the attachment ends as suspended, holding
// the lock, or as broken, holding none.
base::Result<> retire(ConnectionState& state, MaterializationLock lock) {
  CapturedAttachment& attachment = state.attachment;
  if (attachment.exact_revision) return {};
  if (attachment.state() != MaterializationState::materialized && !settled_with_capture(attachment)) return {};
  // Comes first so that a failure returns before the attachment has been touched.
  if (CheckpointPolicy* policy = state.checkpoint_policy()) QV_TRY(policy->state.invalidate_soft_checkpoints());
  // Kept instead of returned at once: the parameters and the state must be updated even when
  // settling fails, and the caller still gets the failure at the end.
  base::Result<> settled = attachment_settle_bracket(attachment);
  attachment.materialization.parameters.reset();
  // The connection itself decides, not the settling result. If settling reports an error but
  // SQLite is gone, the attachment is still suspended and can attach again.
  if (!attachment.sqlite) {
    attachment.materialization.state = MaterializationState::suspended;
    attachment.materialization.suspended_lock = std::move(lock);
  } else {
    attachment.materialization.state = MaterializationState::broken;
    attachment.materialization.suspended_lock.reset();
  }
  return settled;
}

}  // namespace

base::Result<branch::RebaseBeginOutcome> owner_submit_begin_rebase(const std::shared_ptr<DatabaseOwner>& owner,
                                                                   branch::RebaseState state) {
  return run_on_open_branch(owner, [state = std::move(state)](branch::LocalBranch& branch) {
    return branch::branch_begin_rebase(branch, state);
  });
}

// One job reads both parts, so the revision and the IDs describe the same moment. With no base
// revision and commits A and B in the outbox, the answer is the fallback with A, B.
base::Result<BaseAndOutbox> owner_submit_base_and_outbox(const std::shared_ptr<DatabaseOwner>& owner,
                                                         values::Digest fallback) {
  return read_open_branch(owner, [fallback](const branch::LocalBranch& branch) -> base::Result<BaseAndOutbox> {
    BaseAndOutbox answer{branch.base_revision.value_or(fallback), {}};
    answer.outbox_transaction_ids.reserve(branch.outbox.size());
    for (const values::LocalCommit& commit : branch.outbox)
      answer.outbox_transaction_ids.push_back(commit.transaction_id().str());
    return answer;
  });
}

// Copies the digests into a vector of its own, so the caller can keep the list while the branch
// goes on changing.
base::Result<branch::SharedDigests> owner_submit_base_piece_digests(const std::shared_ptr<DatabaseOwner>& owner) {
  return read_open_branch(owner, [](const branch::LocalBranch& branch) -> base::Result<branch::SharedDigests> {
    return std::make_shared<const std::vector<values::Digest>>(branch.base_piece_digests);
  });
}

base::Result<> owner_submit_rebased_piece_accounting(const std::shared_ptr<DatabaseOwner>& owner,
                                                     std::optional<branch::CapturePins> pins) {
  return run_on_open_branch(owner, [pins = std::move(pins)](branch::LocalBranch& branch) mutable -> base::Result<> {
    branch::branch_set_capture_pins(branch, std::move(pins));
    return {};
  });
}

// Having no staged state is a success with an empty optional; an error means the branch could not
// be read.
base::Result<std::optional<branch::RebaseState>> owner_submit_staged_rebase_state(
    const std::shared_ptr<DatabaseOwner>& owner) {
  return read_open_branch(owner, [](const branch::LocalBranch& branch) -> base::Result<std::optional<branch::RebaseState>> {
    if (!branch.rebase_state || branch.rebase_state->phase != values::RebasePhase::Staged) return std::nullopt;
    return std::optional<branch::RebaseState>(*branch.rebase_state);
  });
}

base::Result<bool> owner_submit_pending_settings_only(const std::shared_ptr<DatabaseOwner>& owner) {
  return read_open_branch(owner, [](const branch::LocalBranch& branch) -> base::Result<bool> {
    if (branch.prepared) return false;
    // Needed before the loops: with both lists empty they would find no objection and the answer
    // would wrongly be true.
    if (branch.outbox.empty() && branch.replay_queue.empty()) return false;
    for (const values::LocalCommit& commit : branch.outbox)
      if (!replay_recipe_settings_only_pragmas(commit.recipe())) return false;
    for (const branch::ReplayEntry& entry : branch.replay_queue)
      if (!replay_recipe_settings_only_pragmas(entry.recipe)) return false;
    return true;
  });
}

// A pending attachment and a settled one both read as not live. A settled connection that is not
// exact-revision gives live false, writable true.
base::Result<AttachmentProbe> owner_submit_probe_attachment(ConnectionOwner& owner) {
  return owner.run(Lane::kCaller, [](ConnectionOwnerState& state) -> base::Result<AttachmentProbe> {
    return AttachmentProbe{state->attachment.state() == MaterializationState::materialized,
                           !state->attachment.exact_revision};
  });
}

base::Result<> owner_submit_settle_for_rebase(ConnectionOwner& owner) {
  return owner.run(Lane::kCaller,
                   [](ConnectionOwnerState& state) { return owner_reset_checkpoint_for_rebase(*state); });
}

// Does only the last step of rebased_base, since a base that did not move needs no new reader and
// no binding.
base::Result<> owner_submit_restore_after_rebase(ConnectionOwner& owner) {
  return owner.run(Lane::kCaller, [](ConnectionOwnerState& state) -> base::Result<> {
    if (!settled_with_capture(state->attachment)) return {};
    return attachment_take_replacement_connection(state->attachment);
  });
}

base::Result<> owner_submit_rebased_base(ConnectionOwner& owner, std::shared_ptr<capture::SparseRemoteReader> reader) {
  return owner.run(Lane::kCaller, [reader = std::move(reader)](ConnectionOwnerState& state) mutable {
    return rebased_base(state->attachment, std::move(reader));
  });
}

base::Result<> owner_submit_retire_attachment(ConnectionOwner& owner, MaterializationLock lock) {
  return owner.run(Lane::kCaller, [lock = std::move(lock)](ConnectionOwnerState& state) mutable {
    return retire(*state, std::move(lock));
  });
}

base::Result<> owner_cursor_close_all(std::shared_ptr<ConnectionOwner> owner, base::Result<> pending) {
  if (!owner) return pending;
  base::Result<> closed = owner->close_with(ConnectionOwner::FinalOperation(
      [](ConnectionOwnerState& state) { return connection_owner_close_attachment(state); }));
  // This reference is given up only after close_with has replied.
  owner.reset();
  return closed;
}

}  // namespace quorvel::owner
