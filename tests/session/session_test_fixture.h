// A session for the session-export tests, opened through the C export on a fresh
// directory in either engine profile, and closed and released at the end. Also
// the outcome of one export call (return code, record code, message) with
// matchers that compare all three.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "quorvel/runtime_abi.h"
#include "support/temp_dir.h"

namespace quorvel::session::test {

// The engine_profile values of OpenOptionsV1.
inline constexpr std::uint32_t kRollbackProfile = 1;
inline constexpr std::uint32_t kWalProfile = 2;

inline std::string profile_test_name(const ::testing::TestParamInfo<std::uint32_t>& info) {
  return info.param == kWalProfile ? "Wal" : "Rollback";
}

// The outcome of one export call; the message buffer is released on capture.
struct CallOutcome {
  std::uint32_t returned = 0;
  std::uint32_t code = 0;
  std::string message;
  std::int32_t sqlite_primary = 0;
};

inline std::ostream& operator<<(std::ostream& out, const CallOutcome& outcome) {
  return out << outcome.returned << "/" << outcome.code << " \"" << outcome.message << "\"";
}

// Runs `call(ErrorV1*)` with a fresh record and captures the outcome.
template <class Call>
CallOutcome call_export(Call&& call) {
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  CallOutcome outcome;
  outcome.returned = call(&error);
  outcome.code = error.code;
  outcome.sqlite_primary = error.sqlite_primary_code;
  if (error.message.length != 0) {
    outcome.message.assign(reinterpret_cast<const char*>(error.message.data), error.message.length);
  }
  if (error.message.token != 0) {
    ErrorV1 release_error;
    EXPECT_EQ(quorvel_runtime_buffer_release_v1(error.message.token, &release_error), 0u);
  }
  return outcome;
}

MATCHER_P2(FailsWithCode, code, message, "") {
  return arg.returned == static_cast<std::uint32_t>(code) && arg.code == static_cast<std::uint32_t>(code) &&
         arg.message == message;
}
MATCHER(Succeeds, "") { return arg.returned == 0 && arg.code == 0 && arg.message.empty(); }

inline constexpr std::uint32_t kInternalFailureCode = 1;
inline constexpr std::uint32_t kStorageUnavailableCode = 4;
inline constexpr std::uint32_t kContractViolationCode = 18;
inline constexpr std::uint32_t kSqliteErrorCode = 20;

// OpenOptionsV1 over `root` in `profile`; the strings must outlive the record.
struct OpenOptions {
  OpenOptions(const std::string& root, std::uint32_t profile, std::string database_path = "")
      : root_text(root), database_path_text(std::move(database_path)) {
    quorvel_runtime_open_options_init_v1(&record);
    record.root = reinterpret_cast<const std::uint8_t*>(root_text.data());
    record.root_len = root_text.size();
    record.client_id = reinterpret_cast<const std::uint8_t*>(client_text.data());
    record.client_id_len = client_text.size();
    record.database_path = reinterpret_cast<const std::uint8_t*>(database_path_text.data());
    record.database_path_len = database_path_text.size();
    record.engine_profile = profile;
  }
  OpenOptions(const OpenOptions&) = delete;
  OpenOptions& operator=(const OpenOptions&) = delete;

  std::string root_text;
  std::string client_text = "client-1";
  std::string database_path_text;
  OpenOptionsV1 record{};
};

// AttachmentOptionsV1 at its defaults, without the checkpoint policy for the
// rollback profile (which refuses one).
inline AttachmentOptionsV1 attachment_options(std::uint32_t profile) {
  AttachmentOptionsV1 record;
  quorvel_runtime_attachment_options_init_v1(&record);
  if (profile != kWalProfile) record.flags = 0;
  return record;
}

// Opens with quorvel_runtime_session_open_v1; 0 on failure (the test then fails).
inline std::uint64_t open_session(const std::string& root, std::uint32_t profile) {
  OpenOptions options(root, profile);
  std::uint64_t handle = 0;
  const CallOutcome outcome =
      call_export([&](ErrorV1* error) { return quorvel_runtime_session_open_v1(&options.record, &handle, error); });
  EXPECT_THAT(outcome, Succeeds());
  return handle;
}

inline CallOutcome close_session(std::uint64_t handle) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_session_close_v1(handle, error); });
}
inline CallOutcome release_session(std::uint64_t handle) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_session_release_v1(handle, error); });
}

// A test with one open session on a fresh directory, parameterised by the engine
// profile. TearDown closes and releases the session unless the test did
// (set session_ to 0 after releasing it).
class SessionTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override { session_ = open_session(dir_.path(), GetParam()); }
  void TearDown() override {
    if (session_ == 0) return;
    EXPECT_THAT(close_session(session_), Succeeds());
    EXPECT_THAT(release_session(session_), Succeeds());
  }

  bool wal() const { return GetParam() == kWalProfile; }

  quorvel::testing::TempDir dir_;
  std::uint64_t session_ = 0;
};

}  // namespace quorvel::session::test
