// Helpers of the sync-operation and key-rotation export tests: exchanges registered
// over filesystem bucket directories, and each sync-operation export called with
// fresh outputs and its outcome captured.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "exchange/exchange_context.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/registered_exchange.h"
#include "session/session_statement_support.h"
#include "session/session_test_fixture.h"
#include "storage/filesystem_bucket_storage.h"

namespace quorvel::exchange_abi::test {

using session::test::call_export;
using session::test::CallOutcome;

// Opens the filesystem bucket at `root` as an exchange and registers it, the way
// the exchange's open export does (the namespace is the canonical root); 0 on
// failure.
inline std::uint64_t open_exchange(const std::string& root, std::uint64_t concurrency = 4) {
  auto opened = storage::filesystem_bucket_open(root);
  EXPECT_TRUE(opened.has_value()) << base::to_string(opened.error());
  if (!opened) return 0;
  std::shared_ptr<storage::BucketStorageAdapter> bucket(std::move(*opened));
  auto context = exchange::ExchangeContext::create(bucket, concurrency, concurrency, std::nullopt);
  EXPECT_TRUE(context.has_value()) << base::to_string(context.error());
  if (!context) return 0;
  char canonical[4096];
  EXPECT_NE(::realpath(root.c_str(), canonical), nullptr);
  auto exchange = std::make_shared<runtime_abi::RegisteredExchange>(
      runtime_abi::BucketNamespace::filesystem(canonical), bucket,
      std::shared_ptr<exchange::ExchangeContext>(std::move(*context)), concurrency);
  auto handle = runtime_abi::register_exchange(std::move(exchange));
  EXPECT_TRUE(handle.has_value());
  return handle ? *handle : 0;
}

// Closes the exchange (drops its context) and removes it from the registry.
inline void drop_exchange(std::uint64_t handle) {
  auto taken = runtime_abi::exchange_registry().take(handle);
  ASSERT_TRUE(taken.has_value());
  base::PoisonGuard guard = (*taken)->lifecycle_mutex().lock_ignoring_poison();
  (void)(*taken)->take_context_for_close();
}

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
