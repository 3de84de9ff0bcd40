// Matchers for the SDK's results: a RuntimeCallResult fails with an exact runtime
// code, SQLite codes and message; an SdkResult with an exact application code and
// message. Tests never accept a generic "is error".
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "sdk/runtime_client.h"
#include "sdk/sdk_error.h"

namespace quorvel::sdk {

inline std::ostream& operator<<(std::ostream& out, const RuntimeCallError& error) {
  return out << "code " << error.code << " (sqlite " << error.sqlite_primary << "/" << error.sqlite_extended
             << ") \"" << error.message << "\"";
}
inline std::ostream& operator<<(std::ostream& out, const SdkError& error) {
  return out << error.code << " (category " << static_cast<int>(error.category) << ") \"" << error.message
             << "\" / \"" << error.remediation << "\"";
}

}  // namespace quorvel::sdk

namespace quorvel::sdk::test {

// EXPECT_THAT(result, CallSucceeds());
MATCHER(CallSucceeds, "succeeds") {
  if (arg) return true;
  *result_listener << "failed with " << ::testing::PrintToString(arg.error());
  return false;
}

// A refusal the SDK made itself: code 18, SQLite codes 0, exactly this message.
MATCHER_P(RefusedWith, message, std::string("is refused with \"") + std::string(message) + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  const RuntimeCallError& error = arg.error();
  if (error.code == 18 && error.sqlite_primary == 0 && error.sqlite_extended == 0 && error.message == message) {
    return true;
  }
  *result_listener << "failed with " << ::testing::PrintToString(error);
  return false;
}

// A failure with this runtime code and message (SQLite codes not compared).
MATCHER_P2(FailsWithCode, code, message, "fails with the given code and message") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  const RuntimeCallError& error = arg.error();
  if (error.code == static_cast<std::uint32_t>(code) && error.message == message) return true;
  *result_listener << "failed with " << ::testing::PrintToString(error);
  return false;
}

}  // namespace quorvel::sdk::test
