// Env is the seam between quorvel and the operating system: every file, directory,
// lock and clock call of the built-in stores goes through it, so a test can wrap the
// real file system (FileSystemWrapper) and fail, record or drop any call.
//
// Errors are IoError values carrying errno (0 for conditions of our own) and a text:
// the system's text for errno, or a fixed message. Callers add their own context.
// All implementations are thread-safe; a File may be used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorvel::platform {

struct IoError {
  int code = 0;         // errno, or 0 for a condition detected by quorvel itself
  std::string message;  // strerror(code), or the fixed message
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

// The longest path the platform opens: PATH_MAX (4096 on Linux) less its NUL.
inline constexpr std::size_t kMaxPathBytes = 4095;

IoError io_error_from_errno(int code);
IoError io_error_message(std::string message);

enum class FileType { Missing, Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Missing;
  std::uint64_t size = 0;
};

struct OpenOptions {
  bool write = false;       // O_RDWR instead of O_RDONLY
  bool create = false;      // O_CREAT
  bool exclusive = false;   // O_EXCL (with create)
  bool truncate = false;    // O_TRUNC
  bool directory = false;   // O_DIRECTORY, for fsync of a directory
  unsigned mode = 0666;     // before the umask
};

// One run of bytes of a gathered write; the bytes belong to the caller.
struct WriteSlice {
  const void* data = nullptr;
  std::size_t size = 0;
};

// An open file. Close is explicit so that its error can be reported; the destructor
// closes silently if close() was never called.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `size` bytes at `offset`; returns the count read (short at EOF).
  virtual IoResult<std::size_t> read_at(void* data, std::size_t size, std::uint64_t offset) = 0;
  // Writes all `size` bytes at `offset`, retrying short writes and EINTR.
  virtual IoResult<> write_at(const void* data, std::size_t size, std::uint64_t offset) = 0;
  // Writes the slices back to back from `offset`, all of them or an error, with the
  // same outcome as one write_at of their concatenation. This default writes slice by
  // slice; the POSIX file gathers them into pwritev calls.
  virtual IoResult<> write_gathered(std::span<const WriteSlice> slices, std::uint64_t offset) {
    for (const WriteSlice& slice : slices) {
      if (slice.size == 0) continue;
      if (auto wrote = write_at(slice.data, slice.size, offset); !wrote) return wrote;
      offset += slice.size;
    }
    return {};
  }
  virtual IoResult<> sync() = 0;
  virtual IoResult<> truncate(std::uint64_t size) = 0;
  // Allocates disk blocks for [offset, offset + length) without changing the file's
  // size or any byte it reads back (fallocate with FALLOC_FL_KEEP_SIZE), so later
  // writes there need no block allocation. Answers false when the file system cannot
  // (EOPNOTSUPP, ENOSYS); this default reserves nothing and answers false.
  virtual IoResult<bool> reserve(std::uint64_t offset, std::uint64_t length) {
    (void)offset;
    (void)length;
    return false;
  }
  virtual IoResult<FileInfo> stat() = 0;
  // flock(LOCK_EX | LOCK_NB), retried on EINTR. Returns false when another holder has it.
  virtual IoResult<bool> try_lock_exclusive() = 0;
  // flock(LOCK_EX): waits until the lock is free, retried on EINTR.
  virtual IoResult<> lock_exclusive() = 0;
  virtual IoResult<> unlock() = 0;
  virtual IoResult<> close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual IoResult<std::unique_ptr<File>> open(const std::string& path, const OpenOptions& options) = 0;
  // stat() when follow_links, else lstat(); a missing path gives FileType::Missing.
  virtual IoResult<FileInfo> stat(const std::string& path, bool follow_links) = 0;
  virtual IoResult<> create_directories(const std::string& path, unsigned mode) = 0;
  // mkdir of one directory; an existing directory is an error (EEXIST).
  virtual IoResult<> create_directory(const std::string& path, unsigned mode) = 0;
  virtual IoResult<> remove_file(const std::string& path) = 0;
  virtual IoResult<> remove_directory(const std::string& path) = 0;
  virtual IoResult<> rename(const std::string& from, const std::string& to) = 0;
  // Names in a directory, without "." and "..", in no particular order.
  virtual IoResult<std::vector<std::string>> list_directory(const std::string& path) = 0;
  // Opens the directory read-only and fsyncs it.
  virtual IoResult<> sync_directory(const std::string& path) = 0;
  // Absolute form of a path against the working directory, without resolving links.
  virtual IoResult<std::string> absolute(const std::string& path) = 0;
  virtual IoResult<std::string> real_path(const std::string& path) = 0;
};

// Forwards every call to another FileSystem; test doubles override what they inject into.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(std::shared_ptr<FileSystem> target) : target_(std::move(target)) {}
  IoResult<std::unique_ptr<File>> open(const std::string& path, const OpenOptions& options) override {
    return target_->open(path, options);
  }
  IoResult<FileInfo> stat(const std::string& path, bool follow_links) override {
    return target_->stat(path, follow_links);
  }
  IoResult<> create_directories(const std::string& path, unsigned mode) override {
    return target_->create_directories(path, mode);
  }
  IoResult<> create_directory(const std::string& path, unsigned mode) override {
    return target_->create_directory(path, mode);
  }
  IoResult<> remove_file(const std::string& path) override { return target_->remove_file(path); }
  IoResult<> remove_directory(const std::string& path) override { return target_->remove_directory(path); }
  IoResult<> rename(const std::string& from, const std::string& to) override {
    return target_->rename(from, to);
  }
  IoResult<std::vector<std::string>> list_directory(const std::string& path) override {
    return target_->list_directory(path);
  }
  IoResult<> sync_directory(const std::string& path) override { return target_->sync_directory(path); }
  IoResult<std::string> absolute(const std::string& path) override { return target_->absolute(path); }
  IoResult<std::string> real_path(const std::string& path) override { return target_->real_path(path); }

 protected:
  FileSystem& target() { return *target_; }

 private:
  std::shared_ptr<FileSystem> target_;
};

// Forwards every call to another File. A gathered write is the exception: it becomes
// ONE write_at of the joined bytes on this wrapper, so a test double that intercepts
// write_at sees every byte of it, as one write, just as the real file takes it in one
// pwritev (wrappers are test doubles; the copy costs nothing that matters there).
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}
  IoResult<std::size_t> read_at(void* data, std::size_t size, std::uint64_t offset) override {
    return target_->read_at(data, size, offset);
  }
  IoResult<> write_at(const void* data, std::size_t size, std::uint64_t offset) override {
    return target_->write_at(data, size, offset);
  }
  IoResult<> write_gathered(std::span<const WriteSlice> slices, std::uint64_t offset) override {
    std::vector<unsigned char> joined;
    for (const WriteSlice& slice : slices) {
      const auto* bytes = static_cast<const unsigned char*>(slice.data);
      joined.insert(joined.end(), bytes, bytes + slice.size);
    }
    if (joined.empty()) return {};
    return write_at(joined.data(), joined.size(), offset);
  }
  IoResult<> sync() override { return target_->sync(); }
  IoResult<> truncate(std::uint64_t size) override { return target_->truncate(size); }
  IoResult<bool> reserve(std::uint64_t offset, std::uint64_t length) override {
    return target_->reserve(offset, length);
  }
  IoResult<FileInfo> stat() override { return target_->stat(); }
  IoResult<bool> try_lock_exclusive() override { return target_->try_lock_exclusive(); }
  IoResult<> lock_exclusive() override { return target_->lock_exclusive(); }
  IoResult<> unlock() override { return target_->unlock(); }
  IoResult<> close() override { return target_->close(); }

 protected:
  File& target() { return *target_; }

 private:
  std::unique_ptr<File> target_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t monotonic_nanos() = 0;
  virtual std::uint64_t unix_millis() = 0;
  // Nanoseconds since boot that go on counting while the machine sleeps
  // (CLOCK_BOOTTIME): the clock for durations that another machine measures too,
  // such as how long a collection has held the bucket's cleaning tenure.
  virtual std::uint64_t boot_nanos() = 0;
};

// The environment handed down from open: a file system and a clock.
struct Env {
  std::shared_ptr<FileSystem> fs;
  std::shared_ptr<Clock> clock;
};

// The process's real POSIX environment (shared, never destroyed).
const Env& default_env();
std::shared_ptr<FileSystem> posix_file_system();
std::shared_ptr<Clock> system_clock();

// Makes sure descriptors 0, 1 and 2 are open, opening "/dev/null" until a
// descriptor above 2 comes back, so no store file becomes standard input, output or
// error. The POSIX file system calls it before every open.
void ensure_standard_descriptors();

}  // namespace quorvel::platform
