// The local commit record writer gives exactly the bytes of the record built as a
// value tree, for every kind of commit, and the bytes read back to the same commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "branch/local_commit_record.h"
#include "branch_record_test_support.h"
#include "values/field_readers.h"
#include "values/recipe_records.h"

namespace quorvel::branch {
namespace {

using testing::digest_of;
using testing::plain_recipe;
using testing::RefusedWith;
using testing::text_of;
using testing::txn;
using values::AfterImage;
using values::CommitProfile;
using values::LocalCommit;
using values::RecipeStatement;
using values::StatementPredicate;
using values::WireValue;

// This is 2^63, one past the largest signed 64-bit value, so it is the first value refused. The
// largest one accepted is kMaxWire - 1, which the "big" case uses as its sequence and piece count.
constexpr std::uint64_t kMaxWire = std::uint64_t{1} << 63;

// The record as a value tree, serialised: the reference form of the bytes.
base::Bytes tree_record(const LocalCommit& commit) {
  // The tree is built field by field apart from the writer under test, so a field that the writer
  // drops, renames or misplaces shows up as a difference in the bytes.
  WireValue::Array images;
  for (const AfterImage& image : commit.after_images()) {
    WireValue::Object object;
    object.emplace("digest", values::digest_to_wire(image.digest));
    // The casts here and below keep their values because the commits passed in stay below 2^63.
    // Larger counters are tested through the encoder alone.
    object.emplace("index", static_cast<std::int64_t>(image.index));
    images.emplace_back(std::move(object));
  }
  WireValue::Object object;
  object.emplace("after_images", std::move(images));
  // The format number depends on the recipe: 2 for a checked one, 1 for a plain one.
  object.emplace("format", std::int64_t{commit.recipe().is_checked() ? 2 : 1});
  object.emplace("piece_count", static_cast<std::int64_t>(commit.piece_count()));
  object.emplace("previous_piece_count", static_cast<std::int64_t>(commit.previous_piece_count()));
  object.emplace("profile", commit_profile_text(commit.profile()));
  object.emplace("recipe", values::encode_recipe(commit.recipe()));
  object.emplace("sequence", static_cast<std::int64_t>(commit.sequence()));
  object.emplace("transaction_id", commit.transaction_id().text());
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

// `readonly` is the one field that varies. Together with refused(), which leaves the same field
// unset, the cases cover true, false and absent.
StatementPredicate observed(bool readonly) {
  return StatementPredicate{StatementPredicate::Observed{values::ExecutionObservation{
      values::ExecutionPhase::Step, 0, 0, true, readonly, true}}};
}

// The reason is free text and goes into the record, so callers pass characters that need escaping.
StatementPredicate refused(std::string reason) {
  return StatementPredicate{StatementPredicate::NonReplayable{
      values::ExecutionObservation{values::ExecutionPhase::Prepare, 1, 1, false, std::nullopt,
                                   true},
      std::move(reason)}};
}

// The bytes step by 29 and wrap at 256: size 3 with seed 1 gives 1, 30, 59. As 29 is odd, a run of
// 256 bytes holds each byte value once.
base::Bytes blob(std::size_t size, std::uint8_t seed) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 29);
  return bytes;
}

// Settings are added in a second step, after the recipe is built. An empty list stands for a
// recipe without settings.
values::Recipe checked_with_settings(const std::string& id, std::vector<RecipeStatement> statements,
                       std::vector<StatementPredicate> outcomes,
                       std::optional<std::string> context, std::vector<std::string> settings) {
  auto recipe =
      values::new_checked_recipe(id, std::move(statements), std::move(outcomes), std::move(context))
          .value();
  return values::recipe_set_settings(std::move(recipe), std::move(settings)).value();
}

// Callers give the recipe the same id as the commit. Construction must succeed here, so each case
// has to be a commit that new_local_commit() accepts.
LocalCommit new_commit(std::uint64_t sequence, const std::string& id, CommitProfile profile,
                   std::uint64_t previous, std::uint64_t count, values::Recipe recipe,
                   std::vector<AfterImage> images) {
  return values::new_local_commit(sequence, txn(id), profile, previous, count, std::move(recipe),
                                  std::move(images))
      .value();
}

// The cases shared by the encoding and the check tests. A new kind of commit added here is covered
// by both.
std::vector<LocalCommit> commit_cases() {
  std::vector<LocalCommit> cases;
  // Plain recipes: awkward SQL, empty and large params, a shrink without images.
  cases.push_back(new_commit(0, "a", CommitProfile::Rollback, 0, 1,
                         plain_recipe("a", {RecipeStatement{"DELETE FROM t", {}}}),
                         {AfterImage{0, digest_of('a')}}));
  // The first SQL text mixes quotes, a backslash, control characters and multi-byte UTF-8. The
  // second is 3,000 double quotes, each needing an escape, so the written text is at least twice
  // as long as the input. Going from 5 pieces to 2 needs no images.
  cases.push_back(new_commit(
      7, "tx.B-9_z", CommitProfile::Wal, 5, 2,
      plain_recipe("tx.B-9_z",
            {RecipeStatement{"SELECT 'a''b', \"c\" \\ \t\n\x01 \xc3\xa9\xe2\x82\xac", blob(3, 1)},
             RecipeStatement{std::string(3000, '"'), blob(1 << 20, 7)},
             RecipeStatement{"", {}}}),
      {}));
  // Checked recipes: each predicate tag, context null and text, settings absent/present.
  cases.push_back(new_commit(1, "c", CommitProfile::Wal, 0, 3,
                         checked_with_settings("c", {RecipeStatement{"COMMIT", {}}},
                                 {StatementPredicate{StatementPredicate::PhysicalCommit{}}},
                                 std::nullopt, {}),
                         {AfterImage{0, digest_of('0')}, AfterImage{1, digest_of('1')},
                          AfterImage{2, digest_of('2')}}));
  // Statements and outcomes pair up by position: observed, refused, then the physical commit. The
  // context holds a quote, a backslash, a control character and a four-byte UTF-8 character, so
  // escaping is tried outside the SQL too.
  cases.push_back(new_commit(
      2, "d", CommitProfile::Rollback, 1, 1,
      checked_with_settings("d",
              {RecipeStatement{"INSERT INTO t VALUES(?1)", blob(16, 3)},
               RecipeStatement{"CREATE TABLE \"x\"", {}}, RecipeStatement{"COMMIT", {}}},
              {observed(false), refused("no such table: \"x\"\n\\"),
               StatementPredicate{StatementPredicate::PhysicalCommit{}}},
              std::string("ctx \"\\\x1f\xf0\x9f\x98\x80"),
              {"PRAGMA foreign_keys='ON'", "PRAGMA temp.cache_size='-2000'"}),
      {AfterImage{0, digest_of('e')}}));

  // Large indexes, counts and sequence: the largest values the wire carries.
  cases.push_back(new_commit(kMaxWire - 1, "big", CommitProfile::Wal, kMaxWire - 3, kMaxWire - 1,
                         plain_recipe("big", {RecipeStatement{"UPDATE t SET a = a + 1", blob(5, 9)}}),
                         {AfterImage{kMaxWire - 3, digest_of('c')},
                          AfterImage{kMaxWire - 2, digest_of('d')}}));

  // Many checked statements with many after images.
  std::vector<RecipeStatement> statements;
  std::vector<StatementPredicate> outcomes;
  for (std::size_t i = 0; i < 2000; ++i) {
    // Parameter sizes run from 0 to 39 and start over, so empty values recur among the others.
    // Each text carries a double quote to escape.
    statements.push_back(
        RecipeStatement{"INSERT INTO t VALUES(" + std::to_string(i) + ", 'x\"y')", blob(i % 40, 5)});
    // One outcome is added for each statement, with `readonly` true at 0, 3, 6 and so on.
    outcomes.push_back(observed(i % 3 == 0));
  }
  // The closing COMMIT has its own outcome below, which brings both lists to 2,001 entries.
  statements.push_back(RecipeStatement{"COMMIT", {}});
  outcomes.push_back(StatementPredicate{StatementPredicate::PhysicalCommit{}});
  std::vector<AfterImage> images;
  // The indexes run 0, 3, 6 up to 897, with gaps and below the piece count of 900.
  for (std::uint64_t i = 0; i < 300; ++i) images.push_back(AfterImage{i * 3, digest_of('f')});
  cases.push_back(new_commit(42, "many", CommitProfile::Wal, 900, 900,
                         checked_with_settings("many", statements, outcomes, std::string("m"), {}), images));
  return cases;
}

// Comparing with the tree checks the writer, and decoding checks the reader on the same bytes.
TEST(LocalCommitEncodingTest, WriterBytesEqualTheValueTreeAndReadBack) {
  const std::vector<LocalCommit> cases = commit_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, local_commit_encode(cases[i]));
    // A mismatch ends the test here, so bytes already known to be wrong are not decoded.
    ASSERT_EQ(text_of(bytes), text_of(tree_record(cases[i])));
    QV_ASSERT_WIRE_OK_AND_ASSIGN(LocalCommit back, local_commit_decode(bytes));
    EXPECT_EQ(back, cases[i]);
  }
}

// local_commit_check() gives back just a status, while local_commit_revalidate() gives back a
// commit. Both must accept each case, and the returned commit must equal the one passed in.
TEST(LocalCommitEncodingTest, CheckAgreesWithRevalidateWithoutCopying) {
  for (const LocalCommit& c : commit_cases()) {
    EXPECT_THAT(local_commit_check(c), testing::WireOk());
    QV_ASSERT_WIRE_OK_AND_ASSIGN(LocalCommit again, local_commit_revalidate(c));
    EXPECT_EQ(again, c);
  }
}

// Counters past the wire range are refused in a fixed order: after-image indexes,
// then piece count, previous piece count and sequence; nothing is written.
TEST(LocalCommitEncodingTest, OutOfRangeCountersAreRefusedInOrder) {
  // One commit's counters and images, with the message of the check that must refuse it first.
  struct Case {
    std::uint64_t sequence, previous, count;
    std::vector<AfterImage> images;
    std::string message;
  };
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Each case brings one more field into range than the one before, so the message shows which
  // check comes next. The first has all four out of range and stops at the index. Index 5 then
  // exposes the piece count, a count of 2^63 - 1 exposes the previous count, and the last case
  // leaves just the sequence wrong.
  const std::vector<Case> cases = {
      {kMax, kMax, kMax, {AfterImage{kMaxWire, digest_of('a')}},
       "after-image index exceeds the signed 64-bit wire range"},
      {kMax, kMax, kMax, {AfterImage{5, digest_of('a')}},
       "piece count exceeds the signed 64-bit wire range"},
      {kMax, kMaxWire, kMaxWire - 1, {}, "previous piece count exceeds the signed 64-bit wire range"},
      {kMaxWire, 1, 2, {AfterImage{1, digest_of('a')}},
       "commit sequence exceeds the signed 64-bit wire range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Construction accepts these values, so the range limit belongs to the encoder and not to the
    // commit type. The counts and images still have to fit together: the third case shrinks by one
    // piece and needs no image, while the fourth grows from 1 to 2 and supplies image 1.
    const LocalCommit value = new_commit(c.sequence, "r", CommitProfile::Wal, c.previous, c.count,
                                     plain_recipe("r", {RecipeStatement{"X", {}}}), c.images);
    EXPECT_THAT(local_commit_encode(value), RefusedWith(c.message));
  }
}

}  // namespace
}  // namespace quorvel::branch
