// Opening a local branch: the steps of open in their fixed order, the frozen prefix
// check, the stored pieces and the rebase state with its replay queue.
#include "branch/branch_open.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "branch/branch_names.h"
#include "branch/branch_records.h"
#include "branch/branch_store_support.h"
#include "branch/frozen_prefix.h"
#include "branch/local_commit.h"
#include "branch/piece_manifest.h"
#include "branch/piece_store.h"
#include "branch/prepared_transaction.h"
#include "branch/base_ancestry.h"
#include "branch/publication_attempts.h"
#include "branch/unnamed_quarantines.h"
#include "branch/quarantine.h"
#include "branch/rebase_state.h"
#include "branch/sync_prefix.h"
#include "values/recipe_records.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

// Builds a LocalBranch from the entries of a local store by a chain of loaders that take the
// branch by reference, fill some of its fields and stop at the first error. Later steps read what
// earlier ones filled: the manifest and the frozen prefix need the base and the outbox, and the
// rebase checks also need the frozen prefix and the resident pieces. Decoding faults pass through
// stored_record_error, while well-formed records that contradict each other give an Integrity
// error. branch_open creates the branch, runs the chain and closes the branch again when a step
// fails.
std::string key_identity_text(const std::optional<values::Digest>& identity) {
  return identity ? identity->str() : std::string("none");
}

// Reads "branch/identity"; initialises the store when it is missing. Returns the
// identity the store holds afterwards.
base::Result<BranchIdentity> load_or_initialize_identity(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto identity_name, branch_fixed_name(kIdentityName));
  auto stored = branch.storage->read(identity_name);
  if (stored) {
    auto identity = branch_identity_decode(*stored);
    if (!identity) return base::fail(stored_record_error(identity.error()));
    return std::move(*identity);
  }
  // Missing is the one read error that leads to initialisation. Any other failure is returned, so
  // a store that merely could not be read is not initialised over its existing records.
  if (stored.error().kind != ErrorKind::Missing) return base::fail(std::move(stored).error());
  QV_TRY(branch_write_initialization(branch));
  // Built from the configured values rather than read back, so check_identity compares equal
  // values on a new store and passes.
  return BranchIdentity{branch.client_id, branch.encryption_key_identity, branch.engine_profile};
}

// The configured identity against the stored one: client ID, key identity, profile.
base::Result<> check_identity(const LocalBranch& branch, const BranchIdentity& stored) {
  // The first differing field decides the error: when both the client ID and the profile differ,
  // only client_id is reported.
  if (branch.client_id != stored.client_id) {
    return base::fail(identity_mismatch_error(std::string("client_id"), branch.client_id.str(),
                                              stored.client_id.str()));
  }
  // Compares optionals: two absent keys agree, while a key on one side alone is a mismatch and the
  // absent side is printed as "none".
  if (branch.encryption_key_identity != stored.encryption_key_id) {
    return base::fail(identity_mismatch_error(std::string("encryption_key_id"),
                                              key_identity_text(branch.encryption_key_identity),
                                              key_identity_text(stored.encryption_key_id)));
  }
  if (branch.engine_profile != stored.engine_profile) {
    return base::fail(
        identity_mismatch_error(std::string("engine_profile"),
                                std::string(values::engine_profile_text(branch.engine_profile)),
                                std::string(values::engine_profile_text(stored.engine_profile))));
  }
  return {};
}

// The live manifest: the base pieces advanced by every outbox commit in order.
base::Result<> rebuild_manifest(LocalBranch& branch) {
  // The replay works on a local manifest that is moved into the branch at the end, so a commit
  // that fails to apply leaves branch.manifest as it was. Each commit is applied to the result of
  // the one before it, so the outbox must already be in commit order.
  PieceManifest manifest = piece_manifest_from_digests(branch.base_piece_digests);
  for (const auto& commit : branch.outbox) {
    QV_TRY(piece_manifest_apply_commit(manifest, commit));
  }
  // Reset last, so nothing the counters gathered during the replay carries over into the opened
  // branch.
  manifest.reset_counters();
  branch.manifest = std::move(manifest);
  return {};
}

// The frozen prefix's attempt record. A record of another prefix (left by a version
// that dropped the prefix without it) is ignored: the prefix stays in doubt.
base::Result<> load_publication_attempts(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kPublicationAttemptsName));
  auto stored = branch.storage->read(name);
  if (!stored) {
    if (stored.error().kind == ErrorKind::Missing) return {};
    return base::fail(std::move(stored).error());
  }
  auto record = publication_attempts_decode(*stored);
  // Decoding comes before the prefix comparison, so a malformed record fails the open even if it
  // belonged to another prefix.
  if (!record) return base::fail(stored_record_error(record.error()));
  // Dereferences branch.frozen_prefix, so the caller must have set it; load_frozen_prefix calls
  // this right after doing so.
  if (record->prefix == branch.frozen_prefix->identifier) branch.publication_attempts = std::move(*record);
  return {};
}

// Restores the frozen prefix from the outbox, with the stored record serving as a marker to
// compare against: the record holds IDs, digests and a count, but no commits. The base revision
// and the outbox must be loaded first.
base::Result<> load_frozen_prefix(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto frozen_name, branch_fixed_name(kFrozenPrefixName));
  auto stored = branch.storage->read(frozen_name);
  if (!stored) {
    // No marker means nothing is frozen. The attempt record is not even read then, as it has
    // meaning only beside a prefix.
    if (stored.error().kind == ErrorKind::Missing) return {};
    return base::fail(std::move(stored).error());
  }
  auto record = frozen_prefix_decode(*stored);
  if (!record) return base::fail(stored_record_error(record.error()));
  // An absent base in the marker agrees only with a branch that has no base either.
  if (record->base_revision != branch.base_revision) {
    return base::fail(ErrorKind::Integrity, "frozen prefix base disagrees with the branch");
  }
  // Tested before the selection, so no more commits are requested than exist. With 3 commits in
  // the outbox a count of 5 fails here, while a count of 3 passes and covers the whole outbox.
  if (record->commit_count > branch.outbox.size()) {
    return base::fail(ErrorKind::Integrity, "frozen prefix is longer than the pending outbox");
  }
  QV_ASSIGN_OR_RETURN(auto selection, branch_select_sync_prefix(branch, record->commit_count));
  auto prefix = frozen_prefix_check_marker(*record, std::move(selection));
  if (!prefix) return base::fail(stored_record_error(prefix.error()));
  // Stored only after the marker check has passed, and as a pointer to const, so holders can share
  // the snapshot but not change it through the pointer.
  branch.frozen_prefix = std::make_shared<const FrozenPrefix>(std::move(*prefix));
  return load_publication_attempts(branch);
}

base::Result<> load_quarantine(LocalBranch& branch) {
  // The trim comes last, so it does not run when the list or the tombstones failed to load.
  QV_TRY(branch_load_quarantine_list(branch));
  QV_TRY(branch_load_quarantine_tombstones(branch));
  QV_TRY(branch_trim_quarantine(branch));
  return {};
}

// Reads each queue entry, cross-checks its name against its content and returns the recipes in
// replay order. An empty listing gives an empty queue, which check_rebase_state then judges by
// phase.
base::Result<std::vector<ReplayEntry>> load_replay_queue(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto prefix, listing_prefix(kReplayQueuePrefix));
  QV_ASSIGN_OR_RETURN(auto names, branch.storage->list(prefix));
  std::vector<ReplayEntry> queue;
  std::set<values::TransactionId> transactions;
  std::set<std::uint64_t> sequences;
  for (const auto& name : names) {
    auto parsed = parse_sequenced_record_name(name.text(), kReplayQueuePrefix, kReplayKind);
    if (!parsed) return base::fail(stored_record_error(parsed.error()));
    QV_ASSIGN_OR_RETURN(auto bytes, branch.storage->read(name));
    auto recipes = values::decode_recipe_list(bytes);
    if (!recipes) return base::fail(stored_record_error(recipes.error()));
    // The size is tested first, so front() is not reached on an empty list. Each entry must hold
    // exactly one recipe, for the transaction its name states.
    if (recipes->size() != 1 ||
        recipes->front().transaction_id() != parsed->transaction_id.text()) {
      return base::fail(ErrorKind::Integrity, "replay queue name disagrees with its recipe");
    }
    // Names differ when either part differs, so the listing alone does not exclude repeats:
    // sequences 5 and 6 with the same transaction ID would queue that transaction twice.
    if (!transactions.insert(parsed->transaction_id).second) {
      return base::fail(ErrorKind::Integrity, "replay queue repeats a transaction ID");
    }
    // The opposite case: two transactions under sequence 5 would leave the replay order between
    // them undecided.
    if (!sequences.insert(parsed->sequence).second) {
      return base::fail(ErrorKind::Integrity, "replay queue repeats a sequence");
    }
    queue.push_back(ReplayEntry{std::move(recipes->front()), parsed->sequence});
  }
  // Orders by the numeric sequence, so 9 comes before 10 whatever order the listing used.
  // Sequences are unique by now, so the ID comparison does not affect the result.
  std::sort(queue.begin(), queue.end(), [](const ReplayEntry& a, const ReplayEntry& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.recipe.transaction_id() < b.recipe.transaction_id();
  });
  return queue;
}

// The rebase state must agree with the branch it was staged on (or installed into).
base::Result<> check_rebase_state(const LocalBranch& branch, const RebaseState& state,
                                  const std::vector<ReplayEntry>& queue) {
  // Applies in both phases, and needs resident_pieces to be filled already. An empty remote list
  // passes.
  for (const auto& digest : state.remote_piece_digests) {
    if (!branch.resident_pieces.contains(digest)) {
      return base::fail(ErrorKind::Integrity, "rebase inbox is missing a remote piece");
    }
  }
  if (state.phase == values::RebasePhase::Replaying) {
    // While replaying, the remote base is already installed: the branch must stand on the remote
    // revision with exactly its pieces in the same order, nothing may be frozen, and at least one
    // recipe must remain. The base is tested for presence before it is dereferenced.
    const bool agrees = !branch.frozen_prefix && branch.base_revision &&
                        *branch.base_revision == state.remote_revision &&
                        branch.base_piece_digests == state.remote_piece_digests && !queue.empty();
    if (!agrees) {
      return base::fail(ErrorKind::Integrity, "active rebase disagrees with the installed base");
    }
    return {};
  }
  // Before replaying, the branch still stands on the old base and nothing is queued. For a rebase
  // from R1 to R2, this phase expects the branch at R1, and Replaying expects it at R2.
  bool agrees = branch.base_revision == state.previous_base && queue.empty();
  // A conflict must also name the prefix that is frozen now. Other kinds put no condition on the
  // frozen prefix here.
  if (state.kind == values::RebaseKind::Conflict) {
    agrees = agrees && branch.frozen_prefix && state.sync_identifier &&
             branch.frozen_prefix->identifier == *state.sync_identifier;
  }
  if (!agrees) {
    return base::fail(ErrorKind::Integrity, "staged rebase disagrees with the local branch");
  }
  return {};
}

base::Result<> load_rebase_state(LocalBranch& branch) {
  QV_ASSIGN_OR_RETURN(auto state_name, branch_fixed_name(kRebaseStateName));
  auto stored = branch.storage->read(state_name);
  if (!stored) {
    if (stored.error().kind != ErrorKind::Missing) return base::fail(std::move(stored).error());
    QV_ASSIGN_OR_RETURN(auto prefix, listing_prefix(kReplayQueuePrefix));
    QV_ASSIGN_OR_RETURN(auto names, branch.storage->list(prefix));
    // Queue entries cannot be matched to a base or phase without the state record, so they refuse
    // the open instead of being dropped.
    if (!names.empty()) {
      return base::fail(ErrorKind::Integrity, "replay queue exists without rebase state");
    }
    branch.rebase_state.reset();
    branch.replay_queue.clear();
    return {};
  }
  auto state = parse_rebase_state(*stored);
  if (!state) return base::fail(stored_record_error(state.error()));
  QV_ASSIGN_OR_RETURN(auto queue, load_replay_queue(branch));
  // Checked while state and queue are still locals, so the branch receives them only as a pair
  // that agrees with it.
  QV_TRY(check_rebase_state(branch, *state, queue));
  branch.rebase_state = std::move(*state);
  branch.replay_queue = std::move(queue);
  return {};
}

// Every required piece must be resident; the first that is not, in digest order,
// fails the open.
base::Result<> check_required_resident(const LocalBranch& branch) {
  for (const auto& digest : branch.required_pieces) {
    if (!branch.resident_pieces.contains(digest)) {
      return base::fail(ErrorKind::Integrity,
                        "unpublished commit piece is missing: " + digest.str());
    }
  }
  return {};
}

base::Result<> check_required_budget(const LocalBranch& branch) {
  const std::uint64_t count = branch.required_pieces.size();
  // The count is bounded before it is multiplied, so the byte total is computed only from a count
  // within the limit.
  if (count > kMaxPieceCount) {
    return base::fail(ErrorKind::InternalFailure, "local piece bytes overflowed");
  }
  const std::uint64_t required_bytes = count * kPieceSize;
  // A total equal to the budget passes. This runs before branch_evict_to_budget, so eviction
  // starts only when the required pieces fit the budget by themselves.
  if (required_bytes > branch.local_budget) {
    return base::fail(ErrorKind::BudgetRefused,
                      "unpublished pieces require " + std::to_string(required_bytes) +
                          " bytes, above budget " + std::to_string(branch.local_budget));
  }
  return {};
}

// Steps 4 to 20; the caller closes the adapter when one fails.
base::Result<> open_existing_or_new(LocalBranch& branch) {
  QV_TRY(branch_load_capture_names(branch));                                // 4
  QV_ASSIGN_OR_RETURN(auto identity, load_or_initialize_identity(branch));  // 5
  QV_TRY(check_identity(branch, identity));                                 // 6
  QV_TRY(branch_load_base_and_clock(branch));                               // 7, 8
  QV_TRY(branch_load_base_ancestry(branch));
  // The outbox must precede steps 10 and 11: one replays all its commits, the other selects its
  // leading ones.
  QV_TRY(branch_scan_outbox(branch));                                       // 9
  QV_TRY(rebuild_manifest(branch));                                         // 10
  QV_TRY(load_frozen_prefix(branch));                                       // 11
  QV_TRY(branch_recover_prepared(branch));                                  // 12
  QV_TRY(load_quarantine(branch));                                          // 13
  QV_TRY(branch_load_unnamed_quarantines(branch));
  QV_TRY(branch_load_stored_pieces(branch));                                // 14
  // Follows the stored pieces because check_rebase_state looks up every remote piece among the
  // resident ones.
  QV_TRY(load_rebase_state(branch));                                        // 15
  branch_recompute_required_pieces(branch);                                 // 16
  QV_TRY(check_required_resident(branch));                                  // 17
  // The prepared transaction recovered in step 12 is discarded only after the residency check, so
  // a missing piece refuses the open before this discard is attempted.
  if (branch.prepared) QV_TRY(branch_discard_prepared_at_open(branch));     // 18
  QV_TRY(check_required_budget(branch));                                    // 19
  QV_TRY(branch_evict_to_budget(branch));                                   // 20
  return {};
}

}  // namespace

base::Result<LocalBranch> branch_open(std::unique_ptr<storage::LocalStorageAdapter> storage,
                                      const BranchOpenOptions& options) {
  // Steps 1 to 3: budget (the adapter is closed on refusal), key identity, an empty
  // branch holding the adapter.
  QV_ASSIGN_OR_RETURN(LocalBranch branch, branch_new_empty(std::move(storage), options));
  auto opened = open_existing_or_new(branch);
  if (!opened) {
    // Closes before returning, and the error handed back is the one that stopped the open, not
    // anything met while closing.
    branch_close(branch);
    return base::fail(std::move(opened).error());
  }
  return branch;
}

}  // namespace quorvel::branch
