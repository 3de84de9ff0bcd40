#include "sqlite/sqlite_connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sqlite/sqlite_execution.h"
#include "sqlite/transaction_statements.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::TempDir;
using values::SqlBindings;
using values::SqlValue;

// Runs `fn` on a fresh thread and waits for it.
void run_on_other_thread(const std::function<void()>& fn) {
  std::thread thread(fn);
  thread.join();
}

// One value read straight from SQLite (past the authorizer, which refuses the
// library-owned pragmas to statements).
SqlValue read_pragma(sqlite3* handle, const std::string& name) {
  sqlite3_set_authorizer(handle, nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  // EXPECT is used instead of ASSERT because the fatal form returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_EQ(sqlite3_prepare_v2(handle, ("PRAGMA " + name).c_str(), -1, &statement, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
  SqlValue value;
  if (sqlite3_column_type(statement, 0) == SQLITE_INTEGER) {
    value = SqlValue::integer(sqlite3_column_int64(statement, 0));
  } else {
    // The text belongs to the statement and is gone after sqlite3_finalize, so the value is built
    // first.
    value = SqlValue::text(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  return value;
}

struct ConnectionProfileCase {
  const char* label;
  bool wal;
  std::vector<std::string> statements;
  std::vector<std::pair<std::string, SqlValue>> read_backs;
};

std::vector<ConnectionProfileCase> profile_cases() {
  return {
      {"wal",
       true,
       {"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL", "PRAGMA locking_mode=NORMAL",
        "PRAGMA wal_autocheckpoint=0", "PRAGMA synchronous=FULL", "PRAGMA mmap_size=0"},
       {{"page_size", SqlValue::integer(65536)},
        {"journal_mode", SqlValue::text("wal")},
        {"locking_mode", SqlValue::text("normal")},
        {"synchronous", SqlValue::integer(2)},
        {"mmap_size", SqlValue::integer(0)},
        {"wal_autocheckpoint", SqlValue::integer(0)}}},
      {"rollback",
       false,
       {"PRAGMA page_size=65536", "PRAGMA journal_mode=DELETE", "PRAGMA locking_mode=NORMAL",
        "PRAGMA synchronous=FULL", "PRAGMA mmap_size=0"},
       {{"page_size", SqlValue::integer(65536)},
        {"journal_mode", SqlValue::text("delete")},
        {"locking_mode", SqlValue::text("normal")},
        {"synchronous", SqlValue::integer(2)},
        {"mmap_size", SqlValue::integer(0)}}},
  };
}

TEST(SqliteConnectionProfileTest, PragmaTablesAndReadBacksPerProfile) {
  for (const ConnectionProfileCase& c : profile_cases()) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> statements;
    for (const ProfilePragma& p : profile_pragmas(c.wal)) statements.push_back(p.statement);
    EXPECT_EQ(statements, c.statements);

    std::vector<std::pair<std::string, SqlValue>> read_backs;
    for (const ProfilePragma& p : profile_pragma_read_backs(c.wal)) read_backs.emplace_back(p.name, p.expected);
    EXPECT_EQ(read_backs, c.read_backs);

    // Each profile gets its own directory, since WAL mode persists in the file and would carry
    // over to the next case. Being declared first, the directory also outlives the connection.
    TempDir dir;
    QV_ASSERT_OK_AND_ASSIGN(SqliteConnection connection,
                            sqlite_connection_open_configured(dir.file("db"), std::nullopt, c.wal, false));
    for (const auto& [name, expected] : c.read_backs) {
      EXPECT_EQ(read_pragma(connection.handle(), name), expected) << name;
    }
  }
}

TEST(SqliteConnectionProfileTest, RefusedJournalModeFailsNamingIt) {
  // An in-memory database keeps journal mode "memory" whatever is asked.
  for (const bool wal : {true, false}) {
    EXPECT_THAT(sqlite_connection_open_configured(":memory:", std::nullopt, wal, false),
                FailsWith(ErrorKind::ContractViolation, "SQLite refused the required journal_mode setting"));
  }
}

TEST(SqliteConnectionProfileTest, VerifyRequiresExactlyOneEqualValue) {
  QV_ASSERT_OK_AND_ASSIGN(SqliteConnection connection, sqlite_connection_open(":memory:", std::nullopt, false));
  EXPECT_THAT(verify_profile_pragma(connection, "user_version", SqlValue::integer(0)), IsOk());
  // Same number, other kind.
  EXPECT_THAT(verify_profile_pragma(connection, "user_version", SqlValue::text("0")),
              FailsWith(ErrorKind::ContractViolation, "SQLite refused the required user_version setting"));
  // No row at all.
  EXPECT_THAT(verify_profile_pragma(connection, "table_list_of_nothing", SqlValue::integer(0)),
              FailsWith(ErrorKind::ContractViolation, "SQLite refused the required table_list_of_nothing setting"));
}

// Records what the rollback capture would append to its recipe; fails the Nth record.
class RecordingRecorder : public RollbackStatementRecorder {
 public:
  explicit RecordingRecorder(std::size_t fail_at = 0) : fail_at_(fail_at) {}
  base::Result<> record_statement(std::string sql, base::Bytes parameters) override {
    // Zero means no call fails; otherwise fail_at_ is the 1-based number of the record to refuse.
    // With fail_at_ 2 and one statement stored, 1 + 1 equals 2 and the call is refused. A refused
    // record is not stored, so a later call would be refused too.
    if (fail_at_ != 0 && statements.size() + 1 == fail_at_) {
      return base::fail(ErrorKind::ContractViolation, "recorder refused");
    }
    statements.push_back(std::move(sql));
    parameters_seen.push_back(std::move(parameters));
    return {};
  }
  std::vector<std::string> statements;
  std::vector<base::Bytes> parameters_seen;

 private:
  std::size_t fail_at_;
};

TEST(SqliteConnectionProfileTest, ConfigureThroughRollbackCaptureRecordsEveryStatement) {
  TempDir dir;
  QV_ASSERT_OK_AND_ASSIGN(SqliteConnection connection, sqlite_connection_open(dir.file("db"), std::nullopt, false));
  RecordingRecorder recorder;
  const base::Bytes parameters = {'T', 'R', 'B', '1', 0, 0, 0, 0};
  ASSERT_THAT(configure_profile_in_rollback_capture(connection, true, &recorder, parameters), IsOk());
  // Six settings are followed by six read-backs, twelve records in all. The read-backs are
  // recorded like the settings, and each record carries the same parameter bytes.
  const std::vector<std::string> expected = {
      "PRAGMA page_size=65536",  "PRAGMA journal_mode=WAL", "PRAGMA locking_mode=NORMAL",
      "PRAGMA wal_autocheckpoint=0", "PRAGMA synchronous=FULL", "PRAGMA mmap_size=0",
      "PRAGMA page_size",        "PRAGMA journal_mode",     "PRAGMA locking_mode",
      "PRAGMA synchronous",      "PRAGMA mmap_size",        "PRAGMA wal_autocheckpoint"};
  EXPECT_EQ(recorder.statements, expected);
  EXPECT_EQ(recorder.parameters_seen, std::vector<base::Bytes>(expected.size(), parameters));
  EXPECT_EQ(read_pragma(connection.handle(), "journal_mode"), SqlValue::text("wal"));
}

TEST(SqliteConnectionProfileTest, ConfigureThroughRollbackCaptureStopsAtFirstFailure) {
  TempDir dir;
  QV_ASSERT_OK_AND_ASSIGN(SqliteConnection connection, sqlite_connection_open(dir.file("db"), std::nullopt, false));
  RecordingRecorder recorder(/*fail_at=*/2);
  EXPECT_THAT(configure_profile_in_rollback_capture(connection, false, &recorder, {}),
              FailsWith(ErrorKind::ContractViolation, "recorder refused"));
  // The second record, journal_mode=DELETE, was refused, so page_size is the single entry left and
  // none of the later settings was recorded.
  EXPECT_EQ(recorder.statements, std::vector<std::string>{"PRAGMA page_size=65536"});
  // The connection stays open for the caller.
  EXPECT_TRUE(connection.is_open());
  // A read-back through the capture that SQLite answers differently is refused.
  RecordingRecorder reader;
  // A new file database is in delete mode, and the run above stopped at that setting, so wal does
  // not match. The statement is recorded although its answer is refused.
  EXPECT_THAT(verify_profile_pragma_in_rollback_capture(connection, "journal_mode", SqlValue::text("wal"), &reader, {}),
              FailsWith(ErrorKind::ContractViolation, "SQLite refused the required journal_mode setting"));
  EXPECT_EQ(reader.statements, std::vector<std::string>{"PRAGMA journal_mode"});
}

TEST(SqliteConnectionOpenTest, OpenErrors) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string name;
    std::optional<std::string> vfs;
    ErrorKind kind;
    std::string message;
    int primary;
    int extended;
  };
  // The explicit lengths 3 and 4 keep the text after the NUL; built from the bare literal, the
  // string would end there. Names refused for a NUL carry codes 0 and 0, unlike the failures
  // SQLite reports itself. Code 14 is SQLITE_CANTOPEN.
  const std::vector<Case> cases = {
      {"nul in name", std::string("a\0b", 3), std::nullopt, ErrorKind::ContractViolation,
       "SQLite database name must not contain an embedded NUL byte", 0, 0},
      {"nul in vfs", dir.file("db"), std::string("v\0fs", 4), ErrorKind::ContractViolation,
       "SQLite VFS name must not contain an embedded NUL byte", 0, 0},
      {"unknown vfs", dir.file("db"), std::string("no-such-vfs"), ErrorKind::Sqlite,
       "open SQLite connection failed with SQLite code 1: no such vfs: no-such-vfs", 1, 1},
      {"missing directory", dir.file("missing/db"), std::nullopt, ErrorKind::Sqlite,
       "open SQLite connection failed with SQLite code 14: unable to open database file", 14, 14},
      {"directory", dir.path(), std::nullopt, ErrorKind::Sqlite,
       "open SQLite connection failed with SQLite code 14: unable to open database file", 14, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<std::string_view> vfs;
    if (c.vfs) vfs = *c.vfs;
    auto opened = sqlite_connection_open(c.name, vfs, false);
    // ASSERT stops here on an unexpected success, since opened.error() below needs a failed
    // result.
    ASSERT_THAT(opened, FailsWith(c.kind, c.message));
    EXPECT_EQ(opened.error().sqlite_primary(), c.primary);
    EXPECT_EQ(opened.error().sqlite_extended(), c.extended);
  }
}

TEST(SqliteErrorsTest, WithoutHandle) {
  // With no handle the code comes from the argument. The primary code is its low byte: 1034 is 4 *
  // 256 + 10, so 10 is reported beside the full 1034.
  const base::RuntimeError error = runtime_error_from_sqlite(nullptr, "close SQLite connection", 1034);
  EXPECT_EQ(error.kind, ErrorKind::Sqlite);
  EXPECT_EQ(error.message, "close SQLite connection failed with SQLite code 1034: database handle unavailable");
  EXPECT_EQ(error.sqlite_primary(), 10);
  EXPECT_EQ(error.sqlite_extended(), 1034);
}

TEST(SqliteErrorsTest, CodesComeFromTheHandle) {
  QV_ASSERT_OK_AND_ASSIGN(SqliteConnection connection, sqlite_connection_open(":memory:", std::nullopt, false));
  ASSERT_EQ(sqlite3_exec(connection.handle(), "CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES(1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const int result = sqlite3_exec(connection.handle(), "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr);
  // The result argument is ignored: the handle's extended code (primary key) wins.
  const base::RuntimeError error = runtime_error_from_sqlite(connection.handle(), "execute SQLite statement", 0);
  // sqlite3_exec returns the extended code here, which SQLite does only when extended result codes
  // are enabled on the connection. 1555 is 6 * 256 + 19, so the primary code is 19,
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(result, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(error.message, "execute SQLite statement failed with SQLite code 1555: UNIQUE constraint failed: t.id");
  EXPECT_EQ(error.sqlite_primary(), 19);
  EXPECT_EQ(error.sqlite_extended(), 1555);
}

TEST(SqliteErrorsTest, LossyUtf8ReplacesEachBadByte) {
  // C3 A9 is a complete two-byte sequence and stays as it is. FF is never valid and the final C3
  // lacks its second byte, so each becomes EF BF BD, the replacement character U+FFFD. The
  // literals are split because a following b would be read as part of the hex escape.
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(sqlite_text_lossy(nullptr), "");
}

// Each call of open() uses the same file in WAL mode, so several connections in one test share its
// data. The directory is a member and so outlives connections local to a test body.
class SqliteConnectionTest : public ::testing::Test {
 protected:
  std::string db() const { return dir_.file("db"); }
  SqliteConnection open() {
    auto opened = sqlite_connection_open_configured(db(), std::nullopt, true, false);
    EXPECT_THAT(opened, IsOk());
    return std::move(*opened);
  }
  static std::int64_t count_rows(SqliteConnection& connection) {
    auto rows = sqlite_connection_execute(connection, "SELECT count(*) FROM t", SqlBindings::positional());
    EXPECT_THAT(rows, IsOk());
    return std::get<std::int64_t>(rows->rows.at(0).at(0).value);
  }

  TempDir dir_;
};

TEST_F(SqliteConnectionTest, ForeignThreadIsRefusedEvenWhenClosed) {
  SqliteConnection connection = open();
  // The checks run twice, first on the open connection and then on the closed one. The owner
  // message is expected both times, so the thread check must come before the check for a closed
  // connection.
  const auto check_all = [&](const char* when) {
    SCOPED_TRACE(when);
    run_on_other_thread([&] {
      const auto refused = FailsWith(ErrorKind::ContractViolation, "SQLite connection accessed outside its local owner");
      EXPECT_THAT(sqlite_connection_last_insert_rowid(connection), refused);
      EXPECT_THAT(sqlite_connection_in_transaction(connection), refused);
      EXPECT_THAT(sqlite_connection_set_busy_timeout(connection, 10), refused);
      EXPECT_THAT(sqlite_connection_truncate_checkpoint(connection), refused);
      EXPECT_THAT(sqlite_connection_begin_initializer(connection), refused);
      EXPECT_THAT(sqlite_connection_managed_transaction(connection, {}, TransactionMode::Deferred), refused);
      EXPECT_THAT(sqlite_connection_set_application_commit_hook(connection, [] { return false; }), refused);
      EXPECT_THAT(sqlite_connection_set_application_rollback_hook(connection, [] {}), refused);
      EXPECT_THAT(sqlite_connection_close(connection), refused);
    });
  };
  check_all("open");
  // The refused close from the other thread must have left the handle open.
  EXPECT_TRUE(connection.is_open());
  ASSERT_THAT(sqlite_connection_close(connection), IsOk());
  check_all("closed");
}

TEST_F(SqliteConnectionTest, ClosedConnectionRefusesAllButClose) {
  SqliteConnection connection = open();
  ASSERT_THAT(sqlite_connection_close(connection), IsOk());
  EXPECT_FALSE(connection.is_open());
  const auto closed = FailsWith(ErrorKind::StorageUnavailable, "SQLite connection is closed");
  EXPECT_THAT(sqlite_connection_last_insert_rowid(connection), closed);
  EXPECT_THAT(sqlite_connection_in_transaction(connection), closed);
  EXPECT_THAT(sqlite_connection_set_busy_timeout(connection, 10), closed);
  EXPECT_THAT(sqlite_connection_truncate_checkpoint(connection), closed);
  EXPECT_THAT(sqlite_connection_begin_initializer(connection), closed);
  EXPECT_THAT(sqlite_connection_managed_transaction(connection, {}, TransactionMode::Deferred), closed);
  EXPECT_THAT(sqlite_connection_set_application_commit_hook(connection, nullptr), closed);
  EXPECT_THAT(sqlite_connection_execute(connection, "SELECT 1", SqlBindings::positional()), closed);
  EXPECT_THAT(sqlite_connection_close(connection), IsOk());
}

TEST_F(SqliteConnectionTest, CloseRollsBackAnOpenTransaction) {
  {
    SqliteConnection connection = open();
    ASSERT_THAT(sqlite_connection_execute(connection, "CREATE TABLE t(x)", SqlBindings::positional()), IsOk());
    ASSERT_THAT(sqlite_connection_execute(connection, "BEGIN", SqlBindings::positional()), IsOk());
    ASSERT_THAT(sqlite_connection_execute(connection, "INSERT INTO t VALUES(1)", SqlBindings::positional()), IsOk());
    bool rolled_back = false;
    // The hook writes to a local, so the connection has to be closed before rolled_back goes out
    // of scope; the explicit close does that. The transaction still open at that point is what
    // makes the hook fire.
    ASSERT_THAT(sqlite_connection_set_application_rollback_hook(connection, [&] { rolled_back = true; }), IsOk());
    ASSERT_THAT(sqlite_connection_close(connection), IsOk());
    EXPECT_TRUE(rolled_back);
  }
  SqliteConnection reopened = open();
  // CREATE TABLE ran before BEGIN and was committed by itself, so the table exists and only its
  // row is gone.
  EXPECT_EQ(count_rows(reopened), 0);
}

TEST_F(SqliteConnectionTest, ReleaseOnOwnerThreadClosesAndRollsBack) {
  {
    SqliteConnection connection = open();
    ASSERT_THAT(sqlite_connection_execute(connection, "CREATE TABLE t(x)", SqlBindings::positional()), IsOk());
    // BEGIN IMMEDIATE takes the write lock at once. Leaving the scope without a close call must
    // release it through the destructor.
    ASSERT_THAT(sqlite_connection_execute(connection, "BEGIN IMMEDIATE", SqlBindings::positional()), IsOk());
    ASSERT_THAT(sqlite_connection_execute(connection, "INSERT INTO t VALUES(1)", SqlBindings::positional()), IsOk());
  }
  // Were the handle still open, its write lock would make this insert busy.
  SqliteConnection other = open();
  EXPECT_THAT(sqlite_connection_execute(other, "INSERT INTO t VALUES(2)", SqlBindings::positional()), IsOk());
  // The count is 1 and not 2, because the row from the dropped connection was rolled back.
  EXPECT_EQ(count_rows(other), 1);
}

TEST_F(SqliteConnectionTest, ReleaseOnForeignThreadLeavesHandleOpen) {
  QV_ASSERT_OK_AND_ASSIGN(SqliteConnection connection, sqlite_connection_open(db(), std::nullopt, false));
  sqlite3* handle = connection.handle();
  // std::function needs a copyable callable, so the connection sits behind a shared_ptr. The reset
  // destroys it on the other thread, where it must not close a handle that belongs to this one.
  auto owned = std::make_shared<std::optional<SqliteConnection>>(std::move(connection));
  run_on_other_thread([owned] { owned->reset(); });
  // The handle was not closed: it still answers, and the test closes it itself.
  EXPECT_EQ(sqlite3_exec(handle, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_close_v2(handle), SQLITE_OK);
}

TEST_F(SqliteConnectionTest, MovedConnectionKeepsItsCallbacks) {
  SqliteConnection first = open();
  // SQLite passes its callbacks a plain pointer registered earlier, so the hook state must keep
  // its address when the connection object moves. The test follows one address through move
  // construction and then move assignment.
  SqliteHookState* hooks = &first.hooks();
  SqliteConnection moved(std::move(first));
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(&moved.hooks(), hooks);
  SqliteConnection assigned = open();
  assigned = std::move(moved);
  ASSERT_THAT(sqlite_connection_execute(assigned, "CREATE TABLE t(x)", SqlBindings::positional()), IsOk());
  // CREATE TABLE commits on its own, and the signal is read through the original pointer, so the
  // commit callback still reaches the same state.
  EXPECT_TRUE(hooks->commit_signal->load());
  // The authorizer moved along: library-owned pragmas are still refused.
  EXPECT_THAT(sqlite_connection_execute(assigned, "PRAGMA journal_mode=DELETE", SqlBindings::positional()),
              FailsWith(ErrorKind::ContractViolation, "library-owned PRAGMA journal_mode cannot be invoked"));
}

TEST_F(SqliteConnectionTest, LastInsertRowidAfterInsert) {
  SqliteConnection connection = open();
  // SQLite itself answers 0 before the first insert; the call reports that as an empty optional
  // inside a successful result.
  EXPECT_EQ(*sqlite_connection_last_insert_rowid(connection), std::nullopt);
  ASSERT_THAT(sqlite_connection_execute(connection, "CREATE TABLE t(x)", SqlBindings::positional()), IsOk());
  ASSERT_THAT(sqlite_connection_execute(connection, "INSERT INTO t VALUES(7)", SqlBindings::positional()), IsOk());
  // The result is the rowid 1, not the inserted value 7.
  EXPECT_EQ(*sqlite_connection_last_insert_rowid(connection), std::optional<std::int64_t>(1));
}

}  // namespace
}  // namespace quorvel::sqlite
