/*
 * Checks how the history between a remote head and its floor is rebuilt from the bucket. A
 * resolution reads the head and floor cells, answers from the cache if they match, and otherwise
 * loads the revisions through the head's ancestry proof or, without a usable one, by walking
 * parents. It then reads the cells again, and only a history whose cells stood still is installed.
 * The tests shape a fixture bucket, resolve through a reader and compare the outcome with the
 * fixture's own record. Read counts add up across calls, so they are reset before a second
 * resolution is measured.
 */
#include "exchange/history_resolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "exchange/history_values.h"
#include "support/result_matchers.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::CellHookBucket;
using quorvel::testing::CellRead;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_key;
using quorvel::testing::FixtureProof;
using quorvel::testing::IsOk;
using quorvel::testing::RemoteFixture;
using quorvel::testing::RemoteFixtureOptions;
using testing::counted_reader;
using testing::digests;
using testing::fixture_must;
using testing::make_fixture;
using testing::retained_digests;

// Gathers the transaction IDs of the fixture's retained revisions, the set that a resolved history
// has to report.
TransactionIdSet fixture_transaction_ids(const RemoteFixture& fixture) {
  TransactionIdSet ids;
  for (std::size_t index : fixture.retained_indexes()) {
    for (const auto& id : fixture.revision(index).record.transaction_ids()) ids.insert(id);
  }
  return ids;
}

// Runs once without and once with a key. counted_reader takes the key from the fixture's options,
// so the reader matches the stored objects in both rounds.
TEST(HistoryResolutionTest, ResolvesNewestFirstAndThenHitsTheCache) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    RemoteFixtureOptions options{.revisions = 3, .transactions = 2};
    if (sealed) options.key = fixture_key(3);
    auto fixture = make_fixture(options);
    auto counted = counted_reader(*fixture);

    QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(counted.reader));
    ASSERT_NE(resolved.history, nullptr);
    EXPECT_EQ(digests(resolved.history->revisions()), retained_digests(*fixture));
    EXPECT_EQ(resolved.history->transaction_ids(), fixture_transaction_ids(*fixture));
    EXPECT_EQ(resolved.observation.head, fixture->head());
    // The proof path: one proof get and one batch of the three revisions.
    auto counts = counted.bucket->counts();
    EXPECT_EQ(counts.gets_of("proofs"), 1u);
    EXPECT_EQ(counts.gets_of("revisions"), 3u);
    // This has to stop the test on failure, since the next line indexes the first batch.
    ASSERT_EQ(counted.batches->batches(), 1u);
    EXPECT_EQ(counted.batches->names()[0].size(), 3u);

    counted.reset_counts();
    const storage::BucketCounterSnapshot store_before = fixture->store()->counters();
    QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory again, resolve_retained_history(counted.reader));
    // Compares pointers: the second call hands out the same history object, not an equal one built
    // again.
    EXPECT_EQ(again.history, resolved.history);
    // The store's own counters agree: no object read, one cell read returning bytes
    // (the bucket has no floor).
    const storage::BucketCounterSnapshot store_after = fixture->store()->counters();
    EXPECT_EQ(store_after[storage::kBucketGets], store_before[storage::kBucketGets]);
    EXPECT_EQ(store_after[storage::kBucketCellReads], store_before[storage::kBucketCellReads] + 1);
    counts = counted.bucket->counts();
    EXPECT_EQ(counts.object_gets(), 0u);
    EXPECT_EQ(counts.head_gets, 1u);
    // The wrapper counts the floor read although no floor exists, while the store counts only the
    // head read that returned bytes. Hence two cell reads here beside the + 1 above.
    EXPECT_EQ(counts.floor_gets, 1u);
    EXPECT_EQ(counted.batches->batches(), 0u);

    // With the cells passed in, not even the cells are read.
    counted.reset_counts();
    ASSERT_THAT(resolve_retained_history(counted.reader, resolved.observation), IsOk());
    EXPECT_EQ(counted.bucket->counts().cell_reads(), 0u);
  }
}

// Five revisions have the indexes 0 to 4. With the floor at 2, revisions 2, 3 and 4 remain, the
// floor included, and the answer must be the same whether the proof is complete, absent or lacks
// the floor.
TEST(HistoryResolutionTest, StopsAtTheFloor) {
  for (FixtureProof proof : {FixtureProof::Retained, FixtureProof::None, FixtureProof::OmitFloor}) {
    SCOPED_TRACE(static_cast<int>(proof));
    // A proof that omits the floor is only written for the final head.
    auto fixture = make_fixture({.revisions = 5, .proof = proof, .floor = 2,
                                 .proof_per_revision = proof != FixtureProof::OmitFloor});
    auto counted = counted_reader(*fixture);
    QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(counted.reader));
    EXPECT_EQ(digests(resolved.history->revisions()), retained_digests(*fixture));
    EXPECT_EQ(resolved.history->revisions().size(), 3u);
    EXPECT_EQ(resolved.observation.floor, fixture->revision(2).digest);
  }
}

// Removing the head cell leaves nothing retained, whatever objects were published before. The call
// succeeds with a null history instead of failing.
TEST(HistoryResolutionTest, EmptyBucketHasNoHistoryAndIsCachedToo) {
  auto fixture = make_fixture({.revisions = 1});
  fixture_must(fixture->remove_head());
  auto counted = counted_reader(*fixture);
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(counted.reader));
  EXPECT_EQ(resolved.history, nullptr);
  EXPECT_FALSE(resolved.observation.head_bytes);
  auto lookup = counted.reader.history_cache().cached_history_for_observation(CellObservation{});
  ASSERT_TRUE(lookup);
  // A null history cannot tell a cached empty bucket from a miss, so the hit flag is what counts.
  EXPECT_TRUE(lookup->hit);

  // A floor changes the observation, so the cached empty answer no longer applies and the
  // contradiction between the cells is reported.
  fixture_must(fixture->set_floor(0));
  EXPECT_THAT(resolve_retained_history(counted.reader),
              FailsWith(ErrorKind::Integrity, "remote floor exists without a head"));
}

TEST(HistoryResolutionTest, ParentWalkServesHeadsWithoutUsableProof) {
  struct Case {
    const char* name;
    FixtureProof proof;
    std::function<void(RemoteFixture&)> damage;
  };
  // Each case withholds or spoils the proof and leaves all four revisions intact. A bad proof is
  // no error by itself: the walk has to deliver the full history.
  const std::vector<Case> cases = {
      {"no proof", FixtureProof::None, [](RemoteFixture&) {}},
      {"proof deleted", FixtureProof::Retained,
       [](RemoteFixture& f) { fixture_must(f.delete_object(*f.proof_key(f.head_index()))); }},
      {"proof byte flipped", FixtureProof::Retained,
       [](RemoteFixture& f) { fixture_must(f.flip_byte(*f.proof_key(f.head_index()), 20)); }},
      {"proof omits genesis", FixtureProof::OmitFloor, [](RemoteFixture&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fixture = make_fixture({.revisions = 4, .proof = c.proof,
                                 .proof_per_revision = c.proof != FixtureProof::OmitFloor});
    c.damage(*fixture);
    auto counted = counted_reader(*fixture);
    QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(counted.reader));
    EXPECT_EQ(digests(resolved.history->revisions()), retained_digests(*fixture));
    // The walk reads one revision per step.
    EXPECT_EQ(counted.bucket->counts().gets_of("revisions"), 4u);
  }
}

// The first call caches revisions 0 to 3. Two publications add 4 and 5, so the walk goes from 5 to
// 4 and then meets the cached 3.
TEST(HistoryResolutionTest, ParentWalkReusesThePreviousHistory) {
  auto fixture = make_fixture({.revisions = 4, .proof = FixtureProof::None});
  auto counted = counted_reader(*fixture);
  ASSERT_THAT(resolve_retained_history(counted.reader), IsOk());
  fixture_must(fixture->publish());
  fixture_must(fixture->publish());
  counted.reset_counts();
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(counted.reader));
  EXPECT_EQ(digests(resolved.history->revisions()), retained_digests(*fixture));
  // Only the two new revisions are read; the rest comes from the cached history.
  EXPECT_EQ(counted.bucket->counts().gets_of("revisions"), 2u);

  // A floor raised into the cached history: nothing at all to read.
  fixture_must(fixture->set_floor(3));
  counted.reset_counts();
  QV_ASSERT_OK_AND_ASSIGN(resolved, resolve_retained_history(counted.reader));
  EXPECT_EQ(digests(resolved.history->revisions()), retained_digests(*fixture));
  EXPECT_EQ(counted.bucket->counts().object_gets(), 0u);
}

// Each kind of damage runs with proofs and without, because both paths must report the same error
// kind and message. Falling back from the proof to the walk must not hide a fault or rename it.
TEST(HistoryResolutionTest, DamagedHistoryFailsOnBothPaths) {
  struct Case {
    const char* name;
    std::function<void(RemoteFixture&)> shape;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"repeated transaction ID",
       [](RemoteFixture& f) {
         // The new revision, index 3, carries one fresh ID and one of revision 0. No floor is set,
         // so both revisions are retained and the repeat counts.
         const std::string reused = f.revision(0).record.transaction_ids().front();
         fixture_must(f.publish({.transaction_ids = {"tx-fresh", reused}}));
       },
       ErrorKind::Integrity, "retained history repeats a transaction ID"},
      {"floor off the head's ancestry",
       [](RemoteFixture& f) {
         // The side revision gets index 3 and parent 0 while the head stays at 2. The head's
         // ancestry is 2, 1, 0, so the walk never meets this floor.
         const std::size_t side = fixture_must(f.publish({.parent = 0, .move_head = false}));
         fixture_must(f.set_floor(side));
       },
       ErrorKind::Integrity, "remote floor is not an ancestor of head"},
      {"revision object missing",
       [](RemoteFixture& f) { fixture_must(f.delete_object(f.revision_key(1))); },
       ErrorKind::Integrity, "retained revision ancestry is missing a revision object"},
      {"revision of another profile",
       [](RemoteFixture& f) {
         // Another publication goes on top, so the revision with the other profile is an ancestor
         // and the check cannot stop at the head.
         fixture_must(f.publish({.engine_profile = values::EngineProfile::RollbackV1}));
         fixture_must(f.publish());
       },
       ErrorKind::ContractViolation, "remote revision uses a different SQLite engine profile"},
      {"revision bytes damaged",
       [](RemoteFixture& f) { fixture_must(f.flip_byte(f.revision_key(1), 7)); },
       ErrorKind::Integrity, "content-addressed object digest disagrees with its name"},
  };
  for (const Case& c : cases) {
    for (FixtureProof proof : {FixtureProof::Retained, FixtureProof::None}) {
      SCOPED_TRACE(std::string(c.name) + (proof == FixtureProof::None ? ", walk" : ", proof"));
      auto fixture = make_fixture({.revisions = 3, .proof = proof});
      c.shape(*fixture);
      auto counted = counted_reader(*fixture);
      EXPECT_THAT(resolve_retained_history(counted.reader), FailsWith(c.kind, c.message));
      // Nothing was installed.
      EXPECT_EQ(counted.reader.history_cache().verified_observation().value(), std::nullopt);
    }
  }
}

TEST(HistoryResolutionTest, CycleThroughAuthenticatedRevisionsIsRefused) {
  auto fixture = make_fixture({.revisions = 1});
  auto [a, b] = fixture_must(fixture->cyclic_pair(0));
  auto counted = counted_reader(*fixture);
  // The pair can only come from the cache (no honest bucket can hold it): a history
  // verified on earlier cells that named the same head.
  auto x = make_retained_revision(a.digest, a.record);
  auto y = make_retained_revision(b.digest, b.record);
  std::vector<RetainedRevisionRef> pair = {x, y};
  // The 99 sets these cells apart from the head written below at epoch 0. The lookup therefore
  // gives no direct answer, and the cached pair only feeds the walk: x, then its parent y, then x
  // again.
  const CellObservation old_cells = testing::cells(x->digest, std::nullopt, 99);
  QV_ASSERT_OK_AND_ASSIGN(auto history,
                          retained_history_value(old_cells, pair, testing::ids_of(pair)));
  ASSERT_THAT(counted.reader.history_cache().install_verified_history(old_cells, history,
                                                                      {x->digest, y->digest}),
              IsOk());
  // The head names no proof, so the resolution has to follow parents, which is where the cycle
  // shows.
  fixture_must(fixture->set_head(values::Head{x->digest, 0, std::nullopt, values::HeadState::Open}));
  EXPECT_THAT(resolve_retained_history(counted.reader),
              FailsWith(ErrorKind::Integrity, "retained revision ancestry contains a cycle"));
}

// With cells that stand still, a missing revision is an integrity error. Here the cells differ
// after the failure, so the loss may come from a concurrent change and the resolution is tried
// again.
TEST(HistoryResolutionTest, MissingRevisionWhileCellsMoveIsRetried) {
  auto fixture = make_fixture({.revisions = 3});
  const auto victim = fixture->revision_key(1);
  const base::Bytes saved = fixture_must(fixture->read_object(victim));
  fixture_must(fixture->delete_object(victim));
  auto hooked = std::make_shared<CellHookBucket>(fixture->bucket());
  // Before the re-read of the head that follows the failed first resolution, the
  // writer restores the object and moves the head.
  int head_reads = 0;
  hooked->before = [&](CellRead read, std::uint64_t) {
    // Both actions are needed: the new epoch makes the second reading differ, which permits
    // another try, and the restored object lets that try succeed.
    if (read == CellRead::Head && ++head_reads == 2) {
      fixture_must(fixture->write_object(victim, saved));
      fixture_must(fixture->bump_head_epoch());
    }
  };
  auto counted = counted_reader(*fixture, hooked);
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(counted.reader));
  EXPECT_EQ(digests(resolved.history->revisions()), retained_digests(*fixture));
  EXPECT_EQ(resolved.observation.head, fixture->head());
  // Cells read three times: start, after the failure, after the success.
  EXPECT_EQ(counted.bucket->counts().head_gets, 3u);
}

TEST(HistoryResolutionTest, CellsThatMoveOnceGiveASecondResolution) {
  auto fixture = make_fixture({.revisions = 3});
  auto hooked = std::make_shared<CellHookBucket>(fixture->bucket());
  // The head moves right after the first head read.
  int head_reads = 0;
  // Read 1 sees epoch 0, and the head moves to 1 behind it. Read 2 sees 1, so the history is
  // resolved again; read 3 sees 1 once more and confirms it.
  hooked->after = [&](CellRead read, std::uint64_t) {
    if (read == CellRead::Head && ++head_reads == 1) fixture_must(fixture->bump_head_epoch());
  };
  auto counted = counted_reader(*fixture, hooked);
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(counted.reader));
  EXPECT_EQ(resolved.observation.head, fixture->head());
  EXPECT_EQ(resolved.observation.head->epoch, 1u);
  EXPECT_EQ(digests(resolved.history->revisions()), retained_digests(*fixture));
  EXPECT_EQ(counted.bucket->counts().head_gets, 3u);
  // What was installed is the stable second observation.
  auto lookup = counted.reader.history_cache().cached_history_for_observation(resolved.observation);
  ASSERT_TRUE(lookup);
  EXPECT_TRUE(lookup->hit);
}

TEST(HistoryResolutionTest, CellsThatNeverSettleAreGivenUpAfterFourResolutions) {
  auto fixture = make_fixture({.revisions = 3});
  auto hooked = std::make_shared<CellHookBucket>(fixture->bucket());
  hooked->after = [&](CellRead read, std::uint64_t) {
    if (read == CellRead::Head) fixture_must(fixture->bump_head_epoch());
  };
  auto counted = counted_reader(*fixture, hooked);
  auto resolved = resolve_retained_history(counted.reader);
  // The message says what moved: the last read saw the epoch before the final bump.
  const values::Head head = fixture->head();
  EXPECT_THAT(resolved, FailsWith(ErrorKind::Unavailable,
                                  "remote head kept moving while the retained history was read; the head last "
                                  "moved from epoch " + std::to_string(head.epoch - 2) + " to epoch " +
                                      std::to_string(head.epoch - 1) + " (revision " + std::string(head.revision.text()) + ")"));
  EXPECT_EQ(counted.bucket->counts().head_gets, 5u);
  // The objects were all readable, yet a history whose cells kept moving is not cached.
  EXPECT_EQ(counted.reader.history_cache().verified_observation().value(), std::nullopt);

  // The same with a missing revision: every failure meets moved cells.
  fixture_must(fixture->delete_object(fixture->revision_key(0)));
  counted.reset_counts();
  EXPECT_THAT(resolve_retained_history(counted.reader),
              FailsWith(ErrorKind::SyncDeferred, "remote retention changed during history resolution"));
  EXPECT_EQ(counted.bucket->counts().head_gets, 5u);
}

// The message of cells that never settle says what changed in the head's last move:
// a publication moves the revision at the same epoch, a tenure only the state.
TEST(HistoryResolutionTest, CellsThatNeverSettleNameWhatChangedInTheHead) {
  enum class Change { Revision, State };
  for (const Change change : {Change::Revision, Change::State}) {
    SCOPED_TRACE(change == Change::Revision ? "revision" : "state");
    auto fixture = make_fixture({.revisions = 3});
    const values::Head first = fixture->head();
    values::Head second = first;
    if (change == Change::Revision) {
      // Revision and proof change together, so the second head is consistent in itself and only
      // the movement can make the call fail.
      second.revision = fixture->revision(1).digest;
      second.ancestry_proof = fixture->revision(1).proof_digest;
    } else {
      second.state = values::HeadState::Cleaning;
    }
    // Every head read is followed by a swap between the two heads: odd reads see
    // the first, even reads the second.
    auto hooked = std::make_shared<CellHookBucket>(fixture->bucket());
    int head_reads = 0;
    // Each reading is compared with the one before it, so coming back to the first head two reads
    // later does not count as settled.
    hooked->after = [&](CellRead read, std::uint64_t) {
      if (read == CellRead::Head) fixture_must(fixture->set_head(++head_reads % 2 == 1 ? second : first));
    };
    auto counted = counted_reader(*fixture, hooked);
    auto resolved = resolve_retained_history(counted.reader);
    // Which head was read last depends on the number of reads, so the expected text below holds
    // only for exactly five.
    ASSERT_EQ(counted.bucket->counts().head_gets, 5u);
    // The last two readings: the fourth (second head), then the fifth (first head).
    const std::string epoch = " at epoch " + std::to_string(first.epoch);
    // The two texts start at different points: the revision text begins at "from" and gets its
    // lead-in inside the matcher, while the state text brings its own.
    const std::string moved =
        change == Change::Revision
            ? "from revision " + second.revision.str() + " to revision " + first.revision.str() + epoch
            : "; the head last changed from cleaning to open" + epoch + " (revision " + first.revision.str() + ")";
    EXPECT_THAT(resolved, FailsWith(ErrorKind::Unavailable,
                                    "remote head kept moving while the retained history was read" +
                                        (change == Change::Revision ? "; the head last moved " + moved : moved)));
  }
}

TEST(HistoryResolutionTest, ErrorsOutsideTheFallbackKindsEndTheCall) {
  auto fixture = make_fixture({.revisions = 3});
  auto failing = std::make_shared<testing::FailingBucket>(fixture->bucket());
  // Unavailable says nothing about the proof's content, so the call ends at once: no walk, no
  // revision read and no second look at the cells. A deleted or damaged proof would lead to the
  // walk instead.
  failing->failures.emplace("get:" + fixture->proof_key(fixture->head_index())->str(),
                            base::make_error(ErrorKind::Unavailable, "throttled"));
  auto counted = counted_reader(*fixture, failing);
  EXPECT_THAT(resolve_retained_history(counted.reader), FailsWith(ErrorKind::Unavailable, "throttled"));
  EXPECT_EQ(counted.bucket->counts().gets_of("revisions"), 0u);
  EXPECT_EQ(counted.bucket->counts().head_gets, 1u);

  // A batch reader that drops a revision is a fault of its own, not damage.
  RemoteReader dropping = RemoteReader::with_batch_reader(
      fixture->bucket(), fixture->options().engine_profile, std::nullopt,
      std::make_shared<testing::DroppingBatchReader>(std::make_shared<transfer::TransferPool>(2)));
  EXPECT_THAT(resolve_retained_history(dropping),
              FailsWith(ErrorKind::InternalFailure,
                        "immutable batch reader omitted a prepared revision header"));
}

TEST(HistoryResolutionTest, PublishedRevisionExtendsTheCacheWithoutAnotherResolution) {
  auto fixture = make_fixture({.revisions = 3, .floor = 1});
  auto counted = counted_reader(*fixture);
  // With the floor at 1, the history cached here holds revisions 1 and 2.
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory before, resolve_retained_history(counted.reader));

  // A publisher uploads its revision and proof, then swaps the head.
  const std::size_t index = fixture_must(fixture->publish({.move_head = false}));
  const auto& published = fixture->revision(index);
  fixture_must(fixture->set_head_to(index));
  const values::Head next = fixture->head();
  // Derives the new cells from the old observation and the swapped head, so the publisher need not
  // read them back.
  QV_ASSERT_OK_AND_ASSIGN(CellObservation replacement, observation_after_head_swap(before.observation, next));
  // The publisher passes in the record and digest it already has, so no object is fetched. The
  // extension returned may be absent, hence the check before it is handed to the cache in a
  // separate call.
  QV_ASSERT_OK_AND_ASSIGN(auto extension,
                          install_published_revision(counted.reader.history_cache(), before.observation,
                                                     replacement, published.record, published.digest));
  ASSERT_TRUE(extension.has_value());
  ASSERT_THAT(counted.reader.history_cache().install_retained_extension(extension), IsOk());

  counted.reset_counts();
  // The cells now read match the derived replacement, so the lookup hits and returns the
  // extension's own history object, which holds revisions 1, 2 and 3.
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory after, resolve_retained_history(counted.reader));
  EXPECT_EQ(after.history, extension->history);
  EXPECT_EQ(digests(after.history->revisions()), retained_digests(*fixture));
  EXPECT_EQ(counted.bucket->counts().object_gets(), 0u);
}

}  // namespace
}  // namespace quorvel::exchange
