/*
 * Checks how a bucket collection chooses a floor, deletes what the kept revisions do not reach and
 * hands the head cell back. Fixtures publish revisions into a bucket; a reader over that bucket,
 * sometimes wrapped to move cells, lie or inject faults, is passed to collect_bucket, and the
 * cells and object keys left behind are compared with snapshots taken beforehand. The protocol
 * under test runs in order: a stable read of the cells, a swap that puts the head in Cleaning,
 * reads of the retained history, a floor swap, deletion in batches, and a swap back to Open with
 * the epoch raised by one. Most outcomes live in one table of cases; counts of reads and swaps,
 * omitted batch results and a race between two collectors have tests of their own.
 */
#include "exchange/collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <variant>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "exchange/history_resolution.h"
#include "support/remote_collection_faults.h"
#include "support/result_matchers.h"
#include "transfer/transfer_pool.h"
#include "values/bucket_keys.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::CellHookBucket;
using quorvel::testing::CellMoves;
using quorvel::testing::CountdownFaultBucket;
using quorvel::testing::CountdownFaults;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_key;
using quorvel::testing::FixtureProof;
using quorvel::testing::IsOk;
using quorvel::testing::OperationHookBucket;
using quorvel::testing::RemoteFixture;
using quorvel::testing::RemoteFixtureOptions;
using quorvel::testing::RevisionShape;
using testing::counted_reader;
using testing::DroppingBatchReader;
using testing::fixture_must;
using testing::make_fixture;

using KeySet = std::set<std::string>;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into unnamed
// namespaces. That is why the unnamed namespace closes before this function and opens again after
// it; moved inside, failed report comparisons would no longer use it.
void PrintTo(const CollectionReport& report, std::ostream* out) {
  // Eight characters keep a failure message readable. Equality still compares whole digests, so
  // two reports can differ and yet print the same here.
  auto digest = [](const std::optional<values::Digest>& d) {
    return d ? d->str().substr(0, 8) : std::string("none");
  };
  *out << "{floor_before " << digest(report.floor_before) << ", floor_after "
       << digest(report.floor_after) << ", head_epoch " << report.head_epoch << ", retained "
       << report.retained_objects << ", deleted " << report.deleted_objects << ", deferred "
       << report.deferred << "}";
}

namespace {

// Every object key in the fixture's bucket now.
KeySet bucket_keys(const RemoteFixture& fixture) {
  // Takes the keys from the fixture's store and not through the wrapped bucket a case hands to the
  // collector, so taking a snapshot uses up none of that wrapper's faults or lies. The sorted set
  // also serves the std::includes check in the Cases test.
  KeySet keys;
  for (values::BucketObjectKind kind : values::kBucketObjectKinds) {
    auto prefix = values::parse_bucket_key_prefix(values::bucket_object_prefix(kind));
    auto listed = fixture_must(fixture.store()->list(*prefix));
    for (const auto& key : listed) keys.insert(key.str());
  }
  return keys;
}

// The keys revisions `indexes` reach, plus the head's proof (a collection keeps
// exactly these).
KeySet reachable_keys(const RemoteFixture& fixture, const std::vector<std::size_t>& indexes) {
  // Revisions may share chunks and pieces. The set counts a shared key once, so its size can be
  // compared directly with retained_objects.
  KeySet keys;
  for (std::size_t index : indexes) {
    keys.insert(fixture.revision_key(index).str());
    keys.insert(fixture.manifest_key(index).str());
    for (const auto& key : fixture.chunk_keys(index)) keys.insert(key.str());
    for (const auto& key : fixture.piece_keys(index)) keys.insert(key.str());
  }
  // The proof key comes from the head record, not from a listing, so it is in the result even when
  // the proof object has been deleted. A head that names no proof adds nothing.
  if (fixture.head().ancestry_proof) {
    keys.insert(values::bucket_object_key(values::BucketObjectKind::AncestryProof,
                                          *fixture.head().ancestry_proof)
                    .str());
  }
  return keys;
}

// Decodes what the head cell holds now, which differs from fixture.head() once a collector or
// rewrite_head has written the cell. A head must be present: fixture_must does not accept a failed
// read.
values::Head current_head(const RemoteFixture& fixture) {
  base::Bytes bytes = fixture_must(fixture.store()->head_get());
  return fixture_must(values::wire_to_runtime(values::decode_head(bytes)));
}

// A failed floor read becomes nullopt, which stands for "no floor" in the comparisons. Bytes that
// are present but do not decode are not folded into nullopt; they go to fixture_must.
std::optional<values::Digest> current_floor(const RemoteFixture& fixture) {
  auto bytes = fixture.store()->floor_get();
  if (!bytes) return std::nullopt;
  return fixture_must(values::wire_to_runtime(values::decode_floor(*bytes)));
}

// Raw bytes show more than a decoded head does: if they are equal before and after, the cell's
// content is the same down to its encoding. Without a head the result is nullopt, so two absent
// heads also compare equal.
std::optional<base::Bytes> head_bytes(const RemoteFixture& fixture) {
  auto bytes = fixture.store()->head_get();
  if (!bytes) return std::nullopt;
  return *bytes;
}

// The same head the fixture wrote, in another state and epoch, written raw.
void rewrite_head(RemoteFixture& fixture, values::HeadState state, std::uint64_t epoch) {
  // Starting from the fixture's head keeps the revision and the proof, so only state and epoch
  // differ. The write takes no expected bytes, which lets a hook use it to move the head under a
  // running collector whose next swap then finds other bytes than it expects.
  values::Head head = fixture.head();
  head.state = state;
  head.epoch = epoch;
  base::Bytes bytes = fixture_must(values::wire_to_runtime(values::encode_head(head)));
  fixture_must(fixture.set_head_bytes(bytes));
}

base::Result<CollectionReport> collect(RemoteFixture& fixture, std::uint64_t keep_last,
                                       bool recover = false,
                                       std::shared_ptr<storage::BucketStorageAdapter> bucket = nullptr) {
  // Each call builds its own reader, so a second collection in the same test starts again from the
  // cells. A null bucket leaves the collector on the fixture's own.
  auto counted = counted_reader(fixture, std::move(bucket));
  return collect_bucket(counted.reader, keep_last, recover);
}

// --- the retention decision ----------------------------------------------------

TEST(RetentionDecisionTest, CollectsFromTheHighWatermark) {
  // The threshold is inclusive: with collect_at 5, a count of 4 gives no collection and 5 gives
  // one. The count does not influence how many revisions are kept; 900 still keeps 2.
  struct Case {
    RetentionPolicy policy;
    std::uint64_t count;
    std::optional<std::uint64_t> keep_last;  // nullopt: no collection
  };
  const Case cases[] = {
      {{.keep_last = 2, .collect_at = 5}, 0, std::nullopt},
      {{.keep_last = 2, .collect_at = 5}, 4, std::nullopt},
      {{.keep_last = 2, .collect_at = 5}, 5, 2},
      {{.keep_last = 2, .collect_at = 5}, 900, 2},
      {{.keep_last = 0, .collect_at = 5}, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    QV_ASSERT_OK_AND_ASSIGN(RetentionDecision decision, decide(c.policy, c.count));
    if (c.keep_last) {
      ASSERT_TRUE(std::holds_alternative<CollectKeepLast>(decision));
      EXPECT_EQ(std::get<CollectKeepLast>(decision).keep_last, *c.keep_last);
    } else {
      EXPECT_TRUE(std::holds_alternative<NoCollection>(decision));
    }
  }
  // A zero keep_last is refused only once a collection is due. The same policy with a count of 4
  // is accepted in the table above as no collection, so a policy is not validated up front.
  EXPECT_THAT(decide({.keep_last = 0, .collect_at = 5}, 5),
              FailsWith(ErrorKind::ContractViolation, "collection keep_last must be positive"));
}

// --- reopening the head -----------------------------------------------------------

TEST(ReopenHeadTest, RaisesTheEpochAndRefusesAnExhaustedOne) {
  auto fixture = make_fixture({.revisions = 1});
  rewrite_head(*fixture, values::HeadState::Cleaning, 7);
  // The swap compares whole cell contents, so these exact bytes are what a reopen has to present
  // as its expectation.
  base::Bytes cleaning = *head_bytes(*fixture);
  values::Head head = current_head(*fixture);

  // A stale expectation does not swap, but still names the epoch it would have set.
  base::Bytes stale = cleaning;
  // One flipped bit is enough to make the expectation differ from the cell. The bytes serve only
  // for that comparison; the new epoch, 7 + 1 = 8, is worked out from the decoded head passed next
  // to them.
  stale.back() ^= 1;
  QV_ASSERT_OK_AND_ASSIGN(ReopenResult lost, reopen_head(*fixture->store(), stale, head));
  EXPECT_EQ(lost, (ReopenResult{.swapped = false, .new_epoch = 8}));
  EXPECT_EQ(head_bytes(*fixture), cleaning);

  // The lost attempt left the cell at epoch 7, so the same head with the true bytes swaps and
  // again yields 8, not 9.
  QV_ASSERT_OK_AND_ASSIGN(ReopenResult won, reopen_head(*fixture->store(), cleaning, head));
  EXPECT_EQ(won, (ReopenResult{.swapped = true, .new_epoch = 8}));
  values::Head reopened = current_head(*fixture);
  EXPECT_EQ(reopened.state, values::HeadState::Open);
  EXPECT_EQ(reopened.epoch, 8u);
  // A reopen changes state and epoch only. Losing the revision or the proof here would lose the
  // published history along with the tenure.
  EXPECT_EQ(reopened.revision, head.revision);
  EXPECT_EQ(reopened.ancestry_proof, head.ancestry_proof);

  // The last epoch the head record can hold cannot be raised: nothing is written.
  rewrite_head(*fixture, values::HeadState::Cleaning, kMaxHeadEpoch);
  base::Bytes exhausted = *head_bytes(*fixture);
  EXPECT_THAT(reopen_head(*fixture->store(), exhausted, current_head(*fixture)),
              FailsWith(ErrorKind::Integrity, "head epoch is exhausted"));
  EXPECT_EQ(head_bytes(*fixture), exhausted);
}

// --- collections ------------------------------------------------------------------

TEST(CollectBucketTest, FourPublicationsKeepingTwoFloorAtTheThird) {
  // Indexes run from 0, so of revisions 0 to 3 keeping two means 3 and 2, and the floor lands on
  // index 2, the third publication.
  auto fixture = make_fixture(
      {.revisions = 4, .pages = 4, .changed_pages = 1, .key = fixture_key(5)});
  // The snapshot has to precede the collection, because the expected number of deletions is the
  // size of this set minus the size of the kept one.
  const KeySet before = bucket_keys(*fixture);
  const KeySet kept = reachable_keys(*fixture, {3, 2});

  QV_ASSERT_OK_AND_ASSIGN(CollectionReport report, collect(*fixture, 2));
  // The fixture's head starts at epoch 0. The claim leaves the epoch alone and the reopen raises
  // it, so a full collection ends at 1.
  EXPECT_EQ(report, (CollectionReport{.floor_before = std::nullopt,
                                      .floor_after = fixture->revision(2).digest,
                                      .head_epoch = 1,
                                      .retained_objects = kept.size(),
                                      .deleted_objects = before.size() - kept.size(),
                                      .deferred = false}));
  EXPECT_EQ(bucket_keys(*fixture), kept);
  EXPECT_EQ(current_floor(*fixture), fixture->revision(2).digest);
  values::Head head = current_head(*fixture);
  EXPECT_EQ(head.state, values::HeadState::Open);
  EXPECT_EQ(head.epoch, 1u);
  EXPECT_EQ(head.revision, fixture->revision(3).digest);

  // The head's proof stays, every other proof went.
  for (std::size_t index = 0; index < 4; ++index) {
    const auto key = fixture->proof_key(index);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(bucket_keys(*fixture).contains(key->str()), index == 3) << index;
  }

  // What is left is a history the readers resolve: head, then the floor.
  auto counted = counted_reader(*fixture);
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(counted.reader));
  ASSERT_NE(resolved.history, nullptr);
  ASSERT_EQ(resolved.history->revisions().size(), 2u);
  EXPECT_EQ(resolved.history->revisions()[1]->digest, fixture->revision(2).digest);
  for (std::size_t index : {2u, 3u}) {
    EXPECT_THAT(resolve_revision_snapshot(counted.reader, fixture->revision(index).digest), IsOk());
  }

  // A second collection finds nothing more to delete.
  QV_ASSERT_OK_AND_ASSIGN(CollectionReport again, collect(*fixture, 2));
  // A collection with nothing to delete still claims and reopens the head, so the epoch goes from
  // 1 to 2 while the floor stays where the first run put it.
  EXPECT_EQ(again.deleted_objects, 0u);
  EXPECT_EQ(again.floor_before, fixture->revision(2).digest);
  EXPECT_EQ(again.head_epoch, 2u);
  EXPECT_FALSE(again.deferred);
}

TEST(CollectBucketTest, KeepLastZeroIsRefusedBeforeAnyRead) {
  auto fixture = make_fixture({.revisions = 2});
  auto counted = counted_reader(*fixture);
  // The argument is checked ahead of the cells: no head or floor read is counted, and so no claim
  // can have been made that would need undoing.
  EXPECT_THAT(collect_bucket(counted.reader, 0, false),
              FailsWith(ErrorKind::ContractViolation, "keep_last must be positive"));
  EXPECT_EQ(counted.bucket->counts().cell_reads(), 0u);
}


// One collection over a prepared fixture: what it reports (or fails with), what
// the cells hold afterwards and which objects survive.
struct CollectCase {
  // The optional expectations default to "unchanged". A case that sets none of head_after,
  // floor_after, survivors and partial_deletion asserts that the head bytes, the floor and the
  // object keys are the same after the collection as before it.
  std::string name;
  RemoteFixtureOptions options;
  std::uint64_t keep_last = 2;
  // With recover set, a head found in Cleaning is taken for an abandoned tenure and reopened.
  // Without it, such a head is left alone and the run is deferred.
  bool recover = false;
  // Changes the fixture after it was published.
  std::function<void(RemoteFixture&)> prepare = nullptr;
  // Wraps the fixture's store for the collector (nullptr: the store itself).
  std::function<std::shared_ptr<storage::BucketStorageAdapter>(RemoteFixture&)> wrap = nullptr;
  // The expected report, given the fixture and the keys before the collection.
  std::function<CollectionReport(const RemoteFixture&, const KeySet&)> report = nullptr;
  // A case without an error must set report, since the test then calls it unconditionally. When
  // error is set, report is ignored.
  std::optional<std::pair<ErrorKind, std::string>> error;  // instead of a report
  // The head afterwards (state, epoch); nullopt: the head bytes did not change.
  std::optional<std::pair<values::HeadState, std::uint64_t>> head_after;
  // The floor afterwards, as a revision index; nullopt: unchanged.
  std::optional<std::size_t> floor_after;
  // The revisions whose objects (plus the head's proof) are exactly what survives;
  // nullopt: nothing was deleted (unless partial_deletion).
  std::optional<std::vector<std::size_t>> survivors;
  // Consulted only when survivors is absent. The check looks for the objects of revision index 2,
  // so a case that sets this needs its head at that index, that is, three revisions.
  bool partial_deletion = false;  // some unreachable objects went, the rest stayed
};

// Builds the report of a run that moved no floor and counted no objects: both floors are the
// fixture's own and the object counts keep their defaults. The epoch parameter is for runs that
// saw or wrote another epoch than the fixture's head, such as a recovery from 2 to 3.
CollectionReport untouched(const RemoteFixture& fixture, bool deferred,
                           std::optional<std::uint64_t> epoch = std::nullopt) {
  std::optional<values::Digest> floor;
  if (fixture.floor_index()) floor = fixture.revision(*fixture.floor_index()).digest;
  return CollectionReport{.floor_before = floor,
                          .floor_after = floor,
                          .head_epoch = epoch.value_or(fixture.head().epoch),
                          .deferred = deferred};
}


// What a host's head read answers in place of the head it holds.
enum class HeadLie { Stale, Missing, Garbled };

// A bucket whose head reads lie once the collector's cleaning claim went through:
// after `honest_reads` true reads, the next `lies` reads answer the head from before
// the claim, "missing" or garbled bytes. Swaps stay atomic and truthful, unless
// `fail_swaps` makes every swap after the claim fail. A host owes atomic swaps and
// immutable objects, not fresh reads, so every answer here is one a host may give.
class LyingHeadBucket final : public quorvel::testing::ForwardingBucket {
 public:
  // Both read budgets count from the claim onwards. With honest_reads 2 and lies 1000, the first
  // two head reads after the claim are true and the third is the first lie; with lies 1 and no
  // honest reads, only the first read after the claim is false.
  LyingHeadBucket(std::shared_ptr<storage::BucketStorageAdapter> target, HeadLie lie,
                  int lies, int honest_reads = 0, bool fail_swaps = false)
      : ForwardingBucket(std::move(target)),
        lie_(lie),
        lies_(lies),
        honest_reads_(honest_reads),
        fail_swaps_(fail_swaps) {}

  base::Result<base::Bytes> head_get() override {
    // The lock is held across the forwarded call here and in head_swap. Otherwise a read could
    // fall between the claim reaching the target and before_claim_ being set, and be answered
    // truthfully outside the honest budget.
    std::lock_guard<std::mutex> lock(mutex_);
    // The order of the tests matters. Short-circuiting keeps reads made before the claim from
    // spending honest_reads_, and lies_ is spent only on a read that gets past all three
    // conditions.
    if (!before_claim_ || honest_reads_-- > 0 || lies_ <= 0) return target().head_get();
    --lies_;
    switch (lie_) {
      case HeadLie::Stale: return *before_claim_;
      case HeadLie::Missing: return base::fail(ErrorKind::Missing, "head cell is missing");
      case HeadLie::Garbled: return base::to_bytes("{\"garbled");
    }
    // Each enumerator returns inside the switch, so this is reached only for a value outside the
    // enum.
    return target().head_get();
  }
  base::Result<bool> head_swap(std::optional<base::ByteView> expected,
                               base::ByteView new_bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before forwarding, so the cell stays as the claim left it. The claim itself gets
    // through because before_claim_ is still empty at that point.
    if (before_claim_ && fail_swaps_) {
      return base::fail(ErrorKind::Unavailable, "injected head swap fault");
    }
    auto swapped = target().head_swap(expected, new_bytes);
    // The first swap that both succeeds and names an expected value is taken to be the claim.
    // Since it matched, the expected bytes are what the cell held just before, which is the stale
    // answer head_get needs. A lost or failed swap records nothing.
    if (swapped && *swapped && !before_claim_ && expected) {
      // A ByteView does not own its bytes, so they are copied to outlive the caller's buffer.
      before_claim_ = base::Bytes(expected->begin(), expected->end());
    }
    return swapped;
  }

 private:
  const HeadLie lie_;
  std::mutex mutex_;
  int lies_;                                 // guarded by mutex_
  int honest_reads_;                         // guarded by mutex_
  const bool fail_swaps_;
  std::optional<base::Bytes> before_claim_;  // guarded by mutex_; set by the claim
};

std::shared_ptr<storage::BucketStorageAdapter> lying_head(RemoteFixture& f, HeadLie lie,
                                                          int lies, int honest_reads = 0,
                                                          bool fail_swaps = false) {
  return std::make_shared<LyingHeadBucket>(f.bucket(), lie, lies, honest_reads, fail_swaps);
}

const char* lie_name(HeadLie lie) {
  switch (lie) {
    case HeadLie::Stale: return "stale";
    case HeadLie::Missing: return "missing";
    case HeadLie::Garbled: return "garbled";
  }
  return "?";
}

// The lambdas run later, after this function has returned, so they capture loop variables by
// value. A hook may hold the fixture by reference because the Cases test keeps it alive until that
// case's checks are done. Revision indexes start at 0: with .revisions = 3 the head is index 2.
std::vector<CollectCase> collect_cases() {
  std::vector<CollectCase> cases;
  const auto open = values::HeadState::Open;
  const auto cleaning = values::HeadState::Cleaning;
  // Without a head there is nothing to claim. The default report means not deferred, and the two
  // published revisions' objects must still be there, as nothing can tell which of them are
  // abandoned.
  cases.push_back({
      .name = "empty bucket",
      .options = {.revisions = 2},
      .prepare = [](RemoteFixture& f) { fixture_must(f.remove_head()); },
      .report = [](const RemoteFixture&, const KeySet&) { return CollectionReport{}; },
  });
  // The state is still Open at the end because no claim was made: no two observations agreed, so
  // the collector gave up after the fifth and deferred. That observation's second raise takes the
  // epoch from 9 to 10.
  cases.push_back({
      .name = "cells move on every read",
      .options = {.revisions = 3},
      .wrap =
          [](RemoteFixture& f) {
            auto hooked = std::make_shared<CellHookBucket>(f.bucket());
            hooked->after = quorvel::testing::bump_head_epoch_hook(f, CellMoves::EveryRead);
            return std::shared_ptr<storage::BucketStorageAdapter>(hooked);
          },
      // The hook raises the epoch after the pair read and after the head read of
      // each observation: read k sees epoch 2k - 1, and the fifth is reported.
      .report = [](const RemoteFixture& f, const KeySet&) { return untouched(f, true, 9); },
      .head_after = std::pair{open, 10},
  });
  // Head and floor become the same revision, the tightest retention allowed, since a keep_last of
  // 0 is refused.
  cases.push_back({
      .name = "keep_last 1 keeps only the head",
      .options = {.revisions = 3, .pages = 3, .changed_pages = 1},
      .keep_last = 1,
      .report =
          [](const RemoteFixture& f, const KeySet& before) {
            const KeySet kept = reachable_keys(f, {2});
            return CollectionReport{.floor_after = f.revision(2).digest,
                                    .head_epoch = 1,
                                    .retained_objects = kept.size(),
                                    .deleted_objects = before.size() - kept.size()};
          },
      .head_after = std::pair{open, 1},
      .floor_after = 2,
      .survivors = std::vector<std::size_t>{2},
  });
  // Three revisions are fewer than five, so no floor is set and nothing is counted or deleted. The
  // claim was already made by then, hence the reopen from epoch 4 to 5.
  cases.push_back({
      .name = "no floor and fewer revisions than keep_last",
      .options = {.revisions = 3, .epoch = 4},
      .keep_last = 5,
      .report =
          [](const RemoteFixture&, const KeySet&) { return CollectionReport{.head_epoch = 5}; },
      .head_after = std::pair{open, 5},
  });
  cases.push_back({
      // The head moved between the claim and the reopen: the report keeps the epoch
      // the collector saw, since its own raise never reached the head.
      .name = "no floor and few revisions, head moved before the reopen",
      .options = {.revisions = 2, .epoch = 4},
      .keep_last = 5,
      .wrap =
          [](RemoteFixture& f) {
            auto hooked = std::make_shared<OperationHookBucket>(f.bucket());
            hooked->before_head_swap = [&f](std::uint64_t number) {
              // Swap 1 is the claim and swap 2 the reopen. Writing the head just before the second
              // one replaces the cleaning bytes that swap expects, so it loses and the head stays
              // at the hook's epoch 7.
              if (number == 2) rewrite_head(f, values::HeadState::Open, 7);
            };
            return std::shared_ptr<storage::BucketStorageAdapter>(hooked);
          },
      .report =
          [](const RemoteFixture&, const KeySet&) {
            return CollectionReport{.head_epoch = 4, .deferred = true};
          },
      .head_after = std::pair{open, 7},
  });
  // The boundary to the case with fewer revisions: three of three are kept, so the oldest, index
  // 0, becomes the floor. With every revision kept, what is left to delete is the proofs of the
  // older heads.
  cases.push_back({
      .name = "no floor and exactly keep_last revisions sets the first floor",
      .options = {.revisions = 3},
      .keep_last = 3,
      .report =
          [](const RemoteFixture& f, const KeySet& before) {
            const KeySet kept = reachable_keys(f, {2, 1, 0});
            return CollectionReport{.floor_after = f.revision(0).digest,
                                    .head_epoch = 1,
                                    .retained_objects = kept.size(),
                                    .deleted_objects = before.size() - kept.size()};
          },
      .head_after = std::pair{open, 1},
      .floor_after = 0,
      .survivors = std::vector<std::size_t>{2, 1, 0},
  });
  // An existing floor bounds the history whatever keep_last says: revisions 3, 2 and 1 stay,
  // though five were asked for. Revision 0 lies below the floor and the extra upload was never
  // reached by the head, so both go. The floor itself does not move.
  cases.push_back({
      .name = "a floor and fewer revisions than keep_last deletes abandoned uploads",
      .options = {.revisions = 4, .floor = 1},
      .keep_last = 5,
      .prepare = [](RemoteFixture& f) { fixture_must(f.publish({.move_head = false})); },
      .report =
          [](const RemoteFixture& f, const KeySet& before) {
            const KeySet kept = reachable_keys(f, {3, 2, 1});
            return CollectionReport{.floor_before = f.revision(1).digest,
                                    .floor_after = f.revision(1).digest,
                                    .head_epoch = 1,
                                    .retained_objects = kept.size(),
                                    .deleted_objects = before.size() - kept.size()};
          },
      .head_after = std::pair{open, 1},
      .survivors = std::vector<std::size_t>{3, 2, 1},
  });
  // The tenure may belong to a collector that is still running, so the run defers and leaves the
  // head bytes untouched at epoch 2.
  cases.push_back({
      .name = "cleaning head without recovery",
      .options = {.revisions = 3, .state = cleaning, .epoch = 2},
      .report = [](const RemoteFixture& f, const KeySet&) { return untouched(f, true); },
  });
  // Recovery only ends the old tenure: the epoch goes from 2 to 3, nothing is deleted, and the run
  // counts as deferred. Collecting takes another call.
  cases.push_back({
      .name = "cleaning head recovered",
      .options = {.revisions = 3, .floor = 0, .state = cleaning, .epoch = 2},
      .recover = true,
      .report = [](const RemoteFixture& f, const KeySet&) { return untouched(f, true, 3); },
      .head_after = std::pair{open, 3},
  });
  // Asking for recovery of a head that is not in Cleaning does not turn into a normal collection.
  // The run defers without a single change, even though the head could have been claimed.
  cases.push_back({
      .name = "open head with recovery asked",
      .options = {.revisions = 3, .epoch = 2},
      .recover = true,
      .report = [](const RemoteFixture& f, const KeySet&) { return untouched(f, true); },
  });
  // A proof that cannot be read costs only speed: the collector follows the parent links instead
  // and ends with the same floor and the same kept revisions as with a good proof.
  for (const bool corrupt : {false, true}) {
    cases.push_back({
        .name = corrupt ? "corrupt proof walks the parents" : "missing proof walks the parents",
        .options = {.revisions = 4},
        .prepare =
            [corrupt](RemoteFixture& f) {
              const auto key = *f.proof_key(f.head_index());
              if (corrupt) {
                fixture_must(f.flip_byte(key, 3));
              } else {
                fixture_must(f.delete_object(key));
              }
            },
        .report =
            [corrupt](const RemoteFixture& f, const KeySet& before) {
              // The head's proof key stays in the kept set either way.
              const KeySet kept = reachable_keys(f, {3, 2});
              // In the missing case the proof was deleted before the snapshot, yet its key is
              // still in the kept set. With N keys before and K kept, only K - 1 of the kept ones
              // exist, so N - K + 1 are deleted. The corrupt proof still exists and is kept, so
              // there the plain difference holds.
              return CollectionReport{
                  .floor_after = f.revision(2).digest,
                  .head_epoch = 1,
                  .retained_objects = kept.size(),
                  .deleted_objects = before.size() - kept.size() + (corrupt ? 0 : 1)};
            },
        .head_after = std::pair{open, 1},
        .floor_after = 2,
        .survivors = std::vector<std::size_t>{3, 2},
    });
  }
  // The repeat sits in revision 0, outside the two revisions that would be kept. Without a floor
  // the check spans the whole history, and the proof and the parent walk must both find it with
  // the same message.
  for (const FixtureProof proof : {FixtureProof::Retained, FixtureProof::None}) {
    cases.push_back({
        .name = proof == FixtureProof::None ? "repeated transaction ID (walk)"
                                            : "repeated transaction ID (proof)",
        .options = {.revisions = 2, .proof = proof},
        .prepare =
            [](RemoteFixture& f) {
              const auto id = f.revision(0).record.transaction_ids().front();
              fixture_must(f.publish({.transaction_ids = {id}}));
            },
        .error = std::pair{ErrorKind::Integrity, "retained history repeats a transaction ID"},
        .head_after = std::pair{open, 1},
    });
  }
  // The side revision is a second genesis that the head does not descend from. With no proof, the
  // walk runs from the head to its own genesis without meeting the floor, and the error must leave
  // that floor in place.
  cases.push_back({
      .name = "floor off the head's ancestry",
      .options = {.revisions = 3, .proof = FixtureProof::None},
      .prepare =
          [](RemoteFixture& f) {
            const std::size_t side = fixture_must(f.publish({.genesis = true, .move_head = false}));
            fixture_must(f.set_floor(side));
          },
      .error = std::pair{ErrorKind::Integrity, "remote floor is not an ancestor of head"},
      .head_after = std::pair{open, 1},
  });
  // Unlike a missing or corrupt proof, one that can be read but leaves out part of the history is
  // an error; the collector does not fall back to the parent walk.
  cases.push_back({
      .name = "proof that omits the floor",
      .options = {.revisions = 3, .proof = FixtureProof::OmitFloor, .proof_per_revision = false},
      .error = std::pair{ErrorKind::Integrity, "ancestry proof does not cover retained history"},
      .head_after = std::pair{open, 1},
  });
  // Keeping two of three retains indexes 2 and 1, so the manifest removed here is a kept one. In
  // this and the next three cases the failure comes before the floor swap and the first deletion:
  // the floor and the objects stay as they were, and the one trace is the epoch, raised from 0 to
  // 1 by handing the head back.
  cases.push_back({
      .name = "kept manifest missing",
      .options = {.revisions = 3},
      .prepare = [](RemoteFixture& f) { fixture_must(f.delete_object(f.manifest_key(1))); },
      .error = std::pair{ErrorKind::Integrity, "retained manifest object is missing"},
      .head_after = std::pair{open, 1},
  });
  cases.push_back({
      .name = "kept chunk missing",
      .options = {.revisions = 3},
      .prepare = [](RemoteFixture& f) { fixture_must(f.delete_object(f.chunk_keys(2).front())); },
      .error = std::pair{ErrorKind::Integrity, "retained chunk object is missing"},
      .head_after = std::pair{open, 1},
  });
  cases.push_back({
      .name = "walked revision missing",
      .options = {.revisions = 3, .proof = FixtureProof::None},
      .prepare = [](RemoteFixture& f) { fixture_must(f.delete_object(f.revision_key(1))); },
      .error = std::pair{ErrorKind::Integrity, "retained revision object is missing"},
      .head_after = std::pair{open, 1},
  });
  // The object is present under its name, so a listing alone would not notice the damage. The
  // collector has to read a kept chunk and check its digest before it deletes anything.
  cases.push_back({
      .name = "damaged kept chunk",
      .options = {.revisions = 3},
      .prepare = [](RemoteFixture& f) { fixture_must(f.flip_byte(f.chunk_keys(2).front(), 5)); },
      .error = std::pair{ErrorKind::Integrity,
                         "content-addressed object digest disagrees with its name"},
      .head_after = std::pair{open, 1},
  });
  // A reopen needs an epoch above the current one. Claiming a head at the maximum would leave it
  // in Cleaning with no way back, so the check has to come before the claim, and the unchanged
  // head bytes prove that it does.
  cases.push_back({
      .name = "exhausted epoch is refused before the claim",
      .options = {.revisions = 3, .epoch = kMaxHeadEpoch},
      .error = std::pair{ErrorKind::Integrity, "head epoch is exhausted"},
  });
  cases.push_back({
      .name = "exhausted epoch of an abandoned tenure",
      .options = {.revisions = 3, .state = cleaning, .epoch = kMaxHeadEpoch},
      .recover = true,
      .error = std::pair{ErrorKind::Integrity, "head epoch is exhausted"},
  });
  // Needs more than 32 unreachable objects, or a single batch would finish the work. The head
  // moves before the first delete, but the batch under way completes; the check before the next
  // one sees the foreign head and stops at 32. The report shows epoch 0, the one the collector
  // saw, because it did not get to raise it.
  cases.push_back({
      .name = "head moved during deletion",
      .options = {.revisions = 3, .pages = 20, .changed_pages = 20, .pieces_per_chunk = 8},
      .keep_last = 1,
      .wrap =
          [](RemoteFixture& f) {
            auto hooked = std::make_shared<OperationHookBucket>(f.bucket());
            hooked->before_delete = [&f](std::uint64_t number) {
              if (number == 1) rewrite_head(f, values::HeadState::Open, 9);
            };
            return std::shared_ptr<storage::BucketStorageAdapter>(hooked);
          },
      .report =
          [](const RemoteFixture& f, const KeySet&) {
            return CollectionReport{.floor_after = f.revision(2).digest,
                                    .head_epoch = 0,
                                    .retained_objects = reachable_keys(f, {2}).size(),
                                    .deleted_objects = 32,
                                    .deferred = true};
          },
      .head_after = std::pair{open, 9},
      .floor_after = 2,
      .partial_deletion = true,
  });
  // The floor was swapped before the deletes began and is not rolled back. That leaves a usable
  // bucket: what is still undeleted lies below the floor, and the reopened head lets a later run
  // pick it up.
  cases.push_back({
      .name = "failing delete reopens the head",
      .options = {.revisions = 3},
      .keep_last = 1,
      .wrap =
          [](RemoteFixture& f) {
            return std::shared_ptr<storage::BucketStorageAdapter>(
                std::make_shared<CountdownFaultBucket>(f.bucket(),
                                                       CountdownFaults{.fail_delete = 2}));
          },
      .error = std::pair{ErrorKind::Unavailable, "injected bucket fault"},
      .head_after = std::pair{open, 1},
      .floor_after = 2,
      .partial_deletion = true,
  });
  // The retained count is already filled in because the kept set is worked out before the floor
  // swap. Losing that swap stops the run short of any deletion, as objects may go only once the
  // floor that excludes them is in place.
  cases.push_back({
      .name = "lost floor swap hands the head back",
      .options = {.revisions = 3},
      .keep_last = 1,
      .wrap =
          [](RemoteFixture& f) {
            return std::shared_ptr<storage::BucketStorageAdapter>(
                std::make_shared<CountdownFaultBucket>(f.bucket(),
                                                       CountdownFaults{.lose_floor_swap = 1}));
          },
      .report =
          [](const RemoteFixture& f, const KeySet&) {
            return CollectionReport{.head_epoch = 1,
                                    .retained_objects = reachable_keys(f, {2}).size(),
                                    .deferred = true};
          },
      .head_after = std::pair{open, 1},
  });
  // A collector whose own re-read of the head does not show its cleaning bytes.
  for (const HeadLie lie : {HeadLie::Stale, HeadLie::Missing, HeadLie::Garbled}) {
    const std::string named = lie_name(lie);
    // The budget of one lie falls on the first head read after the claim. Of revisions 0 to 5 the
    // last two are kept, so the floor is index 4.
    cases.push_back({
        // One such read is not an answer: the next read confirms the tenure and the
        // collection runs to its end.
        .name = "one " + named + " head read inside the tenure",
        .options = {.revisions = 6},
        .keep_last = 2,
        .wrap = [lie](RemoteFixture& f) { return lying_head(f, lie, 1); },
        .report =
            [](const RemoteFixture& f, const KeySet& before) {
              const KeySet kept = reachable_keys(f, {5, 4});
              return CollectionReport{.floor_after = f.revision(4).digest,
                                      .head_epoch = 1,
                                      .retained_objects = kept.size(),
                                      .deleted_objects = before.size() - kept.size()};
            },
        .head_after = std::pair{open, 1},
        .floor_after = 4,
        .survivors = std::vector<std::size_t>{5, 4},
    });
    // The 1000 lies have to outlast the collector's attempts to confirm its tenure. It stops ahead
    // of the floor swap, so the floor is unchanged and nothing is deleted, but the reopen still
    // raises the epoch to 1.
    cases.push_back({
        // No read confirms it: the swap from the cleaning bytes ends the tenure,
        // which was still the collector's, and the bucket is free again.
        .name = "only " + named + " head reads inside the tenure",
        .options = {.revisions = 6},
        .keep_last = 2,
        .wrap = [lie](RemoteFixture& f) { return lying_head(f, lie, 1000); },
        .report =
            [](const RemoteFixture& f, const KeySet&) {
              return CollectionReport{.head_epoch = 1,
                                      .retained_objects = reachable_keys(f, {5, 4}).size(),
                                      .deferred = true};
            },
        .head_after = std::pair{open, 1},
    });
    // The two honest reads carry the collector past the floor swap and through its first batch of
    // 32 deletes; the lies begin at the check before the second batch. The floor has therefore
    // moved, and it stays moved.
    cases.push_back({
        // The same before a deletion batch: what was deleted stays deleted, the
        // head is handed back.
        .name = "only " + named + " head reads before a deletion batch",
        .options = {.revisions = 3, .pages = 20, .changed_pages = 20, .pieces_per_chunk = 8},
        .keep_last = 1,
        .wrap = [lie](RemoteFixture& f) { return lying_head(f, lie, 1000, 2); },
        .report =
            [](const RemoteFixture& f, const KeySet&) {
              return CollectionReport{.floor_after = f.revision(2).digest,
                                      .head_epoch = 1,
                                      .retained_objects = reachable_keys(f, {2}).size(),
                                      .deleted_objects = 32,
                                      .deferred = true};
            },
        .head_after = std::pair{open, 1},
        .floor_after = 2,
        .partial_deletion = true,
    });
    // The claim is the one swap that gets through. It changes the state but not the epoch, so the
    // head is left in Cleaning at epoch 0.
    cases.push_back({
        // Neither a read nor a swap settles the tenure: a retryable failure that
        // says the head may still be in it, never a report.
        .name = "only " + named + " head reads and failing swaps",
        .options = {.revisions = 6},
        .keep_last = 2,
        .wrap = [lie](RemoteFixture& f) { return lying_head(f, lie, 1000, 0, true); },
        .error = std::pair{ErrorKind::Unavailable,
                           "collection could not confirm its cleaning tenure: injected head swap "
                           "fault; the head may still be in this collection's cleaning tenure"},
        .head_after = std::pair{cleaning, 0},
    });
  }
  return cases;
}

TEST(CollectBucketTest, Cases) {
  for (const CollectCase& c : collect_cases()) {
    SCOPED_TRACE(c.name);
    auto fixture = make_fixture(c.options);
    if (c.prepare) c.prepare(*fixture);
    // The snapshots come after prepare, which may add or delete objects and cells, and before
    // wrap, whose hooks may move the head. They therefore describe exactly what the collector
    // starts from.
    const KeySet before = bucket_keys(*fixture);
    const std::optional<base::Bytes> head_before = head_bytes(*fixture);
    const std::optional<values::Digest> floor_before = current_floor(*fixture);

    auto counted = counted_reader(*fixture, c.wrap ? c.wrap(*fixture) : nullptr);
    auto result = collect_bucket(counted.reader, c.keep_last, c.recover);
    if (c.error) {
      EXPECT_THAT(result, FailsWith(c.error->first, c.error->second));
    } else {
      // Must be fatal, because the next line dereferences the result. It also ends the whole test,
      // so the cases after a failing one are not run.
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(*result, c.report(*fixture, before));
    }

    if (c.head_after) {
      if (head_before) {
        values::Head head = current_head(*fixture);
        EXPECT_EQ(head.state, c.head_after->first);
        EXPECT_EQ(head.epoch, c.head_after->second);
      }
    } else {
      // Compares raw bytes, so a head rewritten with another epoch or state fails here. Two absent
      // heads are equal, which is what the empty bucket case relies on.
      EXPECT_EQ(head_bytes(*fixture), head_before);
    }
    if (c.floor_after) {
      EXPECT_EQ(current_floor(*fixture), fixture->revision(*c.floor_after).digest);
    } else {
      EXPECT_EQ(current_floor(*fixture), floor_before);
    }
    if (c.survivors) {
      KeySet expected = reachable_keys(*fixture, *c.survivors);
      // The kept set names the head's proof even when it was already gone.
      std::erase_if(expected, [&](const std::string& key) { return !before.contains(key); });
      EXPECT_EQ(bucket_keys(*fixture), expected);
    } else if (c.partial_deletion) {
      const KeySet after = bucket_keys(*fixture);
      // Strictly smaller: at least one object must have gone, or the case would not have reached
      // the deletion it is about.
      EXPECT_LT(after.size(), before.size());
      // Which unreachable objects a stopped run removed is left open. What must hold is that the
      // head's own objects all survived. std::includes needs both ranges sorted, which std::set
      // provides.
      const KeySet head_keys = reachable_keys(*fixture, {2});
      EXPECT_TRUE(std::includes(after.begin(), after.end(), head_keys.begin(), head_keys.end()));
    } else {
      EXPECT_EQ(bucket_keys(*fixture), before);
    }
  }
}

// Two revisions with keep_last 3 and no floor end the run early. The counters show that it stops
// before listing, deleting or touching the floor, so the cost is limited to reads and the two head
// swaps.
TEST(CollectBucketTest, NoFloorAndFewRevisionsListsNothing) {
  auto fixture = make_fixture({.revisions = 2});
  auto counted = counted_reader(*fixture);
  QV_ASSERT_OK_AND_ASSIGN(CollectionReport report, collect_bucket(counted.reader, 3, false));
  EXPECT_FALSE(report.deferred);
  const auto counts = counted.bucket->counts();
  EXPECT_EQ(counts.lists, 0u);
  EXPECT_EQ(counts.deletes, 0u);
  EXPECT_EQ(counts.floor_swaps, 0u);
  EXPECT_EQ(counts.head_swaps, 2u);  // the claim and the reopen
}

TEST(CollectBucketTest, ReadsInOneBatchPerKindAndNeverFetchesPieces) {
  auto fixture = make_fixture({.revisions = 5, .pages = 6, .pieces_per_chunk = 2});
  auto counted = counted_reader(*fixture);
  QV_ASSERT_OK_AND_ASSIGN(CollectionReport report, collect_bucket(counted.reader, 3, false));
  EXPECT_FALSE(report.deferred);
  // Revisions, manifests and chunks: one batch each.
  ASSERT_EQ(counted.batches->batches(), 3u);
  // All five revisions are read at once because the head's proof names the ancestors; a parent
  // walk would have to read one to learn the next. Manifests are needed only for the three kept
  // revisions.
  EXPECT_EQ(counted.batches->names()[0].size(), 5u);
  EXPECT_EQ(counted.batches->names()[1].size(), 3u);
  // Pieces are kept or deleted by key alone, so their content is not downloaded.
  EXPECT_EQ(counted.bucket->counts().gets_of("pieces"), 0u);
  EXPECT_EQ(counted.bucket->counts().lists, 5u);
}

// The proof setting decides which batch comes first. With a proof the revisions are read as a
// batch, so the omission shows there; without one they are walked outside the batch reader, and
// the manifests are the first batch to lose a result.
TEST(CollectBucketTest, BatchesThatOmitAResultAreInternalFailures) {
  struct Case {
    FixtureProof proof;
    std::string message;
  };
  for (const Case& c : {Case{FixtureProof::Retained, "revision batch omitted a prepared result"},
                        Case{FixtureProof::None, "manifest batch omitted a prepared result"}}) {
    SCOPED_TRACE(c.message);
    auto fixture = make_fixture({.revisions = 3, .proof = c.proof});
    RemoteReader reader = RemoteReader::with_batch_reader(
        fixture->bucket(), fixture->options().engine_profile, std::nullopt,
        std::make_shared<DroppingBatchReader>(std::make_shared<transfer::TransferPool>(2)));
    EXPECT_THAT(collect_bucket(reader, 1, false), FailsWith(ErrorKind::InternalFailure, c.message));
    // Even an internal failure ends the tenure: the head is Open again, and epoch 1 shows that the
    // claim had been made and was handed back.
    values::Head head = current_head(*fixture);
    EXPECT_EQ(head.state, values::HeadState::Open);
    EXPECT_EQ(head.epoch, 1u);
  }
}

TEST(CollectBucketTest, TwoCollectorsRacingForTheClaimOneDefers) {
  auto fixture = make_fixture({.revisions = 4});
  // The second collector claims between the first one's stable read and its claim.
  auto hooked = std::make_shared<CellHookBucket>(fixture->bucket());
  bool raced = false;
  // Reads are numbered from 1, three to an observation, so number 6 is the floor read that ends
  // the second one. The two observations agree by then, and the rival slips in before the claim
  // built on them.
  hooked->after = [&](quorvel::testing::CellRead read, std::uint64_t number) {
    // Each observation is a pair read (unsupported here), a head and a floor read.
    if (read != quorvel::testing::CellRead::Floor || number != 6 || raced) return;
    raced = true;
    // The rival reads through the fixture directly, not through the hooked bucket, so its own cell
    // reads do not run this hook again.
    auto rival = counted_reader(*fixture);
    auto rival_report = collect_bucket(rival.reader, 2, false);
    // A fatal assertion inside a lambda leaves only the lambda, so the outer collection would
    // still go on and the test would report both results.
    ASSERT_THAT(rival_report, IsOk());
    EXPECT_FALSE(rival_report->deferred);
  };
  auto counted = counted_reader(*fixture, hooked);
  QV_ASSERT_OK_AND_ASSIGN(CollectionReport report, collect_bucket(counted.reader, 2, false));
  EXPECT_TRUE(raced);
  // The rival's full run took the head to epoch 1, so the outer claim, which expects the epoch 0
  // bytes, loses. Its report describes what it had observed: the old epoch and no floor.
  EXPECT_EQ(report, untouched(*fixture, true));
  // Epoch 1 means one tenure in all. Had the deferred collector also claimed and reopened the
  // head, this would be 2.
  EXPECT_EQ(current_head(*fixture).epoch, 1u);
  EXPECT_EQ(current_floor(*fixture), fixture->revision(2).digest);
}

}  // namespace
}  // namespace quorvel::exchange
