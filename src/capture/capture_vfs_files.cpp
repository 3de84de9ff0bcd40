// The capture VFS's methods: the twelve sqlite3_vfs methods and the version-2
// sqlite3_io_methods table of both profiles.
//
// Every file is also opened on the parent VFS (the "inner" file). For the main file
// and the log the inner file only takes the locking calls and xFileControl; content,
// size and syncs come from the capture. Every other file passes through unchanged.
// The tables have no xFetch/xUnfetch, so SQLite never memory-maps these files, and the
// WAL-index is served by the context (never a "-shm" file).
//
// Each callback: checks its pointers, refuses any thread but the owner's (failure
// value, nothing stored), runs the work with every exception caught (a failed
// allocation becomes out-of-memory, see run_guarded), and turns a runtime error into
// SQLITE_IOERR with the error left in the context.
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <thread>

#include "base/mutex.h"
#include "base/sync_point.h"
#include "capture/capture_vfs.h"

namespace quorvel::capture {

using base::ErrorKind;

namespace {

CaptureVfsFile* as_capture_file(sqlite3_file* file) {
  return reinterpret_cast<CaptureVfsFile*>(file);
}

CaptureVfsContext* context_of(sqlite3_vfs* vfs) {
  return vfs == nullptr ? nullptr : static_cast<CaptureVfsContext*>(vfs->pAppData);
}

bool on_owner_thread(const CaptureVfsContext& context) {
  return std::this_thread::get_id() == context.owner_thread();
}

// The context of a usable file on the owner thread, else null.
CaptureVfsContext* guarded_context(sqlite3_file* file) {
  if (file == nullptr) return nullptr;
  CaptureVfsContext* context = as_capture_file(file)->context;
  if (context == nullptr || !on_owner_thread(*context)) return nullptr;
  return context;
}

CaptureVfsContext* guarded_context(sqlite3_vfs* vfs) {
  CaptureVfsContext* context = context_of(vfs);
  if (context == nullptr || !on_owner_thread(*context)) return nullptr;
  return context;
}

// Whether a failed capture operation is a capture fault, which marks the
// connection's context as one replay cannot reproduce. Two failures are not: the
// write capacity running out, and a failed allocation that the operation answered
// as the runtime's out-of-memory error (a local commit refused while it was being
// prepared, say). Both leave the capture and the branch as they were, or with
// changes the bracket's undo covers, so the statement's transaction rolls back
// cleanly and the connection records nothing, as for a std::bad_alloc caught in
// run_guarded below.
bool fault_unless_capacity(const base::RuntimeError& error) {
  if (error.kind == ErrorKind::WriteCapacityExceeded) return false;
  return !(error.kind == ErrorKind::InternalFailure && error.message == base::kOutOfMemoryMessage);
}

int record(CaptureVfsContext& context, base::RuntimeError error, bool capture_fault) {
  context.record_failure(std::move(error), capture_fault);
  return SQLITE_IOERR;
}

// A WAL-index call's error: the coordinator answers a failed allocation with the
// out-of-memory error and stays as it was, so that is the statement's out-of-memory
// failure (SQLITE_IOERR_NOMEM, no capture fault), as run_guarded answers a
// std::bad_alloc; anything else is recorded as for the other file methods.
int record_wal_index_error(CaptureVfsContext& context, base::RuntimeError error) {
  if (error.kind == ErrorKind::InternalFailure && error.message == base::kOutOfMemoryMessage) {
    record(context, std::move(error), false);
    return SQLITE_IOERR_NOMEM;
  }
  const bool fault = fault_unless_capacity(error);
  return record(context, std::move(error), fault);
}

int record_new(CaptureVfsContext& context, ErrorKind kind, const char* message) {
  return record(context, base::make_error(kind, message), true);
}

// Runs `body`; no exception ever crosses into SQLite.
//
// A failed allocation (std::bad_alloc) is the statement's out-of-memory failure, not
// a broken invariant: every capture operation a callback runs leaves the capture as
// it was, or with changes the bracket's undo covers, when an allocation fails (the
// WAL buffer grows into a side list, undo spans are saved before the bytes change,
// a local commit's bookkeeping after the branch took it does not allocate, and a
// branch job that throws past its prepared part is answered as a panic before it
// reaches here). So the error is recorded without the capture-fault flag, the
// bracket is marked rollback-only as for any failed callback, and SQLite gets its
// own out-of-memory code: SQLITE_IOERR_NOMEM from a file method (an I/O error to the
// pager, which rolls its transaction back, reported by the statement as
// SQLITE_NOMEM) and SQLITE_NOMEM from xOpen (what SQLite expects when a file could
// not be opened for want of memory).
//
// Anything else thrown is a panic: internal failure "SQLite VFS callback panicked"
// with the capture-fault flag, answered with SQLITE_IOERR.
template <class Body>
int run_guarded(CaptureVfsContext& context, Body&& body,
                int out_of_memory_code = SQLITE_IOERR_NOMEM) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
  } catch (...) {
    try {
      context.record_failure(
          base::make_error(ErrorKind::InternalFailure, "SQLite VFS callback panicked"), true);
    } catch (...) {
    }
    return SQLITE_IOERR;
  }
  // Recorded outside the handler, once the exception is gone. When even the error
  // cannot be built, the bracket is still marked rollback-only and SQLite's code
  // alone says what happened.
  try {
    context.record_failure(base::out_of_memory_error(), false);
  } catch (...) {
    try {
      (void)context.bracket().mark_rollback_only();
    } catch (...) {
    }
  }
  return out_of_memory_code;
}

// The parent VFS's file method of the same name, or SQLITE_IOERR without one.
#define QV_INNER_CALL(file, method, ...)                                          \
  ((file)->inner != nullptr && (file)->inner->pMethods != nullptr &&             \
           (file)->inner->pMethods->method != nullptr                            \
       ? (file)->inner->pMethods->method((file)->inner __VA_OPT__(, ) __VA_ARGS__) \
       : SQLITE_IOERR)

// ---------------------------------------------------------------------------------
// File methods

int file_close(sqlite3_file* handle) noexcept {
  if (handle == nullptr) return SQLITE_IOERR;
  CaptureVfsFile* file = as_capture_file(handle);
  if (file->inner == nullptr) return SQLITE_OK;
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  return run_guarded(*context, [&] {
    const int closed = QV_INNER_CALL(file, xClose);
    int released = SQLITE_OK;
    if (file->kind == CaptureFileKind::main && context->release_main_on_close()) {
      auto result = context->shm_release_file(file);
      if (!result) {
        const bool fault = fault_unless_capacity(result.error());
        released = record(*context, std::move(result).error(), fault);
      }
    }
    sqlite3_free(file->inner);
    file->inner = nullptr;
    file->base.pMethods = nullptr;
    return closed != SQLITE_OK ? closed : released;
  });
}

int file_read(sqlite3_file* handle, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  CaptureVfsFile* file = as_capture_file(handle);
  return run_guarded(*context, [&] {
    if (file->kind == CaptureFileKind::passthrough) {
      return QV_INNER_CALL(file, xRead, buffer, amount, offset);
    }
    if (amount < 0 || offset < 0 || (buffer == nullptr && amount != 0)) {
      return record_new(*context, ErrorKind::ContractViolation, "SQLite issued an invalid file read");
    }
    const auto start = static_cast<std::uint64_t>(offset);
    const auto length = static_cast<std::uint64_t>(amount);
    if (file->kind == CaptureFileKind::main) {
      // Straight into SQLite's buffer: a page read copies once.
      auto read = context->main_read_into(start, {static_cast<std::uint8_t*>(buffer), length});
      if (!read) return record(*context, std::move(read).error(), false);
      if (!*read) {
        return record_new(*context, ErrorKind::InternalFailure, "capture returned the wrong read length");
      }
      return SQLITE_OK;
    }
    auto bytes = context->log_read(start, length);
    if (!bytes) return record(*context, std::move(bytes).error(), false);
    if (bytes->size() != length) {
      return record_new(*context, ErrorKind::InternalFailure,
                        "capture returned the wrong read length");
    }
    if (length != 0) std::memcpy(buffer, bytes->data(), length);
    return SQLITE_OK;
  });
}

int file_write(sqlite3_file* handle, const void* buffer, int amount, sqlite3_int64 offset) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  CaptureVfsFile* file = as_capture_file(handle);
  return run_guarded(*context, [&] {
    if (file->kind == CaptureFileKind::passthrough) {
      return QV_INNER_CALL(file, xWrite, buffer, amount, offset);
    }
    if (amount < 0 || offset < 0 || (buffer == nullptr && amount != 0)) {
      return record_new(*context, ErrorKind::ContractViolation, "SQLite issued an invalid file write");
    }
    const base::ByteView bytes(static_cast<const std::uint8_t*>(buffer),
                               static_cast<std::size_t>(amount));
    const auto start = static_cast<std::uint64_t>(offset);
    auto written = file->kind == CaptureFileKind::main ? context->main_write(start, bytes)
                                                       : context->log_write(start, bytes);
    if (!written) {
      const bool fault = fault_unless_capacity(written.error());
      return record(*context, std::move(written).error(), fault);
    }
    return SQLITE_OK;
  });
}

int file_truncate(sqlite3_file* handle, sqlite3_int64 size) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  CaptureVfsFile* file = as_capture_file(handle);
  return run_guarded(*context, [&] {
    if (file->kind == CaptureFileKind::passthrough) return QV_INNER_CALL(file, xTruncate, size);
    if (size < 0) {
      return record_new(*context, ErrorKind::ContractViolation,
                        "SQLite issued a negative file truncate");
    }
    const auto target = static_cast<std::uint64_t>(size);
    auto truncated = file->kind == CaptureFileKind::main ? context->main_truncate(target)
                                                         : context->log_truncate(target);
    if (!truncated) {
      const bool fault = fault_unless_capacity(truncated.error());
      return record(*context, std::move(truncated).error(), fault);
    }
    return SQLITE_OK;
  });
}

int file_sync(sqlite3_file* handle, int flags) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  CaptureVfsFile* file = as_capture_file(handle);
  return run_guarded(*context, [&] {
    if (file->kind == CaptureFileKind::passthrough) return QV_INNER_CALL(file, xSync, flags);
    auto synced = file->kind == CaptureFileKind::main ? context->main_sync() : context->log_sync();
    if (!synced) {
      const bool fault = fault_unless_capacity(synced.error());
      return record(*context, std::move(synced).error(), fault);
    }
    return SQLITE_OK;
  });
}

int file_size(sqlite3_file* handle, sqlite3_int64* size) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  CaptureVfsFile* file = as_capture_file(handle);
  return run_guarded(*context, [&] {
    if (file->kind == CaptureFileKind::passthrough) return QV_INNER_CALL(file, xFileSize, size);
    if (size == nullptr) return SQLITE_IOERR;
    const bool main = file->kind == CaptureFileKind::main;
    auto bytes = main ? context->main_size() : context->log_size();
    if (!bytes) {
      // The rollback journal's size belongs to the bracket's traffic; the main file's
      // and the WAL's sizes are plain reads.
      const bool fault = !main && context->profile() == CaptureVfsProfile::rollback &&
                         fault_unless_capacity(bytes.error());
      return record(*context, std::move(bytes).error(), fault);
    }
    if (*bytes > static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) {
      return record_new(*context, ErrorKind::ContractViolation, "SQLite file size exceeds int64");
    }
    *size = static_cast<sqlite3_int64>(*bytes);
    return SQLITE_OK;
  });
}

int file_lock(sqlite3_file* handle, int level) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  return run_guarded(*context, [&] { return QV_INNER_CALL(as_capture_file(handle), xLock, level); });
}

int file_unlock(sqlite3_file* handle, int level) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  return run_guarded(*context,
                     [&] { return QV_INNER_CALL(as_capture_file(handle), xUnlock, level); });
}

int file_check_reserved_lock(sqlite3_file* handle, int* reserved) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  return run_guarded(*context, [&] {
    return QV_INNER_CALL(as_capture_file(handle), xCheckReservedLock, reserved);
  });
}

int file_control(sqlite3_file* handle, int op, void* argument) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  return run_guarded(*context, [&] {
    return QV_INNER_CALL(as_capture_file(handle), xFileControl, op, argument);
  });
}

int file_sector_size(sqlite3_file* handle) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return 0;
  CaptureVfsFile* file = as_capture_file(handle);
  if (file->kind != CaptureFileKind::passthrough) return 4096;
  if (file->inner == nullptr || file->inner->pMethods == nullptr ||
      file->inner->pMethods->xSectorSize == nullptr) {
    return 4096;
  }
  return file->inner->pMethods->xSectorSize(file->inner);
}

int file_device_characteristics(sqlite3_file* handle) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return 0;
  CaptureVfsFile* file = as_capture_file(handle);
  if (file->kind != CaptureFileKind::passthrough) return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
  if (file->inner == nullptr || file->inner->pMethods == nullptr ||
      file->inner->pMethods->xDeviceCharacteristics == nullptr) {
    return 0;
  }
  return file->inner->pMethods->xDeviceCharacteristics(file->inner);
}

int file_shm_map(sqlite3_file* handle, int region, int size, int extend,
                 void volatile** address) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  CaptureVfsFile* file = as_capture_file(handle);
  if (address == nullptr || file->kind != CaptureFileKind::main) return SQLITE_IOERR;
  *address = nullptr;
  return run_guarded(*context, [&] {
    auto checked = check_wal_index_region_request(region, size);
    if (!checked) return record(*context, std::move(checked).error(), true);
    auto mapped = context->shm_map(file, static_cast<std::uint32_t>(region),
                                   static_cast<std::uint32_t>(size), extend != 0);
    if (!mapped) return record_wal_index_error(*context, std::move(mapped).error());
    *address = *mapped;
    return SQLITE_OK;
  });
}

int file_shm_lock(sqlite3_file* handle, int offset, int count, int flags) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  CaptureVfsFile* file = as_capture_file(handle);
  if (file->kind != CaptureFileKind::main) return SQLITE_IOERR;
  return run_guarded(*context, [&] {
    auto request = check_wal_index_lock_request(offset, count, flags);
    if (!request) return record(*context, std::move(request).error(), true);
    if (!request->has_value()) return SQLITE_IOERR;
    auto outcome = context->shm_lock(file, **request);
    if (!outcome) return record_wal_index_error(*context, std::move(outcome).error());
    return *outcome == WalIndexLockOutcome::busy ? SQLITE_BUSY : SQLITE_OK;
  });
}

void file_shm_barrier(sqlite3_file* handle) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return;
  if (as_capture_file(handle)->kind == CaptureFileKind::main) wal_index_barrier();
}

int file_shm_unmap(sqlite3_file* handle, int /*delete_flag*/) noexcept {
  CaptureVfsContext* context = guarded_context(handle);
  if (context == nullptr) return SQLITE_IOERR;
  CaptureVfsFile* file = as_capture_file(handle);
  if (file->kind != CaptureFileKind::main) return SQLITE_IOERR;
  return run_guarded(*context, [&] {
    auto released = context->shm_release_file(file);
    if (!released) {
      const bool fault = fault_unless_capacity(released.error());
      return record(*context, std::move(released).error(), fault);
    }
    return SQLITE_OK;
  });
}

sqlite3_io_methods make_io_methods() {
  sqlite3_io_methods methods{};
  methods.iVersion = 2;
  methods.xClose = file_close;
  methods.xRead = file_read;
  methods.xWrite = file_write;
  methods.xTruncate = file_truncate;
  methods.xSync = file_sync;
  methods.xFileSize = file_size;
  methods.xLock = file_lock;
  methods.xUnlock = file_unlock;
  methods.xCheckReservedLock = file_check_reserved_lock;
  methods.xFileControl = file_control;
  methods.xSectorSize = file_sector_size;
  methods.xDeviceCharacteristics = file_device_characteristics;
  methods.xShmMap = file_shm_map;
  methods.xShmLock = file_shm_lock;
  methods.xShmBarrier = file_shm_barrier;
  methods.xShmUnmap = file_shm_unmap;
  methods.xFetch = nullptr;
  methods.xUnfetch = nullptr;
  return methods;
}

// One table per profile, so a file's table also tells its profile apart.
const sqlite3_io_methods kWalMethods = make_io_methods();
const sqlite3_io_methods kRollbackMethods = make_io_methods();

// ---------------------------------------------------------------------------------
// VFS methods

bool same_path(const char* name, const std::string& path) {
  return name != nullptr && std::strcmp(name, path.c_str()) == 0 &&
         std::strlen(name) == path.size();
}

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* handle, int flags,
             int* out_flags) noexcept {
  if (handle == nullptr) return SQLITE_CANTOPEN;
  handle->pMethods = nullptr;
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  const auto open_file = [&] {
    const bool wal = context->profile() == CaptureVfsProfile::wal;
    if (wal && (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) {
      return record_new(*context, ErrorKind::ContractViolation,
                        "rollback journal opened under the WAL capture profile");
    }
    if (!wal && (flags & SQLITE_OPEN_WAL) != 0) {
      return record_new(*context, ErrorKind::ContractViolation,
                        "WAL opened under the rollback capture profile");
    }
    // Asked before the parent opens anything, so nothing is left open when it fails.
    const bool read_only_main =
        (flags & SQLITE_OPEN_MAIN_DB) != 0 && out_flags != nullptr && context->exact_revision();
    sqlite3_vfs* parent = context->parent_vfs();
    auto* inner = static_cast<sqlite3_file*>(
        sqlite3_malloc64(static_cast<sqlite3_uint64>(parent->szOsFile)));
    if (inner == nullptr) return SQLITE_IOERR;
    std::memset(inner, 0, static_cast<std::size_t>(parent->szOsFile));
    const int opened = parent->xOpen == nullptr
                           ? SQLITE_CANTOPEN
                           : parent->xOpen(parent, name, inner, flags, out_flags);
    if (opened != SQLITE_OK) {
      sqlite3_free(inner);
      return opened;
    }
    if (inner->pMethods == nullptr) {
      sqlite3_free(inner);
      return record_new(*context, ErrorKind::InternalFailure,
                        "default SQLite VFS opened a file without methods");
    }
    CaptureFileKind kind = CaptureFileKind::passthrough;
    const int log_flag = wal ? SQLITE_OPEN_WAL : SQLITE_OPEN_MAIN_JOURNAL;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
      kind = CaptureFileKind::main;
    } else if ((flags & log_flag) != 0) {
      kind = CaptureFileKind::log;
    }
    if (read_only_main) *out_flags = (*out_flags & ~7) | SQLITE_OPEN_READONLY;
    CaptureVfsFile* file = as_capture_file(handle);
    file->inner = inner;
    file->context = context;
    file->kind = kind;
    file->base.pMethods = wal ? &kWalMethods : &kRollbackMethods;
    return SQLITE_OK;
  };
  return run_guarded(*context, open_file, SQLITE_NOMEM);
}

int forward_delete(CaptureVfsContext& context, const char* name, int sync_dir) {
  sqlite3_vfs* parent = context.parent_vfs();
  return parent->xDelete == nullptr ? SQLITE_IOERR : parent->xDelete(parent, name, sync_dir);
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  return run_guarded(*context, [&] {
    if (same_path(name, context->main_path())) {
      return record_new(*context, ErrorKind::ContractViolation,
                        "SQLite attempted to delete the managed main database");
    }
    if (same_path(name, context->log_path())) {
      auto deleted = context->log_delete();
      if (!deleted) {
        const bool fault = fault_unless_capacity(deleted.error());
        return record(*context, std::move(deleted).error(), fault);
      }
    } else if (same_path(name, context->shm_path())) {
      auto released = context->shm_release_regions();
      if (!released) {
        const bool fault = fault_unless_capacity(released.error());
        return record(*context, std::move(released).error(), fault);
      }
    }
    return forward_delete(*context, name, sync_dir);
  });
}

int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  return run_guarded(*context, [&] {
    const bool main = same_path(name, context->main_path());
    const bool log = same_path(name, context->log_path());
    const bool shm = same_path(name, context->shm_path());
    if (!main && !log && !shm) {
      sqlite3_vfs* parent = context->parent_vfs();
      return parent->xAccess == nullptr ? SQLITE_IOERR
                                        : parent->xAccess(parent, name, flags, result);
    }
    if (result == nullptr) return SQLITE_IOERR;
    if (main) {
      *result = 1;
      return SQLITE_OK;
    }
    if (log) {
      auto exists = context->log_exists();
      if (!exists) {
        const bool fault = fault_unless_capacity(exists.error());
        return record(*context, std::move(exists).error(), fault);
      }
      *result = *exists ? 1 : 0;
      return SQLITE_OK;
    }
    auto regions = context->shm_region_count();
    if (!regions) {
      const bool fault = fault_unless_capacity(regions.error());
      return record(*context, std::move(regions).error(), fault);
    }
    *result = *regions != 0 ? 1 : 0;
    return SQLITE_OK;
  });
}

int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  sqlite3_vfs* parent = context->parent_vfs();
  return parent->xFullPathname == nullptr ? SQLITE_IOERR
                                          : parent->xFullPathname(parent, name, size, out);
}

void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return nullptr;
  sqlite3_vfs* parent = context->parent_vfs();
  return parent->xDlOpen == nullptr ? nullptr : parent->xDlOpen(parent, name);
}

void vfs_dl_error(sqlite3_vfs* vfs, int size, char* message) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return;
  sqlite3_vfs* parent = context->parent_vfs();
  if (parent->xDlError != nullptr) parent->xDlError(parent, size, message);
}

using DlSymbol = void (*)(void);
DlSymbol vfs_dl_sym(sqlite3_vfs* vfs, void* library, const char* symbol) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return nullptr;
  sqlite3_vfs* parent = context->parent_vfs();
  return parent->xDlSym == nullptr ? nullptr : parent->xDlSym(parent, library, symbol);
}

void vfs_dl_close(sqlite3_vfs* vfs, void* library) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return;
  sqlite3_vfs* parent = context->parent_vfs();
  if (parent->xDlClose != nullptr) parent->xDlClose(parent, library);
}

int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return 0;
  sqlite3_vfs* parent = context->parent_vfs();
  return parent->xRandomness == nullptr ? 0 : parent->xRandomness(parent, size, out);
}

int vfs_sleep(sqlite3_vfs* vfs, int microseconds) noexcept {
  // SQLite sleeps here while its busy handler waits for another connection's lock.
  QV_SYNC_POINT("capture_vfs:sleep");
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return 0;
  sqlite3_vfs* parent = context->parent_vfs();
  return parent->xSleep == nullptr ? 0 : parent->xSleep(parent, microseconds);
}

// The parent's clock in days. SQLite's own VFS built without its deprecated
// interfaces has no xCurrentTime, only the milliseconds form, so that one is asked
// when the days form is missing: SQLite's 'now' and its statement timings read it.
int vfs_current_time(sqlite3_vfs* vfs, double* now) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr || now == nullptr) return SQLITE_IOERR;
  sqlite3_vfs* parent = context->parent_vfs();
  if (parent->xCurrentTime != nullptr) return parent->xCurrentTime(parent, now);
  if (parent->iVersion < 2 || parent->xCurrentTimeInt64 == nullptr) return SQLITE_IOERR;
  sqlite3_int64 milliseconds = 0;
  const int rc = parent->xCurrentTimeInt64(parent, &milliseconds);
  if (rc == SQLITE_OK) *now = static_cast<double>(milliseconds) / 86400000.0;
  return rc;
}

int vfs_get_last_error(sqlite3_vfs* vfs, int size, char* message) noexcept {
  CaptureVfsContext* context = guarded_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  sqlite3_vfs* parent = context->parent_vfs();
  return parent->xGetLastError == nullptr ? 0 : parent->xGetLastError(parent, size, message);
}

#undef QV_INNER_CALL

}  // namespace

const sqlite3_io_methods* capture_vfs_io_methods(CaptureVfsProfile profile) {
  return profile == CaptureVfsProfile::wal ? &kWalMethods : &kRollbackMethods;
}

void capture_vfs_fill_methods(sqlite3_vfs& vfs) {
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xGetLastError = vfs_get_last_error;
  vfs.xCurrentTimeInt64 = nullptr;
  vfs.xSetSystemCall = nullptr;
  vfs.xGetSystemCall = nullptr;
  vfs.xNextSystemCall = nullptr;
}

}  // namespace quorvel::capture
