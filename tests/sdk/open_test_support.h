// Helpers of the open, identity, Remote, Snapshot and re-encryption tests: an exact
// SdkError matcher (code, message, and optionally remediation and category) and the
// small file helpers the identity tests share.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sdk/sdk_error.h"

namespace quorvel::sdk::test {

inline std::string describe_sdk_error(const SdkError& error) {
  return std::string(error.code) + " (category " + std::to_string(static_cast<int>(error.category)) + ") \"" +
         error.message + "\" / \"" + std::string(error.remediation) + "\"";
}

// EXPECT_THAT(result, SdkOk());
MATCHER(SdkOk, "succeeds") {
  if (arg) return true;
  *result_listener << "failed with " << describe_sdk_error(arg.error());
  return false;
}

// EXPECT_THAT(result, SdkFails("invalid_argument", "message"));
MATCHER_P2(SdkFails, code, message, std::string("fails with ") + std::string(code) + " \"" + std::string(message) + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().code == std::string_view(code) && arg.error().message == std::string_view(message)) return true;
  *result_listener << "failed with " << describe_sdk_error(arg.error());
  return false;
}

// The same, with the remediation and the category.
MATCHER_P4(SdkFailsFully, code, message, remediation, category,
           std::string("fails with ") + std::string(code) + " \"" + std::string(message) + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  const SdkError& error = arg.error();
  if (error.code == std::string_view(code) && error.message == std::string_view(message) &&
      error.remediation == std::string_view(remediation) && error.category == category) {
    return true;
  }
  *result_listener << "failed with " << describe_sdk_error(error);
  return false;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace quorvel::sdk::test
