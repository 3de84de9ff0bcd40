// Helpers of the open, identity, Remote, Snapshot and re-encryption tests: an exact
// SdkError matcher (code, message, and optionally remediation and category) and the
// small file helpers the identity tests share.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/database_ops.h"
#include "sdk/open_database.h"
#include "sdk/remote_ops.h"
#include "sdk/sdk_error.h"
#include "sdk/sync_calls.h"
#include "support/temp_dir.h"

namespace quorvel::sdk::open_test {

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

#define QV_OPEN_OK(lhs, expr)                                                                  \
  auto QV_CONCAT(qv_open_ok_, __LINE__) = (expr);                                              \
  ASSERT_TRUE(QV_CONCAT(qv_open_ok_, __LINE__).has_value())                                    \
      << ::quorvel::sdk::open_test::describe_sdk_error(QV_CONCAT(qv_open_ok_, __LINE__).error());  \
  lhs = std::move(*QV_CONCAT(qv_open_ok_, __LINE__))

inline constexpr std::uint8_t kRollbackProfile = 0;
inline constexpr std::uint8_t kWalProfile = 1;

// Open options with a manual sync policy (nothing runs behind a test's back).
inline OpenOptions manual_options(std::uint8_t engine_profile = kWalProfile) {
  OpenOptions options;
  options.sync_policy = SdkSyncPolicy{SyncMode::Manual, 30, 200, 1000, 250, 30000};
  options.engine_profile = engine_profile;
  return options;
}

// A bucket directory of its own opened as a Remote.
struct TestRemote {
  ::quorvel::testing::TempDir dir;
  std::shared_ptr<Remote> remote;

  explicit TestRemote(RemoteOptions options = {}) {
    auto opened = remote_from_directory(bucket(), options);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : describe_sdk_error(opened.error()));
    if (opened) remote = std::move(*opened);
  }
  std::string bucket() const { return dir.path() + "/bucket"; }
};

inline SdkResult<ExecuteOutcome> execute(Database& database, std::string_view sql) {
  return database_execute(database, sql, SdkBindings{});
}

// Publishes the Database's pending commits to its Remote (one sync pass) and
// returns the published revision.
inline std::optional<Revision> publish(Database& database) {
  auto outcome = sync_once(*database.session(), *database.remote_exchange());
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message);
  if (!outcome || !*outcome) return std::nullopt;
  EXPECT_EQ((*outcome)->kind(), SyncOutcomeKind::Published);
  return (*outcome)->published_revision();
}

// The integer values of the first column, row by row.
inline std::vector<std::int64_t> first_column(const SdkRows& rows) {
  std::vector<std::int64_t> values;
  for (const auto& row : rows.rows) {
    values.push_back(row.empty() || row[0].kind() != SdkValueKind::Integer ? -1 : std::get<std::int64_t>(row[0].value));
  }
  return values;
}

}  // namespace quorvel::sdk::open_test
