/*
 * Checks the helpers that read typed fields out of a decoded wire value. Tests build small wire
 * values by hand, pass them to a reader with a label, and compare either the value read or the
 * exact refusal, which carries that label. Container readers check shape, scalar readers check
 * type first and content second, and the last tests cover the signed 64-bit limit and the format
 * version.
 */
#include "values/field_readers.h"
#include "support/wire_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::values {
namespace {

using quorvel::testing::RefusedWith;

// Passes as a digest on form alone: 64 lowercase hex characters. Nothing here needs it to be the
// hash of some input.
const std::string kDigestA(64, 'a');

// Takes the entries by value so that each wire value can be moved into the object.
WireValue object_of(std::vector<std::pair<std::string, WireValue>> entries) {
  WireValue::Object object;
  for (auto& [key, value] : entries) object.emplace(key, std::move(value));
  return WireValue(std::move(object));
}

TEST(FieldReadersTest, TakeFieldGivesTheValueOrNamesTheMissingKey) {
  const WireValue value = object_of({{"epoch", WireValue(7)}});
  const auto* object = value.as_object();
  auto found = take_wire_field(*object, "epoch");
  ASSERT_TRUE(found.has_value());
  // The first star unwraps the result and the second follows it to the field's value.
  EXPECT_EQ(**found, WireValue(7));
  EXPECT_THAT(take_wire_field(*object, "tag"), RefusedWith("missing tag"));
}

TEST(FieldReadersTest, ExpectObjectRequiresExactlyTheListedKeys) {
  struct Case {
    const char* name;
    WireValue value;
    const char* message;  // nullptr when accepted
  };
  // The misspelt row has the right number of keys, so counting alone would let it through. A key
  // holding null still counts as present, and the string "{}" is not parsed into an object.
  const std::vector<Case> cases = {
      {"exact", object_of({{"a", WireValue(1)}, {"b", WireValue()}}), nullptr},
      {"missing key", object_of({{"a", WireValue(1)}}), "head has an invalid object shape"},
      {"surplus key", object_of({{"a", WireValue(1)}, {"b", WireValue()}, {"c", WireValue()}}),
       "head has an invalid object shape"},
      {"misspelt key", object_of({{"a", WireValue(1)}, {"B", WireValue()}}),
       "head has an invalid object shape"},
      {"array", WireValue(WireValue::Array{}), "head must be an object"},
      {"null", WireValue(), "head must be an object"},
      {"string", WireValue("{}"), "head must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = expect_wire_object(c.value, {"a", "b"}, "head");
    if (c.message == nullptr) {
      ASSERT_TRUE(result.has_value());
      // Compares pointers: the reader hands back the object inside the given value, not a copy, so
      // that value must stay alive while the result is used.
      EXPECT_EQ(*result, c.value.as_object());
    } else {
      EXPECT_THAT(result, RefusedWith(c.message));
    }
  }
  // The empty key list accepts only the empty object.
  EXPECT_TRUE(expect_wire_object(object_of({}), {}, "x").has_value());
}

TEST(FieldReadersTest, ScalarReadersUseTheLabelInEveryMessage) {
  EXPECT_THAT(expect_wire_array(WireValue("[]"), "piece_digests"),
              RefusedWith("piece_digests must be an array"));
  EXPECT_TRUE(expect_wire_array(WireValue(WireValue::Array{}), "x").has_value());

  // An empty string is a valid string here; only the non-empty reader below refuses it, and that
  // reader still reports a wrong type before emptiness.
  EXPECT_EQ(read_wire_string(WireValue(""), "sql").value(), "");
  EXPECT_THAT(read_wire_string(WireValue(1), "statement SQL"),
              RefusedWith("statement SQL must be a string"));

  EXPECT_EQ(read_wire_nonempty_string(WireValue("x"), "context").value(), "x");
  EXPECT_THAT(read_wire_nonempty_string(WireValue(), "context"),
              RefusedWith("context must be a string"));
  EXPECT_THAT(read_wire_nonempty_string(WireValue(""), "context"),
              RefusedWith("context must be a non-empty string"));
}

TEST(FieldReadersTest, U64AcceptsZeroToTheLargestWireIntegerOnly) {
  EXPECT_EQ(read_wire_u64(WireValue(0), "head epoch").value(), 0u);
  EXPECT_EQ(read_wire_u64(WireValue(INT64_MAX), "head epoch").value(),
            static_cast<std::uint64_t>(INT64_MAX));
  // The result is unsigned, so negatives have to be refused before conversion: -1 would otherwise
  // turn into 18446744073709551615. Wrong types share the same message.
  for (const WireValue& bad : {WireValue(-1), WireValue(INT64_MIN), WireValue("1"), WireValue()}) {
    EXPECT_THAT(read_wire_u64(bad, "head epoch"),
                RefusedWith("head epoch must be a non-negative integer"));
  }
}

TEST(FieldReadersTest, DigestReaderRefusesEverythingButLowercaseHex) {
  auto ok = read_wire_digest(WireValue(kDigestA), "head revision");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text(), kDigestA);

  EXPECT_THAT(read_wire_digest(WireValue(), "head revision"),
              RefusedWith("head revision must be a string"));
  EXPECT_THAT(read_wire_digest(WireValue(5), "head revision"),
              RefusedWith("head revision must be a string"));
  // The last two entries are 64 bytes long with a bad final byte, so a length check alone would
  // accept them.
  for (const std::string& bad :
       {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(),
        std::string(63, 'a') + "g", std::string(63, 'a') + "\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(read_wire_digest(WireValue(bad), "head revision"),
                RefusedWith("head revision is not a lowercase SHA-256 digest"));
  }
}

TEST(FieldReadersTest, OptionalDigestTreatsOnlyNullAsAbsent) {
  auto none = read_wire_optional_digest(WireValue(), "parent");
  // There are two layers: the outer has_value says the read succeeded, the inner one says whether
  // a digest was present.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = read_wire_optional_digest(WireValue(kDigestA), "parent");
  ASSERT_TRUE(some.has_value());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->text(), kDigestA);
  // An empty string and a zero are faulty digests, not absent ones; treating them as absent would
  // hide a damaged record.
  EXPECT_THAT(read_wire_optional_digest(WireValue(""), "parent"),
              RefusedWith("parent is not a lowercase SHA-256 digest"));
  EXPECT_THAT(read_wire_optional_digest(WireValue(0), "parent"),
              RefusedWith("parent must be a string"));

  // Writing mirrors reading: an absent digest becomes null and a present one its text.
  EXPECT_EQ(optional_digest_to_wire(std::nullopt), WireValue());
  EXPECT_EQ(optional_digest_to_wire(some->value()), WireValue(kDigestA));
}

TEST(FieldReadersTest, CheckI64RefusesFromTwoToTheSixtyThree) {
  EXPECT_EQ(check_wire_i64(0, "seq").value(), 0);
  // 2^63 - 1, or 9223372036854775807, is the largest value that fits; one more is refused instead
  // of wrapping to a negative.
  EXPECT_EQ(check_wire_i64((std::uint64_t{1} << 63) - 1, "seq").value(), INT64_MAX);
  EXPECT_THAT(check_wire_i64(std::uint64_t{1} << 63, "seq"),
              RefusedWith("seq exceeds the signed 64-bit wire range"));
  EXPECT_THAT(check_wire_i64(UINT64_MAX, "seq"),
              RefusedWith("seq exceeds the signed 64-bit wire range"));
}

TEST(FieldReadersTest, FormatVersionMustBeTheExpectedInteger) {
  EXPECT_TRUE(read_wire_format_version(WireValue(2), 2).has_value());
  EXPECT_THAT(read_wire_format_version(WireValue("2"), 2),
              RefusedWith("wire format version must be an integer"));
  // An integer of the wrong value is an unsupported format that carries the version found, even a
  // negative one, while a non-integer is a malformed record.
  auto other = read_wire_format_version(WireValue(-3), 2);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), WireError::unsupported_format(-3));
}

}  // namespace
}  // namespace quorvel::values
