// The remote-history fixture itself: what it publishes is a valid history (every
// object decodes and is stored under its digest, revisions verify against their
// manifests and chunks, the proof covers floor to head), and its damage helpers and
// bucket wrappers do what the history tests rely on.
#include "support/remote_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/remote_bucket_wrappers.h"
#include "support/result_matchers.h"
#include "values/piece_codec.h"

namespace quorvel::testing {
namespace {

using values::BucketObjectKind;

// The name becomes the suffix of the generated test names through the lambda at the instantiation
// below. GoogleTest needs such suffixes to be unique, and to hold only letters, digits and
// underscores.
struct FixtureCase {
  const char* name;
  RemoteFixtureOptions options;
};

RemoteFixtureOptions sealed_options() {
  RemoteFixtureOptions options;
  options.key = fixture_key(1);
  return options;
}

// Four revisions with the floor at index 1 leave 4 - 1 = 3 retained ones (3, 2 and 1), while
// revision 0 stays in the bucket below the floor. Two transactions per revision give the id check
// in RevisionsVerifyAgainstTheirObjects 4 * 2 = 8 ids to tell apart.
RemoteFixtureOptions floor_options() {
  RemoteFixtureOptions options;
  options.revisions = 4;
  options.floor = 1;
  options.pages = 5;
  options.changed_pages = 2;
  options.transactions = 2;
  options.engine_profile = values::EngineProfile::RollbackV1;
  return options;
}

// With 256 pieces allowed per chunk and only 5 pages, a revision's whole page list fits into one
// chunk.
RemoteFixtureOptions sealed_floor_options() {
  RemoteFixtureOptions options = floor_options();
  options.key = fixture_key(2);
  options.pieces_per_chunk = 256;
  return options;
}

// Each test builds its own fixture from the parameter, so no bucket is shared between tests or
// shapes.
class PublishedHistory : public ::testing::TestWithParam<FixtureCase> {};

// Every stored object hashes to its name (pieces: their plaintext) and decodes.
TEST_P(PublishedHistory, EveryObjectDecodesUnderItsName) {
  QV_ASSERT_OK_AND_ASSIGN(auto fixture, RemoteFixture::create(GetParam().options));
  // Plaintext of every page of every revision. An opened piece is looked up here by content, which
  // shows that it belongs to the history but not to which revision or page.
  std::set<std::string> pages;
  for (const auto& revision : fixture->revisions()) {
    for (const auto& page : revision.pages) pages.insert(std::string(base::as_text(page)));
  }
  // Counted so that the check after the loop fails if the bucket listed no pieces at all and the
  // piece branch never ran.
  std::size_t pieces = 0;
  for (const auto& [name, kind] : fixture->objects()) {
    auto key = values::parse_bucket_key(name);
    ASSERT_TRUE(key) << name;
    QV_ASSERT_OK_AND_ASSIGN(base::Bytes bytes, fixture->store()->get(*key));
    // Object names have the form kind/digest, so what follows the slash is the digest the content
    // is checked against.
    const std::string digest = name.substr(name.find('/') + 1);
    // A piece is named after its plaintext, so hashing the stored bytes would not give its name
    // once it is sealed. It is opened with the fixture's key instead, and the continue keeps it
    // away from the raw hash check below.
    if (kind == BucketObjectKind::Piece) {
      ++pieces;
      auto page = values::open_piece(digest, bytes, fixture->key_view());
      ASSERT_TRUE(page) << name << ": " << page.error().display();
      EXPECT_TRUE(pages.contains(std::string(base::as_text(*page)))) << name;
      continue;
    }
    EXPECT_EQ(values::sha256_hex(bytes), digest) << name;
    switch (kind) {
      case BucketObjectKind::Revision:
        EXPECT_TRUE(values::decode_revision(bytes)) << name;
        break;
      case BucketObjectKind::Manifest:
        EXPECT_TRUE(values::decode_manifest(bytes)) << name;
        break;
      case BucketObjectKind::Chunk:
        EXPECT_TRUE(values::decode_chunk(bytes)) << name;
        break;
      case BucketObjectKind::AncestryProof:
        EXPECT_TRUE(values::decode_ancestry_proof(bytes)) << name;
        break;
      case BucketObjectKind::Piece:
        break;
    }
  }
  EXPECT_GT(pieces, 0u);
}

// Each revision verifies against its manifest and chunks to the fixture's page
// list, carries its recipes under the fixture's key and links to its parent.
TEST_P(PublishedHistory, RevisionsVerifyAgainstTheirObjects) {
  QV_ASSERT_OK_AND_ASSIGN(auto fixture, RemoteFixture::create(GetParam().options));
  // Lives outside the revision loop on purpose: a transaction id must be new across the whole
  // history, not only within its own revision.
  std::set<std::string> transaction_ids;
  for (const auto& revision : fixture->revisions()) {
    auto decoded = values::decode_revision(revision.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, revision.record);
    EXPECT_EQ(decoded->engine_profile(), GetParam().options.engine_profile);
    // Filled under the digest computed from each decoded chunk, not under the name it was fetched
    // by, so the verification below can only find a chunk whose content matches the manifest's
    // entry.
    values::ChunkMap chunks;
    for (const auto& key : fixture->chunk_keys(revision.index)) {
      QV_ASSERT_OK_AND_ASSIGN(base::Bytes bytes, fixture->store()->get(key));
      auto chunk = values::decode_chunk(bytes);
      ASSERT_TRUE(chunk);
      chunks.emplace(values::chunk_content_digest(*chunk), *chunk);
    }
    QV_ASSERT_OK_AND_ASSIGN(base::Bytes manifest_bytes,
                            fixture->store()->get(fixture->manifest_key(revision.index)));
    auto manifest = values::decode_manifest(manifest_bytes);
    ASSERT_TRUE(manifest);
    auto pieces = values::verify_revision_objects(revision.record, *manifest, chunks);
    ASSERT_TRUE(pieces) << pieces.error().display();
    EXPECT_EQ(*pieces, revision.piece_digests);
    // Fatal, because the loop below indexes both lists with the same position.
    ASSERT_EQ(revision.pages.size(), revision.piece_digests.size());
    for (std::size_t i = 0; i < revision.pages.size(); ++i) {
      EXPECT_EQ(values::digest_of_bytes(revision.pages[i]), revision.piece_digests[i]);
    }
    auto recipes = values::check_revision_recipes(revision.record, fixture->key_view());
    ASSERT_TRUE(recipes) << recipes.error().display();
    EXPECT_EQ(recipes->size(), GetParam().options.transactions);
    // Recipes are sealed exactly when the fixture has a key, so the plain shapes check the
    // negative side.
    EXPECT_EQ(revision.record.has_sealed_recipes(), GetParam().options.key.has_value());
    for (const auto& id : revision.record.transaction_ids()) {
      EXPECT_TRUE(transaction_ids.insert(id).second) << id;
    }
    // Without a custom shape, revisions form one straight line: index 0 has no parent and every
    // later index links to the one just before it.
    if (revision.index == 0) {
      EXPECT_FALSE(revision.record.parent().has_value());
    } else {
      EXPECT_EQ(revision.record.parent(), fixture->revision(revision.index - 1).digest);
    }
  }
}

// The cells name the newest revision and the floor; the head's proof yields the
// retained chain from the floor (or genesis) to the head.
TEST_P(PublishedHistory, CellsAndProofDescribeTheRetainedChain) {
  QV_ASSERT_OK_AND_ASSIGN(auto fixture, RemoteFixture::create(GetParam().options));
  const auto& options = GetParam().options;
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes head_bytes, fixture->store()->head_get());
  auto head = values::decode_head(head_bytes);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, fixture->head());
  EXPECT_EQ(head->revision, fixture->revision(options.revisions - 1).digest);
  EXPECT_EQ(head->epoch, options.epoch);

  // Stays empty for shapes without a floor. The interval computed at the end then has to reach
  // back to genesis.
  std::optional<values::Digest> floor;
  if (options.floor) {
    QV_ASSERT_OK_AND_ASSIGN(base::Bytes floor_bytes, fixture->store()->floor_get());
    auto decoded = values::decode_floor(floor_bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, fixture->revision(*options.floor).digest);
    floor = *decoded;
  } else {
    EXPECT_EQ(fixture->store()->floor_get().error().kind, base::ErrorKind::Missing);
  }

  // The fixture lists retained indexes newest first, so inserting at the front reverses them: 3,
  // 2, 1 becomes the digests of 1, 2, 3, the order in which the proof's interval is compared.
  std::vector<values::Digest> retained;  // oldest first
  for (std::size_t index : fixture->retained_indexes()) {
    retained.insert(retained.begin(), fixture->revision(index).digest);
  }
  // A missing floor counts as 0, so every revision is retained; with 4 revisions and floor 1 the
  // length is 3.
  const std::size_t expected_length = options.revisions - options.floor.value_or(0);
  EXPECT_EQ(retained.size(), expected_length);
  ASSERT_TRUE(head->ancestry_proof.has_value());
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes proof_bytes, fixture->store()->get(*fixture->proof_key(
                                                       fixture->head_index())));
  auto proof = values::decode_ancestry_proof(proof_bytes);
  ASSERT_TRUE(proof);
  EXPECT_EQ(values::ancestry_interval_from_floor(*proof, head->revision, floor), retained);
}

// The shapes cover both key settings with and without a floor. The floor shapes also change page
// count, transactions and engine profile, so a failure there alone need not come from the floor.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PublishedHistory,
    ::testing::Values(FixtureCase{"plain", RemoteFixtureOptions{}},
                      FixtureCase{"sealed", sealed_options()},
                      FixtureCase{"plain_floor", floor_options()},
                      FixtureCase{"sealed_floor", sealed_floor_options()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteFixture, PublishMovesTheHeadWithAProofOverTheRetainedChain) {
  RemoteFixtureOptions options;
  options.floor = 1;
  QV_ASSERT_OK_AND_ASSIGN(auto fixture, RemoteFixture::create(options));
  QV_ASSERT_OK_AND_ASSIGN(std::size_t index, fixture->publish());
  // The default options publish three revisions, 0 to 2, so the next one gets index 3.
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(fixture->head_index(), 3u);
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes head_bytes, fixture->store()->head_get());
  EXPECT_EQ(values::decode_head(head_bytes)->revision, fixture->revision(3).digest);
  EXPECT_EQ(fixture->retained_indexes(), (std::vector<std::size_t>{3, 2, 1}));
  const auto& proof = *fixture->revision(3).proof;
  // The proof covers the retained revisions 1, 2 and 3, and its predecessor is the parent of the
  // floor revision, here revision 0.
  EXPECT_EQ(proof.predecessor(), fixture->revision(0).digest);
  EXPECT_EQ(proof.revisions().size(), 3u);
}

// The broken shapes hold what their names say.
TEST(RemoteFixture, BrokenShapes) {
  QV_ASSERT_OK_AND_ASSIGN(auto fixture, RemoteFixture::create({}));

  // Reuses the transaction ids of the current head, so two neighbouring revisions carry the same
  // ids.
  RevisionShape repeat;
  repeat.transaction_ids = fixture->head_revision().record.transaction_ids();
  QV_ASSERT_OK_AND_ASSIGN(std::size_t repeated, fixture->publish(repeat));
  EXPECT_EQ(fixture->revision(repeated).record.transaction_ids(),
            fixture->revision(repeated - 1).record.transaction_ids());

  // A second child of revision 0 that leaves the head where it was. With the floor then set to it,
  // the floor names a revision that is no ancestor of the head, and the retained list must not
  // contain it.
  RevisionShape side;
  side.parent = 0;
  side.move_head = false;
  QV_ASSERT_OK_AND_ASSIGN(std::size_t branch, fixture->publish(side));
  EXPECT_EQ(fixture->head_index(), repeated);
  ASSERT_THAT(fixture->set_floor(branch), IsOk());
  const auto chain = fixture->retained_indexes();
  EXPECT_EQ(std::find(chain.begin(), chain.end(), branch), chain.end());
  // Puts the floor back on the head's chain; the next shape needs a floor that its proof could
  // have covered.
  ASSERT_THAT(fixture->set_floor(1), IsOk());

  // This proof stops one revision too early: its predecessor is the floor itself, so the floor is
  // not among the covered revisions and no interval can be taken from it.
  RevisionShape omit;
  omit.proof = FixtureProof::OmitFloor;
  QV_ASSERT_OK_AND_ASSIGN(std::size_t omitted, fixture->publish(omit));
  const auto& head = fixture->revision(omitted);
  EXPECT_EQ(head.proof->predecessor(), fixture->revision(1).digest);
  EXPECT_FALSE(values::ancestry_interval_from_floor(*head.proof, head.digest,
                                                    fixture->revision(1).digest));

  // Lists the first chunk again at the end of the manifest, which adds its digests a second time.
  // The sum below holds because the first chunk is full, that is, the fixture has at least
  // pieces_per_chunk pages.
  RevisionShape twice;
  twice.repeat_first_chunk = true;
  QV_ASSERT_OK_AND_ASSIGN(std::size_t doubled, fixture->publish(twice));
  const auto& manifest = fixture->revision(doubled).manifest.chunk_digests;
  EXPECT_EQ(manifest.front(), manifest.back());
  EXPECT_EQ(fixture->revision(doubled).piece_digests.size(),
            fixture->options().pages + fixture->options().pieces_per_chunk);

  // Each record names the other as its parent, so a walk along the parents from either one never
  // reaches genesis.
  QV_ASSERT_OK_AND_ASSIGN(auto cycle, fixture->cyclic_pair(0));
  EXPECT_EQ(cycle.first.record.parent(), cycle.second.digest);
  EXPECT_EQ(cycle.second.record.parent(), cycle.first.digest);
}

TEST(RemoteFixture, DamageHelpersEditTheBucketFiles) {
  QV_ASSERT_OK_AND_ASSIGN(auto fixture, RemoteFixture::create({}));
  const auto key = fixture->manifest_key(0);
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes before, fixture->store()->get(key));
  ASSERT_THAT(fixture->flip_byte(key, 3), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes after, fixture->store()->get(key));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[3], before[3] ^ 0x01);
  // An offset equal to the size is the first one past the end, so this pins the bound exactly.
  EXPECT_THAT(fixture->flip_byte(key, before.size()),
              FailsWith(base::ErrorKind::InternalFailure, "remote fixture: offset is past the object"));

  ASSERT_THAT(fixture->delete_object(key), IsOk());
  EXPECT_EQ(fixture->store()->get(key).error().kind, base::ErrorKind::Missing);

  // The raw setter stores bytes that do not decode as a head, which tests of damaged cells depend
  // on. The next helper replaces them with a valid head naming an older revision.
  ASSERT_THAT(fixture->set_head_bytes(base::as_bytes("not a head")), IsOk());
  EXPECT_EQ(*fixture->store()->head_get(), base::to_bytes("not a head"));
  ASSERT_THAT(fixture->set_head_to(1), IsOk());
  EXPECT_EQ(values::decode_head(*fixture->store()->head_get())->revision,
            fixture->revision(1).digest);
  ASSERT_THAT(fixture->remove_head(), IsOk());
  EXPECT_EQ(fixture->store()->head_get().error().kind, base::ErrorKind::Missing);
}

TEST(RemoteBucketWrappers, CountCallsAndMoveCells) {
  QV_ASSERT_OK_AND_ASSIGN(auto fixture, RemoteFixture::create({}));
  // Calls pass from the counter through the pair wrapper to the hooked bucket and then the
  // fixture's bucket, so each layer sees only what the one above it lets through.
  auto hooked = std::make_shared<CellHookBucket>(fixture->bucket());
  hooked->after = bump_head_epoch_hook(*fixture, CellMoves::EveryRead);
  auto unsupported = std::make_shared<CellPairBucket>(hooked, CellPairMode::Unsupported);
  CountingBucket counting(unsupported);

  QV_ASSERT_OK_AND_ASSIGN(auto first, storage::read_cell_pair(counting));
  QV_ASSERT_OK_AND_ASSIGN(auto second, storage::read_cell_pair(counting));
  EXPECT_NE(first.head, second.head);
  // The second read returns epoch 1 while the fixture already stands at 2: the hook moves the head
  // after its bytes were taken, so a move shows up only in the following read.
  EXPECT_EQ(values::decode_head(*second.head)->epoch, 1u);
  EXPECT_EQ(fixture->head().epoch, 2u);
  ASSERT_THAT(counting.get(fixture->revision_key(0)), IsOk());
  ASSERT_THAT(counting.get(fixture->manifest_key(0)), IsOk());

  const BucketCallCounts counts = counting.counts();
  EXPECT_EQ(counts.cell_pairs, 2u);
  EXPECT_EQ(counts.head_gets, 2u);
  EXPECT_EQ(counts.floor_gets, 2u);
  // Two pair attempts, two head reads and two floor reads make 6. The hooked bucket below counts
  // only 4, because the unsupported pair calls end in the wrapper above it and are replaced by
  // separate reads.
  EXPECT_EQ(counts.cell_reads(), 6u);
  EXPECT_EQ(counts.gets_of("revisions"), 1u);
  EXPECT_EQ(counts.gets_of("manifests"), 1u);
  EXPECT_EQ(counts.object_gets(), 2u);
  EXPECT_EQ(hooked->cell_reads(), 4u);

  // Built on the plain bucket, not the hooked one: the head has to stand still between the two
  // reads for the pairs to be equal.
  CellPairBucket emulated(fixture->bucket(), CellPairMode::Emulated);
  QV_ASSERT_OK_AND_ASSIGN(auto pair, emulated.cell_pair());
  ASSERT_TRUE(pair.has_value());
  QV_ASSERT_OK_AND_ASSIGN(auto fallback, storage::read_cell_pair(*fixture->bucket()));
  EXPECT_EQ(*pair, fallback);
}

}  // namespace
}  // namespace quorvel::testing
