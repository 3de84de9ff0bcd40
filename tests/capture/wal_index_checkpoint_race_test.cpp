// SQLite reads the WAL-index read marks without a lock when a read transaction
// begins (walTryBeginRead picks the best mark, then locks its slot and checks the
// mark again), and a RESTART or TRUNCATE checkpoint resets the marks (walRestartHdr)
// holding only the read-mark locks. The re-check makes that safe; ThreadSanitizer
// still reports a data race on the WAL-index regions, which live in the
// WalIndexCoordinator's memory. tests/tsan.supp names that SQLite function.
//
// Here one connection commits and TRUNCATE-checkpoints round after round while
// further connections, each on a thread of its own, are in the middle of beginning
// a read: every reader is held just after it has read the marks, before it locks a
// read-mark slot, until the checkpoint (restart included) is done. A reader's "I am
// held" signal is a relaxed atomic, which gives ThreadSanitizer no ordering, so the
// readers' mark reads and the restart stay unordered as they are in production.
// Without the suppressions a ThreadSanitizer build reports the race on every run;
// in every build each reader must then see every checkpointed commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/wal_index_coordinator.h"
#include "sqlite3.h"
#include "support/temp_dir.h"

namespace quorvel::capture {
namespace {

constexpr int kReaders = 3;
constexpr int kRounds = 4;

// WAL_READ_LOCK(1): the first of the read-mark slots a reader locks, shared or
// exclusive, once it has chosen a mark. Slots 4 to 7 are the read-mark locks.
constexpr int kFirstReadMarkSlot = 4;

// A VFS over SQLite's default one whose main database files keep their WAL-index in
// one WalIndexCoordinator, as the capture VFS does; the files themselves live on
// disk. An optional hook runs on the calling thread before each WAL-index lock
// request reaches the coordinator. Registered under its own name (never the
// default) while the object lives.
class CoordinatedVfs {
 public:
  using LockHook = std::function<void(const WalIndexLockRequest&)>;

  CoordinatedVfs(std::string name, std::shared_ptr<WalIndexCoordinator> coordinator,
                 LockHook hook = {})
      : name_(std::move(name)), coordinator_(std::move(coordinator)), hook_(std::move(hook)) {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.pNext = nullptr;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    vfs_.xOpen = &CoordinatedVfs::open;
    // Everything else SQLite asks of the VFS goes to the real one.
    vfs_.xDelete = [](sqlite3_vfs* vfs, const char* path, int sync) {
      return self(vfs)->real_->xDelete(self(vfs)->real_, path, sync);
    };
    vfs_.xAccess = [](sqlite3_vfs* vfs, const char* path, int flags, int* out) {
      return self(vfs)->real_->xAccess(self(vfs)->real_, path, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* vfs, const char* path, int size, char* out) {
      return self(vfs)->real_->xFullPathname(self(vfs)->real_, path, size, out);
    };
    vfs_.xRandomness = [](sqlite3_vfs* vfs, int size, char* out) {
      return self(vfs)->real_->xRandomness(self(vfs)->real_, size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* vfs, int micros) {
      return self(vfs)->real_->xSleep(self(vfs)->real_, micros);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs* vfs, double* now) {
      return self(vfs)->real_->xCurrentTime(self(vfs)->real_, now);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* now) {
      return self(vfs)->real_->xCurrentTimeInt64(self(vfs)->real_, now);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* vfs, int size, char* out) {
      return self(vfs)->real_->xGetLastError(self(vfs)->real_, size, out);
    };
    vfs_.iVersion = 2;
    vfs_.xSetSystemCall = nullptr;
    vfs_.xGetSystemCall = nullptr;
    vfs_.xNextSystemCall = nullptr;
    registered_ = sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
  }
  ~CoordinatedVfs() {
    if (registered_) sqlite3_vfs_unregister(&vfs_);
  }
  CoordinatedVfs(const CoordinatedVfs&) = delete;
  CoordinatedVfs& operator=(const CoordinatedVfs&) = delete;

  bool registered() const { return registered_; }
  const char* name() const { return name_.c_str(); }

 private:
  struct File {
    sqlite3_file base;
    CoordinatedVfs* owner;
    bool main_db;
    // The real file follows.
  };

  static CoordinatedVfs* self(sqlite3_vfs* vfs) { return static_cast<CoordinatedVfs*>(vfs->pAppData); }
  static File* as_file(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* inner(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(as_file(file) + 1);
  }
  static WalIndexCoordinator& coordinator(sqlite3_file* file) {
    return *as_file(file)->owner->coordinator_;
  }

  static int open(sqlite3_vfs* vfs, sqlite3_filename path, sqlite3_file* file, int flags,
                  int* out_flags) {
    CoordinatedVfs* me = self(vfs);
    file->pMethods = nullptr;
    as_file(file)->owner = me;
    as_file(file)->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = me->real_->xOpen(me->real_, path, inner(file), flags, out_flags);
    if (rc == SQLITE_OK) file->pMethods = &kMethods;
    return rc;
  }

  static int close(sqlite3_file* file) {
    // The main file's WAL-index share ends with the file; other files hold none.
    if (as_file(file)->main_db) (void)wal_index_release_file(coordinator(file), file);
    return inner(file)->pMethods->xClose(inner(file));
  }

  static int shm_map(sqlite3_file* file, int region, int size, int extend,
                     void volatile** address) {
    *address = nullptr;
    if (!check_wal_index_region_request(region, size)) return SQLITE_IOERR_SHMMAP;
    auto mapped = wal_index_map_region(coordinator(file), file, static_cast<std::uint32_t>(region),
                                       static_cast<std::uint32_t>(size), extend != 0);
    if (!mapped) return SQLITE_IOERR_SHMMAP;
    *address = *mapped;
    return SQLITE_OK;
  }

  static int shm_lock(sqlite3_file* file, int offset, int count, int flags) {
    auto request = check_wal_index_lock_request(offset, count, flags);
    if (!request || !request->has_value()) return SQLITE_IOERR_SHMLOCK;
    if (as_file(file)->owner->hook_) as_file(file)->owner->hook_(**request);
    auto outcome = wal_index_lock(coordinator(file), file, **request);
    if (!outcome) return SQLITE_IOERR_SHMLOCK;
    return *outcome == WalIndexLockOutcome::busy ? SQLITE_BUSY : SQLITE_OK;
  }

  static int shm_unmap(sqlite3_file* file, int /*delete_flag*/) {
    return wal_index_release_file(coordinator(file), file) ? SQLITE_OK : SQLITE_IOERR_SHMMAP;
  }

  static constexpr sqlite3_io_methods kMethods = {
      2,
      &CoordinatedVfs::close,
      [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
        return inner(f)->pMethods->xRead(inner(f), buffer, amount, offset);
      },
      [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
        return inner(f)->pMethods->xWrite(inner(f), buffer, amount, offset);
      },
      [](sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); },
      [](sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
      [](sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); },
      [](sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); },
      [](sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); },
      [](sqlite3_file* f, int op, void* argument) {
        return inner(f)->pMethods->xFileControl(inner(f), op, argument);
      },
      [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
      &CoordinatedVfs::shm_map,
      &CoordinatedVfs::shm_lock,
      [](sqlite3_file*) { wal_index_barrier(); },
      &CoordinatedVfs::shm_unmap,
      nullptr,
      nullptr,
  };

  std::string name_;
  std::shared_ptr<WalIndexCoordinator> coordinator_;
  LockHook hook_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  bool registered_ = false;
};

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
// A connection, closed when dropped; declare it after its VFS.
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

Database open_database(const std::string& path, const CoordinatedVfs& vfs) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs.name());
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
  if (rc != SQLITE_OK) sqlite3_close(db);
  return Database(rc == SQLITE_OK ? db : nullptr);
}

// Closes the connection, which must succeed.
void close_database(Database& db) { EXPECT_EQ(sqlite3_close(db.release()), SQLITE_OK); }

int execute(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// The row count of t, or -1 when the query fails. Runs on a reader thread, so it
// reports instead of asserting.
std::int64_t row_count(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &statement, nullptr) != SQLITE_OK) return -1;
  std::int64_t count = -1;
  if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
  if (sqlite3_finalize(statement) != SQLITE_OK) count = -1;
  return count;
}

// One reader: its connection on a VFS of its own, and the hold its lock hook applies
// during one read. Everything but the VFS's construction runs on the reader's thread.
struct Reader {
  std::unique_ptr<CoordinatedVfs> vfs;
  Database db;
  bool hold = false;  // hold at the next read-mark lock of the current read
  int round = 0;
  int missed = 0;     // reads that never reached a read-mark lock
};

TEST(WalIndexCheckpointRace, ReadersChoosingAReadMarkWhileATruncateCheckpointRestarts) {
  quorvel::testing::TempDir dir;
  const std::string path = dir.file("race.db");
  const std::shared_ptr<WalIndexCoordinator> coordinator = wal_index_coordinator_new();

  // committed: round n's row is committed (main to readers, release/acquire).
  // held: readers holding before a read-mark lock (readers to main, relaxed: see the
  // file comment). checkpointed: round n's checkpoint is done (main to readers).
  // reads_done: readers finished round n's read (readers to main).
  std::atomic<int> committed{0};
  std::atomic<int> held{0};
  std::atomic<int> checkpointed{0};
  std::atomic<int> reads_done{0};

  CoordinatedVfs checkpointer_vfs("wal-index-race-checkpointer", coordinator);
  ASSERT_TRUE(checkpointer_vfs.registered());
  Database checkpointer = open_database(path, checkpointer_vfs);
  ASSERT_NE(checkpointer, nullptr);
  // No fsync: durability plays no part here, and it keeps the rounds quick.
  ASSERT_EQ(execute(checkpointer.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; CREATE TABLE t(n INTEGER)"),
            SQLITE_OK)
      << sqlite3_errmsg(checkpointer.get());

  std::vector<Reader> readers(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    Reader& reader = readers[r];
    reader.vfs = std::make_unique<CoordinatedVfs>(
        "wal-index-race-reader-" + std::to_string(r), coordinator, [&](const WalIndexLockRequest& request) {
          if (!reader.hold || request.action != WalIndexLockAction::lock ||
              request.first_slot < kFirstReadMarkSlot) {
            return;
          }
          reader.hold = false;
          held.fetch_add(1, std::memory_order_relaxed);
          while (checkpointed.load(std::memory_order_acquire) < reader.round) std::this_thread::yield();
        });
    ASSERT_TRUE(reader.vfs->registered());
    reader.db = open_database(path, *reader.vfs);
    ASSERT_NE(reader.db, nullptr);
    ASSERT_EQ(row_count(reader.db.get()), 0);
  }

  // counts[r][n - 1]: what reader r read in round n.
  std::vector<std::vector<std::int64_t>> counts(kReaders, std::vector<std::int64_t>(kRounds, -2));
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      Reader& reader = readers[r];
      for (int n = 1; n <= kRounds; ++n) {
        while (committed.load(std::memory_order_acquire) < n) std::this_thread::yield();
        reader.round = n;
        reader.hold = true;
        counts[r][n - 1] = row_count(reader.db.get());
        if (reader.hold) {
          // Never held: release the checkpointer all the same; the test fails.
          reader.hold = false;
          ++reader.missed;
          held.fetch_add(1, std::memory_order_relaxed);
        }
        reads_done.fetch_add(1, std::memory_order_release);
      }
    });
  }

  for (int n = 1; n <= kRounds; ++n) {
    EXPECT_EQ(execute(checkpointer.get(), "INSERT INTO t VALUES (" + std::to_string(n) + ")"), SQLITE_OK)
        << sqlite3_errmsg(checkpointer.get());
    committed.store(n, std::memory_order_release);
    while (held.load(std::memory_order_relaxed) < kReaders * n) std::this_thread::yield();
    int log_frames = -1;
    int copied_frames = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(checkpointer.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                        &copied_frames),
              SQLITE_OK)
        << sqlite3_errmsg(checkpointer.get());
    EXPECT_EQ(copied_frames, log_frames);
    checkpointed.store(n, std::memory_order_release);
    while (reads_done.load(std::memory_order_acquire) < kReaders * n) std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();

  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(readers[r].missed, 0) << "reader " << r;
    for (int n = 1; n <= kRounds; ++n) EXPECT_EQ(counts[r][n - 1], n) << "reader " << r << ", round " << n;
    close_database(readers[r].db);
  }
  close_database(checkpointer);
}

}  // namespace
}  // namespace quorvel::capture
