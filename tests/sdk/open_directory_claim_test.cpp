// Opens and closes that meet on one directory: a failed open takes back only what it
// still holds alone, before another open can see the directory; a Snapshot's close
// removes its directory before another open gets in; a refused first open leaves
// nothing that binds the directory; a Snapshot and a Database never share a
// directory. The races are forced with sync points: the other open starts at the
// named point and runs until it finishes or waits for the directory's claim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync_point.h"
#include "open_test_support.h"
#include "sdk/client_identity.h"
#include "sdk/database_sync.h"
#include "sdk/snapshot_ops.h"

namespace quorvel::sdk::open_test {
namespace {

namespace fs = std::filesystem;
using base::SyncPoints;

EncryptionKey claim_key_of(std::uint8_t byte) {
  EncryptionKey key{};
  key.fill(byte);
  return key;
}

std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Another open, started from inside a sync point of the first: runs on a thread of
// its own; start() returns once it has finished or waits for the claim on the
// directory that the first one holds.
class OtherOpen {
 public:
  OtherOpen() {
    SyncPoints::instance().set_callback("directory_claim:waiting", [this] { (void)pause_here(); });
  }
  ~OtherOpen() { join(); }

  void start(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this, work = std::move(work)] {
      {
        std::lock_guard inner(mutex_);
        id_ = std::this_thread::get_id();
      }
      work();
      std::lock_guard inner(mutex_);
      finished_ = true;
      changed_.notify_all();
    });
    changed_.wait(lock, [this] { return finished_ || waiting_; });
  }
  bool started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // From a sync point's callback: on the other open's thread, counts as stopped (so
  // that start() returns) and says true; elsewhere false.
  bool pause_here() {
    std::lock_guard lock(mutex_);
    if (!started_ || std::this_thread::get_id() != id_) return false;
    waiting_ = true;
    changed_.notify_all();
    return true;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  std::thread::id id_;
  bool started_ = false;
  bool waiting_ = false;
  bool finished_ = false;
};

class DirectoryRace : public ::testing::Test {
 protected:
  void TearDown() override { SyncPoints::instance().reset(); }

  // A Database in `path`: opened (retrying while another holds the directory), a
  // table with one row, closed.
  static void write_one_row(const std::string& path, const Remote* remote = nullptr,
                            OpenOptions options = manual_options()) {
    std::shared_ptr<Database> database;
    for (;;) {
      auto opened = open_database(path, remote, options);
      if (!opened && opened.error().code == error_code::kTemporarilyUnavailable) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_THAT(opened, SdkOk());
      database = std::move(*opened);
      break;
    }
    ASSERT_THAT(execute(*database, "CREATE TABLE t(x INTEGER)"), SdkOk());
    ASSERT_THAT(execute(*database, "INSERT INTO t VALUES (7)"), SdkOk());
    ASSERT_THAT(database_close(*database), SdkOk());
  }

  // Reopens `path` as a Database and reads its rows.
  static std::vector<std::int64_t> rows_in(const std::string& path) {
    auto database = open_database(path, nullptr, manual_options());
    EXPECT_THAT(database, SdkOk());
    if (!database) return {};
    auto rows = database_query(**database, "SELECT x FROM t", SdkBindings{}, QueryEngine::Sqlite);
    EXPECT_THAT(rows, SdkOk());
    EXPECT_THAT(database_close(**database), SdkOk());
    return rows ? first_column(*rows) : std::vector<std::int64_t>{};
  }

  TestRemote remote_;
  ::quorvel::testing::TempDir dir_;
};

// A Snapshot's open that fails in a new directory while a Database opens there: the
// Database opens once the Snapshot has let go, and keeps every row it wrote.
TEST_F(DirectoryRace, FailedSnapshotOpenInANewDirectoryLeavesTheDatabaseOpenedThereIntact) {
  struct Case {
    const char* name;
    bool zero_key;
  };
  for (const Case& c : {Case{"unknown revision", false}, Case{"all-zero key", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string("race-") + (c.zero_key ? "key" : "revision"));
    Revision unknown{};
    unknown.fill(0x5A);
    OpenOptions options = manual_options();
    if (c.zero_key) options.encryption_key = EncryptionKey{};

    OtherOpen other;
    // The Snapshot's open has made the directory and its identity.
    SyncPoints::instance().set_callback("client_identity:directory-synced",
                                        [&] { other.start([&] { write_one_row(path); }); });
    SyncPoints::instance().enable();
    EXPECT_FALSE(open_snapshot(path, *remote_.remote, unknown, options).has_value());
    if (!other.started()) other.start([&] { write_one_row(path); });
    other.join();
    SyncPoints::instance().reset();

    EXPECT_EQ(rows_in(path), (std::vector<std::int64_t>{7}));
  }
}

// A Database's open with the all-zero key is refused before it makes the directory
// or an identity, so another open of the same new directory keeps its identity.
TEST_F(DirectoryRace, AllZeroKeyIsRefusedBeforeTheDirectoryAndTheOtherOpenKeepsItsIdentity) {
  const std::string path = dir_.file("zero-key");
  OpenOptions zero = manual_options();
  zero.encryption_key = EncryptionKey{};

  OtherOpen other;
  std::mutex mutex;
  std::condition_variable changed;
  bool refused = false;
  // The refused open has written the identity; the other open reads it and then
  // waits for the refused one to finish before it opens its session.
  SyncPoints::instance().set_callback("client_identity:directory-synced",
                                      [&] { other.start([&] { write_one_row(path); }); });
  SyncPoints::instance().set_callback("open_database:identity-resolved", [&] {
    if (!other.pause_here()) return;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return refused; });
  });
  SyncPoints::instance().enable();
  EXPECT_THAT(open_database(path, nullptr, zero),
              SdkFailsFully("invalid_state", "encryption_key: encryption key must not be all zero bytes",
                            "Finish the active operation or use matching options, then retry.",
                            ErrorCategory::Caller));
  if (!other.started()) {
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(dir_.path() + "/zero-key/.quorvel-client-id"));
  }
  {
    std::lock_guard lock(mutex);
    refused = true;
    changed.notify_all();
  }
  if (!other.started()) other.start([&] { write_one_row(path); });
  other.join();
  SyncPoints::instance().reset();

  EXPECT_EQ(rows_in(path), (std::vector<std::int64_t>{7}));
}

TEST_F(DirectoryRace, AllZeroKeyIsRefusedBeforeAnyDirectoryForBothOpens) {
  OpenOptions zero = manual_options();
  zero.encryption_key = EncryptionKey{};
  const auto refusal = SdkFails("invalid_state", "encryption_key: encryption key must not be all zero bytes");
  EXPECT_THAT(open_database(dir_.file("a/database"), nullptr, zero), refusal);
  EXPECT_THAT(open_database(dir_.file("b/database"), remote_.remote.get(), zero), refusal);
  EXPECT_THAT(open_snapshot(dir_.file("c/snapshot"), *remote_.remote, Revision{}, zero), refusal);
  EXPECT_EQ(entries_of(dir_.path()), std::vector<std::string>{});
}

// A Snapshot's close removes its directory before it lets go of it: a Database open
// that comes in between waits, then opens a fresh directory and keeps its rows.
TEST_F(DirectoryRace, SnapshotCloseRemovesItsDirectoryBeforeARetryingDatabaseOpenGetsIn) {
  const std::string writer = dir_.file("writer");
  std::optional<Revision> revision;
  {
    auto database = open_database(writer, remote_.remote.get(), manual_options());
    ASSERT_THAT(database, SdkOk());
    ASSERT_THAT(execute(**database, "CREATE TABLE s(x INTEGER)"), SdkOk());
    revision = publish(**database);
    ASSERT_THAT(database_close(**database), SdkOk());
  }
  ASSERT_TRUE(revision);
  const std::string path = dir_.file("shared");
  auto snapshot = open_snapshot(path, *remote_.remote, *revision, manual_options());
  ASSERT_THAT(snapshot, SdkOk());

  OtherOpen other;
  SyncPoints::instance().set_callback("snapshot_close:session-closed",
                                      [&] { other.start([&] { write_one_row(path); }); });
  SyncPoints::instance().enable();
  EXPECT_THAT(snapshot_close(**snapshot), SdkOk());
  ASSERT_TRUE(other.started());
  other.join();
  SyncPoints::instance().reset();

  EXPECT_TRUE(fs::exists(path + "/.quorvel-client-id"));
  EXPECT_FALSE(fs::exists(path + "/.quorvel-snapshot"));
  EXPECT_EQ(rows_in(path), (std::vector<std::int64_t>{7}));
}

// A Remote sealed under one key: a first open of a new or an empty directory with
// the wrong key or none is refused and leaves nothing, so the retry with the right
// key opens.
TEST_F(DirectoryRace, RefusedFirstOpenOnASealedRemoteLeavesNothingSoTheRightKeyOpens) {
  const EncryptionKey key = claim_key_of(0x11);
  {
    OpenOptions sealed = manual_options();
    sealed.encryption_key = key;
    auto database = open_database(dir_.file("writer"), remote_.remote.get(), sealed);
    ASSERT_THAT(database, SdkOk());
    ASSERT_THAT(execute(**database, "CREATE TABLE t(x INTEGER)"), SdkOk());
    ASSERT_THAT(execute(**database, "INSERT INTO t VALUES (7)"), SdkOk());
    ASSERT_TRUE(publish(**database));
    ASSERT_THAT(database_close(**database), SdkOk());
  }
  struct Case {
    const char* name;
    std::optional<EncryptionKey> key;
    const char* code;
    const char* message;
    bool existing;  // the directory exists (empty) before the open
  };
  const std::optional<EncryptionKey> none;
  const std::vector<Case> cases = {
      {"wrong key, new directory", claim_key_of(0x22), "wrong_key_or_corrupt", "revision encryption key identity disagrees",
       false},
      {"wrong key, empty directory", claim_key_of(0x22), "wrong_key_or_corrupt",
       "revision encryption key identity disagrees", true},
      {"no key, new directory", none, "encryption_key_required", "piece encryption key is required", false},
      {"no key, empty directory", none, "encryption_key_required", "piece encryption key is required", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("fresh-" + std::to_string(index++) + "/a/b");
    if (c.existing) fs::create_directories(path);
    OpenOptions refused = manual_options();
    refused.encryption_key = c.key;
    EXPECT_THAT(open_database(path, remote_.remote.get(), refused), SdkFails(c.code, c.message));
    if (c.existing) {
      EXPECT_EQ(entries_of(path), std::vector<std::string>{});
    } else {
      // Every directory the open made is gone, not only the last.
      EXPECT_FALSE(fs::exists(fs::path(path).parent_path().parent_path()));
    }

    OpenOptions right = manual_options();
    right.encryption_key = key;
    auto database = open_database(path, remote_.remote.get(), right);
    ASSERT_THAT(database, SdkOk());
    auto synced = synchronize_database(**database);
    EXPECT_THAT(synced, SdkOk());
    auto rows = database_query(**database, "SELECT x FROM t", SdkBindings{}, QueryEngine::Sqlite);
    ASSERT_THAT(rows, SdkOk());
    EXPECT_EQ(first_column(*rows), (std::vector<std::int64_t>{7}));
    EXPECT_THAT(database_close(**database), SdkOk());
  }
}

// A path too long for the file system fails part way down: every directory made on
// the way is removed again.
TEST_F(DirectoryRace, FailedOpenOfADeepPathRemovesEveryDirectoryItMade) {
  std::string path = dir_.file("deep");
  while (path.size() < 5000) path += "/component";
  EXPECT_FALSE(open_database(path, nullptr, manual_options()).has_value());
  EXPECT_FALSE(open_snapshot(path, *remote_.remote, Revision{}, manual_options()).has_value());
  EXPECT_EQ(entries_of(dir_.path()), std::vector<std::string>{});
}

// A Snapshot is never opened in a Database's directory: whether the Database is
// open or closed, its commits published or not, the Snapshot of its own bucket or of
// another, the open is refused and the Database keeps its base, rows and sync.
TEST_F(DirectoryRace, SnapshotOpenInADatabasesDirectoryIsRefusedAndChangesNothing) {
  TestRemote other_bucket;
  std::optional<Revision> other_revision;
  {
    auto database = open_database(dir_.file("other-writer"), other_bucket.remote.get(), manual_options());
    ASSERT_THAT(database, SdkOk());
    ASSERT_THAT(execute(**database, "CREATE TABLE elsewhere(x INTEGER)"), SdkOk());
    other_revision = publish(**database);
    ASSERT_THAT(database_close(**database), SdkOk());
  }
  ASSERT_TRUE(other_revision);

  struct Case {
    const char* name;
    bool publish_all;      // every commit published before the Snapshot's open
    bool keep_open;        // the Database is still open during it
    bool other_bucket;     // the Snapshot comes from another bucket
  };
  const std::vector<Case> cases = {
      {"published, closed, same bucket", true, false, false},
      {"published, closed, other bucket", true, false, true},
      {"unpublished, closed, same bucket", false, false, false},
      {"published, open, same bucket", true, true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("database-" + std::to_string(index++));
    TestRemote own;
    auto opened = open_database(path, own.remote.get(), manual_options());
    ASSERT_THAT(opened, SdkOk());
    std::shared_ptr<Database> database = std::move(*opened);
    ASSERT_THAT(execute(*database, "CREATE TABLE t(x INTEGER)"), SdkOk());
    ASSERT_THAT(execute(*database, "INSERT INTO t VALUES (7)"), SdkOk());
    std::optional<Revision> published = publish(*database);
    ASSERT_TRUE(published);
    if (!c.publish_all) {
      ASSERT_THAT(execute(*database, "INSERT INTO t VALUES (8)"), SdkOk());
    }
    if (!c.keep_open) {
      ASSERT_THAT(database_close(*database), SdkOk());
    }
    const std::vector<std::string> before = entries_of(path);

    Remote& remote = c.other_bucket ? *other_bucket.remote : *own.remote;
    const Revision& revision = c.other_bucket ? *other_revision : *published;
    EXPECT_THAT(open_snapshot(path, remote, revision, manual_options()),
                SdkFailsFully("invalid_argument", "snapshot directory holds a database: " + path,
                              "Open the snapshot in a new or empty directory and retry.", ErrorCategory::Caller));
    EXPECT_EQ(entries_of(path), before);

    if (!c.keep_open) {
      opened = open_database(path, own.remote.get(), manual_options());
      ASSERT_THAT(opened, SdkOk());
      database = std::move(*opened);
    }
    auto rows = database_query(*database, "SELECT x FROM t ORDER BY x", SdkBindings{}, QueryEngine::Sqlite);
    ASSERT_THAT(rows, SdkOk());
    const std::vector<std::int64_t> expected =
        c.publish_all ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{7, 8};
    EXPECT_EQ(first_column(*rows), expected);
    EXPECT_THAT(synchronize_database(*database), SdkOk());
    EXPECT_THAT(database_close(*database), SdkOk());
  }
}

// A Database is never opened in a Snapshot's directory while the Snapshot is open;
// once it is closed, the directory is free again: a directory the Snapshot created
// is gone, and an existing one no longer holds the Snapshot's files.
TEST_F(DirectoryRace, DatabaseOpenInASnapshotsDirectoryIsRefusedWhileItExists) {
  std::optional<Revision> revision;
  {
    auto database = open_database(dir_.file("writer"), remote_.remote.get(), manual_options());
    ASSERT_THAT(database, SdkOk());
    ASSERT_THAT(execute(**database, "CREATE TABLE t(x INTEGER)"), SdkOk());
    ASSERT_THAT(execute(**database, "INSERT INTO t VALUES (5)"), SdkOk());
    revision = publish(**database);
    ASSERT_THAT(database_close(**database), SdkOk());
  }
  ASSERT_TRUE(revision);
  const auto refused = [](const std::string& path) {
    return SdkFailsFully("invalid_argument", "database directory holds a snapshot: " + path,
                         "Open the database in a directory of its own and retry.", ErrorCategory::Caller);
  };
  const auto snapshot_rows = [](Snapshot& snapshot) {
    auto rows = snapshot_query(snapshot, "SELECT x FROM t", SdkBindings{}, QueryEngine::Sqlite);
    EXPECT_THAT(rows, SdkOk());
    return rows ? first_column(*rows) : std::vector<std::int64_t>{};
  };

  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing directory" : "created directory");
    const std::string path = dir_.file(existing ? "existing" : "created");
    if (existing) fs::create_directories(path);
    auto snapshot = open_snapshot(path, *remote_.remote, *revision, manual_options());
    ASSERT_THAT(snapshot, SdkOk());
    const std::vector<std::string> before = entries_of(path);
    EXPECT_THAT(open_database(path, nullptr, manual_options()), refused(path));
    EXPECT_THAT(open_database(path, remote_.remote.get(), manual_options()), refused(path));
    EXPECT_EQ(entries_of(path), before);
    EXPECT_EQ(snapshot_rows(**snapshot), (std::vector<std::int64_t>{5}));
    ASSERT_THAT(snapshot_close(**snapshot), SdkOk());

    if (existing) {
      // The close took the Snapshot's files back and left the directory. Another
      // Snapshot may use it again, and once that one is closed a Database may too.
      EXPECT_EQ(entries_of(path), std::vector<std::string>{});
      auto again = open_snapshot(path, *remote_.remote, *revision, manual_options());
      ASSERT_THAT(again, SdkOk());
      EXPECT_EQ(snapshot_rows(**again), (std::vector<std::int64_t>{5}));
      EXPECT_THAT(open_database(path, nullptr, manual_options()), refused(path));
      EXPECT_THAT(snapshot_close(**again), SdkOk());
      write_one_row(path);
      EXPECT_EQ(rows_in(path), (std::vector<std::int64_t>{7}));
    } else {
      EXPECT_FALSE(fs::exists(path));
      write_one_row(path);
      EXPECT_EQ(rows_in(path), (std::vector<std::int64_t>{7}));
    }
  }
}

// The claim holds across processes: a child process's Snapshot open that fails in a
// new directory keeps the parent's Database open out until it has removed the
// directory, and the parent's rows survive.
TEST_F(DirectoryRace, FailedSnapshotOpenInAnotherProcessLeavesTheDatabaseOpenedThereIntact) {
  const std::string path = dir_.file("across");
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: a Snapshot of an unknown revision, stopped once it has made the
    // directory and its identity until the parent says go.
    ::close(to_child[1]);
    ::close(to_parent[0]);
    base::SyncPoints& points = base::SyncPoints::instance();
    points.reset();
    points.set_callback("client_identity:directory-synced", [&] {
      char byte = 'r';
      if (::write(to_parent[1], &byte, 1) != 1) ::_exit(3);
      if (::read(to_child[0], &byte, 1) != 1) ::_exit(4);
    });
    points.enable();
    auto remote = remote_from_directory(remote_.bucket(), RemoteOptions{});
    if (!remote) ::_exit(5);
    Revision unknown{};
    unknown.fill(0x5A);
    auto snapshot = open_snapshot(path, **remote, unknown, manual_options());
    ::_exit(snapshot ? 6 : 0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);

  OtherOpen other;
  SyncPoints::instance().enable();
  other.start([&] { write_one_row(path); });
  byte = 'g';
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  other.join();
  SyncPoints::instance().reset();
  ::close(to_child[1]);
  ::close(to_parent[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(rows_in(path), (std::vector<std::int64_t>{7}));
}

}  // namespace
}  // namespace quorvel::sdk::open_test
