// The local commit (one captured transaction written as one group with its pieces,
// its outbox record and the advanced clock) and the outbox scan at open.
#include "branch/local_commit.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/branch_store_support.h"
#include "branch/local_commit_record.h"
#include "branch/outbox_floor.h"
#include "branch/piece_manifest.h"
#include "branch/piece_store.h"
#include "branch/replay_gates.h"
#include "values/parallel_runs.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

// The pieces a local commit must keep resident: the current required pieces, the
// commit's after-images, and each capture pin that differs from the piece list after
// the commit or lies beyond its end.
// The pieces the commit adds to the required pieces: its after-images and the
// capture pins it moves away from, less those already required. The required set
// grows with every unpublished commit, so it is extended, never copied.
base::Result<DigestSet> local_commit_required_additions(const LocalBranch& branch,
                                                        const values::LocalCommit& commit) {
  DigestSet added;
  auto add = [&](const values::Digest& digest) {
    if (!branch.required_pieces.contains(digest)) added.insert(digest);
  };
  for (const auto& image : commit.after_images()) add(image.digest);
  if (branch.capture_pins) {
    QV_ASSIGN_OR_RETURN(SharedDigests after,
                        piece_manifest_after_commit(branch.manifest.digests(), commit));
    for (std::size_t index = 0; index < branch.capture_pins->size(); ++index) {
      const auto& pin = (*branch.capture_pins)[index];
      if (!pin) continue;
      if (index >= after->size() || (*after)[index] != *pin) add(*pin);
    }
  }
  return added;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

const values::Digest& zero_page_digest() {
  // Never destroyed: an owner thread may still commit while the process exits.
  static const values::Digest* digest = new values::Digest(values::digest_of_bytes(base::Bytes(kPieceSize, 0)));
  return *digest;
}

bool needs_lock_byte_page(const std::vector<values::AfterImage>& after_images,
                          std::uint64_t previous_page_count, std::uint64_t piece_count) {
  if (previous_page_count >= kLockBytePageCount || piece_count < kLockBytePageCount) return false;
  return std::none_of(
      after_images.begin(), after_images.end(),
      [](const values::AfterImage& image) { return image.index == kLockBytePageIndex; });
}

namespace {

void insert_lock_byte_image(std::vector<values::AfterImage>& images) {
  auto at = std::lower_bound(
      images.begin(), images.end(), kLockBytePageIndex,
      [](const values::AfterImage& image, std::uint64_t index) { return image.index < index; });
  images.insert(at, values::AfterImage{kLockBytePageIndex, zero_page_digest()});
}

}  // namespace

void add_lock_byte_page(DigestedAfterImages& digested, std::uint64_t previous_page_count,
                        std::uint64_t piece_count) {
  if (!needs_lock_byte_page(digested.after_images, previous_page_count, piece_count)) return;
  digested.new_pieces.try_emplace(zero_page_digest(), base::Bytes(kPieceSize, 0));
  insert_lock_byte_image(digested.after_images);
}

bool commit_content_equals(const values::LocalCommit& existing, values::CommitProfile profile,
                           const values::Recipe& recipe, std::uint64_t piece_count,
                           const std::vector<values::AfterImage>& request_images) {
  if (existing.profile() != profile || existing.piece_count() != piece_count ||
      existing.recipe() != recipe) {
    return false;
  }
  if (!needs_lock_byte_page(request_images, existing.previous_piece_count(), piece_count)) {
    return existing.after_images() == request_images;
  }
  std::vector<values::AfterImage> images = request_images;
  insert_lock_byte_image(images);
  return existing.after_images() == images;
}

base::Result<std::vector<storage::LocalOperation>> piece_delete_operations(
    std::span<const values::Digest> victims) {
  std::vector<storage::LocalOperation> deletes;
  deletes.reserve(victims.size());
  for (const auto& digest : victims) {
    QV_ASSIGN_OR_RETURN(auto name, branch_owned_name_from_digest(digest));
    deletes.push_back(storage::LocalOperation::erase(std::move(name)));
  }
  return deletes;
}

void adopt_incoming_pieces(LocalBranch& branch, const std::set<values::Digest>& incoming) {
  for (const auto& digest : incoming) {
    branch.resident_pieces.insert(digest);
    branch.verified_pieces.insert(digest);
    branch_touch_piece(branch, digest);
  }
}

// ---------------------------------------------------------------------------
// Local commit

namespace {

// A local commit ready for its group write: everything computed from the request
// and the branch, nothing of the branch changed yet.
struct PreparedLocalCommit {
  values::LocalCommit commit;
  DigestSet required_added;
  std::vector<values::Digest> victims;
  DigestSet incoming;
  std::uint64_t next_commit = 0;
  std::vector<storage::LocalOperation> operations;
  values::GroupId group_id;
};

// The checks and the work of a local commit before its group write: refusals,
// digests, the outbox record, the pieces to admit and evict, the operations. Reads
// the branch only. Nullopt for the equal-content repeat of a pending commit.
base::Result<std::optional<PreparedLocalCommit>> prepare_local_commit(
    LocalBranch& branch, const values::TransactionId& transaction_id, values::CommitProfile profile,
    values::Recipe recipe, AfterImageBytes after_images, std::uint64_t piece_count,
    std::span<const values::Digest> known_digests) {
  QV_TRY(branch_check_open(branch));
  if (branch.poisoned) {
    return base::fail(ErrorKind::StorageUnavailable,
                      "ambiguous local commit requires close and reopen");
  }
  if (branch.prepared) {
    return base::fail(ErrorKind::ContractViolation,
                      "a prepared transaction must be resolved first");
  }

  QV_ASSIGN_OR_RETURN(DigestedAfterImages digested,
                      digest_after_images(std::move(after_images), known_digests));
  const std::vector<values::AfterImage> request_images = digested.after_images;
  const std::uint64_t current_page_count = branch.manifest.page_count();
  add_lock_byte_page(digested, current_page_count, piece_count);

  QV_TRY(check_replay_write_gate(branch.rebase_state, replay_queue_view(branch),
                                 transaction_id.text(), recipe));
  if (branch.tombstones.contains(transaction_id)) {
    return base::fail(identity_collision_error(transaction_id.text()));
  }
  if (branch.outbox.contains(transaction_id)) {
    // A repeat of a pending commit: the same content is an idempotent retry.
    const auto& existing = *std::find_if(
        branch.outbox.begin(), branch.outbox.end(),
        [&](const values::LocalCommit& c) { return c.transaction_id() == transaction_id; });
    if (commit_content_equals(existing, profile, recipe, piece_count, request_images)) {
      return std::optional<PreparedLocalCommit>();
    }
    return base::fail(identity_collision_error(transaction_id.text()));
  }

  QV_ASSIGN_OR_RETURN(
      values::LocalCommit commit,
      values::validation_to_runtime(
          values::new_local_commit(branch.next_commit, transaction_id, profile, current_page_count,
                                   piece_count, std::move(recipe), std::move(digested.after_images)),
          ErrorKind::ContractViolation));
  QV_TRY(piece_manifest_check_commit(branch.manifest, commit));
  auto record = local_commit_encode(commit);
  if (!record) return base::fail(branch_record_error(record.error()));

  QV_ASSIGN_OR_RETURN(DigestSet required_added, local_commit_required_additions(branch, commit));
  QV_ASSIGN_OR_RETURN(
      std::vector<values::Digest> victims,
      branch_admit_pieces(branch, digested.new_pieces, branch.required_pieces, required_added));
  DigestSet incoming = branch_incoming_digests(branch, digested.new_pieces);
  QV_ASSIGN_OR_RETURN(const std::uint64_t next_commit, branch_advance_commit(branch.next_commit));

  QV_ASSIGN_OR_RETURN(std::vector<storage::LocalOperation> operations,
                      piece_delete_operations(victims));
  // The new pieces are not needed past this point: their bytes move into the puts.
  QV_ASSIGN_OR_RETURN(auto puts,
                      collect_commit_piece_puts(incoming, std::move(digested.new_pieces)));
  std::move(puts.begin(), puts.end(), std::back_inserter(operations));
  QV_ASSIGN_OR_RETURN(auto outbox_name,
                      sequenced_record_name(kOutboxPrefix, commit.sequence(), transaction_id));
  operations.push_back(storage::LocalOperation::put(std::move(outbox_name), std::move(*record)));
  QV_ASSIGN_OR_RETURN(auto clock, branch_clock_put(next_commit, branch.next_operation));
  operations.push_back(std::move(clock));

  QV_ASSIGN_OR_RETURN(
      values::GroupId group_id,
      branch_commit_group_id(branch.rebase_state, kLocalCommitGroupPrefix, transaction_id.text()));
  return std::optional<PreparedLocalCommit>(PreparedLocalCommit{
      std::move(commit), std::move(required_added), std::move(victims), std::move(incoming), next_commit,
      std::move(operations), std::move(group_id)});
}

}  // namespace

base::Result<bool> branch_commit_local(LocalBranch& branch,
                                       const values::TransactionId& transaction_id,
                                       values::CommitProfile profile, values::Recipe recipe,
                                       AfterImageBytes after_images,
                                       std::uint64_t piece_count,
                                       std::span<const values::Digest> known_digests) {
  // A failed allocation while the commit is prepared (its record is about as large
  // as its after-images) has changed nothing of the branch or its store, so it ends
  // this commit alone with the runtime's out-of-memory error: the capture sees a
  // failed commit, as for a store that refused it. From the group write on, the
  // store and the branch's memory may disagree, and a failed allocation there is
  // left to the owner's panic path.
  std::optional<base::Result<std::optional<PreparedLocalCommit>>> prepared;
  try {
    prepared.emplace(prepare_local_commit(branch, transaction_id, profile, std::move(recipe),
                                          std::move(after_images), piece_count, known_digests));
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
  }
  if (!prepared) return base::fail(base::out_of_memory_error());
  if (!*prepared) return base::fail(std::move(*prepared).error());
  if (!**prepared) return false;
  PreparedLocalCommit& ready = ***prepared;

  QV_ASSIGN_OR_RETURN(const bool applied, branch_group_commit(branch, ready.group_id.text(), ready.operations));
  if (!applied) return base::fail(integrity("transaction receipt has no visible outbox record"));

  branch.next_commit = ready.next_commit;
  branch_forget_pieces(branch, ready.victims);
  adopt_incoming_pieces(branch, ready.incoming);
  // The commit passed the manifest check above; applying it cannot fail.
  QV_TRY(piece_manifest_apply_commit(branch.manifest, ready.commit));
  branch.outbox.push_back(std::move(ready.commit));
  branch.required_pieces.merge(ready.required_added);
  return true;
}

// ---------------------------------------------------------------------------
// Outbox scan and view

namespace {

// The outbox is read a batch of records at a time on the owner's thread (the
// storage is the owner's) and each batch is decoded on several threads: decoding
// (the canonical JSON scan, the UTF-8 and base64 checks and the copy of every
// params text into fresh memory) is most of the open of a large outbox. A batch
// holds at most about this many record bytes, in buffers that every batch reads
// into again, so only the first batch's memory is fresh.
constexpr std::size_t kOutboxBatchBytes = std::size_t{128} << 20;
// Below this many record bytes a batch is decoded on the owner's thread alone.
constexpr std::size_t kParallelDecodeBytes = std::size_t{4} << 20;

}  // namespace

base::Result<> branch_scan_outbox(LocalBranch& branch) {
  auto prefix = values::parse_local_name_prefix(kOutboxPrefix);
  if (!prefix) return base::fail(ErrorKind::InternalFailure, std::string(kOwnedNameAssertion));
  QV_ASSIGN_OR_RETURN(const std::optional<OutboxFloor> floor, branch_read_outbox_floor(branch));
  QV_ASSIGN_OR_RETURN(auto names, branch.storage->list(*prefix));

  std::vector<values::LocalCommit> outbox;
  outbox.reserve(names.size());
  std::set<values::TransactionId> seen;
  // The checks of one decoded record against its name and the records before it.
  auto accept = [&](const SequencedRecordName& name, values::LocalCommit commit) -> base::Result<> {
    if (name.sequence != commit.sequence() || name.transaction_id != commit.transaction_id()) {
      return base::fail(integrity("outbox record name disagrees with its contents"));
    }
    if (!seen.insert(commit.transaction_id()).second) {
      return base::fail(integrity("outbox repeats a transaction ID"));
    }
    if (!outbox.empty()) {
      const std::uint64_t previous = outbox.back().sequence();
      if (previous == kMaxU64 || previous + 1 != commit.sequence()) {
        return base::fail(integrity("outbox commit sequence contains a gap"));
      }
    }
    outbox.push_back(std::move(commit));
    return {};
  };

  // Failures come out in record order, as a scan of one record after another gives
  // them: a batch ends at a name or read that fails, its records before that are
  // decoded and checked first, and the failure is reported only if they pass.
  std::vector<SequencedRecordName> batch;
  std::vector<base::Bytes> buffers;  // buffers[i] holds the bytes of batch[i]
  std::vector<std::optional<values::WireResult<values::LocalCommit>>> decoded;
  for (std::size_t next = 0; next < names.size();) {
    batch.clear();
    std::size_t batch_bytes = 0;
    std::optional<base::RuntimeError> stop;
    for (; next < names.size() && batch_bytes < kOutboxBatchBytes; ++next) {
      auto parsed = parse_sequenced_record_name(names[next].text(), kOutboxPrefix, kOutboxKind);
      if (!parsed) {
        stop = stored_record_error(parsed.error());
        break;
      }
      if (buffers.size() == batch.size()) buffers.emplace_back();
      if (auto read = branch.storage->read_into(names[next], buffers[batch.size()]); !read) {
        stop = std::move(read).error();
        break;
      }
      batch_bytes += buffers[batch.size()].size();
      batch.push_back(std::move(*parsed));
    }

    decoded.clear();
    decoded.resize(batch.size());
    const std::size_t workers = batch_bytes < kParallelDecodeBytes ? 1 : values::record_worker_count();
    values::run_parallel(batch.size(), workers,
                         [&](std::size_t i) { decoded[i].emplace(local_commit_decode(buffers[i])); });
    for (std::size_t i = 0; i < batch.size(); ++i) {
      values::WireResult<values::LocalCommit>& commit = *decoded[i];
      if (!commit) return base::fail(stored_record_error(commit.error()));
      QV_TRY(accept(batch[i], std::move(*commit)));
    }
    if (stop) return base::fail(std::move(*stop));
  }
  if (!outbox.empty()) {
    const std::uint64_t last = outbox.back().sequence();
    if (last == kMaxU64 || last + 1 != branch.next_commit) {
      return base::fail(integrity("outbox sequence disagrees with the durable clock"));
    }
  } else if (!branch.base_revision && branch.next_commit != 0) {
    // Published commits leave the outbox with their numbers kept, but only by moving
    // the base to the revision that holds them: commits counted on a branch that
    // has no base are still in the outbox, so a listing without them is not the
    // store's true content. Refused before anything is written on top of it.
    return base::fail(integrity("outbox listing is empty but the durable clock counts " +
                                std::to_string(branch.next_commit) +
                                " commits on a branch without a base"));
  }
  // With a base, the floor written with it says where the outbox must begin.
  QV_TRY(check_outbox_floor(branch, outbox, floor));
  branch.outbox = std::move(outbox);
  return {};
}

base::Result<std::span<const values::LocalCommit>> branch_outbox_commits(
    const LocalBranch& branch) {
  QV_TRY(branch_check_open(branch));
  return std::span<const values::LocalCommit>(branch.outbox);
}

}  // namespace quorvel::branch
