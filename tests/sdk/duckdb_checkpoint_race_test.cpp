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
#include <cstdint>
#include <memory>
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

  std::atomic<bool> writing{true};
  std::atomic<std::int64_t> written{0};
  std::string writer_failure;
  std::thread writer_thread([&] {
    // Each commit is a transaction of three calls: between them the writer holds
    // SQLite's write lock, which the checkpoint waits for.
    auto fail = [&](const SdkError& error) { writer_failure = std::string(error.code) + ": " + error.message; };
    while (writing.load()) {
      if (auto begun = connection_begin_transaction(*writer, TransactionMode::Immediate); !begun) return fail(begun.error());
      auto inserted = connection_transaction_execute(*writer, "INSERT INTO t(x) VALUES (1)", no_bindings());
      if (!inserted) return fail(inserted.error());
      if (auto committed = connection_commit_transaction(*writer); !committed) return fail(committed.error());
      written.fetch_add(1);
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    auto start_together = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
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
    EXPECT_THAT(checkpoint, SdkSucceeds()) << "round " << round;
    for (const auto& count : counts) {
      EXPECT_THAT(count, SdkSucceeds()) << "round " << round;
      if (count) {
        EXPECT_TRUE(single_integer(count).has_value());
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  writing.store(false);
  writer_thread.join();
  EXPECT_EQ(writer_failure, "");
  EXPECT_GT(written.load(), 0);
  EXPECT_THAT(connection_close(*writer), SdkSucceeds());
  EXPECT_THAT(connection_close(*checkpointer), SdkSucceeds());
  EXPECT_THAT(database_close(*db), SdkSucceeds());
}

}  // namespace
}  // namespace quorvel::sdk::query_test
