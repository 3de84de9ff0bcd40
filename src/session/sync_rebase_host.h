// SyncRebaseHost: the narrow interface through which a rebase or resync
// preparation changes the local branch while it works against the bucket outside
// any owner thread. Each operation is one complete publication-lock cycle around
// exactly one job on the database owner, so the preparation may do its bucket work
// between calls without holding any lock, and never runs a branch step beside
// another call of the session.
//
// SessionSyncRebaseHost is the session's implementation over a SessionRuntime, made
// from a leased runtime (runtime_abi/session_lease.h) by the rebase-preparation
// exports and the automatic-sync step, one per preparation. The state the
// operations build up (the staged inbox, its pieces, the staged rebase state) lives
// in the branch between calls; the host keeps only how many head swaps of frozen
// sync jobs the branch had marked when the preparation first read it, so that the
// staging refuses a plan made from a publication record that changed since.
//
// Every operation, in order: refused at once inside a host storage callback
// (contract_violation "recursive session call from a storage callback is refused",
// since acquiring the lock would wait for the thread the callback runs on); the
// publication lock with no hold (applying a held publication first); an
// exact-revision session fails with read_only_revision "exact-revision session
// cannot mutate local publication state"; the job on the database owner; the lock
// is released on every path. Threads: any but the session's owner threads; calls
// serialise on the publication lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/result.h"
#include "branch/piece_store.h"
#include "branch/rebase_state.h"
#include "owner/owner_sync_jobs.h"
#include "session/publication_lock.h"
#include "session/session_runtime.h"
#include "values/domain.h"

namespace quorvel::session {

// The rebase context a resync preparation reads first.
using RebaseContext = owner::RemoteWinnerSnapshot;

class SyncRebaseHost {
 public:
  virtual ~SyncRebaseHost() = default;

  // 1. The staged conflict rebase of this frozen sync job, none before one was
  // staged. "prepared sync job is no longer frozen locally", "another remote winner
  // is already staged".
  virtual base::Result<std::optional<branch::RebaseState>> confirm_frozen_sync(
      const values::Digest& sync_identifier, const std::optional<values::Digest>& base_revision) = 0;
  // 2. The rebase context, with the publication of a frozen sync prefix (its
  // revision, base and commits' recipe digests) built on the database owner;
  // "another remote winner is already staged" for any staged rebase but a resync
  // from the branch's own base.
  virtual base::Result<RebaseContext> read_rebase_context() = 0;
  // 3. Retires the quarantine tombstones whose horizon revision left the retained
  // history (every one for an empty set) and answers how many. Quarantine records
  // stay until the application clears them.
  virtual base::Result<std::uint64_t> retire_quarantines(const std::set<values::Digest>& retained_history) = 0;
  // 4. Starts or extends the rebase inbox; answers the digests still to fetch.
  virtual base::Result<std::vector<values::Digest>> stage_rebase_inbox(
      const values::Digest& inbox, const std::vector<values::Digest>& digests) = 0;
  // 5. Stores one fetched batch of the inbox's pieces.
  virtual base::Result<bool> store_rebase_pieces(const values::Digest& inbox, std::uint64_t batch_ordinal,
                                                 branch::PieceBytes pieces) = 0;
  // 6. Drops the staged inbox when no rebase state was staged; true when dropped.
  virtual base::Result<bool> abandon_rebase_inbox(const values::Digest& inbox) = 0;
  // 7. Stages the rebase state: true when staged now, false when already staged;
  // contract_violation "frozen sync job was sent for publication during rebase
  // preparation" when a head swap of the frozen prefix was marked since 1 or 2 first
  // read the branch, or is still unanswered.
  virtual base::Result<bool> commit_rebase_stage(branch::RebaseState state) = 0;
};

class SessionSyncRebaseHost final : public SyncRebaseHost {
 public:
  explicit SessionSyncRebaseHost(SessionRuntime& runtime) : runtime_(runtime) {}

  base::Result<std::optional<branch::RebaseState>> confirm_frozen_sync(
      const values::Digest& sync_identifier, const std::optional<values::Digest>& base_revision) override;
  base::Result<RebaseContext> read_rebase_context() override;
  base::Result<std::uint64_t> retire_quarantines(const std::set<values::Digest>& retained_history) override;
  base::Result<std::vector<values::Digest>> stage_rebase_inbox(const values::Digest& inbox,
                                                               const std::vector<values::Digest>& digests) override;
  base::Result<bool> store_rebase_pieces(const values::Digest& inbox, std::uint64_t batch_ordinal,
                                         branch::PieceBytes pieces) override;
  base::Result<bool> abandon_rebase_inbox(const values::Digest& inbox) override;
  base::Result<bool> commit_rebase_stage(branch::RebaseState state) override;

 private:
  // Reads the branch's count of marked head swaps once, before the first read of
  // its publication record.
  base::Result<> note_publication_swaps();

  SessionRuntime& runtime_;
  std::optional<std::uint64_t> swaps_marked_seen_;
};

}  // namespace quorvel::session
