// Snapshots of published histories end to end: every retained revision of a
// history, sealed or not, with one or several chunks per manifest, a chunk listed
// twice, a floor, and after the head moved on, resolves through the consumer reads
// (head snapshot, retained page view, single pages and page batches) to exactly the
// pages that were published, in order. Also the costs the exchange relies on when
// the bucket can read both cells in one step, and readers that share one cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "exchange/history_resolution.h"
#include "exchange/history_values.h"
#include "exchange/piece_reads.h"
#include "exchange/retained_reads.h"
#include "support/result_matchers.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::BucketCallCounts;
using quorvel::testing::CellHookBucket;
using quorvel::testing::CellMoves;
using quorvel::testing::CellPairBucket;
using quorvel::testing::CellPairMode;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_key;
using quorvel::testing::IsOk;
using quorvel::testing::RemoteFixture;
using quorvel::testing::RemoteFixtureOptions;
using quorvel::testing::RevisionShape;
using testing::counted_reader;
using testing::fixture_must;
using testing::make_fixture;
using testing::retained_digests;

// Every retained revision's page view lists its published page digests in order, and
// its pages read one by one and as one batch are the published plaintexts.
void expect_retained_revisions_resolve(const RemoteFixture& fixture, RemoteReader& reader) {
  for (std::size_t index : fixture.retained_indexes()) {
    const auto& published = fixture.revision(index);
    SCOPED_TRACE("revision " + std::to_string(index));
    QV_ASSERT_OK_AND_ASSIGN(RevisionSnapshotRef strict,
                            resolve_retained_revision_strict(reader, published.digest));
    EXPECT_EQ(*strict->piece_digests, published.piece_digests);
    QV_ASSERT_OK_AND_ASSIGN(RetainedRevisionSnapshot view,
                            read_retained_revision_snapshot(reader, published.digest));
    EXPECT_EQ(view.revision, published.digest);
    EXPECT_EQ(*view.piece_digests, published.piece_digests);
    EXPECT_EQ(view.hot_pieces, published.record.hot_pieces());

    std::vector<values::PieceRequest> pairs;
    for (std::size_t page = 0; page < published.pages.size(); ++page) {
      pairs.push_back({page, published.piece_digests[page]});
      QV_ASSERT_OK_AND_ASSIGN(
          base::Bytes bytes,
          read_retained_piece(reader, published.digest, page, published.piece_digests[page]));
      EXPECT_TRUE(bytes == published.pages[page]) << "page " << page;
    }
    QV_ASSERT_OK_AND_ASSIGN(auto requests, prepare_piece_requests(view, pairs));
    QV_ASSERT_OK_AND_ASSIGN(auto pages, read_pinned_revision_pieces_with_reader(reader, requests));
    EXPECT_TRUE(pages == published.pages);
  }
}

struct HistoryShape {
  const char* name;
  RemoteFixtureOptions options;
  // Applied after creation: later publications, a raised floor.
  void (*grow)(RemoteFixture&);
};

void no_growth(RemoteFixture&) {}

void repeat_a_chunk_and_move_on(RemoteFixture& fixture) {
  fixture_must(fixture.publish(RevisionShape{.repeat_first_chunk = true}));
  fixture_must(fixture.publish());
}

void publish_past_the_floor(RemoteFixture& fixture) {
  fixture_must(fixture.publish());
  fixture_must(fixture.publish());
  fixture_must(fixture.set_floor(3));
}

class RetainedSnapshotTest : public ::testing::TestWithParam<HistoryShape> {};

TEST_P(RetainedSnapshotTest, EveryRetainedRevisionResolvesToItsPublishedPages) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    RemoteFixtureOptions options = GetParam().options;
    if (sealed) options.key = fixture_key(5);
    auto fixture = make_fixture(options);
    GetParam().grow(*fixture);
    auto counted = counted_reader(*fixture);

    QV_ASSERT_OK_AND_ASSIGN(auto head, resolve_remote_head_snapshot(counted.reader));
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->head, fixture->head());
    EXPECT_EQ(*head->snapshot->piece_digests, fixture->head_revision().piece_digests);
    EXPECT_EQ(head->snapshot->revision->revision, fixture->head_revision().record);

    QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(counted.reader));
    EXPECT_EQ(testing::digests(resolved.history->revisions()), retained_digests(*fixture));

    expect_retained_revisions_resolve(*fixture, counted.reader);
    // A second reader of the same identity (the exchange builds its readers on one
    // cache) resolves the same revisions; its retained checks read only the cells.
    QV_ASSERT_OK_AND_ASSIGN(
        RemoteReader second,
        RemoteReader::with_cache(counted.reader.bucket_handle(), counted.reader.engine_profile(),
                                 counted.reader.key(), counted.batches,
                                 counted.reader.history_cache_handle()));
    counted.reset_counts();
    for (std::size_t index : fixture->retained_indexes()) {
      ASSERT_THAT(check_revision_retained(second, fixture->revision(index).digest), IsOk());
    }
    EXPECT_EQ(counted.bucket->counts().object_gets(), 0u);
    expect_retained_revisions_resolve(*fixture, second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Histories, RetainedSnapshotTest,
    ::testing::Values(
        HistoryShape{"three_revisions", {.revisions = 3}, no_growth},
        HistoryShape{"several_chunks_and_a_floor",
                     {.revisions = 4, .pages = 7, .changed_pages = 3, .pieces_per_chunk = 3, .floor = 1},
                     no_growth},
        HistoryShape{"chunk_listed_twice", {.revisions = 2, .pages = 3}, repeat_a_chunk_and_move_on},
        HistoryShape{"head_moved_past_the_floor", {.revisions = 3, .floor = 0}, publish_past_the_floor},
        HistoryShape{"without_proofs", {.revisions = 3, .proof = quorvel::testing::FixtureProof::None},
                     no_growth}),
    [](const auto& info) { return std::string(info.param.name); });

// With an adapter that reads both cells in one step, a cached history costs exactly
// one cell read and nothing else.
TEST(RemoteCellPairTest, CachedHistoryCostsOnePairRead) {
  auto fixture = make_fixture({.revisions = 3, .floor = 1});
  auto pair = std::make_shared<CellPairBucket>(fixture->bucket(), CellPairMode::Emulated);
  auto counted = counted_reader(*fixture, pair);
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory first, resolve_retained_history(counted.reader));
  counted.reset_counts();
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory again, resolve_retained_history(counted.reader));
  EXPECT_EQ(again.history, first.history);
  const BucketCallCounts counts = counted.bucket->counts();
  EXPECT_EQ(counts.cell_pairs, 1u);
  EXPECT_EQ(counts.head_gets + counts.floor_gets, 0u);
  EXPECT_EQ(counts.object_gets(), 0u);
  EXPECT_EQ(counted.batches->batches(), 0u);
}

// Moving cells are detected through pair reads as through separate ones: once gives
// a second resolution, every read gives up after the fourth.
TEST(RemoteCellPairTest, MovingCellsAreSeenThroughPairReads) {
  for (CellMoves moves : {CellMoves::Once, CellMoves::EveryRead}) {
    SCOPED_TRACE(moves == CellMoves::Once ? "once" : "every read");
    auto fixture = make_fixture({.revisions = 3});
    auto pair = std::make_shared<CellPairBucket>(fixture->bucket(), CellPairMode::Emulated);
    auto hooked = std::make_shared<CellHookBucket>(pair);
    hooked->after = quorvel::testing::bump_head_epoch_hook(*fixture, moves);
    auto counted = counted_reader(*fixture, hooked);
    auto resolved = resolve_retained_history(counted.reader);
    if (moves == CellMoves::Once) {
      ASSERT_THAT(resolved, IsOk());
      EXPECT_EQ(resolved->observation.head->epoch, 1u);
      EXPECT_EQ(testing::digests(resolved->history->revisions()), retained_digests(*fixture));
      EXPECT_EQ(counted.bucket->counts().cell_pairs, 3u);
    } else {
      const values::Head head = fixture->head();
      EXPECT_THAT(resolved, FailsWith(ErrorKind::Unavailable,
                                      "remote head kept moving while the retained history was read; the head "
                                      "last moved from epoch " + std::to_string(head.epoch - 2) + " to epoch " +
                                          std::to_string(head.epoch - 1) + " (revision " + std::string(head.revision.text()) +
                                          ")"));
      EXPECT_EQ(counted.bucket->counts().cell_pairs, 5u);
    }
    EXPECT_EQ(counted.bucket->counts().head_gets, 0u);
  }
}

}  // namespace
}  // namespace quorvel::exchange
