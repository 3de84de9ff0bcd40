/*
 * Pins the byte encoding of SQLite values, bindings and result rows, and the exact error given for
 * malformed input. Expected bytes are spelled out as hex or built field by field, so a codec whose
 * encoder and decoder share a mistake still fails. Values are tested first because bindings and
 * rows both wrap the value encoding; the big-endian reader that decodes them follows. One shared
 * list of awkward values feeds the round trips of both containers. The closing tests drive an
 * incremental rows writer and hold it to the bytes of the one-shot rows encoder.
 */
#include "values/sql_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result_matchers.h"

namespace quorvel::values {
namespace {

using base::Bytes;
using base::ByteView;
using base::ErrorKind;
using testing::FailsWith;
using testing::IsOk;

// Used by the byte reader, the value decoder and the bindings decoder. A value cut short inside
// rows gives this message too; kRowsTruncated covers only the rows framing, that is the magic,
// counts and column names.
constexpr const char* kTruncated = "encoded SQLite bindings are truncated";
constexpr const char* kRowsTruncated = "encoded SQLite rows are truncated";

// "54 52 42 31" -> bytes; spaces are ignored.
Bytes from_spaced_hex(std::string_view hex) {
  Bytes out;
  // Holds the first digit of a pair, or -1 when none is pending; 0 could not serve as the marker
  // because it is a real digit.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Whatever is neither 0-9 nor a-f is taken as an uppercase hex digit, without a check, so the
    // input may hold only hex digits and spaces.
    const int nibble = (c >= '0' && c <= '9')   ? c - '0'
                       : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                : c - 'A' + 10;
    // For "4E" the first pass stores 4 and the second pushes 4 << 4 | 14 = 0x4E. The pending digit
    // survives a space, and an odd digit at the end adds no byte, so digits must come in pairs.
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

// Builds malformed inputs field by field.
struct Buf {
  // Each method appends here and returns the same object, so a chain ends in .bytes. That names an
  // lvalue and is copied into the test case, which keeps it valid after the temporary Buf is gone.
  Bytes bytes;
  // Adds the characters with no length in front. Callers write the length themselves, which lets a
  // case promise 1000 bytes and supply 10.
  Buf& s(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Buf& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // Big-endian, as the format needs for counts and for the lengths of keys and column names; the
  // lengths of text and blob values take u64 instead.
  Buf& u32(std::uint32_t v) {
    base::put_u32_be(bytes, v);
    return *this;
  }
  Buf& u64(std::uint64_t v) {
    base::put_u64_be(bytes, v);
    return *this;
  }
  Buf& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

// Copies the bit pattern as it is, which gives exact control over a NaN's sign and payload bits.
double real_from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Values that must survive every encoding unchanged, reals bit for bit.
std::vector<SqlValue> sample_values() {
  // The order matters: RoundTripsEverySampleValue for bindings expects -0.0 at index 8. Add new
  // values at the end, or adjust that index. The text with a NUL gives its length, 10, because a
  // plain C string would stop after "nul".
  return {
      SqlValue::null(),
      SqlValue::boolean(false),
      SqlValue::boolean(true),
      SqlValue::integer(0),
      SqlValue::integer(-1),
      SqlValue::integer(std::numeric_limits<std::int64_t>::min()),
      SqlValue::integer(std::numeric_limits<std::int64_t>::max()),
      SqlValue::real(1.5),
      SqlValue::real(-0.0),
      SqlValue::real(0.0),
      SqlValue::real(std::numeric_limits<double>::infinity()),
      SqlValue::real(std::numeric_limits<double>::denorm_min()),
      SqlValue::real(real_from_bits(0x7FF8000000000001ULL)),  // quiet NaN with a payload
      SqlValue::real(real_from_bits(0xFFF4000000000abcULL)),  // negative signalling NaN
      SqlValue::text(""),
      SqlValue::text("plain"),
      SqlValue::text("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
      SqlValue::text(std::string("nul\0inside", 10)),
      SqlValue::blob({}),
      SqlValue::blob({0x00, 0xFF, 0xC3, 0x28}),  // not UTF-8, fine for a blob
  };
}

// ---- values ----

TEST(SqlValueTest, KindsFollowTheInMemoryNumbering) {
  // Each factory must set its own kind, even where C++ would convert between the arguments:
  // real(1) is given an int and still has to be Real.
  EXPECT_EQ(SqlValue::null().kind(), SqlValueKind::Null);
  EXPECT_EQ(SqlValue::boolean(true).kind(), SqlValueKind::Boolean);
  EXPECT_EQ(SqlValue::integer(1).kind(), SqlValueKind::Integer);
  EXPECT_EQ(SqlValue::real(1).kind(), SqlValueKind::Real);
  EXPECT_EQ(SqlValue::text("x").kind(), SqlValueKind::Text);
  EXPECT_EQ(SqlValue::blob({1}).kind(), SqlValueKind::Blob);
  // This is the number in memory, not the one in the encoding, where a blob is tagged with the
  // letter B (0x42). Changing one must not be assumed to change the other.
  EXPECT_EQ(static_cast<int>(SqlValueKind::Blob), 5);
}

TEST(SqlValueTest, EqualityComparesKindAndBitExactValue) {
  const double nan = real_from_bits(0x7FF8000000000001ULL);
  // Plain double comparison would fail here, since a NaN is unequal to itself. Round-trip checks
  // on sample_values need this equality, as that list holds two NaNs.
  EXPECT_EQ(SqlValue::real(nan), SqlValue::real(nan));
  EXPECT_NE(SqlValue::real(nan), SqlValue::real(real_from_bits(0x7FF8000000000002ULL)));
  // Plain double comparison calls these two equal. Their sign bits differ, so they encode
  // differently and must compare as different values.
  EXPECT_NE(SqlValue::real(-0.0), SqlValue::real(0.0));
  EXPECT_NE(SqlValue::integer(1), SqlValue::boolean(true));
  EXPECT_NE(SqlValue::integer(1), SqlValue::real(1.0));
  EXPECT_NE(SqlValue::text(""), SqlValue::blob({}));
  EXPECT_NE(SqlValue::text("a"), SqlValue::text("b"));
  EXPECT_EQ(SqlValue::blob({1, 2}), SqlValue::blob({1, 2}));
}

TEST(SqlValueCodecTest, EncodesEachKindAsDocumented) {
  struct Case {
    SqlValue value;
    const char* hex;
  };
  // The first byte is an ASCII tag: N, O, I, F, T or B. Integers follow as eight big-endian two's
  // complement bytes, so -2 ends in FE; reals as their IEEE 754 bits; text and blobs as a u64 byte
  // count and then the bytes.
  const Case cases[] = {
      {SqlValue::null(), "4E"},
      {SqlValue::boolean(false), "4F 00"},
      {SqlValue::boolean(true), "4F 01"},
      {SqlValue::integer(-2), "49 FFFFFFFF FFFFFFFE"},
      {SqlValue::integer(0x0102030405060708), "49 01020304 05060708"},
      {SqlValue::real(1.5), "46 3FF80000 00000000"},
      {SqlValue::real(-0.0), "46 80000000 00000000"},
      {SqlValue::text("hi"), "54 00000000 00000002 6869"},
      {SqlValue::text(""), "54 00000000 00000000"},
      {SqlValue::blob({0x00, 0xFF}), "42 00000000 00000002 00FF"},
      {SqlValue::blob({}), "42 00000000 00000000"},
  };
  for (const auto& c : cases) {
    Bytes out;
    encode_sql_value(c.value, out);
    EXPECT_EQ(out, from_spaced_hex(c.hex)) << c.hex;
    SqlByteReader reader(out);
    QV_ASSERT_OK_AND_ASSIGN(SqlValue back, decode_sql_value(reader));
    EXPECT_EQ(back, c.value) << c.hex;
    // Equality alone would miss a decoder that stops early or late. In a container the next value
    // starts where this one ends, so each decode must use up exactly its own bytes.
    EXPECT_TRUE(reader.at_end()) << c.hex;
  }
}

TEST(SqlValueCodecTest, EncodeAppendsToExistingOutput) {
  // The byte already present must survive: the encoder appends and does not clear. The rows
  // framing test depends on this when it encodes many values into one buffer.
  Bytes out = {0xAA};
  encode_sql_value(SqlValue::null(), out);
  EXPECT_EQ(out, from_spaced_hex("AA 4E"));
}

TEST(SqlValueCodecTest, RefusesMalformedValues) {
  struct Case {
    const char* name;
    Bytes input;
    const char* message;
  };
  // Tags are case-sensitive, and a boolean byte must be 0 or 1. A length that would overflow the
  // read position is "too large", while one that merely passes the end is "truncated". The UTF-8
  // cases cover an overlong NUL (C0 80), the surrogate U+D800 (ED A0 80), U+110000, one past the
  // last code point (F4 90 80 80), and a three-byte sequence cut after two.
  const Case cases[] = {
      {"empty", {}, kTruncated},
      {"unknown tag", from_spaced_hex("5A"), "encoded SQLite binding has an unknown type"},
      {"lowercase tag", from_spaced_hex("6E"), "encoded SQLite binding has an unknown type"},
      {"boolean 2", from_spaced_hex("4F 02"), "encoded SQLite boolean is invalid"},
      {"boolean ff", from_spaced_hex("4F FF"), "encoded SQLite boolean is invalid"},
      {"boolean missing", from_spaced_hex("4F"), kTruncated},
      {"integer short", from_spaced_hex("49 00000000 000000"), kTruncated},
      {"real short", from_spaced_hex("46 3FF8"), kTruncated},
      {"text length short", from_spaced_hex("54 000000"), kTruncated},
      {"text length max", Buf().u8('T').u64(UINT64_MAX).s("abc").bytes,
       "encoded SQLite bindings are too large"},
      {"blob length max", Buf().u8('B').u64(UINT64_MAX).bytes, "encoded SQLite bindings are too large"},
      {"text 1000 with 10 left", Buf().u8('T').u64(1000).s("0123456789").bytes, kTruncated},
      {"blob one short", Buf().u8('B').u64(3).s("ab").bytes, kTruncated},
      {"text bad byte", Buf().u8('T').u64(2).u8(0xC3).u8(0x28).bytes, "encoded SQLite text is not UTF-8"},
      {"text lone continuation", Buf().u8('T').u64(1).u8(0x80).bytes, "encoded SQLite text is not UTF-8"},
      {"text overlong", Buf().u8('T').u64(2).u8(0xC0).u8(0x80).bytes, "encoded SQLite text is not UTF-8"},
      {"text surrogate", Buf().u8('T').u64(3).raw(from_spaced_hex("EDA080")).bytes,
       "encoded SQLite text is not UTF-8"},
      {"text above 10FFFF", Buf().u8('T').u64(4).raw(from_spaced_hex("F4908080")).bytes,
       "encoded SQLite text is not UTF-8"},
      {"text cut sequence", Buf().u8('T').u64(2).raw(from_spaced_hex("E282")).bytes,
       "encoded SQLite text is not UTF-8"},
  };
  for (const auto& c : cases) {
    // A fresh reader for each case, so the position left by one failed decode cannot affect the
    // next.
    SqlByteReader reader(c.input);
    EXPECT_THAT(decode_sql_value(reader), FailsWith(ErrorKind::ContractViolation, c.message)) << c.name;
  }
}

TEST(SqlValueCodecTest, ReadsWithinALargerBufferFromThePosition) {
  // FF is not a valid tag, so decoding from position 0 would fail. Starting at 1, the integer
  // takes nine bytes and leaves the reader at 10, on the 4E of the null; 0x2A is 42.
  const Bytes input = from_spaced_hex("FF 49 00000000 0000002A 4E");
  SqlByteReader reader(input, 1);
  QV_ASSERT_OK_AND_ASSIGN(SqlValue first, decode_sql_value(reader));
  EXPECT_EQ(first, SqlValue::integer(42));
  QV_ASSERT_OK_AND_ASSIGN(SqlValue second, decode_sql_value(reader));
  EXPECT_EQ(second, SqlValue::null());
  EXPECT_TRUE(reader.at_end());
}

// ---- byte reader ----

TEST(SqlByteReaderTest, ReadsBigEndianAndStaysPutOnFailure) {
  const Bytes input = from_spaced_hex("01 02030405 0607080910111213");
  SqlByteReader reader(input);
  EXPECT_EQ(reader.read_u8().value(), 0x01);
  EXPECT_EQ(reader.read_u32().value(), 0x02030405u);
  // Five of the thirteen bytes are used, so eight remain and asking for nine must fail without
  // moving. The u64 read below then takes those same eight bytes, which it could not do had the
  // failed read consumed any.
  EXPECT_THAT(reader.read_bytes(9), FailsWith(ErrorKind::ContractViolation, kTruncated));
  EXPECT_EQ(reader.position(), 5u);
  EXPECT_EQ(reader.read_u64().value(), 0x0607080910111213ULL);
  EXPECT_TRUE(reader.at_end());
  // At the end every fixed-width read fails in the same way, and the position stays on the input
  // size instead of running past it.
  EXPECT_THAT(reader.read_u8(), FailsWith(ErrorKind::ContractViolation, kTruncated));
  EXPECT_THAT(reader.read_u32(), FailsWith(ErrorKind::ContractViolation, kTruncated));
  EXPECT_THAT(reader.read_u64(), FailsWith(ErrorKind::ContractViolation, kTruncated));
  EXPECT_EQ(reader.position(), input.size());
}

TEST(SqlByteReaderTest, LengthPrefixedReadIsAViewIntoTheInput) {
  const Bytes input = Buf().u64(3).s("abcd").bytes;
  SqlByteReader reader(input);
  QV_ASSERT_OK_AND_ASSIGN(ByteView view, reader.read_u64_length_prefixed());
  // The view must point just behind the eight-byte length in the caller's own buffer, which shows
  // that nothing was copied. The input therefore has to outlive the view.
  EXPECT_EQ(view.data(), input.data() + 8);
  EXPECT_EQ(base::as_text(view), "abc");
  // The length was 3, so the "d" is left unread for whoever reads next.
  EXPECT_EQ(reader.remaining(), 1u);
}

TEST(SqlByteReaderTest, LengthPrefixedReadRefusesOverflowAndShortInput) {
  // The leading zero byte is padding: reading starts at position 1, so the checks cover a start
  // that is not the beginning of the buffer.
  const Bytes huge = Buf().u8(0).u64(UINT64_MAX).bytes;
  SqlByteReader overflow(huge, 1);
  EXPECT_THAT(overflow.read_u64_length_prefixed(),
              FailsWith(ErrorKind::ContractViolation, "encoded SQLite bindings are too large"));
  // The eight length bytes were readable, yet the position is back in front of them. A failed read
  // undoes the prefix as well, not just the part that did not fit.
  EXPECT_EQ(overflow.position(), 1u);

  // The bytes start at position 9: 9 + (2^64 - 10) still fits, 9 + (2^64 - 9) does not.
  const Bytes fits = Buf().u8(0).u64(UINT64_MAX - 9).bytes;
  SqlByteReader past_end(fits, 1);
  // The end position can still be represented, so this length counts as running past the input and
  // not as too large. One more, as in the next case, and the sum wraps round.
  EXPECT_THAT(past_end.read_u64_length_prefixed(), FailsWith(ErrorKind::ContractViolation, kTruncated));
  EXPECT_EQ(past_end.position(), 1u);
  const Bytes wraps = Buf().u8(0).u64(UINT64_MAX - 8).bytes;
  SqlByteReader wrapping(wraps, 1);
  EXPECT_THAT(wrapping.read_u64_length_prefixed(),
              FailsWith(ErrorKind::ContractViolation, "encoded SQLite bindings are too large"));
}

// ---- bindings ----

TEST(SqlBindingsCodecTest, EmptyPositionalIsNineBytes) {
  // A default-constructed SqlBindings is positional and empty, as the last check of this test
  // confirms.
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_bindings(SqlBindings{}));
  // Four bytes of magic "TRB1", one kind byte (S for positional, M for named) and a u32 count.
  EXPECT_EQ(encoded, from_spaced_hex("54524231 53 00000000"));
  QV_ASSERT_OK_AND_ASSIGN(SqlBindings back, decode_sql_bindings(encoded));
  EXPECT_FALSE(back.is_named());
  EXPECT_EQ(back.size(), 0u);
  EXPECT_EQ(back, SqlBindings::positional());
}

TEST(SqlBindingsCodecTest, EmptyNamedDiffersFromEmptyPositional) {
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_bindings(SqlBindings::named({})));
  // With no entries the kind byte, 4D here against 53, is all that separates the two forms. It has
  // to be stored, since it cannot be worked out from the contents.
  EXPECT_EQ(encoded, from_spaced_hex("54524231 4D 00000000"));
  QV_ASSERT_OK_AND_ASSIGN(SqlBindings back, decode_sql_bindings(encoded));
  EXPECT_TRUE(back.is_named());
  EXPECT_NE(back, SqlBindings::positional());
}

TEST(SqlBindingsCodecTest, PositionalFixture) {
  const SqlBindings bindings = SqlBindings::positional({
      SqlValue::null(),
      SqlValue::boolean(true),
      SqlValue::integer(-2),
      SqlValue::real(1.5),
      SqlValue::text("hi"),
      SqlValue::blob({0x00, 0xFF}),
  });
  // Each entry is the value's own encoding with nothing between entries; the count of 6 is what
  // tells the decoder when to stop.
  const Bytes expected = from_spaced_hex(
      "54524231 53 00000006"
      " 4E"
      " 4F 01"
      " 49 FFFFFFFF FFFFFFFE"
      " 46 3FF80000 00000000"
      " 54 00000000 00000002 6869"
      " 42 00000000 00000002 00FF");
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_bindings(bindings));
  EXPECT_EQ(encoded, expected);
  // Decodes the hand-written fixture and not the encoder's output, so each direction is checked
  // against the format by itself.
  QV_ASSERT_OK_AND_ASSIGN(SqlBindings back, decode_sql_bindings(expected));
  EXPECT_EQ(back, bindings);
}

TEST(SqlBindingsCodecTest, NamedFixtureWritesKeysInByteOrder) {
  const SqlBindings bindings = SqlBindings::named({
      {"b", SqlValue::integer(1)},
      {"a", SqlValue::null()},
  });
  // Each entry is a u32 key length, the key bytes and then the value. The encoder sorts the keys,
  // so "a" comes first although "b" was given first.
  const Bytes expected = from_spaced_hex(
      "54524231 4D 00000002"
      " 00000001 61 4E"
      " 00000001 62 49 00000000 00000001");
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_bindings(bindings));
  EXPECT_EQ(encoded, expected);

  // A buffer listing b before a is accepted and gives the same map.
  const Bytes reversed = from_spaced_hex(
      "54524231 4D 00000002"
      " 00000001 62 49 00000000 00000001"
      " 00000001 61 4E");
  QV_ASSERT_OK_AND_ASSIGN(SqlBindings back, decode_sql_bindings(reversed));
  EXPECT_EQ(back, bindings);
  // Encoding again gives the sorted bytes, not the input read. Accepted input therefore need not
  // reproduce itself, but equal maps have one encoding.
  EXPECT_EQ(encode_sql_bindings(back).value(), expected);
}

TEST(SqlBindingsCodecTest, NamedKeysSortByUnsignedBytes) {
  // "\xc3\xa9" (0xC3) sorts after "z" (0x7A); "a" sorts before "ab"; "" is a valid key.
  const SqlBindings bindings = SqlBindings::named({
      {"\xc3\xa9", SqlValue::integer(3)},
      {"z", SqlValue::integer(2)},
      {"ab", SqlValue::integer(1)},
      {"a", SqlValue::integer(0)},
      {"", SqlValue::null()},
  });
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_bindings(bindings));
  // Skips the header of nine bytes: magic, kind and count. The keys are then read by hand, because
  // the decoded map would not show the order in which they were written.
  SqlByteReader reader(encoded, 9);
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    const std::uint32_t length = reader.read_u32().value();
    keys.emplace_back(base::as_text(reader.read_bytes(length).value()));
    // The value is not compared here, but it must be decoded: its length depends on its kind, and
    // only decoding moves the reader on to the next key.
    ASSERT_THAT(decode_sql_value(reader), IsOk());
  }
  // A comparison of signed chars would see 0xC3 as -61 and put that key ahead of "a".
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "ab", "z", "\xc3\xa9"}));
  EXPECT_EQ(decode_sql_bindings(encoded).value(), bindings);
}

TEST(SqlBindingsCodecTest, RoundTripsEverySampleValue) {
  const std::vector<SqlValue> values = sample_values();
  SqlNamedBindings named;
  // The index in the key keeps keys unique. The named form is written in byte order, so p10 comes
  // before p2 and the entries leave their list order; the positional form keeps it.
  for (std::size_t i = 0; i < values.size(); ++i) named.emplace("p" + std::to_string(i), values[i]);
  for (const SqlBindings& bindings : {SqlBindings::positional(values), SqlBindings::named(named)}) {
    QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_bindings(bindings));
    QV_ASSERT_OK_AND_ASSIGN(SqlBindings back, decode_sql_bindings(encoded));
    EXPECT_EQ(back, bindings);
    // Decoding must lose nothing that the encoder writes, so a second encoding has to match byte
    // for byte.
    EXPECT_EQ(encode_sql_bindings(back).value(), encoded);
  }
  // Bit-exact reals, checked without relying on SqlValue's equality.
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_bindings(SqlBindings::positional(values)));
  QV_ASSERT_OK_AND_ASSIGN(SqlBindings back, decode_sql_bindings(encoded));
  const auto& list = std::get<SqlPositionalBindings>(back.entries);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // std::get<double> throws for a value of another kind, so those are skipped.
    if (values[i].kind() != SqlValueKind::Real) continue;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(list[i].value)),
              std::bit_cast<std::uint64_t>(std::get<double>(values[i].value)))
        << i;
  }
  // Index 8 is -0.0 in sample_values. Comparing it with == 0.0 would pass even if the sign were
  // lost.
  EXPECT_TRUE(std::signbit(std::get<double>(list[8].value)));
}

TEST(SqlBindingsCodecTest, EmptyTextAndEmptyBlobStayDistinct) {
  const SqlBindings bindings = SqlBindings::positional({SqlValue::text(""), SqlValue::blob({})});
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_bindings(bindings));
  // Both carry a zero length, so the tags 54 and 42 are the only difference. A decoder that folded
  // empty values into one kind would fail below.
  EXPECT_EQ(encoded, from_spaced_hex("54524231 53 00000002 54 00000000 00000000 42 00000000 00000000"));
  QV_ASSERT_OK_AND_ASSIGN(SqlBindings back, decode_sql_bindings(encoded));
  const auto& list = std::get<SqlPositionalBindings>(back.entries);
  EXPECT_EQ(list[0].kind(), SqlValueKind::Text);
  EXPECT_EQ(list[1].kind(), SqlValueKind::Blob);
}

TEST(SqlBindingsCodecTest, RefusesMalformedBindings) {
  // Six bytes: key length 1, "a" and the null tag. Used once it is a valid entry, used twice a
  // duplicate key.
  const Bytes entry_a_null = Buf().u32(1).s("a").u8('N').bytes;
  struct Case {
    const char* name;
    Bytes input;
    const char* message;
  };
  // The expected messages fix the order of checks: four bytes must be there before the magic is
  // judged, then the count is read, the kind checked, the count held against the bytes left, the
  // entries decoded, and last the end of input checked. A value takes at least one byte and a
  // named entry at least five, a u32 key length plus a tag. Reordering these steps in the decoder
  // changes which error a doubly wrong input gives.
  const Case cases[] = {
      {"empty", {}, kTruncated},
      {"three bytes", Buf().s("TRB").bytes, kTruncated},
      {"wrong magic", Buf().s("TRB2").u8('S').u32(0).bytes, "encoded SQLite bindings have invalid magic"},
      {"rows magic", Buf().s("TRR2").u32(0).u32(0).bytes, "encoded SQLite bindings have invalid magic"},
      {"short wrong magic", Buf().s("XXXX").bytes, "encoded SQLite bindings have invalid magic"},
      {"magic only", Buf().s("TRB1").bytes, kTruncated},
      {"no count", Buf().s("TRB1").u8('S').bytes, kTruncated},
      {"short count", Buf().s("TRB1").u8('S').u8(0).u8(0).u8(0).bytes, kTruncated},
      // The count is read before the kind is looked at.
      {"bad kind without count", Buf().s("TRB1").u8('X').bytes, kTruncated},
      {"bad kind", Buf().s("TRB1").u8('X').u32(0).bytes, "encoded SQLite bindings have invalid kind"},
      {"lowercase kind", Buf().s("TRB1").u8('s').u32(0).bytes, "encoded SQLite bindings have invalid kind"},
      // Five values promised, four bytes left: refused before any value is read
      // (the bytes are not even valid tags).
      {"positional count over input", Buf().s("TRB1").u8('S').u32(5).s("ZZZZ").bytes, kTruncated},
      {"positional huge count", Buf().s("TRB1").u8('S').u32(UINT32_MAX).s("NNNN").bytes, kTruncated},
      // Two named entries need at least ten bytes; nine are left (and the first
      // key, were it read, is not UTF-8).
      {"named count over input", Buf().s("TRB1").u8('M').u32(2).u32(1).u8(0xFF).u8('N').s("ZZZ").bytes,
       kTruncated},
      {"named huge count", Buf().s("TRB1").u8('M').u32(UINT32_MAX).raw(entry_a_null).bytes, kTruncated},
      {"key past end", Buf().s("TRB1").u8('M').u32(1).u32(1000).s("aN").bytes, kTruncated},
      {"key max length", Buf().s("TRB1").u8('M').u32(1).u32(UINT32_MAX).s("aN").bytes, kTruncated},
      {"key not UTF-8", Buf().s("TRB1").u8('M').u32(1).u32(1).u8(0xFF).u8('N').bytes,
       "encoded SQLite binding key is not UTF-8"},
      {"named value missing", Buf().s("TRB1").u8('M').u32(1).u32(1).s("a").bytes, kTruncated},
      {"duplicate key", Buf().s("TRB1").u8('M').u32(2).raw(entry_a_null).raw(entry_a_null).bytes,
       "encoded SQLite binding key is duplicated"},
      // The value is decoded before the key is inserted, so its error comes first.
      {"duplicate key with bad value",
       Buf().s("TRB1").u8('M').u32(2).raw(entry_a_null).u32(1).s("a").u8('O').u8(7).bytes,
       "encoded SQLite boolean is invalid"},
      {"unknown tag", Buf().s("TRB1").u8('S').u32(1).u8('Z').bytes,
       "encoded SQLite binding has an unknown type"},
      {"bad boolean", Buf().s("TRB1").u8('S').u32(1).u8('O').u8(2).bytes,
       "encoded SQLite boolean is invalid"},
      {"text too large", Buf().s("TRB1").u8('S').u32(1).u8('T').u64(UINT64_MAX).bytes,
       "encoded SQLite bindings are too large"},
      {"text 1000 with 10 left", Buf().s("TRB1").u8('S').u32(1).u8('T').u64(1000).s("0123456789").bytes,
       kTruncated},
      {"text not UTF-8", Buf().s("TRB1").u8('S').u32(1).u8('T').u64(1).u8(0xFE).bytes,
       "encoded SQLite text is not UTF-8"},
      {"positional trailing", Buf().s("TRB1").u8('S').u32(0).u8(0).bytes,
       "encoded SQLite bindings have trailing bytes"},
      {"positional trailing after value", Buf().s("TRB1").u8('S').u32(1).u8('N').u8('N').bytes,
       "encoded SQLite bindings have trailing bytes"},
      {"named trailing", Buf().s("TRB1").u8('M').u32(1).raw(entry_a_null).u8('N').bytes,
       "encoded SQLite bindings have trailing bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(decode_sql_bindings(c.input), FailsWith(ErrorKind::ContractViolation, c.message)) << c.name;
  }
}

TEST(SqlBindingsCodecTest, EveryTruncationOfAValidEncodingIsTruncated) {
  // The text holds a two-byte character, so one of the cuts below falls inside it. That must still
  // report truncation, which means the length is checked before the UTF-8.
  SqlNamedBindings named;
  named.emplace("key", SqlValue::text("t\xc3\xa9xt"));
  named.emplace("n", SqlValue::integer(7));
  named.emplace("r", SqlValue::real(-0.0));
  named.emplace("z", SqlValue::blob({1, 2, 3}));
  for (const SqlBindings& bindings : {SqlBindings::positional(sample_values()), SqlBindings::named(named)}) {
    QV_ASSERT_OK_AND_ASSIGN(const Bytes encoded, encode_sql_bindings(bindings));
    // Runs from no bytes up to one short of the full encoding. The full length is left out because
    // it decodes successfully.
    for (std::size_t length = 0; length < encoded.size(); ++length) {
      const Bytes prefix(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_THAT(decode_sql_bindings(prefix), FailsWith(ErrorKind::ContractViolation, kTruncated))
          << "length " << length;
    }
  }
}

TEST(SqlBindingsCodecTest, EncoderRefusesTextThatIsNotUtf8) {
  // Such bytes would be refused by every decoder, so a recorded statement carrying
  // them could never be replayed: the encoder refuses them instead.
  const std::string bad = "\xc3\x28";
  // The bad text stands behind a good one, so checking only the first value would not be enough.
  // The encoder's messages lack the word "encoded" that the decoder's begin with.
  EXPECT_THAT(encode_sql_bindings(SqlBindings::positional({SqlValue::text("ok"), SqlValue::text(bad)})),
              FailsWith(ErrorKind::ContractViolation, "SQLite text is not UTF-8"));
  EXPECT_THAT(encode_sql_bindings(SqlBindings::named({{"k", SqlValue::text(bad)}})),
              FailsWith(ErrorKind::ContractViolation, "SQLite text is not UTF-8"));
  EXPECT_THAT(encode_sql_bindings(SqlBindings::named({{bad, SqlValue::null()}})),
              FailsWith(ErrorKind::ContractViolation, "named SQLite binding key is not UTF-8"));
  // The same bytes as a blob are fine.
  EXPECT_THAT(encode_sql_bindings(SqlBindings::positional({SqlValue::blob(base::to_bytes(bad))})), IsOk());
}

// ---- rows ----

TEST(SqlRowsCodecTest, TwoColumnsNoRowsFixture) {
  const SqlRows rows{{"x", "yz"}, {}};
  // Magic "TRR2", a u32 column count, each name behind its u32 length, then a u32 row count, here
  // zero. Unlike bindings there is no kind byte.
  const Bytes expected = from_spaced_hex("54525232 00000002 00000001 78 00000002 797A 00000000");
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_rows(rows));
  EXPECT_EQ(encoded, expected);
  QV_ASSERT_OK_AND_ASSIGN(SqlRows back, decode_sql_rows(expected));
  EXPECT_EQ(back, rows);
}

TEST(SqlRowsCodecTest, EmptyResultIsNeverEmptyBytes) {
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_rows(SqlRows{}));
  // Twelve bytes are the smallest valid encoding: the magic and two zero counts. Zero bytes are
  // refused as truncated, so an empty result cannot be mistaken for missing data.
  EXPECT_EQ(encoded, from_spaced_hex("54525232 00000000 00000000"));
  EXPECT_EQ(decode_sql_rows(encoded).value(), SqlRows{});
}

TEST(SqlRowsCodecTest, RowsFixtureWithRowsOfAnyLength) {
  // Row lengths are not tied to the column count.
  const SqlRows rows{{"v"}, {{SqlValue::integer(7)}, {SqlValue::text(""), SqlValue::null()}, {}}};
  // Each row carries its own value count: 1, 2 and 0 under a single column. The last row is
  // nothing but its four-byte count, and is still a row.
  const Bytes expected = from_spaced_hex(
      "54525232 00000001 00000001 76"
      " 00000003"
      " 00000001 49 00000000 00000007"
      " 00000002 54 00000000 00000000 4E"
      " 00000000");
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_rows(rows));
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(decode_sql_rows(expected).value(), rows);
}

TEST(SqlRowsCodecTest, RoundTripsEverySampleValue) {
  const std::vector<SqlValue> values = sample_values();
  // Mixes full rows with an empty one and a row of one value, and includes an empty column name,
  // which is valid.
  SqlRows rows{{"a", "", "caf\xc3\xa9"}, {values, {}, {values.back()}, values}};
  QV_ASSERT_OK_AND_ASSIGN(Bytes encoded, encode_sql_rows(rows));
  QV_ASSERT_OK_AND_ASSIGN(SqlRows back, decode_sql_rows(encoded));
  EXPECT_EQ(back, rows);
  EXPECT_EQ(encode_sql_rows(back).value(), encoded);
  // The encoding is sized exactly up front: a runtime buffer adopts it without a
  // further copy only when nothing is left over.
  EXPECT_EQ(encoded.capacity(), encoded.size());
}

TEST(SqlRowsCodecTest, RowsAreTheFramingAroundEachValuesOwnEncoding) {
  // The rows encoder writes into a buffer sized up front; whatever the mix of
  // kinds and lengths, its output must be the framing around exactly the bytes
  // encode_sql_value gives for each value.
  const std::vector<SqlValue> values = sample_values();
  SqlRows rows{{"id", "", "caf\xc3\xa9", std::string(40, 'c')}, {}};
  // The bound is inclusive, so the rows hold 0, 1, 2 and so on up to all the sample values. Each
  // row adds one more value, so a wrong size for a kind shows at the row where that kind first
  // appears.
  for (std::size_t length = 0; length <= values.size(); ++length) {
    rows.rows.emplace_back(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(length));
  }
  // Lengths of 1003 and 300 do not fit in one byte, which exercises more than the lowest byte of
  // the u64 length.
  rows.rows.push_back({SqlValue::text(std::string(1000, 'x') + "\xe2\x82\xac"), SqlValue::blob(Bytes(300, 7))});

  Buf expected;
  expected.s("TRR2").u32(static_cast<std::uint32_t>(rows.columns.size()));
  for (const std::string& name : rows.columns) expected.u32(static_cast<std::uint32_t>(name.size())).s(name);
  expected.u32(static_cast<std::uint32_t>(rows.rows.size()));
  for (const auto& row : rows.rows) {
    expected.u32(static_cast<std::uint32_t>(row.size()));
    // Appends straight into the expected buffer, behind the row's count.
    for (const SqlValue& value : row) encode_sql_value(value, expected.bytes);
  }
  QV_ASSERT_OK_AND_ASSIGN(const Bytes encoded, encode_sql_rows(rows));
  EXPECT_EQ(encoded, expected.bytes);
  // The size worked out in advance must be exact. Too small and the buffer would have had to grow;
  // too large and spare capacity would be left.
  EXPECT_EQ(encoded.capacity(), encoded.size());
}

TEST(SqlRowsCodecTest, RefusesMalformedRows) {
  struct Case {
    const char* name;
    Bytes input;
    const char* message;
  };
  // The framing is checked before the contents, as with bindings. A column name and a row each
  // take at least four bytes, a u32 length or count, and a value at least one, its tag. Five
  // values with four bytes left is thus refused before the tag Z is looked at.
  const Case cases[] = {
      {"empty", {}, kRowsTruncated},
      {"three bytes", Buf().s("TRR").bytes, kRowsTruncated},
      {"wrong magic", Buf().s("TRR1").u32(0).u32(0).bytes, "encoded SQLite rows have invalid magic"},
      {"bindings magic", Buf().s("TRB1").u8('S').u32(0).bytes, "encoded SQLite rows have invalid magic"},
      {"magic only", Buf().s("TRR2").bytes, kRowsTruncated},
      {"no row count", Buf().s("TRR2").u32(0).bytes, kRowsTruncated},
      // Three columns or rows need at least twelve bytes; eleven are left (and the
      // first entry, were it read, is malformed).
      {"column count over input", Buf().s("TRR2").u32(3).u32(1).u8(0xFF).s("ZZZZZZ").bytes, kRowsTruncated},
      {"huge column count", Buf().s("TRR2").u32(UINT32_MAX).u32(0).bytes, kRowsTruncated},
      {"column name past end", Buf().s("TRR2").u32(1).u32(1000).s("abcd").bytes, kRowsTruncated},
      {"column name not UTF-8", Buf().s("TRR2").u32(1).u32(1).u8(0xFF).u32(0).bytes,
       "encoded SQLite column name is not UTF-8"},
      {"row count over input", Buf().s("TRR2").u32(0).u32(3).u32(1).u8('Z').s("ZZZZZZ").bytes,
       kRowsTruncated},
      {"huge row count", Buf().s("TRR2").u32(0).u32(UINT32_MAX).u32(0).bytes, kRowsTruncated},
      {"value count over input", Buf().s("TRR2").u32(0).u32(1).u32(5).s("ZZZZ").bytes, kRowsTruncated},
      {"huge value count", Buf().s("TRR2").u32(0).u32(1).u32(UINT32_MAX).s("NNNN").bytes, kRowsTruncated},
      // Errors inside a value keep the value decoder's wording.
      {"unknown tag", Buf().s("TRR2").u32(0).u32(1).u32(1).u8('Z').bytes,
       "encoded SQLite binding has an unknown type"},
      {"value cut", Buf().s("TRR2").u32(0).u32(1).u32(1).u8('I').u32(0).bytes, kTruncated},
      {"text not UTF-8", Buf().s("TRR2").u32(0).u32(1).u32(1).u8('T').u64(1).u8(0x80).bytes,
       "encoded SQLite text is not UTF-8"},
      {"text too large", Buf().s("TRR2").u32(0).u32(1).u32(1).u8('B').u64(UINT64_MAX).bytes,
       "encoded SQLite bindings are too large"},
      {"trailing", Buf().s("TRR2").u32(0).u32(0).u8(0).bytes, "encoded SQLite rows have trailing bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(decode_sql_rows(c.input), FailsWith(ErrorKind::ContractViolation, c.message)) << c.name;
  }
}

TEST(SqlRowsCodecTest, EveryTruncationOfAValidEncodingIsTruncated) {
  const SqlRows rows{
      {"id", "name"},
      {{SqlValue::integer(1), SqlValue::text("one")}, {SqlValue::real(2.5), SqlValue::blob({9})}}};
  QV_ASSERT_OK_AND_ASSIGN(const Bytes encoded, encode_sql_rows(rows));
  // A cut in the rows framing is reported with the rows' wording, a cut in a
  // value by the value decoder (see the table above for one of each).
  for (std::size_t length = 0; length < encoded.size(); ++length) {
    const Bytes prefix(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(length));
    // The first row's values begin at offset 30. A cut at 31 leaves five bytes for two rows, which
    // need eight, so the rows wording applies. A cut at 34 gets past both counts and ends inside
    // the first integer, so the value wording applies.
    EXPECT_THAT(decode_sql_rows(prefix),
                ::testing::AnyOf(FailsWith(ErrorKind::ContractViolation, kTruncated),
                                 FailsWith(ErrorKind::ContractViolation, kRowsTruncated)))
        << "length " << length;
  }
}

TEST(SqlRowsCodecTest, EncoderRefusesTextThatIsNotUtf8) {
  // 0xFF cannot occur in UTF-8 at all. The name before it is valid, so each column has to be
  // checked, even when there are no rows.
  EXPECT_THAT(encode_sql_rows(SqlRows{{"ok", "\xff"}, {}}),
              FailsWith(ErrorKind::ContractViolation, "SQLite column name is not UTF-8"));
  // These bytes have the shape of a three-byte character but encode the surrogate U+D800, which
  // UTF-8 forbids; a check of the byte pattern alone would let them through.
  EXPECT_THAT(encode_sql_rows(SqlRows{{"c"}, {{SqlValue::text("\xed\xa0\x80")}}}),
              FailsWith(ErrorKind::ContractViolation, "SQLite text is not UTF-8"));
}

TEST(SqlRowsAppendTest, MergesColumnsAndRows) {
  struct Case {
    const char* name;
    SqlRows accumulated;
    SqlRows other;
    SqlRows expected;
  };
  const SqlValue one = SqlValue::integer(1);
  const SqlValue two = SqlValue::integer(2);
  const SqlValue three = SqlValue::integer(3);
  // Rows are added behind the old ones, while non-empty columns replace the old names even when no
  // rows come with them. In the first case one column becomes two and the earlier row keeps its
  // single value, which is allowed because row lengths are not tied to columns.
  const Case cases[] = {
      {"other columns replace",
       {{"a"}, {{one}}},
       {{"b", "c"}, {{two, three}}},
       {{"b", "c"}, {{one}, {two, three}}}},
      {"no columns keep the old", {{"a"}, {{one}}}, {{}, {{two}}}, {{"a"}, {{one}, {two}}}},
      {"into empty", {}, {{"a"}, {{one}, {two}}}, {{"a"}, {{one}, {two}}}},
      {"empty other", {{"a"}, {{one}}}, {}, {{"a"}, {{one}}}},
      {"columns without rows", {{"a"}, {{one}}}, {{"x"}, {}}, {{"x"}, {{one}}}},
  };
  for (const auto& c : cases) {
    // The append changes its first argument in place, and the cases are const, so it works on a
    // copy.
    SqlRows accumulated = c.accumulated;
    sql_rows_append(accumulated, c.other);
    EXPECT_EQ(accumulated, c.expected) << c.name;
  }
}

// Writes `rows` through the writer, value by value, with `room` bytes kept for the
// header (none when unset).
base::Result<Bytes> write_through(const SqlRows& rows, std::optional<std::size_t> room) {
  SqlRowsWriter writer;
  // An unset room skips the call altogether, which tests a writer that was told nothing about its
  // header.
  if (room) writer.reserve_header(*room);
  for (const auto& row : rows.rows) {
    // The count goes ahead of the values in the encoding, so it is given before any is written,
    // and exactly that many writes must follow.
    writer.begin_row(static_cast<std::uint32_t>(row.size()));
    for (const SqlValue& value : row) {
      switch (value.kind()) {
        // A boolean comes out as null here, while encode_sql_rows writes it as a boolean. Rows
        // passed to this helper for comparison with the encoder must therefore hold no booleans.
        case SqlValueKind::Null:
        case SqlValueKind::Boolean:  // never read from SQLite; not written
          writer.write_null();
          break;
        case SqlValueKind::Integer:
          writer.write_integer(std::get<std::int64_t>(value.value));
          break;
        case SqlValueKind::Real:
          writer.write_real(std::get<double>(value.value));
          break;
        case SqlValueKind::Text:
          writer.write_text(base::as_bytes(std::get<std::string>(value.value)));
          break;
        case SqlValueKind::Blob:
          writer.write_blob(std::get<Bytes>(value.value));
          break;
      }
    }
  }
  // Names are set after the rows although they precede them in the encoding. This is the order
  // that makes the reserved header room matter.
  writer.set_columns(rows.columns);
  QV_ASSIGN_OR_RETURN(base::ByteBlock block, std::move(writer).finish());
  // Copies the bytes out because the block is a local and is gone on return, together with
  // whatever its view points to.
  return Bytes(block.view().begin(), block.view().end());
}

TEST(SqlRowsWriterTest, WritesTheEncodersBytes) {
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7FF8'0000'0000'1234});
  const std::string big(5000, 'z');  // past the first block
  struct Case {
    const char* name;
    SqlRows rows;
  };
  // No case may contain a boolean, since write_through would turn it into null and the comparison
  // with the encoder would fail.
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"columns without rows", {{"a", "b\xC3\xA9"}, {}}},
      {"rows without columns", {{}, {{SqlValue::integer(1)}, {}}}},
      {"every kind",
       {{"n", "i", "r", "t", "b"},
        {{SqlValue::null(), SqlValue::integer(std::numeric_limits<std::int64_t>::min()), SqlValue::real(-0.0),
          SqlValue::text(""), SqlValue::blob({})},
         {SqlValue::null(), SqlValue::integer(-1), SqlValue::real(nan_payload), SqlValue::text("h\xC3\xA9llo"),
          SqlValue::blob({0, 0xFF})},
         {SqlValue::null(), SqlValue::integer(0), SqlValue::real(std::numeric_limits<double>::infinity()),
          SqlValue::text(std::string("a\0b", 3)), SqlValue::blob(Bytes(big.begin(), big.end()))},
         {SqlValue::real(-std::numeric_limits<double>::infinity()), SqlValue::text(big)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = encode_sql_rows(c.rows);
    // Must stop the test on failure, because the result is dereferenced in the loop below.
    ASSERT_THAT(expected, IsOk());
    std::size_t name_bytes = 0;
    for (const std::string& name : c.rows.columns) name_bytes += name.size();
    // The exact room depends on the number of columns and the total bytes of their names; a name's
    // own length field is covered by the column count.
    const std::size_t exact = SqlRowsWriter::header_size(c.rows.columns.size(), name_bytes);
    // No room, the exact room, too little and too much: the rows move into place.
    for (const std::optional<std::size_t> room :
         {std::optional<std::size_t>(), std::optional<std::size_t>(exact), std::optional<std::size_t>(exact - 3),
          std::optional<std::size_t>(exact + 40)}) {
      // The result must not depend on the room guessed. In a failure message "room 0" stands for
      // no reservation.
      EXPECT_EQ(write_through(c.rows, room), *expected) << "room " << room.value_or(0);
    }
  }
}

TEST(SqlRowsWriterTest, FinishedBlockHasExactlyItsLengthAndLeavesTheWriterEmpty) {
  SqlRowsWriter writer;
  writer.begin_row(1);
  writer.write_integer(7);
  writer.set_columns({"x"});
  auto block = std::move(writer).finish();
  ASSERT_THAT(block, IsOk());
  // Magic 4, column count 4, the name "x" with its length 5, row count 4, the row's value count 4
  // and the integer 9, 30 in all. No header room was reserved, and none may show in the size.
  EXPECT_EQ(block->size(), 4u + 4 + 5 + 4 + 4 + 9);
  // std::move is only a cast, so the writer still exists here. That it is empty is a promise of
  // finish and not a general property of moved-from objects.
  EXPECT_EQ(writer.row_count(), 0u);
  EXPECT_TRUE(writer.columns().empty());
  // Finishing again must give a valid empty result of twelve bytes, not the earlier rows and not
  // an error.
  auto again = std::move(writer).finish();
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(Bytes(again->view().begin(), again->view().end()), *encode_sql_rows(SqlRows{}));
}

TEST(SqlRowsWriterTest, RefusesColumnNamesAsTheEncoderDoes) {
  const SqlRows rows{{"ok", "\xFF"}, {{SqlValue::integer(1), SqlValue::integer(2)}}};
  EXPECT_THAT(encode_sql_rows(rows), FailsWith(ErrorKind::ContractViolation, "SQLite column name is not UTF-8"));
  // The rows are already written when the names are set, and write_through passes on only the
  // error from finish, so that is where the bad name has to be refused, with the encoder's
  // wording.
  EXPECT_THAT(write_through(rows, std::nullopt),
              FailsWith(ErrorKind::ContractViolation, "SQLite column name is not UTF-8"));
}

}  // namespace
}  // namespace quorvel::values
