/*
 * Checks that a read cursor hands out a query's rows in batches of a requested size, and that it
 * refuses unsuitable statements, a zero size and calls from a foreign thread. The fixture fills a
 * table with the integers 1 to 10; a test opens a cursor on the fixture's connection, pulls
 * batches through that same connection and gives the cursor up by moving it into the close call.
 * Position and open state live in the cursor, so several cursors can share one connection.
 */
#include "sqlite/sqlite_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sqlite3.h"
#include "statement_test_support.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::named;
using testing_support::StatementTest;
using values::SqlValue;

class CursorTest : public StatementTest {
 protected:
  void SetUp() override {
    StatementTest::SetUp();
    must("CREATE TABLE numbers(n INTEGER PRIMARY KEY)");
    // The recursion starts at 1 and adds n + 1 while n < 10, so 10 is the last row made. The
    // expected batches and counts below rest on exactly these ten rows.
    must("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10) "
         "INSERT INTO numbers SELECT n FROM c");
  }

  SqliteReadCursor open_cursor(std::string_view sql,
                               values::SqlBindings bindings = values::SqlBindings{}) {
    // A failed open is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The test then goes on with a default-constructed cursor.
    auto cursor = sqlite_connection_open_read_cursor(conn(), sql, std::move(bindings));
    EXPECT_THAT(cursor, IsOk());
    return cursor ? std::move(*cursor) : SqliteReadCursor();
  }

  // The sizes and done flags of the batches until one answers done.
  std::vector<std::pair<std::size_t, bool>> drain(SqliteReadCursor& cursor, std::uint64_t size) {
    std::vector<std::pair<std::size_t, bool>> batches;
    // The bound ends the loop if a cursor never answers done. The longest case below needs three
    // batches.
    for (int i = 0; i < 20; ++i) {
      auto batch = sqlite_read_cursor_next_batch(conn(), cursor, size);
      EXPECT_THAT(batch, IsOk());
      if (!batch) break;
      batches.emplace_back(batch->rows.size(), batch->done);
      if (batch->done) break;
    }
    return batches;
  }
};

TEST_F(CursorTest, PagesThroughTheRows) {
  struct Case {
    std::uint64_t size;
    std::vector<std::pair<std::size_t, bool>> batches;
  };
  // With size 4 the third batch comes up short, which shows the end, so it is done. With size 5
  // the second batch is full and cannot tell that no row follows, so a third, empty batch reports
  // done.
  const Case cases[] = {
      {4, {{4, false}, {4, false}, {2, true}}},
      {5, {{5, false}, {5, false}, {0, true}}},
      {1000, {{10, true}}},
  };
  for (const Case& c : cases) {
    SqliteReadCursor cursor = open_cursor("SELECT n FROM numbers ORDER BY n");
    EXPECT_EQ(drain(cursor, c.size), c.batches) << c.size;
    // The done batch closes the cursor by itself. Asking for more is then an error, while closing
    // it again still succeeds.
    EXPECT_FALSE(cursor.is_open());
    EXPECT_THAT(sqlite_read_cursor_next_batch(conn(), cursor, c.size),
                FailsWith(ErrorKind::StorageUnavailable, "SQLite read cursor is closed"));
    EXPECT_THAT(sqlite_read_cursor_close(std::move(cursor)), IsOk());
  }
}

TEST_F(CursorTest, RowsComeInOrderWithTheirBindings) {
  SqliteReadCursor cursor =
      open_cursor("SELECT n, :tag FROM numbers WHERE n > :from ORDER BY n",
                  named({{"tag", SqlValue::text("t")}, {"from", SqlValue::integer(7)}}));
  auto batch = sqlite_read_cursor_next_batch(conn(), cursor, 10);
  ASSERT_THAT(batch, IsOk());
  EXPECT_EQ(batch->rows, (std::vector<std::vector<SqlValue>>{
                             {SqlValue::integer(8), SqlValue::text("t")},
                             {SqlValue::integer(9), SqlValue::text("t")},
                             {SqlValue::integer(10), SqlValue::text("t")}}));
  // Three rows are fewer than the ten asked for, so the first batch is also the last.
  EXPECT_TRUE(batch->done);
}

TEST_F(CursorTest, RequiresAReadOnlyStatement) {
  EXPECT_THAT(sqlite_connection_open_read_cursor(conn(), "INSERT INTO numbers VALUES (11)",
                                                 values::SqlBindings{}),
              FailsWith(ErrorKind::ContractViolation,
                        "read cursor requires a read-only SQLite statement"));
  // EXPLAIN only lists the program of the INSERT and runs none of it, so it passes as read-only.
  // The count of 10 below confirms that no row was added.
  SqliteReadCursor explain = open_cursor("EXPLAIN INSERT INTO numbers VALUES (11)");
  EXPECT_TRUE(explain.is_open());
  EXPECT_THAT(sqlite_read_cursor_close(std::move(explain)), IsOk());
  EXPECT_EQ(scalar("SELECT count(*) FROM numbers"), SqlValue::integer(10));
  EXPECT_THAT(sqlite_connection_open_read_cursor(conn(), "VACUUM", values::SqlBindings{}),
              FailsWith(ErrorKind::ContractViolation,
                        "VACUUM is outside the single-main-database profile"));
  // Bindings are checked when the cursor opens, not at its first batch.
  EXPECT_THAT(sqlite_connection_open_read_cursor(conn(), "SELECT ?", values::SqlBindings{}),
              FailsWith(ErrorKind::InvalidArgument,
                        "SQLite statement requires 1 positional bindings, received 0"));
}

TEST_F(CursorTest, ZeroBatchSizeFailsWithoutStepping) {
  SqliteReadCursor cursor = open_cursor("SELECT n FROM numbers ORDER BY n");
  EXPECT_THAT(sqlite_read_cursor_next_batch(conn(), cursor, 0),
              FailsWith(ErrorKind::ContractViolation, "read cursor batch size must be positive"));
  // The first row is still 1, so the refused call used up no row.
  auto batch = sqlite_read_cursor_next_batch(conn(), cursor, 1);
  ASSERT_THAT(batch, IsOk());
  EXPECT_EQ(batch->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(1)}}));
  EXPECT_THAT(sqlite_read_cursor_close(std::move(cursor)), IsOk());
}

TEST_F(CursorTest, InvalidUtf8RowKeepsTheCursorOpen) {
  must("CREATE TABLE raw(x BLOB)");
  // The byte FF never occurs in valid UTF-8, and the cast to TEXT keeps the bytes as they are. The
  // batch of 5 covers both rows, so the good first row is not returned either.
  must("INSERT INTO raw VALUES (CAST('ok' AS BLOB)), (x'FF')");
  SqliteReadCursor cursor = open_cursor("SELECT CAST(x AS TEXT) FROM raw ORDER BY rowid");
  EXPECT_THAT(sqlite_read_cursor_next_batch(conn(), cursor, 5),
              FailsWith(ErrorKind::Integrity, "SQLite returned invalid UTF-8 text"));
  // Unlike the end of the rows, a failure leaves the cursor open, and the caller still has to
  // close it.
  EXPECT_TRUE(cursor.is_open());
  EXPECT_THAT(sqlite_read_cursor_close(std::move(cursor)), IsOk());
}

TEST_F(CursorTest, CursorsOfOneConnectionInterleave) {
  SqliteReadCursor first = open_cursor("SELECT n FROM numbers ORDER BY n");
  SqliteReadCursor second = open_cursor("SELECT n FROM numbers ORDER BY n DESC");
  auto a = sqlite_read_cursor_next_batch(conn(), first, 2);
  auto b = sqlite_read_cursor_next_batch(conn(), second, 2);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Each cursor keeps its own position: the first has read 1 and 2, the second 10 and 9.
  EXPECT_EQ(a->rows[1], (std::vector<SqlValue>{SqlValue::integer(2)}));
  EXPECT_EQ(b->rows[1], (std::vector<SqlValue>{SqlValue::integer(9)}));
  // Closing a never-finished cursor finalizes its statement.
  EXPECT_THAT(sqlite_read_cursor_close(std::move(first)), IsOk());
  EXPECT_THAT(sqlite_read_cursor_close(std::move(second)), IsOk());
  // Only the statement cache's own (reset) statements remain.
  std::size_t live = 0;
  // The walk visits each prepared statement of the connection, so a statement left behind by a
  // cursor would make the count exceed the cache size.
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn().handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn().handle(), s)) {
    ++live;
  }
  EXPECT_EQ(live, conn().statement_cache().size());
}

TEST_F(CursorTest, BatchChecksOwnerAndOpenState) {
  SqliteReadCursor cursor = open_cursor("SELECT n FROM numbers");
  base::Result<ReadBatch> foreign;
  // The join comes before the result is read, so the two threads never touch it at the same time.
  std::thread([&] { foreign = sqlite_read_cursor_next_batch(conn(), cursor, 1); }).join();
  EXPECT_THAT(foreign, FailsWith(ErrorKind::ContractViolation,
                                 "SQLite connection accessed outside its local owner"));
  EXPECT_THAT(sqlite_read_cursor_close(std::move(cursor)), IsOk());
}

}  // namespace
}  // namespace quorvel::sqlite
