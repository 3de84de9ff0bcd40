// Test helpers of the Application ABI: read and give back an error record, compare
// an SdkResult's failure with an exact code, message, remediation and category,
// and count the runtime buffers still registered (so a test sees what it leaked).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "quorvel/application_abi_v1.h"
#include "runtime_abi/runtime_buffers.h"
#include "sdk/runtime_call_matchers.h"
#include "sdk/sdk_error.h"

namespace quorvel::application_abi::test {

// One failure as an error record shows it: the category word and the three texts.
struct ErrorTexts {
  std::uint32_t category = 0;
  std::string code;
  std::string message;
  std::string remediation;
  bool operator==(const ErrorTexts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ErrorTexts& texts) {
  return out << "{" << texts.category << ", " << texts.code << ", \"" << texts.message << "\", \""
             << texts.remediation << "\"}";
}

inline std::string buffer_text(const QuorvelBuffer& buffer) {
  if (buffer.length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The record's texts; the record is then released (every buffer must go back) and
// left in its reset state.
inline ErrorTexts take_error(QuorvelErrorV1& record) {
  EXPECT_EQ(record.struct_size, 96u);
  EXPECT_EQ(record.abi_version, 1u);
  EXPECT_EQ(record.reserved0, 0u);
  EXPECT_EQ(record.reserved1, 0u);
  ErrorTexts texts{record.category, buffer_text(record.code), buffer_text(record.message),
                   buffer_text(record.remediation)};
  EXPECT_EQ(quorvel_error_release_v1(&record), 0u);
  return texts;
}

// The message of a failed call's error record, which is then released.
inline std::string error_message(QuorvelErrorV1& record) { return take_error(record).message; }

// The remediation of a refused handle.
inline constexpr std::string_view kLiveHandle = "Pass a live handle and retry.";

// The bytes of `text` as the exports take them.
inline const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// True when the record is {96, 1, zeros}.
inline bool is_reset(const QuorvelErrorV1& record) {
  QuorvelErrorV1 reset{};
  reset.struct_size = 96;
  reset.abi_version = 1;
  return std::memcmp(&record, &reset, sizeof reset) == 0;
}

// The failure texts of an SdkError as the record carries them.
inline ErrorTexts texts_of(const sdk::SdkError& error) {
  return ErrorTexts{sdk::application_error_category(error.category), std::string(error.code), error.message,
                    std::string(error.remediation)};
}

// EXPECT_THAT(result, FailsWithError(ErrorTexts{1, "invalid_argument", "...", "..."}));
MATCHER_P(FailsWithError, expected, "fails with " + ::testing::PrintToString(expected)) {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  const ErrorTexts actual = texts_of(arg.error());
  if (actual == expected) return true;
  *result_listener << "failed with " << ::testing::PrintToString(actual);
  return false;
}

// Caller failures of the two codes the frame raises most.
inline ErrorTexts invalid_argument_texts(std::string message, std::string remediation) {
  return ErrorTexts{1, "invalid_argument", std::move(message), std::move(remediation)};
}
inline ErrorTexts invalid_state_texts(std::string message, std::string remediation) {
  return ErrorTexts{1, "invalid_state", std::move(message), std::move(remediation)};
}
inline ErrorTexts internal_failure_texts(std::string message) {
  return ErrorTexts{4, "internal_failure", std::move(message), "Preserve the error details and report this failure."};
}

// The number of runtime buffers registered right now.
inline std::size_t registered_buffers() {
  auto size = runtime_abi::buffer_registry().size();
  EXPECT_TRUE(size.has_value());
  return size.value_or(0);
}

}  // namespace quorvel::application_abi::test
