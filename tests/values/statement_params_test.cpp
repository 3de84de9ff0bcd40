/*
 * Checks that a StatementParams built from raw bytes and one built from canonical base64 text
 * behave identically, and that base64 text in any of four non-canonical spellings is refused with
 * a fixed invalid-record error.
 */
#include "values/statement_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/base64.h"

namespace quorvel::values {
namespace {

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Held as text or as bytes, a value is the same value: size, bytes, text and
// equality agree across the forms for every padding length.
TEST(StatementParamsTest, TextAndBytesFormsAreOneValue) {
  for (std::string_view content : {"", "f", "fo", "foo", "foob", "\xfb\xff\xbf\x00\x01"}) {
    SCOPED_TRACE(content);
    const StatementParams from_bytes(bytes_of(content));
    auto from_text = StatementParams::from_canonical_base64(encode_canonical_base64(bytes_of(content)));
    ASSERT_TRUE(from_text) << from_text.error().display();
    EXPECT_EQ(from_text->size(), content.size());
    EXPECT_EQ(from_text->empty(), content.empty());
    EXPECT_EQ(from_text->bytes(), bytes_of(content));
    EXPECT_EQ(from_text->base64(), from_bytes.base64());
    // Starting from a non-empty buffer shows that append_base64 adds after the existing content
    // instead of replacing it.
    base::Bytes appended = bytes_of(">");
    from_text->append_base64(appended);
    EXPECT_EQ(appended, bytes_of(">" + from_bytes.base64()));
    EXPECT_TRUE(*from_text == from_bytes);
    EXPECT_TRUE(from_bytes == *from_text);
    EXPECT_TRUE(*from_text == *from_text);
  }
  const StatementParams a(bytes_of("ab"));
  auto b = StatementParams::from_canonical_base64("YWM=");  // "ac"
  ASSERT_TRUE(b);
  // Both values are two bytes long, so only a comparison of content can tell them apart.
  EXPECT_FALSE(a == *b);
  EXPECT_FALSE(*b == a);
  EXPECT_FALSE(*b == StatementParams(bytes_of("a")));
}

TEST(StatementParamsTest, RefusesTextThatIsNotCanonical) {
  // In order: missing padding; nonzero leftover bits ('h' is 33, binary 100001, whose low four
  // bits must be zero, as in "Zg=="); a trailing newline; the URL-safe alphabet.
  for (std::string text : {"Zg", "Zh==", "Zm9v\n", "Zm-_"}) {
    SCOPED_TRACE(text);
    auto params = StatementParams::from_canonical_base64(text);
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error(), WireError::invalid_record("value is not canonical base64"));
  }
}

}  // namespace
}  // namespace quorvel::values
