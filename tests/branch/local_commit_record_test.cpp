/*
 * Pins the JSON record of a local commit from both sides: exact bytes out of the encoder, an equal
 * commit back from the decoder, and the exact message for each refused input. One reference commit
 * exists twice, as a C++ value and as a map of JSON texts, and the decoding cases change a fresh
 * copy of the map before joining it into a record. Many refusal cases hold two faults at once, so
 * the expected message also fixes which check runs first. The remaining tests cover counters too
 * large to encode, revalidation, and the readers for single fields.
 */
#include "branch/local_commit_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "branch_record_test_support.h"

namespace quorvel::branch {
namespace {

using testing::checked_recipe;
using testing::checked_recipe_text;
using testing::digest_of;
using testing::FailsWithWire;
using testing::hex64;
using testing::kWireLimit;
using testing::make_commit;
using testing::plain_recipe_text;
using testing::record_text;
using testing::RefusedWith;
using testing::text_of;
using testing::txn;
using testing::view;
using values::AfterImage;
using values::CommitProfile;
using values::LocalCommit;


// Must describe the same two after images as reference_commit(): index 0 with the digest of 'a'
// and index 1 with the digest of 'b'. If only one of them is edited, the byte comparison fails.
const std::string kImagesText = "[{\"digest\":\"" + hex64('a') + "\",\"index\":0},{\"digest\":\"" +
                                hex64('b') + "\",\"index\":1}]";

// The fields of the reference record (sequence 3 of "ab", growing 0 -> 2 pages),
// as JSON texts by key, so that a test can replace or add one.
std::map<std::string, std::string> reference_commit_fields() {
  // The map keeps its keys sorted, which is also the key order of the expected record, so a test
  // may replace or add a field without caring where it lands in the text.
  return {{"after_images", kImagesText},
          {"format", "1"},
          {"piece_count", "2"},
          {"previous_piece_count", "0"},
          {"profile", "\"rollback\""},
          {"recipe", plain_recipe_text("ab")},
          {"sequence", "3"},
          {"transaction_id", "\"ab\""}};
}


// Builds the value that the JSON texts above describe. It is built anew on each call, so the tests
// share no mutable commit.
LocalCommit reference_commit() {
  return make_commit(3, "ab", 0, 2, {AfterImage{0, digest_of('a')}, AfterImage{1, digest_of('b')}});
}

// The expected text is built twice, by record_text and by hand. Comparing the two first means that
// a wrong helper shows up here rather than hiding a wrong encoder in the tests that rely on it.
TEST(LocalCommitRecordTest, EncodesThePlainRecordByteForByteAndReadsItBack) {
  const std::string expected = record_text(reference_commit_fields());
  EXPECT_EQ(expected, "{\"after_images\":" + kImagesText +
                          ",\"format\":1,\"piece_count\":2,\"previous_piece_count\":0,\"profile\":"
                          "\"rollback\",\"recipe\":" +
                          plain_recipe_text("ab") + ",\"sequence\":3,\"transaction_id\":\"ab\"}");
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, local_commit_encode(reference_commit()));
  EXPECT_EQ(text_of(bytes), expected);
  // Decodes the bytes just produced, so writer and reader must agree on every field that takes
  // part in commit equality.
  QV_ASSERT_WIRE_OK_AND_ASSIGN(LocalCommit back, local_commit_decode(bytes));
  EXPECT_EQ(back, reference_commit());
}

// The format number follows the kind of recipe: a checked recipe gives format 2, a plain one
// format 1. This commit also sits at two edges, the largest sequence the wire can carry and a
// database that shrinks.
TEST(LocalCommitRecordTest, CheckedRecipeWritesFormatTwoAndWalProfile) {
  // Going from 5 pages to 3 adds no page, so an empty list of after images is accepted here.
  const LocalCommit commit = values::new_local_commit(kWireLimit - 1, txn("c"), CommitProfile::Wal,
                                                      5, 3, checked_recipe("c"), {})
                                 .value();
  auto fields = reference_commit_fields();
  fields["after_images"] = "[]";
  fields["format"] = "2";
  fields["piece_count"] = "3";
  fields["previous_piece_count"] = "5";
  fields["profile"] = "\"wal\"";
  fields["recipe"] = checked_recipe_text("c");
  // This is kWireLimit - 1 in decimal, that is 2^63 - 1, the last value that fits a signed 64-bit
  // integer.
  fields["sequence"] = "9223372036854775807";
  fields["transaction_id"] = "\"c\"";
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, local_commit_encode(commit));
  EXPECT_EQ(text_of(bytes), record_text(fields));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(LocalCommit back, local_commit_decode(bytes));
  EXPECT_EQ(back, commit);
}

TEST(LocalCommitRecordTest, RefusesMalformedRecordsInCheckingOrder) {
  // Each case is a small edit to the reference fields together with the one message the decoder
  // must give.
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;  // an empty value removes the key
    std::string message;
  };
  const std::string a = "\"" + hex64('a') + "\"";
  // The double faults show the order: object shape, format, after_images, transaction_id,
  // sequence, profile, previous count, piece count, recipe. For example, a sequence of -1 beside a
  // profile of 1 must report the sequence. Faults that only show once the fields are combined into
  // a commit carry the prefix "local commit is invalid: ", while a fault inside the recipe keeps
  // its own text.
  const std::vector<Case> cases = {
      {"ninth key before format",
       {{"format", "3"}, {"extra", "1"}},
       "local commit has an invalid object shape"},
      {"missing key", {{"profile", ""}}, "local commit has an invalid object shape"},
      {"format 3", {{"format", "3"}, {"after_images", "1"}}, "local commit format is unsupported"},
      {"format text", {{"format", "\"1\""}}, "local commit format is unsupported"},
      {"format 2 over plain recipe",
       {{"format", "2"}},
       "local commit version disagrees with recipe"},
      {"format 1 over checked recipe",
       {{"recipe", checked_recipe_text("ab")}},
       "local commit version disagrees with recipe"},
      {"after_images not an array",
       {{"after_images", "{}"}, {"transaction_id", "1"}},
       "local commit after_images must be an array"},
      {"after image not an object",
       {{"after_images", "[1]"}},
       "local after image must be an object"},
      {"after image extra key",
       {{"after_images", "[{\"digest\":" + a + ",\"index\":0,\"x\":1}]"}},
       "local after image has an invalid object shape"},
      {"index before digest",
       {{"after_images", "[{\"digest\":1,\"index\":-1}]"}},
       "after-image index must be a non-negative integer"},
      {"digest not a string",
       {{"after_images", "[{\"digest\":1,\"index\":0}]"}},
       "after-image digest must be a string"},
      {"digest uppercase",
       {{"after_images", "[{\"digest\":\"" + hex64('A') + "\",\"index\":0}]"}},
       "after-image digest is not a lowercase SHA-256 digest"},
      {"first bad element wins",
       {{"after_images", "[{\"digest\":" + a + ",\"index\":\"0\"},2]"}},
       "after-image index must be a non-negative integer"},
      {"transaction_id not a string",
       {{"transaction_id", "1"}, {"sequence", "-1"}},
       "transaction_id must be a string"},
      {"transaction_id not portable",
       {{"transaction_id", "\"-ab\""}},
       "transaction_id is not a portable transaction ID"},
      {"transaction_id too long",
       {{"transaction_id", "\"" + std::string(97, 'a') + "\""}},
       "transaction_id is not a portable transaction ID"},
      {"sequence negative",
       {{"sequence", "-1"}, {"profile", "1"}},
       "commit sequence must be a non-negative integer"},
      {"profile not a string",
       {{"profile", "1"}, {"previous_piece_count", "-1"}},
       "commit profile must be a string"},
      {"engine profile text",
       {{"profile", "\"wal-exclusive-v1\""}},
       "commit profile must be rollback or wal"},
      {"previous count",
       {{"previous_piece_count", "\"0\""}, {"piece_count", "-1"}},
       "previous piece count must be a non-negative integer"},
      {"piece count",
       {{"piece_count", "null"}, {"recipe", "1"}},
       "piece count must be a non-negative integer"},
      {"recipe error passes through",
       {{"recipe", "{\"statements\":[],\"transaction_id\":\"ab\"}"}},
       "recipe statements cannot be empty"},
      {"recipe of another transaction",
       {{"recipe", plain_recipe_text("ac")}},
       "local commit is invalid: recipe transaction ID disagrees with its commit"},
      {"after images out of order",
       {{"after_images",
         "[{\"digest\":" + a + ",\"index\":1},{\"digest\":" + a + ",\"index\":0}]"}},
       "local commit is invalid: after images must be sorted with unique indexes"},
      {"after image beyond the database",
       {{"after_images",
         "[{\"digest\":" + a + ",\"index\":0},{\"digest\":" + a + ",\"index\":2}]"}},
       "local commit is invalid: after-image index is outside the committed database"},
      {"grown page without image",
       {{"piece_count", "1"}},
       "local commit is invalid: after-image index is outside the committed database"},
  };
  for (const Case& c : cases) {
    // Each case starts from unchanged reference fields, so no edit leaks into the next one.
    auto fields = reference_commit_fields();
    for (const auto& [key, value] : c.changes) {
      if (value.empty()) {
        fields.erase(key);
      } else {
        fields[key] = value;
      }
    }
    EXPECT_THAT(local_commit_decode(view(record_text(fields))), RefusedWith(c.message)) << c.name;
  }
  EXPECT_THAT(local_commit_decode(view("[]")), RefusedWith("local commit must be an object"));
  // The keys are wrong for a commit too, but their order, b before a, is reported first: the text
  // must be canonical JSON before its shape is looked at.
  EXPECT_THAT(local_commit_decode(view("{\"b\":1,\"a\":2}")),
              FailsWithWire(values::WireError::non_canonical_json()));
}

// A commit in memory holds unsigned 64-bit counters, while the record stops at 2^63 - 1. The
// encoder therefore has to refuse values that are valid in memory.
TEST(LocalCommitRecordTest, RefusesToEncodeCountersOutsideTheWireRangeInOrder) {
  struct Case {
    std::uint64_t sequence, previous, count;
    std::vector<AfterImage> images;
    std::string message;
  };
  // Read together, the cases give the order index, piece count, previous piece count, sequence.
  // The last one has both its previous count and its sequence at the limit, and the previous count
  // is named.
  const std::vector<Case> cases = {
      {kWireLimit,
       0,
       1,
       {AfterImage{0, digest_of('a')}},
       "commit sequence exceeds the signed 64-bit wire range"},
      // The index is checked before the counters.
      {kWireLimit,
       kWireLimit + 1,
       kWireLimit + 1,
       {AfterImage{kWireLimit, digest_of('a')}},
       "after-image index exceeds the signed 64-bit wire range"},
      {kWireLimit,
       kWireLimit,
       kWireLimit,
       {AfterImage{0, digest_of('a')}},
       "piece count exceeds the signed 64-bit wire range"},
      {kWireLimit,
       kWireLimit,
       1,
       {AfterImage{0, digest_of('a')}},
       "previous piece count exceeds the signed 64-bit wire range"},
  };
  for (const Case& c : cases) {
    // Building the commit must succeed even with these counters, so that the refusal comes from
    // the encoder.
    const LocalCommit commit = make_commit(c.sequence, "ab", c.previous, c.count, c.images);
    EXPECT_THAT(local_commit_encode(commit), RefusedWith(c.message)) << c.message;
  }
}

// A commit that is already valid must come through revalidation unchanged.
TEST(LocalCommitRecordTest, RevalidateRebuildsAnEqualCommit) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(LocalCommit again, local_commit_revalidate(reference_commit()));
  EXPECT_EQ(again, reference_commit());
}

TEST(LocalCommitRecordTest, FieldReaders) {
  EXPECT_EQ(read_commit_profile(values::WireValue("wal")).value(), CommitProfile::Wal);
  EXPECT_EQ(read_commit_profile(values::WireValue("rollback")).value(), CommitProfile::Rollback);
  // Profile names are matched by exact case, so "WAL" is refused although "wal" is accepted.
  EXPECT_THAT(read_commit_profile(values::WireValue("WAL")),
              RefusedWith("commit profile must be rollback or wal"));
  EXPECT_EQ(read_wire_transaction_id(values::WireValue("a:b.c_d-e"), "x").value().text(),
            "a:b.c_d-e");
  // The second argument is the name the caller gives the field, and it opens the error message.
  // This lets one reader serve several records.
  EXPECT_THAT(read_wire_transaction_id(values::WireValue(nullptr), "frozen transaction ID"),
              RefusedWith("frozen transaction ID must be a string"));
  EXPECT_THAT(read_wire_transaction_id(values::WireValue(""), "frozen transaction ID"),
              RefusedWith("frozen transaction ID is not a portable transaction ID"));
}

}  // namespace
}  // namespace quorvel::branch
