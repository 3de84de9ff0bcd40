#include "values/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/single_threaded.h"

namespace quorvel::values {
namespace {

using base::Bytes;

struct Vector {
  std::string bytes;
  std::string text;
};

// The published test vectors of the standard alphabet with padding.
const std::vector<Vector> kVectors = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"}, {std::string("\0\0\0", 3), "AAAA"},
};

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(encode_canonical_base64(base::as_bytes(v.bytes)), v.text);
    const auto decoded = decode_canonical_base64(v.text);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, base::to_bytes(v.bytes));
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(11);
  for (std::size_t length = 0; length < 70; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = encode_canonical_base64(bytes);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(decode_canonical_base64(text), bytes) << text;
  }
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decode_canonical_base64(encode_canonical_base64(all)), all);
}

// The text written in place after what a buffer holds is the text of the bytes,
// for the vectors and for every length of each padding.
TEST(Base64Test, AppendedTextIsTheEncodedText) {
  std::mt19937 rng(12);
  std::vector<Bytes> inputs;
  for (const auto& v : kVectors) inputs.push_back(base::to_bytes(v.bytes));
  for (std::size_t length = 0; length < 70; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    inputs.push_back(std::move(bytes));
  }
  for (const Bytes& bytes : inputs) {
    Bytes out = {'{', '"'};
    append_canonical_base64(bytes, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "{\"" + encode_canonical_base64(bytes));
  }
}

TEST(Base64Test, RefusesEveryNonCanonicalText) {
  const std::vector<std::string> refused = {
      "Zg",            // no padding
      "Zg=",           // short padding
      "Zm8",           // no padding
      "Zh==",          // unused bits not zero
      "Zm9=",          // unused bits not zero
      "Z===",          // three padding characters
      "====",          // padding only
      "=Zm8",          // padding first
      "Zm=v",          // padding inside the group
      "Zg==Zm9v",      // padding before the last group
      "Zm8=\n",        // line break after
      "Zm9v\nZm9v",    // line break inside
      "Zm9v\r\n",      // CRLF
      " Zm9v",         // leading space
      "Zm9 ",          // space in place of a character
      "Zm-_",          // URL-safe alphabet
      "Zm9\xff",       // non-ASCII byte
      std::string("Zm9\0", 4),  // NUL
      "Zm9vY",         // length not a multiple of 4
      "Zg===",         // too much padding
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    const auto result = decode_canonical_base64(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), WireError::invalid_record("value is not canonical base64"));
    EXPECT_EQ(result.error().display(), "invalid wire record: value is not canonical base64");
    const auto checked = check_canonical_base64(text);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), result.error());
  }
}

// Every text of one or two groups over a small alphabet that mixes full-width
// symbols, symbols with low bits set, "=" and a stranger: exactly the texts that
// encoding gives back are accepted, and they decode to what was encoded.
TEST(Base64Test, AcceptsExactlyTheTextsEncodingProduces) {
  QV_SKIP_UNDER_THREAD_SANITIZER();
  const std::string symbols = "AgQ/=!";
  for (std::size_t length : {4u, 8u}) {
    std::vector<std::size_t> digit(length, 0);
    for (;;) {
      std::string text(length, ' ');
      for (std::size_t i = 0; i < length; ++i) text[i] = symbols[digit[i]];
      const auto decoded = decode_canonical_base64(text);
      // The check without decoding gives the decoder's verdict.
      EXPECT_EQ(check_canonical_base64(text).has_value(), decoded.has_value()) << text;
      if (decoded) {
        EXPECT_EQ(encode_canonical_base64(*decoded), text);
      } else {
        // A refused text is one no byte string encodes to: every 4-character text
        // that encoding could give decodes, so refusing it would be a fault.
        const bool has_stranger = text.find('!') != std::string::npos;
        const std::size_t first_pad = text.find('=');
        const bool canonical_padding =
            first_pad == std::string::npos ||
            (first_pad >= length - 2 && text.find_first_not_of('=', first_pad) == std::string::npos);
        if (!has_stranger && canonical_padding) {
          // Only the unused bits of the last symbol can refuse it then.
          const std::size_t pads = first_pad == std::string::npos ? 0 : length - first_pad;
          EXPECT_NE(pads, 0u) << text;
        }
      }
      std::size_t i = 0;
      while (i < length && ++digit[i] == symbols.size()) digit[i++] = 0;
      if (i == length) break;
    }
  }
}

TEST(Base64Test, EmptyTextIsTheEmptyValue) {
  const auto decoded = decode_canonical_base64("");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
  EXPECT_TRUE(check_canonical_base64(""));
}

}  // namespace
}  // namespace quorvel::values
