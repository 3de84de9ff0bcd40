// What the clean-ups of a database or snapshot directory remove: only the library's
// own names (directory_files.h). A failed open keeps what another program wrote into
// the directory while it ran; a Snapshot's close removes its files from a directory
// that existed before, so that a Database can open there; a killed Snapshot's files
// are cleared by the next open; a failed open leaves no empty directory it made; and
// an open or close kept out of a directory by another process's claim gives up after
// a bounded wait with an error the caller can retry.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "open_test_support.h"
#include "sdk/directory_claim.h"
#include "sdk/directory_files.h"
#include "sdk/snapshot_ops.h"
#include "support/allocation_faults.h"
#include "support/remote_memory_bucket.h"
#include "support/watchdog.h"

namespace quorvel::sdk::open_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> cleanup_entries(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What another program keeps in a directory: a file and a tree.
void write_foreign_files(const std::string& directory) {
  write_file(directory + "/report.csv", "a,b\n1,2\n");
  fs::create_directories(directory + "/exports");
  write_file(directory + "/exports/x", "exported");
}

void expect_foreign_files(const std::string& directory) {
  EXPECT_EQ(cleanup_entries(directory), (std::vector<std::string>{"exports", "report.csv"}));
  EXPECT_EQ(read_file(directory + "/report.csv"), "a,b\n1,2\n");
  EXPECT_EQ(read_file(directory + "/exports/x"), "exported");
}

// A Remote on a host bucket in memory that becomes unreachable on demand: every read
// of the head and every object read then fail with host code 7, and the first such
// call (made while an open runs under its claim) lets another program write into the
// directory named by `foreign_target`.
class UnreachableRemote {
 public:
  UnreachableRemote() {
    bucket_.set_hook([this](std::string_view) {
      if (!unreachable_.load()) return;
      if (foreign_target_.empty() || written_.exchange(true)) return;
      // Another program, on a thread of its own, while the open holds the claim.
      std::thread other([this] { write_foreign_files(foreign_target_); });
      other.join();
    });
    auto opened = remote_from_storage(bucket_.record(), RemoteOptions{});
    EXPECT_THAT(opened, SdkOk());
    if (opened) remote = std::move(*opened);
  }
  ~UnreachableRemote() {
    if (remote) {
      EXPECT_THAT(remote_close(*remote), SdkOk());
    }
  }

  // Makes the bucket unreachable for the operation an open's session reads first.
  void cut(std::string operation, std::string target) {
    foreign_target_ = std::move(target);
    written_ = false;
    unreachable_ = true;
    bucket_.fail(std::move(operation), 7, "bucket is unreachable");
  }
  bool wrote() const { return written_.load(); }

  std::shared_ptr<Remote> remote;

 private:
  ::quorvel::testing::MemoryBucket bucket_;
  std::atomic<bool> unreachable_{false};
  std::atomic<bool> written_{false};
  std::string foreign_target_;
};

// A revision of `remote` with table t holding one row (5), published by a Database in
// `writer`.
Revision publish_one_row(Remote& remote, const std::string& writer) {
  auto database = open_database(writer, &remote, manual_options());
  EXPECT_THAT(database, SdkOk());
  if (!database) return Revision{};
  EXPECT_THAT(execute(**database, "CREATE TABLE t(x INTEGER)"), SdkOk());
  EXPECT_THAT(execute(**database, "INSERT INTO t VALUES (5)"), SdkOk());
  const std::optional<Revision> revision = publish(**database);
  EXPECT_THAT(database_close(**database), SdkOk());
  return revision.value_or(Revision{});
}

class DirectoryCleanup : public ::testing::Test {
 protected:
  void TearDown() override { set_directory_claim_wait(std::chrono::seconds(10)); }

  ::quorvel::testing::TempDir dir_;
};

// A first open that fails on an unreachable bucket, Database and Snapshot alike, in a
// directory it creates or one that existed (empty) before: a file and a tree another
// program wrote there while the open ran survive, with the directory; the library's
// own files are gone.
TEST_F(DirectoryCleanup, FailedOpenKeepsWhatAnotherProgramWroteDuringIt) {
  struct Case {
    const char* name;
    bool snapshot;
    bool existing;
  };
  const Case cases[] = {
      {"database, new directory", false, false},
      {"database, existing directory", false, true},
      {"snapshot, new directory", true, false},
      {"snapshot, existing directory", true, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnreachableRemote remote;
    ASSERT_TRUE(remote.remote);
    const Revision revision = publish_one_row(*remote.remote, dir_.file("writer-" + std::to_string(index)));
    const std::string path = dir_.file("case-" + std::to_string(index++) + "/db");
    if (c.existing) fs::create_directories(path);
    remote.cut(c.snapshot ? "get" : "head_get", path);

    const bool opened = c.snapshot ? open_snapshot(path, *remote.remote, revision, manual_options()).has_value()
                                   : open_database(path, remote.remote.get(), manual_options()).has_value();
    EXPECT_FALSE(opened);
    ASSERT_TRUE(remote.wrote());
    expect_foreign_files(path);
  }
}

// The list of library names is exact: a Database (either engine profile) and a
// Snapshot, open and after their work, leave no name in their directories that the
// list does not hold; the clean-up helpers take only those names, in order.
TEST_F(DirectoryCleanup, EveryFileTheLibraryMakesIsOnTheList) {
  TestRemote remote;
  for (const std::uint8_t profile : {kWalProfile, kRollbackProfile}) {
    SCOPED_TRACE(profile == kWalProfile ? "WAL" : "rollback");
    const std::string path = dir_.file(profile == kWalProfile ? "wal" : "rollback");
    TestRemote own;
    auto database = open_database(path, own.remote.get(), manual_options(profile));
    ASSERT_THAT(database, SdkOk());
    ASSERT_THAT(execute(**database, "CREATE TABLE t(x INTEGER)"), SdkOk());
    ASSERT_THAT(execute(**database, "INSERT INTO t VALUES (1)"), SdkOk());
    const std::optional<Revision> revision = publish(**database);
    ASSERT_TRUE(revision);
    for (const std::string& name : cleanup_entries(path)) EXPECT_TRUE(is_library_file_name(name)) << name;

    const std::string snapshot_path = path + "-snapshot";
    auto snapshot = open_snapshot(snapshot_path, *own.remote, *revision, manual_options(profile));
    ASSERT_THAT(snapshot, SdkOk());
    ASSERT_THAT(snapshot_query(**snapshot, "SELECT x FROM t", SdkBindings{}, QueryEngine::Sqlite), SdkOk());
    for (const std::string& name : cleanup_entries(snapshot_path)) EXPECT_TRUE(is_library_file_name(name)) << name;
    ASSERT_THAT(snapshot_close(**snapshot), SdkOk());
    ASSERT_THAT(database_close(**database), SdkOk());
    for (const std::string& name : cleanup_entries(path)) EXPECT_TRUE(is_library_file_name(name)) << name;
  }

  EXPECT_TRUE(is_identity_temp_file_name(".quorvel-client-id.tmp-0123456789abcdef"));
  for (const char* name : {".quorvel-client-id.tmp-0123456789ABCDEF", ".quorvel-client-id.tmp-0123",
                           ".quorvel-client-id.tmp-0123456789abcdef0", "quorvel_runtime-engine-wal2",
                           "quorvel_runtime-local-v1.bin.bak", "report.csv", "exports", ".quorvel-client-id2"}) {
    EXPECT_FALSE(is_library_file_name(name)) << name;
  }
  EXPECT_TRUE(is_library_file_name(".quorvel-open-lock"));
  const std::vector<std::string> listed = {".quorvel-open-lock",
                                           ".quorvel-snapshot",
                                           "report.csv",
                                           ".quorvel-client-id",
                                           ".quorvel-client-id.tmp-00112233445566ff",
                                           "quorvel_runtime-local-v1.lock",
                                           "quorvel_runtime-local-v1.bin",
                                           "quorvel_runtime-engine-wal",
                                           "quorvel_runtime-engine"};
  EXPECT_EQ(library_files_in_removal_order(listed),
            (std::vector<std::string>{"quorvel_runtime-engine", "quorvel_runtime-engine-wal",
                                      "quorvel_runtime-local-v1.bin", "quorvel_runtime-local-v1.lock",
                                      ".quorvel-client-id.tmp-00112233445566ff", ".quorvel-client-id",
                                      ".quorvel-snapshot"}));
}

// A Snapshot in a directory that existed before removes its files at close and keeps
// the directory and what else is in it; a Database then opens there.
TEST_F(DirectoryCleanup, SnapshotCloseInAnExistingDirectoryRemovesItsFilesOnly) {
  TestRemote remote;
  const Revision revision = publish_one_row(*remote.remote, dir_.file("writer"));
  const std::string path = dir_.file("existing");
  fs::create_directories(path);
  write_foreign_files(path);
  auto snapshot = open_snapshot(path, *remote.remote, revision, manual_options());
  ASSERT_THAT(snapshot, SdkOk());
  ASSERT_TRUE((*snapshot)->directory().has_value());
  EXPECT_FALSE((*snapshot)->directory()->created);
  ASSERT_THAT(snapshot_close(**snapshot), SdkOk());
  expect_foreign_files(path);

  auto database = open_database(path, nullptr, manual_options());
  ASSERT_THAT(database, SdkOk());
  EXPECT_THAT(database_close(**database), SdkOk());
}

// A Snapshot killed before its close leaves its files; nobody holds its local store,
// so the next open of either kind clears them: a Database opens there, and a
// Snapshot opened there removes at its close what the dead one left.
TEST_F(DirectoryCleanup, ADeadSnapshotsFilesAreClearedByTheNextOpen) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forking a threaded process is not supported under ThreadSanitizer";
#endif
  TestRemote remote;
  const Revision revision = publish_one_row(*remote.remote, dir_.file("writer"));
  for (const bool next_is_database : {true, false}) {
    SCOPED_TRACE(next_is_database ? "database next" : "snapshot next");
    const std::string path = dir_.file(next_is_database ? "dead-then-database" : "dead-then-snapshot");
    fs::create_directories(path);
    write_file(path + "/keep-me", "x");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens a Snapshot and dies without closing it.
      auto child_remote = remote_from_directory(remote.bucket(), RemoteOptions{});
      if (!child_remote) ::_exit(2);
      auto snapshot = open_snapshot(path, **child_remote, revision, manual_options());
      ::_exit(snapshot ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(fs::exists(path + "/.quorvel-snapshot"));

    if (next_is_database) {
      auto database = open_database(path, nullptr, manual_options());
      ASSERT_THAT(database, SdkOk());
      EXPECT_FALSE(fs::exists(path + "/.quorvel-snapshot"));
      EXPECT_THAT(database_close(**database), SdkOk());
    } else {
      auto snapshot = open_snapshot(path, *remote.remote, revision, manual_options());
      ASSERT_THAT(snapshot, SdkOk());
      auto rows = snapshot_query(**snapshot, "SELECT x FROM t", SdkBindings{}, QueryEngine::Sqlite);
      ASSERT_THAT(rows, SdkOk());
      EXPECT_EQ(first_column(*rows), (std::vector<std::int64_t>{5}));
      ASSERT_THAT(snapshot_close(**snapshot), SdkOk());
      EXPECT_EQ(cleanup_entries(path), std::vector<std::string>{"keep-me"});
    }
    EXPECT_EQ(read_file(path + "/keep-me"), "x");
  }
}

// A failed Snapshot open leaves no directory it made, also where the path ends in a
// slash or names the directory through "." (no guard), and with a directory made on
// the way to it.
TEST_F(DirectoryCleanup, FailedSnapshotOpenLeavesNoDirectoryItMade) {
  TestRemote remote;
  Revision unknown{};
  unknown.fill(0x5A);
  for (const char* path : {"plain/snap", "slash/snap/", "dot/snap/.", "deep/er/snap"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(open_snapshot(dir_.file(path), *remote.remote, unknown, manual_options()).has_value());
  }
  EXPECT_EQ(cleanup_entries(dir_.path()), std::vector<std::string>{});
}

// A failed allocation anywhere in a Snapshot's open, on its own thread, leaves no
// directory behind: the clean-up runs while the failure unwinds.
TEST_F(DirectoryCleanup, FailedAllocationInASnapshotOpenLeavesNoDirectory) {
  if (!::quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the test allocator";
  TestRemote remote;
  const Revision revision = publish_one_row(*remote.remote, dir_.file("writer"));
  const bool every = std::getenv("QV_LONG_TESTS") != nullptr;
  // The short run fails every 7th allocation; the long one each of them.
  const std::uint64_t step = every ? 1 : 7;
  bool reached_end = false;
  for (std::uint64_t n = 1; n < 200'000 && !reached_end; n += step) {
    const std::string path = dir_.file("swept/snap");
    bool failed = false;
    std::shared_ptr<Snapshot> snapshot;
    {
      ::quorvel::testing::FailingAllocation fault(n);
      try {
        auto opened = open_snapshot(path, *remote.remote, revision, manual_options());
        if (opened) snapshot = std::move(*opened);
        failed = !opened;
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      reached_end = !fault.fired();
    }
    if (failed) {
      EXPECT_FALSE(fs::exists(dir_.file("swept"))) << "allocation " << n;
    } else {
      ASSERT_TRUE(snapshot) << "allocation " << n;
      EXPECT_THAT(snapshot_close(*snapshot), SdkOk());
    }
    fs::remove_all(dir_.file("swept"));
  }
  EXPECT_TRUE(reached_end);
}

// Another process that holds a directory's claim (stopped or hung inside its open)
// keeps an open or a Snapshot's close out only for the bounded wait: then it fails
// with temporarily_unavailable, category Retry, naming the directory. The Snapshot
// whose close failed stays open and closes once the other process lets go.
TEST_F(DirectoryCleanup, ClaimHeldByAnotherProcessFailsAfterTheBoundedWait) {
  ::quorvel::testing::Watchdog watchdog(std::chrono::seconds(120), "an open waiting for a held claim");
  TestRemote remote;
  const Revision revision = publish_one_row(*remote.remote, dir_.file("writer"));
  set_directory_claim_wait(std::chrono::milliseconds(200));
  const auto held = [](const std::string& path) {
    return SdkFailsFully("temporarily_unavailable",
                         "claim database directory " + path + ": held by another open or close for longer than 200 ms",
                         "Retry once the other open or close of the directory has finished.", ErrorCategory::Retry);
  };

  // The claim is a flock, which belongs to an open file description: a description of
  // the lock file opened here holds it against the library's opens exactly as another
  // process would (and forking a threaded test process is what ThreadSanitizer cannot
  // follow). It is held until let go.
  struct Holder {
    int fd = -1;
  };
  const auto hold_claim = [](const std::string& path) {
    const std::string lock = path + "/.quorvel-open-lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return Holder{fd};
  };
  const auto let_go = [](Holder holder) { EXPECT_EQ(::close(holder.fd), 0); };

  const std::string database_path = dir_.file("held-database");
  fs::create_directories(database_path);
  Holder holder = hold_claim(database_path);
  EXPECT_THAT(open_database(database_path, nullptr, manual_options()), held(database_path));
  EXPECT_THAT(open_snapshot(database_path, *remote.remote, revision, manual_options()), held(database_path));
  let_go(holder);
  auto database = open_database(database_path, nullptr, manual_options());
  ASSERT_THAT(database, SdkOk());
  EXPECT_THAT(database_close(**database), SdkOk());

  const std::string snapshot_path = dir_.file("held-snapshot");
  auto snapshot = open_snapshot(snapshot_path, *remote.remote, revision, manual_options());
  ASSERT_THAT(snapshot, SdkOk());
  holder = hold_claim(snapshot_path);
  EXPECT_THAT(snapshot_close(**snapshot), held(snapshot_path));
  EXPECT_THAT(snapshot_query(**snapshot, "SELECT x FROM t", SdkBindings{}, QueryEngine::Sqlite), SdkOk());
  let_go(holder);
  EXPECT_THAT(snapshot_close(**snapshot), SdkOk());
  EXPECT_FALSE(fs::exists(snapshot_path));
}

}  // namespace
}  // namespace quorvel::sdk::open_test
