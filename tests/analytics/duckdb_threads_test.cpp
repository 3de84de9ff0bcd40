// DuckDB's threads calling into the session's reader owners while other threads
// write, close the session or stop a reader: one snapshot per query, a session
// close that waits for a running query, and a reader that stops mid-scan failing
// only its query. Interleavings are forced with sync points, never with sleeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/duckdb_handles.h"
#include "analytics/duckdb_session_fixture.h"
#include "base/sync_point.h"
#include "owner/connection_owner.h"

namespace quorvel::analytics::test {
namespace {

using ::testing::HasSubstr;

// A one-shot flag that threads wait for.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class DuckDbThreadsTest : public DuckDbSessionTest {
 protected:
  void TearDown() override {
    base::SyncPoints::instance().reset();
    DuckDbSessionTest::TearDown();
  }

  void create_numbers(int count) {
    execute("CREATE TABLE numbers (id INTEGER PRIMARY KEY, grp INTEGER)");
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
            ") INSERT INTO numbers SELECT i, i % 7 FROM n");
  }
};

TEST_F(DuckDbThreadsTest, EveryQuerySeesOneSnapshotWhileRowsArriveInPairs) {
  execute("CREATE TABLE pairs (id INTEGER PRIMARY KEY, side INTEGER)");
  const std::uint64_t handle = open_handle(4);
  const char* rounds_text = std::getenv("QV_DUCKDB_SNAPSHOT_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 40;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    const std::string first = "INSERT INTO pairs (side) VALUES (1)";
    const std::string second = "INSERT INTO pairs (side) VALUES (2)";
    StatementCallV1 calls[2];
    for (StatementCallV1& call : calls) quorvel_runtime_statement_call_init_v1(&call);
    calls[0].sql = reinterpret_cast<const std::uint8_t*>(first.data());
    calls[0].sql_len = first.size();
    calls[1].sql = reinterpret_cast<const std::uint8_t*>(second.data());
    calls[1].sql_len = second.size();
    while (writing.load()) {
      RuntimeBuffer rows{};
      ErrorV1 error;
      if (quorvel_runtime_session_transact_v1(session_, calls, 2, 1, &rows, &error) == 0) {
        quorvel_runtime_buffer_release_v1(rows.token, nullptr);
      } else {
        quorvel_runtime_buffer_release_v1(error.message.token, nullptr);
      }
    }
  });
  std::int64_t last = 0;
  for (int round = 0; round < rounds; ++round) {
    const QueryOutcome outcome = run_query(handle, "SELECT count(*), count(*) FILTER (WHERE side = 1) FROM pairs");
    ASSERT_THAT(outcome.call, Succeeds());
    const auto& row = outcome.result.rows.at(0);
    const auto count = static_cast<std::int64_t>(std::get<Int128>(row[0].value));
    const auto firsts = static_cast<std::int64_t>(std::get<Int128>(row[1].value));
    EXPECT_EQ(count % 2, 0) << "round " << round;
    EXPECT_EQ(firsts * 2, count) << "round " << round;
    EXPECT_GE(count, last);
    last = count;
  }
  writing.store(false);
  writer.join();
}

TEST_F(DuckDbThreadsTest, SessionCloseFromAnotherThreadWaitsForTheRunningQuery) {
  create_numbers(20000);
  const std::uint64_t handle = open_handle(2);
  Latch close_reached_handle;
  std::atomic<bool> started{false};
  std::thread closer;
  CallOutcome closed;
  auto& sync = base::SyncPoints::instance();
  sync.set_callback("analytics:handle-close-before-lock", [&] { close_reached_handle.open(); });
  sync.set_callback("analytics:scan-batch-fetched", [&] {
    if (started.exchange(true)) return;
    closer = std::thread([&] { closed = session::test::close_session(session_); });
    // The close now waits for this query to give the handle back.
    close_reached_handle.wait();
  });
  sync.enable();
  const QueryOutcome outcome = run_query(handle, "SELECT count(*) FROM numbers");
  EXPECT_EQ(single_value(outcome), AnalyticalValue::signed_integer(20000));
  closer.join();
  sync.reset();
  EXPECT_THAT(closed, Succeeds());
  EXPECT_THAT(run_query(handle, "SELECT 1").call,
              FailsWithCode(kContractViolationCode, "DuckDB analytical handle is closed"));
}

TEST_F(DuckDbThreadsTest, AReaderStoppedMidScanFailsItsQueryAndTheSessionGoesOn) {
  create_numbers(20000);
  const std::uint64_t handle = open_handle(2);
  std::atomic<bool> stopped{false};
  // Looked up before the query: a lookup during it would take the registry lock
  // inside the handle's lifecycle lock, against the lock order.
  auto object = lookup_duckdb_handle(handle);
  ASSERT_TRUE(object.has_value());
  base::SyncPoints::instance().set_callback("analytics:scan-batch-fetched", [&] {
    if (stopped.exchange(true)) return;
    // Reach the running query's readers as the scan does, and stop reader 1.
    auto query = (*object)->runtime->slot->current();
    ASSERT_TRUE(query.has_value());
    auto reader = analytical_reader_at(*(*query)->readers, 1);
    ASSERT_TRUE(reader.has_value());
    EXPECT_TRUE(owner::close_connection_runtime(**reader).has_value());
  });
  base::SyncPoints::instance().enable();
  const QueryOutcome failed = run_query(handle, "SELECT count(*), sum(grp) FROM numbers");
  base::SyncPoints::instance().reset();
  EXPECT_EQ(failed.call.code, kExecutionEngineCode);
  EXPECT_THAT(failed.call.message, HasSubstr("local owner is closed"));
  EXPECT_EQ(failed.rows_after.token, 0u);
  // The next query gets a working set of readers.
  EXPECT_EQ(single_value(run_query(handle, "SELECT count(*) FROM numbers")), AnalyticalValue::signed_integer(20000));
}

TEST_F(DuckDbThreadsTest, HandlesOnOneSessionQueryInParallel) {
  create_numbers(20000);
  // Each query opens its readers under an exclusive hold of the session, which
  // waits for the other query's reader calls in flight.
  const std::uint64_t first = open_handle(3);
  const std::uint64_t second = open_handle(2);
  auto run = [](std::uint64_t handle) {
    for (int i = 0; i < 8; ++i) {
      const QueryOutcome outcome = run_query(handle, "SELECT count(*), sum(grp) FROM numbers");
      ASSERT_THAT(outcome.call, Succeeds());
      EXPECT_EQ(outcome.result.rows.at(0).at(0), AnalyticalValue::signed_integer(20000));
    }
  };
  std::thread other([&] { run(second); });
  run(first);
  other.join();
  // A scan DuckDB stops early leaves no cursor or batch behind on its readers.
  for (int i = 0; i < 4; ++i) {
    const QueryOutcome limited = run_query(first, "SELECT id FROM numbers LIMIT 3");
    ASSERT_THAT(limited.call, Succeeds());
    EXPECT_EQ(limited.result.rows.size(), 3u);
  }
  EXPECT_EQ(single_value(run_query(first, "SELECT count(*) FROM numbers")), AnalyticalValue::signed_integer(20000));
}

}  // namespace
}  // namespace quorvel::analytics::test
