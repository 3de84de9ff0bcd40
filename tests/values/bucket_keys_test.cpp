/*
 * Checks how digests become bucket keys and how requests for pieces are matched against a pinned
 * list. A key is the prefix of its kind, a slash and the digest text, and the same prefix with its
 * slash serves for listing. Key lists are built one by one from digests, or from records through a
 * function that picks out the digest. Piece requests go through a further step: each index and
 * digest must agree with the pinned list before a key is made, and the first that does not decides
 * the error for the whole call.
 */
#include "values/bucket_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/result_matchers.h"

namespace quorvel::values {
namespace {

using base::ErrorKind;
using testing::FailsWith;
using testing::IsOk;

// The parse result is unwrapped at once, so the text has to be a valid digest: 64 lowercase hex
// characters.
Digest digest_of_text(std::string_view text) { return parse_digest_str(text).value(); }

Digest repeated_digest(char c) { return digest_of_text(std::string(64, c)); }

TEST(BucketKeysTest, KeysAreThePrefixASlashAndTheDigestText) {
  const std::string zeros(64, '0');
  const Digest digest = repeated_digest('0');
  struct Case {
    BucketObjectKind kind;
    std::string key;
    std::string_view listing;
  };
  const Case cases[] = {
      {BucketObjectKind::Revision, "revisions/" + zeros, "revisions/"},
      {BucketObjectKind::Manifest, "manifests/" + zeros, "manifests/"},
      {BucketObjectKind::Chunk, "chunks/" + zeros, "chunks/"},
      {BucketObjectKind::Piece, "pieces/" + zeros, "pieces/"},
      {BucketObjectKind::AncestryProof, "proofs/" + zeros, "proofs/"},
  };
  for (const Case& c : cases) {
    const BucketKey key = bucket_object_key(c.kind, digest);
    EXPECT_EQ(key.text(), c.key);
    EXPECT_EQ(bucket_object_prefix(c.kind), c.listing);
    EXPECT_TRUE(key.text().starts_with(bucket_object_prefix(c.kind)));
    // The kind prefix comes without the slash and the listing prefix with it; this line keeps the
    // two in step.
    EXPECT_EQ(std::string(bucket_object_kind_prefix(c.kind)) + "/", c.listing);
    // Every listing prefix is a valid bucket-key prefix and keeps its "/".
    auto prefix = parse_bucket_key_prefix(c.listing);
    ASSERT_TRUE(prefix.has_value()) << c.listing;
    EXPECT_EQ(prefix->text(), c.listing);
  }
  // The digest text adds 64 characters to the listing prefix: "revisions/" and "manifests/" have
  // 10, giving 74, and the three shorter prefixes have 7, giving 71.
  EXPECT_EQ(bucket_object_key(BucketObjectKind::Revision, digest).size(), 74u);
  EXPECT_EQ(bucket_object_key(BucketObjectKind::Manifest, digest).size(), 74u);
  EXPECT_EQ(bucket_object_key(BucketObjectKind::Piece, digest).size(), 71u);
  EXPECT_EQ(bucket_object_key(BucketObjectKind::Chunk, digest).size(), 71u);
  EXPECT_EQ(bucket_object_key(BucketObjectKind::AncestryProof, digest).size(), 71u);
}

// The order is that of the prefix texts, not of the cases above: "pieces/" comes before "proofs/"
// because "i" sorts before "r".
TEST(BucketKeysTest, KindsListEveryKindInListingPrefixOrder) {
  std::vector<std::string_view> prefixes;
  for (BucketObjectKind kind : kBucketObjectKinds) prefixes.push_back(bucket_object_prefix(kind));
  EXPECT_EQ(prefixes, (std::vector<std::string_view>{"chunks/", "manifests/", "pieces/", "proofs/",
                                                     "revisions/"}));
}

// The input b, a, b is neither sorted nor free of repeats, so sorting or merging keys would show;
// callers can match keys to digests by position.
TEST(BucketKeysTest, KeyListKeepsOrderAndDuplicates) {
  const Digest a = repeated_digest('a');
  const Digest b = repeated_digest('b');
  const std::vector<Digest> digests = {b, a, b};
  const std::vector<BucketKey> keys = bucket_object_keys(BucketObjectKind::Chunk, digests);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].text(), "chunks/" + std::string(64, 'b'));
  EXPECT_EQ(keys[1].text(), "chunks/" + std::string(64, 'a'));
  EXPECT_EQ(keys[0], keys[2]);
  EXPECT_TRUE(bucket_object_keys(BucketObjectKind::Chunk, std::vector<Digest>{}).empty());
}

TEST(BucketKeysTest, KeyListOverRecordsUsesOnlyTheirDigests) {
  struct Retained {
    Digest digest;
    int other;
  };
  const std::vector<Retained> retained = {{repeated_digest('1'), 7}, {repeated_digest('2'), 9}};
  // The explicit return type makes the lambda hand out a reference to the digest inside the
  // record; without it the digest would be returned by value.
  const std::vector<BucketKey> keys =
      bucket_object_keys(BucketObjectKind::Revision, retained,
                         [](const Retained& item) -> const Digest& { return item.digest; });
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].text(), "revisions/" + std::string(64, '1'));
  EXPECT_EQ(keys[1].text(), "revisions/" + std::string(64, '2'));
}

// Each digest repeats the character of its own index, so a request is right exactly when its
// number and its digest agree.
class PinnedPiecesTest : public ::testing::Test {
 protected:
  const Digest d0_ = repeated_digest('0');
  const Digest d1_ = repeated_digest('1');
  const Digest d2_ = repeated_digest('2');
  // Members are initialized in the order of their declaration, so the list has to stay below the
  // three digests it copies.
  const PinnedPieceList pinned_ =
      std::make_shared<const std::vector<Digest>>(std::vector<Digest>{d0_, d1_, d2_});
};

TEST_F(PinnedPiecesTest, ResolvesRequestsInInputOrderSharingThePinnedList) {
  const std::vector<PieceRequest> requests = {{2, d2_}, {0, d0_}, {2, d2_}};
  QV_ASSERT_OK_AND_ASSIGN(auto resolved, resolve_pinned_piece_requests(pinned_, requests));
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_EQ(resolved[0].key.text(), "pieces/" + std::string(64, '2'));
  EXPECT_EQ(resolved[0].index, 2u);
  EXPECT_EQ(resolved[0].digest, d2_);
  EXPECT_EQ(resolved[1].key.text(), "pieces/" + std::string(64, '0'));
  EXPECT_EQ(resolved[1].index, 0u);
  for (const auto& item : resolved) EXPECT_EQ(item.pinned.get(), pinned_.get());
  // One owner is the fixture and three are the resolved items, the repeated request included, so
  // the list itself is shared and not copied per item.
  EXPECT_EQ(pinned_.use_count(), 4);
}

TEST_F(PinnedPiecesTest, NoRequestsGiveNoKeys) {
  QV_ASSERT_OK_AND_ASSIGN(auto resolved, resolve_pinned_piece_requests(pinned_, {}));
  EXPECT_TRUE(resolved.empty());
}

TEST_F(PinnedPiecesTest, RefusesTheFirstBadRequest) {
  // Differs from d1_ in the last character alone, so a comparison that stopped short of the full
  // digest would accept it.
  std::string one_off(64, '1');
  one_off[63] = '2';
  const Digest nearly_d1 = digest_of_text(one_off);
  struct Case {
    std::vector<PieceRequest> requests;
    std::string_view message;
  };
  // UINT64_MAX would wrap to 0 in a check that adds one to the index before comparing. In the last
  // two rows both the second and third requests are bad, each with a different fault, so the
  // message shows which one was reported.
  const Case cases[] = {
      // Index n on a list of n digests is outside; n-1 with its digest is fine.
      {{{2, d2_}, {3, d2_}}, "piece index is outside the pinned revision"},
      {{{UINT64_MAX, d0_}}, "piece index is outside the pinned revision"},
      {{{1, nearly_d1}}, "piece digest disagrees with the pinned revision"},
      {{{0, d1_}}, "piece digest disagrees with the pinned revision"},
      // The second of three is bad: its error, and nothing for the others.
      {{{0, d0_}, {1, d0_}, {5, d0_}}, "piece digest disagrees with the pinned revision"},
      {{{0, d0_}, {9, d0_}, {0, d1_}}, "piece index is outside the pinned revision"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(resolve_pinned_piece_requests(pinned_, c.requests),
                FailsWith(ErrorKind::ContractViolation, std::string(c.message)));
  }
}

TEST_F(PinnedPiecesTest, EmptyOrNullPinnedListRefusesEveryIndex) {
  const std::vector<PieceRequest> requests = {{0, d0_}};
  EXPECT_THAT(
      resolve_pinned_piece_requests(std::make_shared<const std::vector<Digest>>(), requests),
      FailsWith(ErrorKind::ContractViolation,
                std::string("piece index is outside the pinned revision")));
  // A null list counts as one with no digests and gives the same refusal as the empty list above.
  EXPECT_THAT(resolve_pinned_piece_requests(nullptr, requests),
              FailsWith(ErrorKind::ContractViolation,
                        std::string("piece index is outside the pinned revision")));
  // With no requests there is no index to refuse, so a null list is not an error in itself.
  EXPECT_THAT(resolve_pinned_piece_requests(nullptr, {}), IsOk());
}

}  // namespace
}  // namespace quorvel::values
