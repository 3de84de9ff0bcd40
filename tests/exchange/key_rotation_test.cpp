/*
 * Runs whole key rotations between scratch buckets and checks the report, the objects the target
 * ends up with, and the errors that stop a run. Most tests go through rotate, which prepares a
 * context and then runs it, and afterwards read the target back directly or through a reader
 * opened under kNewKey. Wrapper buckets count puts and head swaps, or run a hook at a chosen put
 * or swap so that the source or the target changes at a known point mid-rotation. A target keeps
 * its state between calls, so tests that rerun into the same target depend on call order, while
 * the table-driven rotations take a fresh target per case.
 */
#include "exchange/key_rotation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/cleaning_tenure.h"
#include "exchange/exchange_test_support.h"
#include "exchange/history_resolution.h"
#include "exchange/key_rotation_test_support.h"
#include "exchange/piece_reads.h"
#include "support/remote_rotation_support.h"
#include "support/result_matchers.h"
#include "values/bucket_keys.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::CountingBucket;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_key;
using quorvel::testing::HookBucket;
using quorvel::testing::IsOk;
using quorvel::testing::RemoteFixture;
using quorvel::testing::ScratchBucket;
using testing::fixture_must;
using testing::kNewKey;
using testing::make_fixture;
using testing::outside;
using testing::request_for;
using values::BucketObjectKind;

// A failed preparation returns here before run_key_rotation is reached, so callers see one result
// for both stages and tell the failures apart by kind and message. Both stages must get the same
// request.
base::Result<KeyRotationReport> rotate(std::shared_ptr<storage::BucketStorageAdapter> source,
                                       std::shared_ptr<storage::BucketStorageAdapter> target,
                                       const KeyRotationRequest& request) {
  QV_ASSIGN_OR_RETURN(KeyRotationContext context,
                      prepare_key_rotation(std::move(source), std::move(target), request));
  // The expected revision is handed to the run separately from the context. When it is empty the
  // source head is rotated and watched for moves; when it is set, that revision is rotated
  // whatever the head does.
  return run_key_rotation(context, request.expected_revision);
}

std::unique_ptr<ScratchBucket> scratch() { return fixture_must(ScratchBucket::create()); }

// A reader of the target under the new key.
RemoteReader target_reader(std::shared_ptr<storage::BucketStorageAdapter> target,
                           values::EngineProfile profile) {
  return fixture_must(RemoteReader::create(std::move(target), profile, kNewKey, 2));
}

// Only for a target known to be published: value() has nothing to return when the head is empty.
// Tests that expect no head look at has_value() on the cells themselves.
values::Head target_head(storage::BucketStorageAdapter& target) {
  return fixture_must(read_target_cells(target)).head.value();
}

TEST(KeyRotationTest, RotatesTheSourceHeadIntoOneEpochZeroGenesisUnderTheNewKey) {
  // Three revisions make the source history longer than the single genesis expected in the target,
  // so a rotation that carried old revisions over would show up below.
  auto source = make_fixture({.revisions = 3, .pages = 5, .changed_pages = 2, .key = fixture_key(1)});
  auto target = scratch();
  const auto& head = source->head_revision();

  QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report,
                          rotate(source->bucket(), target->bucket(), request_for(*source)));
  EXPECT_TRUE(report.published);
  EXPECT_EQ(report.source_revision, head.digest);
  EXPECT_EQ(report.source_key_id, values::encryption_key_identity(*source->key_view()));
  EXPECT_EQ(report.target_key_id, values::encryption_key_identity(kNewKey));
  // Five is the page count of the head alone; the two older revisions add nothing to it.
  EXPECT_EQ(report.piece_count, 5u);

  const values::Head published = target_head(*target->store());
  EXPECT_EQ(published.revision, report.target_revision);
  EXPECT_EQ(published.epoch, 0u);
  EXPECT_EQ(published.state, values::HeadState::Open);
  // The proof matters to later runs: a rerun that finds this genesis under a head without one
  // fails with an integrity error, as the damaged-genesis test shows.
  EXPECT_TRUE(published.ancestry_proof.has_value());
  EXPECT_FALSE(fixture_must(read_target_cells(*target->store())).floor.has_value());

  // One genesis: no parent, no recipes, no transaction IDs, the source's hot pieces.
  RemoteReader reader = target_reader(target->bucket(), source->options().engine_profile);
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory history, resolve_retained_history(reader));
  // This has to be an ASSERT, because front() on an empty list just below would be undefined
  // behaviour.
  ASSERT_EQ(history.history->revisions().size(), 1u);
  const values::Revision& genesis = history.history->revisions().front()->revision;
  EXPECT_FALSE(genesis.parent().has_value());
  EXPECT_TRUE(genesis.transaction_ids().empty());
  EXPECT_EQ(genesis.client_id(), "rotator");
  EXPECT_EQ(genesis.encryption_key_id(), report.target_key_id);
  // Hot pieces can be compared directly because a piece keeps its digest when it is sealed under
  // another key. The page loop below relies on the same thing when it asks the target for the
  // source's digests.
  EXPECT_EQ(genesis.hot_pieces(), head.record.hot_pieces());
  QV_ASSERT_OK_AND_ASSIGN(std::vector<values::Recipe> recipes,
                          values::wire_to_runtime(values::check_revision_recipes(
                              genesis, values::EncryptionKeyView(kNewKey))));
  EXPECT_TRUE(recipes.empty());

  // Every page reads back under the new key, and nothing opens under the old one.
  for (std::uint64_t page = 0; page < head.pages.size(); ++page) {
    QV_ASSERT_OK_AND_ASSIGN(base::Bytes bytes,
                            read_retained_piece(reader, report.target_revision, page,
                                                head.piece_digests[page]));
    EXPECT_EQ(bytes, head.pages[page]) << "page " << page;
  }
  // The set removes repeated digests, since equal pages share one stored piece. The number of
  // objects that open is therefore the number of distinct digests, not necessarily the page count.
  EXPECT_THAT(quorvel::testing::open_target_pieces(*target->store(), kNewKey),
              ::testing::Optional(std::set(head.piece_digests.begin(), head.piece_digests.end()).size()));
  const auto old_key = fixture_key(1);
  // Pieces copied across still sealed under the source key would open here, so this catches a
  // rotation that moved bytes without sealing them again.
  EXPECT_FALSE(quorvel::testing::open_target_pieces(*target->store(), old_key).has_value());
}

TEST(KeyRotationTest, ARerunVerifiesItsOwnGenesisAndUploadsNothing) {
  auto source = make_fixture({.revisions = 2, .pages = 4, .key = fixture_key(1)});
  auto target = scratch();
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport first,
                          rotate(source->bucket(), target->bucket(), request_for(*source)));

  // The counter wraps the target only after the first rotation, so its counts cover the rerun
  // alone.
  auto counted = std::make_shared<CountingBucket>(target->bucket());
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport second,
                          rotate(source->bucket(), counted, request_for(*source)));
  EXPECT_FALSE(second.published);
  EXPECT_EQ(second.source_revision, first.source_revision);
  // Equal target revisions mean the genesis depends on the source and the request, not on the run
  // that built it. That is how a rerun can recognise a published genesis as its own.
  EXPECT_EQ(second.target_revision, first.target_revision);
  EXPECT_EQ(second.source_key_id, first.source_key_id);
  EXPECT_EQ(second.target_key_id, first.target_key_id);
  EXPECT_EQ(second.piece_count, first.piece_count);
  EXPECT_EQ(counted->counts().puts, 0u);
  EXPECT_EQ(counted->counts().head_swaps, 0u);
}

TEST(KeyRotationTest, AnUnsealedSourceOf257PagesBecomesTwoSealedChunks) {
  // No key is given, so the source is unsealed and the report has no source key identity. With 256
  // pieces to a chunk, 257 pages is the smallest count that spills into a second chunk.
  auto source = make_fixture({.revisions = 1, .pages = 257, .pieces_per_chunk = 256});
  auto target = scratch();
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report,
                          rotate(source->bucket(), target->bucket(), request_for(*source)));
  EXPECT_FALSE(report.source_key_id.has_value());
  EXPECT_EQ(report.piece_count, 257u);

  RemoteReader reader = target_reader(target->bucket(), source->options().engine_profile);
  QV_ASSERT_OK_AND_ASSIGN(RevisionSnapshotRef snapshot,
                          resolve_revision_snapshot(reader, report.target_revision));
  // The comparison is ordered, so it also proves that splitting the list over two chunks kept the
  // pieces in page order.
  EXPECT_EQ(*snapshot->piece_digests, source->head_revision().piece_digests);
  const values::Digest manifest_digest = snapshot->revision->revision.manifest_digest();
  // The manifest, and the chunks below, are fetched straight from the store and decoded without
  // passing a key, which exposes the chunk layout that the snapshot flattens into one list.
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes manifest_bytes,
                          target->store()->get(values::bucket_object_key(
                              BucketObjectKind::Manifest, manifest_digest)));
  QV_ASSERT_OK_AND_ASSIGN(values::Manifest manifest,
                          values::wire_to_runtime(values::decode_manifest(manifest_bytes)));
  ASSERT_EQ(manifest.chunk_digests.size(), 2u);
  std::vector<std::size_t> sizes;
  for (const values::Digest& chunk : manifest.chunk_digests) {
    QV_ASSERT_OK_AND_ASSIGN(base::Bytes bytes, target->store()->get(values::bucket_object_key(
                                                   BucketObjectKind::Chunk, chunk)));
    sizes.push_back(fixture_must(values::wire_to_runtime(values::decode_chunk(bytes)))
                        .piece_digests()
                        .size());
  }
  // The first chunk is filled before the next one starts: 257 pieces give 256 and then 1, not two
  // halves.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 1}));
  EXPECT_THAT(quorvel::testing::open_target_pieces(*target->store(), kNewKey),
              ::testing::Optional(257u));
}

TEST(KeyRotationTest, EqualPagesAreUploadedOnceButAllCounted) {
  auto source = scratch();
  // Twenty copies of one page have one digest between them, so the image has 20 pages but a single
  // distinct piece.
  const std::vector<base::Bytes> pages(20, quorvel::testing::fixture_page(7, 0));
  QV_ASSERT_OK_AND_ASSIGN(values::Digest revision,
                          quorvel::testing::publish_source_image(
                              *source->store(), pages, fixture_key(2),
                              values::EngineProfile::RollbackV1, {3, 19}));
  auto target = scratch();
  auto counted = std::make_shared<CountingBucket>(target->bucket());
  // Written out by hand because this source is a bare scratch bucket, not a fixture that
  // request_for can read. The key and profile have to repeat those the image was published with.
  KeyRotationRequest request{.client_id = "rotator",
                             .new_key = kNewKey,
                             .source_key = fixture_key(2),
                             .engine_profile = values::EngineProfile::RollbackV1};
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report, rotate(source->bucket(), counted, request));
  EXPECT_EQ(report.source_revision, revision);
  // The report counts pages, so the 19 repeats are included here although they cause no upload.
  EXPECT_EQ(report.piece_count, 20u);
  // One piece, one chunk, the manifest, the revision and the proof.
  EXPECT_EQ(counted->counts().puts, 5u);
  EXPECT_THAT(quorvel::testing::open_target_pieces(*target->store(), kNewKey),
              ::testing::Optional(1u));
}

TEST(KeyRotationTest, PreparationChecksConcurrencyAndKeysInOrder) {
  auto source = make_fixture({.revisions = 1, .pages = 1, .key = fixture_key(1)});
  auto target = scratch();
  struct Case {
    const char* name;
    std::function<void(KeyRotationRequest&)> edit;
    std::string message;
  };
  // Cases with two faults at once fix the order of the checks: read concurrency first, then write
  // concurrency, then the keys. Read 257 with write 0 must report the read limit, and write 0 with
  // equal keys must report the write limit.
  const std::vector<Case> cases = {
      {"read 0", [](auto& r) { r.read_concurrency = 0; },
       "immutable read concurrency must be between 1 and 256"},
      {"read 257 before write 0",
       [](auto& r) {
         r.read_concurrency = 257;
         r.write_concurrency = 0;
       },
       "immutable read concurrency must be between 1 and 256"},
      {"write 129", [](auto& r) { r.write_concurrency = 129; },
       "immutable write concurrency must be between 1 and 128"},
      {"write 0 before equal keys",
       [](auto& r) {
         r.write_concurrency = 0;
         // The dereference needs a source key in the request, which is why the fixture is sealed.
         r.new_key = *r.source_key;
       },
       "immutable write concurrency must be between 1 and 128"},
      {"equal keys", [](auto& r) { r.new_key = *r.source_key; },
       "new encryption key must differ from the source key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so one bad value cannot leak into the next case and hide which
    // check fired.
    KeyRotationRequest request = request_for(*source);
    c.edit(request);
    // Only preparation is called, so these errors must appear before a rotation is run.
    EXPECT_THAT(prepare_key_rotation(source->bucket(), target->bucket(), request),
                FailsWith(ErrorKind::ContractViolation, c.message));
  }
  // The bounds themselves are accepted.
  KeyRotationRequest bounds = request_for(*source);
  // Together with the refusals of 257 and 129 above, this pins both upper limits exactly.
  bounds.read_concurrency = 256;
  bounds.write_concurrency = 128;
  EXPECT_THAT(prepare_key_rotation(source->bucket(), target->bucket(), bounds), IsOk());
}

TEST(KeyRotationTest, RefusedSourcesAndTargetsUploadNothing) {
  struct Case {
    const char* name;
    quorvel::testing::RemoteFixtureOptions source;
    // Prepares the target; returns nothing.
    std::function<void(ScratchBucket&)> target;
    // The expected revision and the message are functions of the fixture because revision digests
    // are not known until the source has been built.
    std::function<std::optional<values::Digest>(const RemoteFixture&)> expected;
    ErrorKind kind;
    std::function<std::string(const RemoteFixture&)> message;
  };
  const auto no_target_setup = [](ScratchBucket&) {};
  // An empty expected revision selects the source head.
  const auto head_expected = [](const RemoteFixture&) { return std::optional<values::Digest>(); };
  // The text is captured by value because the returned lambda outlives this call; a reference to
  // the parameter would dangle.
  const auto fixed = [](std::string text) {
    return [text](const RemoteFixture&) { return text; };
  };
  // With a floor at revision 1, revision 0 of three lies below the retained range and is refused
  // as retired. The two cleaning cases use the same source and error kind but differ in message,
  // depending on whether a revision was asked for.
  const std::vector<Case> cases = {
      {"target holds another database", {.revisions = 1, .pages = 2},
       [](ScratchBucket& target) {
         fixture_must(quorvel::testing::publish_source_image(
             *target.store(), {quorvel::testing::fixture_page(1, 1)}, std::nullopt,
             values::EngineProfile::WalExclusiveV1));
       },
       head_expected, ErrorKind::ContractViolation,
       fixed("key-rotation target contains another published database")},
      {"target has only a floor", {.revisions = 1, .pages = 2},
       [](ScratchBucket& target) {
         const values::Digest floor = values::digest_of_bytes(base::as_bytes("floor"));
         // A swap that expects nullopt succeeds only while no floor exists, so it creates the
         // cell. The callback returns void, which ASSERT_TRUE requires of the function it is used
         // in.
         ASSERT_TRUE(target.store()->floor_swap(std::nullopt, values::encode_floor(floor)).value());
       },
       head_expected, ErrorKind::ContractViolation,
       fixed("key-rotation target has a floor without a head")},
      {"expected revision outside retained history", {.revisions = 3, .pages = 2, .floor = 1},
       no_target_setup,
       [](const RemoteFixture& f) { return std::optional<values::Digest>(f.revision(0).digest); },
       ErrorKind::HistoryRetired, [](const RemoteFixture& f) { return outside(f.revision(0).digest); }},
      {"expected revision while the source head is cleaning",
       {.revisions = 2, .pages = 2, .state = values::HeadState::Cleaning}, no_target_setup,
       [](const RemoteFixture& f) { return std::optional<values::Digest>(f.revision(0).digest); },
       ErrorKind::SyncDeferred, fixed("source head is in a cleaning tenure")},
      {"source head cleaning", {.revisions = 2, .pages = 2, .state = values::HeadState::Cleaning},
       no_target_setup, head_expected, ErrorKind::SyncDeferred,
       fixed(cleaning_tenure_message(kCleaningTenureTakeoverNanos))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = make_fixture(c.source);
    auto target = scratch();
    c.target(*target);
    // Wrapped after the setup has run, so whatever the setup put into the target is not counted
    // against the rotation.
    auto counted = std::make_shared<CountingBucket>(target->bucket());
    EXPECT_THAT(rotate(source->bucket(), counted, request_for(*source, c.expected(*source))),
                FailsWith(c.kind, c.message(*source)));
    // Zero puts shows that the refusal comes before the copy starts, not merely before the head is
    // published.
    EXPECT_EQ(counted->counts().puts, 0u);
    EXPECT_EQ(counted->counts().head_swaps, 0u);
  }
}

TEST(KeyRotationTest, ASourceWithoutHeadIsRefused) {
  auto source = scratch();
  auto target = scratch();
  // No source key or expected revision is given, so the missing head is what the refusal must
  // report.
  KeyRotationRequest request{.client_id = "rotator", .new_key = kNewKey};
  EXPECT_THAT(rotate(source->bucket(), target->bucket(), request),
              FailsWith(ErrorKind::ContractViolation, "key rotation requires a published source"));
}

TEST(KeyRotationTest, AnExpectedRevisionRotatesThatRevision) {
  auto source =
      make_fixture({.revisions = 3, .pages = 4, .changed_pages = 2, .key = fixture_key(1), .floor = 1});
  // With the floor at 1 these are the two ends of the retained range: the floor revision itself
  // and the head.
  for (std::size_t index : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(index);
    const auto& wanted = source->revision(index);
    // A target that already holds another genesis is refused, so each rotated revision needs its
    // own.
    auto target = scratch();
    QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report,
                            rotate(source->bucket(), target->bucket(),
                                   request_for(*source, wanted.digest)));
    EXPECT_EQ(report.source_revision, wanted.digest);
    RemoteReader reader = target_reader(target->bucket(), source->options().engine_profile);
    QV_ASSERT_OK_AND_ASSIGN(RevisionSnapshotRef snapshot,
                            resolve_revision_snapshot(reader, report.target_revision));
    EXPECT_EQ(*snapshot->piece_digests, wanted.piece_digests);
    // For index 1 this compares with the older revision's hot pieces, so taking them from the head
    // by mistake would be noticed if the two differ.
    EXPECT_EQ(snapshot->revision->revision.hot_pieces(), wanted.record.hot_pieces());
  }
}

// The source bucket and a hook bucket over the target whose hooks move the source.
struct MovingSource {
  std::unique_ptr<RemoteFixture> source =
      make_fixture({.revisions = 2, .pages = 4, .changed_pages = 1, .key = fixture_key(1)});
  std::unique_ptr<ScratchBucket> target = scratch();
  // The hook bucket is built from target, so target must stay declared above it: members are
  // initialized in declaration order.
  std::shared_ptr<HookBucket> hooked = std::make_shared<HookBucket>(target->bucket());

  // Runs `move` once, before the first put of a revision record into the target
  // (on a write worker, while the rotation's thread waits for the upload).
  void before_revision_put(std::function<void()> move) {
    // Puts may come from several write workers, so the flag is atomic. It is shared because
    // std::function needs a copyable callable and an atomic cannot be copied.
    auto done = std::make_shared<std::atomic<bool>>(false);
    hooked->before_put = [move, done](const values::BucketKey& key) {
      // The key is tested first, so puts of other objects do not use up the flag. exchange returns
      // the old value, so only the first matching put sees false and runs the move, even if two
      // arrive together.
      if (key.str().starts_with("revisions/") && !done->exchange(true)) move();
    };
  }
  void publish_source() { fixture_must(source->publish()); }
};

TEST(KeyRotationTest, ASourceThatMovesDuringTheCopyDefersAndARerunRotatesTheNewHead) {
  MovingSource moving;
  const values::Digest rotated = moving.source->head_revision().digest;
  // By this point pieces are already in the target but the head is not, so the source moves after
  // the copy has read it and before anything is published.
  moving.before_revision_put([&] { moving.publish_source(); });
  EXPECT_THAT(rotate(moving.source->bucket(), moving.hooked, request_for(*moving.source)),
              FailsWith(ErrorKind::SyncDeferred, "key-rotation source head moved during the copy"));
  // The deferred run leaves its objects behind but no head, which is what lets the next run use
  // the same target.
  EXPECT_FALSE(fixture_must(read_target_cells(*moving.target->store())).head.has_value());

  // Read after the deferred run, so the difference checked below belongs to the rerun alone.
  const auto before = moving.target->store()->counters();
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report,
                          rotate(moving.source->bucket(), moving.target->bucket(),
                                 request_for(*moving.source)));
  EXPECT_TRUE(report.published);
  // The rerun must pick up the new head; finishing the interrupted rotation would report the old
  // digest.
  EXPECT_NE(report.source_revision, rotated);
  EXPECT_EQ(report.source_revision, moving.source->head_revision().digest);
  // The pages the new head shares with the old one were already stored.
  EXPECT_GT(moving.target->store()->counters()[storage::kBucketPutsAlreadyPresent],
            before[storage::kBucketPutsAlreadyPresent]);
}

TEST(KeyRotationTest, ANewSourceEpochOverTheSameRevisionIsNotAMove) {
  MovingSource moving;
  // A new epoch changes the head's encoded bytes but not the revision it names. Comparing raw head
  // bytes would make this rotation defer.
  moving.before_revision_put([&] { fixture_must(moving.source->bump_head_epoch()); });
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report,
                          rotate(moving.source->bucket(), moving.hooked, request_for(*moving.source)));
  EXPECT_TRUE(report.published);
  EXPECT_EQ(report.source_revision, moving.source->head_revision().digest);
}

TEST(KeyRotationTest, ASourceThatMovesRightAfterTheSwapIsReported) {
  MovingSource moving;
  // The hook runs once the swap has been made, too late to hold back publication. That is why the
  // error is a contract violation and not the deferral given for a move during the copy.
  moving.hooked->after_head_swap = [&](bool) { moving.publish_source(); };
  EXPECT_THAT(rotate(moving.source->bucket(), moving.hooked, request_for(*moving.source)),
              FailsWith(ErrorKind::ContractViolation,
                        "key-rotation source head moved after the target was published"));
  // The call failed, yet the target keeps the head it published; the error does not undo the swap.
  EXPECT_EQ(target_head(*moving.target->store()).epoch, 0u);
}

TEST(KeyRotationTest, AnExpectedRevisionIsNotWatchedForMoves) {
  MovingSource moving;
  const values::Digest rotated = moving.source->head_revision().digest;
  // The source moves twice, before the revision put and again after the swap. These are the two
  // points where a rotation of the head would have failed.
  moving.before_revision_put([&] { moving.publish_source(); });
  moving.hooked->after_head_swap = [&](bool) { moving.publish_source(); };
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report,
                          rotate(moving.source->bucket(), moving.hooked,
                                 request_for(*moving.source, rotated)));
  EXPECT_TRUE(report.published);
  EXPECT_EQ(report.source_revision, rotated);
}

TEST(KeyRotationTest, TargetObjectsOfAnotherRotationStopItBeforeTheHead) {
  auto source = make_fixture({.revisions = 1, .pages = 3, .key = fixture_key(1)});
  const auto& head = source->head_revision();
  // The rotation's own revision key, known from a rotation into another target.
  auto probe = scratch();
  // The genesis digest is the same in any target for the same source and request, so a rotation
  // into a spare bucket reveals the key that the runs below will write.
  QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport probed,
                          rotate(source->bucket(), probe->bucket(), request_for(*source)));
  const values::Digest first_piece =
      *std::min_element(head.piece_digests.begin(), head.piece_digests.end());
  // The piece key follows from the source's own digests; only the revision key needs the probe.
  // The two keys stand for an early and a late object of the upload.
  const std::vector<values::BucketKey> keys = {
      values::bucket_object_key(BucketObjectKind::Piece, first_piece),
      values::bucket_object_key(BucketObjectKind::Revision, probed.target_revision)};
  for (const values::BucketKey& key : keys) {
    SCOPED_TRACE(key.str());
    auto target = scratch();
    // Different bytes now sit under a key the rotation is about to write. Accepting them as
    // already present would publish a genesis over an object that cannot be read back.
    ASSERT_THAT(target->store()->put(key, base::as_bytes("another rotation's bytes")), IsOk());
    EXPECT_THAT(rotate(source->bucket(), target->bucket(), request_for(*source)),
                FailsWith(ErrorKind::ContractViolation,
                          "key-rotation target holds objects of another rotation: " + key.str()));
    EXPECT_FALSE(fixture_must(read_target_cells(*target->store())).head.has_value());
  }
}

TEST(KeyRotationTest, ALostHeadSwapVerifiesTheSameGenesisAndRefusesAnotherHead) {
  auto source = make_fixture({.revisions = 1, .pages = 3, .key = fixture_key(1)});
  {
    // Another run of the same rotation publishes first.
    auto target = scratch();
    auto hooked = std::make_shared<HookBucket>(target->bucket());
    // The inner rotation writes through the plain target bucket, so it does not come back into
    // this hook. The done flag, kept inside the mutable lambda, limits it to the first swap.
    hooked->before_head_swap = [&, done = false]() mutable {
      if (done) return;
      done = true;
      ASSERT_TRUE(rotate(source->bucket(), target->bucket(), request_for(*source)).has_value());
    };
    QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report,
                            rotate(source->bucket(), hooked, request_for(*source)));
    // The outer swap loses because the head is no longer absent. It then finds its own genesis
    // there and succeeds, with published false because the other run did the publishing.
    EXPECT_FALSE(report.published);
  }
  {
    // Another database claims the head.
    auto target = scratch();
    auto hooked = std::make_shared<HookBucket>(target->bucket());
    hooked->before_head_swap = [&, done = false]() mutable {
      if (done) return;
      done = true;
      const values::Head other{.revision = values::digest_of_bytes(base::as_bytes("other"))};
      // The head is claimed while the rotation still expects none, so its swap fails and the head
      // it then reads names a different revision.
      ASSERT_TRUE(target->store()->head_swap(std::nullopt, values::encode_head(other).value()).value());
    };
    EXPECT_THAT(rotate(source->bucket(), hooked, request_for(*source)),
                FailsWith(ErrorKind::ContractViolation,
                          "key-rotation target head was claimed concurrently"));
  }
}

TEST(KeyRotationTest, ADamagedPublishedGenesisFailsVerification) {
  // One source serves both cases because the damage is done to the target only.
  auto source = make_fixture({.revisions = 1, .pages = 2, .key = fixture_key(1)});
  struct Case {
    const char* name;
    std::function<void(storage::BucketStorageAdapter&, const KeyRotationReport&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"floor names another revision",
       [](auto& target, const KeyRotationReport&) {
         const values::Digest floor = values::digest_of_bytes(base::as_bytes("floor"));
         ASSERT_TRUE(target.floor_swap(std::nullopt, values::encode_floor(floor)).value());
       },
       "key-rotation target floor disagrees with its genesis"},
      {"head without its proof",
       [](auto& target, const KeyRotationReport& report) {
         // A swap needs the current head bytes as its expected value, so they are read first.
         const base::Bytes old_head = target.head_get().value();
         // The head still names the right genesis and lacks only the ancestry proof, so the check
         // of the revision passes and the proof check has to object.
         const values::Head bare{.revision = report.target_revision};
         ASSERT_TRUE(target.head_swap(old_head, values::encode_head(bare).value()).value());
       },
       "key-rotation target ancestry proof disagrees with its genesis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = scratch();
    QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report,
                            rotate(source->bucket(), target->bucket(), request_for(*source)));
    c.damage(*target->store(), report);
    // The first rotation published normally; it is the rerun, verifying what it finds, that must
    // report the damage as an integrity error.
    EXPECT_THAT(rotate(source->bucket(), target->bucket(), request_for(*source)),
                FailsWith(ErrorKind::Integrity, c.message));
  }
}

TEST(KeyRotationTest, DamagedOrForeignSourcesStopTheRotationWithoutAHead) {
  struct Case {
    const char* name;
    std::function<void(RemoteFixture&, KeyRotationRequest&)> damage;
    ErrorKind kind;
    std::string message;
  };
  // An altered piece and a wrong key share one error kind, so the message tells them apart: the
  // wrong key is caught by the identity in the revision record, the altered byte only when the
  // piece is opened.
  const std::vector<Case> cases = {
      {"a piece of the head is missing",
       [](RemoteFixture& f, KeyRotationRequest&) {
         fixture_must(f.delete_object(f.piece_keys(f.head_index()).back()));
       },
       ErrorKind::Integrity, "retained revision piece is missing"},
      {"a piece of the head is altered",
       [](RemoteFixture& f, KeyRotationRequest&) {
         fixture_must(f.flip_byte(f.piece_keys(f.head_index()).front(), 40));
       },
       ErrorKind::WrongKeyOrCorrupt, "piece authentication failed"},
      {"the source key is another key",
       [](RemoteFixture&, KeyRotationRequest& request) { request.source_key = fixture_key(4); },
       ErrorKind::WrongKeyOrCorrupt, "revision encryption key identity disagrees"},
      {"no source key for a sealed source",
       [](RemoteFixture&, KeyRotationRequest& request) { request.source_key.reset(); },
       ErrorKind::KeyRequired, "piece encryption key is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the first two damage the source itself.
    auto source = make_fixture({.revisions = 2, .pages = 20, .changed_pages = 20, .key = fixture_key(1)});
    auto target = scratch();
    KeyRotationRequest request = request_for(*source);
    // Runs after the request is built, so a case can change either the stored objects or the keys
    // the rotation is given.
    c.damage(*source, request);
    EXPECT_THAT(rotate(source->bucket(), target->bucket(), request),
                FailsWith(c.kind, c.message));
    // Only the head is checked, not the puts: good pieces may already have been copied when a bad
    // one is met, and without a head they are not published.
    EXPECT_FALSE(fixture_must(read_target_cells(*target->store())).head.has_value());
  }
}

}  // namespace
}  // namespace quorvel::exchange
