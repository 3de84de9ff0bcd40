/*
 * Checks how a list of page digests changes as local commits are applied to it. Each test builds a
 * manifest from a short string of letters, one digest per letter, applies or checks commits, and
 * compares the outcome with the digests of another string. A commit must name as its previous
 * piece count the count the manifest has at that moment, so commits applied in a row have to
 * chain. Readers take the list through a shared handle that is reused until a commit changes the
 * manifest, and counters show how much work was done.
 */
#include "branch/piece_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "branch_record_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::branch {
namespace {

using ::quorvel::testing::FailsWith;
using ::quorvel::testing::IsOk;
using testing::digest_of;
using testing::make_commit;
using values::AfterImage;
using values::Digest;
using values::LocalCommit;

// The position of a letter is its page index, so "aec" means page 0 has a's digest, page 1 e's and
// page 2 c's.
std::vector<Digest> digests(std::string_view letters) {
  std::vector<Digest> out;
  for (char c : letters) out.push_back(digest_of(c));
  return out;
}

// Uses the same letter-to-digest mapping as digests(), which is what lets a case state its
// expected result as a string.
AfterImage letter_image(std::uint64_t index, char c) { return AfterImage{index, digest_of(c)}; }

TEST(PieceManifestTest, StartsWithASharedCopyAndZeroCounters) {
  PieceManifest manifest = piece_manifest_from_digests(digests("ab"));
  EXPECT_EQ(manifest.page_count(), 2u);
  const SharedDigests first = piece_manifest_shared_digests(manifest);
  EXPECT_EQ(*first, digests("ab"));
  // Compares the handles, not the digests: a second read with no commit between returns the same
  // copy.
  EXPECT_EQ(piece_manifest_shared_digests(manifest), first);
  // The copy a new manifest starts with is not counted as built.
  EXPECT_EQ(manifest.shared_copies_built(), 0u);
  EXPECT_EQ(manifest.digests_copied(), 0u);
  EXPECT_EQ(manifest.commits_applied(), 0u);
}

TEST(PieceManifestTest, AppliesCommitsThatGrowRewriteAndShrink) {
  struct Case {
    std::string name;
    std::string_view before;
    LocalCommit commit;
    std::string_view after;
  };
  // The two numbers after the ID are the piece counts before and after the commit. In "shrinks and
  // rewrites", 3 to 2 drops c and the image at index 0 turns a into d, giving "db". Where a case
  // grows, each added index has an after-image.
  const std::vector<Case> cases = {
      {"grows from empty", "", make_commit(0, "t", 0, 2, {letter_image(0, 'a'), letter_image(1, 'b')}), "ab"},
      {"rewrites and grows", "a",
       make_commit(0, "t", 1, 3, {letter_image(0, 'b'), letter_image(1, 'c'), letter_image(2, 'd')}), "bcd"},
      {"rewrites in place", "abc", make_commit(0, "t", 3, 3, {letter_image(1, 'e')}), "aec"},
      {"shrinks without after-images", "abc", make_commit(0, "t", 3, 1, {}), "a"},
      {"shrinks and rewrites", "abc", make_commit(0, "t", 3, 2, {letter_image(0, 'd')}), "db"},
      {"shrinks to nothing", "ab", make_commit(0, "t", 2, 0, {}), ""},
  };
  for (const Case& c : cases) {
    PieceManifest manifest = piece_manifest_from_digests(digests(c.before));
    ASSERT_THAT(piece_manifest_apply_commit(manifest, c.commit), IsOk()) << c.name;
    EXPECT_EQ(manifest.digests(), digests(c.after)) << c.name;
  }
}

TEST(PieceManifestTest, CountersAdvancePerCommitAndReset) {
  PieceManifest manifest = piece_manifest_from_digests(digests("abc"));
  ASSERT_THAT(piece_manifest_apply_commit(manifest, make_commit(0, "t", 3, 1, {letter_image(0, 'd')})),
              IsOk());
  // Its previous count is 1 because the commit before it shrank the manifest from 3 to 1.
  ASSERT_THAT(
      piece_manifest_apply_commit(
          manifest, make_commit(1, "u", 1, 4, {letter_image(1, 'a'), letter_image(2, 'b'), letter_image(3, 'c')})),
      IsOk());
  EXPECT_EQ(manifest.commits_applied(), 2u);
  // One image from the first commit and three from the second.
  EXPECT_EQ(manifest.after_images_applied(), 4u);
  EXPECT_EQ(manifest.piece_count_change(), 5u);  // |1-3| + |4-1|
  EXPECT_EQ(piece_manifest_shared_digests(manifest)->size(), 4u);
  // Two commits but one copy: the read above builds it from the final list, so 4 digests are
  // copied, not 1 + 4.
  EXPECT_EQ(manifest.shared_copies_built(), 1u);
  EXPECT_EQ(manifest.digests_copied(), 4u);
  manifest.reset_counters();
  EXPECT_EQ(manifest.commits_applied(), 0u);
  EXPECT_EQ(manifest.after_images_applied(), 0u);
  EXPECT_EQ(manifest.piece_count_change(), 0u);
  EXPECT_EQ(manifest.shared_copies_built(), 0u);
  EXPECT_EQ(manifest.digests_copied(), 0u);
}

TEST(PieceManifestTest, ASharedCopyStaysValidUntilTheNextCommitReplacesIt) {
  PieceManifest manifest = piece_manifest_from_digests(digests("ab"));
  const SharedDigests before = piece_manifest_shared_digests(manifest);
  ASSERT_THAT(piece_manifest_apply_commit(manifest, make_commit(0, "t", 2, 2, {letter_image(0, 'c')})),
              IsOk());
  EXPECT_EQ(*before, digests("ab"));  // readers keep what they took
  const SharedDigests after = piece_manifest_shared_digests(manifest);
  // The handles differ because the commit made the old copy stale; the read after it builds a new
  // one, and the next read reuses that.
  EXPECT_NE(after, before);
  EXPECT_EQ(*after, digests("cb"));
  EXPECT_EQ(piece_manifest_shared_digests(manifest), after);
  EXPECT_EQ(manifest.shared_copies_built(), 1u);
}

TEST(PieceManifestTest, RefusesACommitThatBreaksTheChainAndChangesNothing) {
  PieceManifest manifest = piece_manifest_from_digests(digests("ab"));
  const SharedDigests shared = piece_manifest_shared_digests(manifest);
  // Claims 3 previous pieces where the manifest has 2.
  const LocalCommit commit = make_commit(0, "t", 3, 3, {letter_image(0, 'c')});
  EXPECT_THAT(
      piece_manifest_check_commit(manifest, commit),
      FailsWith(base::ErrorKind::Integrity, "local commit previous piece count breaks the chain"));
  EXPECT_THAT(
      piece_manifest_apply_commit(manifest, commit),
      FailsWith(base::ErrorKind::Integrity, "local commit previous piece count breaks the chain"));
  EXPECT_EQ(manifest.digests(), digests("ab"));
  // Still the same handle: a refused commit does not discard the current shared copy.
  EXPECT_EQ(piece_manifest_shared_digests(manifest), shared);
  EXPECT_EQ(manifest.commits_applied(), 0u);
}

TEST(PieceManifestTest, CheckAcceptsACommitThatContinuesTheChain) {
  const PieceManifest manifest = piece_manifest_from_digests(digests("ab"));
  // Sequence 4 on a fresh manifest passes, since the previous count of 2 matches.
  const LocalCommit commit = make_commit(4, "t", 2, 1, {});
  EXPECT_THAT(piece_manifest_check_commit(manifest, commit), IsOk());
}

TEST(PieceManifestTest, AfterCommitAndAfterAcknowledgement) {
  QV_ASSERT_OK_AND_ASSIGN(
      SharedDigests one,
      piece_manifest_after_commit(digests("a"), make_commit(0, "t", 1, 2, {letter_image(1, 'b')})));
  EXPECT_EQ(*one, digests("ab"));

  // Applied in order to "a", the run gives "ab", then "cb", then "c".
  const std::vector<LocalCommit> run = {make_commit(0, "t", 1, 2, {letter_image(1, 'b')}),
                                        make_commit(1, "u", 2, 2, {letter_image(0, 'c')}),
                                        make_commit(2, "v", 2, 1, {})};
  QV_ASSERT_OK_AND_ASSIGN(SharedDigests all,
                          piece_manifest_after_acknowledgement(digests("a"), run));
  EXPECT_EQ(*all, digests("c"));
  // An empty run leaves the starting digests as they are.
  QV_ASSERT_OK_AND_ASSIGN(SharedDigests none,
                          piece_manifest_after_acknowledgement(digests("a"), {}));
  EXPECT_EQ(*none, digests("a"));

  // The second commit does not continue the first: the run stops there.
  const std::vector<LocalCommit> broken = {make_commit(0, "t", 1, 2, {letter_image(1, 'b')}),
                                           make_commit(1, "u", 1, 1, {letter_image(0, 'c')})};
  // The first commit leaves 2 pieces but the second claims 1, so the whole call fails and the
  // intermediate "ab" is not returned.
  EXPECT_THAT(
      piece_manifest_after_acknowledgement(digests("a"), broken),
      FailsWith(base::ErrorKind::Integrity, "local commit previous piece count breaks the chain"));
}

}  // namespace
}  // namespace quorvel::branch
