// Sync prefix selection and freeze, sync preparation, publication acknowledgement
// and base installation of the local branch.
#include "branch/sync_prefix.h"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "base/out_of_memory.h"
#include "branch/base_ancestry.h"
#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/branch_records.h"
#include "branch/branch_store_support.h"
#include "branch/outbox_floor.h"
#include "branch/piece_manifest.h"
#include "branch/piece_store.h"
#include "branch/publication_attempts.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

// Builds the put for the base record, which holds the revision and its piece digests together.
// Nothing is stored until the caller commits the operation in its group, beside the outbox floor
// for the same revision.
base::Result<storage::LocalOperation> base_put(const values::Digest& revision,
                                               std::span<const values::Digest> piece_digests) {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kBaseName));
  return storage::LocalOperation::put(std::move(name), branch_base_encode(revision, piece_digests));
}

// No outbox, prepared transaction, frozen prefix, rebase state or replay queue.
bool holds_no_unpublished_state(const LocalBranch& branch) {
  // The base fields are not looked at here: branch_install_base tests them separately, while the
  // read-only selection may replace an existing base.
  return branch.outbox.empty() && !branch.prepared && !branch.frozen_prefix &&
         !branch.rebase_state && branch.replay_queue.empty();
}

// A branch without a key yields an absent view, which the plan builders receive as it is.
std::optional<values::EncryptionKeyView> key_view(const LocalBranch& branch) {
  if (!branch.encryption_key) return std::nullopt;
  return values::EncryptionKeyView(*branch.encryption_key);
}

// A frozen prefix built from the branch's outbox with the group write that stores
// it, before anything is written.
struct PreparedFreeze {
  // Shared, because after the write the branch and the caller hold the same immutable object.
  std::shared_ptr<const FrozenPrefix> prefix;
  // Becomes the branch's record in memory once the operations below have been committed; until
  // then it is only a draft.
  PublicationAttempts attempts;
  // Two puts, the prefix and its attempt record. They belong in one group so that neither is
  // stored without the other.
  std::vector<storage::LocalOperation> operations;
};

base::Result<std::optional<PreparedFreeze>> prepare_freeze(const LocalBranch& branch,
                                                          std::optional<std::uint64_t> requested_count);

}  // namespace

base::Result<SyncPrefixSelection> branch_select_sync_prefix(
    const LocalBranch& branch, std::optional<std::uint64_t> requested_count) {
  QV_TRY(branch_check_open(branch));
  const std::uint64_t pending = branch.outbox.size();
  // With 5 commits pending, no count selects all 5, a count of 3 selects the first three, 0 gives
  // an empty selection and 6 is refused.
  const std::uint64_t count = requested_count.value_or(pending);
  if (count > pending) {
    return base::fail(ErrorKind::ContractViolation, "prefix count is outside the pending outbox");
  }
  SyncPrefixSelection selection;
  selection.commits.assign(branch.outbox.begin(),
                           branch.outbox.begin() + static_cast<std::ptrdiff_t>(count));
  // The live manifest also holds the effect of commits left out of a shorter prefix, so it can
  // serve as the image only when none are left out.
  if (count == pending) {
    selection.piece_digests = branch.manifest.digests();
  } else {
    QV_ASSIGN_OR_RETURN(auto digests, piece_manifest_after_acknowledgement(
                                          branch.base_piece_digests, selection.commits));
    selection.piece_digests = *digests;
  }
  selection.base_revision = branch.base_revision;
  return selection;
}

namespace {

// Selects and encodes the prefix to freeze; absent when nothing is selected. Reads
// the branch only.
base::Result<std::optional<PreparedFreeze>> prepare_freeze(const LocalBranch& branch,
                                                          std::optional<std::uint64_t> requested_count) {
  QV_ASSIGN_OR_RETURN(auto selection, branch_select_sync_prefix(branch, requested_count));
  // Reached for an empty outbox as well as for a requested count of zero. Callers take the absent
  // value as nothing to do, not as a failure.
  if (selection.commits.empty()) return std::optional<PreparedFreeze>();

  auto built = new_frozen_prefix(std::move(selection));
  if (!built) return base::fail(branch_record_error(built.error()));
  auto prefix = std::make_shared<const FrozenPrefix>(std::move(*built));
  auto encoded = frozen_prefix_encode(*prefix);
  if (!encoded) return base::fail(branch_record_error(encoded.error()));
  QV_ASSIGN_OR_RETURN(auto frozen_name, branch_fixed_name(kFrozenPrefixName));

  // The prefix is frozen with its attempt record: never handed to an upload yet.
  PreparedFreeze freeze{prefix, PublicationAttempts{prefix->identifier, 0, PublicationAttemptState::Unsent}, {}};
  QV_ASSIGN_OR_RETURN(auto attempts_put, publication_attempts_put(freeze.attempts));
  freeze.operations.push_back(storage::LocalOperation::put(std::move(frozen_name), std::move(*encoded)));
  freeze.operations.push_back(std::move(attempts_put));
  return std::optional<PreparedFreeze>(std::move(freeze));
}

}  // namespace

base::Result<std::shared_ptr<const FrozenPrefix>> branch_freeze_sync_prefix(
    LocalBranch& branch, std::optional<std::uint64_t> requested_count) {
  QV_TRY(branch_check_open(branch));
  // Any rebase state blocks a freeze; the phase only selects the message. branch_prepare_sync_job
  // therefore handles the staged cases that need no new freeze before it calls this method.
  if (branch.rebase_state) {
    return base::fail(ErrorKind::ContractViolation,
                      branch.rebase_state->phase == values::RebasePhase::Replaying
                          ? "active replay blocks sync preparation"
                          : "a rebase inbox blocks sync preparation");
  }
  if (branch.prepared) {
    return base::fail(ErrorKind::ContractViolation,
                      "a prepared transaction blocks sync preparation");
  }
  if (branch.frozen_prefix) {
    // Asking again is harmless: with 3 commits frozen, no count or a count of 3 returns the same
    // object, even if more commits have joined the outbox since, while 2 or 4 is refused.
    if (!requested_count || *requested_count == branch.frozen_prefix->commits.size()) {
      return branch.frozen_prefix;
    }
    return base::fail(ErrorKind::ContractViolation,
                      "another immutable sync prefix is already frozen");
  }
  // Everything before the group write only reads the branch, so a failed
  // allocation there ends this preparation with out of memory and nothing changed.
  QV_ASSIGN_OR_RETURN(std::optional<PreparedFreeze> freeze,
                      base::out_of_memory_as_error([&] { return prepare_freeze(branch, requested_count); }));
  // Returning before the group write means that an empty selection uses up no operation receipt.
  if (!freeze) return std::shared_ptr<const FrozenPrefix>();
  // If this fails, the two fields below keep their old values, so memory does not claim a prefix
  // whose write was not confirmed.
  QV_TRY(branch_commit_operation(branch, std::move(freeze->operations),
                                 "sync preparation receipt has no visible marker"));
  branch.frozen_prefix = freeze->prefix;
  branch.publication_attempts = freeze->attempts;
  return std::move(freeze->prefix);
}

// Picks one of three paths: reuse of the frozen prefix under a staged rebase, an absent result for
// a staged resync with nothing frozen, or the ordinary freeze, which also raises the refusals for
// states that fit neither of the first two. The plan is then built from whichever prefix was
// obtained.
base::Result<std::optional<PreparedSyncJob>> branch_prepare_sync_job(
    LocalBranch& branch, std::optional<std::uint64_t> requested_count,
    SharedPieceReader piece_reader) {
  QV_TRY(branch_check_open(branch));
  std::shared_ptr<const FrozenPrefix> prefix;
  PreparedSyncJob job;
  const auto& state = branch.rebase_state;
  const bool staged = state && state->phase == values::RebasePhase::Staged;
  if (staged && branch.frozen_prefix && !branch.prepared &&
      (!requested_count || *requested_count == branch.frozen_prefix->commits.size())) {
    // A staged rebase keeps the frozen prefix it was prepared against; publishing it
    // again is how the session retries the publication that lost the race.
    prefix = branch.frozen_prefix;
    // Revision and epoch are filled only on this path, so both stay absent in a job that came
    // through the ordinary freeze.
    job.rebase_remote_revision = state->remote_revision;
    job.rebase_remote_epoch = state->remote_epoch;
  } else if (!requested_count && !branch.frozen_prefix && !branch.prepared && staged &&
             state->kind == values::RebaseKind::Resync) {
    // A staged resync without a frozen prefix has no publication to retry, and a freeze would be
    // refused because of the rebase state. With an explicit count or a prepared transaction the
    // call goes on to the freeze and gets that refusal instead.
    return std::optional<PreparedSyncJob>();
  } else {
    QV_ASSIGN_OR_RETURN(prefix, branch_freeze_sync_prefix(branch, requested_count));
    if (!prefix) return std::optional<PreparedSyncJob>();
  }
  // The plan reads the frozen prefix only: a failed allocation there leaves the
  // prefix frozen (in the store and in memory alike), for the next preparation to
  // reuse, and ends this one with out of memory.
  QV_ASSIGN_OR_RETURN(job.plan, base::out_of_memory_as_error([&] {
                        return build_publication_pieces(prefix, branch.client_id, branch.engine_profile,
                                                        key_view(branch), std::move(piece_reader));
                      }));
  return std::optional<PreparedSyncJob>(std::move(job));
}

// Rebuilds the publication plan from the frozen prefix, keeps only its revision digest, and pairs
// each frozen commit with its recipe digest. The attempt knowledge is read from the branch and
// plays no part in the digest.
base::Result<std::optional<FrozenPublication>> branch_frozen_publication(const LocalBranch& branch) {
  QV_TRY(branch_check_open(branch));
  const std::shared_ptr<const FrozenPrefix>& prefix = branch.frozen_prefix;
  if (!prefix) return std::optional<FrozenPublication>();
  // The same plan builder as the sync preparation, so the digest is the one a
  // publication of this prefix puts into the head.
  QV_ASSIGN_OR_RETURN(PublicationPlan plan,
                      build_publication_plan(prefix->commits, prefix->piece_digests, prefix->base_revision,
                                             prefix->chunk_digests, prefix->chunks, branch.client_id,
                                             branch.engine_profile, key_view(branch)));
  // Only KnownUnpublished gives true; any other answer counts as possibly published, so doubt
  // never reads as proof that the head did not move.
  FrozenPublication publication{std::move(plan.revision_digest), prefix->base_revision, {},
                                branch_frozen_publication_knowledge(branch) ==
                                    FrozenPublicationKnowledge::KnownUnpublished};
  publication.recipes.reserve(prefix->commits.size());
  for (const values::LocalCommit& commit : prefix->commits) {
    auto digest = remote_recipe_digest(commit.recipe());
    // One failed digest ends the call, so a returned list has an entry for each frozen commit.
    if (!digest) return base::fail(branch_record_error(digest.error()));
    publication.recipes.push_back(RemoteRecipe{commit.transaction_id(), std::move(*digest)});
  }
  return std::optional<FrozenPublication>(std::move(publication));
}

// Runs in three stages: check the snapshot against the branch, build one group of operations, and
// update the fields after the store reports the group applied. The new base, the outbox deletions
// and the removal of the prefix share that group so that they take effect together.
base::Result<bool> branch_apply_publication(LocalBranch& branch, const FrozenPrefix& snapshot,
                                            const values::Digest& published_revision) {
  QV_TRY(branch_check_open(branch));
  if (branch.rebase_state) {
    return base::fail(ErrorKind::ContractViolation, "a rebase inbox blocks publication apply");
  }
  // With no prefix frozen, the only acceptable call is a repeat of an acknowledgement that already
  // took effect.
  if (!branch.frozen_prefix) {
    std::set<values::TransactionId> published;
    for (const auto& commit : snapshot.commits) published.insert(commit.transaction_id());
    const bool still_pending = std::any_of(
        branch.outbox.begin(), branch.outbox.end(),
        [&](const auto& commit) { return published.contains(commit.transaction_id()); });
    // All three signs are needed: the base is at the published revision, it has the snapshot's
    // pieces, and none of the snapshot's transactions is still pending. Commits added since the
    // first acknowledgement do not spoil the match, because only the snapshot's transaction IDs
    // are looked up.
    const bool repeat = branch.base_revision && *branch.base_revision == published_revision &&
                        branch.base_piece_digests == snapshot.piece_digests && !still_pending;
    if (repeat) return false;
    return base::fail(ErrorKind::ContractViolation, "no immutable sync prefix is frozen");
  }
  // Compares contents and not pointers, so the caller may pass an equal copy of the frozen prefix.
  if (!(*branch.frozen_prefix == snapshot)) {
    return base::fail(ErrorKind::ContractViolation,
                      "sync job identity disagrees with frozen prefix");
  }
  // Both sides are optional, so for a first publication the two match by being absent.
  if (branch.base_revision != snapshot.base_revision) {
    return base::fail(ErrorKind::ContractViolation,
                      "snapshot base no longer matches the local branch");
  }
  const std::size_t count = snapshot.commits.size();
  // The size test must come first: this form of std::equal reads as many outbox elements as the
  // snapshot has commits and would run past the end of a shorter outbox.
  if (branch.outbox.size() < count ||
      !std::equal(snapshot.commits.begin(), snapshot.commits.end(), branch.outbox.begin())) {
    return base::fail(ErrorKind::ContractViolation, "snapshot is not the current pending prefix");
  }
  // This span borrows the outbox's storage, so its last use must come before erase_front below.
  const std::span<const values::LocalCommit> outbox(branch.outbox);
  QV_ASSIGN_OR_RETURN(auto prefix_image, piece_manifest_after_acknowledgement(
                                             branch.base_piece_digests, outbox.first(count)));
  // The old base plus the published commits must give exactly the image the snapshot recorded,
  // since that image is about to become the new base.
  if (*prefix_image != snapshot.piece_digests) {
    return base::fail(ErrorKind::Integrity, "snapshot manifest disagrees with its commits");
  }
  // Moving the base must not alter the live database, so the new base plus the commits after the
  // prefix has to give the live manifest. With 5 pending and 3 published, those are the commits at
  // indexes 3 and 4.
  QV_ASSIGN_OR_RETURN(auto live_image, piece_manifest_after_acknowledgement(snapshot.piece_digests,
                                                                            outbox.subspan(count)));
  if (*live_image != branch.manifest.digests()) {
    return base::fail(ErrorKind::Integrity,
                      "prefix acknowledgement would change live database bytes");
  }

  std::vector<storage::LocalOperation> operations;
  // The 5 stands for the base, ancestry and floor puts and the deletions of the prefix and its
  // attempt record. With one erase per commit, a prefix of 3 makes 8 operations.
  operations.reserve(count + 5);
  QV_ASSIGN_OR_RETURN(auto base, base_put(published_revision, snapshot.piece_digests));
  operations.push_back(std::move(base));
  // The publication is the base's child.
  BaseAncestry ancestry = base_ancestry_after(branch, published_revision);
  QV_ASSIGN_OR_RETURN(auto ancestry_put, base_ancestry_put(ancestry));
  operations.push_back(std::move(ancestry_put));
  // The outbox then begins at the first commit after the prefix.
  const std::uint64_t first_pending = count < outbox.size() ? outbox[count].sequence() : branch.next_commit;
  // For pending sequences 7, 8 and 9 and a count of 2, the floor is 9. With a count of 3 no commit
  // is left to supply a sequence, and next_commit is used.
  QV_ASSIGN_OR_RETURN(auto floor_put, outbox_floor_put(published_revision, first_pending));
  operations.push_back(std::move(floor_put));
  for (const auto& commit : outbox.first(count)) {
    // The record name is rebuilt from the commit's sequence and transaction ID, so it must be
    // formed just as it was when the record was stored.
    QV_ASSIGN_OR_RETURN(auto name, sequenced_record_name(kOutboxPrefix, commit.sequence(),
                                                         commit.transaction_id()));
    operations.push_back(storage::LocalOperation::erase(std::move(name)));
  }
  // The freeze stored the prefix and its attempt record as a pair, and they are removed as a pair.
  QV_ASSIGN_OR_RETURN(auto frozen_delete, fixed_delete(kFrozenPrefixName));
  operations.push_back(std::move(frozen_delete));
  QV_ASSIGN_OR_RETURN(auto attempts_delete, publication_attempts_erase());
  operations.push_back(std::move(attempts_delete));
  QV_ASSIGN_OR_RETURN(auto group_id, publish_group_id(published_revision));
  QV_ASSIGN_OR_RETURN(bool applied, branch_group_commit(branch, group_id.text(), operations));
  // The checks above found the prefix still frozen and pending, so a receipt that already exists
  // contradicts the branch. The fields are left untouched.
  if (!applied) {
    return base::fail(ErrorKind::Integrity, "publication receipt has no visible base transition");
  }
  // The live manifest is not assigned in this block, because the second image check showed that it
  // stays the same.
  branch.base_revision = published_revision;
  branch.base_piece_digests = snapshot.piece_digests;
  branch.base_ancestry = std::move(ancestry);
  branch.outbox.erase_front(count);
  branch.frozen_prefix.reset();
  branch.publication_attempts.reset();
  // Runs last so that it sees the new base, the shortened outbox and the dropped prefix.
  branch_recompute_required_pieces(branch);
  return true;
}

base::Result<bool> branch_install_base(LocalBranch& branch, const values::Digest& revision,
                                       const std::vector<values::Digest>& piece_digests) {
  QV_TRY(branch_check_open(branch));
  // The same revision with the same pieces is a repeat and writes nothing. With different pieces
  // the two descriptions of one revision conflict, which is an integrity error and not a reason to
  // replace the base.
  if (branch.base_revision && *branch.base_revision == revision) {
    if (branch.base_piece_digests == piece_digests) return false;
    return base::fail(ErrorKind::Integrity, "installed base manifest disagrees with revision");
  }
  // Base pieces without a revision also disqualify the branch, so both fields have to be empty.
  if (branch.base_revision || !branch.base_piece_digests.empty() ||
      !holds_no_unpublished_state(branch)) {
    return base::fail(ErrorKind::ContractViolation,
                      "remote base installation requires a pristine branch");
  }
  std::vector<storage::LocalOperation> operations;
  QV_ASSIGN_OR_RETURN(auto base, base_put(revision, piece_digests));
  operations.push_back(std::move(base));
  // The outbox is empty here, so the floor is next_commit, as it is after a publication that
  // clears the outbox.
  QV_ASSIGN_OR_RETURN(auto floor_put, outbox_floor_put(revision, branch.next_commit));
  operations.push_back(std::move(floor_put));
  QV_TRY(branch_commit_operation(branch, std::move(operations),
                                 "base installation receipt has no visible transition"));
  branch.base_revision = revision;
  branch.base_piece_digests = piece_digests;
  // Unlike an acknowledgement, an installation changes the live image, so the manifest is rebuilt
  // from the new pieces.
  branch.manifest = piece_manifest_from_digests(piece_digests);
  // Capture pins are compared with the live manifest, which has just changed.
  branch_recompute_required_pieces(branch);
  return true;
}

// An existing base may be replaced here, which branch_install_base refuses; what must be absent is
// unpublished state. The base, floor, clock and capture deletions go into one group, and memory
// follows once it is applied.
base::Result<bool> branch_select_read_only_base(LocalBranch& branch, const values::Digest& revision,
                                                const std::vector<values::Digest>& piece_digests) {
  QV_TRY(branch_check_open(branch));
  if (branch.base_revision && *branch.base_revision == revision) {
    // A repeat also requires an empty outbox, since pending commits would lie on top of the base
    // and the branch would no longer stand at the retained revision alone.
    if (branch.base_piece_digests == piece_digests && branch.outbox.empty()) return false;
    return base::fail(ErrorKind::Integrity, "read-only base disagrees with local branch state");
  }
  if (!holds_no_unpublished_state(branch)) {
    return base::fail(ErrorKind::ContractViolation,
                      "read-only revision selection requires no unpublished local state");
  }
  // The receipt pairs a group ID with the clock values that follow it. The group stores those
  // values, and the branch's own fields take them only after it is applied.
  QV_ASSIGN_OR_RETURN(auto receipt,
                      branch_next_operation_receipt(branch.next_commit, branch.next_operation));
  std::vector<storage::LocalOperation> operations;
  // The 3 covers the base, floor and clock puts; with 4 capture names the group has 7 operations.
  operations.reserve(branch.capture_names.size() + 3);
  QV_ASSIGN_OR_RETURN(auto base, base_put(revision, piece_digests));
  operations.push_back(std::move(base));
  QV_ASSIGN_OR_RETURN(auto floor_put, outbox_floor_put(revision, branch.next_commit));
  operations.push_back(std::move(floor_put));
  QV_ASSIGN_OR_RETURN(auto clock, branch_clock_put(receipt.next_commit, receipt.next_operation));
  operations.push_back(std::move(clock));
  // No journal, WAL or WAL cursor of the former base may survive the switch.
  for (const auto& capture : branch.capture_names) {
    operations.push_back(storage::LocalOperation::erase(capture));
  }
  QV_ASSIGN_OR_RETURN(bool applied, branch_group_commit(branch, receipt.group_id, operations));
  if (!applied) {
    return base::fail(ErrorKind::Integrity, "read-only base selection has no visible transition");
  }
  // The clock in memory must move with the stored one, or the next operation would derive its
  // receipt from the values already used here.
  branch.next_commit = receipt.next_commit;
  branch.next_operation = receipt.next_operation;
  branch.base_revision = revision;
  branch.base_piece_digests = piece_digests;
  branch.manifest = piece_manifest_from_digests(piece_digests);
  branch_recompute_required_pieces(branch);
  return true;
}

}  // namespace quorvel::branch
