// Real SQLite traffic through the capture VFS of both profiles: each statement runs
// inside a capture bracket the way the statement layer drives it, and every committed
// transaction must become exactly one local commit of the branch holding exactly the
// pages SQLite changed; ROLLBACK and reads make none. A fault-injecting parent VFS and
// a fault-injecting local store under the branch sweep an I/O error over a commit:
// the branch then holds the whole commit or none of it, also after reopening.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_test_fixture.h"
#include "capture/capture_vfs.h"
#include "capture/fault_vfs.h"
#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "values/sql_codec.h"

namespace quorvel::capture {
namespace {

using test::CaptureBranchFixture;
using test::FaultVfs;
using values::EngineProfile;

constexpr std::size_t kPage = 65536;

// One captured SQLite connection: the capture of `profile` over a branch access,
// its registered VFS, and SQLite opened on it.
class CapturedConnection {
 public:
  CapturedConnection(EngineProfile capture_profile, branch::BranchAccess access,
                     const std::string& db_path, sqlite3_vfs* parent)
      : db_path_(db_path) {
    if (capture_profile == EngineProfile::WalExclusiveV1) {
      auto capture = wal_capture_attach(std::move(access), true, SharedWalState::create());
      if (!capture) {
        error_ = capture.error();
        return;
      }
      wal_capture_ = capture->get();
      auto registered =
          register_wal_vfs(std::move(*capture), db_path, wal_index_coordinator_new(), parent);
      if (!registered) {
        error_ = registered.error();
        return;
      }
      wal_.emplace(std::move(*registered));
    } else {
      auto capture = rollback_capture_attach(std::move(access));
      if (!capture) {
        error_ = capture.error();
        return;
      }
      rollback_capture_ = capture->get();
      auto registered = register_rollback_vfs(std::move(*capture), db_path, parent);
      if (!registered) {
        error_ = registered.error();
        return;
      }
      rollback_.emplace(std::move(*registered));
    }
    // The open itself reads the main file outside any bracket, as the attachment does.
    const int rc = sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   vfs_name().c_str());
    if (rc != SQLITE_OK) {
      error_ = base::make_error(base::ErrorKind::Sqlite, "open failed");
      return;
    }
    sqlite3_rollback_hook(db_, [](void* flag) { *static_cast<bool*>(flag) = true; }, &rolled_back_);
  }
  ~CapturedConnection() { (void)close(); }

  const std::optional<base::RuntimeError>& error() const { return error_; }
  const std::string& vfs_name() { return wal_ ? wal_->name() : rollback_->name(); }
  CaptureVfsContext& context() {
    return wal_ ? static_cast<CaptureVfsContext&>(wal_->context()) : rollback_->context();
  }
  CaptureBracket& bracket() { return context().bracket(); }
  branch::BranchAccess& access() {
    return wal_capture_ != nullptr ? wal_capture_->branch : rollback_capture_->branch_access();
  }
  sqlite3* db() { return db_; }

  // Runs one statement the way the statement layer does: a bracket is opened in
  // autocommit mode, the statement is recorded first, and the bracket ends with
  // SQLite's verdict once SQLite has left the transaction. The stored VFS error wins
  // over SQLite's code, which wins over the bracket's end.
  base::Result<> run(const std::string& sql) {
    context().clear_capture_error();
    if (!bracket().bracket_active()) QV_TRY(bracket().begin_transaction_bracket());
    auto params = values::encode_sql_bindings(values::SqlBindings::positional());
    if (!params) return base::fail(params.error());
    QV_TRY(bracket().record_statement(CapturedStatement{sql, *params}));
    rolled_back_ = false;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    std::optional<base::RuntimeError> stored = context().take_capture_error();
    base::Result<> ended;
    if (sqlite3_get_autocommit(db_) != 0 && bracket().bracket_active()) {
      ended = bracket().end_bracket(rc == SQLITE_OK && !rolled_back_);
    }
    if (stored) return base::fail(*stored);
    if (rc != SQLITE_OK) {
      return base::fail(base::sqlite_error(std::string("exec failed: ") + sqlite3_errmsg(db_), rc & 0xff,
                                           sqlite3_extended_errcode(db_)));
    }
    return ended;
  }

  // Text of the rows `sql` answers on this connection (a read in its own bracket).
  std::string query(const std::string& sql) { return rows_text(db_, sql); }

  // A checkpoint inside a checkpoint bracket (WAL profile).
  base::Result<> checkpoint() {
    QV_TRY(wal_capture_begin_bracket(*wal_capture_, WalBracketKind::checkpoint));
    context().clear_capture_error();
    const int rc = sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    std::optional<base::RuntimeError> stored = context().take_capture_error();
    auto ended = bracket().end_bracket(rc == SQLITE_OK);
    if (stored) return base::fail(*stored);
    if (rc != SQLITE_OK) return base::fail(base::ErrorKind::Sqlite, "checkpoint failed");
    return ended;
  }

  // Closes SQLite inside a bracket (SQLite may write while closing), then unregisters.
  base::Result<> close() {
    base::Result<> result;
    if (db_ != nullptr) {
      if (wal_capture_ != nullptr && !wal_capture_->closed && !wal_capture_->active) {
        (void)wal_capture_begin_bracket(*wal_capture_, WalBracketKind::checkpoint);
      } else if (rollback_capture_ != nullptr && !rollback_capture_->closed() &&
                 !rollback_capture_->bracket_active()) {
        (void)rollback_capture_->begin_transaction_bracket();
      }
      context().clear_capture_error();
      const int rc = sqlite3_close(db_);
      db_ = nullptr;
      std::optional<base::RuntimeError> stored = context().take_capture_error();
      if (bracket().bracket_active()) (void)bracket().end_bracket(rc == SQLITE_OK && !stored);
      if (stored) result = base::fail(*stored);
    }
    if (wal_) {
      auto unregistered = unregister_wal_vfs(*wal_);
      if (result && !unregistered) result = unregistered;
      wal_.reset();
    }
    if (rollback_) {
      auto unregistered = unregister_rollback_vfs(*rollback_);
      if (result && !unregistered) result = unregistered;
      rollback_.reset();
    }
    return result;
  }

  static std::string rows_text(sqlite3* db, const std::string& sql) {
    std::string out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return std::string("prepare failed: ") + sqlite3_errmsg(db);
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        out += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
        out += i + 1 < sqlite3_column_count(statement) ? "|" : "\n";
      }
    }
    if (rc != SQLITE_DONE) out += std::string("step failed: ") + sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    return out;
  }

 private:
  std::string db_path_;
  std::optional<base::RuntimeError> error_;
  WalCapture* wal_capture_ = nullptr;
  RollbackCapture* rollback_capture_ = nullptr;
  std::optional<RegisteredWalVfs> wal_;
  std::optional<RegisteredRollbackVfs> rollback_;
  sqlite3* db_ = nullptr;
  bool rolled_back_ = false;
};

// The main database as the branch holds it: every page of the live manifest.
std::vector<base::Bytes> branch_pages(branch::BranchAccess& access) {
  std::vector<base::Bytes> pages;
  auto digests = branch::branch_front_manifest_digests(access);
  EXPECT_TRUE(digests.has_value()) << base::to_string(digests.error());
  if (!digests || *digests == nullptr) return pages;
  for (std::size_t i = 0; i < (*digests)->size(); ++i) {
    auto piece = branch::branch_front_read_piece(access, i, (**digests)[i]);
    EXPECT_TRUE(piece.has_value()) << base::to_string(piece.error());
    pages.push_back(piece ? *piece : base::Bytes(kPage, 0));
  }
  return pages;
}

// Opens the branch's pages as an ordinary database file and answers `sql` with its
// integrity check in front.
std::string image_rows(const std::vector<base::Bytes>& pages, const std::string& sql) {
  quorvel::testing::TempDir dir;
  const std::string path = dir.file("image.db");
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    for (const base::Bytes& page : pages) std::fwrite(page.data(), 1, page.size(), file);
    std::fclose(file);
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string out = CapturedConnection::rows_text(db, "PRAGMA integrity_check") +
                    CapturedConnection::rows_text(db, sql);
  sqlite3_close(db);
  return out;
}

std::size_t outbox_length(branch::BranchAccess& access) {
  auto length = branch::branch_front_outbox_length(access);
  EXPECT_TRUE(length.has_value());
  return length ? static_cast<std::size_t>(*length) : 0;
}

constexpr const char* kContent = "SELECT id, length(v), hex(substr(v, 1, 4)), hex(substr(v, -4)) FROM t ORDER BY id";

class CaptureVfsSqliteTest : public ::testing::TestWithParam<EngineProfile> {
 protected:
  CaptureVfsSqliteTest() : fixture_(GetParam()) {}

  bool wal() const { return GetParam() == EngineProfile::WalExclusiveV1; }
  std::string db_path() const { return db_dir_.file("main.db"); }

  // Brings the branch to the profile's starting point. A WAL-profile branch with an
  // empty base first switches the database to WAL through a rollback capture, since
  // that switch writes through a rollback journal.
  void bootstrap() { bootstrap(fixture_, db_path()); }
  void bootstrap(CaptureBranchFixture& fixture, const std::string& path) {
    if (!wal()) return;
    CapturedConnection connection(EngineProfile::RollbackV1, fixture.open_access(), path, nullptr);
    ASSERT_FALSE(connection.error().has_value()) << base::to_string(*connection.error());
    EXPECT_THAT(connection.run("PRAGMA page_size=65536"), quorvel::testing::IsOk());
    EXPECT_THAT(connection.run("PRAGMA journal_mode=WAL"), quorvel::testing::IsOk());
    EXPECT_EQ(outbox_length(connection.access()), 1u);
    EXPECT_THAT(connection.close(), quorvel::testing::IsOk());
  }

  std::unique_ptr<CapturedConnection> connect() { return connect(fixture_, db_path(), nullptr); }
  std::unique_ptr<CapturedConnection> connect(CaptureBranchFixture& fixture, const std::string& path,
                                              sqlite3_vfs* parent) {
    auto connection =
        std::make_unique<CapturedConnection>(GetParam(), fixture.open_access(), path, parent);
    EXPECT_FALSE(connection->error().has_value()) << base::to_string(*connection->error());
    if (connection->error()) return nullptr;
    const char* pragmas[] = {"PRAGMA page_size=65536",
                             wal() ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE",
                             "PRAGMA locking_mode=NORMAL", "PRAGMA synchronous=FULL",
                             "PRAGMA mmap_size=0"};
    for (const char* pragma : pragmas) {
      EXPECT_THAT(connection->run(pragma), quorvel::testing::IsOk()) << pragma;
    }
    if (wal()) {
      EXPECT_THAT(connection->run("PRAGMA wal_autocheckpoint=0"), quorvel::testing::IsOk());
    }
    return connection;
  }

  // Runs `statements` and checks what reached the branch: exactly one new local
  // commit when `commits`, holding every page that changed with its new digest, and
  // a branch image that reads like the connection; none otherwise.
  void expect_transaction(CapturedConnection& connection, const std::vector<std::string>& statements,
                          bool commits) {
    branch::BranchAccess& access = connection.access();
    const std::size_t before = outbox_length(access);
    const std::vector<base::Bytes> old_pages = branch_pages(access);
    for (const std::string& sql : statements) {
      ASSERT_THAT(connection.run(sql), quorvel::testing::IsOk()) << sql;
    }
    ASSERT_EQ(outbox_length(access), before + (commits ? 1 : 0));
    const std::vector<base::Bytes> new_pages = branch_pages(access);
    if (!commits) {
      EXPECT_EQ(new_pages, old_pages);
      return;
    }
    const std::vector<values::LocalCommit> outbox = CaptureBranchFixture::outbox(access);
    ASSERT_FALSE(outbox.empty());
    const values::LocalCommit& commit = outbox.back();
    EXPECT_EQ(commit.profile(), wal() ? values::CommitProfile::Wal : values::CommitProfile::Rollback);
    EXPECT_EQ(commit.piece_count(), new_pages.size());
    std::map<std::uint64_t, values::Digest> images;
    for (const values::AfterImage& image : commit.after_images()) {
      ASSERT_LT(image.index, new_pages.size());
      EXPECT_EQ(image.digest, values::digest_of_bytes(new_pages[image.index])) << image.index;
      images.emplace(image.index, image.digest);
    }
    for (std::size_t i = 0; i < new_pages.size(); ++i) {
      if (i >= old_pages.size() || old_pages[i] != new_pages[i]) {
        EXPECT_TRUE(images.contains(i)) << "changed page " << i << " missing from the commit";
      }
    }
    EXPECT_EQ(image_rows(new_pages, kContent), "ok\n" + connection.query(kContent));
  }

  void expect_no_shm_file() {
    EXPECT_FALSE(std::filesystem::exists(db_path() + "-shm"));
  }

  CaptureBranchFixture fixture_;
  quorvel::testing::TempDir db_dir_;
};

TEST_P(CaptureVfsSqliteTest, EachCommittedTransactionIsOneLocalCommit) {
  ASSERT_NO_FATAL_FAILURE(bootstrap());
  auto connection = connect();
  ASSERT_NE(connection, nullptr);
  CapturedConnection& c = *connection;

  expect_transaction(c, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"}, true);
  expect_transaction(c, {"INSERT INTO t VALUES(1, x'01020304')"}, true);
  expect_transaction(c, {"BEGIN", "INSERT INTO t VALUES(2, randomblob(100))",
                         "UPDATE t SET v = x'0a0b' WHERE id = 1", "COMMIT"},
                     true);
  // One transaction over many pages: overflow pages of a 400 KB blob.
  expect_transaction(c, {"INSERT INTO t VALUES(3, randomblob(400000))"}, true);
  expect_transaction(c, {"BEGIN", "INSERT INTO t VALUES(4, x'ff')", "DELETE FROM t WHERE id = 3",
                         "ROLLBACK"},
                     false);
  expect_transaction(c, {"SELECT count(*) FROM t"}, false);
  expect_no_shm_file();
  if (wal()) {
    ASSERT_THAT(c.checkpoint(), quorvel::testing::IsOk());
    EXPECT_EQ(c.query("PRAGMA wal_checkpoint"), "0|0|0\n");
  }
  expect_transaction(c, {"INSERT INTO t VALUES(5, randomblob(70000))"}, true);
  expect_transaction(c, {"DELETE FROM t WHERE id = 3"}, true);
  const std::string content = c.query(kContent);
  expect_no_shm_file();
  ASSERT_THAT(c.close(), quorvel::testing::IsOk());

  // Reopened on a fresh capture, the database reads the same.
  auto reopened = connect();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->query(kContent), content);
  EXPECT_EQ(reopened->query("PRAGMA integrity_check"), "ok\n");
  expect_no_shm_file();
}

// A failing statement stores nothing, commits nothing and leaves the next one free.
TEST_P(CaptureVfsSqliteTest, FailedStatementMakesNoCommit) {
  ASSERT_NO_FATAL_FAILURE(bootstrap());
  auto connection = connect();
  ASSERT_NE(connection, nullptr);
  expect_transaction(*connection, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"}, true);
  const std::size_t before = outbox_length(connection->access());
  auto failed = connection->run("INSERT INTO t VALUES(1, 'a'), (1, 'b')");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, base::ErrorKind::Sqlite);
  EXPECT_EQ(outbox_length(connection->access()), before);
  expect_transaction(*connection, {"INSERT INTO t VALUES(1, 'c')"}, true);
}

// Sweeps an I/O error over the calls of one commit, either in the parent VFS under
// the capture VFS or in the local store under the branch. Whatever fails, the
// branch holds the whole commit or nothing of it, now and after reopening.
TEST_P(CaptureVfsSqliteTest, FaultDuringCommitLeavesAllOrNothing) {
  for (const bool store_faults : {false, true}) {
    bool fired = true;
    for (std::uint64_t nth = 1; fired && nth < 200; ++nth) {
      SCOPED_TRACE((store_faults ? "store fault " : "VFS fault ") + std::to_string(nth));
      CaptureBranchFixture fixture(GetParam());
      quorvel::testing::TempDir db_dir;
      const std::string path = db_dir.file("main.db");
      FaultVfs fault_vfs("quorvel-fault-" + std::to_string(nth) + (store_faults ? "s" : "v"));
      ASSERT_NO_FATAL_FAILURE(bootstrap(fixture, path));
      std::string committed_content;
      std::string before_content;
      std::size_t before = 0;
      bool reported_commit = false;
      // The image holds the first row only (no new commit) or both rows whole.
      auto expect_all_or_nothing = [&](std::size_t new_commits, const std::string& image) {
        if (new_commits == 0) {
          EXPECT_EQ(image, "ok\n" + before_content);
        } else {
          EXPECT_THAT(image, ::testing::StartsWith("ok\n1|10|"));
          EXPECT_THAT(image, ::testing::HasSubstr("\n2|200000|"));
        }
      };
      {
        auto connection = connect(fixture, path, fault_vfs.vfs());
        ASSERT_NE(connection, nullptr);
        ASSERT_THAT(connection->run("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"),
                    quorvel::testing::IsOk());
        ASSERT_THAT(connection->run("INSERT INTO t VALUES(1, randomblob(10))"), quorvel::testing::IsOk());
        before_content = connection->query(kContent);
        before = outbox_length(connection->access());

        if (store_faults) {
          fixture.fs().arm(quorvel::testing::FaultPlan{quorvel::testing::kFaultMutating, nth});
        } else {
          fault_vfs.arm(nth);
        }
        auto result = connection->run("INSERT INTO t VALUES(2, randomblob(200000))");
        fired = store_faults ? fixture.fs().fired() : fault_vfs.fired();
        fixture.fs().disarm();
        fault_vfs.disarm();

        reported_commit = result.has_value();
        // After a store failure the local store refuses every use until it is
        // reopened, so the branch is then judged after reopening only.
        if (!store_faults) {
          const std::size_t after = outbox_length(connection->access());
          ASSERT_TRUE(after == before || after == before + 1) << after;
          if (reported_commit) {
            EXPECT_EQ(after, before + 1) << "a reported commit must be in the outbox";
          }
          committed_content = image_rows(branch_pages(connection->access()), kContent);
          expect_all_or_nothing(after - before, committed_content);
        }
        (void)connection->close();
      }
      // After reopening the branch the same holds.
      CapturedConnection reopened(GetParam(), fixture.open_access(), db_dir.file("again.db"), nullptr);
      ASSERT_FALSE(reopened.error().has_value()) << base::to_string(*reopened.error());
      const std::size_t reopened_length = outbox_length(reopened.access());
      ASSERT_TRUE(reopened_length == before || reopened_length == before + 1) << reopened_length;
      if (reported_commit) {
        EXPECT_EQ(reopened_length, before + 1) << "a reported commit must survive reopening";
      }
      const std::string reopened_content = image_rows(branch_pages(reopened.access()), kContent);
      expect_all_or_nothing(reopened_length - before, reopened_content);
      if (!store_faults) {
        EXPECT_EQ(reopened_content, committed_content);
      }
      (void)reopened.close();
    }
    EXPECT_FALSE(fired) << "the sweep never ran past the last counted call";
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, CaptureVfsSqliteTest,
                         ::testing::Values(EngineProfile::WalExclusiveV1, EngineProfile::RollbackV1),
                         [](const ::testing::TestParamInfo<EngineProfile>& info) {
                           return info.param == EngineProfile::WalExclusiveV1 ? "Wal" : "Rollback";
                         });

}  // namespace
}  // namespace quorvel::capture
