// The fast check and decoding of canonical base64 (a vector scan of the characters,
// the last group judged by the reference) against the scalar reference kept in
// base64_reference.h: the same verdict, the same error and the same bytes on every
// input, at every position a fault can take relative to the 16-byte lanes and the
// 64-byte blocks of the scan.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "values/base64.h"
#include "values/base64_reference.h"
#include "values/base64_scan.h"
#include "support/single_threaded.h"

namespace quorvel::values {
namespace {

const WireError kNotCanonical = WireError::invalid_record("value is not canonical base64");

// The fast forms give exactly what the reference gives for `text`; returns the
// reference's verdict so callers can state what they expect of it.
bool expect_same_as_reference(const std::string& text) {
  const auto checked = check_canonical_base64(text);
  const auto checked_reference = check_canonical_base64_reference(text);
  const auto decoded = decode_canonical_base64(text);
  const auto decoded_reference = decode_canonical_base64_reference(text);
  EXPECT_EQ(checked.has_value(), checked_reference.has_value());
  EXPECT_EQ(decoded.has_value(), decoded_reference.has_value());
  EXPECT_EQ(checked_reference.has_value(), decoded_reference.has_value());
  if (!checked && !checked_reference) {
    EXPECT_EQ(checked.error(), checked_reference.error());
  }
  if (!decoded && !decoded_reference) {
    EXPECT_EQ(decoded.error(), decoded_reference.error());
    EXPECT_EQ(decoded.error(), kNotCanonical);
  }
  if (decoded && decoded_reference) {
    EXPECT_EQ(*decoded, *decoded_reference);
  }
  return checked_reference.has_value();
}

std::string encoded_random(std::mt19937& rng, std::size_t length) {
  base::Bytes bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return encode_canonical_base64(bytes);
}

// Text lengths on both sides of the scan's widths (16-byte lanes, 64-byte blocks).
std::vector<std::size_t> lengths_around_widths() {
  std::vector<std::size_t> lengths;
  for (std::size_t width : {4u, 16u, 32u, 64u, 128u}) {
    for (std::size_t l = width >= 8 ? width - 8 : 0; l <= width + 8; l += 4) lengths.push_back(l);
  }
  lengths.push_back(256 + 4);
  return lengths;
}

TEST(Base64FastTest, EmptyTextAndShortLengths) {
  EXPECT_TRUE(expect_same_as_reference(""));
  for (const std::string text : {"A", "AA", "AAA", "AAAAA", "=", "==", "==="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(expect_same_as_reference(text));
  }
}

// Every padding form after bodies that end before, on and after a lane or block.
TEST(Base64FastTest, PaddingFormsAfterEveryBodyLength) {
  const std::vector<std::pair<std::string, bool>> tails = {
      {"Zg==", true},  {"Zm8=", true},  {"Zm9v", true},  {"AA==", true},  {"AAA=", true},
      {"Zh==", false}, {"Zm9=", false}, {"Z===", false}, {"====", false}, {"=Zm8", false},
      {"Zm=v", false}, {"Z=g=", false}, {"Zg=A", false}, {"=AAA", false}, {"A=AA", false},
  };
  for (std::size_t body = 0; body <= 136; body += 4) {
    const std::string prefix(body, 'A');
    for (const auto& [tail, accepted] : tails) {
      SCOPED_TRACE(std::to_string(body) + " + " + tail);
      EXPECT_EQ(expect_same_as_reference(prefix + tail), accepted);
      // A group holding "=" before the last one is refused wherever it is.
      const bool padded = tail.find('=') != std::string::npos;
      if (body != 0 && padded) {
        EXPECT_FALSE(expect_same_as_reference(std::string(body - 4, 'A') + tail + "AAAA"));
      }
    }
  }
}

// The unused bits of the last character: all 64 symbols in both padded forms.
TEST(Base64FastTest, TrailingBitsOfEverySymbol) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t body : {0u, 60u, 64u}) {
    for (std::size_t v = 0; v < alphabet.size(); ++v) {
      const std::string prefix(body, 'Q');
      SCOPED_TRACE(std::to_string(body) + " " + alphabet[v]);
      EXPECT_EQ(expect_same_as_reference(prefix + "Q" + alphabet[v] + "=="), (v & 0x0F) == 0);
      EXPECT_EQ(expect_same_as_reference(prefix + "QQ" + alphabet[v] + "="), (v & 0x03) == 0);
      EXPECT_TRUE(expect_same_as_reference(prefix + "QQQ" + alphabet[v]));
    }
  }
}

// Every byte value at every position of canonical texts of every length around the
// scan's widths: a byte outside the alphabet anywhere is refused, and everything the
// reference says the fast forms say.
TEST(Base64FastTest, EveryByteAtEveryPosition) {
  QV_SKIP_UNDER_THREAD_SANITIZER();
  std::mt19937 rng(42);
  for (const std::size_t text_length : lengths_around_widths()) {
    if (text_length == 0) continue;
    const std::string valid = encoded_random(rng, text_length / 4 * 3);
    ASSERT_EQ(valid.size(), text_length);
    for (std::size_t at = 0; at < text_length; ++at) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        std::string text = valid;
        text[at] = static_cast<char>(byte);
        SCOPED_TRACE(std::to_string(text_length) + " at " + std::to_string(at) + " byte " + std::to_string(byte));
        const bool accepted = expect_same_as_reference(text);
        const bool alphabet = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                              (byte >= '0' && byte <= '9') || byte == '+' || byte == '/';
        if (!alphabet && at + 2 < text_length) {
          EXPECT_FALSE(accepted);
        }
        if (at + 4 < text_length) {
          EXPECT_EQ(accepted, alphabet);
        }
      }
    }
  }
}

// Random texts: encoded bytes of random lengths, each then left alone or hit by a
// few random changes (a byte, a "=", a cut, an insertion).
TEST(Base64FastTest, RandomTextsAgreeWithTheReference) {
  QV_SKIP_UNDER_THREAD_SANITIZER();
  std::mt19937 rng(7);
  std::size_t accepted = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = encoded_random(rng, rng() % 300);
    const int changes = static_cast<int>(rng() % 4);
    for (int c = 0; c < changes && !text.empty(); ++c) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text[at] = '='; break;
        case 2: text.erase(at, 1 + rng() % 4); break;
        default: text.insert(at, 1, "AQg/+=\n"[rng() % 7]); break;
      }
    }
    SCOPED_TRACE(text);
    (expect_same_as_reference(text) ? accepted : refused) += 1;
  }
  // Both verdicts were exercised in numbers.
  EXPECT_GT(accepted, 4000u);
  EXPECT_GT(refused, 4000u);
}

// The vector scan against the per-byte scan: one byte of each value at each offset
// of buffers of every length up to two blocks and a lane.
TEST(Base64FastTest, VectorScanMatchesTheScalarScan) {
  QV_SKIP_UNDER_THREAD_SANITIZER();
  for (std::size_t size = 0; size <= 144; ++size) {
    std::vector<unsigned char> buffer(size, 'z');
    EXPECT_TRUE(base64_alphabet_only(buffer.data(), size));
    for (std::size_t at = 0; at < size; ++at) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        buffer[at] = static_cast<unsigned char>(byte);
        ASSERT_EQ(base64_alphabet_only(buffer.data(), size), base64_alphabet_only_scalar(buffer.data(), size))
            << size << " at " << at << " byte " << byte;
      }
      buffer[at] = 'z';
    }
  }
}

}  // namespace
}  // namespace quorvel::values
