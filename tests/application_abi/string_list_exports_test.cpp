// The string-list exports: handle 0 as the empty list, a registered list read by
// index (an empty string as a null slice), and the refusals with their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "application_abi_test_support.h"
#include "open_rows_test_support.h"

namespace quorvel::application_abi::open_rows_test {
namespace {

using test::invalid_argument_texts;

// Handle 0 is never registered, yet the count succeeds on it with 0. Reading a value from it is
// still an error, with a text of its own rather than the out-of-bounds one.
TEST(StringListExports, HandleZeroIsTheEmptyList) {
  // Starts at a wrong value, so that the 0 checked below must have been written by the call.
  std::uint64_t count = 77;
  QuorvelErrorV1 error{};
  ASSERT_EQ(quorvel_string_list_count_v1(0, &count, &error), 0u);
  EXPECT_TRUE(test::is_reset(error));
  EXPECT_EQ(count, 0u);
  // Starts as a nonempty slice, to show that a refused read clears its output instead of leaving
  // the old pointer behind.
  QuorvelSlice value{bytes_of("x"), 1};
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_string_list_get_v1(0, 0, &value, e); }),
            invalid_argument_texts("empty string list has no values", "Check the list count before reading a value."));
  EXPECT_EQ(value.data, nullptr);
  EXPECT_EQ(value.length, 0u);
}

TEST(StringListExports, RegisteredListIsReadByIndexUntilItsRemoval) {
  auto handle = string_list_registry_insert({"0123456789abcdef0123456789abcdef", ""});
  ASSERT_TRUE(handle.has_value());
  ASSERT_NE(*handle, 0u);
  std::uint64_t count = 0;
  ASSERT_EQ(quorvel_string_list_count_v1(*handle, &count, nullptr), 0u);
  EXPECT_EQ(count, 2u);
  QuorvelSlice value{};
  ASSERT_EQ(quorvel_string_list_get_v1(*handle, 0, &value, nullptr), 0u);
  EXPECT_EQ(slice_text(value), "0123456789abcdef0123456789abcdef");
  // Filled again with a stale slice: entry 1 is the empty string, so a successful read must itself
  // write the null pointer and the zero length.
  value = QuorvelSlice{bytes_of("x"), 1};
  ASSERT_EQ(quorvel_string_list_get_v1(*handle, 1, &value, nullptr), 0u);
  EXPECT_EQ(value.data, nullptr);
  EXPECT_EQ(value.length, 0u);
  // The list holds two strings, so index 2 is the first one past the end.
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_string_list_get_v1(*handle, 2, &value, e); }),
            invalid_argument_texts("string-list index is out of bounds", "Pass an existing index and retry."));

  ASSERT_TRUE(string_list_registry_remove(*handle));
  const ErrorTexts dead = invalid_argument_texts("string-list handle is invalid or released",
                                                 "Use the list only until its owning result is released.");
  // The count still holds 2 from the earlier call, so the 0 checked next shows that a dead handle
  // clears it.
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_string_list_count_v1(*handle, &count, e); }), dead);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_string_list_get_v1(*handle, 0, &value, e); }), dead);
}

// Handle 0 would let the count succeed and would make the read fail with the empty-list text.
// Getting the null-output texts instead shows that the output pointer is looked at before the
// handle.
TEST(StringListExports, NullOutputsAreCheckedFirst) {
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_string_list_count_v1(0, nullptr, e); }),
            invalid_argument_texts("string-list count output is null", "Pass a writable count output and retry."));
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return quorvel_string_list_get_v1(0, 0, nullptr, e); }),
            invalid_argument_texts("string-list value output is null", "Pass a writable slice output and retry."));
}

}  // namespace
}  // namespace quorvel::application_abi::open_rows_test
