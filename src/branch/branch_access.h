// BranchAccess is the branch access front: the one way the captures of the capture
// VFS, the sparse remote reads, the connection owners' maintenance jobs, the replay
// host and the owners' attachment steps reach the local branch. Every branch_front_*
// operation takes a BranchAccess first, runs exactly one branch operation (or one
// read of the branch's state) and hands its result back unchanged. The front keeps
// no state of its own: it decides the way, checks that a branch is there, makes the
// closed test for the reads it answers itself, and calls the branch.
//
// Forms. The held form holds the branch itself, owned exclusively by the holder, or
// nothing once the holder released it; an empty held form answers every operation
// with internal_failure "capture has released its local branch". Each operation is
// written as a one-shot job over `LocalBranch&` that owns its arguments, so the
// owner form (a shared handle of the database owner that runs the same job on its
// thread and waits for the reply) joins BranchAccess::Form as a further alternative
// without any change to the callers. This folder sits below the owners, so that
// alternative holds a handle of a small job-running interface declared here and
// implemented by the owner layer.
//
// Threads: the held form is used only on the thread that owns the branch (the
// database-owner thread, or a test); BranchAccess itself takes no lock.
//
// Besides the front this file holds the branch operations that exist only for it:
// reading a piece with the remote-read rule, the capture pins, and the installation
// of prefetched pieces.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/local_commit.h"
#include "branch/piece_manifest.h"
#include "branch/piece_store.h"
#include "branch/quarantine_record.h"
#include "branch/rebase_branch.h"
#include "branch/rebase_state.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::branch {

// ---------------------------------------------------------------------------
// The handle.

// The job-running side of the owner form, implemented by the database owner that
// holds the branch (this folder sits below the owners).
class BranchOwner {
 public:
  virtual ~BranchOwner() = default;
  // Runs `job` once on the thread that holds the branch and waits until it has
  // finished. Success means the job ran. Refusals (the job is dropped unrun):
  // "recursive local-owner entry is refused" on that thread itself, "local owner is
  // closed", "local owner stopped before completing the submitted operation"; a job
  // that throws gives "local owner operation panicked".
  virtual base::Result<> run_branch_job(std::move_only_function<void(LocalBranch&)> job) = 0;
  // A hint that a job follows shortly, so an idle owner can get ready for it. The
  // default ignores it.
  virtual void expect_job() {}
};

class BranchAccess {
 public:
  // The branch itself, exclusively owned; null once the holder released it.
  struct Held {
    std::unique_ptr<LocalBranch> branch;
  };
  // A shared handle of the database owner; every operation runs as its job.
  struct Owned {
    std::shared_ptr<BranchOwner> owner;
  };
  // The form alone decides the way of every operation.
  using Form = std::variant<Held, Owned>;

  // An empty held form.
  BranchAccess() = default;
  // The held form over `branch`.
  static BranchAccess held(LocalBranch branch);
  static BranchAccess held(std::unique_ptr<LocalBranch> branch);
  // The owner form over the database owner's handle (one reference per access).
  static BranchAccess owned(std::shared_ptr<BranchOwner> owner);

  BranchAccess(BranchAccess&&) noexcept = default;
  BranchAccess& operator=(BranchAccess&&) noexcept = default;
  BranchAccess(const BranchAccess&) = delete;
  BranchAccess& operator=(const BranchAccess&) = delete;

  // The held branch, or null for an empty held form (and for any other form).
  LocalBranch* held_branch();
  // Gives the held branch back; the front is empty from then on. Null when there
  // was nothing to give back.
  std::unique_ptr<LocalBranch> release();

  Form& form() { return form_; }

 private:
  Form form_;
};

// ---------------------------------------------------------------------------
// Arguments and answers.

// One durable transaction as a capture hands it over: the database grows or shrinks
// to `piece_count` pages and the after-images replace the pages they name.
struct CapturedTransaction {
  values::TransactionId transaction_id;
  values::Recipe recipe;
  AfterImageBytes after_images;  // page index to the page's 65,536 bytes
  std::uint64_t piece_count = 0;
  // The after-images' digests in page order when the capture has computed them
  // already (the WAL sync does); empty otherwise.
  std::vector<values::Digest> digests;
};

// The pinned base and a copy of its piece digests by page index.
struct BasePieces {
  values::Digest base_revision;
  std::vector<values::Digest> piece_digests;
};

// What the pinned base holds at one page index: the base revision, the base's page
// count and the digest of its piece there (none at or after the base's end).
struct BasePiece {
  values::Digest base_revision;
  std::uint64_t page_count = 0;
  std::optional<values::Digest> digest;
};

// The pinned base and a copy of the resident piece set.
struct ResidentPieces {
  values::Digest base_revision;
  DigestSet resident;
};

// The binding a prefetch batch was fetched under: the remote revision's identity
// text and three numbers that the prefetch runtime gives meaning to (installer
// token, cache generation, installation sequence).
struct PrefetchBinding {
  std::string revision;
  std::uint64_t installer_token = 0;
  std::uint64_t cache_generation = 0;
  std::uint64_t installation_sequence = 0;
  bool operator==(const PrefetchBinding&) const = default;
};

// A batch of fetched base pages, shared between the prefetch runtime and the
// installing job. The installation moves the pieces out when it holds the last
// reference and copies them otherwise, so no holder may read the pieces of a batch
// after handing over its last reference.
struct PrefetchBatch {
  PrefetchBinding binding;
  std::map<std::uint64_t, base::Bytes> pieces;  // page index to the page's bytes
};
using SharedPrefetchBatch = std::shared_ptr<PrefetchBatch>;

// The batch no longer belongs to the current binding or base: nothing was changed.
struct PrefetchStale {
  PrefetchBinding binding;  // a copy of the batch's binding
  bool operator==(const PrefetchStale&) const = default;
};
// The batch was installed as far as the local budget allows.
struct PrefetchApplied {
  DigestSet resident;                       // the resident piece set afterwards
  std::vector<std::uint64_t> installed;     // the batch's page indexes resident afterwards
  std::vector<std::uint64_t> not_resident;  // the batch's other page indexes, ascending
  PrefetchBinding binding;                  // the batch's binding
  bool has_not_resident = false;            // not_resident is not empty
  bool operator==(const PrefetchApplied&) const = default;
};
using PrefetchInstallOutcome = std::variant<PrefetchStale, PrefetchApplied>;

// What a sparse remote reader needs of the branch to bind to its pinned base: the
// base's piece digests in page order, the base revision (none without a base), the
// pieces resident locally and the local piece-byte budget.
struct SparseReadContext {
  std::vector<values::Digest> base_digests;
  std::optional<values::Digest> base_revision;
  DigestSet resident;
  std::uint64_t local_budget = 0;
};

// ---------------------------------------------------------------------------
// Front operations that change the branch. Arguments are moved in; on a failure
// before the branch operation runs they are dropped.

// branch_commit_local with the WAL profile; its applied flag.
base::Result<bool> branch_front_commit_local(BranchAccess& access, CapturedTransaction transaction);
// Tells the owner form's owner that a front operation follows shortly (nothing for
// the held form); see BranchOwner::expect_job.
inline void branch_front_expect_job(BranchAccess& access) {
  if (auto* owned = std::get_if<BranchAccess::Owned>(&access.form()); owned && owned->owner) {
    owned->owner->expect_job();
  }
}
// branch_prepare_transaction with the rollback profile; its answer.
base::Result<bool> branch_front_prepare_rollback_commit(BranchAccess& access,
                                                        CapturedTransaction transaction);
// branch_commit_prepared with no "vfs/" names to delete; the promoted commit.
base::Result<values::LocalCommit> branch_front_promote_prepared(BranchAccess& access,
                                                                std::string transaction_id);
// branch_abort_prepared with no "vfs/" names to delete; true when one was removed.
base::Result<bool> branch_front_abort_prepared(BranchAccess& access, std::string transaction_id);
// Closed test, then branch_complete_replay without a produced commit.
base::Result<values::TransactionId> branch_front_finish_replay(BranchAccess& access);
// Closed test, then branch_complete_replay with the produced commit.
base::Result<values::TransactionId> branch_front_finish_replay_checked(BranchAccess& access);
// branch_quarantine_replay; the new record.
base::Result<QuarantineRecord> branch_front_quarantine_replay(BranchAccess& access,
                                                              ReplayFailure failure);
// branch_set_capture_pins with the list (no closed test).
base::Result<> branch_front_pin_capture_pieces(BranchAccess& access, CapturePins pins);
// branch_set_capture_pins with absent (no closed test).
base::Result<> branch_front_unpin_capture_pieces(BranchAccess& access);
// branch_aux_exists, and when it answers true branch_aux_delete of that one name.
base::Result<> branch_front_remove_auxiliary_if_present(BranchAccess& access, std::string name);
// branch_aux_delete of both names in one group; true when something was deleted.
base::Result<bool> branch_front_remove_auxiliary_names(BranchAccess& access,
                                                       std::array<std::string, 2> names);
// branch_install_cache_pieces of one fetched base page, evicting as needed; true
// when that page index is resident afterwards.
base::Result<bool> branch_front_install_remote_piece(BranchAccess& access, std::uint64_t page_index,
                                                     base::Bytes bytes);
// branch_install_cache_pieces of base pages fetched from `base_revision`, all in one
// group write, evicting as needed; the ascending page indexes resident afterwards.
// A branch whose base is no longer `base_revision` (or has none) installs nothing
// and answers no index: the pages belong to a base it left.
base::Result<std::vector<std::uint64_t>> branch_front_install_remote_pieces(
    BranchAccess& access, values::Digest base_revision, std::map<std::uint64_t, base::Bytes> pages);
// branch_install_prefetch_batch.
base::Result<PrefetchInstallOutcome> branch_front_install_prefetch_batch(BranchAccess& access,
                                                                         SharedPrefetchBatch batch,
                                                                         PrefetchBinding current);
// branch_install_fetched_pieces.
base::Result<PrefetchInstallOutcome> branch_front_install_fetched_pieces(BranchAccess& access,
                                                                         SharedPrefetchBatch batch,
                                                                         PrefetchBinding current);

// ---------------------------------------------------------------------------
// Front operations that only read. Each makes the closed test ("local branch is
// closed", storage_unavailable) before it answers, except branch_front_read_piece,
// whose branch operation makes the same test.

// branch_read_piece.
base::Result<base::Bytes> branch_front_read_piece(BranchAccess& access, std::uint64_t page_index,
                                                  values::Digest digest);
// The live manifest's shared digest list (no copy of the digests).
base::Result<SharedDigests> branch_front_manifest_digests(BranchAccess& access);
// The live database's page count.
base::Result<std::uint64_t> branch_front_page_count(BranchAccess& access);
base::Result<values::EngineProfile> branch_front_engine_profile(BranchAccess& access);
// True when an outbox commit carries exactly that transaction ID (byte-equal).
base::Result<bool> branch_front_outbox_contains(BranchAccess& access, std::string transaction_id);
base::Result<std::uint64_t> branch_front_outbox_length(BranchAccess& access);
// A copy of the replay queue's head entry; none when the queue is empty.
base::Result<std::optional<ReplayEntry>> branch_front_replay_head(BranchAccess& access);
// A copy of the staged rebase state; none when there is none.
base::Result<std::optional<RebaseState>> branch_front_rebase_state(BranchAccess& access);
// True only when a rebase state is staged and its phase is replaying.
base::Result<bool> branch_front_rebase_replaying(BranchAccess& access);
// integrity_error "missing local page has no pinned remote base" without a base.
base::Result<BasePieces> branch_front_base_pieces(BranchAccess& access);
// The pinned base at `page_index` alone, with the same refusals; copies one digest
// where branch_front_base_pieces copies the whole page list.
base::Result<BasePiece> branch_front_base_piece(BranchAccess& access, std::uint64_t page_index);
// internal_failure "bound prefetch statement has no local base" without a base.
base::Result<ResidentPieces> branch_front_resident_pieces(BranchAccess& access);
// sparse_remote_read_context on the branch.
base::Result<SparseReadContext> branch_front_sparse_read_context(BranchAccess& access);

// ---------------------------------------------------------------------------
// Branch operations behind the front. Called on the thread that owns the branch.

// The bytes of the piece `digest` at `page_index`. Closed: storage_unavailable "local
// branch is closed". A piece that is neither resident nor required, or that is the
// base's own piece at that index and not resident, fails remote_read_required
// "remote piece required at index <index>: <digest>" with the index and digest in
// the detail; the base's piece fails so without touching local storage. Every other
// failure and every success of the resident read passes unchanged.
base::Result<base::Bytes> branch_read_piece(LocalBranch& branch, std::uint64_t page_index,
                                            const values::Digest& digest);

// The bytes of the live page at `page_index`: closed as above; an index not below the
// page count is missing "piece index <index>"; otherwise branch_read_piece.
base::Result<base::Bytes> branch_read_piece_checked(LocalBranch& branch, std::uint64_t page_index);

// The branch's sparse read context: storage_unavailable "local branch is closed";
// the piece map's and the summary's failures pass unchanged.
base::Result<SparseReadContext> sparse_remote_read_context(const LocalBranch& branch);

// Replaces the capture pins (absent clears them) and recomputes the required
// pieces. No closed test; writes nothing; cannot fail.
void branch_set_capture_pins(LocalBranch& branch, std::optional<CapturePins> pins);

// Closed: storage_unavailable "local branch is closed"; none when the digest is not
// resident; otherwise branch_read_immutable_piece.
base::Result<std::optional<base::Bytes>> branch_read_piece_if_resident(
    LocalBranch& branch, const values::Digest& digest);

// Installs a prefetched batch when its binding (revision text and all three numbers)
// equals `current` and the branch's base is the batch's revision; Stale otherwise,
// with nothing changed. The binding is compared before the closed test, so a stale
// batch answers Stale on a closed branch too.
base::Result<PrefetchInstallOutcome> branch_install_prefetch_batch(LocalBranch& branch,
                                                                   SharedPrefetchBatch batch,
                                                                   const PrefetchBinding& current);
// The same, comparing only the revision text and the first two numbers.
base::Result<PrefetchInstallOutcome> branch_install_fetched_pieces(LocalBranch& branch,
                                                                   SharedPrefetchBatch batch,
                                                                   const PrefetchBinding& current);
// Installs the batch's pieces without eviction and answers Applied.
base::Result<PrefetchInstallOutcome> branch_apply_prefetch_batch(LocalBranch& branch,
                                                                 SharedPrefetchBatch batch);

}  // namespace quorvel::branch
