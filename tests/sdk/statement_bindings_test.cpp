/*
 * Compares the encoded form of statement bindings byte by byte with buffers put together by hand.
 * An encoding is TRB1, then S for positional or M for named bindings, a four-byte count with the
 * highest byte first, and the values, each behind a one-letter tag. Named entries put the length
 * and bytes of the name before the value. Bindings with text or names that are not UTF-8 give an
 * error instead of bytes.
 */
#include "sdk/statement_bindings.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::sdk {
namespace {

// Takes ints so that numbers and character literals can be mixed in one list. The cast keeps the
// low eight bits, so values should lie within 0 to 255.
base::Bytes bytes_of(std::initializer_list<int> values) {
  base::Bytes out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

base::Bytes text_bytes(std::string_view text) { return base::to_bytes(text); }

TEST(StatementBindingsTest, NoBindingsAreNineBytes) {
  // Default bindings encode like an empty positional list: five bytes of header and a count of
  // zero, 5 + 4 = 9.
  const auto encoded = encode_sdk_bindings(SdkBindings{});
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, concat({text_bytes("TRB1S"), bytes_of({0, 0, 0, 0})}));
  EXPECT_EQ(encode_sdk_bindings(SdkBindings::positional({})).value(), *encoded);
}

TEST(StatementBindingsTest, PositionalValuesInListOrder) {
  const double real = -2.5;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(real);
  base::Bytes real_bytes;
  // The bits of -2.5 are 0xC004000000000000, so 0xC0 has to come first. The last check of this
  // test confirms that for this helper, since the expected buffer relies on it.
  base::put_u64_be(real_bytes, bits);
  const auto encoded = encode_sdk_bindings(SdkBindings::positional({
      SdkValue::null(),
      SdkValue::boolean(true),
      SdkValue::boolean(false),
      SdkValue::integer(-2),
      SdkValue::real(real),
      SdkValue::text("h\xC3\xA9"),
      SdkValue::blob(base::Bytes{0x00, 0xFF}),
  }));
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
  // The integer -2 is written in two's complement, hence FF seven times and then FE. Text length
  // counts bytes, not characters: h and the two bytes of é make 3.
  EXPECT_EQ(*encoded, concat({
                          text_bytes("TRB1S"), bytes_of({0, 0, 0, 7}),
                          text_bytes("N"),
                          bytes_of({'O', 1}),
                          bytes_of({'O', 0}),
                          bytes_of({'I', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}),
                          text_bytes("F"), real_bytes,
                          bytes_of({'T', 0, 0, 0, 0, 0, 0, 0, 3, 'h', 0xC3, 0xA9}),
                          bytes_of({'B', 0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0xFF}),
                      }));
  // Most significant byte of the real's bits first.
  EXPECT_EQ(real_bytes.front(), static_cast<std::uint8_t>(bits >> 56));
}

TEST(StatementBindingsTest, NamedBindingsInAscendingByteOrder) {
  SdkBindings bindings = SdkBindings::named({});
  // Filled as b, a, c, so an encoder that kept the order of insertion would fail here.
  auto& named = std::get<values::SqlNamedBindings>(bindings.entries);
  named.emplace(":b", SdkValue::integer(2));
  named.emplace(":a", SdkValue::integer(1));
  named.emplace(":c", SdkValue::integer(3));
  named.emplace("\xC3\xA9", SdkValue::null());  // non-ASCII sorts after ASCII, by byte
  const auto encoded = encode_sdk_bindings(bindings);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
  // Writes the name length and the integer into the lowest byte of their fields, so both must stay
  // below 256.
  const auto entry = [](std::string_view name, int value) {
    return concat({bytes_of({0, 0, 0, static_cast<int>(name.size())}), text_bytes(name),
                   bytes_of({'I', 0, 0, 0, 0, 0, 0, 0, value})});
  };
  EXPECT_EQ(*encoded, concat({text_bytes("TRB1M"), bytes_of({0, 0, 0, 4}), entry(":a", 1), entry(":b", 2),
                              entry(":c", 3), bytes_of({0, 0, 0, 2, 0xC3, 0xA9, 'N'})}));
}

TEST(StatementBindingsTest, EncodeValueAppends) {
  // The x already in the buffer must survive, because the encoder appends to what it is given.
  // Empty text still takes nine bytes: its tag and a length of zero.
  base::Bytes out = text_bytes("x");
  encode_sdk_value(SdkValue::boolean(true), out);
  encode_sdk_value(SdkValue::text(""), out);
  EXPECT_EQ(out, concat({text_bytes("x"), bytes_of({'O', 1, 'T', 0, 0, 0, 0, 0, 0, 0, 0})}));
}

TEST(StatementBindingsTest, RefusesTextTheRuntimeCannotRead) {
  struct Case {
    SdkBindings bindings;
    std::string message;
  };
  std::vector<Case> cases;
  // 0xFF never occurs in UTF-8, and 0xC3 alone is a lead byte without its continuation. The last
  // case puts the bad byte into the name, which has a message of its own.
  cases.push_back({SdkBindings::positional({SdkValue::text("\xFF")}), "SQLite text is not UTF-8"});
  cases.push_back({SdkBindings::named({{":a", SdkValue::text("\xC3")}}), "SQLite text is not UTF-8"});
  cases.push_back({SdkBindings::named({{"\xFF", SdkValue::null()}}), "named SQLite binding key is not UTF-8"});
  for (const auto& c : cases) {
    const auto encoded = encode_sdk_bindings(c.bindings);
    ASSERT_FALSE(encoded.has_value()) << c.message;
    EXPECT_EQ(encoded.error(), (RuntimeCallError{c.message, 18, 0, 0}));
  }
}

}  // namespace
}  // namespace quorvel::sdk
