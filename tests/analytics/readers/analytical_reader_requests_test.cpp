// Requests of a query to its readers: rows, cursors, batches, and readers that fail
// in the middle of a scan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/readers/analytical_reader_pool.h"
#include "reader_pool_test_support.h"

namespace quorvel::analytics::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using session::test::execute_ok;
using values::SqlBindings;
using values::SqlValue;

// Reads a 300-row table through the readers of a pool, as whole results, row batches and column
// batches, and checks what remains usable once something goes wrong. A cursor closes itself when
// it is exhausted or when a batch fails, and its reader can run whole statements again once it has
// no open cursor. The later tests stop a reader or close the session during a scan, where the
// message tells which of the two happened. Latches fix the order between threads where a test
// needs one, and results are read only after the threads are joined.
constexpr char kCursorClosed[] = "analytical cursor is closed";
constexpr char kSessionClosed[] = "quorvel session is closed";
// Large enough that small batches leave a scan unfinished. In batches of 64 it makes four full
// ones and a last one of 44.
constexpr std::int64_t kRows = 300;

class AnalyticalReaderRequestsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    execute_ok(session_, "CREATE TABLE t(x INTEGER)");
    execute_ok(session_, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                             std::to_string(kRows) + ") INSERT INTO t(x) SELECT i FROM c");
  }

  // Uses EXPECT because GoogleTest's ASSERT macros cannot return from a function that yields a
  // value. If the open fails, the failure is recorded and the caller gets a default cursor.
  static AnalyticalCursor cursor(const AnalyticalReaderPool& pool, std::uint64_t index,
                                 std::string sql = "SELECT x FROM t") {
    auto opened = request_analytical_cursor(pool, index, sql, SqlBindings::positional());
    EXPECT_THAT(opened, IsOk());
    return opened ? std::move(*opened) : AnalyticalCursor();
  }
};

TEST_P(AnalyticalReaderRequestsTest, RowsAndCursorsComeFromThePinnedReaders) {
  AnalyticalReaderPoolRef pool = open_pool(session_, 2);
  ASSERT_NE(pool, nullptr);
  const SqlBindings bound = SqlBindings::positional({SqlValue::integer(100)});
  // Binds 100 to ?1, which leaves the rows 101 to 300, so 200 are counted.
  EXPECT_EQ(reader_integer(*pool, 1, "SELECT count(*) FROM t WHERE x > ?1", bound), kRows - 100);

  AnalyticalCursor on_zero = cursor(*pool, 0);
  AnalyticalCursor on_one = cursor(*pool, 1, "SELECT x FROM t WHERE x <= 7");
  // Two of 300 rows are read, so the cursor stays open and keeps reader 0 busy for the refusal
  // further down.
  auto first = next_analytical_batch(on_zero, 2);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(1)}, {SqlValue::integer(2)}}));
  EXPECT_FALSE(first->exhausted);
  // Adds up the first column instead of counting rows: 1 + 2 + ... + 7 = 28. The batch size is the
  // largest one allowed.
  EXPECT_EQ(drain(on_one, 65'536, /*sum_first=*/true), 28);
  EXPECT_FALSE(on_one.is_open());
  // A cursor that came back exhausted is closed without asking its reader.
  EXPECT_THAT(analytical_cursor_close(on_one), IsOk());
  EXPECT_THAT(next_analytical_batch(on_one, 1), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));

  // While a cursor is open its reader runs no whole statement.
  EXPECT_THAT(request_analytical_rows(*pool, 0, "SELECT 1", SqlBindings::positional()),
              FailsWith(ErrorKind::ContractViolation, "analytical reader cannot execute while its cursors are open"));
  // Closing the last open cursor on reader 0 is what lets it run whole statements again.
  ASSERT_THAT(analytical_cursor_close(on_zero), IsOk());
  EXPECT_EQ(reader_integer(*pool, 0, "SELECT count(*) FROM t"), kRows);

  const char* kReadOnly = "analytical reader accepts read-only statements only";
  // BEGIN and COMMIT change no table, yet they are refused just like the INSERT, both as whole
  // statements and as cursors.
  for (const char* sql : {"BEGIN", "COMMIT", "INSERT INTO t VALUES (1)"}) {
    EXPECT_THAT(request_analytical_rows(*pool, 1, sql, SqlBindings::positional()),
                FailsWith(ErrorKind::ReadOnlyRevision, kReadOnly))
        << sql;
    EXPECT_THAT(request_analytical_cursor(*pool, 1, sql, SqlBindings::positional()),
                FailsWith(ErrorKind::ReadOnlyRevision, kReadOnly))
        << sql;
  }
}

TEST_P(AnalyticalReaderRequestsTest, AFailedBatchClosesItsCursorOnBothSides) {
  AnalyticalReaderPoolRef pool = open_pool(session_, 1);
  ASSERT_NE(pool, nullptr);
  const char* kSize = "analytical batch size must be between 1 and 65536";
  // The two sizes lie just outside the range of 1 to 65536. Each round needs a new cursor because
  // the refusal closes the one it was given.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{65'537}}) {
    AnalyticalCursor refused = cursor(*pool, 0);
    EXPECT_THAT(next_analytical_batch(refused, size), FailsWith(ErrorKind::ContractViolation, kSize));
    EXPECT_FALSE(refused.is_open());
    EXPECT_THAT(next_analytical_batch(refused, 1), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));
  }
  // The reader dropped both cursors too: it executes again.
  EXPECT_EQ(reader_integer(*pool, 0, "SELECT count(*) FROM t"), kRows);

  // A batch that SQLite fails: abs() of the smallest integer overflows.
  AnalyticalCursor failing = cursor(*pool, 0, "SELECT abs(-9223372036854775807 - x) FROM t WHERE x = 1");
  // For x = 1 the argument is -9223372036854775808, whose positive counterpart does not fit in 64
  // bits. It depends on a column, so the cursor opens without an error and only reading the batch
  // fails.
  EXPECT_THAT(next_analytical_batch(failing, 1),
              FailsWith(ErrorKind::Sqlite, "read SQLite cursor failed with SQLite code 1: integer overflow"));
  EXPECT_FALSE(failing.is_open());
  EXPECT_EQ(reader_integer(*pool, 0, "SELECT count(*) FROM t"), kRows);
}

TEST_P(AnalyticalReaderRequestsTest, ColumnBatchesCoverTheCursorAndReuseTheBuffersHandedBack) {
  AnalyticalReaderPoolRef pool = open_pool(session_, 1);
  ASSERT_NE(pool, nullptr);
  AnalyticalCursor scan = cursor(*pool, 0, "SELECT x FROM t ORDER BY x");
  std::int64_t expected = 1;
  std::vector<std::size_t> buffers;
  // Starts empty, so the first round has no buffer to hand back. After that, each batch that has
  // been checked goes back to the scan with the next request.
  sqlite::ColumnBatch spare;
  while (scan.is_open()) {
    auto batch = next_analytical_columns(scan, 64, std::move(spare));
    ASSERT_THAT(batch, IsOk());
    // The counter runs on across batches, so a missing, repeated or reordered row shows up at
    // once. It ends one past the last value, at 301.
    for (std::size_t row = 0; row < batch->batch.rows(); ++row) EXPECT_EQ(batch->batch.integer(0, row), expected++);
    // Measured before the batch is moved away, since afterwards its buffers belong to the spare.
    buffers.push_back(batch->batch.buffer_bytes());
    spare = std::move(batch->batch);
  }
  EXPECT_EQ(expected, kRows + 1);
  // 300 rows in batches of 64: the scan and its read-ahead use two buffers of one
  // size, none allocated after the first two batches.
  ASSERT_EQ(buffers.size(), 5u);
  // The fifth batch holds only 44 rows and still reports the same number of bytes, so the figure
  // is the size of the buffer and not of the rows in it.
  EXPECT_EQ(std::vector<std::size_t>(buffers.begin() + 1, buffers.end()), std::vector<std::size_t>(4, buffers[0]));
  EXPECT_THAT(next_analytical_columns(scan, 64, sqlite::ColumnBatch()),
              FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));

  AnalyticalCursor refused = cursor(*pool, 0);
  EXPECT_THAT(next_analytical_columns(refused, 65'537, sqlite::ColumnBatch()),
              FailsWith(ErrorKind::ContractViolation, "analytical batch size must be between 1 and 65536"));
  EXPECT_FALSE(refused.is_open());
  // The reader dropped the refused cursor too: it executes again.
  EXPECT_EQ(reader_integer(*pool, 0, "SELECT count(*) FROM t"), kRows);
}

TEST_P(AnalyticalReaderRequestsTest, AReaderWhoseOwnerStoppedFailsTheScanWithItsMessage) {
  AnalyticalReaderPoolRef pool = open_pool(session_, 2);
  ASSERT_NE(pool, nullptr);
  AnalyticalCursor scan = cursor(*pool, 1);
  // Ten of the 300 rows are read, so the scan still needs its reader when the owner stops.
  ASSERT_THAT(next_analytical_batch(scan, 10), IsOk());
  // The reader's owner stops mid-scan (as a failed owner would).
  ASSERT_THAT(owner::close_connection_runtime(*reader_of(*pool, 1)), IsOk());
  EXPECT_THAT(next_analytical_batch(scan, 10), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  EXPECT_FALSE(scan.is_open());
  EXPECT_THAT(analytical_cursor_close(scan), IsOk());
  EXPECT_THAT(request_analytical_rows(*pool, 1, "SELECT 1", SqlBindings::positional()),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  // The other reader goes on; the shutdown reports the failed clean-up and keeps
  // the healthy reader.
  EXPECT_EQ(reader_integer(*pool, 0, "SELECT count(*) FROM t"), kRows);
  // Holding the owner keeps it alive beyond the shutdown, so the comparison with the next pool is
  // about the same object.
  const std::shared_ptr<owner::ConnectionOwner> healthy = reader_of(*pool, 0);
  EXPECT_THAT(analytical_reader_shutdown(*pool), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  AnalyticalReaderPoolRef next = open_pool(session_, 2);
  ASSERT_NE(next, nullptr);
  // The reader that was kept is handed out first, and index 1 gets a replacement for the stopped
  // one.
  EXPECT_EQ(reader_of(*next, 0), healthy);
  EXPECT_EQ(reader_integer(*next, 1, "SELECT count(*) FROM t"), kRows);
}

TEST_P(AnalyticalReaderRequestsTest, ASessionClosedFromAnotherThreadFailsTheScanWithItsMessage) {
  AnalyticalReaderPoolRef pool = open_pool(session_, 2);
  ASSERT_NE(pool, nullptr);
  const std::shared_ptr<owner::ConnectionOwner> reader = reader_of(*pool, 0);
  // The two latches force one order: the scanner reads a batch, the session closes completely, and
  // only then does the scanner ask for more.
  std::latch first_batch_read(1);
  std::latch session_closed(1);
  // Written by the scanner thread and read by the test only after the join, so it needs no lock.
  std::optional<base::Result<AnalyticalBatch>> after_close;
  std::thread scanner([&] {
    AnalyticalCursor scan = cursor(*pool, 0);
    EXPECT_THAT(next_analytical_batch(scan, 5), IsOk());
    first_batch_read.count_down();
    session_closed.wait();
    after_close = next_analytical_batch(scan, 5);
    EXPECT_FALSE(scan.is_open());
  });
  first_batch_read.wait();
  std::thread closer([&] { EXPECT_THAT(session::test::close_session(session_), session::test::Succeeds()); });
  // Waits for the close to finish before the scanner is let go. Otherwise the second batch could
  // still succeed.
  closer.join();
  session_closed.count_down();
  scanner.join();
  ASSERT_TRUE(after_close.has_value());
  EXPECT_THAT(*after_close, FailsWith(ErrorKind::StorageUnavailable, kSessionClosed));
  // Reader 1 never had a cursor and gives the same answer. The message names the session, unlike
  // the stopped owner in the previous test.
  EXPECT_THAT(request_analytical_rows(*pool, 1, "SELECT 1", SqlBindings::positional()),
              FailsWith(ErrorKind::StorageUnavailable, kSessionClosed));
  // Session close closed the readers; the shutdown does not report the closed
  // session, and nothing is kept.
  EXPECT_FALSE(reader->has_thread());
  EXPECT_THAT(analytical_reader_shutdown(*pool), IsOk());
}

TEST_P(AnalyticalReaderRequestsTest, ScansRacingASessionCloseEndCompleteOrWithTheClosedMessage) {
  AnalyticalReaderPoolRef pool = open_pool(session_, 4);
  ASSERT_NE(pool, nullptr);
  // Counts the four scanners and the test's own thread. The cursors are opened before the wait, so
  // the close can race with the batches but not with the opens.
  std::latch started(5);
  std::vector<std::optional<base::RuntimeError>> failures(4);
  // Both vectors have their full size before the threads start, and each thread writes only the
  // element of its own index, so no lock is needed.
  std::vector<std::int64_t> rows(4, 0);
  std::vector<std::thread> scanners;
  for (std::uint64_t i = 0; i < 4; ++i) {
    scanners.emplace_back([&, i] {
      AnalyticalCursor scan = cursor(*pool, i);
      started.arrive_and_wait();
      while (scan.is_open()) {
        // Batches of 3 make at least 100 requests per scan, which gives the close many points at
        // which to cut in.
        auto batch = next_analytical_batch(scan, 3);
        if (!batch) {
          failures[i] = batch.error();
          break;
        }
        rows[i] += static_cast<std::int64_t>(batch->rows.size());
      }
    });
  }
  started.arrive_and_wait();
  EXPECT_THAT(session::test::close_session(session_), session::test::Succeeds());
  for (std::thread& scanner : scanners) scanner.join();
  for (std::size_t i = 0; i < 4; ++i) {
    // Either outcome is allowed, but nothing in between: a scan that reports no error must have
    // delivered its 300 rows, and one that stops must name the closed session.
    if (failures[i]) {
      EXPECT_EQ(failures[i]->kind, ErrorKind::StorageUnavailable);
      EXPECT_EQ(failures[i]->message, kSessionClosed);
    } else {
      EXPECT_EQ(rows[i], kRows);
    }
  }
  EXPECT_THAT(analytical_reader_shutdown(*pool), IsOk());
}

// Both journal profiles run the same tests with the same expected rows and messages.
INSTANTIATE_TEST_SUITE_P(Profiles, AnalyticalReaderRequestsTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::analytics::test
