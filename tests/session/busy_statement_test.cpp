// A session-level statement that waits inside SQLite for a lock that a further
// connection holds must not keep that connection from running the call that
// releases the lock: the connection's COMMIT goes through while the session
// statement waits, and then the session statement succeeds within its busy timeout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <string_view>
#include <thread>

#include "base/sync_point.h"
#include "connection_test_support.h"
#include "quorvel/runtime_abi.h"
#include "session_statement_support.h"
#include "session_test_fixture.h"

namespace quorvel::session::test {
namespace {

using base::SyncPoints;

// Long enough that a statement which really waited for it would be caught by the
// test run's own timeout.
constexpr std::uint64_t kBusyTimeoutMs = 60'000;

using BusyStatementTest = SessionTest;

TEST_P(BusyStatementTest, AConnectionCommitsWhileASessionStatementWaitsForItsLock) {
  execute_ok(session_, "CREATE TABLE t(x)");
  const std::uint64_t pending_before = pending_transactions(session_);
  const std::uint64_t writer = connect(session_, GetParam());
  ASSERT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_session_initialize_busy_timeout_v1(session_, kBusyTimeoutMs, e);
              }),
              Succeeds());
  ASSERT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_initialize_busy_timeout_v1(writer, kBusyTimeoutMs, e);
              }),
              Succeeds());
  connection_execute_ok(writer, "BEGIN IMMEDIATE");
  connection_execute_ok(writer, "INSERT INTO t VALUES (1)");

  // SQLite's busy handler sleeps through the VFS: the first sleep after this point
  // is the session statement waiting for the writer's lock.
  std::latch session_waiting(1);
  std::atomic<bool> first_sleep{true};
  SyncPoints::instance().set_callback("capture_vfs:sleep", [&] {
    if (first_sleep.exchange(false)) session_waiting.count_down();
  });
  SyncPoints::instance().enable();
  CallOutcome inserted;
  std::thread session_statement([&] {
    constexpr std::string_view kSql = "INSERT INTO t VALUES (2)";
    RuntimeBuffer rows{};
    inserted = call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_execute_v1(session_, text_bytes(kSql), kSql.size(), nullptr, 0, &rows, error);
    });
    release_buffer(rows);
  });
  session_waiting.wait();
  connection_execute_ok(writer, "COMMIT");
  session_statement.join();
  SyncPoints::instance().reset();

  EXPECT_THAT(inserted, Succeeds());
  // The writer's row was committed first, the session's after it.
  EXPECT_EQ(query_integer(session_, "SELECT group_concat(x) = '1,2' FROM (SELECT x FROM t ORDER BY rowid)"), 1);
  EXPECT_EQ(pending_transactions(session_), pending_before + 2);
  EXPECT_THAT(close_connection(writer), Succeeds());
  EXPECT_THAT(release_connection(writer), Succeeds());
}

INSTANTIATE_TEST_SUITE_P(Profiles, BusyStatementTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
