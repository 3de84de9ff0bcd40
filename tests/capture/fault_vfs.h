// FaultVfs is a SQLite VFS that forwards to SQLite's default VFS and fails chosen
// calls countdown style: arm it for the Nth counted call, once or from then on, and
// sweep N. It is meant to sit under the capture VFS (as its parent), where it sees
// the calls the capture VFS forwards: opens, deletes, accesses and the inner files'
// locks, reads, writes, syncs and sizes. It can be narrowed to the files opened
// with chosen flags (for example only SQLite's TEMP database).
//
// Header-only test helper. Registered under its own name (never the default) while
// the object lives; use it from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "sqlite3.h"

namespace quorvel::capture::test {

class FaultVfs {
 public:
  explicit FaultVfs(std::string name) : name_(std::move(name)) {
    real_ = sqlite3_vfs_find(nullptr);
    std::memset(&vfs_, 0, sizeof(vfs_));
    vfs_.iVersion = 1;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultVfs::open;
    vfs_.xDelete = &FaultVfs::remove;
    vfs_.xAccess = &FaultVfs::access;
    vfs_.xFullPathname = [](sqlite3_vfs* vfs, const char* name, int size, char* out) {
      sqlite3_vfs* real = self(vfs)->real_;
      return real->xFullPathname(real, name, size, out);
    };
    vfs_.xRandomness = [](sqlite3_vfs* vfs, int size, char* out) {
      sqlite3_vfs* real = self(vfs)->real_;
      return real->xRandomness(real, size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* vfs, int micros) {
      sqlite3_vfs* real = self(vfs)->real_;
      return real->xSleep(real, micros);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs* vfs, double* now) {
      sqlite3_vfs* real = self(vfs)->real_;
      return real->xCurrentTime(real, now);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* vfs, int size, char* out) {
      sqlite3_vfs* real = self(vfs)->real_;
      return real->xGetLastError == nullptr ? 0 : real->xGetLastError(real, size, out);
    };
    sqlite3_vfs_register(&vfs_, 0);

    std::memset(&methods_, 0, sizeof(methods_));
    methods_.iVersion = 1;
    methods_.xClose = &FaultVfs::close;
    methods_.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
      return gate(f) ? SQLITE_IOERR_READ : inner(f)->pMethods->xRead(inner(f), buffer, amount, offset);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
      return gate(f, /*write=*/true) ? SQLITE_IOERR_WRITE
                                     : inner(f)->pMethods->xWrite(inner(f), buffer, amount, offset);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return gate(f) ? SQLITE_IOERR_TRUNCATE : inner(f)->pMethods->xTruncate(inner(f), size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      return gate(f) ? SQLITE_IOERR_FSYNC : inner(f)->pMethods->xSync(inner(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return gate(f) ? SQLITE_IOERR_FSTAT : inner(f)->pMethods->xFileSize(inner(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int level) {
      return gate(f) ? SQLITE_IOERR_LOCK : inner(f)->pMethods->xLock(inner(f), level);
    };
    methods_.xUnlock = [](sqlite3_file* f, int level) {
      return gate(f) ? SQLITE_IOERR_UNLOCK : inner(f)->pMethods->xUnlock(inner(f), level);
    };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return gate(f) ? SQLITE_IOERR_CHECKRESERVEDLOCK
                     : inner(f)->pMethods->xCheckReservedLock(inner(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* argument) {
      return inner(f)->pMethods->xFileControl(inner(f), op, argument);
    };
    methods_.xSectorSize = [](sqlite3_file* f) {
      return inner(f)->pMethods->xSectorSize(inner(f));
    };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
    };
  }
  ~FaultVfs() { sqlite3_vfs_unregister(&vfs_); }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  sqlite3_vfs* vfs() { return &vfs_; }

  // Fails the nth counted call from now (1-based); with `persistent` every later one too.
  void arm(std::uint64_t nth, bool persistent = false) {
    counted_ = 0;
    nth_ = nth;
    persistent_ = persistent;
    fired_ = false;
    armed_ = true;
  }
  void disarm() { armed_ = false; }
  // Counts and fails only the calls on files opened with one of `open_flags` (for
  // example SQLITE_OPEN_TEMP_DB): other files, deletes and accesses pass untouched.
  // 0, the default, counts every call. Set it before the files are opened.
  void only_files(int open_flags) { only_flags_ = open_flags; }
  // Counts and fails only writes (of the files `only_files` admits); every other
  // call passes untouched.
  void only_writes() { writes_only_ = true; }
  bool fired() const { return fired_; }
  std::uint64_t counted() const { return counted_; }

 private:
  struct File {
    sqlite3_file base;
    FaultVfs* owner;
    bool gated;  // the file's calls are counted
    // The real file follows.
  };

  static FaultVfs* self(sqlite3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }
  static sqlite3_file* inner(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1);
  }
  static bool gate(sqlite3_file* file, bool write = false) {
    File* wrapper = reinterpret_cast<File*>(file);
    return wrapper->gated && (write || !wrapper->owner->writes_only_) && wrapper->owner->should_fail();
  }

  bool should_fail() {
    ++counted_;
    if (!armed_) return false;
    if (counted_ == nth_ || (persistent_ && counted_ > nth_)) {
      fired_ = true;
      return true;
    }
    return false;
  }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    FaultVfs* me = self(vfs);
    file->pMethods = nullptr;
    const bool gated = me->only_flags_ == 0 || (flags & me->only_flags_) != 0;
    if (gated && !me->writes_only_ && me->should_fail()) return SQLITE_CANTOPEN;
    auto* wrapper = reinterpret_cast<File*>(file);
    wrapper->owner = me;
    wrapper->gated = gated;
    sqlite3_file* real_file = inner(file);
    std::memset(real_file, 0, static_cast<std::size_t>(me->real_->szOsFile));
    const int rc = me->real_->xOpen(me->real_, name, real_file, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    file->pMethods = &me->methods_;
    return SQLITE_OK;
  }
  static int close(sqlite3_file* file) {
    sqlite3_file* real_file = inner(file);
    return real_file->pMethods == nullptr ? SQLITE_OK : real_file->pMethods->xClose(real_file);
  }
  static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    FaultVfs* me = self(vfs);
    if (me->only_flags_ == 0 && !me->writes_only_ && me->should_fail()) return SQLITE_IOERR_DELETE;
    return me->real_->xDelete(me->real_, name, sync_dir);
  }
  static int access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    FaultVfs* me = self(vfs);
    if (me->only_flags_ == 0 && !me->writes_only_ && me->should_fail()) return SQLITE_IOERR_ACCESS;
    return me->real_->xAccess(me->real_, name, flags, out);
  }

  std::string name_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_;
  std::uint64_t counted_ = 0;
  std::uint64_t nth_ = 0;
  bool persistent_ = false;
  bool fired_ = false;
  bool armed_ = false;
  int only_flags_ = 0;
  bool writes_only_ = false;
};

}  // namespace quorvel::capture::test
