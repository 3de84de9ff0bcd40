// FaultInjectionFs wraps a platform::FileSystem (the real POSIX one by default) and
// fails chosen calls with a chosen errno, countdown style: arm it for the Nth call of a
// set of operations, once or from then on, and sweep N. Files it opens are wrapped too,
// so writes, fsyncs and truncations of open files count as well. A failing write can
// optionally land its first half before it fails, to leave a torn record behind.
//
// Shared by the storage tests; thread-safe (one mutex guards the countdown), so a
// store that calls from worker threads may use it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/env.h"

namespace quorvel::testing {

// Operations that can be failed, as bits of a mask.
enum FaultOp : std::uint32_t {
  kFaultOpen = 1u << 0,
  kFaultRead = 1u << 1,
  kFaultWrite = 1u << 2,
  kFaultSync = 1u << 3,  // fsync of an open file
  kFaultTruncate = 1u << 4,
  kFaultStat = 1u << 5,  // stat of a path or of an open file
  kFaultRename = 1u << 6,
  kFaultRemove = 1u << 7,
  kFaultSyncDirectory = 1u << 8,
  kFaultLock = 1u << 9,
  kFaultCreateDirectories = 1u << 10,
  kFaultClose = 1u << 11,
};
inline constexpr std::uint32_t kFaultMutating = kFaultOpen | kFaultWrite | kFaultSync |
                                                kFaultTruncate | kFaultRename | kFaultRemove |
                                                kFaultSyncDirectory;
inline constexpr std::uint32_t kFaultAll = 0xFFFu;

struct FaultPlan {
  std::uint32_t ops = kFaultMutating;  // which calls count
  std::uint64_t nth = 1;               // the first call that fails (1-based, from arming)
  int code = 5;                        // errno of the failure (EIO)
  bool persistent = false;             // keep failing every later counted call
  bool torn_write = false;             // a failing write lands its first half first
};

class FaultInjectionFs : public platform::FileSystemWrapper {
 public:
  explicit FaultInjectionFs(
      std::shared_ptr<platform::FileSystem> target = platform::posix_file_system());

  void arm(const FaultPlan& plan);
  void disarm();
  // True once the armed fault has failed a call (since the last arm).
  bool fired() const;
  // Counted calls since the last arm (all calls matching the plan's mask).
  std::uint64_t counted() const;

  platform::IoResult<std::unique_ptr<platform::File>> open(
      const std::string& path, const platform::OpenOptions& options) override;
  platform::IoResult<platform::FileInfo> stat(const std::string& path, bool follow_links) override;
  platform::IoResult<> create_directories(const std::string& path, unsigned mode) override;
  platform::IoResult<> remove_file(const std::string& path) override;
  platform::IoResult<> rename(const std::string& from, const std::string& to) override;
  platform::IoResult<> sync_directory(const std::string& path) override;

  // With real syncs off, fsync of files and directories succeeds without reaching the
  // disk (faults still count and fire). For sweeps that test logic, not durability.
  void set_real_syncs(bool enabled);
  bool real_syncs() const;

  // Decides whether a call of `op` fails now; returns the errno, or 0 to let it run.
  // Also tells a failing write whether to land half of its bytes first.
  int should_fail(FaultOp op, bool* torn = nullptr);

 private:
  mutable std::mutex mutex_;
  bool armed_ = false;
  FaultPlan plan_;
  std::uint64_t counted_ = 0;
  bool fired_ = false;
  bool real_syncs_ = true;
};
// Files opened through a FaultInjectionFs refer to it: keep it alive while they are open.

}  // namespace quorvel::testing
