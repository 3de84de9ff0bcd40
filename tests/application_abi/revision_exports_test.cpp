// The revision exports: 32 bytes to 64 lowercase hexadecimal characters in a
// runtime buffer and back (either case), and the refusals, after which the parsed
// output stays all zero.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "application_abi_test_support.h"
#include "open_rows_test_support.h"

namespace quorvel::application_abi::open_rows_test {
namespace {

using test::invalid_argument_texts;
using Revision = std::array<std::uint8_t, 32>;

// Formats through the export and checks the buffer's whole life on the way: one more registered
// buffer after the call, the starting count again after the release. A test that calls it covers
// the release too.
std::string format(const Revision& revision) {
  const std::size_t before = test::registered_buffers();
  QuorvelBuffer text{};
  QuorvelErrorV1 error{};
  EXPECT_EQ(quorvel_revision_format_v1(revision.data(), &text, &error), 0u);
  EXPECT_TRUE(test::is_reset(error));
  EXPECT_NE(text.token, 0u);
  EXPECT_EQ(test::registered_buffers(), before + 1);
  // Copied into an owned string first, because the release on the next line gives up the buffer
  // that holds the characters.
  std::string formatted = test::buffer_text(text);
  EXPECT_EQ(quorvel_buffer_release_v1(&text), 0u);
  EXPECT_EQ(test::registered_buffers(), before);
  return formatted;
}

TEST(RevisionExports, FormatIsLowercaseHighNibbleFirstAndParseTakesEitherCase) {
  Revision ab{};
  // 0xab has two different nibbles, so swapped nibbles would show as "ba". Equal bytes cannot show
  // a wrong byte order; the counted revision below does that.
  ab.fill(0xab);
  std::string alternating;
  for (int i = 0; i < 32; ++i) alternating += "ab";
  EXPECT_EQ(format(ab), alternating);

  Revision counted{};
  // Gives 1, 10, 19, 28 for the first four bytes, hence "010a131c". From i = 29 the product passes
  // 255 and the cast wraps it (262 becomes 6); all 32 bytes still differ.
  for (std::size_t i = 0; i < counted.size(); ++i) counted[i] = static_cast<std::uint8_t>(i * 9 + 1);
  const std::string text = format(counted);
  EXPECT_EQ(text.substr(0, 8), "010a131c");
  for (const std::string& given :
       {text, std::string("ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB")}) {
    Revision parsed{};
    // The error pointer may be null, as here; the status alone then tells the result.
    ASSERT_EQ(quorvel_revision_parse_v1(bytes_of(given), given.size(), parsed.data(), nullptr), 0u);
    EXPECT_EQ(parsed, given == text ? counted : ab);
  }
}

TEST(RevisionExports, ParseRefusalsLeaveTheOutputZero) {
  const std::string good(64, 'c');
  const std::string longer = good + "c";
  std::string with_g = good;
  // Index 41 is the low nibble of byte 20, so twenty whole bytes are valid before the refusal. Any
  // of them left in the output would fail the all-zero check.
  with_g[41] = 'g';
  std::string with_high_byte = good;
  with_high_byte[0] = '\xc3';
  const ErrorTexts length = invalid_argument_texts("revision must contain exactly 64 hexadecimal characters",
                                                   "Pass a complete revision and retry.");
  const ErrorTexts non_hex =
      invalid_argument_texts("revision contains a non-hexadecimal character", "Pass a hexadecimal revision and retry.");
  // A null pointer with length 0 gets the length text, and with length 64 the null-data text: the
  // pointer matters just for a nonempty slice.
  const struct {
    const char* name;
    const std::uint8_t* data;
    std::uint64_t length;
    ErrorTexts expected;
  } cases[] = {
      {"63 characters", bytes_of(good), 63, length},
      {"65 characters", bytes_of(longer), 65, length},
      {"empty", nullptr, 0, length},
      {"null data", nullptr, 64,
       invalid_argument_texts("revision data is null for a nonempty slice", "Pass readable bytes and retry.")},
      {"a g", bytes_of(with_g), 64, non_hex},
      {"a byte above ASCII", bytes_of(with_high_byte), 64, non_hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Revision out{};
    // Filled with ones so that a zero output proves the refused call cleared it.
    out.fill(0xff);
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_revision_parse_v1(c.data, c.length, out.data(), e); }),
              c.expected);
    EXPECT_EQ(out, Revision{});
  }
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_revision_parse_v1(bytes_of(good), 64, nullptr, e); }),
            invalid_argument_texts("revision output is null", "Pass a writable revision output and retry."));
}

TEST(RevisionExports, FormatNeedsBothPointers) {
  const ErrorTexts null_pointer = invalid_argument_texts("revision or text output is null",
                                                         "Pass a readable revision and writable output, then retry.");
  const Revision revision{};
  QuorvelBuffer text{};
  // Neither refused call may leave a buffer registered, so the count is taken before both and
  // compared at the end.
  const std::size_t before = test::registered_buffers();
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_revision_format_v1(nullptr, &text, e); }), null_pointer);
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_revision_format_v1(revision.data(), nullptr, e); }),
            null_pointer);
  EXPECT_EQ(test::registered_buffers(), before);
}

}  // namespace
}  // namespace quorvel::application_abi::open_rows_test
