/*
 * Checks reading a bucket's head and floor cells into one CellObservation, which holds each cell's
 * raw bytes beside its decoded value. The read tests build a bucket, bring its cells into a chosen
 * state and look at the observation or the error that comes back. The others compare observations
 * by their raw bytes and predict the observation a head swap will leave, then check that
 * prediction against a fresh read.
 */
#include "exchange/cell_observation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::CellPairBucket;
using quorvel::testing::CellPairMode;
using quorvel::testing::FailsWith;
using quorvel::testing::FixtureProof;
using quorvel::testing::IsOk;
using testing::fixture_must;
using testing::make_fixture;

TEST(CellObservationTest, EmptyBucketObservesNothing) {
  quorvel::testing::TempDir dir;
  // Absent cells are a successful read with all four fields empty, not an error.
  auto bucket = storage::filesystem_bucket_open(dir.path()).value();
  QV_ASSERT_OK_AND_ASSIGN(CellObservation observation, read_cell_observation(*bucket));
  EXPECT_FALSE(observation.head_bytes || observation.floor_bytes || observation.head ||
               observation.floor);
}

TEST(CellObservationTest, PairReadAndSeparateReadsObserveTheSame) {
  auto fixture = make_fixture({.revisions = 3, .floor = 1});
  // Both wrappers sit on the same fixture bucket and nothing writes between the reads, so a
  // difference can only come from how the cells are read.
  auto unsupported = std::make_shared<CellPairBucket>(fixture->bucket(), CellPairMode::Unsupported);
  auto emulated = std::make_shared<CellPairBucket>(fixture->bucket(), CellPairMode::Emulated);
  QV_ASSERT_OK_AND_ASSIGN(CellObservation separate, read_cell_observation(*unsupported));
  QV_ASSERT_OK_AND_ASSIGN(CellObservation paired, read_cell_observation(*emulated));
  EXPECT_TRUE(observations_equal(separate, paired));
  // Byte equality says nothing about the decoded values, so these are compared on their own.
  EXPECT_EQ(separate.head, paired.head);
  EXPECT_EQ(separate.head, fixture->head());
  EXPECT_EQ(separate.floor, fixture->revision(1).digest);
  EXPECT_EQ(paired.floor, fixture->revision(1).digest);
  EXPECT_EQ(*separate.floor_bytes, values::encode_floor(fixture->revision(1).digest));
}

TEST(CellObservationTest, HeadWithoutProofDecodesWithoutOne) {
  auto fixture = make_fixture({.revisions = 1, .proof = FixtureProof::None});
  QV_ASSERT_OK_AND_ASSIGN(CellObservation observation, read_cell_observation(*fixture->bucket()));
  ASSERT_TRUE(observation.head);
  // A missing proof is left as nullopt and does not fail the decode.
  EXPECT_EQ(observation.head->ancestry_proof, std::nullopt);
  EXPECT_FALSE(observation.floor_bytes);
}

TEST(CellObservationTest, RefusesFloorWithoutHeadAfterDecodingIt) {
  auto fixture = make_fixture({.revisions = 2, .floor = 0});
  // Only the head goes; the floor cell stays and still decodes, so the first refusal is about the
  // missing head.
  fixture_must(fixture->remove_head());
  EXPECT_THAT(read_cell_observation(*fixture->bucket()),
              FailsWith(ErrorKind::Integrity, "remote floor exists without a head"));
  // Now the bucket has two faults, no head and a malformed floor. The decode error is the one
  // reported, which pins the order: the floor is decoded before the head's absence is judged.
  fixture_must(fixture->set_floor_bytes(base::as_bytes("not a digest")));
  EXPECT_THAT(read_cell_observation(*fixture->bucket()),
              FailsWith(ErrorKind::Integrity,
                        "invalid wire record: floor is not a lowercase SHA-256 digest"));
}

TEST(CellObservationTest, AdapterErrorsPassUnchanged) {
  auto fixture = make_fixture({.revisions = 1, .floor = 0});
  for (const char* operation : {"head_get", "floor_get"}) {
    SCOPED_TRACE(operation);
    // A new wrapper each time keeps the failures apart: with head_get still failing, the floor_get
    // round could pass without reaching the floor.
    auto failing = std::make_shared<testing::FailingBucket>(fixture->bucket());
    failing->failures.emplace(operation, base::make_error(ErrorKind::StorageUnavailable, "down"));
    EXPECT_THAT(read_cell_observation(*failing), FailsWith(ErrorKind::StorageUnavailable, "down"));
  }
}

TEST(CellObservationTest, EqualityComparesRawBytesOnly) {
  auto bytes = [](std::string_view text) { return std::optional<base::Bytes>(base::to_bytes(text)); };
  struct Case {
    std::optional<base::Bytes> head_a, floor_a, head_b, floor_b;
    bool equal;
  };
  // A present cell never equals an absent one, and a single trailing space is enough to make two
  // heads differ.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {bytes("h"), std::nullopt, bytes("h"), std::nullopt, true},
      {bytes("h"), bytes("f"), bytes("h"), bytes("f"), true},
      {bytes("h"), std::nullopt, std::nullopt, std::nullopt, false},
      {bytes("h"), std::nullopt, bytes("h "), std::nullopt, false},
      {bytes("h"), bytes("f"), bytes("h"), std::nullopt, false},
      {bytes(""), std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    CellObservation a{cases[i].head_a, cases[i].floor_a, std::nullopt, std::nullopt};
    CellObservation b{cases[i].head_b, cases[i].floor_b, std::nullopt, std::nullopt};
    // Decoded fields take no part.
    b.head = values::Head{values::digest_of_bytes(base::as_bytes("head"))};
    // In every case a.head is empty and b.head is set, so the three cases expected to be equal
    // would fail if decoded heads were compared.
    EXPECT_EQ(observations_equal(a, b), cases[i].equal);
    // Swapping the arguments also covers a cell present only on the right.
    EXPECT_EQ(observations_equal(b, a), cases[i].equal);
  }
}

TEST(CellObservationTest, ObservationAfterHeadSwapMatchesTheCellsRead) {
  auto fixture = make_fixture({.revisions = 3, .floor = 0});
  QV_ASSERT_OK_AND_ASSIGN(CellObservation before, read_cell_observation(*fixture->bucket()));
  values::Head next = fixture->head();
  next.revision = fixture->revision(1).digest;
  next.epoch += 1;
  // The prediction is made before the bucket changes, from the earlier observation and the new
  // head alone.
  QV_ASSERT_OK_AND_ASSIGN(CellObservation after, observation_after_head_swap(before, next));
  fixture_must(fixture->set_head(next));
  QV_ASSERT_OK_AND_ASSIGN(CellObservation read_back, read_cell_observation(*fixture->bucket()));
  // Holds only if the predicted head bytes are exactly those the bucket now stores.
  EXPECT_TRUE(observations_equal(after, read_back));
  EXPECT_EQ(after.head, next);
  // A head swap leaves the floor cell alone, so its value is carried over from the earlier
  // observation.
  EXPECT_EQ(after.floor, before.floor);

  // 2^63 is 9223372036854775808, one more than the largest signed 64-bit value. It still fits the
  // unsigned epoch field, so the refusal comes as an error result when the observation is built.
  next.epoch = std::uint64_t{1} << 63;
  EXPECT_THAT(observation_after_head_swap(before, next),
              FailsWith(ErrorKind::Integrity,
                        "invalid wire record: head epoch exceeds the signed 64-bit wire range"));
}

}  // namespace
}  // namespace quorvel::exchange
