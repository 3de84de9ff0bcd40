// The publication plan of a frozen prefix: hot pages, new pieces, touched and
// deduplicated chunk objects, the revision and manifest it will upload, the
// prepared sync plan's recorded identity, and the key-identity comparison.
#include "branch/publication_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "branch_record_test_support.h"
#include "support/result_matchers.h"
#include "values/bucket_records.h"
#include "values/revision.h"

namespace quorvel::branch {
namespace {

using quorvel::testing::FailsWith;
using testing::digest_of;
using testing::make_commit;
using values::AfterImage;
using values::Digest;

constexpr std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Only the first byte is given, so the other 31 are zero. It is still a full 32-byte key, and it
// differs from kKey at the first byte, 9 against 1.
constexpr std::array<std::uint8_t, 32> kOtherKey = {9};

values::ClientId publication_client() { return values::parse_client_id("client-1").value(); }

// Answers each lookup with a successful "not there" rather than an error. The prepared sync plan
// is still built over it, so building that plan does not depend on the piece bytes being
// available.
class NoPieces final : public PublicationPieceReader {
 public:
  base::Result<std::optional<base::Bytes>> read_piece(const Digest&) const override {
    return std::nullopt;
  }
};

// The plan of the commits over the image, chunked the way the frozen prefix does.
base::Result<PublicationPlan> plan_of(const std::vector<values::LocalCommit>& commits,
                                      const std::vector<Digest>& image,
                                      std::optional<values::EncryptionKeyView> key = {}) {
  // Names and contents come from one chunking of the image, so entry i of one list belongs to
  // entry i of the other. build_publication_plan checks that pairing and refuses lists that
  // disagree.
  const values::ChunkedPieces chunked = values::chunk_digest_list(image);
  return build_publication_plan(commits, image, digest_of('b'), chunked.chunk_digests,
                                chunked.chunks, publication_client(), values::EngineProfile::WalExclusiveV1,
                                key);
}

// Keeps the order of the objects and any repeats, so comparisons through it also fail on a wrong
// order or a missed deduplication.
std::vector<Digest> digests_of(const std::vector<ChunkObject>& objects) {
  std::vector<Digest> digests;
  for (const ChunkObject& object : objects) digests.push_back(object.digest);
  return digests;
}

TEST(PublicationPlanTest, OnePageWrittenInALargeImage) {
  // With 256 digests to a chunk, 1000 pages make four chunks: 0-255, 256-511, 512-767 and 768-999.
  // Page 300 falls in chunk 1 (300 / 256), and chunk 3 holds only 232 digests, so it differs from
  // chunks 0 and 2 although its pages hold the same digest.
  std::vector<Digest> image(1000, digest_of('0'));
  image[300] = digest_of('1');
  // The arguments are the sequence, the transaction id, the page counts before and after, and the
  // after-images. Equal counts mean that the written page is the only reason for a chunk to be
  // touched.
  const auto commits = std::vector{make_commit(4, "t1", 1000, 1000, {AfterImage{300, digest_of('1')}})};
  QV_ASSERT_OK_AND_ASSIGN(PublicationPlan plan, plan_of(commits, image));

  EXPECT_EQ(plan.hot_pieces, std::vector<std::uint64_t>{300});
  EXPECT_EQ(plan.new_pieces, std::vector{digest_of('1')});
  // The thousand entries of the image come down to its two distinct digests.
  EXPECT_EQ(plan.all_pieces, (std::vector{digest_of('0'), digest_of('1')}));
  const values::ChunkedPieces chunked = values::chunk_digest_list(image);
  // Chunks 0 and 2 are both 256 copies of one digest: one object.
  ASSERT_EQ(chunked.chunk_digests[0], chunked.chunk_digests[2]);
  // The objects are expected in order of first appearance. Index 2 drops out because its digest
  // already came at index 0, while the manifest still lists all four names.
  EXPECT_EQ(digests_of(plan.all_chunk_objects),
            (std::vector{chunked.chunk_digests[0], chunked.chunk_digests[1],
                         chunked.chunk_digests[3]}));
  ASSERT_EQ(plan.touched_chunks.size(), 1u);
  EXPECT_EQ(plan.touched_chunks[0].digest, chunked.chunk_digests[1]);
  // A touched chunk carries its encoded bytes as well as its digest, ready to be stored under that
  // name.
  EXPECT_EQ(plan.touched_chunks[0].bytes, values::encode_chunk(chunked.chunks[1]));
}

TEST(PublicationPlanTest, ShrinkTouchesTheChunkOfTheNewLastPage) {
  // At 513 pages the last page is 512, alone in chunk 2, which held 88 pages (512-599) before the
  // shrink and so has new contents. At 512 the cut falls on a chunk boundary: chunks 0 and 1 were
  // full before and stay full, so nothing is touched.
  for (const std::uint64_t to : {std::uint64_t{513}, std::uint64_t{512}}) {
    SCOPED_TRACE(to);
    std::vector<Digest> image(to, digest_of('0'));
    image[to - 1] = digest_of('1');  // keeps the last chunk distinct from the others
    // The commit has no after-images, so a touched chunk can come only from the change of page
    // count.
    const auto commits = std::vector{make_commit(1, "t1", 600, to, {})};
    QV_ASSERT_OK_AND_ASSIGN(PublicationPlan plan, plan_of(commits, image));
    const values::ChunkedPieces chunked = values::chunk_digest_list(image);
    EXPECT_EQ(digests_of(plan.touched_chunks),
              to == 513 ? std::vector{chunked.chunk_digests[2]} : std::vector<Digest>{});
    // The shrink alone makes no page hot and no piece new, even at 513 where it does touch a
    // chunk.
    EXPECT_TRUE(plan.hot_pieces.empty());
    EXPECT_TRUE(plan.new_pieces.empty());
  }
}

TEST(PublicationPlanTest, OverwrittenAfterImagesAreNotNewUnlessStillInTheImage) {
  // Both commits write page 7. The digest '8' of the first write is gone from the final image, so
  // only '9' counts as new.
  const auto commits = std::vector{make_commit(1, "t1", 8, 8, {AfterImage{7, digest_of('8')}}),
                                   make_commit(2, "t2", 8, 8, {AfterImage{7, digest_of('9')}})};
  std::vector<Digest> image(8, digest_of('0'));
  image[7] = digest_of('9');
  QV_ASSERT_OK_AND_ASSIGN(PublicationPlan plan, plan_of(commits, image));
  EXPECT_EQ(plan.new_pieces, std::vector{digest_of('9')});
  // Two writes to one page still give one hot entry.
  EXPECT_EQ(plan.hot_pieces, std::vector<std::uint64_t>{7});

  image[2] = digest_of('a');  // another page still holds the first after-image's digest
  // The first write is now 'a', which page 2 still holds after page 7 has moved on to '9'. What
  // counts is whether the digest is anywhere in the final image, not whether it is still on the
  // page that was written.
  const auto kept = std::vector{make_commit(1, "t1", 8, 8, {AfterImage{7, digest_of('a')}}),
                                make_commit(2, "t2", 8, 8, {AfterImage{7, digest_of('9')}})};
  QV_ASSERT_OK_AND_ASSIGN(PublicationPlan again, plan_of(kept, image));
  // Neither page order (page 2 holds 'a') nor commit order (t1 wrote 'a') would put '9' first,
  // which fits a list sorted by digest.
  EXPECT_EQ(again.new_pieces, (std::vector{digest_of('9'), digest_of('a')}));
}

TEST(PublicationPlanTest, PagesCutByALaterShrinkAreNeitherHotNorNew) {
  // The count goes from 10 to 12 and back to 10, so pages 10 and 11 are written and then cut.
  // Their after-images have no place in the ten-page image, and only the write to page 3 survives.
  const auto commits = std::vector{
      make_commit(1, "t1", 10, 12,
                  {AfterImage{3, digest_of('3')}, AfterImage{10, digest_of('a')},
                   AfterImage{11, digest_of('b')}}),
      make_commit(2, "t2", 12, 10, {})};
  std::vector<Digest> image(10, digest_of('0'));
  image[3] = digest_of('3');
  QV_ASSERT_OK_AND_ASSIGN(PublicationPlan plan, plan_of(commits, image));
  EXPECT_EQ(plan.hot_pieces, std::vector<std::uint64_t>{3});
  EXPECT_EQ(plan.new_pieces, std::vector{digest_of('3')});
  // Ten pages fit in a single chunk, and page 3 lies in it, so the touched list equals the whole
  // chunk list.
  EXPECT_EQ(digests_of(plan.touched_chunks), values::chunk_digest_list(image).chunk_digests);
}

TEST(PublicationPlanTest, RevisionAndManifestAreTheRecordsToUpload) {
  std::vector<Digest> image(3, digest_of('0'));
  image[1] = digest_of('2');
  // The first commit grows the branch from 2 to 3 pages by writing page 2, and the second rewrites
  // page 1. The writes thus come in descending page order, which the hot list below must not
  // follow.
  const auto commits = std::vector{make_commit(5, "t1", 2, 3, {AfterImage{2, digest_of('0')}}),
                                   make_commit(9, "t2", 3, 3, {AfterImage{1, digest_of('2')}})};
  QV_ASSERT_OK_AND_ASSIGN(PublicationPlan plan, plan_of(commits, image));

  const values::Revision& revision = plan.revision;
  EXPECT_EQ(revision.parent(), digest_of('b'));
  // The revision takes the sequence of the last commit, 9, not that of the first, 5.
  EXPECT_EQ(revision.seq(), 9u);
  EXPECT_EQ(revision.client_id(), "client-1");
  EXPECT_EQ(revision.engine_profile(), values::EngineProfile::WalExclusiveV1);
  EXPECT_EQ(revision.transaction_ids(), (std::vector<std::string>{"t1", "t2"}));
  // Page numbers are ascending although page 2 was written first.
  EXPECT_EQ(revision.hot_pieces(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(revision.encryption_key_id().has_value());
  // Without a key the recipes stay readable, and the accessor returns a pointer to them. The test
  // must stop here on null, since the next check dereferences it.
  ASSERT_NE(revision.plain_recipes(), nullptr);
  EXPECT_EQ(*revision.plain_recipes(), (std::vector{commits[0].recipe(), commits[1].recipe()}));

  // The digests form a chain: the manifest lists the chunk names, the revision holds the digest of
  // the manifest bytes, and the revision's own digest is taken over its encoded bytes. A change to
  // one chunk therefore changes each digest above it.
  const values::Manifest manifest{values::chunk_digest_list(image).chunk_digests};
  EXPECT_EQ(plan.manifest_bytes, values::encode_manifest(manifest));
  EXPECT_EQ(plan.manifest_digest, values::digest_of_bytes(plan.manifest_bytes));
  EXPECT_EQ(revision.manifest_digest(), plan.manifest_digest);
  EXPECT_EQ(plan.revision_digest, values::digest_of_bytes(plan.revision_bytes));
  // Decoding the bytes to be uploaded must give back the same revision the plan holds in memory,
  // so the two cannot drift apart.
  auto decoded = values::decode_revision(plan.revision_bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, revision);
  EXPECT_EQ(plan.commits, commits);
  EXPECT_EQ(plan.snapshot_pieces, image);
  EXPECT_EQ(plan.base, digest_of('b'));
}

TEST(PublicationPlanTest, KeySealsTheRecipesAndRecordsItsIdentity) {
  const std::vector<Digest> image(1, digest_of('0'));
  // The commit grows an empty database to one page, the smallest prefix that still has a recipe to
  // seal.
  const auto commits = std::vector{make_commit(1, "t1", 0, 1, {AfterImage{0, digest_of('0')}})};
  QV_ASSERT_OK_AND_ASSIGN(PublicationPlan plan,
                          plan_of(commits, image, values::EncryptionKeyView(kKey)));
  EXPECT_TRUE(plan.revision.has_sealed_recipes());
  // The revision records an identity computed from the key, which lets a reader tell a wrong key
  // before it tries to open the recipes.
  EXPECT_EQ(plan.revision.encryption_key_id(), values::encryption_key_identity(kKey));
  EXPECT_TRUE(matches_encryption_key_id(plan.revision, values::EncryptionKeyView(kKey)));
  EXPECT_FALSE(matches_encryption_key_id(plan.revision, values::EncryptionKeyView(kOtherKey)));
  // Having no key does not match a revision that recorded one.
  EXPECT_FALSE(matches_encryption_key_id(plan.revision, std::nullopt));
}

TEST(PublicationPlanTest, KeyIdentityComparison) {
  const Digest identity = values::encryption_key_identity(kKey);
  struct Case {
    std::optional<Digest> recorded;
    std::optional<values::EncryptionKeyView> key;
    bool expected;
  };
  // A match needs both sides absent, or both present with the recorded digest equal to the key's
  // identity. A key offered against a record without one is a mismatch too, so a missing identity
  // is not a wildcard.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, values::EncryptionKeyView(kKey), false},
      {identity, std::nullopt, false},
      {identity, values::EncryptionKeyView(kKey), true},
      {identity, values::EncryptionKeyView(kOtherKey), false},
      {digest_of('0'), values::EncryptionKeyView(kKey), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_encryption_key_id(c.recorded, c.key), c.expected);
  }
}

TEST(PublicationPlanTest, EmptyPrefixIsRefused) {
  // The commits and the image are both empty here. The refusal is a contract violation, the
  // caller's error, whereas bad stored or encoded data in the tests below is an integrity error.
  EXPECT_THAT(plan_of({}, {}), FailsWith(base::ErrorKind::ContractViolation,
                                         "publication requires a non-empty frozen prefix"));
}

TEST(PublicationPlanTest, WireErrorsOfTheRevisionUseTheStandardConversion) {
  const std::vector<Digest> image(1, digest_of('0'));
  // The sequence is 2^63, one more than the largest signed 64-bit value. It fits the unsigned type
  // in memory and is refused only when the revision is made, and that wire error arrives as an
  // integrity error with the "invalid wire record" prefix.
  const auto commits = std::vector{
      make_commit(std::uint64_t{1} << 63, "t1", 0, 1, {AfterImage{0, digest_of('0')}})};
  EXPECT_THAT(plan_of(commits, image),
              FailsWith(base::ErrorKind::Integrity,
                        "invalid wire record: revision seq exceeds the signed 64-bit wire range"));
}

TEST(PublicationPlanTest, ChunksMustBeTheSnapshotAndHashToTheirNames) {
  // The write to page 300 makes chunk 1 differ from chunk 0. With equal chunks, a repeated name or
  // swapped contents would be correct and the cases below would test nothing.
  std::vector<Digest> image(512, digest_of('0'));
  image[300] = digest_of('1');
  const auto commits = std::vector{make_commit(1, "t1", 512, 512, {AfterImage{300, digest_of('1')}})};
  const values::ChunkedPieces chunked = values::chunk_digest_list(image);
  // Commits and image stay fixed, so each call differs only in the names and contents it passes.
  auto build = [&](std::vector<Digest> digests, std::vector<values::Chunk> chunks) {
    return build_publication_plan(commits, image, std::nullopt, digests, chunks, publication_client(),
                                  values::EngineProfile::RollbackV1, std::nullopt);
  };
  // A name that is not the chunk's digest.
  EXPECT_THAT(build({chunked.chunk_digests[0], digest_of('f')}, chunked.chunks),
              FailsWith(base::ErrorKind::Integrity, "chunk digest disagrees with its manifest name"));
  // A repeated name over different contents is caught too, not skipped as a repeat.
  EXPECT_THAT(build({chunked.chunk_digests[0], chunked.chunk_digests[0]}, chunked.chunks),
              FailsWith(base::ErrorKind::Integrity, "chunk digest disagrees with its manifest name"));
  // Contents that are not the snapshot, or fewer contents than names.
  EXPECT_THAT(build(chunked.chunk_digests, {chunked.chunks[1], chunked.chunks[0]}),
              FailsWith(base::ErrorKind::Integrity,
                        "publication chunks disagree with the snapshot pieces"));
  // One chunk for two names: a difference in length gets the same error as a difference in
  // contents.
  EXPECT_THAT(build(chunked.chunk_digests, {chunked.chunks[0]}),
              FailsWith(base::ErrorKind::Integrity,
                        "publication chunks disagree with the snapshot pieces"));
}

TEST(PublicationPlanTest, PreparedSyncPlanRecordsThePrefixIdentity) {
  std::vector<Digest> image(3, digest_of('0'));
  image[2] = digest_of('2');
  // The selection holds the commits, the image after them and the base revision. Freezing it gives
  // the identifier that the plan must carry.
  auto selection = SyncPrefixSelection{
      {make_commit(1, "t1", 2, 3, {AfterImage{2, digest_of('2')}})}, image, digest_of('b')};
  auto prefix = std::make_shared<const FrozenPrefix>(new_frozen_prefix(selection).value());
  auto reader = std::make_shared<const NoPieces>();
  QV_ASSERT_OK_AND_ASSIGN(
      SharedPreparedSyncPlan plan,
      build_publication_pieces(prefix, publication_client(), values::EngineProfile::RollbackV1,
                               values::EncryptionKeyView(kKey), reader));
  EXPECT_EQ(plan->frozen_prefix_identifier, prefix->identifier);
  // The prefix and the revision have separate identities, so one must not be used where the other
  // is expected.
  EXPECT_NE(plan->revision_digest(), prefix->identifier);
  EXPECT_EQ(plan->revision_digest(), values::digest_of_bytes(plan->publication.revision_bytes));
  EXPECT_EQ(plan->base_revision(), digest_of('b'));
  EXPECT_EQ(plan->commits(), prefix->commits);
  EXPECT_EQ(plan->piece_digests(), image);
  EXPECT_EQ(plan->client_id, publication_client());
  EXPECT_EQ(plan->encryption_key_id, values::encryption_key_identity(kKey));
  // Shared pointers compare by address, so the plan holds this very reader and not another one
  // like it.
  EXPECT_EQ(plan->piece_reader, reader);
  // The map has one entry for each distinct digest. '0' fills pages 0 and 1 and is entered with
  // its first page, 0, and false, as no commit wrote it; '2' is entered with page 2 and true, as
  // the commit's after-image.
  EXPECT_EQ(plan->pieces, (std::map<Digest, PlanPiece>{{digest_of('0'), PlanPiece{0, false}},
                                                       {digest_of('2'), PlanPiece{2, true}}}));

  // A null prefix and a null reader are each refused with a result, under one shared message,
  // instead of being dereferenced.
  EXPECT_THAT(build_publication_pieces(nullptr, publication_client(), values::EngineProfile::RollbackV1,
                                       std::nullopt, reader),
              FailsWith(base::ErrorKind::ContractViolation,
                        "publication requires a frozen prefix and a piece reader"));
  EXPECT_THAT(build_publication_pieces(prefix, publication_client(), values::EngineProfile::RollbackV1,
                                       std::nullopt, nullptr),
              FailsWith(base::ErrorKind::ContractViolation,
                        "publication requires a frozen prefix and a piece reader"));
}

}  // namespace
}  // namespace quorvel::branch
