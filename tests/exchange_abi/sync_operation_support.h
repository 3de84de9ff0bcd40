// Helpers of the sync-operation and key-rotation export tests: exchanges opened on
// filesystem bucket directories through their exports, and each sync-operation export called with
// fresh outputs and its outcome captured.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "exchange_abi/exchange_abi_test_support.h"
#include "quorvel/runtime_abi.h"
#include "session/session_statement_support.h"
#include "session/session_test_fixture.h"

namespace quorvel::exchange_abi::test {

using session::test::call_export;
using session::test::CallOutcome;

// Opens the filesystem bucket at `root` through the exchange's open export with
// the default options; 0 on failure (the test then fails).
inline std::uint64_t open_exchange(const std::string& root) {
  ExchangeOptionsV1 options;
  quorvel_runtime_exchange_options_init_v1(&options);
  std::uint64_t handle = 0;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_exchange_open_filesystem_v1(
                    &options, reinterpret_cast<const std::uint8_t*>(root.data()), root.size(), &handle, error);
              }),
              session::test::Succeeds());
  return handle;
}

// Closes and releases the exchange (close_exchange and close_and_release come
// from exchange_abi_test_support.h).
inline void drop_exchange(std::uint64_t handle) { close_and_release(handle); }

struct StartResult {
  CallOutcome call;
  std::uint64_t operation = 0;
};
inline StartResult start_sync(std::uint64_t session, std::uint64_t limit = QUORVEL_SYNC_LIMIT_NONE_V1) {
  StartResult result;
  result.operation = 99;  // the export clears it
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_start_sync_v1(session, limit, &result.operation, error);
  });
  return result;
}

// The outcome record of an exchange or completion; the reason buffer is copied out
// and released.
struct OutcomeResult {
  CallOutcome call;
  SyncOutcomeV1 record{};
  std::string reason;
};
inline void take_reason(OutcomeResult& result) {
  const RuntimeBuffer& buffer = result.record.conflict_reason;
  if (buffer.length != 0) result.reason.assign(reinterpret_cast<const char*>(buffer.data), buffer.length);
  if (buffer.token != 0) {
    EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_buffer_release_v1(buffer.token, error); }),
                session::test::Succeeds());
  }
}
inline OutcomeResult exchange_sync(std::uint64_t operation, std::uint64_t exchange,
                                   std::uint32_t size = sizeof(SyncOutcomeV1)) {
  OutcomeResult result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_sync_operation_exchange_v1(operation, exchange, &result.record, size, error);
  });
  take_reason(result);
  return result;
}
inline OutcomeResult complete_sync(std::uint64_t operation, std::uint32_t size = sizeof(SyncOutcomeV1)) {
  OutcomeResult result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_sync_operation_complete_v1(operation, &result.record, size, error);
  });
  take_reason(result);
  return result;
}

struct PollResult {
  CallOutcome call;
  SyncOperationStatusV1 status{};
};
inline PollResult poll_sync(std::uint64_t operation, std::uint32_t size = sizeof(SyncOperationStatusV1)) {
  PollResult result;
  result.call = call_export([&](ErrorV1* error) {
    return quorvel_runtime_sync_operation_poll_v1(operation, &result.status, size, error);
  });
  return result;
}

inline CallOutcome release_sync(std::uint64_t operation) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_sync_operation_release_v1(operation, error); });
}

}  // namespace quorvel::exchange_abi::test
