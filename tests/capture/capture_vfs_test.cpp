// The capture VFS's registration and callbacks over a scripted capture context: names,
// parent checks, unregistration retries, the owner-thread guard, the stored error and
// the capture-fault flag, argument checks and pass-through files.
#include "capture/capture_vfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <new>
#include <utility>
#include <thread>
#include <vector>

#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::capture {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

class CountingBracket : public CaptureBracket {
 public:
  bool bracket_active() const override { return false; }
  bool durable_commit_seen() const override { return false; }
  base::Result<> arm_replay_transaction_id(std::string) override { return {}; }
  base::Result<> begin_transaction_bracket() override { return {}; }
  base::Result<> record_statement(CapturedStatement) override { return {}; }
  base::Result<> record_checked_statement(CapturedStatement, std::optional<std::string>) override {
    return {};
  }
  base::Result<> record_checked_statement(CapturedStatement, std::optional<std::string>,
                                          std::vector<std::string>) override {
    return {};
  }
  base::Result<> complete_checked_statement(values::StatementPredicate) override { return {}; }
  void set_rollback_signal(CaptureSignal) override {}
  void set_commit_signal(CaptureSignal) override {}
  void set_replay_prefix(bool) override {}
  base::Result<> drop_failed_statement(const CapturedStatement&) override { return {}; }
  // Adds one per call and is not reset in this file, so two failed callbacks on one context leave
  // the count at 2.
  base::Result<> mark_rollback_only() override {
    ++rollback_only_marks;
    return {};
  }
  base::Result<> end_bracket(bool) override { return {}; }
  int rollback_only_marks = 0;
};

// A capture context whose file traffic is scripted: in-memory files, queued
// failures, a thrown exception or a wrong read length on request.
class ScriptedContext final : public CaptureVfsContext {
 public:
  // `destroyed` may be null. When it is given, it must outlive the context, because the destructor
  // writes through it.
  explicit ScriptedContext(CaptureVfsProfile profile, bool* destroyed = nullptr)
      : CaptureVfsContext(profile), destroyed_(destroyed) {}
  // Lets a test observe the moment the context is freed after its unique_ptr has been handed to
  // register_capture_vfs().
  ~ScriptedContext() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  CaptureBracket& bracket() override { return bracket_; }
  bool capture_rollback_only() override { return bracket_.rollback_only_marks > 0; }
  // The exchange clears the flag before throwing, so one call fails and the next answers normally.
  // The xOpen case of the out-of-memory test depends on that to reopen the same file.
  bool exact_revision() override {
    if (std::exchange(throw_bad_alloc_next, false)) throw std::bad_alloc();
    return exact;
  }
  bool prefetch_available() override { return false; }
  base::Result<> submit_statement_prefetch(PrefetchStatement) override { return {}; }
  base::Result<> notify_sparse_reader(bool) override { return {}; }

  // step() runs first, so a scripted failure leaves read_lengths unchanged. An entry there means
  // that the read got as far as producing bytes.
  base::Result<base::Bytes> main_read(std::uint64_t offset, std::uint64_t length) override {
    QV_TRY(step());
    read_lengths.push_back(length);
    // With short_reads set, a request for 100 bytes yields 50 without any error, so noticing the
    // wrong length is left to the caller.
    base::Bytes out(short_reads ? length / 2 : length, 0);
    // Both bounds matter: the copy stops at the end of the buffer or of `main`, whichever comes
    // first. Bytes past the end of `main` keep their initial zero, so reading an empty file gives
    // a full-length buffer of zeros.
    for (std::uint64_t i = 0; i < out.size() && offset + i < main.size(); ++i) out[i] = main[offset + i];
    return out;
  }
  base::Result<> main_write(std::uint64_t offset, base::ByteView bytes) override {
    QV_TRY(step());
    // Grows the file but never shrinks it: 4 bytes at offset 10 extend an empty file to 14 and
    // leave a 512-byte file at 512. The resize must come before the memcpy, which writes straight
    // into the vector's storage.
    if (main.size() < offset + bytes.size()) main.resize(offset + bytes.size());
    std::memcpy(main.data() + offset, bytes.data(), bytes.size());
    return {};
  }
  base::Result<> main_truncate(std::uint64_t size) override {
    QV_TRY(step());
    main.resize(size);
    return {};
  }
  base::Result<std::uint64_t> main_size() override {
    QV_TRY(step());
    // A set reported_size replaces the real size, so a test can claim 2^63 bytes without
    // allocating them.
    return reported_size.value_or(main.size());
  }
  base::Result<> main_sync() override { return step(); }
  // Log content is not kept. Writes only pass through step(), reads return zeros of the requested
  // length, and log_size() answers 0, so the log calls serve to script failures rather than to
  // round-trip data.
  base::Result<base::Bytes> log_read(std::uint64_t, std::uint64_t length) override {
    QV_TRY(step());
    return base::Bytes(length, 0);
  }
  base::Result<> log_write(std::uint64_t, base::ByteView) override { return step(); }
  base::Result<> log_truncate(std::uint64_t) override { return step(); }
  base::Result<std::uint64_t> log_size() override {
    QV_TRY(step());
    return 0;
  }
  base::Result<> log_sync() override { return step(); }
  // Bypasses step(), so asking whether the log exists neither fails nor uses up a queued failure
  // meant for a later call.
  base::Result<bool> log_exists() override { return log_holds_bytes; }
  base::Result<> log_delete() override {
    // Counted before step(), so a delete that is then made to fail still shows up in log_deletes.
    ++log_deletes;
    return step();
  }
  // The shared-memory calls go to a LocalWalIndex instead of the script. They ignore the file
  // identity, so every file opened on this context shares one index, and they do not consume
  // entries of `failures`.
  base::Result<void*> shm_map(const void*, std::uint32_t region, std::uint32_t size,
                              bool extend) override {
    return index.map_region(region, size, extend);
  }
  // The answer is `granted` for any request that arrives here. Tests therefore check the effect
  // through index.lock_mask() rather than through the outcome.
  base::Result<WalIndexLockOutcome> shm_lock(const void*, const WalIndexLockRequest& request) override {
    index.lock(request);
    return WalIndexLockOutcome::granted;
  }
  // Releases the whole index rather than one file's share, which is enough because the tests map
  // through a single file.
  base::Result<> shm_release_file(const void*) override {
    index.release();
    return {};
  }
  base::Result<> shm_release_regions() override {
    index.release();
    return {};
  }
  base::Result<std::size_t> shm_region_count() override { return index.region_count(); }
  bool release_main_on_close() const override { return true; }
  base::Result<> release_wal_index_on_unregister() override {
    index.release();
    return {};
  }
  // Models a close that can fail and be retried. Each call is counted, a queued failure is used up
  // and leaves `closed` false, and once a call succeeds the later ones return success at once.
  base::Result<> close_capture() override {
    ++close_calls;
    // Checked before the failure queue, so a failure queued after a successful close is not
    // delivered.
    if (closed) return {};
    if (!close_failures.empty()) {
      base::RuntimeError error = close_failures.front();
      close_failures.pop_front();
      return base::fail(error);
    }
    closed = true;
    return {};
  }

  // The next traffic calls fail with these errors, in order.
  std::deque<base::RuntimeError> failures;
  // Makes the next step() throw std::runtime_error once, as opposed to returning an error through
  // `failures`.
  bool throw_next = false;
  bool throw_bad_alloc_next = false;  // step() and exact_revision()
  bool short_reads = false;
  bool exact = false;
  bool log_holds_bytes = false;
  // When set, main_size() reports this instead of main.size().
  std::optional<std::uint64_t> reported_size;
  base::Bytes main;
  // The lengths asked for, not those returned: with short_reads, a 100-byte request is still
  // recorded as 100.
  std::vector<std::uint64_t> read_lengths;
  int log_deletes = 0;
  // Separate from `failures`, because close_capture() does not go through step().
  std::deque<base::RuntimeError> close_failures;
  int close_calls = 0;
  bool closed = false;
  LocalWalIndex index;
  CountingBracket bracket_;

 private:
  // Gate that the scripted main and log operations pass before doing any work. A pending bad_alloc
  // wins over throw_next, which wins over the queue, and each trigger fires once. With nothing
  // pending the operation goes ahead.
  base::Result<> step() {
    if (std::exchange(throw_bad_alloc_next, false)) throw std::bad_alloc();
    if (throw_next) {
      // Cleared before the throw, since nothing after it runs; otherwise every later operation
      // would throw as well.
      throw_next = false;
      throw std::runtime_error("scripted failure");
    }
    if (!failures.empty()) {
      // Copied out before pop_front(), which destroys the element that front() refers to.
      base::RuntimeError error = failures.front();
      failures.pop_front();
      return base::fail(error);
    }
    return {};
  }
  bool* destroyed_;
};

// A parent VFS that is SQLite's default with some members replaced.
struct ParentVfs {
  // Copies the default VFS by value, so a test can replace members without changing the VFS that
  // the rest of the process uses.
  ParentVfs() : vfs(*sqlite3_vfs_find(nullptr)) {
    // pNext links SQLite's list of registered VFSes. The copy is not on that list, so it must not
    // keep a link into it.
    vfs.pNext = nullptr;
    vfs.zName = "quorvel-test-parent";
  }
  // A registration keeps this address as its parent, so the ParentVfs has to be declared before
  // the handle and thus destroyed after it.
  sqlite3_vfs vfs;
};

// One file object of the capture VFS's size, opened through it.
class OpenedFile {
 public:
  // SQLite's contract is that the caller supplies szOsFile bytes for the file object. The vector
  // zeroes them, so pMethods starts out null, which the destructor reads as "not open".
  explicit OpenedFile(sqlite3_vfs* vfs) : vfs_(vfs), storage_(static_cast<std::size_t>(vfs->szOsFile) + 16) {}
  ~OpenedFile() {
    // Follows SQLite's rule that xClose is called exactly when xOpen left pMethods set, so a
    // refused open is not closed. Tests declare the file after the registration handle, so that it
    // closes while the VFS still exists.
    if (file()->pMethods != nullptr) file()->pMethods->xClose(file());
  }
  int open(const char* name, int flags, int* out_flags = nullptr) {
    return vfs_->xOpen(vfs_, name, file(), flags, out_flags);
  }
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage_.data()); }
  const sqlite3_io_methods* methods() { return file()->pMethods; }

 private:
  sqlite3_vfs* vfs_;
  alignas(16) std::vector<std::uint8_t> storage_;
};

// The three sets differ only in the file-type bit. That bit, not the name, makes a file a main
// database, WAL or journal here: the table tests open "db-x" with the log flags and still reach
// the scripted log.
constexpr int kMainFlags = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr int kWalFlags = SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr int kJournalFlags = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Fixture that registers scripted contexts over one path in a temporary directory. The
// registration owns the context; the fixture keeps a plain pointer that is valid only while the
// matching handle lives.
class CaptureVfsTest : public ::testing::Test {
 protected:
  // Registers a scripted context of `profile` over `db` in the temp dir.
  RegisteredCaptureVfs register_scripted(CaptureVfsProfile profile, sqlite3_vfs* parent = nullptr) {
    auto owned = std::make_unique<ScriptedContext>(profile);
    // Taken before the move, after which `owned` is null. Each registration overwrites context_,
    // so context() means the latest one, and a test with several handles must save earlier
    // references itself.
    context_ = owned.get();
    auto registered = register_capture_vfs(std::move(owned), db_path(), parent);
    EXPECT_TRUE(registered.has_value()) << base::to_string(registered.error());
    return std::move(*registered);
  }
  std::string db_path() const { return dir_.path() + "/db"; }
  // The handle exposes a const pointer, while the sqlite3_vfs callbacks take a non-const first
  // argument.
  static sqlite3_vfs* vfs_of(RegisteredCaptureVfs& handle) {
    return const_cast<sqlite3_vfs*>(handle.vfs());
  }
  ScriptedContext& context() { return *context_; }

  quorvel::testing::TempDir dir_;
  ScriptedContext* context_ = nullptr;
};

// Parses the decimal counter after the prefix, so "quorvel_runtime-wal-12" gives 12. If no digits
// follow, std::stoull throws and the test fails.
std::uint64_t name_number(const std::string& name, std::string_view prefix) {
  EXPECT_TRUE(name.starts_with(prefix)) << name;
  return std::stoull(name.substr(prefix.size()));
}

// The two profiles are registered alternately, so a counter shared between them would make the
// second WAL name differ by 2 instead of 1. Numbers are compared relative to each other because
// earlier tests in the same process may already have advanced them.
TEST_F(CaptureVfsTest, NamesCountUpPerProfileAndAreNeverTheDefault) {
  RegisteredCaptureVfs wal_a = register_scripted(CaptureVfsProfile::wal);
  RegisteredCaptureVfs rollback_a = register_scripted(CaptureVfsProfile::rollback);
  RegisteredCaptureVfs wal_b = register_scripted(CaptureVfsProfile::wal);
  RegisteredCaptureVfs rollback_b = register_scripted(CaptureVfsProfile::rollback);
  EXPECT_EQ(name_number(wal_b.name(), "quorvel_runtime-wal-"),
            name_number(wal_a.name(), "quorvel_runtime-wal-") + 1);
  EXPECT_EQ(name_number(rollback_b.name(), "quorvel_runtime-rollback-"),
            name_number(rollback_a.name(), "quorvel_runtime-rollback-") + 1);
  EXPECT_EQ(sqlite3_vfs_find(wal_a.name().c_str()), wal_a.vfs());
  EXPECT_NE(sqlite3_vfs_find(nullptr), wal_a.vfs());
  // A version 1 VFS offers no xCurrentTimeInt64, so SQLite asks it for the time through
  // xCurrentTime.
  EXPECT_EQ(wal_a.vfs()->iVersion, 1);
  // SQLite allocates this many bytes per file, so it has to match the structure that xOpen fills
  // in.
  EXPECT_EQ(wal_a.vfs()->szOsFile, static_cast<int>(sizeof(CaptureVfsFile)));
}

TEST_F(CaptureVfsTest, RecordsResolvedPathsAndOwnerThread) {
  RegisteredCaptureVfs wal = register_scripted(CaptureVfsProfile::wal);
  // Saved now because the next registration makes context() refer to the rollback context.
  ScriptedContext& wal_context = context();
  RegisteredCaptureVfs rollback = register_scripted(CaptureVfsProfile::rollback);
  EXPECT_EQ(wal_context.main_path(), db_path());
  EXPECT_EQ(wal_context.log_path(), db_path() + "-wal");
  EXPECT_EQ(wal_context.shm_path(), db_path() + "-shm");
  EXPECT_EQ(context().log_path(), db_path() + "-journal");
  EXPECT_EQ(context().owner_thread(), std::this_thread::get_id());
  EXPECT_EQ(context().parent_vfs(), sqlite3_vfs_find(nullptr));
}

// The length of 3 is explicit because a string_view built from the bare literal would stop at the
// NUL and see only "a". The refused call has already taken the unique_ptr, so it must free the
// context itself.
TEST_F(CaptureVfsTest, NulInDatabaseNameIsRefusedAndReleasesTheContext) {
  bool destroyed = false;
  auto registered = register_capture_vfs(
      std::make_unique<ScriptedContext>(CaptureVfsProfile::wal, &destroyed),
      std::string_view("a\0b", 3));
  EXPECT_THAT(registered, FailsWith(ErrorKind::ContractViolation,
                                    "SQLite database name contains an embedded NUL byte"));
  EXPECT_TRUE(destroyed);
}

// Resolves through the real default VFS, passing that VFS rather than the test copy, and then
// turns plain success into SQLITE_OK_SYMLINK. That code is nonzero yet means success, so a caller
// that treats everything but SQLITE_OK as failure would break here.
int full_pathname_symlink(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  const int rc = real->xFullPathname(real, name, size, out);
  (void)vfs;
  return rc == SQLITE_OK ? SQLITE_OK_SYMLINK : rc;
}
int full_pathname_fails(sqlite3_vfs*, const char*, int, char*) { return SQLITE_CANTOPEN; }

// Damages one member of the parent per case and expects registration to fail with the matching
// message and to free the context it was given.
TEST_F(CaptureVfsTest, ParentVfsChecks) {
  struct Case {
    const char* label;
    void (*adjust)(sqlite3_vfs&);
    const char* message;
  };
  // The numbers ending the last two messages are SQLite result codes: 1 is SQLITE_ERROR, given
  // when the parent has no xFullPathname, and 14 is the SQLITE_CANTOPEN returned by
  // full_pathname_fails.
  const Case cases[] = {
      {"file size", [](sqlite3_vfs& v) { v.szOsFile = 0; }, "default SQLite VFS has an invalid file size"},
      {"negative path", [](sqlite3_vfs& v) { v.mxPathname = -1; },
       "default SQLite VFS has an invalid path limit"},
      {"huge path", [](sqlite3_vfs& v) { v.mxPathname = INT_MAX; },
       "default SQLite VFS path limit is too large"},
      {"no full pathname", [](sqlite3_vfs& v) { v.xFullPathname = nullptr; },
       "resolve managed database path failed with SQLite code 1"},
      {"failing full pathname", [](sqlite3_vfs& v) { v.xFullPathname = full_pathname_fails; },
       "resolve managed database path failed with SQLite code 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy per case, so one case's damage does not carry over into the next.
    ParentVfs parent;
    c.adjust(parent.vfs);
    bool destroyed = false;
    auto registered = register_capture_vfs(
        std::make_unique<ScriptedContext>(CaptureVfsProfile::rollback, &destroyed), db_path(),
        &parent.vfs);
    EXPECT_THAT(registered, FailsWith(ErrorKind::InternalFailure, c.message));
    EXPECT_TRUE(destroyed);
  }
}

// Resolving through a symlink counts as success: the resolved path is used as usual and the given
// parent is kept.
TEST_F(CaptureVfsTest, SymlinkResolutionStillRegisters) {
  ParentVfs parent;
  parent.vfs.xFullPathname = full_pathname_symlink;
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal, &parent.vfs);
  EXPECT_EQ(context().main_path(), db_path());
  EXPECT_EQ(context().parent_vfs(), &parent.vfs);
}

TEST_F(CaptureVfsTest, UnregisteringTwiceSucceedsTwice) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
  // Copied so that the lookup by name does not depend on what the handle holds after
  // unregistration.
  const std::string name = handle.name();
  EXPECT_THAT(unregister_capture_vfs(handle), IsOk());
  EXPECT_TRUE(handle.unregistered());
  EXPECT_EQ(sqlite3_vfs_find(name.c_str()), nullptr);
  // context() can still be read here because unregistering closes the capture but leaves the
  // context alive with the handle.
  EXPECT_TRUE(context().closed);
  EXPECT_THAT(unregister_capture_vfs(handle), IsOk());
  EXPECT_TRUE(context().closed);
}

// A retried unregistration must still close a capture whose first close failed,
// in both profiles.
TEST_F(CaptureVfsTest, RetriedUnregistrationClosesTheCapture) {
  for (CaptureVfsProfile profile : {CaptureVfsProfile::wal, CaptureVfsProfile::rollback}) {
    RegisteredCaptureVfs handle = register_scripted(profile);
    // Makes only the first close fail. The VFS is then already gone from SQLite while the capture
    // is still open, so a retry that returned early on unregistered() would never close it.
    context().close_failures.push_back(
        base::make_error(ErrorKind::StorageUnavailable, "local branch is closed"));
    EXPECT_THAT(unregister_capture_vfs(handle),
                FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
    EXPECT_TRUE(handle.unregistered());
    EXPECT_FALSE(context().closed);
    EXPECT_THAT(unregister_capture_vfs(handle), IsOk());
    EXPECT_TRUE(context().closed);
    // One failed close plus the successful retry.
    EXPECT_EQ(context().close_calls, 2);
  }
}

// No explicit unregistration here: leaving the inner scope destroys the handle, which has to
// remove the VFS and free the context. The name is copied out first for the lookup afterwards.
TEST_F(CaptureVfsTest, ReleasingTheHandleUnregistersAndFreesTheContext) {
  bool destroyed = false;
  std::string name;
  {
    auto registered = register_capture_vfs(
        std::make_unique<ScriptedContext>(CaptureVfsProfile::rollback, &destroyed), db_path());
    ASSERT_TRUE(registered.has_value());
    name = registered->name();
  }
  EXPECT_EQ(sqlite3_vfs_find(name.c_str()), nullptr);
  EXPECT_TRUE(destroyed);
}

TEST_F(CaptureVfsTest, CallbacksOnAnotherThreadFailWithoutTouchingTheContext) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
  sqlite3_vfs* vfs = vfs_of(handle);
  OpenedFile main(vfs);
  ASSERT_EQ(main.open(db_path().c_str(), kMainFlags), SQLITE_OK);
  // Acts as a tripwire. Any scripted operation reached from the other thread would pop this entry,
  // so a queue size of 1 at the end shows that none was.
  context().failures.push_back(base::make_error(ErrorKind::ContractViolation, "never reached"));

  // Starting at -1 tells a callback that answered 0 apart from one that did not run. `library`
  // starts non-null for the same reason.
  int access = -1, read = -1, sector = -1, device = -1, randomness = -1, sleep = -1, lock = -1;
  void* library = &access;
  char buffer[16];
  std::thread foreign([&] {
    int exists = 0;
    access = vfs->xAccess(vfs, db_path().c_str(), SQLITE_ACCESS_EXISTS, &exists);
    read = main.methods()->xRead(main.file(), buffer, 16, 0);
    sector = main.methods()->xSectorSize(main.file());
    device = main.methods()->xDeviceCharacteristics(main.file());
    randomness = vfs->xRandomness(vfs, 16, buffer);
    sleep = vfs->xSleep(vfs, 1);
    library = vfs->xDlOpen(vfs, "libnothing.so");
    lock = main.methods()->xShmLock(main.file(), 0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED);
  });
  // Joined before the results are read and before `main` goes out of scope, so the file is closed
  // on the owner thread.
  foreign.join();
  // Callbacks that return a result code answer SQLITE_IOERR. Those that return a quantity or a
  // pointer have no error code to give, so they answer 0 or null.
  EXPECT_EQ(access, SQLITE_IOERR);
  EXPECT_EQ(read, SQLITE_IOERR);
  EXPECT_EQ(sector, 0);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(randomness, 0);
  EXPECT_EQ(sleep, 0);
  EXPECT_EQ(library, nullptr);
  EXPECT_EQ(lock, SQLITE_IOERR);
  // The refusal leaves no stored error either, since storing one would mean changing the context
  // from a thread that does not own it.
  EXPECT_FALSE(context().stored_error().has_value());
  EXPECT_EQ(context().failures.size(), 1u);
  EXPECT_EQ(context().index.lock_mask(), 0);
}

TEST_F(CaptureVfsTest, FirstFailureStaysStoredAndEveryFailureMarksRollbackOnly) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
  OpenedFile main(vfs_of(handle));
  ASSERT_EQ(main.open(db_path().c_str(), kMainFlags), SQLITE_OK);
  // Consumed in order: the write gets "first" and the truncate gets "second". Both mark the
  // bracket, but only the first is kept as the stored error.
  context().failures = {base::make_error(ErrorKind::ContractViolation, "first"),
                        base::make_error(ErrorKind::ContractViolation, "second")};
  std::vector<std::uint8_t> page(4096, 7);
  EXPECT_EQ(main.methods()->xWrite(main.file(), page.data(), 4096, 0), SQLITE_IOERR);
  EXPECT_EQ(main.methods()->xTruncate(main.file(), 0), SQLITE_IOERR);
  EXPECT_EQ(context().bracket_.rollback_only_marks, 2);
  EXPECT_TRUE(context().capture_fault());
  EXPECT_FALSE(context().has_unreported_error());
  // Taking the error hands it over and also clears the capture-fault flag, so the context reports
  // neither afterwards.
  auto taken = context().take_capture_error();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->message, "first");
  EXPECT_FALSE(context().stored_error().has_value());
  EXPECT_FALSE(context().capture_fault());
}

// Which failures set the capture-fault flag.
TEST_F(CaptureVfsTest, CaptureFaultFlagByMethodAndKind) {
  struct Case {
    const char* label;
    CaptureVfsProfile profile;
    int flags;
    ErrorKind kind;
    int (*call)(sqlite3_file*);
    bool fault;
  };
  // Static, so that the lambdas using it need no captures and can convert to the plain function
  // pointer in Case.
  static std::uint8_t buffer[512];
  auto read = [](sqlite3_file* f) { return f->pMethods->xRead(f, buffer, 512, 0); };
  auto write = [](sqlite3_file* f) { return f->pMethods->xWrite(f, buffer, 512, 0); };
  auto sync = [](sqlite3_file* f) { return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL); };
  auto size = [](sqlite3_file* f) {
    sqlite3_int64 out = 0;
    return f->pMethods->xFileSize(f, &out);
  };
  // In these cases a failed read leaves the flag clear, and so does WriteCapacityExceeded whatever
  // the method. Other write and sync failures set it. A failed size query sets it only for the
  // rollback journal, not for the main file or the WAL.
  const Case cases[] = {
      {"main read", CaptureVfsProfile::wal, kMainFlags, ErrorKind::ContractViolation, read, false},
      {"log read", CaptureVfsProfile::rollback, kJournalFlags, ErrorKind::ContractViolation, read, false},
      {"main write", CaptureVfsProfile::wal, kMainFlags, ErrorKind::ContractViolation, write, true},
      {"capacity write", CaptureVfsProfile::wal, kWalFlags, ErrorKind::WriteCapacityExceeded, write, false},
      {"log sync", CaptureVfsProfile::wal, kWalFlags, ErrorKind::StorageUnavailable, sync, true},
      {"main size", CaptureVfsProfile::rollback, kMainFlags, ErrorKind::StorageUnavailable, size, false},
      {"WAL size", CaptureVfsProfile::wal, kWalFlags, ErrorKind::StorageUnavailable, size, false},
      {"journal size", CaptureVfsProfile::rollback, kJournalFlags, ErrorKind::ContractViolation, size, true},
      {"journal size capacity", CaptureVfsProfile::rollback, kJournalFlags,
       ErrorKind::WriteCapacityExceeded, size, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegisteredCaptureVfs handle = register_scripted(c.profile);
    OpenedFile file(vfs_of(handle));
    ASSERT_EQ(file.open((db_path() + (c.flags == kMainFlags ? "" : "-x")).c_str(), c.flags), SQLITE_OK);
    // Queued after the open, so that the call under test is the one that consumes it.
    context().failures.push_back(base::make_error(c.kind, "scripted"));
    EXPECT_EQ(c.call(file.file()), SQLITE_IOERR);
    ASSERT_TRUE(context().stored_error().has_value());
    EXPECT_EQ(context().stored_error()->kind, c.kind);
    EXPECT_EQ(context().capture_fault(), c.fault);
    // In every case of the table an error without the fault flag counts as unreported, and one
    // with the flag does not.
    EXPECT_EQ(context().has_unreported_error(), !c.fault);
  }
}

// The exception must not unwind into SQLite's C code, so the callback turns it into SQLITE_IOERR.
// The stored message is a fixed text; the exception's own "scripted failure" does not appear in
// it.
TEST_F(CaptureVfsTest, ThrownExceptionIsRecordedAsPanic) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::rollback);
  OpenedFile main(vfs_of(handle));
  ASSERT_EQ(main.open(db_path().c_str(), kMainFlags), SQLITE_OK);
  context().throw_next = true;
  std::uint8_t buffer[100];
  EXPECT_EQ(main.methods()->xRead(main.file(), buffer, 100, 0), SQLITE_IOERR);
  ASSERT_TRUE(context().stored_error().has_value());
  EXPECT_EQ(context().stored_error()->kind, ErrorKind::InternalFailure);
  EXPECT_EQ(context().stored_error()->message, "SQLite VFS callback panicked");
  EXPECT_TRUE(context().capture_fault());
}

// A failed allocation is the statement's out-of-memory failure: SQLite's own code
// for it, the runtime's out-of-memory error without the capture-fault flag, and the
// bracket marked rollback-only as for any failed callback.
TEST_F(CaptureVfsTest, FailedAllocationIsRecordedAsOutOfMemory) {
  // Local rather than static, so the read and write lambdas capture it, which is why Case holds a
  // std::function instead of a function pointer.
  std::uint8_t buffer[100] = {};
  const auto read = [&](sqlite3_file* f) { return f->pMethods->xRead(f, buffer, 100, 0); };
  const auto write = [&](sqlite3_file* f) { return f->pMethods->xWrite(f, buffer, 100, 0); };
  const auto sync = [](sqlite3_file* f) { return f->pMethods->xSync(f, SQLITE_SYNC_FULL); };
  const auto truncate = [](sqlite3_file* f) { return f->pMethods->xTruncate(f, 0); };
  struct Case {
    const char* label;
    CaptureVfsProfile profile;
    int flags;
    std::function<int(sqlite3_file*)> call;
  };
  const std::vector<Case> cases = {
      {"main read", CaptureVfsProfile::wal, kMainFlags, read},
      {"WAL write", CaptureVfsProfile::wal, kWalFlags, write},
      {"WAL sync", CaptureVfsProfile::wal, kWalFlags, sync},
      {"journal truncate", CaptureVfsProfile::rollback, kJournalFlags, truncate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegisteredCaptureVfs handle = register_scripted(c.profile);
    OpenedFile file(vfs_of(handle));
    ASSERT_EQ(file.open((db_path() + (c.flags == kMainFlags ? "" : "-x")).c_str(), c.flags), SQLITE_OK);
    // One-shot: the first call fails with SQLITE_IOERR_NOMEM, and the repeated call at the end of
    // the loop finds the flag cleared and succeeds.
    context().throw_bad_alloc_next = true;
    EXPECT_EQ(c.call(file.file()), SQLITE_IOERR_NOMEM);
    ASSERT_TRUE(context().stored_error().has_value());
    EXPECT_EQ(*context().stored_error(), base::out_of_memory_error());
    EXPECT_FALSE(context().capture_fault());
    EXPECT_TRUE(context().capture_rollback_only());
    // The file goes on working.
    EXPECT_EQ(c.call(file.file()), SQLITE_OK);
  }
  // xOpen answers SQLITE_NOMEM and leaves the file unopened.
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
  OpenedFile main(vfs_of(handle));
  int out_flags = 0;
  context().throw_bad_alloc_next = true;
  EXPECT_EQ(main.open(db_path().c_str(), kMainFlags, &out_flags), SQLITE_NOMEM);
  // SQLite calls xClose on any file whose pMethods is set, so a failed open has to leave it null.
  // That also lets the same storage be opened again below.
  EXPECT_EQ(main.methods(), nullptr);
  ASSERT_TRUE(context().stored_error().has_value());
  EXPECT_EQ(*context().stored_error(), base::out_of_memory_error());
  EXPECT_FALSE(context().capture_fault());
  EXPECT_EQ(main.open(db_path().c_str(), kMainFlags, &out_flags), SQLITE_OK);
}

// The clock comes from the parent, in days, whether the parent has the days form or
// only the milliseconds form (SQLite's own VFS built without deprecated interfaces).
TEST_F(CaptureVfsTest, CurrentTimeComesFromTheParentClock) {
  sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
  ASSERT_NE(system->xCurrentTimeInt64, nullptr);
  // Milliseconds on the Julian day scale, 86,400,000 to the day: the start of 1970 is
  // 210,866,760,000,000 ms, or day 2440587.5. It is read once before the loop, and the tolerance
  // of one day covers the time that passes until the comparison.
  sqlite3_int64 system_ms = 0;
  ASSERT_EQ(system->xCurrentTimeInt64(system, &system_ms), SQLITE_OK);
  // Lives outside the loop because the registration uses it as its parent for as long as the
  // handle exists.
  sqlite3_vfs without_days = *system;
  without_days.xCurrentTime = nullptr;
  sqlite3_vfs* parents[] = {system, &without_days};
  for (sqlite3_vfs* parent : parents) {
    RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal, parent);
    sqlite3_vfs* vfs = vfs_of(handle);
    double days = 0;
    ASSERT_EQ(vfs->xCurrentTime(vfs, &days), SQLITE_OK);
    // Within a day of the system clock (the Julian day number of now).
    EXPECT_NEAR(days, static_cast<double>(system_ms) / 86400000.0, 1.0);
  }
}

TEST_F(CaptureVfsTest, ShortCaptureReadIsAnInternalFailure) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
  OpenedFile main(vfs_of(handle));
  ASSERT_EQ(main.open(db_path().c_str(), kMainFlags), SQLITE_OK);
  // The context returns 50 bytes for the 100 requested and reports success, so the failure has to
  // come from the VFS's own length check. Unlike a read that the context itself fails, this one
  // sets the capture-fault flag.
  context().short_reads = true;
  std::uint8_t buffer[100];
  EXPECT_EQ(main.methods()->xRead(main.file(), buffer, 100, 0), SQLITE_IOERR);
  ASSERT_TRUE(context().stored_error().has_value());
  EXPECT_EQ(context().stored_error()->message, "capture returned the wrong read length");
  EXPECT_TRUE(context().capture_fault());
}

// No failure is scripted here, so each error comes from the VFS checking SQLite's arguments. The
// flag is set for invalid reads too, although a read that fails inside the context leaves it
// clear.
TEST_F(CaptureVfsTest, InvalidFileArgumentsAreContractViolations) {
  struct Case {
    const char* label;
    int (*call)(sqlite3_file*);
    const char* message;
  };
  static std::uint8_t buffer[16];
  const Case cases[] = {
      {"negative read", [](sqlite3_file* f) { return f->pMethods->xRead(f, buffer, -1, 0); },
       "SQLite issued an invalid file read"},
      {"read at negative offset", [](sqlite3_file* f) { return f->pMethods->xRead(f, buffer, 4, -1); },
       "SQLite issued an invalid file read"},
      {"read into null", [](sqlite3_file* f) { return f->pMethods->xRead(f, nullptr, 4, 0); },
       "SQLite issued an invalid file read"},
      {"write from null", [](sqlite3_file* f) { return f->pMethods->xWrite(f, nullptr, 4, 0); },
       "SQLite issued an invalid file write"},
      {"negative write", [](sqlite3_file* f) { return f->pMethods->xWrite(f, buffer, -4, 0); },
       "SQLite issued an invalid file write"},
      {"negative truncate", [](sqlite3_file* f) { return f->pMethods->xTruncate(f, -1); },
       "SQLite issued a negative file truncate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
    OpenedFile main(vfs_of(handle));
    ASSERT_EQ(main.open(db_path().c_str(), kMainFlags), SQLITE_OK);
    EXPECT_EQ(c.call(main.file()), SQLITE_IOERR);
    ASSERT_TRUE(context().stored_error().has_value());
    EXPECT_EQ(context().stored_error()->kind, ErrorKind::ContractViolation);
    EXPECT_EQ(context().stored_error()->message, c.message);
    EXPECT_TRUE(context().capture_fault());
  }
}

// Counterpart of the "read into null" case: a null buffer is refused for 4 bytes but allowed for
// none. The single recorded length of 0 shows that the call still reaches the context.
TEST_F(CaptureVfsTest, ZeroByteReadIntoNullIsLegal) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
  OpenedFile main(vfs_of(handle));
  ASSERT_EQ(main.open(db_path().c_str(), kMainFlags), SQLITE_OK);
  EXPECT_EQ(main.methods()->xRead(main.file(), nullptr, 0, 0), SQLITE_OK);
  EXPECT_EQ(context().read_lengths, std::vector<std::uint64_t>{0});
  EXPECT_FALSE(context().stored_error().has_value());
}

TEST_F(CaptureVfsTest, FileSizeBeyondInt64IsRefused) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::rollback);
  OpenedFile main(vfs_of(handle));
  ASSERT_EQ(main.open(db_path().c_str(), kMainFlags), SQLITE_OK);
  // 2^63 is one more than the largest sqlite3_int64, 9223372036854775807, so converting it would
  // give a negative size.
  context().reported_size = std::uint64_t{1} << 63;
  sqlite3_int64 size = 0;
  EXPECT_EQ(main.methods()->xFileSize(main.file(), &size), SQLITE_IOERR);
  EXPECT_EQ(context().stored_error()->message, "SQLite file size exceeds int64");
  // A null output pointer is refused as well.
  EXPECT_EQ(main.methods()->xFileSize(main.file(), nullptr), SQLITE_IOERR);
}

// A rollback journal under the WAL profile, or a WAL under the rollback profile, fails at xOpen
// with a stored error, and the refused journal is left with no methods.
TEST_F(CaptureVfsTest, EachProfileRefusesTheOtherProfilesLog) {
  {
    RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
    OpenedFile journal(vfs_of(handle));
    EXPECT_EQ(journal.open((db_path() + "-journal").c_str(), kJournalFlags), SQLITE_IOERR);
    EXPECT_EQ(journal.methods(), nullptr);
    EXPECT_EQ(context().stored_error()->message, "rollback journal opened under the WAL capture profile");
    EXPECT_TRUE(context().capture_fault());
  }
  {
    RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::rollback);
    OpenedFile wal(vfs_of(handle));
    EXPECT_EQ(wal.open((db_path() + "-wal").c_str(), kWalFlags), SQLITE_IOERR);
    EXPECT_EQ(context().stored_error()->message, "WAL opened under the rollback capture profile");
  }
}

TEST_F(CaptureVfsTest, ExactRevisionMainFileOpensReadOnly) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
  // Set before the open, because the open is where the flags are decided.
  context().exact = true;
  OpenedFile main(vfs_of(handle));
  int out_flags = 0;
  ASSERT_EQ(main.open(db_path().c_str(), kMainFlags, &out_flags), SQLITE_OK);
  // The mask 7 covers READONLY (1), READWRITE (2) and CREATE (4). The request carried 2 and 4,
  // while the answer must be exactly 1.
  EXPECT_EQ(out_flags & 7, SQLITE_OPEN_READONLY);
}

TEST_F(CaptureVfsTest, MainAndLogPathsAreAnsweredByTheCapture) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::wal);
  sqlite3_vfs* vfs = vfs_of(handle);
  int exists = -1;
  ASSERT_EQ(vfs->xAccess(vfs, db_path().c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  // The managed main database is reported as present whatever the disk holds, whereas the log's
  // answer follows log_exists().
  EXPECT_EQ(exists, 1);  // no file on disk
  ASSERT_EQ(vfs->xAccess(vfs, (db_path() + "-wal").c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 0);
  context().log_holds_bytes = true;
  ASSERT_EQ(vfs->xAccess(vfs, (db_path() + "-wal").c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 1);
  // The shared-memory path is reported as absent, even while the log is reported as present.
  ASSERT_EQ(vfs->xAccess(vfs, (db_path() + "-shm").c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 0);
  // A path that merely starts like the main path goes to the parent.
  ASSERT_EQ(vfs->xAccess(vfs, (db_path() + "x").c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 0);

  EXPECT_EQ(vfs->xDelete(vfs, db_path().c_str(), 0), SQLITE_IOERR);
  EXPECT_EQ(context().stored_error()->message, "SQLite attempted to delete the managed main database");
  // The first stored error is kept until cleared, so without this the "refused delete" check below
  // would still find the previous message.
  context().clear_capture_error();
  // The context accepts the delete, and the VFS answers SQLITE_IOERR_DELETE_NOENT without passing
  // through SQLITE_OK. Only a failure from the context becomes a plain SQLITE_IOERR.
  EXPECT_EQ(vfs->xDelete(vfs, (db_path() + "-wal").c_str(), 0), SQLITE_IOERR_DELETE_NOENT);
  EXPECT_EQ(context().log_deletes, 1);
  context().failures.push_back(base::make_error(ErrorKind::ContractViolation, "refused delete"));
  EXPECT_EQ(vfs->xDelete(vfs, (db_path() + "-wal").c_str(), 0), SQLITE_IOERR);
  EXPECT_EQ(context().stored_error()->message, "refused delete");
}

TEST_F(CaptureVfsTest, TemporaryFilesPassThroughToTheParent) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::rollback);
  OpenedFile temp(vfs_of(handle));
  // SQLite passes a null name for temporary files and lets the VFS choose one. DELETEONCLOSE
  // removes the file when `temp` closes it.
  ASSERT_EQ(temp.open(nullptr, SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                   SQLITE_OPEN_DELETEONCLOSE),
            SQLITE_OK);
  const char text[] = "statement journal bytes";
  ASSERT_EQ(temp.methods()->xWrite(temp.file(), text, sizeof(text), 100), SQLITE_OK);
  char back[sizeof(text)] = {};
  ASSERT_EQ(temp.methods()->xRead(temp.file(), back, sizeof(back), 100), SQLITE_OK);
  EXPECT_STREQ(back, text);
  sqlite3_int64 size = 0;
  ASSERT_EQ(temp.methods()->xFileSize(temp.file(), &size), SQLITE_OK);
  // The text is 23 characters plus its NUL, so writing 24 bytes at offset 100 makes the file 124
  // bytes long.
  EXPECT_EQ(size, 100 + static_cast<sqlite3_int64>(sizeof(text)));
  // Reading past the end is the parent's short read, not a capture error.
  EXPECT_EQ(temp.methods()->xRead(temp.file(), back, sizeof(back), 4096), SQLITE_IOERR_SHORT_READ);
  // A pass-through file has no WAL index to map, so this is refused, yet without a stored error,
  // as the last check confirms.
  EXPECT_EQ(temp.methods()->xShmMap(temp.file(), 0, 32768, 1, nullptr), SQLITE_IOERR);
  // The write went to the parent's file and none of it reached the scripted main database.
  EXPECT_TRUE(context().main.empty());
  EXPECT_FALSE(context().stored_error().has_value());
}

TEST_F(CaptureVfsTest, WalIndexArgumentChecks) {
  RegisteredCaptureVfs handle = register_scripted(CaptureVfsProfile::rollback);
  OpenedFile main(vfs_of(handle));
  ASSERT_EQ(main.open(db_path().c_str(), kMainFlags), SQLITE_OK);
  const sqlite3_io_methods* m = main.methods();
  // Version 2 of the method table adds the shared-memory calls. xFetch belongs to version 3, so
  // SQLite does not try to memory-map these files.
  EXPECT_EQ(m->iVersion, 2);
  EXPECT_EQ(m->xFetch, nullptr);
  EXPECT_EQ(m->xSectorSize(main.file()), 4096);
  EXPECT_EQ(m->xDeviceCharacteristics(main.file()), SQLITE_IOCAP_POWERSAFE_OVERWRITE);

  // A negative offset is refused without storing an error, unlike the out-of-range request that
  // follows.
  EXPECT_EQ(m->xShmLock(main.file(), -1, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED), SQLITE_IOERR);
  EXPECT_FALSE(context().stored_error().has_value());
  // Three locks from offset 6 would be slots 6, 7 and 8, but SQLite has only eight, numbered 0 to
  // 7.
  EXPECT_EQ(m->xShmLock(main.file(), 6, 3, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED), SQLITE_IOERR);
  EXPECT_EQ(context().stored_error()->message, "SQLite requested an invalid WAL-index lock");
  context().clear_capture_error();

  EXPECT_EQ(m->xShmLock(main.file(), 2, 3, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE), SQLITE_OK);
  // Three locks from offset 2 set bits 2, 3 and 4, which is 0b11100. Unlocking one at offset 3
  // then clears only bit 3 and leaves 0b10100.
  EXPECT_EQ(context().index.lock_mask(), 0b11100);
  EXPECT_EQ(m->xShmLock(main.file(), 3, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE), SQLITE_OK);
  EXPECT_EQ(context().index.lock_mask(), 0b10100);

  // Points at itself merely to start non-null, so the null checks below prove that xShmMap wrote
  // the output.
  void volatile* region = &region;
  EXPECT_EQ(m->xShmMap(main.file(), -1, 32768, 1, &region), SQLITE_IOERR);
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(context().stored_error()->message, "SQLite requested an invalid WAL-index region");
  context().clear_capture_error();
  // Without the extend flag, a region that does not exist yet is a success with a null pointer,
  // not an error.
  EXPECT_EQ(m->xShmMap(main.file(), 0, 32768, 0, &region), SQLITE_OK);
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(m->xShmMap(main.file(), 1, 32768, 1, &region), SQLITE_OK);
  EXPECT_NE(region, nullptr);
  // Mapping region 1 with extend also creates the missing region 0, hence two regions.
  EXPECT_EQ(context().index.region_count(), 2u);
  // The regions were created with 32768 bytes, and later calls have to use the same size.
  EXPECT_EQ(m->xShmMap(main.file(), 0, 16384, 0, &region), SQLITE_IOERR);
  EXPECT_EQ(context().stored_error()->message, "SQLite changed the WAL-index region size");
  // Unmapping drops both regions and also the two lock bits that were still set.
  EXPECT_EQ(m->xShmUnmap(main.file(), 0), SQLITE_OK);
  EXPECT_EQ(context().index.region_count(), 0u);
  EXPECT_EQ(context().index.lock_mask(), 0);
}

}  // namespace
}  // namespace quorvel::capture
