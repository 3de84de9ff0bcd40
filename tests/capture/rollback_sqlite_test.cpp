// Real SQLite traffic on the rollback capture VFS (page size 65536), in each journal
// mode that invalidates the journal differently: DELETE deletes it, TRUNCATE
// truncates it to zero bytes, PERSIST zeroes its header.
#include <gtest/gtest.h>

#include "capture/capture_vfs.h"
#include "rollback_test_support.h"
#include "sqlite3.h"
#include "support/temp_dir.h"

namespace quorvel::capture::test {
namespace {

// Returning 0 lets SQLite go on with the commit; a nonzero result from a commit hook would turn it
// into a rollback.
int set_flag(void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  return 0;
}
void set_flag_void(void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// A connection on the rollback capture VFS, driving the capture bracket around each
// statement the way captured execution does.
class RollbackSqliteTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto capture = rollback_capture_attach(fixture_.open_access());
    ASSERT_TRUE(capture.has_value()) << base::to_string(capture.error());
    // The raw pointer is taken before the capture is moved into the VFS registration on the next
    // line, since the local handle gives up ownership there.
    capture_ = capture->get();
    auto vfs = register_rollback_vfs(std::move(*capture), db_dir_.file("main.db"));
    ASSERT_TRUE(vfs.has_value()) << base::to_string(vfs.error());
    vfs_.emplace(std::move(*vfs));
    ASSERT_EQ(sqlite3_open_v2(db_dir_.file("main.db").c_str(), &db_,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_->name().c_str()),
              SQLITE_OK);
    // The hooks write to the same flags that captured() passes to the bracket, so the capture
    // learns SQLite's decision before the journal is touched.
    sqlite3_commit_hook(db_, set_flag, commit_.get());
    sqlite3_rollback_hook(db_, set_flag_void, rollback_.get());
    // The page size has to be set before the first table is created, because SQLite fixes it when
    // it writes the database.
    plain("PRAGMA page_size=65536");
    plain(std::string("PRAGMA journal_mode=") + GetParam());
    // With FULL, SQLite syncs the main file before it invalidates the journal, and that sync is
    // where the commit is prepared.
    plain("PRAGMA synchronous=FULL");
  }

  void TearDown() override {
    // The connection is closed before its VFS is unregistered, because closing still goes through
    // the VFS.
    if (db_ != nullptr) {
      EXPECT_EQ(sqlite3_close(db_), SQLITE_OK);
    }
    if (vfs_) {
      EXPECT_THAT(unregister_rollback_vfs(*vfs_), IsOk());
    }
  }

  // A statement outside any bracket (reads and settings only).
  void plain(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }

  // Records and runs one statement in the bracket; ends the bracket when SQLite is
  // back in autocommit mode. Returns SQLite's result code.
  int captured(const std::string& sql) {
    CaptureBracket& bracket = *capture_;
    if (!bracket.bracket_active()) {
      EXPECT_THAT(bracket.begin_transaction_bracket(), IsOk());
    }
    if (sql == "ROLLBACK") {
      // Marked before SQLite runs the rollback, so that the page restores and the journal's
      // invalidation are not taken for a commit.
      EXPECT_THAT(bracket.mark_rollback_only(), IsOk());
    }
    EXPECT_THAT(bracket.record_statement(statement(sql)), IsOk());
    // Only the rollback flag is cleared here; a finished bracket hands the commit flag back clear.
    rollback_->store(false);
    bracket.set_rollback_signal(rollback_);
    bracket.set_commit_signal(commit_);
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    // SQLite passes on only a result code from a VFS callback, so the capture's own error is
    // fetched separately after each statement.
    auto stored = rollback_vfs_take_capture_error(*vfs_);
    EXPECT_FALSE(stored.has_value()) << base::to_string(*stored);
    // Autocommit is off after BEGIN and the bracket stays open; it is on again after COMMIT,
    // ROLLBACK or a lone statement, and the bracket ends.
    if (sqlite3_get_autocommit(db_) != 0) {
      const bool committed = rc == SQLITE_OK && commit_->load() && !rollback_->load();
      EXPECT_THAT(bracket.end_bracket(committed), IsOk()) << sql;
    }
    return rc;
  }

  std::int64_t count_rows() {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT count(*) FROM t", -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    std::int64_t count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
  }

  std::vector<values::LocalCommit> outbox() {
    return CaptureBranchFixture::outbox(capture_->branch_access());
  }

  CaptureBranchFixture fixture_{values::EngineProfile::RollbackV1};
  quorvel::testing::TempDir db_dir_;
  // Not owned: the capture was moved into the VFS registration, so this pointer must not be used
  // after TearDown unregisters it.
  RollbackCapture* capture_ = nullptr;
  std::optional<RegisteredRollbackVfs> vfs_;
  sqlite3* db_ = nullptr;
  CaptureSignal commit_ = signal(false);
  CaptureSignal rollback_ = signal(false);
};

TEST_P(RollbackSqliteTest, AutocommitInsertIsOneLocalCommitWithItsPages) {
  ASSERT_EQ(captured("CREATE TABLE t(x)"), SQLITE_OK) << sqlite3_errmsg(db_);
  ASSERT_EQ(outbox().size(), 1u);
  ASSERT_EQ(captured("INSERT INTO t VALUES (randomblob(1000))"), SQLITE_OK) << sqlite3_errmsg(db_);

  auto commits = outbox();
  ASSERT_EQ(commits.size(), 2u);
  // CREATE TABLE is a commit of its own at index 0, so the insert is at index 1.
  const values::LocalCommit& insert = commits[1];
  ASSERT_EQ(insert.recipe().statements().size(), 1u);
  EXPECT_EQ(insert.recipe().statements()[0].sql, "INSERT INTO t VALUES (randomblob(1000))");
  EXPECT_EQ(insert.piece_count(), 2u);
  // Page 1 (header, change counter) and the table's root page changed.
  ASSERT_EQ(insert.after_images().size(), 2u);
  for (const auto& image : insert.after_images()) {
    QV_ASSERT_OK_AND_ASSIGN(auto page, rollback_main_read(*capture_, image.index * kPage, kPage));
    EXPECT_EQ(image.digest, values::digest_of_bytes(page));
  }
  EXPECT_FALSE(capture_->branch_access().held_branch()->prepared.has_value());
  EXPECT_EQ(count_rows(), 1);
}

TEST_P(RollbackSqliteTest, RollbackLeavesNoLocalCommit) {
  ASSERT_EQ(captured("CREATE TABLE t(x)"), SQLITE_OK) << sqlite3_errmsg(db_);
  ASSERT_EQ(captured("BEGIN"), SQLITE_OK);
  ASSERT_EQ(captured("INSERT INTO t VALUES (1)"), SQLITE_OK);
  ASSERT_EQ(captured("INSERT INTO t VALUES (2)"), SQLITE_OK);
  ASSERT_EQ(captured("ROLLBACK"), SQLITE_OK) << sqlite3_errmsg(db_);
  // The one commit left is the CREATE TABLE; the rolled-back transaction added none.
  EXPECT_EQ(outbox().size(), 1u);
  EXPECT_FALSE(capture_->branch_access().held_branch()->prepared.has_value());
  EXPECT_EQ(count_rows(), 0);

  // The next explicit transaction commits with its whole recipe.
  ASSERT_EQ(captured("BEGIN"), SQLITE_OK);
  ASSERT_EQ(captured("INSERT INTO t VALUES (3)"), SQLITE_OK);
  ASSERT_EQ(captured("COMMIT"), SQLITE_OK) << sqlite3_errmsg(db_);
  auto commits = outbox();
  ASSERT_EQ(commits.size(), 2u);
  // BEGIN, INSERT and COMMIT make three. A higher count would mean that statements of the
  // rolled-back transaction had leaked into this recipe.
  EXPECT_EQ(commits[1].recipe().statements().size(), 3u);
  EXPECT_EQ(count_rows(), 1);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, RollbackSqliteTest,
                         ::testing::Values("DELETE", "TRUNCATE", "PERSIST"));

}  // namespace
}  // namespace quorvel::capture::test
