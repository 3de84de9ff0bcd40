// Registration and unregistration of the capture VFS, the registered context's
// stored error, and the rollback profile's local WAL-index.
#include "capture/capture_vfs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace quorvel::capture {

using base::ErrorKind;

namespace {

// One name counter per profile, never reset: a name is never reused in a process.
std::atomic<std::uint64_t> wal_name_counter{0};
std::atomic<std::uint64_t> rollback_name_counter{0};

std::string_view name_prefix(CaptureVfsProfile profile) {
  return profile == CaptureVfsProfile::wal ? "quorvel_runtime-wal-" : "quorvel_runtime-rollback-";
}
// These are the suffixes SQLite itself appends to a database path, so the log path built from them
// matches the name SQLite asks the VFS for.
std::string_view log_suffix(CaptureVfsProfile profile) {
  return profile == CaptureVfsProfile::wal ? "-wal" : "-journal";
}
std::string_view profile_operation_noun(CaptureVfsProfile profile) {
  return profile == CaptureVfsProfile::wal ? "WAL VFS" : "rollback VFS";
}

// For example, operation "register WAL VFS" with code 1 gives "register WAL VFS failed with SQLite
// code 1".
base::RuntimeError sqlite_step_failure(std::string_view operation, int code) {
  return base::make_error(ErrorKind::InternalFailure,
                          std::string(operation) + " failed with SQLite code " + std::to_string(code));
}

}  // namespace

// ---------------------------------------------------------------------------------
// LocalWalIndex

void LocalWalIndex::FreeBlock::operator()(void* block) const { std::free(block); }

// Regions are numbered without gaps, so asking for a new index also creates those before it: with
// one region present, index 2 with extend adds regions 1 and 2. A returned block stays at its
// address until release(), because growing the vector moves only the owning pointers.
base::Result<void*> LocalWalIndex::map_region(std::uint32_t index, std::uint32_t size, bool extend) {
  if (index < regions_.size()) {
    if (regions_[index].size != size) {
      return base::fail(ErrorKind::ContractViolation, "SQLite changed the WAL-index region size");
    }
    return regions_[index].block.get();
  }
  // A missing region without extend is a success with a null pointer, as SQLite's xShmMap expects,
  // and not an error.
  if (!extend) return static_cast<void*>(nullptr);
  // Checked before the first allocation, so a request with a different size fails without adding a
  // region.
  for (const Region& region : regions_) {
    if (region.size != size) {
      return base::fail(ErrorKind::ContractViolation, "WAL-index regions have inconsistent sizes");
    }
  }
  // SQLite expects new regions to be zeroed, hence calloc. If an allocation fails partway, the
  // regions already added stay, and a later call goes on from there.
  while (regions_.size() <= index) {
    void* block = std::calloc(1, size);
    if (block == nullptr) {
      return base::fail(base::out_of_memory_error());
    }
    regions_.push_back(Region{std::unique_ptr<void, FreeBlock>(block), size});
  }
  return regions_[index].block.get();
}

// Builds one bit per slot: first_slot 3 with slot_count 2 gives 0x18. Slots must stay within 0 to
// 15 to fit the mask. The mask does not count holders, so one unlock clears a slot however often
// it was locked.
void LocalWalIndex::lock(const WalIndexLockRequest& request) {
  std::uint16_t bits = 0;
  for (int slot = request.first_slot; slot < request.first_slot + request.slot_count; ++slot) {
    bits = static_cast<std::uint16_t>(bits | (1u << slot));
  }
  if (request.action == WalIndexLockAction::lock) {
    lock_mask_ = static_cast<std::uint16_t>(lock_mask_ | bits);
  } else {
    lock_mask_ = static_cast<std::uint16_t>(lock_mask_ & ~bits);
  }
}

void LocalWalIndex::release() {
  regions_.clear();
  lock_mask_ = 0;
}

// ---------------------------------------------------------------------------------
// CaptureVfsContext

CaptureVfsContext::~CaptureVfsContext() = default;

base::Result<bool> CaptureVfsContext::main_read_into(std::uint64_t offset, std::span<std::uint8_t> out) {
  QV_ASSIGN_OR_RETURN(const base::Bytes bytes, main_read(offset, out.size()));
  // A wrong length is answered with false and leaves `out` untouched; only a failed main_read
  // returns an error.
  if (bytes.size() != out.size()) return false;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size());
  return true;
}

std::optional<base::RuntimeError> CaptureVfsContext::take_capture_error() {
  std::optional<base::RuntimeError> taken = std::move(stored_error_);
  // Moving from an optional leaves it engaged, so without this reset has_unreported_error() would
  // still see an error after the take.
  stored_error_.reset();
  capture_fault_ = false;
  return taken;
}

void CaptureVfsContext::clear_capture_error() {
  stored_error_.reset();
  capture_fault_ = false;
}

void CaptureVfsContext::record_failure(base::RuntimeError error, bool capture_fault) {
  // The flag sticks until a take or clear. A later failure can set it although the first error
  // stays stored, so flag and error may come from different callbacks.
  if (capture_fault) capture_fault_ = true;
  // The bracket must not commit after a failed callback; a closed capture refuses,
  // and that refusal says nothing the stored error does not.
  try {
    (void)bracket().mark_rollback_only();
  } catch (...) {
  }
  if (!stored_error_.has_value()) stored_error_ = std::move(error);
}

// ---------------------------------------------------------------------------------
// Registration

struct RegisteredCaptureVfs::State {
  // The record points at the name and the context. Members are destroyed in reverse order, so the
  // record goes first, and the heap-allocated State keeps these addresses fixed when a handle is
  // moved.
  std::unique_ptr<CaptureVfsContext> context;
  std::string name;  // NUL-terminated by std::string; SQLite keeps c_str()
  std::unique_ptr<sqlite3_vfs> vfs;
  bool unregistered = false;
};

// The context and the handle both name this struct a friend, which lets the free functions below
// fill in private fields without public setters.
struct CaptureVfsRegistrar {
  static void set_paths(CaptureVfsContext& context, std::string main_path, sqlite3_vfs* parent) {
    context.log_path_ = main_path + std::string(log_suffix(context.profile_));
    context.shm_path_ = main_path + "-shm";
    // Moved last, because the log and shm paths above are built from main_path.
    context.main_path_ = std::move(main_path);
    context.owner_thread_ = std::this_thread::get_id();
    context.parent_vfs_ = parent;
    context.stored_error_.reset();
    context.capture_fault_ = false;
  }
  static RegisteredCaptureVfs make_handle(std::unique_ptr<RegisteredCaptureVfs::State> state) {
    return RegisteredCaptureVfs(std::move(state));
  }
  static RegisteredCaptureVfs::State* state(RegisteredCaptureVfs& handle) {
    return handle.state_.get();
  }
};

RegisteredCaptureVfs::RegisteredCaptureVfs() = default;
RegisteredCaptureVfs::RegisteredCaptureVfs(std::unique_ptr<State> state) : state_(std::move(state)) {}
RegisteredCaptureVfs::RegisteredCaptureVfs(RegisteredCaptureVfs&& other) noexcept
    : state_(std::move(other.state_)) {}
RegisteredCaptureVfs& RegisteredCaptureVfs::operator=(RegisteredCaptureVfs&& other) noexcept {
  if (this != &other) {
    // The handle's present VFS is unregistered before the new state replaces it. Without the
    // self-assignment check this would destroy the very state being assigned.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
RegisteredCaptureVfs::~RegisteredCaptureVfs() { release(); }

// name() and context() need a handle that has state. A default-constructed or moved-from handle
// has none; unregistered() and vfs() do answer for it.
const std::string& RegisteredCaptureVfs::name() const { return state_->name; }
CaptureVfsContext& RegisteredCaptureVfs::context() { return *state_->context; }
bool RegisteredCaptureVfs::unregistered() const { return state_ == nullptr || state_->unregistered; }
const sqlite3_vfs* RegisteredCaptureVfs::vfs() const {
  return state_ == nullptr ? nullptr : state_->vfs.get();
}

// The unregistered flag decides what happens to the state, not the result of the call: if SQLite
// let go of the VFS but the clean-up failed, the state is still freed.
void RegisteredCaptureVfs::release() noexcept {
  if (state_ == nullptr) return;
  try {
    (void)unregister_capture_vfs(*this);
  } catch (...) {
  }
  if (!state_->unregistered) {
    // SQLite may still reach the record, its name and its context: keep them.
    (void)state_.release();
    return;
  }
  state_.reset();
}

base::Result<RegisteredCaptureVfs> register_capture_vfs(std::unique_ptr<CaptureVfsContext> context,
                                                        std::string_view database_name,
                                                        sqlite3_vfs* parent) {
  if (context == nullptr) {
    return base::fail(ErrorKind::InternalFailure, "capture VFS registration has no context");
  }
  // Read now because the context is moved into the state further down, while the profile is still
  // needed for the name and the error text.
  const CaptureVfsProfile profile = context->profile();
  // The parent receives the name as a C string, so an embedded NUL would silently cut the path
  // short.
  if (database_name.find('\0') != std::string_view::npos) {
    return base::fail(ErrorKind::ContractViolation,
                      "SQLite database name contains an embedded NUL byte");
  }
  const std::string name_text(database_name);
  if (parent == nullptr) parent = sqlite3_vfs_find(nullptr);
  if (parent == nullptr) return base::fail(ErrorKind::InternalFailure, "SQLite has no default VFS");
  if (parent->szOsFile <= 0) {
    return base::fail(ErrorKind::InternalFailure, "default SQLite VFS has an invalid file size");
  }
  if (parent->mxPathname < 0) {
    return base::fail(ErrorKind::InternalFailure, "default SQLite VFS has an invalid path limit");
  }
  // The buffer needs one byte more than the limit for the terminating NUL, and adding one to the
  // largest int would overflow.
  if (parent->mxPathname == std::numeric_limits<int>::max()) {
    return base::fail(ErrorKind::InternalFailure, "default SQLite VFS path limit is too large");
  }
  const int buffer_size = parent->mxPathname + 1;
  std::string buffer(static_cast<std::size_t>(buffer_size), '\0');
  // A parent without xFullPathname is given code 1, SQLite's general error, and so fails in the
  // check below.
  const int resolved = parent->xFullPathname == nullptr
                           ? 1
                           : parent->xFullPathname(parent, name_text.c_str(), buffer_size,
                                                   buffer.data());
  if (resolved != SQLITE_OK && resolved != SQLITE_OK_SYMLINK) {
    return base::fail(sqlite_step_failure("resolve managed database path", resolved));
  }
  // Taken through c_str() so that the buffer's zero padding does not become part of the path.
  std::string main_path(buffer.c_str());
  CaptureVfsRegistrar::set_paths(*context, std::move(main_path), parent);

  std::atomic<std::uint64_t>& counter =
      profile == CaptureVfsProfile::wal ? wal_name_counter : rollback_name_counter;
  // fetch_add returns the old value, so the first WAL name ends in 0. A registration that fails
  // later still uses up its number.
  const std::uint64_t number = counter.fetch_add(1);
  std::string name = std::string(name_prefix(profile)) + std::to_string(number);
  if (name.find('\0') != std::string::npos) {
    return base::fail(ErrorKind::InternalFailure, "generated SQLite VFS name is invalid");
  }

  auto state = std::make_unique<RegisteredCaptureVfs::State>();
  state->context = std::move(context);
  state->name = std::move(name);
  state->vfs = std::make_unique<sqlite3_vfs>();
  sqlite3_vfs& record = *state->vfs;
  // Zeroing leaves every field that is not set afterwards null or 0 instead of indeterminate.
  std::memset(&record, 0, sizeof(record));
  record.iVersion = 1;
  // SQLite allocates this many bytes for each file it opens on the VFS, so it must cover the whole
  // CaptureVfsFile, not just its sqlite3_file base.
  record.szOsFile = static_cast<int>(sizeof(CaptureVfsFile));
  record.mxPathname = parent->mxPathname;
  record.pNext = nullptr;
  record.zName = state->name.c_str();
  record.pAppData = state->context.get();
  capture_vfs_fill_methods(record);

  const int registered = sqlite3_vfs_register(&record, 0);
  if (registered != SQLITE_OK) {
    std::string operation = "register " + std::string(profile_operation_noun(profile));
    return base::fail(sqlite_step_failure(operation, registered));
  }
  // A handle is made only after SQLite accepted the record. On the failure path above, the local
  // state simply frees the record, name and context.
  return CaptureVfsRegistrar::make_handle(std::move(state));
}

// Runs in two stages: SQLite forgets the VFS first, then the context is cleaned up. A failure in
// the first stage leaves the context untouched; a handle without state succeeds at once.
base::Result<> unregister_capture_vfs(RegisteredCaptureVfs& handle) {
  RegisteredCaptureVfs::State* state = CaptureVfsRegistrar::state(handle);
  if (state == nullptr) return {};
  if (!state->unregistered) {
    const int code = sqlite3_vfs_unregister(state->vfs.get());
    if (code != SQLITE_OK) {
      std::string operation =
          "unregister " + std::string(profile_operation_noun(state->context->profile()));
      return base::fail(sqlite_step_failure(operation, code));
    }
    state->vfs.reset();
    // Set before the clean-up, so that a retry after a clean-up error skips the SQLite call, whose
    // record is already freed.
    state->unregistered = true;
  }
  // The clean-up runs again on a retry, so a capture whose close failed the first
  // time is still closed by a later unregistration; a closed capture succeeds at once.
  QV_TRY(state->context->release_wal_index_on_unregister());
  return state->context->close_capture();
}

}  // namespace quorvel::capture
