// The capture VFS: the per-connection SQLite VFS through which a captured connection
// reaches its capture. Every captured SQLite connection is opened on a VFS of its own,
// registered under a generated name ("quorvel_runtime-wal-<n>" or
// "quorvel_runtime-rollback-<n>"); the VFS serves the main database file and the
// profile's log file (the WAL, or the rollback journal) from the capture, keeps the
// WAL-index in process memory (never in a "-shm" file) and hands every other file and
// service to the parent VFS taken at registration (SQLite's default VFS unless the
// caller names another, e.g. a fault-injecting one in tests).
//
// A failed VFS callback never hands a runtime error to SQLite: SQLite sees
// SQLITE_IOERR (or SQLITE_BUSY for a refused WAL-index lock) and the FIRST runtime
// error of the statement waits in the registered VFS context (stored_error), often
// with the capture-fault flag, until the caller takes or clears it.
//
// Ownership: registration returns a handle (RegisteredWalVfs, RegisteredRollbackVfs)
// that owns the sqlite3_vfs record, the generated name and the context, which owns
// the capture. Releasing the handle unregisters the VFS; if unregistration fails the
// record, name and context are left allocated for the rest of the process, because
// SQLite may still reach them. Never release a handle while a SQLite connection on
// the VFS is still open.
//
// Threads: registration, unregistration, every operation on a handle and every VFS
// callback run on the thread that registered the VFS (the connection's owner thread).
// Callbacks entered on any other thread fail without touching the context. Only the
// name counters and the WAL-index coordinator are shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "capture/capture_bracket.h"
#include "capture/sparse_binding.h"
#include "capture/wal_index_coordinator.h"
#include "sqlite3.h"

namespace quorvel::capture {

class WalCapture;       // capture/wal_capture.h
class RollbackCapture;  // capture/rollback_capture.h

enum class CaptureVfsProfile : std::uint8_t { wal, rollback };

// What a file opened through the capture VFS is.
enum class CaptureFileKind : std::uint32_t {
  passthrough = 0,  // temporary files, statement journals and the like
  main = 1,         // the main database file
  log = 2,          // the WAL (WAL profile) or the main rollback journal (rollback profile)
};

// The WAL-index of a rollback-profile connection: its own regions and a lock mask,
// shared with no other connection, so locks are never refused.
class LocalWalIndex {
 public:
  // Same region rules as the shared coordinator, without participants.
  base::Result<void*> map_region(std::uint32_t index, std::uint32_t size, bool extend);
  // Sets (lock) or clears (unlock) the request's bits of the lock mask.
  void lock(const WalIndexLockRequest& request);
  // Frees every region and zeroes the lock mask.
  void release();
  std::size_t region_count() const { return regions_.size(); }
  std::uint16_t lock_mask() const { return lock_mask_; }

 private:
  struct FreeBlock {
    void operator()(void* block) const;
  };
  struct Region {
    std::unique_ptr<void, FreeBlock> block;
    std::uint32_t size = 0;
  };
  std::vector<Region> regions_;  // local_regions
  std::uint16_t lock_mask_ = 0;
};

// The registered VFS context: what every file of one registered VFS reaches, and
// where a failed callback leaves its error. The profile contexts below implement the
// capture side of the file traffic; tests may implement it with a fake.
class CaptureVfsContext {
 public:
  explicit CaptureVfsContext(CaptureVfsProfile profile) : profile_(profile) {}
  virtual ~CaptureVfsContext();
  CaptureVfsContext(const CaptureVfsContext&) = delete;
  CaptureVfsContext& operator=(const CaptureVfsContext&) = delete;

  CaptureVfsProfile profile() const { return profile_; }
  // The main database path as the parent VFS's xFullPathname resolved it, and the
  // log ("-wal" or "-journal") and "-shm" paths beside it.
  const std::string& main_path() const { return main_path_; }
  const std::string& log_path() const { return log_path_; }
  const std::string& shm_path() const { return shm_path_; }
  std::thread::id owner_thread() const { return owner_thread_; }
  sqlite3_vfs* parent_vfs() const { return parent_vfs_; }

  // The first error a failed callback recorded since the last take or clear.
  const std::optional<base::RuntimeError>& stored_error() const { return stored_error_; }
  bool capture_fault() const { return capture_fault_; }
  // Moves the stored error out and clears the capture-fault flag.
  std::optional<base::RuntimeError> take_capture_error();
  // Drops the stored error and clears the capture-fault flag.
  void clear_capture_error();
  // An error is stored and the capture-fault flag is clear.
  bool has_unreported_error() const { return stored_error_.has_value() && !capture_fault_; }
  // record_vfs_failure: marks the open bracket rollback-only (a refusal is dropped),
  // sets the capture-fault flag when asked, and keeps the error only when none is
  // stored yet.
  void record_failure(base::RuntimeError error, bool capture_fault);

  // The capture as the bracket interface statements drive.
  virtual CaptureBracket& bracket() = 0;
  // The capture's rollback-only state.
  virtual bool capture_rollback_only() = 0;
  // The capture serves an exact-revision session: the main file opens read-only.
  virtual bool exact_revision() = 0;

  // Statement prefetch of a sparse capture: whether a prefetch runtime is bound,
  // handing it a starting statement (dropped without one), and the statement end
  // told to the sparse reader (nothing without one).
  virtual bool prefetch_available() = 0;
  virtual base::Result<> submit_statement_prefetch(PrefetchStatement statement) = 0;
  virtual base::Result<> notify_sparse_reader(bool statement_wrote) = 0;

  // File traffic of the main file and the log; reads return exactly `length` bytes.
  virtual base::Result<base::Bytes> main_read(std::uint64_t offset, std::uint64_t length) = 0;
  // A main-file read straight into SQLite's buffer: true once `out` is filled, false
  // when the capture answered with another length. By default main_read and a copy;
  // a profile that can fill the buffer itself saves that copy.
  virtual base::Result<bool> main_read_into(std::uint64_t offset, std::span<std::uint8_t> out);
  virtual base::Result<> main_write(std::uint64_t offset, base::ByteView bytes) = 0;
  virtual base::Result<> main_truncate(std::uint64_t size) = 0;
  virtual base::Result<std::uint64_t> main_size() = 0;
  virtual base::Result<> main_sync() = 0;
  virtual base::Result<base::Bytes> log_read(std::uint64_t offset, std::uint64_t length) = 0;
  virtual base::Result<> log_write(std::uint64_t offset, base::ByteView bytes) = 0;
  virtual base::Result<> log_truncate(std::uint64_t size) = 0;
  virtual base::Result<std::uint64_t> log_size() = 0;
  virtual base::Result<> log_sync() = 0;
  // xAccess of the log path: the captured log holds bytes.
  virtual base::Result<bool> log_exists() = 0;
  // xDelete of the log path, before the delete is forwarded to the parent VFS.
  virtual base::Result<> log_delete() = 0;

  // The WAL-index of the main file; `file` identifies the main file of one connection.
  virtual base::Result<void*> shm_map(const void* file, std::uint32_t region,
                                      std::uint32_t size, bool extend) = 0;
  virtual base::Result<WalIndexLockOutcome> shm_lock(const void* file,
                                                     const WalIndexLockRequest& request) = 0;
  // xShmUnmap, and the close of the main file when release_main_on_close() is true.
  virtual base::Result<> shm_release_file(const void* file) = 0;
  // xDelete of the shm path (and of the WAL path, WAL profile).
  virtual base::Result<> shm_release_regions() = 0;
  virtual base::Result<std::size_t> shm_region_count() = 0;
  // The main file's close releases the file from the WAL-index.
  virtual bool release_main_on_close() const = 0;

  // Unregistration clean-up after SQLite forgot the VFS: WAL-index regions first
  // (an error there leaves the capture open), then the capture's close.
  virtual base::Result<> release_wal_index_on_unregister() = 0;
  virtual base::Result<> close_capture() = 0;

 private:
  friend struct CaptureVfsRegistrar;

  CaptureVfsProfile profile_;
  std::string main_path_;
  std::string log_path_;
  std::string shm_path_;
  std::optional<base::RuntimeError> stored_error_;
  std::thread::id owner_thread_;
  sqlite3_vfs* parent_vfs_ = nullptr;
  bool capture_fault_ = false;
};

// The registered VFS context of the WAL profile.
class WalVfsContext final : public CaptureVfsContext {
 public:
  WalVfsContext(std::unique_ptr<WalCapture> capture,
                std::shared_ptr<WalIndexCoordinator> coordinator);
  ~WalVfsContext() override;

  WalCapture& capture() { return *capture_; }
  WalIndexCoordinator& coordinator() { return *coordinator_; }

  CaptureBracket& bracket() override;
  bool capture_rollback_only() override;
  bool exact_revision() override;
  bool prefetch_available() override;
  base::Result<> submit_statement_prefetch(PrefetchStatement statement) override;
  base::Result<> notify_sparse_reader(bool statement_wrote) override;
  base::Result<base::Bytes> main_read(std::uint64_t offset, std::uint64_t length) override;
  base::Result<bool> main_read_into(std::uint64_t offset, std::span<std::uint8_t> out) override;
  base::Result<> main_write(std::uint64_t offset, base::ByteView bytes) override;
  base::Result<> main_truncate(std::uint64_t size) override;
  base::Result<std::uint64_t> main_size() override;
  base::Result<> main_sync() override;
  base::Result<base::Bytes> log_read(std::uint64_t offset, std::uint64_t length) override;
  base::Result<> log_write(std::uint64_t offset, base::ByteView bytes) override;
  base::Result<> log_truncate(std::uint64_t size) override;
  base::Result<std::uint64_t> log_size() override;
  base::Result<> log_sync() override;
  base::Result<bool> log_exists() override;
  base::Result<> log_delete() override;
  base::Result<void*> shm_map(const void* file, std::uint32_t region, std::uint32_t size,
                              bool extend) override;
  base::Result<WalIndexLockOutcome> shm_lock(const void* file,
                                             const WalIndexLockRequest& request) override;
  base::Result<> shm_release_file(const void* file) override;
  base::Result<> shm_release_regions() override;
  base::Result<std::size_t> shm_region_count() override;
  bool release_main_on_close() const override { return true; }
  base::Result<> release_wal_index_on_unregister() override;
  base::Result<> close_capture() override;

 private:
  std::unique_ptr<WalCapture> capture_;
  std::shared_ptr<WalIndexCoordinator> coordinator_;
};

// The registered VFS context of the rollback profile; its WAL-index is local.
class RollbackVfsContext final : public CaptureVfsContext {
 public:
  explicit RollbackVfsContext(std::unique_ptr<RollbackCapture> capture);
  ~RollbackVfsContext() override;

  RollbackCapture& capture() { return *capture_; }
  const LocalWalIndex& local_wal_index() const { return local_index_; }

  CaptureBracket& bracket() override;
  bool capture_rollback_only() override;
  bool exact_revision() override;
  bool prefetch_available() override;
  base::Result<> submit_statement_prefetch(PrefetchStatement statement) override;
  base::Result<> notify_sparse_reader(bool statement_wrote) override;
  base::Result<base::Bytes> main_read(std::uint64_t offset, std::uint64_t length) override;
  base::Result<> main_write(std::uint64_t offset, base::ByteView bytes) override;
  base::Result<> main_truncate(std::uint64_t size) override;
  base::Result<std::uint64_t> main_size() override;
  base::Result<> main_sync() override;
  base::Result<base::Bytes> log_read(std::uint64_t offset, std::uint64_t length) override;
  base::Result<> log_write(std::uint64_t offset, base::ByteView bytes) override;
  base::Result<> log_truncate(std::uint64_t size) override;
  base::Result<std::uint64_t> log_size() override;
  base::Result<> log_sync() override;
  base::Result<bool> log_exists() override;
  base::Result<> log_delete() override;
  base::Result<void*> shm_map(const void* file, std::uint32_t region, std::uint32_t size,
                              bool extend) override;
  base::Result<WalIndexLockOutcome> shm_lock(const void* file,
                                             const WalIndexLockRequest& request) override;
  base::Result<> shm_release_file(const void* file) override;
  base::Result<> shm_release_regions() override;
  base::Result<std::size_t> shm_region_count() override;
  bool release_main_on_close() const override { return false; }
  base::Result<> release_wal_index_on_unregister() override;
  base::Result<> close_capture() override;

 private:
  std::unique_ptr<RollbackCapture> capture_;
  LocalWalIndex local_index_;
};

// A registered capture VFS of either profile. Movable; releasing it unregisters.
class RegisteredCaptureVfs {
 public:
  RegisteredCaptureVfs();
  RegisteredCaptureVfs(RegisteredCaptureVfs&&) noexcept;
  RegisteredCaptureVfs& operator=(RegisteredCaptureVfs&&) noexcept;
  ~RegisteredCaptureVfs();

  // The generated VFS name to open SQLite with.
  const std::string& name() const;
  CaptureVfsContext& context();
  bool unregistered() const;
  // The sqlite3_vfs record while registered (null after unregistration).
  const sqlite3_vfs* vfs() const;

  struct State;

 private:
  friend struct CaptureVfsRegistrar;
  explicit RegisteredCaptureVfs(std::unique_ptr<State> state);
  void release() noexcept;
  std::unique_ptr<State> state_;
};

// Registers `context` under the next generated name of its profile, on this thread,
// over `parent` (null: SQLite's default VFS at this moment). Never becomes SQLite's
// default VFS. On failure the context (and its capture) is released.
base::Result<RegisteredCaptureVfs> register_capture_vfs(std::unique_ptr<CaptureVfsContext> context,
                                                        std::string_view database_name,
                                                        sqlite3_vfs* parent = nullptr);
// Unregisters (when still registered), releases the WAL-index regions, then closes
// the capture. A retry after a failed clean-up still runs the clean-up; a capture
// already closed reports success at once.
base::Result<> unregister_capture_vfs(RegisteredCaptureVfs& handle);

// The typed handles the attachment keeps.
class RegisteredWalVfs {
 public:
  explicit RegisteredWalVfs(RegisteredCaptureVfs vfs);
  const std::string& name() const { return vfs_.name(); }
  WalVfsContext& context() { return static_cast<WalVfsContext&>(vfs_.context()); }
  bool unregistered() const { return vfs_.unregistered(); }
  RegisteredCaptureVfs& generic() { return vfs_; }

 private:
  RegisteredCaptureVfs vfs_;
};

class RegisteredRollbackVfs {
 public:
  explicit RegisteredRollbackVfs(RegisteredCaptureVfs vfs);
  const std::string& name() const { return vfs_.name(); }
  RollbackVfsContext& context() { return static_cast<RollbackVfsContext&>(vfs_.context()); }
  bool unregistered() const { return vfs_.unregistered(); }
  RegisteredCaptureVfs& generic() { return vfs_; }

 private:
  RegisteredCaptureVfs vfs_;
};

// Registration of each profile: the capture and the coordinator reference move into
// the context; on failure both are released. `parent` as for register_capture_vfs.
base::Result<RegisteredWalVfs> register_wal_vfs(std::unique_ptr<WalCapture> capture,
                                                std::string_view database_name,
                                                std::shared_ptr<WalIndexCoordinator> coordinator,
                                                sqlite3_vfs* parent = nullptr);
base::Result<RegisteredRollbackVfs> register_rollback_vfs(std::unique_ptr<RollbackCapture> capture,
                                                          std::string_view database_name,
                                                          sqlite3_vfs* parent = nullptr);
base::Result<> unregister_wal_vfs(RegisteredWalVfs& handle);
base::Result<> unregister_rollback_vfs(RegisteredRollbackVfs& handle);

// Operations of a registered VFS (owner thread only).
inline WalCapture& wal_vfs_context(RegisteredWalVfs& vfs) { return vfs.context().capture(); }
inline const CaptureBracket& wal_vfs_capture(RegisteredWalVfs& vfs) { return vfs.context().bracket(); }
inline CaptureBracket& wal_vfs_capture_mut(RegisteredWalVfs& vfs) { return vfs.context().bracket(); }
inline std::optional<base::RuntimeError> wal_vfs_take_capture_error(RegisteredWalVfs& vfs) {
  return vfs.context().take_capture_error();
}
inline void wal_vfs_clear_capture_error(RegisteredWalVfs& vfs) { vfs.context().clear_capture_error(); }
inline bool wal_vfs_has_unreported_error(RegisteredWalVfs& vfs) {
  return vfs.context().has_unreported_error();
}
inline bool wal_vfs_capture_rollback_only(RegisteredWalVfs& vfs) {
  return vfs.context().capture_rollback_only();
}

inline RollbackCapture& rollback_vfs_context(RegisteredRollbackVfs& vfs) {
  return vfs.context().capture();
}
inline const CaptureBracket& rollback_vfs_capture(RegisteredRollbackVfs& vfs) {
  return vfs.context().bracket();
}
inline CaptureBracket& rollback_vfs_capture_mut(RegisteredRollbackVfs& vfs) {
  return vfs.context().bracket();
}
inline std::optional<base::RuntimeError> rollback_vfs_take_capture_error(RegisteredRollbackVfs& vfs) {
  return vfs.context().take_capture_error();
}
inline void rollback_vfs_clear_capture_error(RegisteredRollbackVfs& vfs) {
  vfs.context().clear_capture_error();
}
inline bool rollback_vfs_has_unreported_error(RegisteredRollbackVfs& vfs) {
  return vfs.context().has_unreported_error();
}
inline bool rollback_vfs_capture_rollback_only(RegisteredRollbackVfs& vfs) {
  return vfs.context().capture_rollback_only();
}

// The file object SQLite allocates for each file the capture VFS opens.
struct CaptureVfsFile {
  sqlite3_file base;                // pMethods: the profile's table while open, else null
  sqlite3_file* inner = nullptr;    // the parent VFS's file, sqlite3_malloc64'd
  CaptureVfsContext* context = nullptr;
  CaptureFileKind kind = CaptureFileKind::passthrough;
};

// The sqlite3_vfs methods and the file-method tables (capture_vfs_files.cpp).
const sqlite3_io_methods* capture_vfs_io_methods(CaptureVfsProfile profile);
void capture_vfs_fill_methods(sqlite3_vfs& vfs);

}  // namespace quorvel::capture
