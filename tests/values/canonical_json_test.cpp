/*
 * Holds the canonical JSON writer, its parsers and their errors to exact results. Writer output is
 * compared with literal bytes, and the strict parser must accept that form and refuse other
 * spellings of the same value. Two further checks compare implementations: the one-pass parser
 * against a reference that re-encodes, and the deferring parser against the whole parse, each over
 * more than two thousand variants of a sample record. The closing tests fix the text of each wire
 * error and how it becomes a runtime error.
 */
#include "values/canonical_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/byte_variants.h"
#include "support/result_matchers.h"
#include "values/canonical_json_reference.h"
#include "values/domain.h"
#include "values_test_support.h"

namespace quorvel::values {
namespace {

using values_test::text_of;

// A depth of 3 with square brackets gives "[[[]]]". This works for arrays only, since a nested
// object needs a key before each inner value.
std::string nested(char open, char close, int depth) {
  return std::string(static_cast<std::size_t>(depth), open) +
         std::string(static_cast<std::size_t>(depth), close);
}

// ---------------------------------------------------------------------------
// Writer

TEST(CanonicalJsonWriteTest, WritesEachKindCanonically) {
  // The members are added out of order on purpose. The expected text sorts keys by unsigned byte
  // value: the empty key, "Z" (0x5a), "a" (0x61), "b" (0x62), then the key starting with 0xc3.
  WireValue::Object object;
  object.emplace("b", WireValue());
  object.emplace("a", 1);
  object.emplace("", WireValue::Array{});
  object.emplace("\xc3\xa9", WireValue::Object{});
  object.emplace("Z", "x");
  struct Case {
    WireValue value;
    std::string expected;
  };
  // The smallest integer matters because its magnitude, 9223372036854775808, does not fit in a
  // signed 64-bit value; a writer that negates first and prints afterwards would overflow.
  const std::vector<Case> cases = {
      {WireValue(), "null"},
      {WireValue(0), "0"},
      {WireValue(-1), "-1"},
      {WireValue(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {WireValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {WireValue(""), "\"\""},
      {WireValue(WireValue::Array{}), "[]"},
      {WireValue(WireValue::Object{}), "{}"},
      {WireValue(WireValue::Array{1, "a", WireValue(), WireValue::Array{}}), "[1,\"a\",null,[]]"},
      {WireValue(object), "{\"\":[],\"Z\":\"x\",\"a\":1,\"b\":null,\"\xc3\xa9\":{}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(canonical_json_to_vec(c.value)), c.expected);
  }
}

TEST(CanonicalJsonWriteTest, EscapesStringsExactlyOneWay) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x0b", "\"\\u000b\""},
      {"\x1f", "\"\\u001f\""},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    // The buffer starts with one byte so that the test shows the string is appended and what the
    // caller had already written is kept.
    base::Bytes out = {'>'};
    canonical_json_write_string(c.input, out);
    EXPECT_EQ(text_of(out), ">" + c.expected);
    // Every written string parses back to the same text.
    auto parsed = canonical_json_parse(c.expected);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, WireValue(c.input));
  }
}

TEST(CanonicalJsonWriteTest, NonUtf8StringsAreDetectableBeforeWriting) {
  // The writer copies string bytes unchanged, so a non-UTF-8 text would make a
  // record its own reader refuses; wire_text_is_utf8 tells callers beforehand.
  const std::string bad = "caf\xe9";
  // The byte 0xe9 opens a three-byte UTF-8 sequence, and nothing follows it here. The pair c3 a9
  // is a complete character.
  EXPECT_FALSE(wire_text_is_utf8(bad));
  EXPECT_TRUE(wire_text_is_utf8("caf\xc3\xa9"));
  EXPECT_TRUE(wire_text_is_utf8(""));
  EXPECT_EQ(canonical_json_parse(canonical_json_to_vec(WireValue(bad))).error(),
            WireError::invalid_json("input is not UTF-8"));
}

TEST(CanonicalJsonWriteTest, EmptyArrayDigestFixture) {
  // The digest covers just the two bytes "[]", so one stray space or newline from the writer would
  // change it.
  EXPECT_EQ(digest_of_bytes(canonical_json_to_vec(WireValue(WireValue::Array{}))).text(),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

// ---------------------------------------------------------------------------
// Parser

TEST(CanonicalJsonParseTest, AcceptsExactlyTheWritersOutput) {
  // The last entry is 128 arrays deep, the deepest nesting accepted; the refusal table below tries
  // 129.
  const std::vector<std::string> accepted = {
      "null",
      "0",
      "-1",
      "9223372036854775807",
      "-9223372036854775808",
      "\"\"",
      "\"\\u001f\"",
      "\"a\\\"b\"",
      "\"\xc3\xa9\"",
      "[]",
      "{}",
      "{\"a\":1,\"b\":null}",
      "[[],{\"k\":[\"v\",-5]}]",
      nested('[', ']', 128),
  };
  for (const std::string& input : accepted) {
    SCOPED_TRACE(input);
    auto value = canonical_json_parse(input);
    ASSERT_TRUE(value.has_value()) << value.error().display();
    // Writing the parsed value again must give back the input byte for byte, which is what makes
    // the accepted text canonical.
    EXPECT_EQ(text_of(canonical_json_to_vec(*value)), input);
  }
}

TEST(CanonicalJsonParseTest, RefusesWithTheFirstFaultInReadingOrder) {
  struct Case {
    std::string input;
    WireError expected;
  };
  auto json = [](std::string_view message) { return WireError::invalid_json(message); };
  const WireError not_canonical = WireError::non_canonical_json();
  std::string deep_object;
  // The objects are never closed. The limit must be reported when the 129th one opens, before the
  // parser can notice that the input ends.
  for (int i = 0; i < 129; ++i) deep_object += "{\"a\":";
  // Whitespace is not skipped, so its message depends on what was due at that point: a value in "
  // 1", a separator in "[1 ]", the end in "1 ". A leading zero ends the number, so "01" is 0
  // followed by trailing input, while "[01]" fails at the separator. A repeated key is reported as
  // soon as it is read: in {"a":1,"a":2 } it wins over the space after it, and with keys b, b, a
  // it wins over the wrong order.
  const std::vector<Case> cases = {
      // Structure.
      {"", json("unexpected end of input")},
      {"\"", json("unexpected end of input")},
      {"[", json("unexpected end of input")},
      {"[1", json("unexpected end of input")},
      {"[1,", json("unexpected end of input")},
      {"{", json("unexpected end of input")},
      {"{\"a\"", json("unexpected end of input")},
      {"{\"a\":1", json("unexpected end of input")},
      {"{\"a\":1,", json("unexpected end of input")},
      {"-", json("unexpected end of input")},
      {"\"\\", json("unexpected end of input")},
      {"\"\\u00", json("unexpected end of input")},
      {"nul", json("unexpected token")},
      {"nulL", json("unexpected token")},
      {"true", json("booleans are not wire values")},
      {"false", json("booleans are not wire values")},
      {" 1", json("unexpected value")},
      {"]", json("unexpected value")},
      {"+1", json("unexpected value")},
      {".5", json("unexpected value")},
      {"[1,]", json("unexpected value")},
      {"[ 1]", json("unexpected value")},
      {"[1 ]", json("invalid array separator")},
      {"[1;2]", json("invalid array separator")},
      {"{\"a\":1 }", json("invalid object separator")},
      {"{\"a\" :1}", json("unexpected token")},
      {"{ \"a\":1}", json("object key is not a string")},
      {"{1:1}", json("object key is not a string")},
      {"{\"a\":1,}", json("object key is not a string")},
      {"1 ", json("trailing input")},
      {"null null", json("trailing input")},
      {"01", json("trailing input")},
      {"[01]", json("invalid array separator")},
      {nested('[', ']', 129), json("JSON nesting exceeds the depth limit")},
      {deep_object, json("JSON nesting exceeds the depth limit")},
      // Integers.
      {"-a", json("invalid integer")},
      {"1.0", json("floats are not wire values")},
      {"1e3", json("floats are not wire values")},
      {"0E1", json("floats are not wire values")},
      {"9223372036854775808", json("integer is outside signed 64-bit range")},
      {"-9223372036854775809", json("integer is outside signed 64-bit range")},
      {"99999999999999999999999", json("integer is outside signed 64-bit range")},
      {"-0", not_canonical},
      // Strings.
      {"\"\\x\"", json("invalid string escape")},
      {"\"\\u00g0\"", json("invalid Unicode escape")},
      {"\"\\ud83d\\ude00\"", json("invalid Unicode scalar")},
      {"\"\\udfff\"", json("invalid Unicode scalar")},
      {"\"a\nb\"", json("unescaped control character")},
      {"\"\xc3\"", json("input is not UTF-8")},
      {"\"\xed\xa0\x80\"", json("input is not UTF-8")},
      {"\"\xc0\xaf\"", json("input is not UTF-8")},
      {"\"\xf4\x90\x80\x80\"", json("input is not UTF-8")},
      {"\xff", json("input is not UTF-8")},
      {"\"\\u00e9\"", not_canonical},
      {"\"\\u0041\"", not_canonical},
      {"\"\\u000A\"", not_canonical},
      {"\"\\u000a\"", not_canonical},
      {"\"\\u001F\"", not_canonical},
      {"\"\\/\"", not_canonical},
      // Objects.
      {"{\"b\":null,\"a\":1}", not_canonical},
      {"{\"a\":1,\"a\":2}", WireError::duplicate_key("a")},
      {"{\"b\":1,\"b\":2,\"a\":3}", WireError::duplicate_key("b")},
      {"{\"a\":1,\"a\":2 }", WireError::duplicate_key("a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto value = canonical_json_parse(base::as_bytes(c.input));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), c.expected) << value.error().display();
  }
}

// Long strings are scanned a run of plain bytes at a time: faults and escapes deep
// inside them, and multi-byte UTF-8 on either side of every 8-byte boundary, give
// the same results as short ones.
TEST(CanonicalJsonParseTest, LongStringsKeepEveryResult) {
  const std::string run(1000, 'a');
  auto json = [](std::string_view message) { return WireError::invalid_json(message); };
  struct Case {
    std::string input;
    WireError expected;
  };
  // A UTF-8 sequence cut off by the end of the input is an encoding fault, not an unexpected end.
  // In the row with 0xc3 the next byte is "(", which cannot continue the sequence. The last two
  // rows use keys of a thousand equal bytes, so that order is decided by the final byte and
  // equality only after the whole key is compared.
  const std::vector<Case> refused = {
      {"\"" + run + "\n" + run + "\"", json("unescaped control character")},
      {"\"" + run, json("unexpected end of input")},
      {"\"" + run + "\\", json("unexpected end of input")},
      {"\"" + run + "\\q\"", json("invalid string escape")},
      {"\"" + run + "\xc3(" + run + "\"", json("input is not UTF-8")},
      {"\"" + run + "\xe2\x82", json("input is not UTF-8")},
      {"[\"" + run + "\",\"" + run + "\xff\"]", json("input is not UTF-8")},
      {"\"" + run + "\\/\"", WireError::non_canonical_json()},
      {"{\"" + run + "b\":1,\"" + run + "a\":2}", WireError::non_canonical_json()},
      {"{\"" + run + "\":1,\"" + run + "\":2}", WireError::duplicate_key(run)},
  };
  for (const Case& c : refused) {
    // Shows the last 20 bytes only, since the inputs run past 1000. The size test keeps the
    // subtraction from wrapping round if a shorter row is added.
    SCOPED_TRACE(c.input.substr(c.input.size() > 20 ? c.input.size() - 20 : 0));
    auto value = canonical_json_parse(base::as_bytes(c.input));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), c.expected) << value.error().display();
  }

  // Every position of a 2-, 3- and 4-byte sequence against the word boundaries,
  // between runs of ASCII, escapes and control characters.
  for (std::string_view sequence : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    // Offsets 0 to 16 start the sequence at each of the eight places in a word at least twice. The
    // opening quote in the written text shifts them all by one, which still leaves each place
    // covered.
    for (std::size_t offset = 0; offset < 17; ++offset) {
      // The quote, backslash, tab and 0x01 in the middle each need an escape, so a plain run must
      // end and start again right beside multi-byte characters. The tail grows three times as fast
      // as the head: offset 5 gives 15 closing letters.
      std::string text = std::string(offset, 'x') + std::string(sequence) + "\"\\\t\x01" +
                         std::string(sequence) + std::string(offset * 3, 'y');
      const base::Bytes written = canonical_json_to_vec(WireValue(text));
      auto value = canonical_json_parse(written);
      ASSERT_TRUE(value.has_value()) << value.error().display();
      EXPECT_EQ(*value->as_string(), text);
    }
  }
}

TEST(CanonicalJsonParseTest, DecodesEscapesAndKeepsIntegerExtremes) {
  // Once C++ has read the literal, the key in the JSON text is k\" and its decoded form is k
  // followed by a quote.
  auto value = canonical_json_parse(
      std::string_view("{\"k\\\"\":[\"\\u0000\\u001f\",-9223372036854775808]}"));
  ASSERT_TRUE(value.has_value()) << value.error().display();
  const WireValue::Object* object = value->as_object();
  ASSERT_NE(object, nullptr);
  // Lookup goes by the decoded key, without the backslash; at() throws if the parser kept the
  // escaped spelling.
  const WireValue& items = object->at("k\"");
  ASSERT_TRUE(items.is_array());
  // The length of 2 is needed because the expected text begins with a NUL.
  EXPECT_EQ(*items.as_array()->at(0).as_string(), std::string("\0\x1f", 2));
  EXPECT_EQ(*items.as_array()->at(1).as_integer(), std::numeric_limits<std::int64_t>::min());
}

// The one-pass parser against the reference (lenient parse, then the writer's bytes
// compared with the input): the same value or the same error for each input, with
// non-canonical forms before, after and inside structural faults, so that which
// fault wins is held too.
TEST(CanonicalJsonParseTest, OnePassVerdictsMatchTheReference) {
  const WireError not_canonical = WireError::non_canonical_json();
  auto json = [](std::string_view message) { return WireError::invalid_json(message); };
  struct Case {
    std::string input;
    std::optional<WireError> expected;  // nothing: accepted
  };
  const std::vector<Case> cases = {
      {"{\"a\":[1,\"\\u0000\\u001f\\b\\t\\n\\f\\r\\\"\\\\\"],\"b\":{\"\":null}}", std::nullopt},
      {"{\"\\\\\":1,\"a\":2}", std::nullopt},
      {"{\"\\u0001\":1,\"\\n\":2}", std::nullopt},
      {"\"\\u0008\"", not_canonical},
      {"\"\\u000d\"", not_canonical},
      {"\"\\u007f\"", not_canonical},
      {"\"\\u0020\"", not_canonical},
      {"\"\\u00Af\"", not_canonical},
      {"\"\\u001e\\/\"", not_canonical},
      {"[-0]", not_canonical},
      {"-0", not_canonical},
      {"[1,-0,{\"b\":1,\"a\":2}]", not_canonical},
      {"{\"\\\"\":1,\"!\":2}", not_canonical},
      {"{\"a\\/\":1}", not_canonical},
      // A later structural fault wins over an earlier non-canonical form.
      {"[-0,]", json("unexpected value")},
      {"[\"\\/\" 1]", json("invalid array separator")},
      {"{\"b\":1,\"a\":2", json("unexpected end of input")},
      {"{\"b\":1,\"a\":2,\"b\":3}", WireError::duplicate_key("b")},
      {"{\"a\":-0,\"a\":1}", WireError::duplicate_key("a")},
      {"{\"a\\/\":1,\"a/\":2}", WireError::duplicate_key("a/")},
      {"[\"\\u0041\",\"\\q\"]", json("invalid string escape")},
      {"[-0] ", json("trailing input")},
      {"[\"\\u00e9\",\"\xc3\"]", json("input is not UTF-8")},
      {"{\"b\":{\"a\":-0},\"c\":tru}", json("booleans are not wire values")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto bytes = base::as_bytes(c.input);
    auto value = canonical_json_parse(bytes);
    auto reference = canonical_json_parse_by_reencoding(bytes);
    if (c.expected) {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), *c.expected) << value.error().display();
    } else {
      ASSERT_TRUE(value.has_value()) << value.error().display();
    }
    // Agreement on success is asserted first, because the branches below read the value or the
    // error from both results and each is there only in its own case.
    ASSERT_EQ(value.has_value(), reference.has_value());
    if (value) {
      EXPECT_EQ(*value, *reference);
    } else {
      EXPECT_EQ(value.error(), reference.error()) << reference.error().display();
    }
  }

  // Every one-byte change and every cut of a record that holds each kind, each
  // escape and sorted keys, against the reference.
  const std::string record =
      "{\"\\\"k\":\"\\u0001\\t\\\\\xc3\xa9\",\"a\":[0,-12,null,{}],\"b\":[\"x\\n\",9],\"c\":{\"d\":-0}}";
  // Bytes that mean something to the grammar: punctuation, digits, exponent and escape letters, a
  // control byte, 0x7f and both halves of a two-byte character. The record itself ends in -0 and
  // so is not canonical; changing that to -1 makes it acceptable, so the variants reach both
  // verdicts.
  const std::string alphabet = "\"\\/ ,:[]{}-019aAbeEfnqtuU\x01\x7f\xc3\xa9";
  std::size_t checked = 0;
  // The range includes record.size(), so the position after the last byte is tried as well.
  for (std::size_t at = 0; at <= record.size(); ++at) {
    for (const std::string& input : test::one_byte_variants(record, at, alphabet)) {
      SCOPED_TRACE(input);
      auto value = canonical_json_parse(base::as_bytes(input));
      auto reference = canonical_json_parse_by_reencoding(base::as_bytes(input));
      ASSERT_EQ(value.has_value(), reference.has_value());
      if (value) {
        EXPECT_EQ(*value, *reference);
      } else {
        EXPECT_EQ(value.error(), reference.error());
      }
      ++checked;
    }
  }
  // Guards against a loop that passes because it compared nothing, for example if the variant
  // helper returned empty lists.
  EXPECT_GT(checked, 2000u);
}

// The deferring parse gives canonical_json_parse's verdict on every input, and its
// deferred elements built one by one give the same value.
TEST(CanonicalJsonParseTest, DeferredArraysKeepEveryVerdict) {
  // Runs both parsers on the same bytes and compares the outcome. An ASSERT in here leaves the
  // lambda only, so the caller's loop goes on to its next input.
  auto check = [](const std::string& input, std::string_view key) {
    SCOPED_TRACE(input);
    const auto bytes = base::as_bytes(input);
    auto whole = canonical_json_parse(bytes);
    auto deferred = canonical_json_parse_deferring(bytes, key);
    ASSERT_EQ(whole.has_value(), deferred.has_value());
    if (!whole) {
      EXPECT_EQ(deferred.error(), whole.error()) << whole.error().display();
      return;
    }
    // The deferring parse leaves an empty array where the deferred one belongs. The copy is
    // completed element by element and must then equal the whole parse.
    WireValue rebuilt = deferred->value;
    WireValue::Array* target = nullptr;
    if (deferred->deferred) {
      // An empty key means the root is the deferred array; otherwise it is the member of that
      // name. The lookup result is used directly because the deferred flag implies that the member
      // was found.
      target = key.empty() ? rebuilt.as_array() : rebuilt.as_object()->find(key)->second.as_array();
      ASSERT_NE(target, nullptr);
      EXPECT_TRUE(target->empty());
      for (const JsonSpan& span : deferred->elements) {
        // The last argument is the number of containers already open around the element: 1 inside
        // an outermost array, 2 inside an array that is a member of the root object. It lets an
        // element parsed alone meet the same depth limit as in the whole text.
        auto element = canonical_json_parse_deferred_element(bytes, span, key.empty() ? 1 : 2);
        ASSERT_TRUE(element.has_value()) << element.error().display();
        target->push_back(std::move(*element));
      }
    } else {
      EXPECT_TRUE(deferred->elements.empty());
    }
    EXPECT_EQ(rebuilt, *whole);
  };

  // The deferred member "r" lies between two others, so parsing must go on correctly after the
  // array is skipped. Its elements are an object, an empty array, a string and a nested object
  // whose -0 makes the unchanged record non-canonical: that fault sits inside the deferred part
  // and must still be reported.
  const std::string record =
      "{\"a\":[1,{}],\"r\":[{\"b\":\"\\u0001\\t\\\\\xc3\xa9\",\"c\":[0,-12,null]},[],\"x\\n\",{\"d\":{\"e\":-0}}],"
      "\"s\":\"r\"}";
  const std::string alphabet = "\"\\/ ,:[]{}-019abcdrefnqtuU\x01\x7f\xc3\xa9";
  std::size_t checked = 0;
  for (std::size_t at = 0; at <= record.size(); ++at) {
    for (const std::string& input : test::one_byte_variants(record, at, alphabet)) {
      check(input, "r");
      // Dropping the first five bytes of the record, {"a": in its unchanged form, leaves [1,{}]
      // followed by more text. The fault then lies after the deferred array has closed, and a cut
      // right behind that array leaves an input that is accepted. Inputs of five bytes or fewer
      // are passed whole.
      check(input.size() > 5 ? input.substr(5) : input, "");  // from inside "a": an outermost array
      ++checked;
    }
  }
  // Each variant counts once although it is checked under two keys.
  EXPECT_GT(checked, 2000u);

  // Keys met again or out of order inside the deferred array, and nesting limits.
  for (const std::string& input :
       {std::string("{\"r\":[{\"b\":1,\"a\":2,\"b\":3}]}"), std::string("{\"r\":[{\"b\":1,\"a\":2}]}"),
        std::string("{\"r\":[{\"a\":{},\"a\":1}]}"), std::string("{\"r\":[{\"a\\/\":1,\"a/\":2}]}"),
        std::string("{\"r\":[{\"c\":1,\"a\":2,\"b\":3,\"d\":4,\"b\":5}]}"),
        "{\"r\":[" + nested('[', ']', 126) + "]}", "{\"r\":[" + nested('[', ']', 127) + "]}",
        "{\"r\":" + nested('[', ']', 128) + "}", std::string("{\"r\":[1],\"r\":[2]}"),
        std::string("{\"q\":[1],\"r\":\"text\"}"), std::string("{\"r\":[]}"), std::string("[]")}) {
    // The object and the array under "r" are two levels, so 126 nested arrays inside reach the
    // limit of 128, and 127 go past it. A value of 128 arrays directly under "r" makes 129 with
    // the object and is refused too. Other rows repeat "r", give it a text value, leave its array
    // empty or have no such member.
    check(input, "r");
    // With the empty key only "[]" has an outermost array; the accepted objects must come back
    // complete with nothing deferred.
    check(input, "");
  }
}

// ---------------------------------------------------------------------------
// WireError

TEST(CanonicalJsonParseTest, AnEmptyDeferredKeyNamesOnlyTheOutermostArray) {
  // A member named "" is not deferred by the empty key, which names the outermost
  // array: the object comes back whole and nothing is deferred.
  const std::string input = "{\"\":[1,2],\"b\":3}";
  auto parsed = canonical_json_parse_deferring(base::as_bytes(input), "");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->deferred);
  EXPECT_TRUE(parsed->elements.empty());
  auto whole = canonical_json_parse(base::as_bytes(input));
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(parsed->value == *whole);
}

TEST(WireErrorTest, DisplayTextsAndStandardConversion) {
  using base::ErrorKind;
  struct Case {
    WireError error;
    WireErrorKind kind;
    std::string display;
    ErrorKind runtime_kind;
  };
  // The rows must stay in the order in which WireErrorKind numbers its kinds, because the loop
  // compares each kind with its row index; a new kind needs its row at the matching place. The
  // values -2 and 18446744073709551615 show that the version is printed as signed and the size as
  // unsigned over the full 64 bits.
  const std::vector<Case> cases = {
      {WireError::compression("Corrupted block detected"), WireErrorKind::Compression,
       "zstd failure: Corrupted block detected", ErrorKind::Integrity},
      {WireError::crypto(), WireErrorKind::Crypto, "AES-256-GCM operation failed",
       ErrorKind::WrongKeyOrCorrupt},
      {WireError::duplicate_key("a"), WireErrorKind::DuplicateKey, "duplicate JSON key: a",
       ErrorKind::Integrity},
      {WireError::invalid_json("trailing input"), WireErrorKind::InvalidJson,
       "invalid wire JSON: trailing input", ErrorKind::Integrity},
      {WireError::invalid_piece("bad magic"), WireErrorKind::InvalidPiece,
       "invalid piece envelope: bad magic", ErrorKind::Integrity},
      {WireError::invalid_record("missing tag"), WireErrorKind::InvalidRecord,
       "invalid wire record: missing tag", ErrorKind::Integrity},
      {WireError::key_required(), WireErrorKind::KeyRequired, "piece encryption key is required",
       ErrorKind::KeyRequired},
      {WireError::non_canonical_json(), WireErrorKind::NonCanonicalJson,
       "wire JSON is not canonical", ErrorKind::Integrity},
      {WireError::unsupported_format(-2), WireErrorKind::UnsupportedFormat,
       "unsupported wire format version: -2", ErrorKind::FormatVersionUnsupported},
      {WireError::wrong_key_or_corrupt("piece authentication failed"),
       WireErrorKind::WrongKeyOrCorrupt, "piece authentication failed",
       ErrorKind::WrongKeyOrCorrupt},
      {WireError::wrong_piece_size(18446744073709551615u), WireErrorKind::WrongPieceSize,
       "piece has 18446744073709551615 bytes", ErrorKind::Integrity},
      {WireError::wrong_zstd_version(10506), WireErrorKind::WrongZstdVersion,
       "libzstd version 10506 is not 1.5.7", ErrorKind::Integrity},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.display);
    // Row 7, for instance, is NonCanonicalJson, so that kind must have the value 7.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);  // discriminant order
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    // Without a second argument the runtime kind follows from the wire kind. Integrity is the
    // usual result, while a failed cipher, a missing key and an unsupported version keep kinds of
    // their own.
    const base::RuntimeError standard = wire_error_to_runtime(c.error);
    EXPECT_EQ(standard, base::make_error(c.runtime_kind, c.display));
    // A kind given by the caller replaces the derived one for every row, and the text stays the
    // same.
    EXPECT_EQ(wire_error_to_runtime(c.error, ErrorKind::ContractViolation),
              base::make_error(ErrorKind::ContractViolation, c.display));
  }
}

TEST(WireErrorTest, ResultAdapterConvertsOnlyErrors) {
  WireResult<int> ok = 5;
  // A success passes through with its value, and no error kind is involved.
  EXPECT_EQ(wire_to_runtime(std::move(ok)), base::Result<int>(5));
  EXPECT_THAT(wire_to_runtime(canonical_json_parse(std::string_view("x"))),
              testing::FailsWith(base::ErrorKind::Integrity, "invalid wire JSON: unexpected value"));
  // The optional kind is passed on by the adapter as well: the same parse failure changes from
  // Integrity to ContractViolation with its message intact.
  EXPECT_THAT(wire_to_runtime(canonical_json_parse(std::string_view("x")),
                              base::ErrorKind::ContractViolation),
              testing::FailsWith(base::ErrorKind::ContractViolation,
                                 "invalid wire JSON: unexpected value"));
}

}  // namespace
}  // namespace quorvel::values
