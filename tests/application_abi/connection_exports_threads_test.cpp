// Many threads on Connection and Transaction handles: shared and separate
// Connections writing at once, Transactions on several Connections committing at
// once, and close and release racing the use of the handle they end. Every call
// either succeeds or fails with one of the refusals a dead handle gets; no write
// that succeeded is lost. Meant to run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application_abi/connection_exports_test_support.h"

namespace quorvel::application_abi::conn_tx_test {
namespace {


// Runs worker threads against raw 64-bit handles and judges the outcome by comparing counted
// successes with the rows left in table t. The fixture creates that table on its own Connection,
// which stays out of the races and can still count rows once a raced handle is gone. Workers
// report through atomics or a result slot of their own, and the main thread looks at totals only
// after joining them. In the race tests the main thread first waits for some successful calls, so
// that the close or release meets a handle in use.
constexpr int kWritesPerThread = 15;

CallResult insert_on_connection(std::uint64_t connection, std::string_view sql = "INSERT INTO t(v) VALUES (1)") {
  QuorvelExecuteResultV1 result{};
  const Sql text(sql);
  return run([&](auto* e) {
    return quorvel_connection_execute_v1(connection, text.data, text.length, nullptr, &result, sizeof result, e);
  });
}

// Returns -1 unless the result is exactly one value, so a malformed answer cannot match an
// expected row count. A failed query is reported but does not end the function.
std::int64_t count_rows(std::uint64_t connection) {
  std::uint64_t rows = 0;
  const Sql sql("SELECT count(*) FROM t");
  EXPECT_EQ(run([&](auto* e) { return quorvel_connection_query_v1(connection, sql.data, sql.length, nullptr, &rows, e); }),
            kOk);
  const std::vector<std::int64_t> values = first_column_integers(take_rows(rows));
  return values.size() == 1 ? values[0] : -1;
}

// Spins (yielding) until `counter` reaches `target` or every worker has stopped.
void await_progress(const std::atomic<int>& counter, int target, const std::atomic<int>& running) {
  while (counter.load() < target && running.load() > 0) std::this_thread::yield();
}

// A failed assertion in SetUp keeps the test body from running, so the tests can rely on table t
// and a nonzero setup_connection_.
class ConnectionThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_connection_ = database_.connect();
    ASSERT_NE(setup_connection_, 0u);
    ASSERT_EQ(insert_on_connection(setup_connection_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)"), kOk);
  }

  AbiDatabase database_;
  std::uint64_t setup_connection_ = 0;
};

TEST_F(ConnectionThreadsTest, SharedAndSeparateConnectionsWriteAtOnce) {
  const std::uint64_t shared = database_.connect();
  std::vector<std::uint64_t> own;
  for (int i = 0; i < 3; ++i) own.push_back(database_.connect());
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  // A failed insert is counted and the loop goes on, so one refusal does not hide later ones. The
  // handle is passed by value, which lets the same lambda serve the separate and the shared
  // Connections.
  const auto writer = [&](std::uint64_t connection) {
    for (int i = 0; i < kWritesPerThread; ++i) {
      if (insert_on_connection(connection) != kOk) failures.fetch_add(1);
    }
  };
  for (const std::uint64_t connection : own) threads.emplace_back(writer, connection);
  for (int i = 0; i < 3; ++i) threads.emplace_back(writer, shared);
  // Status and inspection on the shared handle meanwhile.
  std::thread observer([&] {
    // Runs until the flag drops, so the observer overlaps the writers for as long as they last. It
    // must be cleared before observer.join(), or that join would never return.
    while (writing.load()) {
      QuorvelConnectionStatusV1 status{};
      if (run([&](auto* e) { return quorvel_connection_status_v1(shared, &status, sizeof status, e); }) != kOk) {
        failures.fetch_add(1);
      }
      std::uint32_t kind = 0;
      const Sql sql("SELECT v FROM t");
      if (run([&](auto* e) { return quorvel_connection_statement_kind_v1(shared, sql.data, sql.length, &kind, e); }) !=
          kOk) {
        failures.fetch_add(1);
      }
    }
  });
  for (auto& thread : threads) thread.join();
  writing.store(false);
  observer.join();
  EXPECT_EQ(failures.load(), 0);
  // Three separate writers and three on the shared handle make 6 * 15 = 90 rows; the observer only
  // inspects its SELECT and adds none.
  EXPECT_EQ(count_rows(setup_connection_), 6 * kWritesPerThread);
}

TEST_F(ConnectionThreadsTest, CloseAndReleaseRaceTheirUse) {
  const std::uint64_t connection = database_.connect();
  std::atomic<int> successes{0};
  // Counts workers still in their loop, so that await_progress gives up when they have all stopped
  // early instead of spinning forever.
  std::atomic<int> running{3};
  // Thread t writes only slot t and the main thread reads after the joins, so the vector needs no
  // lock. An untouched slot keeps its default value, which the check below takes as kOk.
  std::vector<CallResult> failures(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const CallResult result = insert_on_connection(connection);
        if (result != kOk) {
          failures[t] = result;
          break;
        }
        // Counted only after the insert has returned kOk, which is what lets the total be compared
        // with the table at the end.
        successes.fetch_add(1);
      }
      running.fetch_sub(1);
    });
  }
  // Five finished inserts show that the workers are under way, out of at most 3 * 200 = 600, so
  // the close is likely to land among running calls.
  await_progress(successes, 5, running);
  // Both calls must succeed at the first try although workers may be inside an insert on the same
  // handle.
  EXPECT_EQ(run([&](auto* e) { return quorvel_connection_close_v1(connection, e); }), kOk);
  EXPECT_EQ(run([&](auto* e) { return quorvel_connection_release_v1(connection, e); }), kOk);
  for (auto& thread : threads) thread.join();

  // Several messages are accepted because a worker's next call may land between the close and the
  // release or after both.
  const std::set<std::string> dead_handle = {"connection is closed", "connection is released",
                                             "connection handle is invalid or released"};
  for (const CallResult& failure : failures) {
    if (failure == kOk) continue;  // that thread finished its writes before the close
    EXPECT_TRUE(dead_handle.contains(failure.message)) << failure;
  }
  EXPECT_EQ(database_.explicit_connections(), 1u);  // the setup Connection
  // Equality checks both directions: an insert reported as done has its row, and a refused insert
  // has left none.
  EXPECT_EQ(count_rows(setup_connection_), successes.load());
}

TEST_F(ConnectionThreadsTest, TransactionsOnSeveralConnectionsCommitAtOnce) {
  std::vector<std::uint64_t> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(database_.connect());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const std::uint64_t connection : connections) {
    threads.emplace_back([&, connection] {
      // Each round is a complete begin, three inserts, commit and release, so the next round
      // starts on a Connection without an open Transaction.
      for (int round = 0; round < 5; ++round) {
        std::uint64_t transaction = 0;
        if (run([&](auto* e) {
              return quorvel_connection_transaction_begin_v1(connection, QUORVEL_TRANSACTION_IMMEDIATE_V1,
                                                             &transaction, e);
            }) != kOk) {
          failures.fetch_add(1);
          // Without a Transaction there is nothing to execute, commit or release, so the round is
          // skipped and shows up only in the failure count.
          continue;
        }
        const Sql sql("INSERT INTO t(v) VALUES (2)");
        for (int i = 0; i < 3; ++i) {
          QuorvelExecuteResultV1 result{};
          if (run([&](auto* e) {
                return quorvel_transaction_execute_v1(transaction, sql.data, sql.length, nullptr, &result,
                                                      sizeof result, e);
              }) != kOk) {
            failures.fetch_add(1);
          }
        }
        if (run([&](auto* e) { return quorvel_transaction_commit_v1(transaction, e); }) != kOk) failures.fetch_add(1);
        // Commit ends the Transaction but not its handle, so the release follows even when an
        // insert or the commit has failed.
        if (run([&](auto* e) { return quorvel_transaction_release_v1(transaction, e); }) != kOk) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Three Connections, five rounds and three inserts a round make 45 rows.
  EXPECT_EQ(count_rows(setup_connection_), 3 * 5 * 3);
}

// Statements and state queries on one Transaction while another thread releases
// it: the release rolls everything back, and each racing call either ran inside
// the Transaction or was refused as a dead Transaction.
TEST_F(ConnectionThreadsTest, ReleaseOfATransactionRacesItsStatements) {
  const std::uint64_t connection = database_.connect();
  std::uint64_t transaction = 0;
  ASSERT_EQ(run([&](auto* e) { return quorvel_connection_transaction_begin_v1(connection, 1, &transaction, e); }),
            kOk);
  database_.remember_transaction(transaction);
  std::atomic<int> successes{0};
  std::atomic<int> running{3};
  std::vector<CallResult> failures(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const Sql sql("INSERT INTO t(v) VALUES (3)");
      for (int i = 0; i < 200; ++i) {
        QuorvelExecuteResultV1 result{};
        std::uint32_t open = 0;
        // Threads 0 and 1 insert while thread 2 asks only for the state, so the release races both
        // kinds of call.
        CallResult outcome = t == 2 ? run([&](auto* e) { return quorvel_transaction_state_v1(transaction, &open, e); })
                                    : run([&](auto* e) {
                                        return quorvel_transaction_execute_v1(transaction, sql.data, sql.length,
                                                                              nullptr, &result, sizeof result, e);
                                      });
        // A state query may succeed and still report that the Transaction has ended. That answer
        // is turned into a made-up failure with the message "state 0", so the thread stops and the
        // check below recognises it.
        if (outcome == kOk && t == 2 && open == 0) outcome = CallResult{0, "", "state 0", ""};
        if (outcome != kOk) {
          failures[t] = outcome;
          break;
        }
        // Counts state queries as well as inserts, so this total only measures progress and is not
        // compared with a row count.
        successes.fetch_add(1);
      }
      running.fetch_sub(1);
    });
  }
  await_progress(successes, 5, running);
  EXPECT_EQ(run([&](auto* e) { return quorvel_transaction_release_v1(transaction, e); }), kOk);
  for (auto& thread : threads) thread.join();

  const std::set<std::string> dead_transaction = {"transaction is already finished or released",
                                                  "transaction is released", "transaction handle is invalid or released",
                                                  "state 0"};
  for (const CallResult& failure : failures) {
    if (failure == kOk) continue;
    EXPECT_TRUE(dead_transaction.contains(failure.message)) << failure;
  }
  // Nothing of the released Transaction stays, and its Connection is free.
  EXPECT_EQ(count_rows(connection), 0);
  EXPECT_EQ(insert_on_connection(connection), kOk);
}

}  // namespace
}  // namespace quorvel::application_abi::conn_tx_test
