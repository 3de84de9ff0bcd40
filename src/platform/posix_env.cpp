/*
 * Implements the file, file-system and clock interfaces directly on Linux system calls.
 * PosixFileSystem::open hands out PosixFile objects, each owning one descriptor until close or
 * destruction; reads and writes pass explicit offsets, so the descriptor's file position plays no
 * part. Failures travel as IoError values built from errno, which must be read before another call
 * can change it. The file system and clock hold no state of their own, and default_env bundles one
 * shared instance of each.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"

namespace quorvel::platform {

// Here 4095 + 1 = 4096; a platform with another PATH_MAX fails to build instead of running with a
// wrong limit.
static_assert(kMaxPathBytes + 1 == PATH_MAX, "the path limit follows the platform's PATH_MAX");

IoError io_error_from_errno(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // The text is copied into the IoError before buffer goes out of scope.
  return IoError{code, text};
}

IoError io_error_message(std::string message) { return IoError{0, std::move(message)}; }

// open returns the lowest free number, so once a descriptor above 2 comes back, 0 to 2 are all
// taken. If only 1 is closed, the first open fills 1, and the second returns 3 or more and is
// closed again. When /dev/null cannot be opened, the function gives up without reporting it.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    for (;;) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened < 0) return;
      if (opened > 2) {
        ::close(opened);
        break;
      }
    }
    return;
  }
}

namespace {

// Call this straight after the failed system call, since any call in between may replace errno.
std::unexpected<IoError> errno_failure() { return std::unexpected(io_error_from_errno(errno)); }

// Symlink can come only from an lstat result, because stat and fstat describe what a link points
// to.
FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

// Owns fd_, which is -1 once close() has run. A failed write or read may come after part of the
// bytes were already transferred, and the error does not say how many.
class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  IoResult<std::size_t> read_at(void* data, std::size_t size, std::uint64_t offset) override {
    std::size_t done = 0;
    auto* out = static_cast<char*>(data);
    // pread may return less than asked before the end of the file, so only a zero return ends the
    // loop early. Reading 100 bytes at offset 4090 of a 4096-byte file gets 6, then 0, and answers
    // 6.
    while (done < size) {
      ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_failure();
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  IoResult<> write_at(const void* data, std::size_t size, std::uint64_t offset) override {
    std::size_t done = 0;
    const auto* in = static_cast<const char*>(data);
    while (done < size) {
      ssize_t n = ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_failure();
      }
      // Without this check a write that makes no progress would loop forever.
      if (n == 0) return std::unexpected(io_error_message("write returned zero bytes"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // pwritev over batches of iovecs; a short write resumes inside the slice where it
  // stopped. Empty slices are left out.
  IoResult<> write_gathered(std::span<const WriteSlice> slices, std::uint64_t offset) override {
    constexpr std::size_t kBatch = 256;  // well below IOV_MAX
    // next and written_of_next together mark the resume point, and offset advances by the same
    // bytes. They change only after a successful pwritev, so an EINTR rebuilds the same batch.
    std::size_t next = 0;                // first slice not completely written
    std::size_t written_of_next = 0;     // bytes of slices[next] already written
    for (;;) {
      iovec batch[kBatch];
      int count = 0;
      for (std::size_t i = next; i < slices.size() && count < static_cast<int>(kBatch); ++i) {
        const std::size_t skip = i == next ? written_of_next : 0;
        // Skips empty slices without using up a batch entry. A count of zero below therefore means
        // that nothing is left to write, which also covers an empty span.
        if (slices[i].size == skip) continue;
        // iovec has no const form; pwritev only reads from these bytes.
        batch[count].iov_base =
            const_cast<char*>(static_cast<const char*>(slices[i].data) + skip);
        batch[count].iov_len = slices[i].size - skip;
        ++count;
      }
      if (count == 0) return {};
      ssize_t n = ::pwritev(fd_, batch, count, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_failure();
      }
      if (n == 0) return std::unexpected(io_error_message("write returned zero bytes"));
      offset += static_cast<std::uint64_t>(n);
      auto left = static_cast<std::size_t>(n);
      // Consumes n from the resume point. With slices of 5, 0 and 7 bytes and n = 8, the first
      // takes 5, the empty one takes none, and the third is left with written_of_next = 3, so the
      // next batch starts with its last 4 bytes.
      while (left > 0) {
        const std::size_t rest = slices[next].size - written_of_next;
        if (left < rest) {
          written_of_next += left;
          break;
        }
        left -= rest;
        ++next;
        written_of_next = 0;
      }
    }
  }

  IoResult<> sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return errno_failure();
    }
    return {};
  }

  IoResult<> truncate(std::uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return errno_failure();
    }
    return {};
  }

  IoResult<bool> reserve(std::uint64_t offset, std::uint64_t length) override {
    // fallocate rejects a zero length with EINVAL, so an empty range is answered here as already
    // reserved.
    if (length == 0) return true;
    while (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) != 0) {
      if (errno == EINTR) continue;
      // These two mean that the file system or kernel lacks the feature, which callers can live
      // without; other errors, such as a full disk, are reported.
      if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
      return errno_failure();
    }
    return true;
  }

  IoResult<FileInfo> stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno_failure();
    return FileInfo{type_of(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
  }

  // flock locks belong to the open file description, so two File objects from separate opens of
  // one file exclude each other even within this process.
  IoResult<bool> try_lock_exclusive() override {
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return errno_failure();
    }
  }

  IoResult<> lock_exclusive() override {
    for (;;) {
      if (::flock(fd_, LOCK_EX) == 0) return {};
      if (errno != EINTR) return errno_failure();
    }
  }

  IoResult<> unlock() override {
    for (;;) {
      if (::flock(fd_, LOCK_UN) == 0) return {};
      if (errno != EINTR) return errno_failure();
    }
  }

  IoResult<> close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the call, so a repeated close() succeeds without effect and the destructor
    // cannot close a number that has since been given to another file, even when this close
    // reports an error.
    fd_ = -1;
    // The descriptor is gone whatever close reports; EINTR is not retried (Linux).
    if (::close(fd) != 0 && errno != EINTR) return errno_failure();
    return {};
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<File>> open(const std::string& path, const OpenOptions& options) override {
    ensure_standard_descriptors();
    // O_CLOEXEC keeps the descriptor, and any flock held through it, from passing to a program
    // started with exec.
    int flags = O_CLOEXEC | (options.write ? O_RDWR : O_RDONLY);
    if (options.create) flags |= O_CREAT;
    if (options.exclusive) flags |= O_EXCL;
    if (options.truncate) flags |= O_TRUNC;
    if (options.directory) flags |= O_DIRECTORY;
    for (;;) {
      int fd = ::open(path.c_str(), flags, options.mode);
      if (fd >= 0) return std::unique_ptr<File>(new PosixFile(fd));
      if (errno != EINTR) return errno_failure();
    }
  }

  IoResult<FileInfo> stat(const std::string& path, bool follow_links) override {
    struct stat st {};
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
      // Only ENOENT counts as missing. A path that goes through a regular file fails with ENOTDIR
      // and is an error, while a dangling link is Missing when links are followed and Symlink when
      // they are not.
      if (errno == ENOENT) return FileInfo{FileType::Missing, 0};
      return errno_failure();
    }
    return FileInfo{type_of(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
  }

  IoResult<> create_directories(const std::string& path, unsigned mode) override {
    if (path.empty()) return std::unexpected(io_error_message("cannot create an empty path"));
    std::string partial;
    std::size_t pos = 0;
    // Creates each prefix in turn: "/a/b" tries "/a", then "/a/b" once find returns npos.
    // Searching from pos + 1 passes over a leading slash. EEXIST is accepted, so existing parents
    // and directories made concurrently by others do no harm.
    while (pos != std::string::npos) {
      pos = path.find('/', pos + 1);
      partial = path.substr(0, pos);
      if (partial.empty() || partial == "/") continue;
      if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return errno_failure();
    }
    // EEXIST is also what mkdir gives for a regular file, so the final path is checked to be a
    // directory; stat follows links, so a link to a directory is accepted.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_failure();
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
    return {};
  }

  IoResult<> create_directory(const std::string& path, unsigned mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return errno_failure();
    return {};
  }

  IoResult<> remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return errno_failure();
    return {};
  }

  IoResult<> remove_directory(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return errno_failure();
    return {};
  }

  IoResult<> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
    return {};
  }

  IoResult<std::vector<std::string>> list_directory(const std::string& path) override {
    // opendir takes a descriptor too, so it needs the same precaution as open.
    ensure_standard_descriptors();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno_failure();
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno that was zero
      // beforehand tells them apart. The code is saved before closedir, which may change it.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        int code = errno;
        ::closedir(dir);
        if (code != 0) return std::unexpected(io_error_from_errno(code));
        return names;
      }
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
  }

  // Syncing a directory makes its entries durable, such as a file just created or renamed in it.
  // The close runs even after a failed sync, and the sync error takes precedence.
  IoResult<> sync_directory(const std::string& path) override {
    OpenOptions options;
    options.directory = true;
    auto dir = open(path, options);
    if (!dir) return std::unexpected(dir.error());
    auto synced = (*dir)->sync();
    auto closed = (*dir)->close();
    if (!synced) return synced;
    return closed;
  }

  IoResult<std::string> absolute(const std::string& path) override {
    if (path.empty()) return std::unexpected(io_error_message("cannot make an empty path absolute"));
    if (path.front() == '/') return path;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return errno_failure();
    std::string out = buffer;
    // A working directory of "/" already ends in a slash, so "a" becomes "/a" and not "//a". Parts
    // such as ".." stay as they are.
    if (out.back() != '/') out += '/';
    out += path;
    return out;
  }

  IoResult<std::string> real_path(const std::string& path) override {
    // A null buffer makes realpath allocate the result, which is freed below once copied. The path
    // has to exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return errno_failure();
    std::string out = resolved;
    std::free(resolved);
    return out;
  }
};

class SystemClock final : public Clock {
 public:
  // The starting point of this clock is unspecified, so only differences between its readings mean
  // anything; unix_millis can jump when the system time is set.
  std::uint64_t monotonic_nanos() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  std::uint64_t unix_millis() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
  std::uint64_t boot_nanos() override {
    timespec now{};
    // CLOCK_BOOTTIME cannot fail on Linux for a valid pointer; the steady clock
    // stands in should it ever do so.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return monotonic_nanos();
    // Widened to 64 bits before multiplying: 3 s and 500 ns give 3000000500.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
  }
};

}  // namespace

// The process-wide file system, clock and Env are never destroyed: the library's
// threads may still use them while a process that exits with a Database open runs
// its static destructors.
std::shared_ptr<FileSystem> posix_file_system() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together; each caller gets a shared_ptr to the same object.
  static const auto* fs = new std::shared_ptr<FileSystem>(std::make_shared<PosixFileSystem>());
  return *fs;
}

std::shared_ptr<Clock> system_clock() {
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

const Env& default_env() {
  // Built from the two accessors above, so its members are the same instances they return.
  static const Env* env = new Env{posix_file_system(), system_clock()};
  return *env;
}

}  // namespace quorvel::platform
