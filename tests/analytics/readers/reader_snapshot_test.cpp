// All readers of one pool read one snapshot: a query never sees half of a committed
// transaction, nor a transaction that committed after its pool opened, and the
// next pool sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "analytics/readers/analytical_reader_pool.h"
#include "reader_pool_test_support.h"

namespace quorvel::analytics::test {
namespace {

using quorvel::testing::IsOk;
using session::test::connect;
using session::test::connection_execute_ok;
using session::test::execute_ok;
using values::SqlBindings;
using values::SqlValue;

// Pools opened by the concurrency test; QV_READER_SNAPSHOT_ROUNDS raises it for a
// longer run.
int snapshot_rounds() {
  const char* configured = std::getenv("QV_READER_SNAPSHOT_ROUNDS");
  const int rounds = configured != nullptr ? std::atoi(configured) : 0;
  return rounds > 0 ? rounds : 12;
}

class ReaderSnapshotTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    execute_ok(session_, "CREATE TABLE pairs(x INTEGER)");
  }
};

// Reader i counts the rows whose rowid is i modulo 4: the two rows of one pair,
// with consecutive rowids, are counted by different readers.
std::int64_t count_over_readers(const AnalyticalReaderPool& pool) {
  std::vector<std::int64_t> counts(4, -1);
  std::vector<std::thread> readers;
  for (std::uint64_t i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      const SqlBindings residue = SqlBindings::positional({SqlValue::integer(static_cast<std::int64_t>(i))});
      auto scan = request_analytical_cursor(pool, i, "SELECT 1 FROM pairs WHERE rowid % 4 = ?1", residue);
      EXPECT_THAT(scan, IsOk());
      if (scan) counts[i] = drain(*scan, 7);
    });
  }
  for (std::thread& reader : readers) reader.join();
  std::int64_t total = 0;
  for (std::int64_t count : counts) total += count;
  return total;
}

TEST_P(ReaderSnapshotTest, AWriteAfterThePoolOpenedIsSeenByTheNextPoolOnly) {
  execute_ok(session_, "INSERT INTO pairs VALUES (1), (2)");
  AnalyticalReaderPoolRef first = open_pool(session_, 2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reader_integer(*first, 0, "SELECT count(*) FROM pairs"), 2);
  if (wal()) {
    // WAL readers hold their snapshot while the session commits.
    execute_ok(session_, "INSERT INTO pairs VALUES (3), (4)");
    EXPECT_EQ(reader_integer(*first, 0, "SELECT count(*) FROM pairs"), 2);
    EXPECT_EQ(reader_integer(*first, 1, "SELECT count(*) FROM pairs"), 2);
    first.reset();
  } else {
    // A rollback-journal reader's shared lock keeps writers out until it ends.
    first.reset();
    execute_ok(session_, "INSERT INTO pairs VALUES (3), (4)");
  }
  AnalyticalReaderPoolRef second = open_pool(session_, 2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(reader_integer(*second, 0, "SELECT count(*) FROM pairs"), 4);
  EXPECT_EQ(reader_integer(*second, 1, "SELECT count(*) FROM pairs"), 4);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ReaderSnapshotTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

// WAL only: a rollback-journal writer cannot commit while readers hold the file.
class ReaderSnapshotWalTest : public ReaderSnapshotTest {};

TEST_P(ReaderSnapshotWalTest, EveryCountTakenWhileAWriterCommitsPairsIsEven) {
  const std::uint64_t connection = connect(session_, GetParam());
  ASSERT_NE(connection, 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> transactions{0};
  // The writer adds two rows per transaction, with a statement call for each step,
  // so pools open between the steps of a transaction as well as between them.
  std::thread writer([&] {
    while (!stop.load()) {
      connection_execute_ok(connection, "BEGIN");
      connection_execute_ok(connection, "INSERT INTO pairs VALUES (1)");
      connection_execute_ok(connection, "INSERT INTO pairs VALUES (2)");
      connection_execute_ok(connection, "COMMIT");
      transactions.fetch_add(1);
    }
  });
  while (transactions.load() == 0) std::this_thread::yield();
  std::int64_t last = 0;
  for (int round = 0; round < snapshot_rounds(); ++round) {
    // Through the session handle, whose engine lock keeps new statement calls out
    // too, and on the session runtime, where only the exclusive call guard does.
    AnalyticalReaderPoolRef pool;
    if (round % 2 == 0) {
      pool = open_pool(session_, 4);
    } else {
      auto opened = open_analytical_readers(*runtime_of(session_), 4);
      ASSERT_THAT(opened, IsOk());
      pool = *opened;
    }
    ASSERT_NE(pool, nullptr);
    const std::int64_t total = count_over_readers(*pool);
    EXPECT_EQ(total % 2, 0) << "round " << round << " counted " << total;
    EXPECT_GE(total, last);
    last = total;
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(transactions.load(), 0);
  EXPECT_THAT(session::test::close_connection(connection), session::test::Succeeds());
  EXPECT_THAT(session::test::release_connection(connection), session::test::Succeeds());
}

INSTANTIATE_TEST_SUITE_P(Wal, ReaderSnapshotWalTest, ::testing::Values(session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::analytics::test
