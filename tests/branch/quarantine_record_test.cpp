/*
 * Holds the writer of quarantine records to exact JSON text, the reader to the same text, and both
 * to exact refusal messages. The reference record exists twice, as a field map and as a struct,
 * and the two must be kept in step. The case tables describe a record by its changes to the field
 * map, which with() applies and record_text turns into text. Where a case carries two faults, its
 * expected message shows which check comes first, so reordering the reader's checks breaks these
 * tests even if each check still works.
 */
#include "branch/quarantine_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "branch_record_test_support.h"
#include "values/base64.h"
#include "values/recipe_records.h"

namespace quorvel::branch {
namespace {

using testing::checked_recipe;
using testing::FailsWithWire;
using testing::kWireLimit;
using testing::plain_recipe;
using testing::record_text;
using testing::RefusedWith;
using testing::text_of;
using testing::view;

// Canonical base64 of the recipe lists [plain "t1"], [checked "c"], [plain "t1",
// plain "t2"] and [], computed independently.
const std::string kPlainT1 =
    "W3sic3RhdGVtZW50cyI6W3sicGFyYW1zIjoiIiwic3FsIjoiSU5TRVJUIElOVE8gdCBWQUxVRVMoMSkifV0sInRyYW5z"
    "YWN0aW9uX2lkIjoidDEifV0=";
const std::string kCheckedC =
    "W3siY29udGV4dCI6bnVsbCwiZm9ybWF0IjoyLCJzdGF0ZW1lbnRzIjpbeyJvdXRjb21lIjp7InRhZyI6InBoeXNpY2Fs"
    "X2NvbW1pdCJ9LCJwYXJhbXMiOiIiLCJzcWwiOiJDT01NSVQifV0sInRyYW5zYWN0aW9uX2lkIjoiYyJ9XQ==";
const std::string kTwoRecipes =
    "W3sic3RhdGVtZW50cyI6W3sicGFyYW1zIjoiIiwic3FsIjoiSU5TRVJUIElOVE8gdCBWQUxVRVMoMSkifV0sInRyYW5z"
    "YWN0aW9uX2lkIjoidDEifSx7InN0YXRlbWVudHMiOlt7InBhcmFtcyI6IiIsInNxbCI6IklOU0VSVCBJTlRPIHQgVkFM"
    "VUVTKDEpIn1dLCJ0cmFuc2FjdGlvbl9pZCI6InQyIn1d";
const std::string kEmptyList = "W10=";


// The values are raw JSON fragments, so strings bring their own quotes while numbers and null
// stand bare. This lets a case put in a value of the wrong type. The map keeps its keys in byte
// order, the order the canonical reader demands.
std::map<std::string, std::string> reference_quarantine_fields() {
  return {{"error_code", "19"},
          {"error_message", "\"constraint failed\""},
          {"error_name", "\"sqlite_error\""},
          {"format", "1"},
          {"recipe", "\"" + kPlainT1 + "\""},
          {"sequence", "0"},
          {"transaction_id", "\"t1\""}};
}


// An empty value removes the key, and a key that the reference lacks is added. An empty JSON
// string must therefore be given as two quote characters, or the field would vanish instead of
// becoming empty.
std::string with(std::map<std::string, std::string> changes) {
  auto fields = reference_quarantine_fields();
  for (const auto& [key, value] : changes) {
    if (value.empty()) {
      fields.erase(key);
    } else {
      fields[key] = value;
    }
  }
  return record_text(fields);
}

// The struct has no transaction id or format of its own: the id is read from the recipe, and the
// format follows the kind of recipe, 1 for plain and 2 for checked.
QuarantineRecord reference_record() {
  return QuarantineRecord{plain_recipe("t1"), "sqlite_error", "constraint failed", 19, 0};
}

TEST(QuarantineRecordTest, EncodesByteForByteAndReadsBack) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, encode_quarantine_record(reference_record()));
  // A round trip alone would miss a change made to writer and reader alike; comparing the text
  // catches it.
  EXPECT_EQ(text_of(bytes), record_text(reference_quarantine_fields()));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(QuarantineRecord back, parse_quarantine_record(bytes));
  EXPECT_EQ(back, reference_record());
  EXPECT_EQ(back.transaction_id(), "t1");
}

TEST(QuarantineRecordTest, RoundTripsTheEdgesOfEveryField) {
  struct Case {
    std::string name;
    QuarantineRecord record;
    // Must state the same differences from the reference as the struct beside it, including the
    // fields that follow from the recipe.
    std::map<std::string, std::string> changes;
  };
  // The codes are the two ends of the signed 32-bit range. The smallest is written as a
  // subtraction because 2147483648 does not fit a 32-bit int. The largest sequence is kWireLimit -
  // 1, which is 9223372036854775807.
  const std::vector<Case> cases = {
      {"no code, empty message",
       QuarantineRecord{plain_recipe("t1"), "ReplayNoWrite", "", std::nullopt, 5},
       {{"error_code", "null"},
        {"error_message", "\"\""},
        {"error_name", "\"ReplayNoWrite\""},
        {"sequence", "5"}}},
      {"largest code",
       QuarantineRecord{plain_recipe("t1"), "sqlite_error", "constraint failed", 2147483647,
                        kWireLimit - 1},
       {{"error_code", "2147483647"}, {"sequence", "9223372036854775807"}}},
      {"smallest code",
       QuarantineRecord{plain_recipe("t1"), "sqlite_error", "constraint failed", -2147483647 - 1,
                        0},
       {{"error_code", "-2147483648"}}},
      {"checked recipe",
       QuarantineRecord{checked_recipe("c"), "replay_mismatch", "x", std::nullopt, 1},
       {{"error_code", "null"},
        {"error_message", "\"x\""},
        {"error_name", "\"replay_mismatch\""},
        {"format", "2"},
        {"recipe", "\"" + kCheckedC + "\""},
        {"sequence", "1"},
        {"transaction_id", "\"c\""}}},
  };
  for (const Case& c : cases) {
    const std::string text = with(c.changes);
    QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, encode_quarantine_record(c.record));
    EXPECT_EQ(text_of(bytes), text) << c.name;
    // The reader is given the expected text, not the writer's output, so a fault in one cannot
    // hide a fault in the other.
    QV_ASSERT_WIRE_OK_AND_ASSIGN(QuarantineRecord back, parse_quarantine_record(view(text)));
    EXPECT_EQ(back, c.record) << c.name;
  }
}

TEST(QuarantineRecordTest, WriterRefusesAnEmptyNameAndAnOutOfRangeSequence) {
  QuarantineRecord empty_name = reference_record();
  empty_name.error_name = "";
  empty_name.sequence = kWireLimit;  // the name is checked first
  EXPECT_THAT(encode_quarantine_record(empty_name),
              RefusedWith("quarantine error name must be non-empty"));
  QuarantineRecord big = reference_record();
  // One above the largest sequence accepted in the round-trip cases.
  big.sequence = kWireLimit;
  EXPECT_THAT(encode_quarantine_record(big),
              RefusedWith("quarantine sequence exceeds the signed 64-bit wire range"));
}

// A message that is not UTF-8 would be written raw and then refused by every later
// read, leaving the branch unable to open; the writer refuses it instead.
TEST(QuarantineRecordTest, WriterRefusesTextsTheReaderCouldNotReadBack) {
  QuarantineRecord bad_message = reference_record();
  // The byte 0xff occurs nowhere in UTF-8. The space after it also ends the hex escape; without it
  // the letter b would be read as another hex digit.
  bad_message.error_message = "bad \xff byte";
  EXPECT_THAT(encode_quarantine_record(bad_message),
              RefusedWith("quarantine error message is not valid UTF-8"));
  QuarantineRecord bad_name = reference_record();
  // An overlong two-byte form of NUL. It has the pattern of a lead byte and a continuation byte,
  // so a check of that pattern alone would let it through.
  bad_name.error_name = "\xc0\x80";
  EXPECT_THAT(encode_quarantine_record(bad_name),
              RefusedWith("quarantine error name is not valid UTF-8"));
  QuarantineRecord fine = reference_record();
  // One two-byte and one three-byte character, to show that the check refuses invalid bytes and
  // not text outside ASCII.
  fine.error_message = "caf\xc3\xa9 \xe2\x82\xac";
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, encode_quarantine_record(fine));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(QuarantineRecord back, parse_quarantine_record(bytes));
  EXPECT_EQ(back, fine);
}

TEST(QuarantineRecordTest, ReaderRefusesMalformedRecordsInCheckingOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    std::string message;
  };
  // The double faults fix this order: shape, format, recipe, format against recipe,
  // transaction_id, error_code, error_name, sequence, error_message. For instance, "sequence
  // negative" also has a numeric error_message, yet the sequence is reported. The two range cases
  // lie one step outside the codes that round-trip above, 2147483648 and -2147483649.
  const std::vector<Case> cases = {
      {"eighth key",
       {{"extra", "1"}, {"format", "3"}},
       "quarantine record has an invalid object shape"},
      {"missing key", {{"error_code", ""}}, "quarantine record has an invalid object shape"},
      {"format 3", {{"format", "3"}, {"recipe", "1"}}, "quarantine record format is unsupported"},
      {"format text", {{"format", "\"1\""}}, "quarantine record format is unsupported"},
      {"recipe not a string",
       {{"recipe", "1"}, {"transaction_id", "1"}},
       "recipe must be a string"},
      {"recipe not canonical base64", {{"recipe", "\"W10\""}}, "value is not canonical base64"},
      {"no recipe in the list",
       {{"recipe", "\"" + kEmptyList + "\""}},
       "quarantine recipe identity is invalid"},
      {"two recipes in the list",
       {{"recipe", "\"" + kTwoRecipes + "\""}},
       "quarantine recipe identity is invalid"},
      {"format 1 over a checked recipe",
       {{"recipe", "\"" + kCheckedC + "\""}, {"transaction_id", "1"}},
       "quarantine version disagrees with recipe"},
      {"format 2 over a plain recipe",
       {{"format", "2"}},
       "quarantine version disagrees with recipe"},
      {"transaction_id not a string",
       {{"transaction_id", "1"}, {"error_code", "\"x\""}},
       "transaction_id must be a string"},
      {"transaction_id one character off",
       {{"transaction_id", "\"t2\""}},
       "quarantine recipe identity is invalid"},
      {"error_code text",
       {{"error_code", "\"19\""}, {"error_name", "1"}},
       "quarantine error code is invalid"},
      {"error_code array", {{"error_code", "[]"}}, "quarantine error code is invalid"},
      {"error_code too large",
       {{"error_code", "2147483648"}},
       "quarantine error code is outside the supported range"},
      {"error_code too small",
       {{"error_code", "-2147483649"}},
       "quarantine error code is outside the supported range"},
      {"error_name not a string",
       {{"error_name", "null"}, {"sequence", "-1"}},
       "error name must be a string"},
      {"error_name empty",
       {{"error_name", "\"\""}, {"sequence", "-1"}},
       "quarantine error name must be non-empty"},
      {"sequence negative",
       {{"sequence", "-1"}, {"error_message", "1"}},
       "quarantine sequence must be a non-negative integer"},
      {"error_message not a string", {{"error_message", "null"}}, "error message must be a string"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(parse_quarantine_record(view(with(c.changes))), RefusedWith(c.message)) << c.name;
  }
  // Valid JSON of the wrong kind at the top level is refused before any key is looked up.
  EXPECT_THAT(parse_quarantine_record(view("\"x\"")),
              RefusedWith("quarantine record must be an object"));
}

TEST(QuarantineRecordTest, ReaderPassesForeignCodecErrorsThrough) {
  // A recipe list whose bytes are a JSON object: the recipe-list reader's error.
  const std::string object_b64 = values::encode_canonical_base64(base::as_bytes("{}"));
  // The expected error is taken from the codec itself, so the test asks only that it arrive
  // unchanged and does not fix its wording.
  const auto expected = values::decode_recipe_list(base::as_bytes("{}"));
  ASSERT_FALSE(expected);
  EXPECT_THAT(parse_quarantine_record(view(with({{"recipe", "\"" + object_b64 + "\""}}))),
              FailsWithWire(expected.error()));
  // Keys out of byte order: the canonical JSON reader's error.
  EXPECT_THAT(parse_quarantine_record(view("{\"sequence\":0,\"error_code\":null}")),
              FailsWithWire(values::WireError::non_canonical_json()));
}

}  // namespace
}  // namespace quorvel::branch
