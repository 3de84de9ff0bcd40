/*
 * Puts one countdown in front of the file system calls overridden here and of the files that open
 * hands out. Each such call asks should_fail first: a nonzero answer becomes the returned error,
 * and 0 lets the call go on to the target. An injected error keeps the call from the target,
 * except for torn writes and close. Since FaultFile asks the same FaultInjectionFs, path calls and
 * calls on open files share one count. A sweep arms a plan, runs the work, reads fired and
 * counted, then arms again for the next N.
 */
#include "fault_injection_fs.h"

namespace quorvel::testing {

namespace {

std::unexpected<platform::IoError> injected(int code) {
  return std::unexpected(platform::io_error_from_errno(code));
}

class FaultFile final : public platform::FileWrapper {
 public:
  FaultFile(std::unique_ptr<platform::File> target, FaultInjectionFs& fs)
      : FileWrapper(std::move(target)), fs_(fs) {}

  platform::IoResult<std::size_t> read_at(void* data, std::size_t size,
                                          std::uint64_t offset) override {
    if (int code = fs_.should_fail(kFaultRead)) return injected(code);
    return target().read_at(data, size, offset);
  }
  platform::IoResult<> write_at(const void* data, std::size_t size, std::uint64_t offset) override {
    bool torn = false;
    if (int code = fs_.should_fail(kFaultWrite, &torn)) {
      // Lands the first size / 2 bytes at the same offset: a 5-byte write leaves 2, a 1-byte write
      // none. The caller gets the injected error whatever this partial write returned.
      if (torn && size > 1) (void)target().write_at(data, size / 2, offset);
      return injected(code);
    }
    return target().write_at(data, size, offset);
  }
  platform::IoResult<> sync() override {
    if (int code = fs_.should_fail(kFaultSync)) return injected(code);
    // Asked after should_fail, so a skipped sync still counts towards nth and can still fail.
    if (!fs_.real_syncs()) return {};
    return target().sync();
  }
  platform::IoResult<> truncate(std::uint64_t size) override {
    if (int code = fs_.should_fail(kFaultTruncate)) return injected(code);
    return target().truncate(size);
  }
  platform::IoResult<platform::FileInfo> stat() override {
    if (int code = fs_.should_fail(kFaultStat)) return injected(code);
    return target().stat();
  }
  platform::IoResult<bool> try_lock_exclusive() override {
    if (int code = fs_.should_fail(kFaultLock)) return injected(code);
    return target().try_lock_exclusive();
  }
  platform::IoResult<> lock_exclusive() override {
    if (int code = fs_.should_fail(kFaultLock)) return injected(code);
    return target().lock_exclusive();
  }
  platform::IoResult<> close() override {
    // The descriptor is released even when close reports a failure.
    int code = fs_.should_fail(kFaultClose);
    auto closed = target().close();
    // The injected error wins over the target's own result.
    if (code) return injected(code);
    return closed;
  }

 private:
  FaultInjectionFs& fs_;
};

}  // namespace

FaultInjectionFs::FaultInjectionFs(std::shared_ptr<platform::FileSystem> target)
    : FileSystemWrapper(std::move(target)) {}

// Clears the count and the fired flag under the same lock that sets the plan, so nth is counted
// from here.
void FaultInjectionFs::arm(const FaultPlan& plan) {
  std::lock_guard lock(mutex_);
  armed_ = true;
  plan_ = plan;
  counted_ = 0;
  fired_ = false;
}

// Leaves counted_ and fired_ as they were, so a test can stop the faults first and read the
// outcome afterwards.
void FaultInjectionFs::disarm() {
  std::lock_guard lock(mutex_);
  armed_ = false;
}

void FaultInjectionFs::set_real_syncs(bool enabled) {
  std::lock_guard lock(mutex_);
  real_syncs_ = enabled;
}

bool FaultInjectionFs::real_syncs() const {
  std::lock_guard lock(mutex_);
  return real_syncs_;
}

bool FaultInjectionFs::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

std::uint64_t FaultInjectionFs::counted() const {
  std::lock_guard lock(mutex_);
  return counted_;
}

// Calls outside the mask aren't counted. A plan's code must be nonzero, because callers read 0 as
// leave to go on. `torn` is written only on a failure, so the caller must set it beforehand.
int FaultInjectionFs::should_fail(FaultOp op, bool* torn) {
  std::lock_guard lock(mutex_);
  if (!armed_ || (plan_.ops & op) == 0) return 0;
  ++counted_;
  // With nth = 3, calls 1 and 2 pass and call 3 fails; call 4 passes again unless the plan is
  // persistent. With nth = 0, a plan that isn't persistent only counts.
  const bool fail = counted_ == plan_.nth || (plan_.persistent && counted_ > plan_.nth);
  if (!fail) return 0;
  fired_ = true;
  if (torn) *torn = plan_.torn_write;
  return plan_.code;
}

platform::IoResult<std::unique_ptr<platform::File>> FaultInjectionFs::open(
    const std::string& path, const platform::OpenOptions& options) {
  if (int code = should_fail(kFaultOpen)) return injected(code);
  auto file = target().open(path, options);
  if (!file) return file;
  return std::unique_ptr<platform::File>(new FaultFile(std::move(*file), *this));
}

platform::IoResult<platform::FileInfo> FaultInjectionFs::stat(const std::string& path,
                                                              bool follow_links) {
  if (int code = should_fail(kFaultStat)) return injected(code);
  return target().stat(path, follow_links);
}

platform::IoResult<> FaultInjectionFs::create_directories(const std::string& path, unsigned mode) {
  if (int code = should_fail(kFaultCreateDirectories)) return injected(code);
  return target().create_directories(path, mode);
}

platform::IoResult<> FaultInjectionFs::remove_file(const std::string& path) {
  if (int code = should_fail(kFaultRemove)) return injected(code);
  return target().remove_file(path);
}

platform::IoResult<> FaultInjectionFs::rename(const std::string& from, const std::string& to) {
  if (int code = should_fail(kFaultRename)) return injected(code);
  return target().rename(from, to);
}

platform::IoResult<> FaultInjectionFs::sync_directory(const std::string& path) {
  if (int code = should_fail(kFaultSyncDirectory)) return injected(code);
  if (!real_syncs()) return {};
  return target().sync_directory(path);
}

}  // namespace quorvel::testing
