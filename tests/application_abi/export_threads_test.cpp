// The exports from many threads at once: threads on shared and on separate
// handles, and handles closed and released while other threads use them. Every
// call either succeeds or fails with one of the exact refusals a dead or closed
// object gives; shared objects end in a consistent state. Meant for
// ThreadSanitizer as much as for the answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application_abi_test_support.h"
#include "quorvel/application_abi_v1.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi {
namespace {

using test::bytes_of;
using test::error_message;

constexpr int kThreads = 4;
constexpr int kRounds = 25;

std::uint64_t open_local(const std::string& path) {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  std::uint64_t database = 0;
  QuorvelErrorV1 error;
  EXPECT_EQ(quorvel_open_v1(bytes_of(path), path.size(), 0, &options, &database, &error), 0u) << error_message(error);
  return database;
}

std::uint32_t execute(std::uint64_t database, const std::string& sql, QuorvelErrorV1* error) {
  QuorvelExecuteResultV1 result;
  return quorvel_database_execute_v1(database, sql.c_str(), sql.size(), nullptr, &result, sizeof result, error);
}

std::int64_t count_rows(std::uint64_t database, const std::string& sql) {
  QuorvelErrorV1 error;
  std::uint64_t rows = 0;
  if (quorvel_database_query_v1(database, sql.c_str(), sql.size(), nullptr, &rows, &error) != 0) {
    ADD_FAILURE() << sql << ": " << error_message(error);
    return -1;
  }
  QuorvelValueV1 value;
  EXPECT_EQ(quorvel_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), 0u);
  EXPECT_EQ(quorvel_rows_release_v1(rows, &error), 0u);
  return value.integer_value;
}

void close_and_release(std::uint64_t database) {
  QuorvelErrorV1 error;
  EXPECT_EQ(quorvel_database_close_v1(database, &error), 0u) << error_message(error);
  EXPECT_EQ(quorvel_database_release_v1(database, &error), 0u) << error_message(error);
}

// Writers and readers on one shared Database and on Databases of their own: every
// write lands once, and reads never see a torn state.
TEST(ExportThreads, ThreadsOnSharedAndSeparateDatabases) {
  ::quorvel::testing::TempDir dir;
  const std::uint64_t shared = open_local(dir.path() + "/shared");
  QuorvelErrorV1 error;
  ASSERT_EQ(execute(shared, "CREATE TABLE t (thread INTEGER, n INTEGER)", &error), 0u) << error_message(error);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::uint64_t own = open_local(dir.path() + "/own-" + std::to_string(t));
      QuorvelErrorV1 e;
      if (execute(own, "CREATE TABLE mine (n INTEGER)", &e) != 0) ++failures;
      for (int i = 0; i < kRounds; ++i) {
        const std::string insert = "INSERT INTO t VALUES (" + std::to_string(t) + ", " + std::to_string(i) + ")";
        if (execute(shared, insert, &e) != 0 || execute(own, "INSERT INTO mine VALUES (" + std::to_string(i) + ")", &e) != 0) {
          ++failures;
          quorvel_error_release_v1(&e);
        }
        const std::int64_t seen = count_rows(shared, "SELECT count(*) FROM t WHERE thread = " + std::to_string(t));
        if (seen != i + 1) ++failures;
      }
      if (count_rows(own, "SELECT count(*) FROM mine") != kRounds) ++failures;
      close_and_release(own);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_rows(shared, "SELECT count(*) FROM t"), kThreads * kRounds);
  EXPECT_EQ(count_rows(shared, "SELECT count(DISTINCT thread * 1000 + n) FROM t"), kThreads * kRounds);
  close_and_release(shared);
}

// One rows result read by many threads while another releases it: each read
// succeeds (with the right value) or finds the handle gone.
TEST(ExportThreads, RowsReleasedWhileOtherThreadsReadThem) {
  ::quorvel::testing::TempDir dir;
  const std::uint64_t database = open_local(dir.path() + "/db");
  QuorvelErrorV1 error;
  ASSERT_EQ(execute(database, "CREATE TABLE t (n INTEGER)", &error), 0u) << error_message(error);
  ASSERT_EQ(execute(database,
                    "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 100) "
                    "INSERT INTO t SELECT n FROM s",
                    &error),
            0u)
      << error_message(error);

  for (int round = 0; round < 10; ++round) {
    std::uint64_t rows = 0;
    const std::string sql = "SELECT n FROM t ORDER BY n";
    ASSERT_EQ(quorvel_database_query_v1(database, sql.c_str(), sql.size(), nullptr, &rows, &error), 0u);
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
      readers.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        QuorvelErrorV1 e;
        for (std::uint64_t row = static_cast<std::uint64_t>(t); row < 100; row += kThreads) {
          QuorvelValueV1 value;
          if (quorvel_rows_value_v1(rows, row, 0, &value, sizeof value, &e) == 0) {
            if (value.integer_value != static_cast<std::int64_t>(row + 1)) ++wrong;
          } else if (test::take_error(e) != test::invalid_argument_texts("rows handle is invalid or released",
                                                                         "Pass a live rows handle and retry.")) {
            ++wrong;
          }
        }
      });
    }
    go = true;
    EXPECT_EQ(quorvel_rows_release_v1(rows, &error), 0u);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
  }
  close_and_release(database);
}

// Connections closed and released while other threads run statements on them:
// every statement succeeds, or fails as on a closed or dead Connection.
TEST(ExportThreads, ConnectionsClosedWhileOtherThreadsUseThem) {
  ::quorvel::testing::TempDir dir;
  const std::uint64_t database = open_local(dir.path() + "/db");
  QuorvelErrorV1 error;
  ASSERT_EQ(execute(database, "CREATE TABLE t (n INTEGER)", &error), 0u) << error_message(error);
  const std::set<std::string> dead{"connection is closed", "connection is released",
                                   "connection handle is invalid or released"};
  for (int round = 0; round < 6; ++round) {
    std::uint64_t connection = 0;
    ASSERT_EQ(quorvel_database_connect_v1(database, nullptr, &connection, &error), 0u) << error_message(error);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 2; ++t) {
      users.emplace_back([&] {
        QuorvelErrorV1 e;
        const std::string sql = "SELECT count(*) FROM t";
        while (!stop.load()) {
          std::uint64_t rows = 0;
          if (quorvel_connection_query_v1(connection, sql.c_str(), sql.size(), nullptr, &rows, &e) == 0) {
            quorvel_rows_release_v1(rows, nullptr);
            continue;
          }
          if (dead.count(test::take_error(e).message) == 0) ++unexpected;
          return;  // the Connection is gone for good
        }
      });
    }
    std::this_thread::yield();
    EXPECT_EQ(quorvel_connection_close_v1(connection, &error), 0u) << error_message(error);
    EXPECT_EQ(quorvel_connection_release_v1(connection, &error), 0u) << error_message(error);
    stop = true;
    for (std::thread& user : users) user.join();
    EXPECT_EQ(unexpected.load(), 0);
  }
  // Every Connection counted out again: the Database closes.
  close_and_release(database);
}

}  // namespace
}  // namespace quorvel::application_abi
