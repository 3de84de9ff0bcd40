/*
 * Checks how a captured session is opened and closed. open_captured_session validates the SQLite
 * target, starts a database owner thread that builds the branch over the store, and runs the
 * optional remote binding there; an error at one of these steps becomes the result of the open.
 * Jobs then reach the branch through run() until close() ends the owner. A filesystem store locks
 * its root directory, so several tests open the same directory again to show that the earlier
 * owner has let its store go. A counting wrapper shows the same for stores handed in by a host.
 */
#include "owner/database_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "storage/filesystem_local_storage.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using values::EngineProfile;

// Names the rollback profile, yet the tests also use these settings for WAL sessions: the profile
// passed to open_captured_session is what a new branch gets, as SessionPiecesFollowTheProfile
// confirms on the owner.
branch::BranchOpenOptions branch_settings() {
  auto client = values::parse_client_id("client-1");
  return branch::BranchOpenOptions{std::move(*client), 1 << 24, 0, 8, std::nullopt, EngineProfile::RollbackV1};
}

// A store that counts how often it is closed and destroyed, standing in for a host
// adapter whose destroy callback must run exactly once.
class CountingStore final : public storage::LocalStorageAdapter {
 public:
  // Kept outside the store and shared with the test, so the numbers can still be read after the
  // store is destroyed. They are atomic because the owner thread may change them while the test
  // thread reads.
  struct Counts {
    std::atomic<int> closes{0};
    std::atomic<int> destroys{0};
  };
  CountingStore(std::unique_ptr<storage::LocalStorageAdapter> inner, std::shared_ptr<Counts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  ~CountingStore() override { ++counts_->destroys; }
  base::Result<base::Bytes> read(const values::LocalName& name) override { return inner_->read(name); }
  base::Result<std::vector<values::LocalName>> list(const values::LocalNamePrefix& prefix) override {
    return inner_->list(prefix);
  }
  using storage::LocalStorageAdapter::commit;
  // Overriding one overload of commit would hide the base class's others from callers of this
  // type; the using-declaration above keeps them visible.
  base::Result<bool> commit(const values::GroupId& id, std::span<const storage::LocalOperation> ops) override {
    return inner_->commit(id, ops);
  }
  base::Result<> close() override {
    ++counts_->closes;
    return inner_->close();
  }
  storage::LocalCounterSnapshot counters() override { return inner_->counters(); }

 private:
  std::unique_ptr<storage::LocalStorageAdapter> inner_;
  std::shared_ptr<Counts> counts_;
};

class DatabaseOwnerTest : public ::testing::Test {
 protected:
  LocalStorageSpec filesystem() { return FilesystemStorageSpec{dir_.path(), branch_settings(), 1 << 20, nullptr}; }
  // Opens the filesystem store right here, so the directory is already locked when the spec is
  // handed on. Ownership of the store travels with the spec, while the counters stay with the
  // caller.
  LocalStorageSpec host(const std::shared_ptr<CountingStore::Counts>& counts) {
    auto store = storage::FilesystemLocalStorage::open(dir_.path(), 1 << 20);
    EXPECT_THAT(store, IsOk());
    return HostAdapterStorageSpec{branch_settings(), std::make_unique<CountingStore>(std::move(*store), counts)};
  }
  SqliteTarget target() { return SqliteTarget{dir_.file("main.db"), std::nullopt}; }

  // One directory per test, shared by the helpers above: a second open in the same test finds the
  // branch, and any lock, left by the first.
  quorvel::testing::TempDir dir_;
};

TEST(SqliteTargetTest, RefusesWhatCannotBeACapturedFile) {
  struct Case {
    SqliteTarget target;
    const char* message;
  };
  // The strings with a NUL get an explicit length because a plain literal would end there. In the
  // first case both names are bad and the database name is the one reported, which fixes the order
  // of the checks.
  const Case cases[] = {
      {{std::string("a\0b", 3), std::string("x\0y", 3)}, "SQLite database name must not contain an embedded NUL byte"},
      {{"db", std::string("x\0y", 3)}, "SQLite VFS name must not contain an embedded NUL byte"},
      {{"db", "unix"}, "captured session owns its SQLite VFS"},
      {{"", std::nullopt}, "captured session requires a filesystem database name"},
      {{":memory:", std::nullopt}, "captured session requires a filesystem database name"},
  };
  for (const Case& c : cases) {
    auto counts = std::make_shared<CountingStore::Counts>();
    quorvel::testing::TempDir dir;
    auto store = storage::FilesystemLocalStorage::open(dir.path(), 1 << 20);
    ASSERT_THAT(store, IsOk());
    auto opened = open_captured_session(
        HostAdapterStorageSpec{branch_settings(), std::make_unique<CountingStore>(std::move(*store), counts)},
        c.target, EngineProfile::RollbackV1, std::nullopt);
    EXPECT_THAT(opened, FailsWith(ErrorKind::ContractViolation, c.message)) << c.message;
    // The adapter handed over is destroyed exactly once although no owner started.
    EXPECT_EQ(counts->destroys.load(), 1) << c.message;
  }
}

TEST(AbsoluteDatabasePathTest, IsLexical) {
  struct Case {
    const char* name;
    const char* cwd;
    const char* expected;
  };
  // The join works on text alone. Single dots and doubled slashes go: "a/./b//c.db" under "/work/"
  // becomes "/work/a/b/c.db". A ".." stays, since removing it with its parent could name a
  // different file when the parent is a symbolic link. Two leading slashes are kept, as POSIX lets
  // them have a special meaning, while three collapse to one.
  const Case cases[] = {
      {"main.db", "/work", "/work/main.db"},
      {"./main.db", "/work", "/work/main.db"},
      {"a/./b//c.db", "/work/", "/work/a/b/c.db"},
      {"../up.db", "/work/dir", "/work/dir/../up.db"},
      {"dir/", "/work", "/work/dir/"},
      {"/abs/x.db", "/ignored", "/abs/x.db"},
      {"//host/x.db", "/ignored", "//host/x.db"},
      {"///three/x.db", "/ignored", "/three/x.db"},
      {":memory:x", "/work", "/work/:memory:x"},
      {"sub/:memory:", "/work", "/work/sub/:memory:"},
  };
  for (const Case& c : cases) EXPECT_EQ(absolute_database_path(c.name, c.cwd), c.expected) << c.name;
}

TEST_F(DatabaseOwnerTest, RelativeNameIsJoinedToTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // ":memory:" alone is refused as a target, but here it is the last part of a path. The join
  // drops the leading "./" and leaves "x/.." in place.
  QV_ASSERT_OK_AND_ASSIGN(CapturedSession session,
                          open_captured_session(filesystem(), SqliteTarget{"./x/../:memory:", std::nullopt},
                                                EngineProfile::RollbackV1, std::nullopt));
  EXPECT_EQ(session.target.database_name, std::string(cwd) + "/x/../:memory:");
  EXPECT_FALSE(session.target.vfs_name.has_value());
}

TEST_F(DatabaseOwnerTest, SessionPiecesFollowTheProfile) {
  for (EngineProfile profile : {EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1}) {
    // A branch keeps the profile it was created with, so reusing one directory would make the
    // second round fail with a mismatch.
    quorvel::testing::TempDir dir;
    QV_ASSERT_OK_AND_ASSIGN(
        CapturedSession session,
        open_captured_session(FilesystemStorageSpec{dir.path(), branch_settings(), 1 << 20, nullptr},
                              SqliteTarget{dir.file("main.db"), std::nullopt}, profile, std::nullopt));
    const bool wal = profile == EngineProfile::WalExclusiveV1;
    EXPECT_EQ(session.wal_state != nullptr, wal);
    EXPECT_EQ(session.wal_index != nullptr, wal);
    EXPECT_EQ(session.engine_profile, profile);
    EXPECT_EQ(session.binding.remote_reader_template, nullptr);
    EXPECT_FALSE(session.binding.exact_revision);
    // The branch lives on the owner thread, named after its kind.
    auto seen = session.database_owner->run(Lane::kCaller, [&](DatabaseOwnerState& state) -> base::Result<std::string> {
      if (state.local_branch().engine_profile != profile) return std::string("wrong profile");
      // Room for 15 characters and the NUL, the Linux limit, so "quorvel_runtime-database-owner"
      // appears here as "quorvel_runtime".
      char kernel_name[16] = {};
      pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
      return std::string(current_thread_name()) + "|" + kernel_name;
    });
    EXPECT_THAT(seen, ::testing::Optional(std::string("quorvel_runtime-database-owner|quorvel_runtime")));
  }
}

TEST_F(DatabaseOwnerTest, ProfileMismatchEndsTheOwnerAndNamesTheRequestedProfile) {
  {
    // The block ends the first session before the next open. Were it still alive, its lock on the
    // directory would get in the way of the profile check.
    QV_ASSERT_OK_AND_ASSIGN(CapturedSession created,
                            open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::nullopt));
  }
  EXPECT_THAT(open_captured_session(filesystem(), target(), EngineProfile::WalExclusiveV1, std::nullopt),
              FailsWith(ErrorKind::ContractViolation, "captured session requires the wal-exclusive-v1 engine profile"));
  // The failed owner let go of the store (its lock): the right profile opens again.
  EXPECT_THAT(open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::nullopt), IsOk());

  quorvel::testing::TempDir wal_dir;
  FilesystemStorageSpec wal{wal_dir.path(), branch_settings(), 1 << 20, nullptr};
  // Passes a copy of the spec, since it is used again below. The opened session is a temporary
  // that dies with this statement, which frees the directory for the next open.
  ASSERT_THAT(open_captured_session(wal, target(), EngineProfile::WalExclusiveV1, std::nullopt), IsOk());
  EXPECT_THAT(open_captured_session(std::move(wal), target(), EngineProfile::RollbackV1, std::nullopt),
              FailsWith(ErrorKind::ContractViolation, "captured session requires the rollback-v1 engine profile"));
}

TEST_F(DatabaseOwnerTest, HostAdapterIsDestroyedOnceWhicheverWayTheOpenEnds) {
  {
    QV_ASSERT_OK_AND_ASSIGN(CapturedSession created,
                            open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::nullopt));
  }
  // Failure in the owner's construction.
  auto failed = std::make_shared<CountingStore::Counts>();
  // The directory holds a rollback branch by now, so asking for WAL fails while the owner is being
  // built. The count is read right after the return, so the adapter must be gone before the open
  // reports its error.
  EXPECT_THAT(open_captured_session(host(failed), target(), EngineProfile::WalExclusiveV1, std::nullopt),
              FailsWith(ErrorKind::ContractViolation, "captured session requires the wal-exclusive-v1 engine profile"));
  EXPECT_EQ(failed->destroys.load(), 1);
  // Success: destroyed only when the owner lets the branch go, after one close.
  auto opened = std::make_shared<CountingStore::Counts>();
  {
    QV_ASSERT_OK_AND_ASSIGN(CapturedSession session,
                            open_captured_session(host(opened), target(), EngineProfile::RollbackV1, std::nullopt));
    EXPECT_EQ(opened->destroys.load(), 0);
    // close() returns after the store has been closed and destroyed, so the counters can be
    // compared at once with no waiting.
    EXPECT_THAT(session.database_owner->close(), IsOk());
    EXPECT_EQ(opened->closes.load(), 1);
    EXPECT_EQ(opened->destroys.load(), 1);
    // Closed: a second close succeeds at once; jobs are refused.
    EXPECT_THAT(session.database_owner->close(), IsOk());
    EXPECT_THAT(session.database_owner->run(Lane::kCaller, [](DatabaseOwnerState&) -> base::Result<> { return {}; }),
                FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  }
  EXPECT_EQ(opened->closes.load(), 1);
  EXPECT_EQ(opened->destroys.load(), 1);
}

TEST_F(DatabaseOwnerTest, StorageErrorsComeBackUnchanged) {
  // A lock held by another store of the same root.
  auto holder = storage::FilesystemLocalStorage::open(dir_.path(), 1 << 20);
  ASSERT_THAT(holder, IsOk());
  EXPECT_THAT(open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::nullopt),
              FailsWith(ErrorKind::StorageUnavailable, "local directory is already open by another database or snapshot"));
  // Destroys the holding store and so frees the lock; otherwise the next open could fail on the
  // lock and not on the zero compaction threshold.
  holder->reset();

  FilesystemStorageSpec zero{dir_.path(), branch_settings(), 0, nullptr};
  EXPECT_THAT(open_captured_session(std::move(zero), target(), EngineProfile::RollbackV1, std::nullopt),
              FailsWith(ErrorKind::ContractViolation, "local compaction threshold must be positive"));
}

TEST_F(DatabaseOwnerTest, RemoteBindingIsReportedBeforeSuccess) {
  // Written on the owner thread and read on the test thread, hence atomic. The lambda captures it
  // by reference, which relies on the binding having run by the time the open returns.
  std::atomic<bool> ran_on_owner{false};
  RemoteBinding binding{[&](branch::LocalBranch& branch) -> base::Result<SessionBinding> {
    ran_on_owner = current_thread_name() == kDatabaseOwnerThreadName && !branch.closed;
    return SessionBinding{nullptr, true};
  }};
  QV_ASSERT_OK_AND_ASSIGN(CapturedSession session,
                          open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::move(binding)));
  EXPECT_TRUE(ran_on_owner.load());
  EXPECT_TRUE(session.binding.exact_revision);
}

TEST_F(DatabaseOwnerTest, RemoteBaseFailuresEndTheOwner) {
  // An error returned by the binding passes through with its kind and message intact. The failing
  // opens here share one directory, so an owner that kept its lock would make the next one report
  // a lock error instead.
  RemoteBinding refused{[](branch::LocalBranch&) -> base::Result<SessionBinding> {
    return base::fail(ErrorKind::HistoryRetired, "revision is outside retained history: r1");
  }};
  EXPECT_THAT(open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::move(refused)),
              FailsWith(ErrorKind::HistoryRetired, "revision is outside retained history: r1"));
  // An exception does not cross from the owner's thread to the caller; it becomes a general
  // construction error, while the bad_alloc below is told apart and gets the out-of-memory
  // message.
  RemoteBinding panics{[](branch::LocalBranch&) -> base::Result<SessionBinding> {
    throw std::runtime_error("boom");
  }};
  EXPECT_THAT(open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::move(panics)),
              FailsWith(ErrorKind::InternalFailure, "local owner stopped during construction"));
  RemoteBinding out_of_memory{[](branch::LocalBranch&) -> base::Result<SessionBinding> {
    throw std::bad_alloc();
  }};
  EXPECT_THAT(open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::move(out_of_memory)),
              FailsWith(ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage)));
  // Every owner has been joined and let the store go.
  EXPECT_THAT(open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::nullopt), IsOk());
}

TEST_F(DatabaseOwnerTest, FinalJobClosesTheBranchAfterQueuedJobs) {
  QV_ASSERT_OK_AND_ASSIGN(CapturedSession session,
                          open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::nullopt));
  auto closed_seen = session.database_owner->run(
      Lane::kCaller, [](DatabaseOwnerState& state) -> base::Result<bool> { return state.local_branch().closed; });
  EXPECT_THAT(closed_seen, ::testing::Optional(false));
  // The session object stays in scope to the end of the test, so it is this close, not a
  // destructor, that releases the store. The closed flag cannot be read through run() afterwards,
  // because jobs are refused by then.
  EXPECT_THAT(session.database_owner->close(), IsOk());
  // Released: the store's lock is free for the next open.
  EXPECT_THAT(open_captured_session(filesystem(), target(), EngineProfile::RollbackV1, std::nullopt), IsOk());
}

}  // namespace
}  // namespace quorvel::owner
