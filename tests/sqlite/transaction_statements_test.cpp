/*
 * Checks how statement text is sorted into transaction kinds and how a connection's transaction
 * controls behave: managed transactions, checkpoints, the busy timeout and the initializer flag.
 * The classifier is tested twice, against a hand-written table and against a second implementation
 * built on the scanner's keyword list. The control tests run on a connection with one table t, and
 * those on managed transactions check that the statements take effect together or not at all.
 */
#include "sqlite/transaction_statements.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite_execution.h"
#include "sqlite/sqlite_statement.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::TempDir;
using values::SqlBindings;
using values::SqlRows;
using values::SqlValue;
using Kind = TransactionStatementKind;

TEST(ClassifyTransactionStatementTest, Table) {
  struct Case {
    std::string sql;
    Kind kind;
  };
  // The first keywords after leading blanks, comments, semicolons and a byte order mark decide.
  // SAVEPOINT counts as Begin; outside a transaction SQLite opens one for it. After ROLLBACK only
  // a TO, directly or behind TRANSACTION, gives Other: the semicolon in "ROLLBACK TRANSACTION; TO
  // x" ends the statement, so that text is a Rollback. Words must match whole, which keeps
  // COMMITTED and BEGIN_ out.
  const std::vector<Case> cases = {
      {"BEGIN", Kind::Begin},
      {"begin immediate", Kind::Begin},
      {"Begin Exclusive Transaction", Kind::Begin},
      {"SAVEPOINT MixedCase_Name", Kind::Begin},
      {"savepoint a", Kind::Begin},
      {"/* lead */ BEGIN", Kind::Begin},
      {"-- line\nBEGIN", Kind::Begin},
      {";;  ; BEGIN", Kind::Begin},
      {"\xEF\xBB\xBF" "BEGIN", Kind::Begin},
      {"\t\r\n\f BEGIN;", Kind::Begin},
      {"COMMIT", Kind::Commit},
      {"commit", Kind::Commit},
      {"END TRANSACTION", Kind::Commit},
      {"end", Kind::Commit},
      {"COMMIT;", Kind::Commit},
      {"ROLLBACK", Kind::Rollback},
      {"rollback transaction", Kind::Rollback},
      {"ROLLBACK;", Kind::Rollback},
      {"ROLLBACK TRANSACTION;", Kind::Rollback},
      {"ROLLBACK TRANSACTION; TO x", Kind::Rollback},
      {"ROLLBACK TRANSACTION SAVEPOINT", Kind::Rollback},
      {"ROLLBACK -- comment\n", Kind::Rollback},
      {"ROLLBACK TO sp", Kind::Other},
      {"rollback transaction to savepoint sp", Kind::Other},
      {"ROLLBACK /* c */ TO sp", Kind::Other},
      {"ROLLBACK\nTO sp", Kind::Other},
      {"RELEASE sp", Kind::Other},
      {"RELEASE SAVEPOINT sp", Kind::Other},
      {"\"BEGIN\"", Kind::Other},
      {"'BEGIN'", Kind::Other},
      {"BEGINNING", Kind::Other},
      {"COMMITTED", Kind::Other},
      {"ENDS", Kind::Other},
      {"BEGIN_", Kind::Other},
      {"", Kind::Other},
      {"   ", Kind::Other},
      {";;; /* only */ -- comments", Kind::Other},
      {"/* unterminated BEGIN", Kind::Other},
      {"\vBEGIN", Kind::Other},
      {"SELECT 'BEGIN'", Kind::Other},
      {"INSERT INTO t VALUES(1)", Kind::Other},
      {"PRAGMA foreign_keys=ON", Kind::Other},
      {"(BEGIN)", Kind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_transaction_statement(c.sql), c.kind) << c.sql;
  }
}

// The statement scanner's keyword list, classified by the rules the classifier
// implements: the classifier reads keywords in place and must agree with it.
Kind classify_by_keyword_list(std::string_view sql) {
  const std::vector<std::string> keywords = leading_keywords(sql, 3);
  if (keywords.empty()) return Kind::Other;
  if (keywords[0] == "BEGIN" || keywords[0] == "SAVEPOINT") return Kind::Begin;
  if (keywords[0] == "COMMIT" || keywords[0] == "END") return Kind::Commit;
  if (keywords[0] != "ROLLBACK") return Kind::Other;
  if (keywords.size() >= 2 && keywords[1] == "TO") return Kind::Other;
  // With a limit of three, a size of exactly 3 means keywords[2] exists. "ROLLBACK TRANSACTION"
  // alone gives two and falls through to Rollback.
  if (keywords.size() == 3 && keywords[1] == "TRANSACTION" && keywords[2] == "TO") return Kind::Other;
  return Kind::Rollback;
}

// The pieces are joined without separators, so keywords run together into longer words unless a
// blank or comment piece lies between them. ROLLBACK TRANSACTION TO takes five pieces with its two
// separators; that form is covered by Table above.
TEST(ClassifyTransactionStatementTest, AgreesWithTheScannerKeywordList) {
  // Every sequence of up to four pieces: keywords in several spellings, near misses,
  // blanks, comments, semicolons and bytes that end a keyword list.
  const std::vector<std::string> pieces = {
      "BEGIN", "begin", "SavePoint", "COMMIT", "End", "rollback", "ROLLBACK", "TO", "to",
      "Transaction", "TRANSACTIONS", "TOO", "ENDS", "BEGİN", "\xC3\xA9", "1", "$", "_",
      " ", "\t", "\v", "\n", ";", "/* c */", "/*", "*/", "-- l\n", "--", "\xEF\xBB\xBF", "(",
      "'", "\"", "x"};
  std::uint64_t checked = 0;
  std::vector<std::size_t> index;
  for (std::size_t length = 0; length <= 4; ++length) {
    index.assign(length, 0);
    for (;;) {
      std::string sql;
      for (std::size_t i : index) sql += pieces[i];
      ASSERT_EQ(classify_transaction_statement(sql), classify_by_keyword_list(sql)) << sql;
      ++checked;
      // Advances index like an odometer whose first digit turns fastest. With 33 pieces and length
      // 2, {32, 0} becomes {0, 1}; when the last digit overflows too, position reaches length and
      // this length is done. For length 0 the loop checks the empty text once and leaves.
      std::size_t position = 0;
      while (position < length && ++index[position] == pieces.size()) index[position++] = 0;
      if (position == length) break;
    }
  }
  // 33 pieces give 1 + 33 + 1089 + 35937 + 1185921 = 1222981 texts. The bound catches a loop that
  // ends early; with 31 pieces the sum would be 954305 and fail it.
  EXPECT_GT(checked, 1'000'000u);
}

TEST(TransactionModeTest, Keywords) {
  EXPECT_EQ(transaction_mode_keyword(TransactionMode::Deferred), "DEFERRED");
  EXPECT_EQ(transaction_mode_keyword(TransactionMode::Immediate), "IMMEDIATE");
  EXPECT_EQ(transaction_mode_keyword(TransactionMode::Exclusive), "EXCLUSIVE");
}

// Opens a fresh database for each test with a table whose id is the primary key, which the
// rollback test uses to force a failure. connection_ is declared after dir_ and so destroyed
// before it.
class ConnectionControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite_connection_open_configured(db(), std::nullopt, true, false);
    ASSERT_THAT(opened, IsOk());
    connection_.emplace(std::move(*opened));
    ASSERT_THAT(run("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"), IsOk());
  }
  std::string db() const { return dir_.file("db"); }
  base::Result<SqlRows> run(const std::string& sql) {
    return sqlite_connection_execute(*connection_, sql, SqlBindings::positional());
  }
  std::int64_t count_rows() {
    auto rows = run("SELECT count(*) FROM t");
    EXPECT_THAT(rows, IsOk());
    return std::get<std::int64_t>(rows->rows.at(0).at(0).value);
  }
  bool in_transaction() { return *sqlite_connection_in_transaction(*connection_); }

  TempDir dir_;
  std::optional<SqliteConnection> connection_;
};

TEST_F(ConnectionControlsTest, ManagedTransactionCommitsInEveryMode) {
  for (const TransactionMode mode : {TransactionMode::Deferred, TransactionMode::Immediate, TransactionMode::Exclusive}) {
    // Two rows in each of three modes make the 6 counted at the end. The name v without its colon
    // still fills :v.
    const std::vector<ManagedStatement> statements = {
        {"INSERT INTO t(v) VALUES(?)", SqlBindings::positional({SqlValue::integer(1)})},
        {"INSERT INTO t(v) VALUES(:v)", SqlBindings::named({{"v", SqlValue::integer(2)}})},
    };
    QV_ASSERT_OK_AND_ASSIGN(SqlRows rows, sqlite_connection_managed_transaction(*connection_, statements, mode));
    EXPECT_EQ(rows, SqlRows{});
    EXPECT_FALSE(in_transaction());
  }
  EXPECT_EQ(count_rows(), 6);
}

TEST_F(ConnectionControlsTest, ManagedTransactionAccumulatesRows) {
  const std::vector<ManagedStatement> statements = {
      {"SELECT 1 AS a", SqlBindings::positional()},
      {"INSERT INTO t(v) VALUES(1)", SqlBindings::positional()},
      {"SELECT 2 AS b UNION ALL SELECT 3", SqlBindings::positional()},
  };
  QV_ASSERT_OK_AND_ASSIGN(SqlRows rows,
                          sqlite_connection_managed_transaction(*connection_, statements, TransactionMode::Deferred));
  // Rows of all statements are appended in order, but the column names are those of the second
  // SELECT, so a is gone; the INSERT between adds nothing.
  EXPECT_EQ(rows.columns, std::vector<std::string>{"b"});
  const std::vector<std::vector<SqlValue>> expected = {
      {SqlValue::integer(1)}, {SqlValue::integer(2)}, {SqlValue::integer(3)}};
  EXPECT_EQ(rows.rows, expected);
}

TEST_F(ConnectionControlsTest, ManagedTransactionRollsBackOnFailure) {
  const std::vector<ManagedStatement> statements = {
      {"INSERT INTO t(id, v) VALUES(1, 1)", SqlBindings::positional()},
      {"INSERT INTO t(id, v) VALUES(1, 2)", SqlBindings::positional()},
  };
  auto result = sqlite_connection_managed_transaction(*connection_, statements, TransactionMode::Deferred);
  // 1555 is the extended code SQLITE_CONSTRAINT_PRIMARYKEY, 19 + 6 * 256; its low byte 19 is the
  // primary code SQLITE_CONSTRAINT. The caller sees this error from the second INSERT, and the
  // first INSERT is undone.
  EXPECT_THAT(result, FailsWith(ErrorKind::Sqlite,
                                "execute SQLite statement failed with SQLite code 1555: UNIQUE constraint failed: t.id"));
  EXPECT_EQ(result.error().sqlite_primary(), 19);
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(ConnectionControlsTest, ManagedTransactionRollsBackARefusedCommit) {
  // A commit hook that returns true makes SQLite turn the COMMIT into a rollback, so the failure
  // comes after the INSERT itself has succeeded.
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(*connection_, [] { return true; }), IsOk());
  const std::vector<ManagedStatement> statements = {{"INSERT INTO t(v) VALUES(1)", SqlBindings::positional()}};
  auto result = sqlite_connection_managed_transaction(*connection_, statements, TransactionMode::Immediate);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sqlite_extended(), SQLITE_CONSTRAINT_COMMITHOOK);
  EXPECT_FALSE(in_transaction());
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(*connection_, nullptr), IsOk());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(ConnectionControlsTest, ManagedTransactionRefusedInsideATransaction) {
  ASSERT_THAT(run("BEGIN"), IsOk());
  const std::vector<ManagedStatement> statements = {{"INSERT INTO t(v) VALUES(1)", SqlBindings::positional()}};
  EXPECT_THAT(sqlite_connection_managed_transaction(*connection_, statements, TransactionMode::Deferred),
              FailsWith(ErrorKind::ContractViolation, "managed transact requires SQLite autocommit mode"));
  EXPECT_TRUE(in_transaction());
  ASSERT_THAT(run("ROLLBACK"), IsOk());
  EXPECT_EQ(count_rows(), 0);
}

// Ending the transaction inside the list would commit the statements before it and
// run the rest in autocommit mode, then report the failed final COMMIT.
TEST_F(ConnectionControlsTest, ManagedTransactionRefusesStatementsThatEndIt) {
  // Each ender stands between two INSERTs. A count of 0 means neither was kept: a commit would
  // have saved the first, autocommit the second.
  for (const char* ender : {"COMMIT", "end transaction", "ROLLBACK", "/* c */ rollback;"}) {
    const std::vector<ManagedStatement> statements = {
        {"INSERT INTO t(v) VALUES(1)", SqlBindings::positional()},
        {ender, SqlBindings::positional()},
        {"INSERT INTO t(v) VALUES(2)", SqlBindings::positional()},
    };
    EXPECT_THAT(sqlite_connection_managed_transaction(*connection_, statements, TransactionMode::Deferred),
                FailsWith(ErrorKind::ContractViolation, "managed transact statements must not commit or roll back"))
        << ender;
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(count_rows(), 0) << ender;
  }
  // Savepoints stay inside the transaction.
  const std::vector<ManagedStatement> savepoints = {
      {"SAVEPOINT sp", SqlBindings::positional()},
      {"INSERT INTO t(v) VALUES(1)", SqlBindings::positional()},
      {"ROLLBACK TO sp", SqlBindings::positional()},
      {"INSERT INTO t(v) VALUES(2)", SqlBindings::positional()},
      {"RELEASE sp", SqlBindings::positional()},
  };
  // SAVEPOINT is a Begin for the classifier and is accepted here all the same. ROLLBACK TO undoes
  // the value 1 and keeps the transaction, so only the value 2 is committed and the count is 1.
  EXPECT_THAT(sqlite_connection_managed_transaction(*connection_, savepoints, TransactionMode::Deferred), IsOk());
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(ConnectionControlsTest, InTransactionFollowsAutocommit) {
  EXPECT_FALSE(in_transaction());
  ASSERT_THAT(run("BEGIN"), IsOk());
  EXPECT_TRUE(in_transaction());
  ASSERT_THAT(run("COMMIT"), IsOk());
  EXPECT_FALSE(in_transaction());
}

TEST_F(ConnectionControlsTest, TruncateCheckpointEmptiesTheWal) {
  // 100000 bytes are more than SQLite's largest page of 65536, so the insert writes several pages
  // to the WAL. The size check after it makes sure there is something to truncate.
  ASSERT_THAT(run("INSERT INTO t(v) VALUES(randomblob(100000))"), IsOk());
  const std::string wal = db() + "-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  QV_ASSERT_OK_AND_ASSIGN(CheckpointResult result, sqlite_connection_truncate_checkpoint(*connection_));
  // Both counts are 0 because SQLite reports the log as it is after a successful truncation, not
  // the frames it copied.
  EXPECT_EQ(result, (CheckpointResult{0, 0}));
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(ConnectionControlsTest, TruncateCheckpointRefusedInsideATransaction) {
  // A plain BEGIN takes no lock yet, so the refusal comes from the open transaction itself and not
  // from a lock conflict.
  ASSERT_THAT(run("BEGIN"), IsOk());
  EXPECT_THAT(sqlite_connection_truncate_checkpoint(*connection_),
              FailsWith(ErrorKind::ContractViolation, "checkpoint requires no open transaction"));
}

TEST_F(ConnectionControlsTest, TruncateCheckpointReportsBusy) {
  ASSERT_THAT(run("INSERT INTO t(v) VALUES(1)"), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(SqliteConnection reader, sqlite_connection_open_configured(db(), std::nullopt, true, false));
  // BEGIN alone holds nothing; the SELECT after it starts the read, and the open transaction keeps
  // that snapshot in the WAL, which a truncating checkpoint must wait for.
  ASSERT_THAT(sqlite_connection_execute(reader, "BEGIN", SqlBindings::positional()), IsOk());
  ASSERT_THAT(sqlite_connection_execute(reader, "SELECT count(*) FROM t", SqlBindings::positional()), IsOk());
  // With a timeout of 0 the checkpoint fails at once with code 5, SQLITE_BUSY, instead of waiting
  // for a reader that this same thread keeps open.
  ASSERT_THAT(sqlite_connection_set_busy_timeout(*connection_, 0), IsOk());
  auto result = sqlite_connection_truncate_checkpoint(*connection_);
  EXPECT_THAT(result, FailsWith(ErrorKind::Sqlite, "truncate SQLite WAL checkpoint failed with SQLite code 5: "
                                                   "database is locked"));
  EXPECT_EQ(result.error().sqlite_primary(), 5);
}

// A count past SQLite's signed range keeps the longest wait instead of wrapping to
// a negative count, which SQLite would take as "no busy handler".
TEST_F(ConnectionControlsTest, BusyTimeoutIsInstalledAndClamped) {
  struct Case {
    std::uint32_t requested;
    std::int64_t installed;
  };
  // 0x80000000 is 2147483648, one past the largest int, and is installed as 2147483647, as is the
  // largest request 0xFFFFFFFF. The three smaller values pass unchanged.
  for (const Case& c : {Case{0u, 0}, Case{1u, 1}, Case{86'400'000u, 86'400'000}, Case{0x8000'0000u, 2'147'483'647},
                        Case{0xFFFF'FFFFu, 2'147'483'647}}) {
    ASSERT_THAT(sqlite_connection_set_busy_timeout(*connection_, c.requested), IsOk()) << c.requested;
    QV_ASSERT_OK_AND_ASSIGN(SqlRows rows, run("PRAGMA busy_timeout"));
    EXPECT_EQ(rows.rows.at(0).at(0), SqlValue::integer(c.installed)) << c.requested;
  }
}

TEST_F(ConnectionControlsTest, BeginInitializerOnlyOnce) {
  EXPECT_THAT(sqlite_connection_begin_initializer(*connection_), IsOk());
  EXPECT_TRUE(connection_->authorizer().initializer);
  EXPECT_THAT(sqlite_connection_begin_initializer(*connection_),
              FailsWith(ErrorKind::ContractViolation, "connection initializer is already active"));
  // Clearing the flag by hand ends the initializer phase, after which it can begin again; what is
  // refused is a second begin while one is active.
  connection_->authorizer().initializer = false;
  EXPECT_THAT(sqlite_connection_begin_initializer(*connection_), IsOk());
}

}  // namespace
}  // namespace quorvel::sqlite
