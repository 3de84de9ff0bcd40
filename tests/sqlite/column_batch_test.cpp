/*
 * Checks that reading a cursor into a column batch gives the same values, paging and errors as
 * reading it row by row. The helpers turn a batch back into rows of SqlValue, so that both forms
 * can be compared directly. A cursor is read batch by batch until the call reports that it is
 * done, at which point the cursor is closed and further reads fail. The same batch object is
 * passed to successive calls, and its buffer is expected to be reused.
 */
#include "sqlite/column_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite/sqlite_cursor.h"
#include "statement_test_support.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::StatementTest;
using values::SqlValue;

// A column batch's value at (column, row) as the SqlValue the row form gives.
SqlValue value_at(const ColumnBatch& batch, std::size_t column, std::size_t row) {
  // Text and blob bytes are copied out, so the returned value stays valid when the batch is filled
  // again.
  switch (batch.kind(column, row)) {
    case ColumnValueKind::Null:
      return SqlValue::null();
    case ColumnValueKind::Integer:
      return SqlValue::integer(batch.integer(column, row));
    case ColumnValueKind::Real:
      return SqlValue::real(batch.real(column, row));
    case ColumnValueKind::Text:
      return SqlValue::text(std::string(base::as_text(batch.bytes(column, row))));
    case ColumnValueKind::Blob: {
      const base::ByteView bytes = batch.bytes(column, row);
      return SqlValue::blob(base::Bytes(bytes.begin(), bytes.end()));
    }
  }
  // Reached only if kind() gives a value outside the enumerators above.
  return SqlValue::null();
}

// Turns columns into rows: the result is indexed by row first, while the batch accessors take the
// column first.
std::vector<std::vector<SqlValue>> rows_of(const ColumnBatch& batch) {
  std::vector<std::vector<SqlValue>> rows(batch.rows());
  for (std::size_t row = 0; row < batch.rows(); ++row) {
    for (std::size_t column = 0; column < batch.columns(); ++column) rows[row].push_back(value_at(batch, column, row));
  }
  return rows;
}

class ColumnBatchTest : public StatementTest {
 protected:
  void SetUp() override {
    StatementTest::SetUp();
    must("CREATE TABLE mixed(id INTEGER PRIMARY KEY, a, b)");
    // Every storage class in both columns, the empty text and blob, and a text long
    // enough to make the arena grow.
    must("INSERT INTO mixed(a, b) VALUES (1, 'one'), (-9223372036854775808, 2.5), (NULL, x''), "
         "('', NULL), (x'00ff', 'é'), (0.1, printf('%.2000c', 'x'))");
  }

  // A failed open is reported here and yields a default cursor, so the caller's next read fails
  // instead of using an empty result.
  SqliteReadCursor open_cursor(std::string_view sql) {
    auto cursor = sqlite_connection_open_read_cursor(conn(), sql, values::SqlBindings{});
    EXPECT_THAT(cursor, IsOk());
    return cursor ? std::move(*cursor) : SqliteReadCursor();
  }

  std::vector<std::vector<SqlValue>> rows_in_row_form(std::string_view sql) {
    SqliteReadCursor cursor = open_cursor(sql);
    // The limit of 100 is well above the six rows of the table, so one call returns them all.
    auto batch = sqlite_read_cursor_next_batch(conn(), cursor, 100);
    EXPECT_THAT(batch, IsOk());
    return batch ? batch->rows : std::vector<std::vector<SqlValue>>{};
  }
};

TEST_F(ColumnBatchTest, HoldsTheValuesTheRowFormGives) {
  // Each form reads through its own cursor, so a fixed order is needed for the rows to line up.
  const char* sql = "SELECT a, b FROM mixed ORDER BY id";
  SqliteReadCursor cursor = open_cursor(sql);
  ColumnBatch batch;
  auto done = sqlite_read_cursor_next_columns(conn(), cursor, 100, batch);
  ASSERT_THAT(done, IsOk());
  // Six rows fit in a batch of 100, so the first call reaches the end and closes the cursor by
  // itself.
  EXPECT_TRUE(*done);
  EXPECT_FALSE(cursor.is_open());
  EXPECT_EQ(batch.columns(), 2u);
  EXPECT_EQ(rows_of(batch), rows_in_row_form(sql));
}

TEST_F(ColumnBatchTest, PagesThroughTheRowsAndReusesItsBuffer) {
  must("CREATE TABLE numbers(n INTEGER PRIMARY KEY, label TEXT)");
  must("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10) "
       "INSERT INTO numbers SELECT n, 'row ' || n FROM c");
  SqliteReadCursor cursor = open_cursor("SELECT n, label FROM numbers ORDER BY n");
  ColumnBatch batch;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> buffers;
  std::vector<std::int64_t> seen;
  // Three rounds are expected. The bound of five ends the test with wrong sizes, not an endless
  // loop, if the cursor never reports that it is done.
  for (int i = 0; i < 5; ++i) {
    auto done = sqlite_read_cursor_next_columns(conn(), cursor, 4, batch);
    ASSERT_THAT(done, IsOk());
    sizes.push_back(batch.rows());
    buffers.push_back(batch.buffer_bytes());
    for (std::size_t row = 0; row < batch.rows(); ++row) {
      seen.push_back(batch.integer(0, row));
      EXPECT_EQ(base::as_text(batch.bytes(1, row)), "row " + std::to_string(batch.integer(0, row)));
    }
    if (*done) break;
  }
  // Ten rows in batches of at most four give 4, 4 and 2, and the third call reports the end.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The first batch sized the buffer; the later ones fit in it.
  EXPECT_EQ(buffers[1], buffers[0]);
  EXPECT_EQ(buffers[2], buffers[0]);
}

TEST_F(ColumnBatchTest, RefusesWhatTheRowFormRefuses) {
  SqliteReadCursor cursor = open_cursor("SELECT a FROM mixed");
  ColumnBatch batch;
  EXPECT_THAT(sqlite_read_cursor_next_columns(conn(), cursor, 0, batch),
              FailsWith(ErrorKind::ContractViolation, "read cursor batch size must be positive"));
  // One row above the limit, 65537, must be refused, just as zero is.
  EXPECT_THAT(sqlite_read_cursor_next_columns(conn(), cursor, kMaxColumnBatchRows + 1, batch),
              FailsWith(ErrorKind::ContractViolation, "read cursor column batch is limited to 65536 rows"));
  // The byte ff cannot occur in valid UTF-8, and the cast keeps it unchanged, so the error arises
  // when the value is read and not when the cursor is opened.
  SqliteReadCursor invalid = open_cursor("SELECT CAST(x'ff' AS TEXT)");
  EXPECT_THAT(sqlite_read_cursor_next_columns(conn(), invalid, 1, batch),
              FailsWith(ErrorKind::Integrity, "SQLite returned invalid UTF-8 text"));
  EXPECT_THAT(sqlite_read_cursor_close(std::move(invalid)), IsOk());
  // The two refused sizes left this cursor open and usable. This read takes all its rows and so
  // closes it, which is why the next one fails.
  ASSERT_THAT(sqlite_read_cursor_next_columns(conn(), cursor, 100, batch), IsOk());
  EXPECT_THAT(sqlite_read_cursor_next_columns(conn(), cursor, 1, batch),
              FailsWith(ErrorKind::StorageUnavailable, "SQLite read cursor is closed"));
}

}  // namespace
}  // namespace quorvel::sqlite
