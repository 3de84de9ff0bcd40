// The WAL profile's registered VFS context: the WAL capture serves the main file and
// the WAL, and the database's shared WAL-index coordinator serves the WAL-index.
#include <memory>
#include <utility>

#include "capture/capture_vfs.h"
#include "capture/wal_capture.h"

namespace quorvel::capture {

using base::ErrorKind;

// ---------------------------------------------------------------------------------
// WAL profile

WalVfsContext::WalVfsContext(std::unique_ptr<WalCapture> capture,
                             std::shared_ptr<WalIndexCoordinator> coordinator)
    : CaptureVfsContext(CaptureVfsProfile::wal),
      capture_(std::move(capture)),
      coordinator_(std::move(coordinator)) {}

WalVfsContext::~WalVfsContext() = default;

CaptureBracket& WalVfsContext::bracket() { return *capture_; }
// Unlike the rollback profile, which asks its capture directly, this flag is read from the
// capture's checkpoint metric.
bool WalVfsContext::capture_rollback_only() {
  return wal_capture_checkpoint_metric(*capture_).rollback_only;
}
bool WalVfsContext::exact_revision() { return capture_->exact_revision; }
bool WalVfsContext::prefetch_available() { return sparse_prefetch_available(capture_->sparse); }
base::Result<> WalVfsContext::submit_statement_prefetch(PrefetchStatement statement) {
  return wal_capture_submit_statement_prefetch(*capture_, std::move(statement));
}
base::Result<> WalVfsContext::notify_sparse_reader(bool statement_wrote) {
  return wal_capture_notify_sparse_reader(*capture_, statement_wrote);
}

base::Result<base::Bytes> WalVfsContext::main_read(std::uint64_t offset, std::uint64_t length) {
  return wal_capture_main_read(*capture_, offset, length);
}
// Fills the caller's buffer directly instead of returning new bytes; the length wanted is the size
// of `out`. A failed read leaves through `QV_TRY`, so this profile answers either an error or
// true, never false.
base::Result<bool> WalVfsContext::main_read_into(std::uint64_t offset, std::span<std::uint8_t> out) {
  QV_TRY(wal_capture_main_read_into(*capture_, offset, out));
  return true;
}
base::Result<> WalVfsContext::main_write(std::uint64_t offset, base::ByteView bytes) {
  return wal_capture_main_write(*capture_, offset, bytes);
}
base::Result<> WalVfsContext::main_truncate(std::uint64_t size) {
  return wal_capture_main_truncate(*capture_, size);
}
base::Result<std::uint64_t> WalVfsContext::main_size() { return wal_capture_main_size(*capture_); }
base::Result<> WalVfsContext::main_sync() { return wal_capture_main_sync(*capture_); }
base::Result<base::Bytes> WalVfsContext::log_read(std::uint64_t offset, std::uint64_t length) {
  return wal_capture_wal_read(*capture_, offset, length);
}
base::Result<> WalVfsContext::log_write(std::uint64_t offset, base::ByteView bytes) {
  return wal_capture_wal_write(*capture_, offset, bytes);
}
base::Result<> WalVfsContext::log_truncate(std::uint64_t size) {
  return wal_capture_wal_truncate(*capture_, size);
}
base::Result<std::uint64_t> WalVfsContext::log_size() { return wal_capture_wal_size(*capture_); }
base::Result<> WalVfsContext::log_sync() { return wal_capture_wal_sync(*capture_); }

// The null test must come first, since `shared` may be unset. Both an unset `shared` and a WAL of
// length 0 count as no WAL.
base::Result<bool> WalVfsContext::log_exists() {
  return capture_->shared != nullptr && capture_->shared->wal_length() != 0;
}

base::Result<> WalVfsContext::log_delete() {
  // The same test as in `log_exists`: a WAL that is missing or empty skips the capture's delete,
  // but the index regions below are still released.
  if (capture_->shared != nullptr && capture_->shared->wal_length() != 0) {
    // The order matters: if deleting the WAL fails, the function returns here and the WAL-index
    // regions are not released.
    QV_TRY(wal_capture_wal_delete(*capture_));
  }
  return wal_index_release_regions(*coordinator_);
}

// The file is passed on here, unlike in the rollback profile, because the coordinator is shared
// and has to know which open file is asking.
base::Result<void*> WalVfsContext::shm_map(const void* file, std::uint32_t region,
                                           std::uint32_t size, bool extend) {
  return wal_index_map_region(*coordinator_, file, region, size, extend);
}
// The outcome is whatever the coordinator decides for this file. Callers must check it and cannot
// assume `granted`, as the rollback profile would let them.
base::Result<WalIndexLockOutcome> WalVfsContext::shm_lock(const void* file,
                                                          const WalIndexLockRequest& request) {
  return wal_index_lock(*coordinator_, file, request);
}
// Drops only what the coordinator holds for this file; `shm_release_regions` names no file and
// acts on the coordinator's regions as a whole.
base::Result<> WalVfsContext::shm_release_file(const void* file) {
  return wal_index_release_file(*coordinator_, file);
}
base::Result<> WalVfsContext::shm_release_regions() {
  return wal_index_release_regions(*coordinator_);
}
base::Result<std::size_t> WalVfsContext::shm_region_count() { return coordinator_->region_count(); }
// Only the regions are released. The coordinator itself lives on for as long as any other holder
// keeps a reference to it.
base::Result<> WalVfsContext::release_wal_index_on_unregister() {
  return wal_index_release_regions(*coordinator_);
}
// Closing the capture does not touch the coordinator; the WAL-index is released by the separate
// calls above.
base::Result<> WalVfsContext::close_capture() { return wal_capture_close(*capture_); }

RegisteredWalVfs::RegisteredWalVfs(RegisteredCaptureVfs vfs) : vfs_(std::move(vfs)) {}

base::Result<RegisteredWalVfs> register_wal_vfs(std::unique_ptr<WalCapture> capture,
                                                std::string_view database_name,
                                                std::shared_ptr<WalIndexCoordinator> coordinator,
                                                sqlite3_vfs* parent) {
  if (capture == nullptr) {
    return base::fail(ErrorKind::InternalFailure, "WAL VFS registration has no capture");
  }
  // Checked before the context is built, because `log_delete` and the `shm_*` methods dereference
  // the coordinator without testing it.
  if (coordinator == nullptr) {
    return base::fail(ErrorKind::InternalFailure,
                      "WAL VFS registration has no WAL-index coordinator");
  }
  // The capture passes to the context outright, while the coordinator is held by shared reference,
  // so it stays alive at least as long as this context.
  auto context = std::make_unique<WalVfsContext>(std::move(capture), std::move(coordinator));
  QV_ASSIGN_OR_RETURN(RegisteredCaptureVfs vfs,
                      register_capture_vfs(std::move(context), database_name, parent));
  return RegisteredWalVfs(std::move(vfs));
}

base::Result<> unregister_wal_vfs(RegisteredWalVfs& handle) {
  return unregister_capture_vfs(handle.generic());
}

}  // namespace quorvel::capture
