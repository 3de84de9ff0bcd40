// Rebase staging, the rebase transition, and replay completion and quarantine of the
// local branch.
//
// The group identifier of a staged piece batch is "rebase-piece:" followed by the
// SHA-256 of the canonical JSON of its marker object
//   {"attempt": next_operation, "evictions": [digest, ...] (eviction order),
//    "identifier": rebase identifier, "ordinal": the caller's batch ordinal,
//    "puts": [digest, ...] (digest order)}
// and the group also writes "branch/clock" with next_operation advanced by one.
// Every written batch thus consumes its operation number: a batch staged again
// later (after its inbox was released and a local commit evicted its pieces, say)
// carries a new attempt and lands, while the very same group can never be applied
// twice.
#include "branch/rebase_branch.h"

#include <algorithm>
#include <map>
#include <set>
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
#include "branch/publication_attempts.h"
#include "branch/unnamed_quarantines.h"
#include "values/canonical_json.h"
#include "values/field_readers.h"
#include "values/recipe_records.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

// Staging an inbox, staging pieces and staging the rebase itself all refuse with this text when
// the branch already holds a different rebase state.
constexpr std::string_view kAnotherInbox = "another rebase inbox is already staged";
constexpr std::string_view kInvalidReplayTransaction = "replay transaction ID is invalid";

base::RuntimeError error(ErrorKind kind, std::string_view message) {
  return base::make_error(kind, std::string(message));
}

// Candidates without repeats, in first-appearance order.
std::vector<values::Digest> distinct_in_order(std::span<const values::Digest> digests) {
  // The set only answers whether a digest was seen, and the vector carries the order: [A, B, A, C]
  // gives [A, B, C].
  std::set<values::Digest> seen;
  std::vector<values::Digest> distinct;
  for (const auto& digest : digests) {
    if (seen.insert(digest).second) distinct.push_back(digest);
  }
  return distinct;
}

// Residency alone is not enough. A resident piece that is not yet verified is reported as missing
// by branch_stage_rebase_inbox and keeps prepare_stage from treating the inbox as complete.
bool held_verified(const LocalBranch& branch, const values::Digest& digest) {
  return branch.resident_pieces.contains(digest) && branch.verified_pieces.contains(digest);
}

// The pins the inbox of `identifier` has gathered so far (none for another inbox).
RebasePins current_pins(const LocalBranch& branch, const values::Digest& identifier) {
  // Pins gathered under one identifier do not carry over to another. A call with a new identifier
  // starts from an empty set, and adopt_inbox then replaces the old inbox with it.
  if (branch.rebase_inbox && *branch.rebase_inbox == identifier) return branch.rebase_pins;
  return {};
}

// The required pieces with `pins` as the rebase pins, checked against the budget.
base::Result<DigestSet> inbox_required_pieces(const LocalBranch& branch, const RebasePins& pins) {
  // The merge forms a union, so a piece needed on both sides is counted once: {A, B} merged with
  // {B, C} makes 3 pieces, not 4.
  DigestSet required = branch_capture_pinned_pieces(branch);
  required.merge(branch_pinned_pieces(branch, pins));
  const std::uint64_t count = required.size();
  // The count is bounded before it is multiplied by kPieceSize. A total equal to the budget is
  // still accepted; only a larger one is refused.
  if (count > kMaxPieceCount) {
    return base::fail(ErrorKind::InternalFailure, "local piece bytes overflowed");
  }
  const std::uint64_t bytes = count * kPieceSize;
  if (bytes > branch.local_budget) {
    return base::fail(ErrorKind::WriteCapacityExceeded,
                      "rebase inbox requires " + std::to_string(bytes) + " bytes, above budget " +
                          std::to_string(branch.local_budget));
  }
  return required;
}

// The three fields change together because the required set was computed from these very pins.
// Callers finish their checks first, and branch_stage_rebase_pieces also its group write if it has
// one, so a refused call leaves the previous inbox as it was.
void adopt_inbox(LocalBranch& branch, const values::Digest& identifier, RebasePins pins,
                 DigestSet required) {
  branch.rebase_inbox = identifier;
  branch.rebase_pins = std::move(pins);
  branch.required_pieces = std::move(required);
}

// The state comes from the caller, so a wrong identifier is reported through caller_record_error,
// while encode_state reports its failures through branch_record_error.
base::Result<> check_identifier(const RebaseState& state) {
  auto verified = verify_rebase_identifier(state);
  if (!verified) return base::fail(caller_record_error(verified.error()));
  return {};
}

// Recipes carry their transaction ID as text, but record names and group identifiers need the
// parsed form. Text that does not parse becomes an Integrity error with a fixed message, whatever
// the parser reported.
base::Result<values::TransactionId> replay_transaction_id(const values::Recipe& recipe) {
  auto parsed = values::parse_transaction_id(recipe.transaction_id());
  if (!parsed) return base::fail(error(ErrorKind::Integrity, kInvalidReplayTransaction));
  return std::move(*parsed);
}

base::Result<storage::LocalOperation> piece_delete(const values::Digest& digest) {
  QV_ASSIGN_OR_RETURN(auto name, branch_owned_name_from_digest(digest));
  return storage::LocalOperation::erase(std::move(name));
}

// prepare_rebase_begin stores a queue entry under this name, and branch_complete_replay and
// branch_quarantine_replay erase it by the same name. All of them must build it here, or an erase
// would miss the stored entry.
base::Result<values::LocalName> queue_name(const ReplayEntry& entry,
                                           const values::TransactionId& transaction_id) {
  return sequenced_record_name(kReplayQueuePrefix, entry.sequence, transaction_id);
}

base::Result<base::Bytes> encode_state(const RebaseState& state) {
  auto encoded = encode_rebase_state(state);
  if (!encoded) return base::fail(branch_record_error(encoded.error()));
  return std::move(*encoded);
}

// The digest changes when any part of the marker changes. The same puts staged at operation 41 and
// again at operation 42 give different digests, and so two different groups.
base::Result<values::Digest> batch_marker_digest(std::uint64_t attempt,
                                                 std::span<const values::Digest> evictions,
                                                 const values::Digest& identifier,
                                                 std::uint64_t ordinal,
                                                 std::span<const values::Digest> puts) {
  auto attempt_value = values::check_wire_i64(attempt, "rebase attempt");
  if (!attempt_value) return base::fail(caller_record_error(attempt_value.error()));
  auto ordinal_value = values::check_wire_i64(ordinal, "rebase batch ordinal");
  if (!ordinal_value) return base::fail(caller_record_error(ordinal_value.error()));
  // Arrays keep their order in canonical JSON, so order is part of the digest. The caller passes
  // the same victims and writes, in the same order, that it turned into operations.
  values::WireValue::Array evicted;
  for (const auto& digest : evictions) evicted.push_back(values::digest_to_wire(digest));
  values::WireValue::Array written;
  for (const auto& digest : puts) written.push_back(values::digest_to_wire(digest));
  values::WireValue::Object marker;
  marker.emplace("attempt", values::WireValue(*attempt_value));
  marker.emplace("evictions", values::WireValue(std::move(evicted)));
  marker.emplace("identifier", values::digest_to_wire(identifier));
  marker.emplace("ordinal", values::WireValue(*ordinal_value));
  marker.emplace("puts", values::WireValue(std::move(written)));
  return values::digest_of_bytes(
      values::canonical_json_to_vec(values::WireValue(std::move(marker))));
}

// The replaying rebase's queue head, or contract_violation `nothing_message`.
base::Result<const ReplayEntry*> replay_head(const LocalBranch& branch,
                                             std::string_view nothing_message) {
  // A replay step needs a rebase state, the phase Replaying and a queued entry, all at once; a
  // rebase that is only staged is refused. The returned pointer refers into branch.replay_queue
  // and holds only until retire_head erases the front.
  if (!branch.rebase_state || branch.rebase_state->phase != values::RebasePhase::Replaying ||
      branch.replay_queue.empty()) {
    return base::fail(error(ErrorKind::ContractViolation, nothing_message));
  }
  return &branch.replay_queue.front();
}

// Memory after the head left the queue.
void retire_head(LocalBranch& branch) {
  // Runs only after the group write that erased the head's record. Clearing the state on an empty
  // queue mirrors the delete of kRebaseStateName that both callers add when one entry is left. The
  // required pieces come last so that they reflect the shortened queue.
  branch.replay_queue.erase(branch.replay_queue.begin());
  if (branch.replay_queue.empty()) branch.rebase_state.reset();
  branch_recompute_required_pieces(branch);
}

}  // namespace

// Splits the outbox by whether the remote side already has each transaction. With commits A, B, C
// and a remote recipe for B with an equal digest, already_remote is [B] and the queue is [A, C].
// Outbox order is kept, and each queued entry keeps the sequence of its commit.
base::Result<RemoteRecipeCollection> collect_remote_recipes(
    std::span<const values::LocalCommit> outbox, std::span<const RemoteRecipe> remote_recipes) {
  std::map<values::TransactionId, values::Digest> remote;
  for (const auto& entry : remote_recipes) {
    // A repeated ID would leave it open which digest the local recipe is compared with, so the
    // whole call fails, even if the two digests are equal.
    if (!remote.emplace(entry.transaction_id, entry.recipe_digest).second) {
      return base::fail(ErrorKind::Integrity, "remote recipes repeat a transaction ID");
    }
  }
  RemoteRecipeCollection collection;
  for (const auto& commit : outbox) {
    auto found = remote.find(commit.transaction_id());
    if (found == remote.end()) {
      collection.queue.push_back(ReplayEntry{commit.recipe(), commit.sequence()});
      continue;
    }
    auto digest = remote_recipe_digest(commit.recipe());
    if (!digest) return base::fail(branch_record_error(digest.error()));
    // Equal IDs with unequal digests mean two different transactions under one ID. The local
    // commit is then neither dropped as already remote nor queued for replay; the call fails.
    if (*digest != found->second) {
      return base::fail(identity_collision_error(commit.transaction_id().text()));
    }
    collection.already_remote.push_back(commit.transaction_id());
  }
  return collection;
}

// Looks only at the batch, not at the branch, and one bad piece refuses all of them.
// branch_stage_rebase_pieces calls it before it touches pins or picks victims.
base::Result<> validate_rebase_piece_batch(const PieceBytes& pieces) {
  if (pieces.empty()) {
    return base::fail(ErrorKind::ContractViolation, "rebase piece batch must be non-empty");
  }
  // A piece is a whole page named by the digest of its bytes; bytes of another size
  // cannot be what the name stands for, even when they hash to it.
  for (const auto& [digest, bytes] : pieces) {
    // The size is compared first, so bytes of the wrong length are refused without being hashed.
    if (bytes.size() != kPieceSize || values::digest_of_bytes(bytes) != digest) {
      return base::fail(ErrorKind::Integrity, "rebase piece bytes disagree with their name");
    }
  }
  return {};
}

// Changes memory only. Candidates already held are pinned, and the rest are returned for the
// caller to supply through branch_stage_rebase_pieces. For candidates [A, B, A, C] with only A
// held and verified, A is pinned and the answer is [B, C].
base::Result<std::vector<values::Digest>> branch_stage_rebase_inbox(
    LocalBranch& branch, const values::Digest& identifier,
    std::span<const values::Digest> candidates) {
  QV_TRY(branch_check_open(branch));
  // A staged or replaying rebase owns the branch until it ends. Without one, a different
  // identifier is allowed and replaces the inbox gathered so far.
  if (branch.rebase_state && branch.rebase_state->identifier != identifier) {
    return base::fail(error(ErrorKind::ContractViolation, kAnotherInbox));
  }
  const auto distinct = distinct_in_order(candidates);
  RebasePins pins = current_pins(branch, identifier);
  std::vector<values::Digest> missing;
  for (const auto& digest : distinct) {
    if (held_verified(branch, digest)) {
      pins.insert(digest);
    } else {
      missing.push_back(digest);
    }
  }
  // The budget is checked on the local copy of the pins, before anything is adopted. The missing
  // pieces are not counted yet; they are counted when their bytes arrive.
  QV_ASSIGN_OR_RETURN(auto required, inbox_required_pieces(branch, pins));
  adopt_inbox(branch, identifier, std::move(pins), std::move(required));
  return missing;
}

// Answers true when a group was written and false when memory alone changed. The order is fixed:
// check the batch, choose writes and victims, commit one group, and only then update the branch,
// so a failure before the commit leaves pins and operation number unchanged.
base::Result<bool> branch_stage_rebase_pieces(LocalBranch& branch, const values::Digest& identifier,
                                              std::uint64_t batch_ordinal,
                                              const PieceBytes& pieces) {
  QV_TRY(branch_check_open(branch));
  if (branch.rebase_state && branch.rebase_state->identifier != identifier) {
    return base::fail(error(ErrorKind::ContractViolation, kAnotherInbox));
  }
  QV_TRY(validate_rebase_piece_batch(pieces));
  RebasePins pins = current_pins(branch, identifier);
  DigestSet writes;
  for (const auto& [digest, bytes] : pieces) {
    // A resident piece is not written again, but it is still pinned below. For a batch {A, B} with
    // A resident, only B goes into writes and both end up in pins.
    if (branch.resident_pieces.contains(digest)) {
      // Stored bytes are trusted only once verified since this open.
      if (!branch.verified_pieces.contains(digest)) {
        QV_TRY(branch_read_immutable_piece(branch, digest));
      }
    } else {
      writes.insert(digest);
    }
    pins.insert(digest);
  }
  // The required set already includes this batch's pins. It is handed to the victim selection
  // together with the writes, so that room is made without giving up pieces the inbox depends on.
  QV_ASSIGN_OR_RETURN(auto required, inbox_required_pieces(branch, pins));
  QV_ASSIGN_OR_RETURN(auto victims, branch_select_eviction_victims(branch, writes, required));
  // An absent result means that no choice of victims makes the batch fit, while an empty list
  // means that nothing has to leave.
  if (!victims) {
    return base::fail(ErrorKind::WriteCapacityExceeded, "rebase inbox cannot fit in local budget");
  }
  // With nothing to write or evict, no group is committed and no operation number is used. The
  // pins may still have grown, so the inbox is adopted all the same.
  if (writes.empty() && victims->empty()) {
    adopt_inbox(branch, identifier, std::move(pins), std::move(required));
    return false;
  }

  std::vector<storage::LocalOperation> operations;
  // One slot for each deletion and each put, plus one for the clock: 2 victims and 3 writes
  // reserve 6.
  operations.reserve(victims->size() + writes.size() + 1);
  for (const auto& digest : *victims) {
    QV_ASSIGN_OR_RETURN(auto deletion, piece_delete(digest));
    operations.push_back(std::move(deletion));
  }
  for (const auto& digest : writes) {
    QV_ASSIGN_OR_RETURN(auto name, branch_owned_name_from_digest(digest));
    operations.push_back(storage::LocalOperation::put(std::move(name), pieces.at(digest)));
  }
  const std::vector<values::Digest> written(writes.begin(), writes.end());
  // The marker takes next_operation as it stands before the advance, while the clock in the same
  // group stores the advanced receipt. Taking the advanced value here would break the tie between
  // the group and the operation it consumes.
  QV_ASSIGN_OR_RETURN(auto marker, batch_marker_digest(branch.next_operation, *victims, identifier,
                                                       batch_ordinal, written));
  QV_ASSIGN_OR_RETURN(auto receipt,
                      branch_next_operation_receipt(branch.next_commit, branch.next_operation));
  QV_ASSIGN_OR_RETURN(auto clock, branch_clock_put(receipt.next_commit, receipt.next_operation));
  operations.push_back(std::move(clock));
  QV_ASSIGN_OR_RETURN(auto group_id, rebase_piece_group_id(marker));
  QV_ASSIGN_OR_RETURN(bool applied, branch_group_commit(branch, group_id.text(), operations));
  // The group identifier is bound to an operation number not yet consumed, so finding it already
  // applied contradicts the clock. This is reported as an error, and memory is left untouched.
  if (!applied) {
    return base::fail(ErrorKind::Integrity, "rebase piece receipt has no visible bytes");
  }
  // Memory follows the store only from here on. Victims are forgotten before the new pieces are
  // recorded.
  branch.next_operation = receipt.next_operation;
  branch_forget_pieces(branch, *victims);
  for (const auto& digest : written) {
    branch.resident_pieces.insert(digest);
    // These bytes were hashed against their names by validate_rebase_piece_batch in this same
    // call, so they count as verified without being read back.
    branch.verified_pieces.insert(digest);
    branch_touch_piece(branch, digest);
  }
  adopt_inbox(branch, identifier, std::move(pins), std::move(required));
  return true;
}

// Drops the pins but deletes no piece; the bytes stay resident and may be evicted later if nothing
// else requires them. Answers false, changing nothing, for an unknown identifier or once a rebase
// state exists, because the inbox then belongs to that rebase.
base::Result<bool> branch_release_rebase_inbox(LocalBranch& branch,
                                               const values::Digest& identifier) {
  QV_TRY(branch_check_open(branch));
  if (!branch.rebase_inbox || *branch.rebase_inbox != identifier || branch.rebase_state) {
    return false;
  }
  branch.rebase_inbox.reset();
  branch.rebase_pins.clear();
  branch_recompute_required_pieces(branch);
  return true;
}

namespace {

// What staging a rebase writes, and the state it then keeps in memory, built before
// anything changes.
struct PreparedStage {
  OperationReceipt receipt;
  std::vector<storage::LocalOperation> operations;
  std::string group_id;
  // A copy of the caller's state made before the write, so that branch_stage_rebase only has to
  // move it into the branch afterwards.
  RebaseState state;
};

// Checks that `state` can be staged and builds its write; absent when it is staged
// already. Reads the branch only.
base::Result<std::optional<PreparedStage>> prepare_stage(const LocalBranch& branch, const RebaseState& state) {
  QV_TRY(check_identifier(state));
  if (branch.rebase_state) {
    // Comes before the phase and inbox checks because a staged rebase no longer has an inbox.
    // Repeating the call with an equal state would otherwise fail as incomplete; here it is
    // recognised as done.
    if (*branch.rebase_state == state) return std::optional<PreparedStage>();
    return base::fail(error(ErrorKind::ContractViolation, kAnotherInbox));
  }
  if (branch.rebase_inbox && *branch.rebase_inbox != state.identifier) {
    return base::fail(ErrorKind::ContractViolation, "rebase pieces belong to another inbox");
  }
  // The state must start from the branch's current base. If the base moved after the state was
  // made, its previous_base no longer matches and staging is refused.
  bool agrees =
      state.phase == values::RebasePhase::Staged && state.previous_base == branch.base_revision;
  // Only a conflict rebase is tied to a sync job: it must name one, and it must be the one whose
  // prefix is frozen now. Other kinds skip this test.
  if (state.kind == values::RebaseKind::Conflict) {
    agrees = agrees && branch.frozen_prefix && state.sync_identifier &&
             branch.frozen_prefix->identifier == *state.sync_identifier;
  }
  if (!agrees) {
    return base::fail(ErrorKind::ContractViolation,
                      "rebase inbox disagrees with the frozen sync job");
  }
  // The inbox must exist even when remote_piece_digests is empty, since all_of is true for an
  // empty list. Each remote piece must be pinned by this inbox and also still be resident and
  // verified.
  const bool complete =
      branch.rebase_inbox && *branch.rebase_inbox == state.identifier &&
      std::all_of(state.remote_piece_digests.begin(), state.remote_piece_digests.end(),
                  [&](const values::Digest& digest) {
                    return branch.rebase_pins.contains(digest) && held_verified(branch, digest);
                  });
  if (!complete) return base::fail(ErrorKind::Integrity, "rebase inbox staging is incomplete");

  PreparedStage stage{{}, {}, {}, state};
  QV_ASSIGN_OR_RETURN(stage.receipt, branch_next_operation_receipt(branch.next_commit, branch.next_operation));
  QV_ASSIGN_OR_RETURN(auto state_name, branch_fixed_name(kRebaseStateName));
  QV_ASSIGN_OR_RETURN(auto state_bytes, encode_state(state));
  QV_ASSIGN_OR_RETURN(auto clock, branch_clock_put(stage.receipt.next_commit, stage.receipt.next_operation));
  stage.operations.push_back(storage::LocalOperation::put(std::move(state_name), std::move(state_bytes)));
  stage.operations.push_back(std::move(clock));
  // The identifier uses the operation number before the advance, the same number that the clock
  // put in this group consumes.
  QV_ASSIGN_OR_RETURN(auto group_id, rebase_stage_group_id(state.identifier, branch.next_operation));
  stage.group_id = group_id.text();
  return std::optional<PreparedStage>(std::move(stage));
}

}  // namespace

// Answers true when the state was written and false when an equal state was already staged. The
// pieces have to be staged first, through branch_stage_rebase_inbox and
// branch_stage_rebase_pieces.
base::Result<bool> branch_stage_rebase(LocalBranch& branch, const RebaseState& state) {
  QV_TRY(branch_check_open(branch));
  // Everything before the group write only reads the branch, so a failed
  // allocation there ends this call with out of memory and nothing changed.
  QV_ASSIGN_OR_RETURN(std::optional<PreparedStage> stage,
                      base::out_of_memory_as_error([&] { return prepare_stage(branch, state); }));
  if (!stage) return false;
  QV_ASSIGN_OR_RETURN(bool applied, branch_group_commit(branch, stage->group_id, stage->operations));
  if (!applied) {
    return base::fail(ErrorKind::Integrity, "rebase stage receipt has no visible marker");
  }
  // Clock, state and inbox change only after the group is applied. The staged state takes over
  // from the inbox, so the pins are cleared and the required pieces are recomputed last, once both
  // changes are in place.
  branch.next_commit = stage->receipt.next_commit;
  branch.next_operation = stage->receipt.next_operation;
  branch.rebase_state = std::move(stage->state);
  branch.rebase_inbox.reset();
  branch.rebase_pins.clear();
  branch_recompute_required_pieces(branch);
  return true;
}

namespace {

// What a rebase begin writes and then installs in memory, built from the branch and
// the staged state before anything changes.
struct PreparedRebaseBegin {
  RemoteRecipeCollection collection;
  // The answer is settled before the write, so that a write reported applied is
  // never followed by an error.
  RebaseBeginOutcome outcome;
  std::vector<storage::LocalOperation> operations;
  // Absent when the base is no longer the state's previous base; the branch then keeps the
  // ancestry it has.
  std::optional<BaseAncestry> ancestry;
  // Absent when nothing is left to replay. Moving it into branch.rebase_state then ends the rebase
  // at once.
  std::optional<RebaseState> replaying;
  std::string group_id;
  std::vector<values::Digest> base_piece_digests;
  PieceManifest manifest;
};

// Checks that the staged rebase can begin and builds what it writes. Reads the
// branch only.
base::Result<PreparedRebaseBegin> prepare_rebase_begin(const LocalBranch& branch, const RebaseState& state) {
  QV_TRY(check_identifier(state));
  // A prepared transaction was built on the base that this transition replaces, so it has to be
  // settled before the rebase can begin.
  if (branch.prepared) {
    return base::fail(ErrorKind::ContractViolation, "a prepared transaction blocks rebase");
  }
  // The caller must hand back the very state that was staged. A state already in the phase
  // Replaying is refused, so a begin cannot run twice over one queue.
  if (!branch.rebase_state || !(*branch.rebase_state == state) ||
      state.phase != values::RebasePhase::Staged) {
    return base::fail(ErrorKind::ContractViolation, "rebase transition requires its staged inbox");
  }
  // The frozen prefix was checked at staging, but it is checked again because the branch may have
  // changed between the two calls.
  if (state.kind == values::RebaseKind::Conflict &&
      !(branch.frozen_prefix && state.sync_identifier &&
        branch.frozen_prefix->identifier == *state.sync_identifier)) {
    return base::fail(ErrorKind::ContractViolation, "rebase transition lost its frozen sync job");
  }
  PreparedRebaseBegin begin;
  QV_ASSIGN_OR_RETURN(begin.collection, collect_remote_recipes(branch.outbox, state.remote_recipes));
  begin.outcome.already_remote = begin.collection.already_remote;
  // IDs are parsed in queue order, so outcome.queued[i] belongs to collection.queue[i]. The loop
  // that names the queue records relies on this pairing.
  for (const auto& entry : begin.collection.queue) {
    QV_ASSIGN_OR_RETURN(auto transaction_id, replay_transaction_id(entry.recipe));
    begin.outcome.queued.push_back(std::move(transaction_id));
  }

  QV_ASSIGN_OR_RETURN(auto base_name, branch_fixed_name(kBaseName));
  begin.operations.push_back(storage::LocalOperation::put(
      std::move(base_name), branch_base_encode(state.remote_revision, state.remote_piece_digests)));
  // The preparation saw the remote revision descend from the previous base.
  if (branch.base_revision == state.previous_base) {
    begin.ancestry = base_ancestry_after(branch, state.remote_revision);
    QV_ASSIGN_OR_RETURN(auto ancestry_put, base_ancestry_put(*begin.ancestry));
    begin.operations.push_back(std::move(ancestry_put));
  }
  // Every outbox commit leaves: the outbox begins again at the clock.
  QV_ASSIGN_OR_RETURN(auto floor_put, outbox_floor_put(state.remote_revision, branch.next_commit));
  begin.operations.push_back(std::move(floor_put));
  // All outbox commits are erased, both those already remote and those to be replayed. The latter
  // live on as queue records in the same group, so no crash can leave a commit in neither place.
  for (const auto& commit : branch.outbox) {
    QV_ASSIGN_OR_RETURN(auto name, sequenced_record_name(kOutboxPrefix, commit.sequence(),
                                                         commit.transaction_id()));
    begin.operations.push_back(storage::LocalOperation::erase(std::move(name)));
  }
  QV_ASSIGN_OR_RETURN(auto frozen_delete, fixed_delete(kFrozenPrefixName));
  begin.operations.push_back(std::move(frozen_delete));
  QV_ASSIGN_OR_RETURN(auto attempts_delete, publication_attempts_erase());
  begin.operations.push_back(std::move(attempts_delete));
  for (const auto& capture : branch.capture_names) {
    begin.operations.push_back(storage::LocalOperation::erase(capture));
  }
  // When the remote side already has every local commit, or the outbox was empty, the rebase
  // finishes in this one write: the state record is deleted and no queue record is put.
  if (begin.collection.queue.empty()) {
    QV_ASSIGN_OR_RETURN(auto state_delete, fixed_delete(kRebaseStateName));
    begin.operations.push_back(std::move(state_delete));
  } else {
    for (std::size_t i = 0; i < begin.collection.queue.size(); ++i) {
      const auto& entry = begin.collection.queue[i];
      QV_ASSIGN_OR_RETURN(auto name, queue_name(entry, begin.outcome.queued[i]));
      auto recipe = values::encode_recipe_list(std::span<const values::Recipe>(&entry.recipe, 1));
      if (!recipe) return base::fail(branch_record_error(recipe.error()));
      begin.operations.push_back(storage::LocalOperation::put(std::move(name), std::move(*recipe)));
    }
    // Moves the state from Staged to Replaying. The put replaces the staged record under the same
    // name, so state and queue change in one write.
    auto begun = check_rebase_begin_state(state, values::RebasePhase::Replaying);
    if (!begun) return base::fail(branch_record_error(begun.error()));
    QV_ASSIGN_OR_RETURN(auto state_bytes, encode_state(*begun));
    QV_ASSIGN_OR_RETURN(auto state_name, branch_fixed_name(kRebaseStateName));
    begin.operations.push_back(
        storage::LocalOperation::put(std::move(state_name), std::move(state_bytes)));
    begin.replaying = std::move(*begun);
  }
  QV_ASSIGN_OR_RETURN(auto group_id, rebase_begin_group_id(state.identifier, branch.next_operation));
  begin.group_id = group_id.text();
  begin.base_piece_digests = state.remote_piece_digests;
  begin.manifest = piece_manifest_from_digests(state.remote_piece_digests);
  return begin;
}

}  // namespace

// Replaces the base and turns the outbox into the replay queue. Each queued transaction must then
// be settled from the front, by branch_complete_replay or branch_quarantine_replay, and the last
// one ends the rebase.
base::Result<RebaseBeginOutcome> branch_begin_rebase(LocalBranch& branch,
                                                     const RebaseState& state) {
  QV_TRY(branch_check_open(branch));
  // Everything before the group write only reads the branch, so a failed
  // allocation there ends this call with out of memory and nothing changed. From
  // the write on, a failed allocation is left to the owner's panic path.
  QV_ASSIGN_OR_RETURN(PreparedRebaseBegin begin, base::out_of_memory_as_error([&] {
                        return prepare_rebase_begin(branch, state);
                      }));
  QV_ASSIGN_OR_RETURN(bool applied, branch_group_commit(branch, begin.group_id, begin.operations));
  if (!applied) {
    return base::fail(ErrorKind::Integrity, "rebase transition receipt has no visible state");
  }
  // The given state is read for the last time here, before branch.rebase_state is replaced below,
  // so the argument may refer to the branch's own staged state.
  branch.base_revision = state.remote_revision;
  branch.base_piece_digests = std::move(begin.base_piece_digests);
  if (begin.ancestry) branch.base_ancestry = std::move(*begin.ancestry);
  branch.manifest = std::move(begin.manifest);
  branch.outbox.clear();
  branch.prepared.reset();
  branch.frozen_prefix.reset();
  branch.publication_attempts.reset();
  branch.rebase_state = std::move(begin.replaying);
  // Queue and state are installed together: an empty queue comes with an absent state, and a
  // filled one with the phase Replaying, which is what replay_head expects.
  branch.replay_queue = std::move(begin.collection.queue);
  branch.rebase_inbox.reset();
  branch.rebase_pins.clear();
  branch_recompute_required_pieces(branch);
  return std::move(begin.outcome);
}

// Settles the queue head after its replay. The flag says whether the replay made a commit, and the
// outbox must bear that out before the head is erased.
base::Result<values::TransactionId> branch_complete_replay(LocalBranch& branch, bool produced) {
  QV_ASSIGN_OR_RETURN(const ReplayEntry* head,
                      replay_head(branch, "no replay transaction is awaiting completion"));
  QV_ASSIGN_OR_RETURN(auto transaction_id, replay_transaction_id(head->recipe));
  std::vector<const values::LocalCommit*> commits;
  for (const auto& commit : branch.outbox) {
    if (commit.transaction_id() == transaction_id) commits.push_back(&commit);
  }
  if (produced) {
    // The commit has to be the only one with this ID and carry an equal recipe. With produced set,
    // zero or two matches fail; with it unset, a single match already fails.
    if (commits.size() != 1 || !(commits.front()->recipe() == head->recipe)) {
      return base::fail(ErrorKind::ContractViolation, "replay did not produce its expected commit");
    }
  } else if (!commits.empty()) {
    return base::fail(ErrorKind::ContractViolation,
                      "satisfied replay unexpectedly produced a commit");
  }

  std::vector<storage::LocalOperation> operations;
  QV_ASSIGN_OR_RETURN(auto name, queue_name(*head, transaction_id));
  operations.push_back(storage::LocalOperation::erase(std::move(name)));
  // Size 1 means the head is the last entry, so the state record leaves in the same write. With 3
  // entries, the first two completions keep it and the third deletes it.
  if (branch.replay_queue.size() == 1) {
    QV_ASSIGN_OR_RETURN(auto state_delete, fixed_delete(kRebaseStateName));
    operations.push_back(std::move(state_delete));
  }
  QV_ASSIGN_OR_RETURN(auto group_id, replay_done_group_id(branch.rebase_state->identifier,
                                                          head->sequence, transaction_id));
  QV_ASSIGN_OR_RETURN(bool applied, branch_group_commit(branch, group_id.text(), operations));
  if (!applied) {
    return base::fail(ErrorKind::Integrity, "replay completion receipt left the queue unchanged");
  }
  retire_head(branch);
  return transaction_id;
}

// Takes the queue head out of the replay without a commit and keeps its recipe with the failure.
// Record, tombstone, queue, rebase state and unnamed list change in one group, so the transaction
// is at no point both gone from the queue and unrecorded.
base::Result<QuarantineRecord> branch_quarantine_replay(LocalBranch& branch,
                                                        const ReplayFailure& failure) {
  QV_TRY(branch_check_open(branch));
  QV_ASSIGN_OR_RETURN(const ReplayEntry* head,
                      replay_head(branch, "no replay transaction can be quarantined"));
  QV_ASSIGN_OR_RETURN(auto transaction_id, replay_transaction_id(head->recipe));
  // A tombstone means that this ID was quarantined before, and it outlives the record itself. A
  // second quarantine under the ID is refused as a collision.
  if (branch.tombstones.contains(transaction_id)) {
    return base::fail(identity_collision_error(transaction_id.text()));
  }
  // Keeps the increment after the write from wrapping to 0. The encoder's limit is lower: it
  // already refuses a sequence of 2^63 or more.
  if (branch.next_quarantine_sequence == kMaxU64) {
    return base::fail(ErrorKind::InternalFailure, "quarantine sequence overflowed");
  }
  QuarantineRecord record{head->recipe, failure.error_name, failure.error_message,
                          failure.error_code, branch.next_quarantine_sequence};
  // Encoded even when the limit is 0 and the bytes are not stored. An empty error name or text
  // that is not UTF-8 is thus refused whatever the limit, and the head stays queued.
  auto record_bytes = encode_quarantine_record(record);
  if (!record_bytes) return base::fail(caller_record_error(record_bytes.error()));
  // The horizon is the remote revision this rebase moved to; branch_retire_tombstones later
  // decides by it whether the tombstone may go.
  QuarantineTombstone tombstone{record.sequence, transaction_id,
                                branch.rebase_state->remote_revision};
  auto tombstone_bytes = quarantine_tombstone_encode(tombstone);
  if (!tombstone_bytes) return base::fail(branch_record_error(tombstone_bytes.error()));

  std::vector<storage::LocalOperation> operations;
  QV_ASSIGN_OR_RETURN(auto tombstone_name, branch_owned_name_from_hex(transaction_id));
  operations.push_back(
      storage::LocalOperation::put(std::move(tombstone_name), std::move(*tombstone_bytes)));
  QV_ASSIGN_OR_RETURN(auto head_name, queue_name(*head, transaction_id));
  operations.push_back(storage::LocalOperation::erase(std::move(head_name)));
  std::vector<QuarantineRecord> kept;
  std::vector<const QuarantineRecord*> dropped;
  // With a limit of 0 no record is put and all held ones are erased, but the tombstone is still
  // written and the sequence still advances.
  if (branch.quarantine_limit == 0) {
    for (const auto& held : branch.quarantine_records) dropped.push_back(&held);
  } else {
    QV_ASSIGN_OR_RETURN(auto record_name,
                        sequenced_record_name(kQuarantinePrefix, record.sequence, transaction_id));
    operations.push_back(
        storage::LocalOperation::put(std::move(record_name), std::move(*record_bytes)));
    kept = branch.quarantine_records;
    kept.push_back(record);
    // The new record counts towards the limit. With limit 3 and sequences 4, 5, 6 held, adding 7
    // gives an excess of 1, so 4 is dropped and 5, 6, 7 remain. If the limit was lowered and 5 are
    // held, 6 - 3 = 3 leave. As the limit is at least 1 here, the excess never reaches the new
    // record.
    const std::size_t excess =
        kept.size() > branch.quarantine_limit ? kept.size() - branch.quarantine_limit : 0;
    // The oldest records leave first; they are named from the branch's own list.
    for (std::size_t i = 0; i < excess; ++i) dropped.push_back(&branch.quarantine_records[i]);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  // The pointers refer into branch.quarantine_records, so that list must not change before these
  // names are built. Only the records are erased; their tombstones stay.
  for (const QuarantineRecord* old : dropped) {
    QV_ASSIGN_OR_RETURN(auto old_id, values::validation_to_runtime(
                                         values::parse_transaction_id(old->transaction_id()),
                                         ErrorKind::Integrity));
    QV_ASSIGN_OR_RETURN(auto old_name,
                        sequenced_record_name(kQuarantinePrefix, old->sequence, old_id));
    operations.push_back(storage::LocalOperation::erase(std::move(old_name)));
  }
  if (branch.replay_queue.size() == 1) {
    QV_ASSIGN_OR_RETURN(auto state_delete, fixed_delete(kRebaseStateName));
    operations.push_back(std::move(state_delete));
  }
  // Until a result names it, the transaction stays listed as unnamed; listed in
  // this very write, so that no crash can drop it between quarantine and report.
  std::vector<std::string> unnamed = branch.unnamed_quarantines;
  // The list is a copy, and an ID already in it is not added twice. The branch's own list is
  // replaced only after the write.
  if (std::find(unnamed.begin(), unnamed.end(), transaction_id.str()) == unnamed.end()) {
    unnamed.push_back(transaction_id.str());
  }
  QV_ASSIGN_OR_RETURN(auto unnamed_write, unnamed_quarantines_write(unnamed));
  operations.push_back(std::move(unnamed_write));
  QV_ASSIGN_OR_RETURN(auto group_id,
                      replay_quarantine_group_id(branch.rebase_state->identifier, head->sequence));
  QV_ASSIGN_OR_RETURN(bool applied, branch_group_commit(branch, group_id.text(), operations));
  if (!applied) {
    return base::fail(ErrorKind::Integrity, "quarantine receipt left replay queue unchanged");
  }
  // Installs what the group wrote. The tombstone is recorded for the new ID, and the next sequence
  // moves past the one just used, so a record with sequence 7 leaves 8 for the next failure.
  branch.quarantine_records = std::move(kept);
  branch.unnamed_quarantines = std::move(unnamed);
  branch.tombstones.insert_or_assign(transaction_id, tombstone);
  branch.next_quarantine_sequence = record.sequence + 1;
  // Comes after the last use of the head pointer, which this call invalidates. The record returned
  // below is a separate copy and is given back even when the limit kept it from being stored.
  retire_head(branch);
  return record;
}

}  // namespace quorvel::branch
