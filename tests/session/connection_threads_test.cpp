// Several connections of one session running statements from several threads:
// every committed transaction reaches the session's outbox exactly once, the calls
// on one connection never interleave their owner jobs, and a session close waits
// for a connection call in progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/sync_point.h"
#include "connection_test_support.h"
#include "quorvel/runtime_abi.h"
#include "session_statement_support.h"
#include "session_test_fixture.h"

namespace quorvel::session::test {
namespace {

constexpr int kConnections = 3;
constexpr int kThreadsPerConnection = 2;
constexpr int kInsertsPerThread = 8;

using ConnectionThreadsTest = SessionTest;

TEST_P(ConnectionThreadsTest, EveryCommitFromEveryThreadIsInTheOutboxOnce) {
  execute_ok(session_, "CREATE TABLE t(connection INTEGER, thread INTEGER, n INTEGER)");
  const std::uint64_t pending_before = pending_transactions(session_);

  std::vector<std::uint64_t> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(connect(session_, GetParam()));
    EXPECT_THAT(call_export([&](ErrorV1* e) {
                  return quorvel_runtime_connection_initialize_busy_timeout_v1(connections.back(), 10'000, e);
                }),
                Succeeds());
  }

  std::vector<std::thread> threads;
  std::vector<int> failures(kConnections * kThreadsPerConnection, 0);
  for (int c = 0; c < kConnections; ++c) {
    for (int t = 0; t < kThreadsPerConnection; ++t) {
      const int slot = c * kThreadsPerConnection + t;
      threads.emplace_back([&, c, t, slot] {
        for (int n = 0; n < kInsertsPerThread; ++n) {
          const std::string sql = "INSERT INTO t VALUES (" + std::to_string(c) + ", " + std::to_string(t) + ", " +
                                  std::to_string(n) + ")";
          RuntimeBuffer rows{};
          uint64_t changes = 0;
          uint32_t has = 0;
          int64_t rowid = 0;
          ErrorV1 error;
          quorvel_runtime_error_init_v1(&error);
          // Connections share one database: another connection's write may hold
          // it, and then the statement fails busy and is tried again.
          uint32_t code = 0;
          int attempts = 0;
          do {
            code = quorvel_runtime_connection_execute_mutation_v1(connections[c], sql.data(), sql.size(), nullptr,
                                                                  0, &rows, &changes, &has, &rowid, &error);
            if (error.message.token != 0) {
              ErrorV1 release_error;
              quorvel_runtime_buffer_release_v1(error.message.token, &release_error);
            }
          } while (code == kSqliteErrorCode && error.sqlite_primary_code == 5 && ++attempts < 100);
          if (code != 0 || changes != 1 || has != 1) {
            ++failures[slot];
          } else {
            release_buffer(rows);
          }
        }
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  for (int failed : failures) EXPECT_EQ(failed, 0);

  constexpr int kTotal = kConnections * kThreadsPerConnection * kInsertsPerThread;
  EXPECT_EQ(pending_transactions(session_), pending_before + kTotal);
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), kTotal);
  EXPECT_EQ(query_integer(session_, "SELECT count(DISTINCT connection * 1000 + thread * 100 + n) FROM t"), kTotal);
  for (const std::uint64_t connection : connections) {
    EXPECT_EQ(connection_query_integer(connection, "SELECT count(*) FROM t"), kTotal);
    EXPECT_THAT(close_connection(connection), Succeeds());
    EXPECT_THAT(release_connection(connection), Succeeds());
  }
}

// An execute mutation is its statement and the change summary read after it, four
// owner jobs. A session close that starts between the statement and the summary
// waits for the whole call, so the committed INSERT is reported with its summary
// rather than as "session is closed".
TEST_P(ConnectionThreadsTest, SessionCloseWaitsForTheChangeSummaryOfAnExecuteMutation) {
  execute_ok(session_, "CREATE TABLE t(v INTEGER)");
  const std::uint64_t connection = connect(session_, GetParam());

  // The close starts once the statement has run; the summary goes on once the
  // close has begun to drain the session's calls.
  std::latch statement_done(1);
  std::latch drain_begun(1);
  base::SyncPoints& points = base::SyncPoints::instance();
  points.set_callback("read_change_counters:statement-done", [&] {
    statement_done.count_down();
    drain_begun.wait();
  });
  points.set_callback("SessionCallGuard::drain:begun", [&] { drain_begun.count_down(); });
  points.enable();
  CallOutcome closed;
  std::thread closer([&] {
    statement_done.wait();
    closed = close_session(session_);
  });

  const std::string_view insert = "INSERT INTO t VALUES (7)";
  RuntimeBuffer rows{};
  std::uint64_t changes = 0;
  std::uint32_t has_last = 0;
  std::int64_t rowid = 0;
  const CallOutcome mutated = call_export([&](ErrorV1* error) {
    return quorvel_runtime_connection_execute_mutation_v1(connection, insert.data(), insert.size(), nullptr, 0,
                                                          &rows, &changes, &has_last, &rowid, error);
  });
  closer.join();
  points.reset();

  EXPECT_THAT(mutated, Succeeds());
  EXPECT_EQ(changes, 1u);
  EXPECT_EQ(has_last, 1u);
  EXPECT_EQ(rowid, 1);
  release_buffer(rows);
  EXPECT_THAT(closed, Succeeds());
  EXPECT_THAT(close_connection(connection), Succeeds());
  EXPECT_THAT(release_connection(connection), Succeeds());
  EXPECT_THAT(release_session(session_), Succeeds());

  // The row was committed once: it is there after the session is opened again.
  session_ = open_session(dir_.path(), GetParam());
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t WHERE v = 7"), 1);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ConnectionThreadsTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
