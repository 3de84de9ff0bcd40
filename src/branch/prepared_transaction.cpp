// The prepared transaction of the rollback profile: prepare, promote, abort, and the
// recovery and rollback of a prepared record found at open.
#include "branch/prepared_transaction.h"

#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/branch_store_support.h"
#include "branch/local_commit_record.h"
#include "branch/piece_manifest.h"
#include "branch/piece_store.h"
#include "branch/replay_gates.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

// The name comes only from the commit's own sequence and transaction ID, so prepare, promote,
// abort and the discard at open each rebuild it from the commit in hand, and the branch need not
// remember what name it wrote.
base::Result<values::LocalName> prepared_name(const values::LocalCommit& commit) {
  return sequenced_record_name(kPreparedPrefix, commit.sequence(), commit.transaction_id());
}

// One delete per given "vfs/" name, in the given order; any other name (or one that
// is not a valid local name) is refused before anything is written.
base::Result<std::vector<storage::LocalOperation>> capture_name_deletes(
    std::span<const std::string> names) {
  std::vector<storage::LocalOperation> deletes;
  deletes.reserve(names.size());
  // The first refused name ends the whole call, and the callers build these deletes before their
  // group commit, so a bad name leaves the prepared transaction as it was. Duplicates are not
  // merged: a name given twice yields two erases.
  for (const auto& text : names) {
    auto name = values::parse_local_name(text);
    if (!is_capture_name(text) || !name) {
      return base::fail(ErrorKind::ContractViolation,
                        "auxiliary access is restricted to the vfs namespace");
    }
    deletes.push_back(storage::LocalOperation::erase(std::move(*name)));
  }
  return deletes;
}

// The pieces a preparation must keep resident: the outbox's after-images, the remote
// pieces of a staged rebase, the rebase pins, the new commit's after-images and the
// capture pins that differ from the current piece list. A prepared transaction being
// replaced no longer counts.
DigestSet prepare_required_set(const LocalBranch& branch, const values::LocalCommit& commit) {
  // The set guards against eviction: branch_prepare_transaction passes it to branch_admit_pieces
  // when choosing victims and, once the group is written, keeps it as branch.required_pieces. A
  // source left out here could lose pieces that are still needed. Overlapping sources do no harm,
  // since a digest counts once.
  DigestSet required = branch_capture_pinned_pieces(branch);
  for (const auto& outbox_commit : branch.outbox) {
    for (const auto& image : outbox_commit.after_images()) required.insert(image.digest);
  }
  if (branch.rebase_state) {
    required.insert(branch.rebase_state->remote_piece_digests.begin(),
                    branch.rebase_state->remote_piece_digests.end());
  }
  required.insert(branch.rebase_pins.begin(), branch.rebase_pins.end());
  for (const auto& image : commit.after_images()) required.insert(image.digest);
  return required;
}

}  // namespace

// ---------------------------------------------------------------------------
// Prepare

base::Result<bool> branch_prepare_transaction(
    LocalBranch& branch, const values::TransactionId& transaction_id, values::CommitProfile profile,
    const values::Recipe& recipe, AfterImageBytes after_images, std::uint64_t piece_count) {
  QV_TRY(branch_check_open(branch));
  // This check stands ahead of the repeat shortcut below, so on a poisoned branch even a repeat
  // that would write nothing is refused until the branch is reopened.
  if (branch.poisoned) {
    return base::fail(ErrorKind::StorageUnavailable,
                      "ambiguous local commit requires close and reopen");
  }

  // The lock-byte page is added exactly as the local commit adds it, before any
  // comparison, so that a transaction growing the database across 16,385 pages is a
  // valid commit and a repeated preparation compares the same after-images.
  QV_ASSIGN_OR_RETURN(DigestedAfterImages digested, digest_after_images(std::move(after_images)));
  const std::vector<values::AfterImage> request_images = digested.after_images;
  // This count is what the new commit stores as its previous piece count. Recovery compares that
  // stored value with the manifest again, so it has to be the manifest's count before this
  // transaction.
  const std::uint64_t current_page_count = branch.manifest.page_count();
  add_lock_byte_page(digested, current_page_count, piece_count);

  QV_TRY(check_replay_prepare_gate(branch.rebase_state, replay_queue_view(branch),
                                   transaction_id.text(), recipe));
  // An ID that has a tombstone or sits in the outbox is refused whatever its content. Only the
  // prepared slot below accepts a repeat of the same ID.
  if (branch.tombstones.contains(transaction_id)) {
    return base::fail(identity_collision_error(transaction_id.text()));
  }
  if (branch.outbox.contains(transaction_id)) {
    return base::fail(identity_collision_error(transaction_id.text()));
  }
  // An occupied slot has three outcomes. A different ID is refused; the same ID with equal content
  // answers false and writes nothing; the same ID with other content falls through, and the new
  // commit replaces the old one further down.
  if (branch.prepared) {
    if (branch.prepared->transaction_id() != transaction_id) {
      return base::fail(ErrorKind::ContractViolation, "another transaction is already prepared");
    }
    if (commit_content_equals(*branch.prepared, profile, recipe, piece_count, request_images)) {
      return false;
    }
  }

  // The commit takes next_commit as its sequence without claiming it. Recovery accepts a prepared
  // record only while its sequence still equals next_commit, so advancing the counter at this
  // point would make the record unreadable at the next open.
  QV_ASSIGN_OR_RETURN(
      values::LocalCommit commit,
      values::validation_to_runtime(
          values::new_local_commit(branch.next_commit, transaction_id, profile, current_page_count,
                                   piece_count, recipe, std::move(digested.after_images)),
          ErrorKind::ContractViolation));
  QV_TRY(piece_manifest_check_commit(branch.manifest, commit));

  // The required set must exist before room is made, because the admission needs to know which
  // pieces may not be chosen as victims.
  DigestSet required = prepare_required_set(branch, commit);
  QV_ASSIGN_OR_RETURN(std::vector<values::Digest> victims,
                      branch_admit_pieces(branch, digested.new_pieces, required));
  // The incoming digests are collected now because new_pieces is moved into the put operations a
  // few lines down, while the digests are needed again after the write to update the branch in
  // memory.
  const DigestSet incoming = branch_incoming_digests(branch, digested.new_pieces);
  QV_ASSIGN_OR_RETURN(OperationReceipt receipt,
                      branch_next_operation_receipt(branch.next_commit, branch.next_operation));

  // One operation list gathers the victims' deletes, the piece puts, the record and the clock, so
  // that the record is not stored without its pieces or its counters. Any failure while the list
  // is being built returns with storage and the prepared slot unchanged.
  QV_ASSIGN_OR_RETURN(std::vector<storage::LocalOperation> operations,
                      piece_delete_operations(victims));
  QV_ASSIGN_OR_RETURN(auto puts,
                      collect_prepare_piece_puts(incoming, std::move(digested.new_pieces)));
  std::move(puts.begin(), puts.end(), std::back_inserter(operations));
  QV_ASSIGN_OR_RETURN(values::LocalName name, prepared_name(commit));
  if (branch.prepared) {
    QV_ASSIGN_OR_RETURN(values::LocalName old_name, prepared_name(*branch.prepared));
    // When the names match, the put below overwrites the old record, and an erase would name the
    // same entry twice in one group. With equal IDs the names can differ only through the
    // sequence. When they do differ, the erase is needed, since recovery refuses to open with two
    // prepared records.
    if (old_name != name) operations.push_back(storage::LocalOperation::erase(std::move(old_name)));
  }
  auto record = local_commit_encode(commit);
  if (!record) return base::fail(branch_record_error(record.error()));
  operations.push_back(storage::LocalOperation::put(std::move(name), std::move(*record)));
  QV_ASSIGN_OR_RETURN(auto clock, branch_clock_put(receipt.next_commit, receipt.next_operation));
  operations.push_back(std::move(clock));

  QV_ASSIGN_OR_RETURN(const bool applied,
                      branch_group_commit(branch, receipt.group_id, operations));
  // A false answer counts as an integrity error, and the return comes before any of the
  // assignments below, so memory does not claim a preparation that the write did not confirm.
  if (!applied) return base::fail(integrity("prepare receipt has no visible transaction"));

  // Memory follows storage only from here on, and no step below returns early, so the counters,
  // the piece bookkeeping, the prepared commit and the required set change together. Keep fallible
  // work above the group commit.
  branch.next_commit = receipt.next_commit;
  branch.next_operation = receipt.next_operation;
  branch_forget_pieces(branch, victims);
  adopt_incoming_pieces(branch, incoming);
  branch.prepared = std::move(commit);
  branch.required_pieces = std::move(required);
  return true;
}

// ---------------------------------------------------------------------------
// Promote and abort

base::Result<values::LocalCommit> branch_commit_prepared(LocalBranch& branch,
                                                         std::string_view transaction_id,
                                                         std::span<const std::string> names) {
  QV_TRY(branch_check_open(branch));
  if (!branch.prepared || branch.prepared->transaction_id().text() != transaction_id) {
    return base::fail(ErrorKind::ContractViolation, "no matching prepared transaction exists");
  }
  // This reference points into branch.prepared, so it may be used only until the commit is moved
  // out and the slot reset after the write.
  const values::LocalCommit& prepared = *branch.prepared;
  QV_TRY(check_replay_write_gate(branch.rebase_state, replay_queue_view(branch), transaction_id,
                                 prepared.recipe()));
  // The manifest is checked while refusing is still free of consequences. After the group is
  // written, a refusal would leave the outbox record stored but the manifest in memory without its
  // changes.
  QV_TRY(piece_manifest_check_commit(branch.manifest, prepared));
  QV_ASSIGN_OR_RETURN(const std::uint64_t next_commit, branch_advance_commit(branch.next_commit));

  std::vector<storage::LocalOperation> operations;
  // The commit is encoded again under its outbox name, and its prepared name is erased in the same
  // group. Splitting the two would let an open find the transaction under both names or under
  // neither.
  auto record = local_commit_encode(prepared);
  if (!record) return base::fail(branch_record_error(record.error()));
  QV_ASSIGN_OR_RETURN(auto outbox_name, sequenced_record_name(kOutboxPrefix, prepared.sequence(),
                                                              prepared.transaction_id()));
  operations.push_back(storage::LocalOperation::put(std::move(outbox_name), std::move(*record)));
  QV_ASSIGN_OR_RETURN(values::LocalName name, prepared_name(prepared));
  operations.push_back(storage::LocalOperation::erase(std::move(name)));
  // Only the commit counter moves here. The operation counter is stored unchanged, because the
  // group ID below is derived from the transaction ID and not from an operation receipt.
  QV_ASSIGN_OR_RETURN(auto clock, branch_clock_put(next_commit, branch.next_operation));
  operations.push_back(std::move(clock));
  QV_ASSIGN_OR_RETURN(auto deletes, capture_name_deletes(names));
  std::move(deletes.begin(), deletes.end(), std::back_inserter(operations));

  QV_ASSIGN_OR_RETURN(
      values::GroupId group_id,
      branch_commit_group_id(branch.rebase_state, kPromoteGroupPrefix, transaction_id));
  QV_ASSIGN_OR_RETURN(const bool applied, branch_group_commit(branch, group_id.text(), operations));
  if (!applied) return base::fail(integrity("commit receipt has no visible outbox record"));

  branch.next_commit = next_commit;
  // Moving the value out leaves the optional engaged with a moved-from commit, so the reset is
  // what makes later checks of branch.prepared see an empty slot.
  values::LocalCommit promoted = std::move(*branch.prepared);
  branch.prepared.reset();
  // The commit passed the manifest check above; applying it cannot fail.
  QV_TRY(piece_manifest_apply_commit(branch.manifest, promoted));
  // The outbox gets a copy because the caller receives the commit as well. The required pieces are
  // recomputed last, when the slot is empty and the outbox already holds the commit.
  branch.outbox.push_back(promoted);
  branch_recompute_required_pieces(branch);
  return promoted;
}

base::Result<bool> branch_abort_prepared(LocalBranch& branch, std::string_view transaction_id,
                                         std::span<const std::string> names) {
  QV_TRY(branch_check_open(branch));
  // With nothing prepared the call succeeds without a write, which makes a repeated abort
  // harmless. The given names are then neither checked nor deleted.
  if (!branch.prepared) return false;
  if (branch.prepared->transaction_id().text() != transaction_id) {
    return base::fail(ErrorKind::ContractViolation, "prepared transaction identity disagrees");
  }
  QV_ASSIGN_OR_RETURN(OperationReceipt receipt,
                      branch_next_operation_receipt(branch.next_commit, branch.next_operation));

  std::vector<storage::LocalOperation> operations;
  QV_ASSIGN_OR_RETURN(values::LocalName name, prepared_name(*branch.prepared));
  // Only the record is erased; the group carries no deletes for the pieces stored by the
  // preparation. The recomputation at the end takes the transaction out of account for the
  // required set.
  operations.push_back(storage::LocalOperation::erase(std::move(name)));
  QV_ASSIGN_OR_RETURN(auto clock, branch_clock_put(receipt.next_commit, receipt.next_operation));
  operations.push_back(std::move(clock));
  QV_ASSIGN_OR_RETURN(auto deletes, capture_name_deletes(names));
  std::move(deletes.begin(), deletes.end(), std::back_inserter(operations));

  QV_ASSIGN_OR_RETURN(const bool applied,
                      branch_group_commit(branch, receipt.group_id, operations));
  if (!applied) return base::fail(integrity("abort receipt has no visible prepared transition"));

  branch.next_commit = receipt.next_commit;
  branch.next_operation = receipt.next_operation;
  branch.prepared.reset();
  branch_recompute_required_pieces(branch);
  return true;
}

// ---------------------------------------------------------------------------
// Open

base::Result<> branch_recover_prepared(LocalBranch& branch) {
  auto prefix = values::parse_local_name_prefix(kPreparedPrefix);
  if (!prefix) return base::fail(ErrorKind::InternalFailure, std::string(kOwnedNameAssertion));
  QV_ASSIGN_OR_RETURN(auto names, branch.storage->list(*prefix));
  if (names.empty()) return {};
  // A replacement erases the old name in the same group that writes the new one, so two records
  // cannot come from a normal preparation and the open stops instead of choosing one.
  if (names.size() > 1) return base::fail(integrity("more than one prepared transaction exists"));

  const values::LocalName& name = names.front();
  auto parsed = parse_sequenced_record_name(name.text(), kPreparedPrefix, kPreparedKind);
  if (!parsed) return base::fail(stored_record_error(parsed.error()));
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, branch.storage->read(name));
  auto commit = local_commit_decode(bytes);
  if (!commit) return base::fail(stored_record_error(commit.error()));
  // The name, the record and the branch must all agree. For example, with next_commit 7 and a
  // manifest of 10 pages, only a record named and encoded with sequence 7 and a previous count of
  // 10 passes; a sequence of 6 or a previous count of 9 fails the open.
  if (parsed->sequence != commit->sequence() ||
      parsed->transaction_id != commit->transaction_id() ||
      commit->sequence() != branch.next_commit ||
      commit->previous_piece_count() != branch.manifest.page_count()) {
    return base::fail(integrity("prepared record disagrees with branch state"));
  }
  QV_TRY(piece_manifest_check_commit(branch.manifest, *commit));
  branch.prepared = std::move(*commit);
  return {};
}

base::Result<> branch_discard_prepared_at_open(LocalBranch& branch) {
  // Open calls this only after branch_recover_prepared found a prepared record.
  if (!branch.prepared) std::abort();
  QV_ASSIGN_OR_RETURN(values::LocalName name, prepared_name(*branch.prepared));
  std::vector<storage::LocalOperation> operations;
  operations.push_back(storage::LocalOperation::erase(std::move(name)));
  // The slot is cleared only after this succeeds, so a failed write leaves the transaction both in
  // storage and in memory.
  QV_TRY(branch_commit_operation(branch, std::move(operations),
                                 "prepared recovery receipt has no visible state"));
  branch.prepared.reset();
  branch_recompute_required_pieces(branch);
  return {};
}

}  // namespace quorvel::branch
