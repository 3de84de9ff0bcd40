// Several connections of one session running statements from several threads:
// every committed transaction reaches the session's outbox exactly once, and the
// calls on one connection never interleave their owner jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

INSTANTIATE_TEST_SUITE_P(Profiles, ConnectionThreadsTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
