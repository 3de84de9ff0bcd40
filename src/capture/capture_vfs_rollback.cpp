// The rollback profile's registered VFS context: the rollback capture serves the main
// file and the journal, and the WAL-index is the connection's own (never shared).
#include <memory>
#include <utility>

#include "capture/capture_vfs.h"
#include "capture/rollback_capture.h"

namespace quorvel::capture {

using base::ErrorKind;

// ---------------------------------------------------------------------------------
// Rollback profile

RollbackVfsContext::RollbackVfsContext(std::unique_ptr<RollbackCapture> capture)
    : CaptureVfsContext(CaptureVfsProfile::rollback), capture_(std::move(capture)) {}

// Destroying `capture_` needs the complete `RollbackCapture` type, which `rollback_capture.h`
// supplies here.
RollbackVfsContext::~RollbackVfsContext() = default;

// The returned reference points into the capture this context owns, so it must not outlive the
// context. `capture_` is dereferenced here and below without a null test; `register_rollback_vfs`
// rejects a null capture before it builds a context.
CaptureBracket& RollbackVfsContext::bracket() { return *capture_; }
bool RollbackVfsContext::capture_rollback_only() { return capture_->rollback_only(); }
bool RollbackVfsContext::exact_revision() { return capture_->exact_revision(); }
bool RollbackVfsContext::prefetch_available() { return sparse_prefetch_available(capture_->sparse_binding()); }
base::Result<> RollbackVfsContext::submit_statement_prefetch(PrefetchStatement statement) {
  return rollback_capture_submit_statement_prefetch(*capture_, std::move(statement));
}
base::Result<> RollbackVfsContext::notify_sparse_reader(bool statement_wrote) {
  return rollback_capture_notify_sparse_reader(*capture_, statement_wrote);
}

base::Result<base::Bytes> RollbackVfsContext::main_read(std::uint64_t offset,
                                                        std::uint64_t length) {
  return rollback_main_read(*capture_, offset, length);
}
base::Result<> RollbackVfsContext::main_write(std::uint64_t offset, base::ByteView bytes) {
  return rollback_main_write(*capture_, offset, bytes);
}
base::Result<> RollbackVfsContext::main_truncate(std::uint64_t size) {
  return rollback_main_truncate(*capture_, size);
}
base::Result<std::uint64_t> RollbackVfsContext::main_size() { return rollback_main_size(*capture_); }
base::Result<> RollbackVfsContext::main_sync() { return rollback_main_sync(*capture_); }
// In this profile the `log_*` calls act on the rollback journal. The WAL profile sends the same
// calls to its WAL.
base::Result<base::Bytes> RollbackVfsContext::log_read(std::uint64_t offset,
                                                       std::uint64_t length) {
  return rollback_journal_read(*capture_, offset, length);
}
base::Result<> RollbackVfsContext::log_write(std::uint64_t offset, base::ByteView bytes) {
  return rollback_journal_write(*capture_, offset, bytes);
}
base::Result<> RollbackVfsContext::log_truncate(std::uint64_t size) {
  return rollback_journal_truncate(*capture_, size);
}
base::Result<std::uint64_t> RollbackVfsContext::log_size() {
  return rollback_journal_size(*capture_);
}
base::Result<> RollbackVfsContext::log_sync() { return rollback_journal_sync(*capture_); }

// Existence is judged by content: a journal truncated to zero bytes is reported as absent.
base::Result<bool> RollbackVfsContext::log_exists() { return capture_->journal_holds_bytes(); }

// An active bracket forwards the delete even when the journal is empty, because in SQLite's DELETE
// journal mode removing the journal is what commits the transaction. With no bracket and no bytes,
// the call succeeds without reaching the capture. For example, a journal of 0 bytes is forwarded
// inside a bracket and ignored outside one, while a journal of 512 bytes is forwarded in both
// cases.
base::Result<> RollbackVfsContext::log_delete() {
  if (capture_->bracket_active() || capture_->journal_holds_bytes()) {
    return rollback_journal_delete(*capture_);
  }
  return {};
}

// The file argument is ignored because `local_index_` belongs to this context alone and needs no
// key to tell its users apart.
base::Result<void*> RollbackVfsContext::shm_map(const void* /*file*/, std::uint32_t region,
                                                std::uint32_t size, bool extend) {
  return local_index_.map_region(region, size, extend);
}
base::Result<WalIndexLockOutcome> RollbackVfsContext::shm_lock(
    const void* /*file*/, const WalIndexLockRequest& request) {
  // The request still goes to the local index, but the reply is `granted` for every request: no
  // other connection shares this index, so there is nobody to wait for.
  local_index_.lock(request);
  return WalIndexLockOutcome::granted;
}
// With a single private index, releasing one file, releasing the regions and unregistering all
// come down to the same release of the whole index.
base::Result<> RollbackVfsContext::shm_release_file(const void* /*file*/) {
  local_index_.release();
  return {};
}
base::Result<> RollbackVfsContext::shm_release_regions() {
  local_index_.release();
  return {};
}
base::Result<std::size_t> RollbackVfsContext::shm_region_count() {
  return local_index_.region_count();
}
base::Result<> RollbackVfsContext::release_wal_index_on_unregister() {
  local_index_.release();
  return {};
}
base::Result<> RollbackVfsContext::close_capture() { return rollback_capture_close(*capture_); }

RegisteredRollbackVfs::RegisteredRollbackVfs(RegisteredCaptureVfs vfs) : vfs_(std::move(vfs)) {}

// Ownership moves from the caller into the context and then into the registration. The capture is
// taken by value, so after a failure the caller does not get it back and needs a new one to try
// again.
base::Result<RegisteredRollbackVfs> register_rollback_vfs(std::unique_ptr<RollbackCapture> capture,
                                                          std::string_view database_name,
                                                          sqlite3_vfs* parent) {
  if (capture == nullptr) {
    return base::fail(ErrorKind::InternalFailure, "rollback VFS registration has no capture");
  }
  auto context = std::make_unique<RollbackVfsContext>(std::move(capture));
  // A registration failure is returned from here unchanged, and no handle is created.
  QV_ASSIGN_OR_RETURN(RegisteredCaptureVfs vfs,
                      register_capture_vfs(std::move(context), database_name, parent));
  return RegisteredRollbackVfs(std::move(vfs));
}

base::Result<> unregister_rollback_vfs(RegisteredRollbackVfs& handle) {
  return unregister_capture_vfs(handle.generic());
}

}  // namespace quorvel::capture
