// Helpers of the automatic-sync tests: a session bound to an exchange (a sparse
// session on a directory of its own, opened through its export on an exchange over
// a filesystem bucket or a host bucket), the drive and status exports with their
// records read back, and the buffers of the status released.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "exchange_abi/exchange_abi_test_support.h"
#include "quorvel/runtime_abi.h"
#include "session/session_statement_support.h"
#include "session/session_sync_support.h"
#include "session/session_test_fixture.h"
#include "session/sparse_session_support.h"
#include "support/temp_dir.h"

namespace quorvel::auto_sync::test {

using session::test::call_export;
using session::test::CallOutcome;
using session::test::execute_ok;
using session::test::FailsWithCode;
using session::test::query_integer;
using session::test::Succeeds;

// The automatic-sync states as the status record numbers them.
enum AbiState : std::uint32_t {
  kManual = 1,
  kUnbound = 2,
  kScheduled = 3,
  kSynchronizing = 4,
  kIdle = 5,
  kBackoff = 6,
  kConflict = 7,
  kFailed = 8,
  kClosed = 9,
};
// The last outcome as the status record numbers it.
enum AbiOutcome : std::uint32_t {
  kNoOutcome = 0,
  kUnchanged = 1,
  kPublished = 2,
  kPulled = 3,
  kConflicted = 4,
  kFailure = 5,
  kDeferred = 6,
};

inline std::string buffer_text(const RuntimeBuffer& buffer) {
  if (buffer.length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// A status record read back: the fields the tests look at, with the texts copied
// out and every buffer released.
struct Status {
  CallOutcome call;
  std::uint32_t state = 0;
  bool has_delay = false;
  std::uint64_t delay = 0;
  std::uint32_t last_outcome = 0;
  std::uint32_t last_error_code = 0;
  std::string last_error;
  std::string conflict_reason;
  bool has_conflict_revision = false;
  std::uint32_t consecutive_failures = 0;
  std::uint64_t steps_started = 0;
  std::uint64_t pulled_count = 0;
  std::uint64_t quarantined_count = 0;
  bool has_attempt_revision = false;
  AutoSyncStatusV1 record{};
};

inline Status read_status_record(const CallOutcome& call, AutoSyncStatusV1& record) {
  Status status;
  status.call = call;
  status.state = record.state;
  status.has_delay = record.next_step_scheduled != 0;
  status.delay = record.next_delay_ms;
  status.last_outcome = record.last_outcome;
  status.last_error_code = record.last_error_code;
  status.last_error = buffer_text(record.last_error_message);
  status.conflict_reason = buffer_text(record.conflict_reason);
  status.has_conflict_revision = record.has_conflict_revision != 0;
  status.consecutive_failures = record.consecutive_failures;
  status.steps_started = record.steps_started;
  status.pulled_count = record.pulled_count;
  status.quarantined_count = record.quarantined_count;
  status.has_attempt_revision = record.has_attempt_revision != 0;
  for (RuntimeBuffer* buffer : {&record.last_error_message, &record.conflict_reason, &record.pull_details}) {
    if (buffer->token != 0) session::test::release_buffer(*buffer);
    *buffer = RuntimeBuffer{};
  }
  status.record = record;
  return status;
}

// One drive call with `elapsed_ms`.
inline Status drive(std::uint64_t session, std::uint64_t elapsed_ms) {
  AutoSyncStatusV1 record{};
  const CallOutcome call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_drive_auto_sync_v1(session, elapsed_ms, &record, sizeof record, error);
  });
  return read_status_record(call, record);
}

inline Status status(std::uint64_t session) {
  AutoSyncStatusV1 record{};
  const CallOutcome call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_auto_sync_status_v1(session, &record, sizeof record, error);
  });
  return read_status_record(call, record);
}

inline CallOutcome set_policy(std::uint64_t session, const SyncPolicyV1& policy) {
  return call_export(
      [&](ErrorV1* error) { return quorvel_runtime_session_set_sync_policy_v1(session, &policy, error); });
}

// A sparse session on a directory of its own, bound to `exchange`; closed and
// released by its destructor (before the exchange is closed).
class BoundSession {
 public:
  BoundSession(std::uint64_t exchange, std::uint32_t profile, std::string client,
               std::optional<SparseOptionsV1> sparse = std::nullopt)
      : options_(dir_.path(), profile), sparse_(sparse.value_or(session::test::sparse_options())) {
    options_.client_text = std::move(client);
    options_.record.client_id = reinterpret_cast<const std::uint8_t*>(options_.client_text.data());
    options_.record.client_id_len = options_.client_text.size();
    quorvel_runtime_attachment_options_init_v1(&attachment_);
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_open_sparse_v1(&options_.record, &attachment_, &sparse_, exchange,
                                                                &session_, error);
                }),
                Succeeds());
  }
  ~BoundSession() { close(); }
  BoundSession(const BoundSession&) = delete;
  BoundSession& operator=(const BoundSession&) = delete;

  void close() {
    if (session_ == 0) return;
    EXPECT_THAT(session::test::close_session(session_), Succeeds());
    EXPECT_THAT(session::test::release_session(session_), Succeeds());
    session_ = 0;
  }
  std::uint64_t handle() const { return session_; }

 private:
  quorvel::testing::TempDir dir_;
  session::test::OpenOptions options_;
  AttachmentOptionsV1 attachment_{};
  SparseOptionsV1 sparse_;
  std::uint64_t session_ = 0;
};

}  // namespace quorvel::auto_sync::test
