/*
 * Runs the reads of head snapshots and retained revisions against a fixture bucket, checking the
 * results and also how many bucket reads they cost. Tests damage the fixture or move its head and
 * floor cells, then read through a counting reader. Missing objects are the central case: a head
 * snapshot reads the head again to tell damage from a concurrent change, and a revision read turns
 * to retention to choose between Integrity and HistoryRetired. Content that is present but corrupt
 * is reported at once, without that second look.
 */
#include "exchange/retained_reads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exchange/cleaning_tenure.h"
#include "exchange/exchange_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::CellHookBucket;
using quorvel::testing::CellRead;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_key;
using quorvel::testing::IsOk;
using quorvel::testing::RemoteFixtureOptions;
using testing::counted_reader;
using testing::fixture_must;
using testing::make_fixture;
using testing::outside;

// The revision's objects are still in the bucket; a missing head alone yields success with an
// empty optional, not an error.
TEST(HeadSnapshotTest, EmptyBucketHasNoHead) {
  auto fixture = make_fixture({.revisions = 1});
  fixture_must(fixture->remove_head());
  auto counted = counted_reader(*fixture);
  QV_ASSERT_OK_AND_ASSIGN(auto snapshot, resolve_remote_head_snapshot(counted.reader));
  EXPECT_FALSE(snapshot.has_value());
}

// The fixture has three revisions, five pages and a floor, so a read that walked the history or
// fetched page by page would show up in the counts. The same numbers must hold with and without a
// key.
TEST(HeadSnapshotTest, CostsOneHeadReadOneRevisionOneManifestAndOneChunkBatch) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    RemoteFixtureOptions options{.revisions = 3, .pages = 5, .pieces_per_chunk = 2, .floor = 1};
    if (sealed) options.key = fixture_key(9);
    auto fixture = make_fixture(options);
    auto counted = counted_reader(*fixture);
    QV_ASSERT_OK_AND_ASSIGN(auto snapshot, resolve_remote_head_snapshot(counted.reader));
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->head, fixture->head());
    EXPECT_EQ(snapshot->head_bytes, fixture_must(fixture->bucket()->head_get()));
    EXPECT_EQ(*snapshot->snapshot->piece_digests, fixture->head_revision().piece_digests);

    const auto counts = counted.bucket->counts();
    EXPECT_EQ(counts.head_gets, 1u);
    // The head is read on its own: neither the floor nor the pair of cells is needed to resolve a
    // head snapshot.
    EXPECT_EQ(counts.floor_gets + counts.cell_pairs, 0u);
    EXPECT_EQ(counts.gets_of("revisions"), 1u);
    EXPECT_EQ(counts.gets_of("manifests"), 1u);
    ASSERT_EQ(counted.batches->batches(), 1u);
    // The one batch names as many chunks as the head revision has, and the next check finds the
    // same number of gets, so no chunk is fetched on the side.
    EXPECT_EQ(counted.batches->names()[0].size(), fixture->chunk_keys(fixture->head_index()).size());
    EXPECT_EQ(counts.gets_of("chunks"), fixture->chunk_keys(fixture->head_index()).size());
    EXPECT_EQ(counts.gets_of("proofs") + counts.gets_of("pieces"), 0u);
  }
}

// The head's state decides by itself: with a Cleaning head the call is refused after the cell read
// and object_gets stays at zero. The expected message is built from the full takeover time.
TEST(HeadSnapshotTest, CleaningTenureDefersBeforeAnyObjectRead) {
  auto fixture = make_fixture({.revisions = 2, .state = values::HeadState::Cleaning});
  auto counted = counted_reader(*fixture);
  EXPECT_THAT(resolve_remote_head_snapshot(counted.reader),
              FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kCleaningTenureTakeoverNanos)));
  EXPECT_EQ(counted.bucket->counts().object_gets(), 0u);
}

TEST(HeadSnapshotTest, MissingHeadObjectsAreDamageOnlyWhileTheHeadStays) {
  struct Case {
    const char* name;
    // Runs just before the second head read is served, and so decides what that read finds.
    std::function<void(quorvel::testing::RemoteFixture&)> on_second_head_read;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"head unchanged", [](auto&) {}, ErrorKind::Integrity, "remote head snapshot metadata is missing"},
      {"head swapped", [](auto& f) { fixture_must(f.set_head_to(0)); }, ErrorKind::SyncDeferred,
       "remote head changed while its snapshot was resolved"},
      {"head removed", [](auto& f) { fixture_must(f.remove_head()); }, ErrorKind::SyncDeferred,
       "remote head changed while its snapshot was resolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fixture = make_fixture({.revisions = 2});
    // Deleting the head's manifest makes the first attempt fail, which is what sends the resolver
    // back to the head.
    fixture_must(fixture->delete_object(fixture->manifest_key(fixture->head_index())));
    auto hooked = std::make_shared<CellHookBucket>(fixture->bucket());
    int head_reads = 0;
    // The counter is raised before the comparison: the first head read makes it 1 and passes
    // untouched, the second makes it 2 and triggers the change, and later ones would trigger
    // nothing.
    hooked->before = [&](CellRead read, std::uint64_t) {
      if (read == CellRead::Head && ++head_reads == 2) c.on_second_head_read(*fixture);
    };
    auto counted = counted_reader(*fixture, hooked);
    EXPECT_THAT(resolve_remote_head_snapshot(counted.reader), FailsWith(c.kind, c.message));
    // One read to start and one to confirm; a changed head is reported as deferred and not retried
    // within the call.
    EXPECT_EQ(counted.bucket->counts().head_gets, 2u);
  }
}

TEST(HeadSnapshotTest, OtherFailuresPassUnchanged) {
  auto fixture = make_fixture({.revisions = 2});
  // The manifest is present but altered, so this is not the missing-object case: the digest error
  // comes back as it is, and the head is read once.
  fixture_must(fixture->flip_byte(fixture->manifest_key(fixture->head_index()), 4));
  auto counted = counted_reader(*fixture);
  EXPECT_THAT(resolve_remote_head_snapshot(counted.reader),
              FailsWith(ErrorKind::Integrity, "content-addressed object digest disagrees with its name"));
  EXPECT_EQ(counted.bucket->counts().head_gets, 1u);

  auto failing = std::make_shared<testing::FailingBucket>(fixture->bucket());
  failing->failures.emplace("head_get", base::make_error(ErrorKind::StorageUnavailable, "offline"));
  auto offline = counted_reader(*fixture, failing);
  EXPECT_THAT(resolve_remote_head_snapshot(offline.reader),
              FailsWith(ErrorKind::StorageUnavailable, "offline"));

  const base::ByteView garbled_head = base::as_bytes(R"({"epoch":0})");
  fixture_must(fixture->set_head_bytes(garbled_head));
  auto garbled = counted_reader(*fixture);
  // The expected error comes from decoding the same bytes directly, so the test follows the
  // decoder's wording while the next check still pins the kind.
  const base::RuntimeError decoding =
      values::wire_error_to_runtime(values::decode_head(garbled_head).error());
  EXPECT_EQ(decoding.kind, ErrorKind::Integrity);
  EXPECT_THAT(resolve_remote_head_snapshot(garbled.reader), FailsWith(decoding.kind, decoding.message));
}

TEST(RetainedRevisionTest, RetainedCheckFindsOnlyRevisionsBetweenFloorAndHead) {
  auto fixture = make_fixture({.revisions = 4, .floor = 1});
  auto counted = counted_reader(*fixture);
  // Revision 2 lies between the floor at 1 and the head at 3; revision 0 lies below the floor.
  QV_ASSERT_OK_AND_ASSIGN(RetainedRevisionRef entry,
                          check_revision_retained(counted.reader, fixture->revision(2).digest));
  EXPECT_EQ(entry->revision, fixture->revision(2).record);
  EXPECT_THAT(check_revision_retained(counted.reader, fixture->revision(0).digest),
              FailsWith(ErrorKind::HistoryRetired, outside(fixture->revision(0).digest)));
  // The second check is a cache hit: the cells and nothing else.
  EXPECT_EQ(counted.bucket->counts().gets_of("proofs"), 1u);

  // With both cells gone nothing is retained any more. The revision was found a moment ago, so
  // this also shows that an earlier success does not outlive the cells.
  fixture_must(fixture->remove_floor());
  fixture_must(fixture->remove_head());
  EXPECT_THAT(check_revision_retained(counted.reader, fixture->revision(2).digest),
              FailsWith(ErrorKind::HistoryRetired, outside(fixture->revision(2).digest)));
}

TEST(RetainedRevisionTest, ExpiredRevisionsResolveWhileTheirObjectsExist) {
  auto fixture = make_fixture({.revisions = 4, .floor = 2});
  const auto& expired = fixture->revision(0);
  auto counted = counted_reader(*fixture);
  QV_ASSERT_OK_AND_ASSIGN(RevisionSnapshotRef snapshot,
                          resolve_retained_revision(counted.reader, expired.digest));
  EXPECT_EQ(*snapshot->piece_digests, expired.piece_digests);
  // The common path never resolves the retained history.
  EXPECT_EQ(counted.bucket->counts().cell_reads(), 0u);
  // The strict variant refuses the same revision although its objects can still be read: being
  // below the floor is enough.
  EXPECT_THAT(resolve_retained_revision_strict(counted.reader, expired.digest),
              FailsWith(ErrorKind::HistoryRetired, outside(expired.digest)));
  EXPECT_THAT(resolve_retained_revision_strict(counted.reader, fixture->revision(3).digest), IsOk());
}

// The same damage gets two answers. Revision 2 is the floor and still retained, so its missing
// manifest is an Integrity error; revision 0 is below the floor, where missing objects are
// expected, so it is HistoryRetired.
TEST(RetainedRevisionTest, MissingObjectsAreClassifiedByRetention) {
  auto fixture = make_fixture({.revisions = 4, .floor = 2});
  fixture_must(fixture->delete_object(fixture->manifest_key(0)));
  fixture_must(fixture->delete_object(fixture->manifest_key(2)));
  auto counted = counted_reader(*fixture);
  EXPECT_THAT(resolve_retained_revision(counted.reader, fixture->revision(2).digest),
              FailsWith(ErrorKind::Integrity, "retained revision snapshot metadata is missing"));
  EXPECT_THAT(resolve_retained_revision(counted.reader, fixture->revision(0).digest),
              FailsWith(ErrorKind::HistoryRetired, outside(fixture->revision(0).digest)));
  EXPECT_THAT(read_retained_revision_snapshot(counted.reader, fixture->revision(0).digest),
              FailsWith(ErrorKind::HistoryRetired, outside(fixture->revision(0).digest)));
}

TEST(RetainedRevisionTest, PageViewSharesThePageList) {
  auto fixture = make_fixture({.revisions = 2, .pages = 4});
  auto counted = counted_reader(*fixture);
  const auto& head = fixture->head_revision();
  QV_ASSERT_OK_AND_ASSIGN(RevisionSnapshotRef snapshot, resolve_retained_revision(counted.reader, head.digest));
  QV_ASSERT_OK_AND_ASSIGN(RetainedRevisionSnapshot view,
                          read_retained_revision_snapshot(counted.reader, head.digest));
  EXPECT_EQ(view.revision, head.digest);
  // Compared without dereferencing, unlike the lists in the tests above: both reads have to hand
  // out the same page list.
  EXPECT_EQ(view.piece_digests, snapshot->piece_digests);
  EXPECT_EQ(view.hot_pieces, head.record.hot_pieces());
}

}  // namespace
}  // namespace quorvel::exchange
