// Helpers for the runtime connection export tests: opening a further connection
// of a test session, running SQL on it and reading its session's outbox.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <variant>

#include "quorvel/runtime_abi.h"
#include "session_statement_support.h"
#include "session_test_fixture.h"
#include "values/sql_codec.h"

namespace quorvel::session::test {

// Opens a further connection with the profile's default attachment options; 0 on
// failure (the test then fails).
inline std::uint64_t connect(std::uint64_t session, std::uint32_t profile) {
  const AttachmentOptionsV1 attachment = attachment_options(profile);
  std::uint64_t connection = 0;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_connect_v1(session, &attachment, nullptr, &connection, error);
              }),
              Succeeds());
  return connection;
}

inline CallOutcome close_connection(std::uint64_t connection) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_connection_close_v1(connection, error); });
}
inline CallOutcome release_connection(std::uint64_t connection) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_connection_release_v1(connection, error); });
}

inline CallOutcome connection_execute(std::uint64_t connection, std::string_view sql, RuntimeBuffer& rows) {
  return call_export([&](ErrorV1* error) {
    return quorvel_runtime_connection_execute_v1(connection, sql.data(), sql.size(), nullptr, 0, &rows, error);
  });
}

// Runs one statement on the connection; the call must succeed.
inline values::SqlRows connection_execute_ok(std::uint64_t connection, std::string_view sql) {
  RuntimeBuffer rows{};
  const CallOutcome outcome = connection_execute(connection, sql, rows);
  EXPECT_THAT(outcome, Succeeds()) << sql;
  if (outcome.returned != 0) return {};
  return take_rows(rows);
}

inline std::int64_t connection_query_integer(std::uint64_t connection, std::string_view sql) {
  const values::SqlRows rows = connection_execute_ok(connection, sql);
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1) return -1;
  const auto* value = std::get_if<std::int64_t>(&rows.rows[0][0].value);
  return value != nullptr ? *value : -1;
}

// The session's pending transactions (outbox commits plus queued replays).
inline std::uint64_t pending_transactions(std::uint64_t session) {
  BranchStatusV1 status{};
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_branch_status_v1(session, &status, sizeof status, error);
              }),
              Succeeds());
  return status.pending_transactions;
}

}  // namespace quorvel::session::test
