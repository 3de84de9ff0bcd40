// Advancing a piece manifest by one local commit (old = list length before, new =
// the commit's piece count): cut to `new` when it shrinks, replace the digests of
// after-images below both, append the after-images at or above `old` in order when
// it grows. The commit's own validation guarantees that the appended after-images
// cover exactly the pages old..new-1, in order.
#include "branch/piece_manifest.h"

#include <string>
#include <utility>

#include "branch/local_commit_record.h"

namespace quorvel::branch {

void PieceManifest::reset_counters() {
  commits_applied_ = 0;
  after_images_applied_ = 0;
  piece_count_change_ = 0;
  shared_copies_built_ = 0;
  digests_copied_ = 0;
}

PieceManifest piece_manifest_from_digests(std::vector<values::Digest> digests) {
  PieceManifest manifest;
  manifest.digests_ = std::move(digests);
  // Copying the list now means that a request for the shared digests before any commit is applied
  // finds a copy and counts no build.
  manifest.shared_ = std::make_shared<const std::vector<values::Digest>>(manifest.digests_);
  return manifest;
}

SharedDigests piece_manifest_shared_digests(PieceManifest& manifest) {
  // The pointer is empty in a default-constructed manifest and after each applied commit, so
  // several commits in a row cost one copy at the next request, not one each.
  if (!manifest.shared_) {
    manifest.shared_ = std::make_shared<const std::vector<values::Digest>>(manifest.digests_);
    // Diagnostic counters: they saturate rather than fail.
    if (manifest.shared_copies_built_ != UINT64_MAX) ++manifest.shared_copies_built_;
    // The builtin stores the wrapped sum even when it reports overflow, so the maximum has to be
    // written over it.
    if (__builtin_add_overflow(manifest.digests_copied_, manifest.digests_.size(),
                               &manifest.digests_copied_)) {
      manifest.digests_copied_ = UINT64_MAX;
    }
  }
  return manifest.shared_;
}

base::Result<void> piece_manifest_check_commit(const PieceManifest& manifest,
                                               const values::LocalCommit& commit) {
  auto checked = local_commit_check(commit);
  if (!checked) {
    std::string message = "local commit is invalid: ";
    message += checked.error().text();
    return base::fail(base::ErrorKind::Integrity, std::move(message));
  }
  // The commit must start from the length the list has now; otherwise its page indexes would be
  // applied to a different list.
  if (commit.previous_piece_count() != manifest.page_count()) {
    return base::fail(base::ErrorKind::Integrity,
                      "local commit previous piece count breaks the chain");
  }
  return {};
}

base::Result<void> piece_manifest_apply_commit(PieceManifest& manifest,
                                               const values::LocalCommit& commit) {
  // Every refusal comes from this check, before the first change to the list, so a rejected commit
  // leaves no partial update.
  QV_TRY(piece_manifest_check_commit(manifest, commit));
  std::vector<values::Digest>& digests = manifest.digests_;
  // The old length is saved because the erase and the appends below change digests.size(), while
  // each image must be judged against the length before the commit.
  const std::uint64_t old_count = digests.size();
  const std::uint64_t new_count = commit.piece_count();
  if (new_count < old_count) {
    digests.erase(digests.begin() + static_cast<std::ptrdiff_t>(new_count), digests.end());
  }
  // Going from 3 pages to 5, image 1 replaces a digest and images 3 and 4 are appended. Going from
  // 5 to 3, image 1 replaces, and an image at 4 matches neither branch and is ignored, since its
  // page was cut.
  for (const values::AfterImage& image : commit.after_images()) {
    if (image.index < old_count && image.index < new_count) {
      digests[image.index] = image.digest;
    } else if (image.index >= old_count && digests.size() < new_count) {
      digests.push_back(image.digest);
    }
  }
  // The old copy is released, not edited: readers that still hold it keep the list as it was
  // before this commit.
  manifest.shared_.reset();
  // The counts are unsigned, so the smaller is taken from the larger; 3 to 5 and 5 to 3 both add
  // 2.
  const std::uint64_t change =
      new_count > old_count ? new_count - old_count : old_count - new_count;
  // Diagnostic counters: they saturate rather than fail.
  const auto advance = [](std::uint64_t& counter, std::uint64_t delta) {
    if (__builtin_add_overflow(counter, delta, &counter)) counter = UINT64_MAX;
  };
  advance(manifest.commits_applied_, 1);
  advance(manifest.after_images_applied_, commit.after_images().size());
  advance(manifest.piece_count_change_, change);
  return {};
}

base::Result<SharedDigests> piece_manifest_after_commit(std::vector<values::Digest> digests,
                                                        const values::LocalCommit& commit) {
  PieceManifest manifest = piece_manifest_from_digests(std::move(digests));
  QV_TRY(piece_manifest_apply_commit(manifest, commit));
  return piece_manifest_shared_digests(manifest);
}

base::Result<SharedDigests> piece_manifest_after_acknowledgement(
    std::vector<values::Digest> digests, std::span<const values::LocalCommit> commits) {
  // The work is done on a local manifest, so a failure midway discards the partial list. With an
  // empty run the copy built here is returned as it is.
  PieceManifest manifest = piece_manifest_from_digests(std::move(digests));
  for (const values::LocalCommit& commit : commits) {
    QV_TRY(piece_manifest_apply_commit(manifest, commit));
  }
  return piece_manifest_shared_digests(manifest);
}

}  // namespace quorvel::branch
