// A DuckDB query and a truncating checkpoint of another Connection, racing while a
// third Connection commits transaction after transaction: none of them may wait for
// another in a cycle. The query's readers are pinned while the session's calls are
// held back; the checkpoint waits in SQLite's busy handler for the writer's lock;
// the writer's COMMIT must not be held back behind the query meanwhile, or the
// three wait for each other until the busy timeout fails the checkpoint with
// database_busy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/connection_ops.h"
#include "sdk/database_ops.h"
#include "sdk/query_test_support.h"

namespace quorvel::sdk::query_test {
namespace {

constexpr int kRounds = 16;
constexpr int kQueriesPerRound = 3;
constexpr int kCommitsPerRound = 24;
constexpr int kRowsPerCommit = 3;

TEST(DuckDbCheckpointRaceTest, AQueryAndATruncatingCheckpointNeverWaitForEachOther) {
  if (duckdb_library().empty()) GTEST_SKIP() << "QUORVEL_DUCKDB_LIBRARY is not set";
  // A busy timeout far beyond what a count over a few hundred rows takes: a
  // checkpoint that reaches it waited for a query that waited for it.
  const ConnectionOptions options{.busy_timeout_ms = 20'000};
  TestDatabase db(DatabaseSetup{.connection = options});
  ASSERT_NE(db.database, nullptr);
  ASSERT_THAT(database_execute(*db, "CREATE TABLE t(x INTEGER)", no_bindings()), SdkSucceeds());

  QV_QUERY_OK(std::shared_ptr<Connection> writer, database_connect(*db, options));
  QV_QUERY_OK(std::shared_ptr<Connection> checkpointer, database_connect(*db, options));

  // The writer commits only while a round runs, and at most kCommitsPerRound
  // times in one: every commit keeps its pages unpublished, within the local budget.
  std::mutex mutex;
  std::condition_variable changed;
  int round_open = -1;  // the round the writer may commit in; guarded by mutex
  bool writing = true;  // guarded by mutex
  std::int64_t written = 0;
  std::string writer_failure;
  std::thread writer_thread([&] {
    // Each commit is a transaction of several calls: between them the writer holds
    // SQLite's write lock, which the checkpoint waits for.
    auto fail = [&](const SdkError& error) { writer_failure = std::string(error.code) + ": " + error.message; };
    int round_done = -1;
    int commits = 0;
    while (true) {
      {
        std::unique_lock lock(mutex);
        if (commits == kCommitsPerRound) {
          changed.wait(lock, [&] { return !writing || (round_open >= 0 && round_open != round_done); });
        } else {
          changed.wait(lock, [&] { return !writing || round_open >= 0; });
        }
        if (!writing) return;
        if (round_open != round_done) {
          round_done = round_open;
          commits = 0;
        }
      }
      if (auto begun = connection_begin_transaction(*writer, TransactionMode::Immediate); !begun) return fail(begun.error());
      for (int row = 0; row < kRowsPerCommit; ++row) {
        auto inserted = connection_transaction_execute(*writer, "INSERT INTO t(x) VALUES (1)", no_bindings());
        if (!inserted) return fail(inserted.error());
      }
      if (auto committed = connection_commit_transaction(*writer); !committed) return fail(committed.error());
      ++written;
      ++commits;
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    auto start_together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    {
      std::lock_guard lock(mutex);
      round_open = round;
    }
    changed.notify_all();
    std::vector<SdkResult<SdkRows>> counts;
    SdkResult<ConnectionCheckpoint> checkpoint = ConnectionCheckpoint{};
    std::thread query_thread([&] {
      start_together();
      for (int i = 0; i < kQueriesPerRound; ++i) {
        counts.push_back(database_query(*db, "SELECT count(*)::BIGINT FROM t", no_bindings(), QueryEngine::DuckDb));
      }
    });
    std::thread checkpoint_thread([&] {
      start_together();
      checkpoint = connection_checkpoint(*checkpointer);
    });
    query_thread.join();
    checkpoint_thread.join();
    {
      std::lock_guard lock(mutex);
      round_open = -1;
    }
    EXPECT_THAT(checkpoint, SdkSucceeds()) << "round " << round;
    for (const auto& count : counts) {
      EXPECT_THAT(count, SdkSucceeds()) << "round " << round;
      if (count) {
        EXPECT_TRUE(single_integer(count).has_value());
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  {
    std::lock_guard lock(mutex);
    writing = false;
  }
  changed.notify_all();
  writer_thread.join();
  EXPECT_EQ(writer_failure, "");
  EXPECT_GT(written, 0);
  EXPECT_THAT(connection_close(*writer), SdkSucceeds());
  EXPECT_THAT(connection_close(*checkpointer), SdkSucceeds());
  EXPECT_THAT(database_close(*db), SdkSucceeds());
}

}  // namespace
}  // namespace quorvel::sdk::query_test
