/*
 * Checks how pieces of a pinned revision are requested, read and opened, singly and in batches,
 * and how each failure is classified. Each test publishes revisions into a fixture, turns a
 * revision's snapshot into prepared requests, then reads through a counting reader and compares
 * the result with the fixture's own pages. A missing object is reported according to whether its
 * revision is still retained, so several tests delete or damage stored objects first. Tests that
 * assert read counts after preparing requests reset the counters in between, so that only the read
 * under test is counted.
 */
#include "exchange/piece_reads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "support/result_matchers.h"
#include "transfer/immutable_read_service.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_key;
using quorvel::testing::IsOk;
using quorvel::testing::RemoteFixture;
using quorvel::testing::RemoteFixtureOptions;
using testing::counted_reader;
using testing::fixture_must;
using testing::make_fixture;
using testing::outside;

RetainedRevisionSnapshot view_of(RemoteReader& reader, const values::Digest& revision) {
  return read_retained_revision_snapshot(reader, revision).value();
}

// Pairs each page index with the digest the fixture published for it, then has the whole list
// checked against that revision's snapshot. Indexes must be below the revision's page count,
// because the digest lookup is unchecked. Repeated indexes are kept, so {3, 0, 2, 0} asks for page
// 0 twice.
std::vector<PreparedPieceRequest> requests_for(RemoteReader& reader, const RemoteFixture& fixture,
                                               std::size_t revision,
                                               const std::vector<std::uint64_t>& pages) {
  const auto& published = fixture.revision(revision);
  std::vector<values::PieceRequest> pairs;
  for (std::uint64_t page : pages) pairs.push_back({page, published.piece_digests[page]});
  return prepare_piece_requests(view_of(reader, published.digest), pairs).value();
}

// The expected result of a batch: one entry per requested index, in request order and with
// repeats, to compare directly with what a batch read returns.
std::vector<base::Bytes> pages_of(const RemoteFixture& fixture, std::size_t revision,
                                  const std::vector<std::uint64_t>& pages) {
  std::vector<base::Bytes> out;
  for (std::uint64_t page : pages) out.push_back(fixture.revision(revision).pages[page]);
  return out;
}

TEST(PieceRequestTest, RequestsAreCheckedAgainstThePinnedRevision) {
  auto fixture = make_fixture({.revisions = 2, .pages = 3});
  auto counted = counted_reader(*fixture);
  const auto& head = fixture->head_revision();
  RetainedRevisionSnapshot view = view_of(counted.reader, head.digest);

  QV_ASSERT_OK_AND_ASSIGN(PreparedPieceRequest request,
                          prepare_single_piece_request(view, 2, head.piece_digests[2]));
  EXPECT_EQ(request.key.str(), "pieces/" + head.piece_digests[2].str());
  EXPECT_EQ(request.revision, head.digest);
  EXPECT_EQ(request.digest, head.piece_digests[2]);
  EXPECT_EQ(request.index, 2u);
  // The snapshot holds its digest list through a shared pointer, so this compares identity: the
  // request refers to the same list, not to an equal copy.
  EXPECT_EQ(request.pinned, view.piece_digests);

  // Three pages make 0 to 2 the valid indexes. The digest is a real one of this revision, so the
  // index alone causes the refusal.
  EXPECT_THAT(prepare_single_piece_request(view, 3, head.piece_digests[2]),
              FailsWith(ErrorKind::ContractViolation, "piece index is outside the pinned revision"));
  // Here the index is in range and the digest does belong to the revision, but to page 2. A digest
  // must match at its own index, not just appear somewhere in the list.
  EXPECT_THAT(prepare_single_piece_request(view, 1, head.piece_digests[2]),
              FailsWith(ErrorKind::ContractViolation, "piece digest disagrees with the pinned revision"));
}

TEST(PieceReadTest, ReadsPlainAndSealedPages) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    RemoteFixtureOptions options{.revisions = 3, .pages = 3};
    if (sealed) options.key = fixture_key(5);
    auto fixture = make_fixture(options);
    auto counted = counted_reader(*fixture);
    // Older revisions are read too, each through its own digest, so a page must come back as it
    // was in that revision and not as it is at the head.
    for (std::size_t revision = 0; revision < fixture->revision_count(); ++revision) {
      const auto& published = fixture->revision(revision);
      for (std::uint64_t page = 0; page < 3; ++page) {
        QV_ASSERT_OK_AND_ASSIGN(base::Bytes bytes,
                                read_retained_piece(counted.reader, published.digest, page,
                                                    published.piece_digests[page]));
        EXPECT_EQ(bytes, published.pages[page]);
      }
    }
    // Reading retained pages never needs the retained history.
    EXPECT_EQ(counted.bucket->counts().cell_reads(), 0u);
  }
}

TEST(PieceReadTest, MissingPieceIsDamageWhileItsRevisionIsRetained) {
  // The floor of 1 leaves revision 0 outside the retained history and revision 2 inside. Piece
  // keys are made from the digest alone, so a page equal in both revisions would be one object;
  // all pages change so that each deletion hits one revision.
  auto fixture = make_fixture({.revisions = 3, .pages = 2, .changed_pages = 2, .floor = 1});
  auto counted = counted_reader(*fixture);
  const auto& retained = fixture->revision(2);
  const auto& collected = fixture->revision(0);
  auto request = requests_for(counted.reader, *fixture, 2, {0}).front();
  fixture_must(fixture->delete_object(request.key));
  // Preparing a request for revision 0 still succeeds although it is below the floor: a retired
  // revision is noticed only once one of its pieces turns out to be missing.
  fixture_must(fixture->delete_object(requests_for(counted.reader, *fixture, 0, {0}).front().key));
  EXPECT_THAT(read_retained_piece(counted.reader, retained.digest, 0, retained.piece_digests[0]),
              FailsWith(ErrorKind::Integrity, "retained revision piece is missing"));
  EXPECT_THAT(read_retained_piece(counted.reader, collected.digest, 0, collected.piece_digests[0]),
              FailsWith(ErrorKind::HistoryRetired, outside(collected.digest)));

  // The parts the sparse reader chains itself.
  auto missing = read_and_open_piece(counted.reader.bucket(), counted.reader.key(), request);
  // The low-level read reports a plain Missing, since it does not consult the retained history.
  // The classification below turns that into the final verdict.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Missing);
  EXPECT_EQ(classify_missing_piece(counted.reader, request, missing.error()),
            base::make_error(ErrorKind::Integrity, "retained revision piece is missing"));
  // Any error other than Missing is refused as misuse rather than passed through, so callers must
  // test the kind before they classify.
  EXPECT_EQ(classify_missing_piece(counted.reader, request,
                                   base::make_error(ErrorKind::Integrity, "other")),
            base::make_error(ErrorKind::ContractViolation,
                             "missing-piece classification requires a Missing error"));
}

TEST(PieceReadTest, DamagedSealedEnvelopesAreRefused) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::optional<std::uint8_t> set_to;  // else the byte is flipped
    ErrorKind kind;
    std::string message;
  };
  // Each case damages one byte at a different offset. Flipping byte 0 turns version 2 into 3. The
  // flags byte is set to 4 instead, because changing its lowest bit would keep a value of 0 to 3
  // within that range.
  const std::vector<Case> cases = {
      // A format-2 chunk lists only version-2 envelopes: another version is damage.
      {"version byte", 0, std::nullopt, ErrorKind::WrongKeyOrCorrupt,
       " is damaged: its envelope version byte is 3 where its format-2 chunk requires 2"},
      {"flags above 3", 1, 4, ErrorKind::Integrity, "invalid piece envelope: unknown flags"},
      {"nonce", 2, std::nullopt, ErrorKind::WrongKeyOrCorrupt, "piece nonce or key is incorrect"},
      {"ciphertext", 40, std::nullopt, ErrorKind::WrongKeyOrCorrupt, "piece authentication failed"},
  };
  auto fixture = make_fixture({.revisions = 1, .pages = 1, .key = fixture_key(2)});
  const auto& revision = fixture->revision(0);
  const auto key = fixture->piece_keys(0).front();
  const base::Bytes original = fixture_must(fixture->read_object(key));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set_to) {
      fixture_must(fixture->set_byte(key, c.offset, *c.set_to));
    } else {
      fixture_must(fixture->flip_byte(key, c.offset));
    }
    auto counted = counted_reader(*fixture);
    // The version message starts with the piece's digest, which is known only once the fixture
    // exists, so the table holds just the rest of the text.
    const std::string message =
        c.offset == 0 ? "piece " + std::string(revision.piece_digests[0].text()) + c.message : c.message;
    EXPECT_THAT(read_retained_piece(counted.reader, revision.digest, 0, revision.piece_digests[0]),
                FailsWith(c.kind, message));
    // Puts the intact envelope back so that damage does not add up across cases. The check above
    // is an EXPECT, so this runs even when that check fails.
    fixture_must(fixture->write_object(key, original));
  }
  // The key of another remote opens nothing.
  auto other = counted_reader(*fixture, nullptr, std::optional<EncryptionKey>(fixture_key(3)));
  // The snapshot is built by hand from the fixture's digests, so nothing has to be read with the
  // wrong key beforehand and the mismatch shows only when the piece is opened. It gives the same
  // error as a damaged nonce.
  auto request = prepare_single_piece_request(
      RetainedRevisionSnapshot{revision.digest,
                               std::make_shared<const std::vector<values::Digest>>(revision.piece_digests),
                               {}},
      0, revision.piece_digests[0]);
  ASSERT_THAT(request, IsOk());
  EXPECT_THAT(read_and_open_piece(other.reader.bucket(), other.reader.key(), *request),
              FailsWith(ErrorKind::WrongKeyOrCorrupt, "piece nonce or key is incorrect"));
}

class PinnedBatchTest : public ::testing::Test {
 protected:
  // Must stay declared before the reader below, which is initialized from it. Revision 0 lies
  // below the floor and serves as the retired one.
  std::unique_ptr<RemoteFixture> fixture =
      make_fixture({.revisions = 3, .pages = 4, .changed_pages = 4, .key = fixture_key(4), .floor = 1});
  testing::CountedReader counted = counted_reader(*fixture);

  base::Result<std::vector<base::Bytes>> read_with_service(
      const std::vector<PreparedPieceRequest>& requests) {
    auto service = transfer::ImmutableReadService::create(3).value();
    // The executor is passed to the callback, so the batch has to be read inside it; the
    // callback's result becomes the result of the run.
    return service->run(counted.reader.bucket(), 8, [&](transfer::ImmutableReadExecutor& executor) {
      return read_pinned_revision_pieces(counted.reader, requests, executor);
    });
  }
};

TEST_F(PinnedBatchTest, ReadsOneRevisionsPagesInRequestOrder) {
  // Out of order and with page 0 twice: four results are expected, but only three objects fetched,
  // because the repeated piece is read once.
  const std::vector<std::uint64_t> pages = {3, 0, 2, 0};
  auto requests = requests_for(counted.reader, *fixture, 2, pages);
  counted.reset_counts();
  QV_ASSERT_OK_AND_ASSIGN(auto through_service, read_with_service(requests));
  EXPECT_EQ(through_service, pages_of(*fixture, 2, pages));
  EXPECT_EQ(counted.bucket->counts().gets_of("pieces"), 3u);

  QV_ASSERT_OK_AND_ASSIGN(auto through_reader,
                          read_pinned_revision_pieces_with_reader(counted.reader, requests));
  EXPECT_EQ(through_reader, pages_of(*fixture, 2, pages));
  // The counters were last reset before both reads, so a total of one also shows that the service
  // path does not go through the batch reader.
  EXPECT_EQ(counted.batches->batches(), 1u);
}

TEST_F(PinnedBatchTest, EmptyAndMixedBatchesReadNothing) {
  testing::ScriptedExecutor executor;
  // An empty answer would look right for an empty batch, so the results alone cannot show that the
  // executor was left alone. The batch count at the end of the test does.
  executor.answer = [](auto) -> base::Result<std::vector<base::Bytes>> { return std::vector<base::Bytes>(); };
  counted.reset_counts();
  QV_ASSERT_OK_AND_ASSIGN(auto none, read_pinned_revision_pieces(counted.reader, {}, executor));
  EXPECT_TRUE(none.empty());
  QV_ASSERT_OK_AND_ASSIGN(none, read_pinned_revision_pieces_with_reader(counted.reader, {}));
  EXPECT_TRUE(none.empty());

  // Both requests are valid on their own; only their different revisions make the batch
  // unacceptable.
  auto mixed = requests_for(counted.reader, *fixture, 2, {0});
  mixed.push_back(requests_for(counted.reader, *fixture, 1, {1}).front());
  counted.reset_counts();
  const auto refused = FailsWith(ErrorKind::ContractViolation,
                                 "one immutable batch must use one pinned revision");
  EXPECT_THAT(read_pinned_revision_pieces(counted.reader, mixed, executor), refused);
  EXPECT_THAT(read_pinned_revision_pieces_with_reader(counted.reader, mixed), refused);
  // This count is not touched by the resets above, so it covers the empty batch as well as the
  // mixed one.
  EXPECT_EQ(executor.batches, 0);
  EXPECT_EQ(counted.batches->batches(), 0u);
  EXPECT_EQ(counted.bucket->counts().object_gets(), 0u);
}

TEST_F(PinnedBatchTest, MissingPieceCostsOneRetainedCheckForTheBatch) {
  auto retained = requests_for(counted.reader, *fixture, 2, {0, 1});
  auto collected = requests_for(counted.reader, *fixture, 0, {0, 1});
  // One piece of each pair stays in place, so a single missing piece must fail the whole batch
  // instead of giving a partial result.
  fixture_must(fixture->delete_object(retained[1].key));
  fixture_must(fixture->delete_object(collected[0].key));

  // Drops the reads made while preparing. The head count is checked right after the first failing
  // batch, before the later reads can add to it.
  counted.reset_counts();
  EXPECT_THAT(read_with_service(retained),
              FailsWith(ErrorKind::Integrity, "retained revision piece is missing"));
  // One cold resolution of the retained history: the cells read before and after.
  EXPECT_EQ(counted.bucket->counts().head_gets, 2u);
  EXPECT_THAT(read_pinned_revision_pieces_with_reader(counted.reader, retained),
              FailsWith(ErrorKind::Integrity, "retained revision piece is missing"));
  EXPECT_THAT(read_with_service(collected),
              FailsWith(ErrorKind::HistoryRetired, outside(fixture->revision(0).digest)));
  EXPECT_THAT(read_pinned_revision_pieces_with_reader(counted.reader, collected),
              FailsWith(ErrorKind::HistoryRetired, outside(fixture->revision(0).digest)));
}

TEST_F(PinnedBatchTest, WrongResultCountsAreInternalFailures) {
  auto requests = requests_for(counted.reader, *fixture, 2, {0, 1});
  testing::ScriptedExecutor executor;
  executor.answer = [](auto) -> base::Result<std::vector<base::Bytes>> {
    // One result for two requests. The count has to be checked, or the caller would get a list
    // that no longer lines up with its requests.
    return std::vector<base::Bytes>(1);
  };
  EXPECT_THAT(read_pinned_revision_pieces(counted.reader, requests, executor),
              FailsWith(ErrorKind::InternalFailure, "immutable read service omitted a prepared result"));

  // Only the batch reader differs from the usual setup. The requests prepared through the other
  // reader can be reused, since they carry their own key, digest and pinned list.
  RemoteReader dropping = RemoteReader::with_batch_reader(
      fixture->bucket(), fixture->options().engine_profile, fixture->options().key,
      std::make_shared<testing::DroppingBatchReader>(std::make_shared<transfer::TransferPool>(2)));
  EXPECT_THAT(read_pinned_revision_pieces_with_reader(dropping, requests),
              FailsWith(ErrorKind::InternalFailure, "immutable batch reader omitted a prepared result"));

  // Other read errors pass unchanged, without a retained check.
  executor.answer = [](auto) -> base::Result<std::vector<base::Bytes>> {
    return base::fail(ErrorKind::Unavailable, "slow down");
  };
  counted.reset_counts();
  EXPECT_THAT(read_pinned_revision_pieces(counted.reader, requests, executor),
              FailsWith(ErrorKind::Unavailable, "slow down"));
  // A missing piece would have led to head reads here; an Unavailable error says nothing about
  // retention, so no cells are read for it.
  EXPECT_EQ(counted.bucket->counts().cell_reads(), 0u);
}

}  // namespace
}  // namespace quorvel::exchange
