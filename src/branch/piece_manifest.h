// PieceManifest: the piece digests of a database by page index (its length is the
// page count), advanced commit by commit. The branch keeps one for the live
// database; the sync prefix and the publication acknowledgement apply the same rules
// to plain digest lists.
//
// A value type without I/O. The live manifest belongs to the LocalBranch and is
// changed only on the database-owner thread; the shared copy it hands out is
// immutable and may be read on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::branch {

// An immutable digest list shared between readers without copying.
using SharedDigests = std::shared_ptr<const std::vector<values::Digest>>;

class PieceManifest {
 public:
  // An empty manifest (no pages), without a shared copy.
  PieceManifest() = default;

  const std::vector<values::Digest>& digests() const { return digests_; }
  std::uint64_t page_count() const { return digests_.size(); }

  // Diagnostic counters; nothing in the branch reads them.
  std::uint64_t commits_applied() const { return commits_applied_; }
  std::uint64_t after_images_applied() const { return after_images_applied_; }
  std::uint64_t piece_count_change() const { return piece_count_change_; }
  std::uint64_t shared_copies_built() const { return shared_copies_built_; }
  std::uint64_t digests_copied() const { return digests_copied_; }
  // Sets all five counters back to 0 (open does so after applying the outbox).
  void reset_counters();

 private:
  friend PieceManifest piece_manifest_from_digests(std::vector<values::Digest> digests);
  friend SharedDigests piece_manifest_shared_digests(PieceManifest& manifest);
  friend base::Result<void> piece_manifest_apply_commit(PieceManifest& manifest,
                                                        const values::LocalCommit& commit);

  std::vector<values::Digest> digests_;
  SharedDigests shared_;
  std::uint64_t commits_applied_ = 0;
  std::uint64_t after_images_applied_ = 0;
  std::uint64_t piece_count_change_ = 0;
  std::uint64_t shared_copies_built_ = 0;
  std::uint64_t digests_copied_ = 0;
};

// A manifest over the list, its shared copy built at once, all counters 0.
PieceManifest piece_manifest_from_digests(std::vector<values::Digest> digests);

// The shared copy, built first when absent (counting one build and the digests
// copied). The same copy is handed out until the next applied commit.
SharedDigests piece_manifest_shared_digests(PieceManifest& manifest);

// The commit revalidated (integrity_error "local commit is invalid: <text>") and
// required to continue the page count (integrity_error "local commit previous piece
// count breaks the chain"). Nothing is copied: the outbox is checked commit by
// commit at every open, and a commit carries its whole recipe.
base::Result<void> piece_manifest_check_commit(const PieceManifest& manifest,
                                               const values::LocalCommit& commit);

// Checks and applies one commit; on failure the manifest is unchanged.
base::Result<void> piece_manifest_apply_commit(PieceManifest& manifest,
                                               const values::LocalCommit& commit);

// The digest list after one commit.
base::Result<SharedDigests> piece_manifest_after_commit(std::vector<values::Digest> digests,
                                                        const values::LocalCommit& commit);

// The digest list after every commit of the run, in order; the first failure ends it.
base::Result<SharedDigests> piece_manifest_after_acknowledgement(
    std::vector<values::Digest> digests, std::span<const values::LocalCommit> commits);

}  // namespace quorvel::branch
