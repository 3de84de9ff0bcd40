// The claim on a database directory, the clean-up of a failed open under it, and the
// kind of a directory (a Database's or a Snapshot's).
#include "sdk/directory_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

#include "base/sync_point.h"
#include "platform/env.h"
#include "sdk/client_identity.h"
#include "storage/local_container_format.h"

namespace quorvel::sdk {

namespace {

constexpr std::string_view kClaimDirectoryRemediation = "Use a writable local database path and retry.";
constexpr std::string_view kClaimWriteRemediation = "Use writable durable local storage and retry.";
// A waiter restarts only when the holder before it removed the lock file; this many
// removals in a row while one open waits means something keeps removing it.
constexpr int kMaximumClaimAttempts = 1000;
constexpr std::chrono::milliseconds kDefaultClaimWait{10'000};
// A waiter polls the lock, from the first pause up to the longest between tries.
constexpr std::chrono::milliseconds kFirstClaimPause{1};
constexpr std::chrono::milliseconds kLongestClaimPause{50};

std::atomic<std::int64_t> claim_wait_ms{kDefaultClaimWait.count()};

std::unexpected<SdkError> directory_failure(std::string message, std::string_view remediation) {
  return std::unexpected(
      sdk_error(error_code::kInvalidArgument, std::move(message), remediation, ErrorCategory::Caller));
}

std::unexpected<SdkError> errno_failure(std::string_view operation, std::string_view path, int code,
                                        std::string_view remediation) {
  return directory_failure(
      std::string(operation) + " " + std::string(path) + ": " + platform::io_error_from_errno(code).message,
      remediation);
}

std::unexpected<SdkError> claim_exhausted(const std::string& path) {
  return std::unexpected(sdk_error(error_code::kTemporarilyUnavailable,
                                   "claim database directory " + path + ": removed again and again while waiting"));
}

std::unexpected<SdkError> claim_timed_out(const std::string& path, std::chrono::milliseconds wait) {
  return std::unexpected(sdk_error(error_code::kTemporarilyUnavailable,
                                   "claim database directory " + path + ": held by another open or close for longer than " +
                                       std::to_string(wait.count()) + " ms",
                                   "Retry once the other open or close of the directory has finished.",
                                   ErrorCategory::Retry));
}

std::string entry_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

bool exists_unfollowed(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void close_descriptor(int fd) {
  if (fd >= 0) (void)::close(fd);
}

// Owns a descriptor until it is handed on: a failure anywhere in between (a failed
// allocation too) closes it, and with it any flock it holds, so no open of this
// process or another is left waiting on a claim nobody holds.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() { close_descriptor(fd_); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The local store's owner lock, taken without waiting so that nothing is removed
// from under a runtime session. Free when the lock file does not exist; held (by
// someone else) when it cannot be taken or even opened.
class OwnerLockProbe {
 public:
  explicit OwnerLockProbe(const std::string& directory) {
    const std::string lock = entry_path(directory, storage::container::kLockFileName);
    fd_ = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      free_ = errno == ENOENT;
      return;
    }
    int locked = 0;
    do {
      locked = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    free_ = locked == 0;
  }
  OwnerLockProbe(const OwnerLockProbe&) = delete;
  OwnerLockProbe& operator=(const OwnerLockProbe&) = delete;
  ~OwnerLockProbe() { close_descriptor(fd_); }
  bool free() const { return free_; }

 private:
  int fd_ = -1;
  bool free_ = false;
};

// Takes the exclusive flock on `fd`, polling until `deadline`. Returns 0, or the
// errno of a failure (EWOULDBLOCK: the deadline passed while another held it).
int lock_until(int fd, std::chrono::steady_clock::time_point deadline) {
  std::chrono::milliseconds pause = kFirstClaimPause;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) return code;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestClaimPause);
  }
}

}  // namespace

std::chrono::milliseconds directory_claim_wait() {
  return std::chrono::milliseconds(claim_wait_ms.load(std::memory_order_relaxed));
}

void set_directory_claim_wait(std::chrono::milliseconds wait) {
  claim_wait_ms.store(wait.count(), std::memory_order_relaxed);
}

SdkResult<void> make_database_directory(const std::string& path, std::vector<std::string>& created) {
  if (path.empty()) return directory_failure("create database directory : cannot create an empty path",
                                          kClaimDirectoryRemediation);
  // Room for every component first, so that recording a directory just made cannot
  // fail (a failed allocation there would leave it unrecorded, and never removed).
  created.reserve(created.size() + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  std::size_t position = 0;
  while (position != std::string::npos) {
    position = path.find('/', position + 1);
    std::string partial = path.substr(0, position);
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), 0777) == 0) {
      created.push_back(std::move(partial));
    } else if (errno != EEXIST) {
      return errno_failure("create database directory", path, errno, kClaimDirectoryRemediation);
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno_failure("create database directory", path, errno, kClaimDirectoryRemediation);
  }
  if (!S_ISDIR(st.st_mode)) return errno_failure("create database directory", path, ENOTDIR, kClaimDirectoryRemediation);
  return {};
}

void remove_created_ancestors(const std::vector<std::string>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    // rmdir removes only an empty directory: one that another open has begun to use
    // stays, and so do its ancestors.
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT) return;
  }
}

bool unlink_library_files(const std::string& directory, const std::vector<std::string>& names, bool with_lock_file) {
  bool removed = false;
  // unlink(2) alone: a library name that is not a file (say a directory someone made
  // under that name) is not the library's and stays.
  for (const std::string& name : library_files_in_removal_order(names)) {
    if (::unlink(entry_path(directory, name).c_str()) == 0) removed = true;
  }
  // The lock file last: waiters on it see it gone and start again.
  if (with_lock_file && ::unlink(entry_path(directory, kOpenLockFileName).c_str()) == 0) removed = true;
  return removed;
}

bool directory_was_created(std::string_view path, const std::vector<std::string>& created) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::find(created.begin(), created.end(), path) != created.end();
}

SdkResult<std::optional<DirectoryClaim>> DirectoryClaim::take(const std::string& path) {
  const std::string lock = entry_path(path, kOpenLockFileName);
  const std::chrono::milliseconds wait = directory_claim_wait();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int attempt = 0; attempt < kMaximumClaimAttempts; ++attempt) {
    bool lock_created = true;
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EEXIST) {
      lock_created = false;
      fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      // Removed since: start again (and find out whether the directory went too).
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<DirectoryClaim>();
      return errno_failure("claim database directory", path, errno, kClaimWriteRemediation);
    }
    OwnedDescriptor owned(fd);
    // A failed allocation while this attempt holds a lock file it created takes the
    // file back, so that it cannot keep an otherwise empty directory: like a claim
    // holder that removes the file, and only while the name still leads to it.
    struct CreatedLockFile {
      const std::string& lock;
      const int fd;
      bool held = false;
      const int exceptions = std::uncaught_exceptions();
      ~CreatedLockFile() {
        struct stat own {};
        struct stat named {};
        if (held && std::uncaught_exceptions() > exceptions && ::fstat(fd, &own) == 0 &&
            ::lstat(lock.c_str(), &named) == 0 && own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
          (void)::unlink(lock.c_str());
        }
      }
    } created_lock{lock, owned.get()};
    QV_SYNC_POINT("directory_claim:waiting");
    if (const int code = lock_until(owned.get(), deadline); code != 0) {
      if (code == EWOULDBLOCK) return claim_timed_out(path, wait);
      return errno_failure("claim database directory", path, code, kClaimWriteRemediation);
    }
    created_lock.held = lock_created;
    struct stat held {};
    struct stat named {};
    const bool current = ::fstat(owned.get(), &held) == 0 && ::lstat(lock.c_str(), &named) == 0 &&
                         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    // Not current: the holder before this one removed the lock file (and perhaps the
    // directory); start again.
    if (!current) continue;
    struct stat directory {};
    if (::stat(path.c_str(), &directory) != 0) {
      const int code = errno;
      if (code == ENOENT) return std::optional<DirectoryClaim>();
      return errno_failure("claim database directory", path, code, kClaimWriteRemediation);
    }
    std::optional<std::vector<std::string>> names;
    if (auto listed = platform::posix_file_system()->list_directory(path); listed) {
      std::erase(*listed, std::string(kOpenLockFileName));
      std::sort(listed->begin(), listed->end());
      names = std::move(*listed);
    }
    QV_SYNC_POINT("directory_claim:taken");
    std::string claimed_path = path;
    DirectoryClaim claim(owned.release(), std::move(claimed_path), std::move(names), lock_created,
                         static_cast<std::uint64_t>(directory.st_dev), static_cast<std::uint64_t>(directory.st_ino));
    created_lock.held = false;
    return std::optional<DirectoryClaim>(std::move(claim));
  }
  return claim_exhausted(path);
}

DirectoryClaim::DirectoryClaim(int fd, std::string path, std::optional<std::vector<std::string>> names_before,
                               bool lock_created, std::uint64_t device, std::uint64_t inode)
    : fd_(fd),
      path_(std::move(path)),
      names_before_(std::move(names_before)),
      lock_created_(lock_created),
      device_(device),
      inode_(inode) {}

DirectoryClaim::DirectoryClaim(DirectoryClaim&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      names_before_(std::move(other.names_before_)),
      lock_created_(other.lock_created_),
      device_(other.device_),
      inode_(other.inode_) {}

DirectoryClaim& DirectoryClaim::operator=(DirectoryClaim&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    names_before_ = std::move(other.names_before_);
    lock_created_ = other.lock_created_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

DirectoryClaim::~DirectoryClaim() { release(); }

void DirectoryClaim::release() {
  // Closing the only descriptor of the lock file's open file description drops the lock.
  close_descriptor(std::exchange(fd_, -1));
}

bool DirectoryClaim::holds(std::string_view name) const {
  return names_before_ && std::binary_search(names_before_->begin(), names_before_->end(), std::string(name));
}

bool DirectoryClaim::still_names_directory() const {
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == device_ &&
         static_cast<std::uint64_t>(st.st_ino) == inode_;
}

void DirectoryClaim::remove_names(const std::vector<std::string>& names, bool with_lock_file) const {
  const OwnerLockProbe owner(path_);
  if (!owner.free() || !still_names_directory()) return;
  if (unlink_library_files(path_, names, with_lock_file)) (void)platform::posix_file_system()->sync_directory(path_);
}

void DirectoryClaim::remove_added_library_files() const {
  if (!names_before_) return;
  auto names = platform::posix_file_system()->list_directory(path_);
  if (!names) return;
  std::erase_if(*names, [this](const std::string& name) { return holds(name); });
  remove_names(*names, lock_created_);
}

void DirectoryClaim::remove_library_files() const {
  auto names = platform::posix_file_system()->list_directory(path_);
  if (!names) return;
  remove_names(*names, true);
}

bool DirectoryClaim::remove_directory_if_empty() const {
  if (!still_names_directory()) return false;
  return ::rmdir(path_.c_str()) == 0;
}

void DirectoryClaim::clear_dead_snapshot() {
  if (!exists_unfollowed(entry_path(path_, kSnapshotMarkerFileName))) return;
  auto names = platform::posix_file_system()->list_directory(path_);
  if (!names) return;
  remove_names(*names, false);
  if (!names_before_) return;
  std::erase_if(*names_before_, [this](const std::string& name) {
    return is_library_file_name(name) && name != kOpenLockFileName && !exists_unfollowed(entry_path(path_, name));
  });
}

SdkResult<DirectoryClaim> claim_database_directory(const std::string& path, std::vector<std::string>& created) {
  for (int attempt = 0; attempt < kMaximumClaimAttempts; ++attempt) {
    if (SdkResult<void> made = make_database_directory(path, created); !made) {
      remove_created_ancestors(created);
      return std::unexpected(std::move(made).error());
    }
    SdkResult<std::optional<DirectoryClaim>> taken = DirectoryClaim::take(path);
    if (!taken) {
      remove_created_ancestors(created);
      return std::unexpected(std::move(taken).error());
    }
    if (*taken) return std::move(**taken);
  }
  return claim_exhausted(path);
}

SdkResult<void> check_database_directory(DirectoryClaim& claim) {
  claim.clear_dead_snapshot();
  if (exists_unfollowed(entry_path(claim.path(), kSnapshotMarkerFileName))) {
    return directory_failure("database directory holds a snapshot: " + claim.path(),
                          "Open the database in a directory of its own and retry.");
  }
  return {};
}

SdkResult<void> mark_snapshot_directory(DirectoryClaim& claim) {
  claim.clear_dead_snapshot();
  const std::string marker = entry_path(claim.path(), kSnapshotMarkerFileName);
  if (exists_unfollowed(marker)) return {};
  if (exists_unfollowed(entry_path(claim.path(), kClientIdentityFileName)) ||
      exists_unfollowed(entry_path(claim.path(), storage::container::kContainerFileName))) {
    return directory_failure("snapshot directory holds a database: " + claim.path(),
                          "Open the snapshot in a new or empty directory and retry.");
  }
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno_failure("create snapshot marker", marker, errno, kClaimWriteRemediation);
  close_descriptor(fd);
  return {};
}

}  // namespace quorvel::sdk
