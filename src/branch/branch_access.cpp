/*
 * Routes branch operations through one of two forms of access: a held branch, on which a job runs
 * on the caller's thread, or an owner, which is handed the job while the caller waits. The
 * branch_front_ functions pack their arguments into a job and pass it to run_front_job, or to
 * run_front_change where an escaped failed allocation must be answered as a panic. The functions
 * in the last section take a LocalBranch directly: page reads that request a remote fetch when the
 * bytes are absent, and installs that compare a batch's binding with the current one before they
 * touch the cache.
 */
#include "branch/branch_access.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/out_of_memory.h"
#include "branch/branch_mutation.h"
#include "branch/prepared_transaction.h"

namespace quorvel::branch {

using base::ErrorKind;

namespace {

// Joins several lambdas into one callable by inheriting their call operators, so that std::visit
// picks the lambda that matches the active form. The lambdas passed to it here name their return
// type, because std::visit needs the same type from each alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

base::RuntimeError released_error() {
  return base::make_error(ErrorKind::InternalFailure, "capture has released its local branch");
}

// Runs one front job the way the access's form decides. A job is a one-shot callable
// over the branch that owns the operation's arguments; in the held form it runs here,
// on the caller's thread, and an empty held form drops it unrun.
template <class Job>
std::invoke_result_t<Job&, LocalBranch&> run_front_job(BranchAccess& access, Job job) {
  using Answer = std::invoke_result_t<Job&, LocalBranch&>;
  return std::visit(Overloaded{[&](BranchAccess::Held& held) -> Answer {
                                 if (!held.branch) return base::fail(released_error());
                                 return job(*held.branch);
                               },
                               [&](BranchAccess::Owned& owned) -> Answer {
                                 // An owner form built from a null pointer gets the same answer as
                                 // a held form whose branch was released.
                                 if (!owned.owner) return base::fail(released_error());
                                 // The caller waits for the reply, so the job may
                                 // write into this frame.
                                 std::optional<Answer> reply;
                                 // Two layers of failure meet here. An error of run_branch_job
                                 // itself returns at this line, while an error the job produced
                                 // travels inside the reply and is returned unchanged at the end.
                                 QV_TRY(owned.owner->run_branch_job(
                                     [&](LocalBranch& branch) { reply.emplace(job(branch)); }));
                                 // The optional tells a job that never stored its answer from one
                                 // that answered, even when the owner reported success. Without
                                 // the test, the dereference below would read an empty optional.
                                 if (!reply) {
                                   return base::fail(ErrorKind::InternalFailure,
                                                     "branch job finished without a reply");
                                 }
                                 return std::move(*reply);
                               }},
                    access.form());
}

// A front job that changes the branch. The owner form answers a job that throws with
// "local owner operation panicked" and ends the owner; the held form gives a failed
// allocation that escapes the job the same answer, since a job that changes the branch
// turns its own failed allocations into out-of-memory values only where nothing was
// changed yet, so one that escapes may have left the branch half-updated: the caller
// must not take it for a failure of the one statement.
template <class Job>
std::invoke_result_t<Job&, LocalBranch&> run_front_change(BranchAccess& access, Job job) {
  // held_branch() is null for the owner form and also for a held form that was released; both go
  // straight to run_front_job, which gives the released error in the second case.
  if (access.held_branch() == nullptr) return run_front_job(access, std::move(job));
  // Nothing but std::bad_alloc is turned into a value here. Other exceptions of a held job leave
  // this function and reach the caller.
  try {
    return run_front_job(access, std::move(job));
  } catch (const std::bad_alloc&) {
    return base::fail(ErrorKind::InternalFailure, "local owner operation panicked");
  }
}

// The error the capture turns into a remote page fetch. Its detail carries the page
// index as 32 bits; an index beyond that cannot be named to the fetch, and a
// truncated one would fetch another page, so it is refused instead.
base::RuntimeError remote_read_required(std::uint64_t page_index, const values::Digest& digest) {
  // The largest index that passes is 4294967295. The next one, 4294967296, would become 0 in the
  // cast below and so name the first page.
  if (page_index > std::numeric_limits<std::uint32_t>::max()) {
    return base::make_error(ErrorKind::InternalFailure,
                            "remote piece index " + std::to_string(page_index) +
                                " exceeds the 32-bit remote read range");
  }
  return base::make_error(
      ErrorKind::RemoteReadRequired,
      "remote piece required at index " + std::to_string(page_index) + ": " + digest.str(),
      base::RemoteReadDetail{static_cast<std::uint32_t>(page_index), digest.str()});
}

// Staleness is a successful outcome, not an error: callers find PrefetchStale with the batch's own
// binding inside the result and must look at the variant before they assume that pages were
// installed.
PrefetchInstallOutcome stale(const PrefetchBatch& batch) { return PrefetchStale{batch.binding}; }

// The shared install steps after the caller compared the binding numbers.
base::Result<PrefetchInstallOutcome> install_matching_batch(LocalBranch& branch,
                                                            SharedPrefetchBatch batch,
                                                            const PrefetchBinding& current) {
  // The revision is compared twice. This test is against the binding the caller considers current;
  // the one below is against the base the branch has now, which may have moved on since the caller
  // built that binding. A mismatch in either leaves the branch unchanged.
  if (batch->binding.revision != current.revision) return stale(*batch);
  QV_TRY(branch_check_open(branch));
  if (!branch.base_revision || branch.base_revision->text() != batch->binding.revision) {
    return stale(*batch);
  }
  return branch_apply_prefetch_batch(branch, std::move(batch));
}

}  // namespace

// ---------------------------------------------------------------------------
// The handle.

BranchAccess BranchAccess::held(LocalBranch branch) {
  // Moves the branch to the heap, where its address stays the same when ownership is later handed
  // out through release().
  return held(std::make_unique<LocalBranch>(std::move(branch)));
}

BranchAccess BranchAccess::held(std::unique_ptr<LocalBranch> branch) {
  BranchAccess access;
  access.form_ = Held{std::move(branch)};
  return access;
}

BranchAccess BranchAccess::owned(std::shared_ptr<BranchOwner> owner) {
  BranchAccess access;
  access.form_ = Owned{std::move(owner)};
  return access;
}

LocalBranch* BranchAccess::held_branch() {
  auto* held = std::get_if<Held>(&form_);
  return held ? held->branch.get() : nullptr;
}

// Hands the branch out and leaves the held form in place with a null pointer, so later front calls
// on this access fail with the released error. For the owner form, or on a second call, the result
// is null and nothing changes.
std::unique_ptr<LocalBranch> BranchAccess::release() {
  auto* held = std::get_if<Held>(&form_);
  return held ? std::move(held->branch) : nullptr;
}

// ---------------------------------------------------------------------------
// Operations that change the branch.

base::Result<bool> branch_front_commit_local(BranchAccess& access,
                                             CapturedTransaction transaction) {
  // The job runs once: the recipe, which holds every statement of the transaction,
  // moves into the commit instead of being copied.
  return run_front_change(access, [transaction = std::move(transaction)](LocalBranch& branch) mutable {
    // The job is mutable because a const capture could not be moved from. For the same reason it
    // must not run twice: the second run would find the recipe and the page images already moved
    // away.
    return branch_commit_local(branch, transaction.transaction_id, values::CommitProfile::Wal,
                               std::move(transaction.recipe),
                               std::move(transaction.after_images), transaction.piece_count,
                               transaction.digests);
  });
}

base::Result<bool> branch_front_prepare_rollback_commit(BranchAccess& access,
                                                        CapturedTransaction transaction) {
  // The job runs once: the page bytes move into the prepared write.
  return run_front_change(access, [transaction = std::move(transaction)](LocalBranch& branch) mutable {
    return branch_prepare_transaction(branch, transaction.transaction_id,
                                      values::CommitProfile::Rollback, transaction.recipe,
                                      std::move(transaction.after_images),
                                      transaction.piece_count);
  });
}

base::Result<values::LocalCommit> branch_front_promote_prepared(BranchAccess& access,
                                                                std::string transaction_id) {
  return run_front_change(access, [id = std::move(transaction_id)](LocalBranch& branch) {
    return branch_commit_prepared(branch, id, std::span<const std::string>{});
  });
}

base::Result<bool> branch_front_abort_prepared(BranchAccess& access, std::string transaction_id) {
  return run_front_change(access, [id = std::move(transaction_id)](LocalBranch& branch) {
    return branch_abort_prepared(branch, id, std::span<const std::string>{});
  });
}

base::Result<values::TransactionId> branch_front_finish_replay(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<values::TransactionId> {
    QV_TRY(branch_check_open(branch));
    // The flag is the one difference from branch_front_finish_replay_checked, which passes true.
    return branch_complete_replay(branch, false);
  });
}

base::Result<values::TransactionId> branch_front_finish_replay_checked(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<values::TransactionId> {
    QV_TRY(branch_check_open(branch));
    return branch_complete_replay(branch, true);
  });
}

base::Result<QuarantineRecord> branch_front_quarantine_replay(BranchAccess& access,
                                                              ReplayFailure failure) {
  return run_front_job(access, [failure = std::move(failure)](LocalBranch& branch) {
    return branch_quarantine_replay(branch, failure);
  });
}

base::Result<> branch_front_pin_capture_pieces(BranchAccess& access, CapturePins pins) {
  return run_front_job(access,
                       [pins = std::move(pins)](LocalBranch& branch) mutable -> base::Result<> {
                         // Setting the pins yields nothing that can fail, so the empty result
                         // stands for success. An error from this operation therefore comes from
                         // the access itself, such as a released branch.
                         branch_set_capture_pins(branch, std::move(pins));
                         return {};
                       });
}

base::Result<> branch_front_unpin_capture_pieces(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<> {
    branch_set_capture_pins(branch, std::nullopt);
    return {};
  });
}

base::Result<> branch_front_remove_auxiliary_if_present(BranchAccess& access, std::string name) {
  return run_front_job(access, [name = std::move(name)](LocalBranch& branch) -> base::Result<> {
    // The check and the delete belong to one job, so no other job of the owner comes between them.
    // A name that does not exist is a success, which makes the call repeatable.
    QV_ASSIGN_OR_RETURN(bool exists, branch_aux_exists(branch, name));
    if (!exists) return {};
    // The span of one element points at the string captured by the job, which lives until the job
    // has returned.
    QV_TRY(branch_aux_delete(branch, std::span<const std::string>(&name, 1)));
    return {};
  });
}

base::Result<bool> branch_front_remove_auxiliary_names(BranchAccess& access,
                                                       std::array<std::string, 2> names) {
  return run_front_job(access, [names = std::move(names)](LocalBranch& branch) {
    return branch_aux_delete(branch, names);
  });
}

base::Result<bool> branch_front_install_remote_piece(BranchAccess& access, std::uint64_t page_index,
                                                     base::Bytes bytes) {
  return run_front_job(
      access,
      [page_index, bytes = std::move(bytes)](LocalBranch& branch) mutable -> base::Result<bool> {
        std::map<std::uint64_t, base::Bytes> pages;
        pages.emplace(page_index, std::move(bytes));
        QV_ASSIGN_OR_RETURN(auto resident, branch_install_cache_pieces(branch, pages, true));
        // The search needs the returned list in ascending order. A false answer is still a
        // success: the install went through, but this page is not in the list it returned.
        return std::binary_search(resident.begin(), resident.end(), page_index);
      });
}

base::Result<std::vector<std::uint64_t>> branch_front_install_remote_pieces(
    BranchAccess& access, values::Digest base_revision, std::map<std::uint64_t, base::Bytes> pages) {
  return run_front_job(
      access,
      [base_revision = std::move(base_revision),
       pages = std::move(pages)](LocalBranch& branch) -> base::Result<std::vector<std::uint64_t>> {
        QV_TRY(branch_check_open(branch));
        // The pages were fetched for a particular base, and the branch may have been moved to
        // another one in the meantime. Pages for revision A that reach a branch now based on B are
        // dropped, and the empty list tells the caller that none was installed.
        if (!branch.base_revision || *branch.base_revision != base_revision) {
          return std::vector<std::uint64_t>();
        }
        return branch_install_cache_pieces(branch, pages, true);
      });
}

base::Result<PrefetchInstallOutcome> branch_front_install_prefetch_batch(BranchAccess& access,
                                                                         SharedPrefetchBatch batch,
                                                                         PrefetchBinding current) {
  // The reference to the batch is moved at each step from here down instead of being copied. That
  // way a batch nobody else holds arrives in branch_apply_prefetch_batch with a use count of 1,
  // and its page bytes are moved rather than copied.
  return run_front_job(access, [batch = std::move(batch),
                                current = std::move(current)](LocalBranch& branch) mutable {
    return branch_install_prefetch_batch(branch, std::move(batch), current);
  });
}

base::Result<PrefetchInstallOutcome> branch_front_install_fetched_pieces(BranchAccess& access,
                                                                         SharedPrefetchBatch batch,
                                                                         PrefetchBinding current) {
  return run_front_job(access, [batch = std::move(batch),
                                current = std::move(current)](LocalBranch& branch) mutable {
    return branch_install_fetched_pieces(branch, std::move(batch), current);
  });
}

// ---------------------------------------------------------------------------
// Operations that only read.

base::Result<base::Bytes> branch_front_read_piece(BranchAccess& access, std::uint64_t page_index,
                                                  values::Digest digest) {
  return run_front_job(access, [page_index, digest = std::move(digest)](LocalBranch& branch) {
    return branch_read_piece(branch, page_index, digest);
  });
}

base::Result<SharedDigests> branch_front_manifest_digests(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<SharedDigests> {
    QV_TRY(branch_check_open(branch));
    return piece_manifest_shared_digests(branch.manifest);
  });
}

base::Result<std::uint64_t> branch_front_page_count(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<std::uint64_t> {
    QV_TRY(branch_check_open(branch));
    return branch.manifest.page_count();
  });
}

base::Result<values::EngineProfile> branch_front_engine_profile(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<values::EngineProfile> {
    QV_TRY(branch_check_open(branch));
    return branch_engine_profile(branch);
  });
}

base::Result<bool> branch_front_outbox_contains(BranchAccess& access, std::string transaction_id) {
  return run_front_job(access,
                       [id = std::move(transaction_id)](LocalBranch& branch) -> base::Result<bool> {
                         QV_TRY(branch_check_open(branch));
                         // Compares ids as text in a scan from the front, so the cost grows with
                         // the outbox; an empty outbox gives false.
                         return std::any_of(branch.outbox.begin(), branch.outbox.end(),
                                            [&](const values::LocalCommit& commit) {
                                              return commit.transaction_id().text() == id;
                                            });
                       });
}

base::Result<std::uint64_t> branch_front_outbox_length(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<std::uint64_t> {
    QV_TRY(branch_check_open(branch));
    return branch.outbox.size();
  });
}

base::Result<std::optional<ReplayEntry>> branch_front_replay_head(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<std::optional<ReplayEntry>> {
    QV_TRY(branch_check_open(branch));
    // An empty queue is a successful result without a value. Otherwise the caller gets a copy of
    // the front entry, and the queue keeps it: looking at the head does not finish its replay.
    if (branch.replay_queue.empty()) return std::nullopt;
    return branch.replay_queue.front();
  });
}

base::Result<std::optional<RebaseState>> branch_front_rebase_state(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<std::optional<RebaseState>> {
    QV_TRY(branch_check_open(branch));
    // A copy, so the caller holds the state as it was when the job ran and does not see later
    // phases.
    return branch.rebase_state;
  });
}

base::Result<bool> branch_front_rebase_replaying(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<bool> {
    QV_TRY(branch_check_open(branch));
    // Without a rebase the first operand is false and the phase is not read.
    return branch.rebase_state && branch.rebase_state->phase == values::RebasePhase::Replaying;
  });
}

base::Result<BasePieces> branch_front_base_pieces(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<BasePieces> {
    QV_TRY(branch_check_open(branch));
    if (!branch.base_revision) {
      return base::fail(ErrorKind::Integrity, "missing local page has no pinned remote base");
    }
    // Revision and digests are taken in the same job, so they describe the same base. Two separate
    // calls could straddle a base change.
    return BasePieces{*branch.base_revision, branch.base_piece_digests};
  });
}

base::Result<BasePiece> branch_front_base_piece(BranchAccess& access, std::uint64_t page_index) {
  return run_front_job(access, [page_index](LocalBranch& branch) -> base::Result<BasePiece> {
    QV_TRY(branch_check_open(branch));
    if (!branch.base_revision) {
      return base::fail(ErrorKind::Integrity, "missing local page has no pinned remote base");
    }
    // The size of the base is reported for any index, the digest just for one inside it. With a
    // base of 10 pages, index 9 gives a digest and index 12 gives the size 10 and no digest, so
    // the caller can tell a page beyond the base from a failure.
    BasePiece piece{*branch.base_revision, branch.base_piece_digests.size(), std::nullopt};
    if (page_index < branch.base_piece_digests.size()) {
      piece.digest = branch.base_piece_digests[page_index];
    }
    return piece;
  });
}

base::Result<ResidentPieces> branch_front_resident_pieces(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) -> base::Result<ResidentPieces> {
    QV_TRY(branch_check_open(branch));
    if (!branch.base_revision) {
      return base::fail(ErrorKind::InternalFailure, "bound prefetch statement has no local base");
    }
    // The piece map is read in the same job as the base revision returned beside it, so the caller
    // can match the two.
    QV_ASSIGN_OR_RETURN(auto resident, branch_piece_map(branch));
    return ResidentPieces{*branch.base_revision, std::move(resident)};
  });
}

base::Result<SparseReadContext> branch_front_sparse_read_context(BranchAccess& access) {
  return run_front_job(access, [](LocalBranch& branch) { return sparse_remote_read_context(branch); });
}

// ---------------------------------------------------------------------------
// Branch operations behind the front.

base::Result<SparseReadContext> sparse_remote_read_context(const LocalBranch& branch) {
  QV_TRY(branch_check_open(branch));
  SparseReadContext context;
  context.base_digests = branch.base_piece_digests;
  // May be empty: unlike the base piece operations above, this one does not refuse a branch
  // without a base, so callers must test it before use.
  context.base_revision = branch.base_revision;
  QV_ASSIGN_OR_RETURN(context.resident, branch_piece_map(branch));
  QV_ASSIGN_OR_RETURN(BranchSummary summary, branch_metadata_summary(branch));
  context.local_budget = summary.local_budget;
  return context;
}

base::Result<base::Bytes> branch_read_piece(LocalBranch& branch, std::uint64_t page_index,
                                            const values::Digest& digest) {
  QV_TRY(branch_check_open(branch));
  // A read changes only the branch's bookkeeping of its resident pieces (a piece the
  // store no longer holds is forgotten, a verified one marked, its use recorded),
  // one container step at a time, each of which a failed allocation leaves undone.
  // So a failed allocation ends this read alone with out of memory.
  return base::out_of_memory_as_error([&]() -> base::Result<base::Bytes> {
    // The base's own piece that is not resident is fetched from the remote base at
    // once: local storage cannot hold it.
    if (!branch.resident_pieces.contains(digest) && page_index < branch.base_piece_digests.size() &&
        branch.base_piece_digests[page_index] == digest) {
      // Holds when the requested digest is the base's own digest for that index. A page changed
      // locally has another digest than base_piece_digests at its index, so it skips this shortcut
      // and is looked up in local storage.
      return base::fail(remote_read_required(page_index, digest));
    }
    auto bytes = branch_read_resident_piece(branch, digest);
    // A piece that was listed as resident can still turn out to be missing in the store, and it
    // then ends in the same remote request as above. Other errors, such as a failed integrity
    // check, are returned as they are so that a fetch does not hide them.
    if (!bytes && bytes.error().kind == ErrorKind::Missing) {
      return base::fail(remote_read_required(page_index, digest));
    }
    return bytes;
  });
}

base::Result<base::Bytes> branch_read_piece_checked(LocalBranch& branch, std::uint64_t page_index) {
  QV_TRY(branch_check_open(branch));
  // Must come before the digest lookup, which indexes without a check of its own. With a page
  // count of 8, index 7 is the last one accepted and 8 is reported as missing.
  if (page_index >= branch.manifest.page_count()) {
    return base::fail(ErrorKind::Missing, "piece index " + std::to_string(page_index));
  }
  // Copied, so the reference passed on does not point into the manifest of a branch that the read
  // is allowed to modify.
  const values::Digest digest = branch.manifest.digests()[page_index];
  return branch_read_piece(branch, page_index, digest);
}

// The pins are a single optional value and not a count: a second pin call replaces the first, and
// one unpin clears whatever is set. The required pieces are recomputed after the assignment, so
// that they are worked out from the new pins and not from the old ones.
void branch_set_capture_pins(LocalBranch& branch, std::optional<CapturePins> pins) {
  branch.capture_pins = std::move(pins);
  branch_recompute_required_pieces(branch);
}

base::Result<std::optional<base::Bytes>> branch_read_piece_if_resident(
    LocalBranch& branch, const values::Digest& digest) {
  QV_TRY(branch_check_open(branch));
  // Absence is a success without a value here, where branch_read_piece would ask for a remote
  // fetch. Once the piece is listed as resident, a failed read is an error, even of kind Missing.
  if (!branch.resident_pieces.contains(digest)) return std::nullopt;
  QV_ASSIGN_OR_RETURN(auto bytes, branch_read_immutable_piece(branch, digest));
  return std::optional<base::Bytes>(std::move(bytes));
}

base::Result<PrefetchInstallOutcome> branch_install_prefetch_batch(LocalBranch& branch,
                                                                   SharedPrefetchBatch batch,
                                                                   const PrefetchBinding& current) {
  if (!batch) {
    return base::fail(ErrorKind::InternalFailure, "prefetch batch is absent");
  }
  const PrefetchBinding& bound = batch->binding;
  // One differing number is enough to make the batch stale. The revision is left to
  // install_matching_batch, which tests it against both the current binding and the branch.
  if (bound.installer_token != current.installer_token ||
      bound.cache_generation != current.cache_generation ||
      bound.installation_sequence != current.installation_sequence) {
    return stale(*batch);
  }
  // Gives up this function's reference, so bound, which points into the batch, must not be used
  // after this line.
  return install_matching_batch(branch, std::move(batch), current);
}

base::Result<PrefetchInstallOutcome> branch_install_fetched_pieces(LocalBranch& branch,
                                                                   SharedPrefetchBatch batch,
                                                                   const PrefetchBinding& current) {
  if (!batch) {
    return base::fail(ErrorKind::InternalFailure, "prefetch batch is absent");
  }
  const PrefetchBinding& bound = batch->binding;
  // The installation sequence is not compared, which is the difference from
  // branch_install_prefetch_batch. If token and generation agree but the batch has sequence 7 and
  // the current binding 9, the batch goes on here and is stale there.
  if (bound.installer_token != current.installer_token ||
      bound.cache_generation != current.cache_generation) {
    return stale(*batch);
  }
  return install_matching_batch(branch, std::move(batch), current);
}

base::Result<PrefetchInstallOutcome> branch_apply_prefetch_batch(LocalBranch& branch,
                                                                 SharedPrefetchBatch batch) {
  if (!batch) {
    return base::fail(ErrorKind::InternalFailure, "prefetch batch is absent");
  }
  // Copied while the batch is still there; it is returned with the outcome after the batch has
  // been let go.
  PrefetchBinding binding = batch->binding;
  std::map<std::uint64_t, base::Bytes> pages;
  // A sole holder may take the pages out of the batch, which spares a copy of their bytes. With
  // other holders the pages are copied, because moving them would empty the batch under those who
  // still read it.
  if (batch.use_count() == 1) {
    pages = std::move(batch->pieces);
  } else {
    pages = batch->pieces;
  }
  // Ends this function's share before the install. If it was the last one, the batch is freed
  // here, so neither its binding nor its pieces may be read below.
  batch.reset();

  std::vector<std::uint64_t> indexes;
  indexes.reserve(pages.size());
  for (const auto& entry : pages) indexes.push_back(entry.first);  // ascending (map order)

  QV_ASSIGN_OR_RETURN(auto installed, branch_install_cache_pieces(branch, pages, false));
  std::vector<std::uint64_t> not_resident;
  for (std::uint64_t index : indexes) {
    // Needs installed in ascending order. With indexes 3, 4 and 7 offered and 3 and 7 installed,
    // not_resident becomes [4]; it is ascending too, because indexes is.
    if (!std::binary_search(installed.begin(), installed.end(), index)) {
      not_resident.push_back(index);
    }
  }
  // Read after the install, so that the map reports the branch as the install left it. If this
  // read fails, the caller gets an error although the install has already been carried out.
  QV_ASSIGN_OR_RETURN(auto resident, branch_piece_map(branch));
  PrefetchApplied applied;
  applied.resident = std::move(resident);
  applied.installed = std::move(installed);
  // Must be set before the next line moves the list away.
  applied.has_not_resident = !not_resident.empty();
  applied.not_resident = std::move(not_resident);
  applied.binding = std::move(binding);
  return applied;
}

}  // namespace quorvel::branch
