// Helpers for the tests of the session's statement, inspection, status and
// checkpoint exports: running SQL on a session's default connection, decoding the
// rows buffers, and reaching into the registered engine to hold the session's
// local operation or to read its automatic-sync counters.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/session_engine.h"
#include "session_test_fixture.h"
#include "values/sql_codec.h"

namespace quorvel::session::test {

inline const std::uint8_t* text_bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Decodes a "TRR2" rows buffer and releases it. The empty buffer decodes as a
// failure (every rows result holds at least the header).
inline values::SqlRows take_rows(RuntimeBuffer buffer) {
  values::SqlRows rows;
  EXPECT_NE(buffer.token, 0u);
  if (buffer.token == 0) return rows;
  auto decoded = values::decode_sql_rows(base::ByteView(buffer.data, buffer.length));
  EXPECT_TRUE(decoded.has_value());
  if (decoded) rows = std::move(*decoded);
  ErrorV1 error;
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(buffer.token, &error), 0u);
  return rows;
}

inline void release_buffer(const RuntimeBuffer& buffer) {
  if (buffer.token == 0) return;
  ErrorV1 error;
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(buffer.token, &error), 0u);
}

inline bool is_zero(const RuntimeBuffer& buffer) {
  return buffer.token == 0 && buffer.data == nullptr && buffer.length == 0;
}

// Runs one statement with quorvel_runtime_session_execute_v1 and returns its rows;
// the call must succeed.
inline values::SqlRows execute_ok(std::uint64_t session, std::string_view sql) {
  RuntimeBuffer rows{};
  const CallOutcome outcome = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_execute_v1(session, text_bytes(sql), sql.size(), nullptr, 0, &rows, error);
  });
  EXPECT_THAT(outcome, Succeeds()) << sql;
  if (outcome.returned != 0) return {};
  return take_rows(rows);
}

// The single integer of a one-row, one-column query.
inline std::int64_t query_integer(std::uint64_t session, std::string_view sql) {
  const values::SqlRows rows = execute_ok(session, sql);
  EXPECT_EQ(rows.rows.size(), 1u);
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1) return -1;
  const auto* value = std::get_if<std::int64_t>(&rows.rows[0][0].value);
  return value != nullptr ? *value : -1;
}

inline runtime_abi::SessionEngineRef engine_of(std::uint64_t session) {
  auto engine = runtime_abi::lookup_session_handle(session);
  EXPECT_TRUE(engine.has_value());
  return engine ? *engine : nullptr;
}

// The local changes the session's automatic-sync state has counted.
inline std::uint64_t local_changes(std::uint64_t session) {
  auto counted = engine_of(session)->auto_sync.with_state(
      [](runtime_abi::AutoSyncState& state) { return state.local_changes; });
  EXPECT_TRUE(counted.has_value());
  return counted ? *counted : 0;
}

// Marks the session's local operation as held by another thread (as a runtime
// lease on another thread would) for the helper's lifetime.
class HeldLocalOperation {
 public:
  explicit HeldLocalOperation(std::uint64_t session) : engine_(engine_of(session)) {
    auto guard = runtime_abi::lock_engine_lifecycle(*engine_);
    EXPECT_TRUE(guard.has_value());
    engine_->local_operation_held = true;
    engine_->local_operation_holder = ~std::uint64_t{0};  // no real thread has this identity
  }
  ~HeldLocalOperation() {
    auto guard = runtime_abi::lock_engine_lifecycle(*engine_);
    engine_->local_operation_held = false;
    engine_->local_operation_holder = 0;
    engine_->condition.notify_all();
  }
  HeldLocalOperation(const HeldLocalOperation&) = delete;
  HeldLocalOperation& operator=(const HeldLocalOperation&) = delete;

 private:
  runtime_abi::SessionEngineRef engine_;
};

MATCHER_P(FailsBusyWith, message, "") {
  return arg.returned == kSqliteErrorCode && arg.code == kSqliteErrorCode && arg.message == message &&
         arg.sqlite_primary == 5;
}

// True when every byte of a record after its 8-byte header (struct size and ABI
// version) is zero.
inline bool all_zero_after_header(const void* record, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  for (std::size_t i = 8; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

inline constexpr std::uint32_t kIntegrityErrorCode = 5;
inline constexpr std::uint32_t kReadOnlyRevisionCode = 12;

}  // namespace quorvel::session::test
