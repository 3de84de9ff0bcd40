#include "exchange/collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "exchange/history_resolution.h"
#include "support/remote_collection_faults.h"
#include "support/result_matchers.h"
#include "values/bucket_keys.h"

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

// Every object key in the fixture's bucket now.
KeySet bucket_keys(const RemoteFixture& fixture) {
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
  KeySet keys;
  for (std::size_t index : indexes) {
    keys.insert(fixture.revision_key(index).str());
    keys.insert(fixture.manifest_key(index).str());
    for (const auto& key : fixture.chunk_keys(index)) keys.insert(key.str());
    for (const auto& key : fixture.piece_keys(index)) keys.insert(key.str());
  }
  if (fixture.head().ancestry_proof) {
    keys.insert(values::bucket_object_key(values::BucketObjectKind::AncestryProof,
                                          *fixture.head().ancestry_proof)
                    .str());
  }
  return keys;
}

values::Head current_head(const RemoteFixture& fixture) {
  base::Bytes bytes = fixture_must(fixture.store()->head_get());
  return fixture_must(values::wire_to_runtime(values::decode_head(bytes)));
}

std::optional<values::Digest> current_floor(const RemoteFixture& fixture) {
  auto bytes = fixture.store()->floor_get();
  if (!bytes) return std::nullopt;
  return fixture_must(values::wire_to_runtime(values::decode_floor(*bytes)));
}

std::optional<base::Bytes> head_bytes(const RemoteFixture& fixture) {
  auto bytes = fixture.store()->head_get();
  if (!bytes) return std::nullopt;
  return *bytes;
}

// The same head the fixture wrote, in another state and epoch, written raw.
void rewrite_head(RemoteFixture& fixture, values::HeadState state, std::uint64_t epoch) {
  values::Head head = fixture.head();
  head.state = state;
  head.epoch = epoch;
  base::Bytes bytes = fixture_must(values::wire_to_runtime(values::encode_head(head)));
  fixture_must(fixture.set_head_bytes(bytes));
}

base::Result<CollectionReport> collect(RemoteFixture& fixture, std::uint64_t keep_last,
                                       bool recover = false,
                                       std::shared_ptr<storage::BucketStorageAdapter> bucket = nullptr) {
  auto counted = counted_reader(fixture, std::move(bucket));
  return collect_bucket(counted.reader, keep_last, recover);
}

// --- the retention decision ----------------------------------------------------

TEST(RetentionDecisionTest, CollectsFromTheHighWatermark) {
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
  EXPECT_THAT(decide({.keep_last = 0, .collect_at = 5}, 5),
              FailsWith(ErrorKind::ContractViolation, "collection keep_last must be positive"));
}

// --- reopening the head -----------------------------------------------------------

TEST(ReopenHeadTest, RaisesTheEpochAndRefusesAnExhaustedOne) {
  auto fixture = make_fixture({.revisions = 1});
  rewrite_head(*fixture, values::HeadState::Cleaning, 7);
  base::Bytes cleaning = *head_bytes(*fixture);
  values::Head head = current_head(*fixture);

  // A stale expectation does not swap, but still names the epoch it would have set.
  base::Bytes stale = cleaning;
  stale.back() ^= 1;
  QV_ASSERT_OK_AND_ASSIGN(ReopenResult lost, reopen_head(*fixture->store(), stale, head));
  EXPECT_EQ(lost, (ReopenResult{.swapped = false, .new_epoch = 8}));
  EXPECT_EQ(head_bytes(*fixture), cleaning);

  QV_ASSERT_OK_AND_ASSIGN(ReopenResult won, reopen_head(*fixture->store(), cleaning, head));
  EXPECT_EQ(won, (ReopenResult{.swapped = true, .new_epoch = 8}));
  values::Head reopened = current_head(*fixture);
  EXPECT_EQ(reopened.state, values::HeadState::Open);
  EXPECT_EQ(reopened.epoch, 8u);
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
  auto fixture = make_fixture({.revisions = 4, .pages = 4, .changed_pages = 1});
  const KeySet before = bucket_keys(*fixture);
  const KeySet kept = reachable_keys(*fixture, {3, 2});

  QV_ASSERT_OK_AND_ASSIGN(CollectionReport report, collect(*fixture, 2));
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
  EXPECT_EQ(again.deleted_objects, 0u);
  EXPECT_EQ(again.floor_before, fixture->revision(2).digest);
  EXPECT_EQ(again.head_epoch, 2u);
  EXPECT_FALSE(again.deferred);
}

TEST(CollectBucketTest, KeepLastZeroIsRefusedBeforeAnyRead) {
  auto fixture = make_fixture({.revisions = 2});
  auto counted = counted_reader(*fixture);
  EXPECT_THAT(collect_bucket(counted.reader, 0, false),
              FailsWith(ErrorKind::ContractViolation, "keep_last must be positive"));
  EXPECT_EQ(counted.bucket->counts().cell_reads(), 0u);
}

}  // namespace
}  // namespace quorvel::exchange
