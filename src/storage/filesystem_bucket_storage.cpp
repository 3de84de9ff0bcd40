// The filesystem bucket store: opening, recovery of staging leftovers, locks and the
// publication of whole files. The layout is described in filesystem_bucket_storage.h,
// the file names in filesystem_bucket_naming.h; the operations of the bucket contract
// are in filesystem_bucket_operations.cpp.
#include "storage/filesystem_bucket_storage.h"

#include <algorithm>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/checked.h"
#include "storage/filesystem_bucket_internal.h"
#include "storage/filesystem_bucket_naming.h"
#include "base/utf8.h"
#include "values/parallel_runs.h"

namespace quorvel::storage {

namespace {

constexpr unsigned kDirectoryMode = 0777;
constexpr unsigned kFileMode = 0666;

// One process-wide sequence for staging names; every attempt takes the next number.
std::atomic<std::uint64_t> g_staging_sequence{0};

// "/a/b/" -> "/a/b"; "/" stays "/".
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

platform::OpenOptions lock_file_options() {
  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  options.mode = kFileMode;
  return options;
}

// The lock file names in the one fixed acquisition order: stripes 00 to 63, then the
// head cell, then the floor cell.
std::vector<std::string> all_lock_names() {
  std::vector<std::string> names;
  names.reserve(kBucketStripeCount + 2);
  for (std::size_t stripe = 0; stripe < kBucketStripeCount; ++stripe) {
    names.push_back(filesystem_bucket_stripe_lock_name(stripe));
  }
  names.emplace_back(kHeadLockName);
  names.emplace_back(kFloorLockName);
  return names;
}

// Creates `path` with its ancestors and checks, without following links, that it is
// a real directory.
base::Result<> prepare_internal_directory(platform::FileSystem& fs, const std::string& path) {
  auto created = fs.create_directories(path, kDirectoryMode);
  if (!created) return base::fail(bucket_io_error("open", created.error()));
  auto info = fs.stat(path, /*follow_links=*/false);
  if (!info) return base::fail(bucket_io_error("metadata", info.error()));
  if (info->type != platform::FileType::Directory) {
    return base::fail(base::ErrorKind::Unavailable,
                      "bucket internal path is not a real directory: " + path);
  }
  return {};
}

// Creates one lock anchor if absent, checks that it is a regular file and takes and
// releases its lock once.
platform::IoResult<> initialize_lock_file(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.open(path, lock_file_options());
  if (!file) return std::unexpected(file.error());
  auto info = (*file)->stat();
  if (!info) return std::unexpected(info.error());
  if (info->type != platform::FileType::Regular) {
    return std::unexpected(platform::io_error_message("lock anchor is not a regular file"));
  }
  auto locked = lock_file_blocking(**file);
  if (!locked) return locked;
  auto unlocked = (*file)->unlock();
  if (!unlocked) return unlocked;
  return (*file)->close();
}

// From this size on an object is read in blocks on several threads: the copy out of
// the page cache and the first touch of a fresh buffer of hundreds of megabytes (a
// revision record with bound blobs) are then not one thread's work.
constexpr std::size_t kParallelReadBytes = std::size_t{64} << 20;
constexpr std::size_t kParallelReadBlock = std::size_t{8} << 20;

// Reads [0, expected) of `file` into `out` (sized to `expected`) in blocks on several
// threads; answers how many bytes from the start were read without a gap: fewer than
// `expected` when the file ended early, and the caller reads on from there.
base::Result<std::size_t> read_in_parallel(platform::File& file, std::size_t expected, base::Bytes& out) {
  const std::size_t blocks = (expected + kParallelReadBlock - 1) / kParallelReadBlock;
  const std::size_t workers = std::min<std::size_t>(values::record_worker_count(), 8);
  out.reserve(expected);
  // The pages are first touched by the reading threads; the zero fill of resize()
  // then runs over memory that is already there.
  std::uint8_t* const data = out.data();
  values::run_parallel(blocks, workers, [&](std::size_t b) {
    const std::size_t end = std::min(expected, (b + 1) * kParallelReadBlock);
    for (std::size_t at = b * kParallelReadBlock; at < end; at += 4096) {
      reinterpret_cast<volatile std::uint8_t*>(data)[at] = 0;
    }
  });
  out.resize(expected);
  std::vector<std::size_t> got(blocks, 0);
  std::vector<std::optional<platform::IoError>> failed(blocks);
  values::run_parallel(blocks, workers, [&](std::size_t b) {
    const std::size_t begin = b * kParallelReadBlock;
    const std::size_t size = std::min(expected, begin + kParallelReadBlock) - begin;
    auto n = file.read_at(out.data() + begin, size, begin);
    if (!n) {
      failed[b] = n.error();
    } else {
      got[b] = *n;
    }
  });
  std::size_t filled = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (failed[b]) return base::fail(bucket_io_error("read", *failed[b]));
    filled += got[b];
    const std::size_t size = std::min(expected, (b + 1) * kParallelReadBlock) - b * kParallelReadBlock;
    if (got[b] < size) break;
  }
  return filled;
}

}  // namespace

base::RuntimeError bucket_io_error(std::string_view label, const platform::IoError& error) {
  std::string message = "bucket filesystem ";
  message += label;
  message += " failed: ";
  message += error.message;
  return base::make_error(base::ErrorKind::Unavailable, std::move(message));
}

platform::IoResult<> lock_file_blocking(platform::File& file) { return file.lock_exclusive(); }

// ---------------------------------------------------------------------------
// FileLock

FilesystemBucketStorage::FileLock::FileLock(std::unique_ptr<platform::File> file)
    : file_(std::move(file)) {}

FilesystemBucketStorage::FileLock::~FileLock() { release(); }

void FilesystemBucketStorage::FileLock::release() {
  if (!file_) return;
  // Closing the description releases the flock even when the unlock failed.
  (void)file_->unlock();
  (void)file_->close();
  file_.reset();
}

base::Result<FilesystemBucketStorage::FileLock> FilesystemBucketStorage::lock(
    const std::string& lock_name) {
  auto file = fs_->open(locks_ + "/" + lock_name, lock_file_options());
  if (!file) return base::fail(bucket_io_error("locking", file.error()));
  auto locked = lock_file_blocking(**file);
  if (!locked) return base::fail(bucket_io_error("locking", locked.error()));
  return FileLock(std::move(*file));
}

// ---------------------------------------------------------------------------
// Opening and recovery

FilesystemBucketStorage::FilesystemBucketStorage(std::shared_ptr<platform::FileSystem> fs,
                                                 std::string objects, std::string cells,
                                                 std::string locks, std::string staging)
    : fs_(std::move(fs)),
      objects_(std::move(objects)),
      cells_(std::move(cells)),
      locks_(std::move(locks)),
      staging_(std::move(staging)) {}

base::Result<std::unique_ptr<FilesystemBucketStorage>> filesystem_bucket_open(
    const std::string& root_path, std::shared_ptr<platform::FileSystem> fs) {
  auto absolute = fs->absolute(root_path);
  if (!absolute) return base::fail(bucket_io_error("open", absolute.error()));
  std::string root = without_trailing_slashes(std::move(*absolute));

  auto created = fs->create_directories(root, kDirectoryMode);
  if (!created) {
    // A path that is not a directory, or one this process may not create, stays so
    // however often the open is retried: the caller must correct it.
    // A component that exists and is not a directory has its own refusal.
    const int code = created.error().code;
    if (code == EEXIST || code == ENOTDIR || code == EINVAL) {
      return base::fail(base::ErrorKind::InvalidArgument,
                        "bucket directory path is not a directory: " + root + ": " + created.error().message);
    }
    const bool permanent =
        code == EACCES || code == EPERM || code == EROFS || code == ENAMETOOLONG || code == ELOOP;
    return base::fail(permanent ? base::ErrorKind::InvalidArgument : base::ErrorKind::Unavailable,
                      "create bucket directory " + root + ": " + created.error().message);
  }
  auto info = fs->stat(root, /*follow_links=*/true);
  if (!info) return base::fail(bucket_io_error("metadata", info.error()));
  if (info->type != platform::FileType::Directory) {
    return base::fail(base::ErrorKind::Unavailable, "bucket internal path is not a real directory: " + root);
  }

  std::string prefix = root == "/" ? "" : root;
  std::string objects = prefix + "/objects";
  std::string cells = prefix + "/cells";
  std::string locks = prefix + "/locks";
  std::string staging = prefix + "/staging";
  for (const std::string* path : {&objects, &cells, &locks, &staging}) {
    QV_TRY(prepare_internal_directory(*fs, *path));
  }

  // Make the new directory entries durable; a failure here is not worth refusing
  // the open for (every later publication syncs its own directory).
  for (std::string path = root;; path = parent_of(path)) {
    (void)fs->sync_directory(path);
    if (path == "/") break;
  }

  for (const std::string& name : all_lock_names()) {
    auto initialized = initialize_lock_file(*fs, locks + "/" + name);
    if (!initialized) return base::fail(bucket_io_error("lock initialization", initialized.error()));
  }

  std::unique_ptr<FilesystemBucketStorage> store(new FilesystemBucketStorage(
      std::move(fs), std::move(objects), std::move(cells), std::move(locks), std::move(staging)));
  QV_TRY(store->recover());
  return store;
}

base::Result<> FilesystemBucketStorage::recover() {
  // Holding every lock, no writer of any process is between its staging write and
  // its rename, so every staging file left now belongs to a writer that died. The
  // locks are released by their destructors on every path.
  std::vector<FileLock> held;
  const std::vector<std::string> names = all_lock_names();
  held.reserve(names.size());
  for (const std::string& name : names) {
    QV_ASSIGN_OR_RETURN(FileLock lock_held, lock(name));
    held.push_back(std::move(lock_held));
  }

  auto entries = fs_->list_directory(staging_);
  if (!entries) return base::fail(bucket_io_error("recovery", entries.error()));
  bool removed_any = false;
  for (const std::string& name : *entries) {
    if (!base::is_utf8(name)) continue;
    std::string path = staging_ + "/" + name;
    auto info = fs_->stat(path, /*follow_links=*/false);
    if (!info) return base::fail(bucket_io_error("recovery metadata", info.error()));
    if (info->type != platform::FileType::Regular) continue;
    if (!filesystem_bucket_is_staging_name(name)) continue;
    auto removed = fs_->remove_file(path);
    if (!removed && removed.error().code != ENOENT) {
      return base::fail(bucket_io_error("recovery", removed.error()));
    }
    removed_any = true;
  }
  if (removed_any) {
    auto synced = fs_->sync_directory(staging_);
    if (!synced) return base::fail(bucket_io_error("recovery durability", synced.error()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Files

base::Result<> FilesystemBucketStorage::check_open() const {
  if (closed_.load(std::memory_order_acquire)) {
    return base::fail(base::ErrorKind::Unavailable, "bucket is closed");
  }
  return {};
}

std::string FilesystemBucketStorage::object_directory(std::string_view shard) const {
  if (shard.empty()) return objects_;
  std::string directory = objects_;
  directory += '/';
  directory += shard;
  return directory;
}

void FilesystemBucketStorage::count(BucketCounter counter) {
  std::lock_guard<std::mutex> guard(counters_mutex_);
  // Counting never fails: a counter at its maximum stays there.
  (void)base::checked_increment<std::uint64_t>(counters_[counter], 1, "bucket counter");
}

base::Result<base::Bytes> FilesystemBucketStorage::read_file(const std::string& path,
                                                             std::string_view label) {
  auto info = fs_->stat(path, /*follow_links=*/false);
  if (!info) return base::fail(bucket_io_error("read metadata", info.error()));
  if (info->type == platform::FileType::Missing) {
    return base::fail(base::ErrorKind::Missing, std::string(label));
  }
  if (info->type != platform::FileType::Regular) {
    return base::fail(base::ErrorKind::Unavailable,
                      "bucket path is not a regular file: " + std::string(label));
  }
  auto file = fs_->open(path, platform::OpenOptions{});
  if (!file) {
    // Deleted between the examination and the open.
    if (file.error().code == ENOENT) return base::fail(base::ErrorKind::Missing, std::string(label));
    return base::fail(bucket_io_error("read", file.error()));
  }
  // Objects are immutable: the size seen before the open is the size to read, into
  // one buffer in a few large reads (a revision record can hold hundreds of
  // megabytes). A file that turns out longer is still read to its end.
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kLargeRead = std::size_t{16} << 20;
  const auto expected = static_cast<std::size_t>(info->size);
  base::Bytes out;
  std::size_t filled = 0;
  if (expected >= kParallelReadBytes) {
    QV_ASSIGN_OR_RETURN(filled, read_in_parallel(**file, expected, out));
  } else {
    out.resize(expected);
  }
  while (filled < expected) {
    auto n = (*file)->read_at(out.data() + filled, std::min(expected - filled, kLargeRead), filled);
    if (!n) return base::fail(bucket_io_error("read", n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  if (filled == expected) {
    std::uint8_t more[kChunk];
    for (;;) {
      auto n = (*file)->read_at(more, kChunk, filled);
      if (!n) return base::fail(bucket_io_error("read", n.error()));
      if (*n == 0) break;
      out.resize(filled);
      out.insert(out.end(), more, more + *n);
      filled += *n;
    }
  }
  out.resize(filled);
  (void)(*file)->close();  // read-only: nothing to lose
  return out;
}

base::Result<> FilesystemBucketStorage::write_file(const std::string& directory,
                                                   const std::string& file_name,
                                                   base::ByteView bytes) {
  if (directory != cells_ && directory != objects_) {
    auto made = fs_->create_directory(directory, kDirectoryMode);
    if (made) {
      auto synced = fs_->sync_directory(objects_);
      if (!synced) return base::fail(bucket_io_error("shard durability", synced.error()));
    } else if (made.error().code != EEXIST) {
      return base::fail(bucket_io_error("shard create", made.error()));
    }
  }

  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  options.exclusive = true;
  options.mode = kFileMode;
  std::string staging_path;
  std::unique_ptr<platform::File> file;
  const auto pid = static_cast<std::uint64_t>(::getpid());
  for (;;) {
    std::uint64_t sequence = g_staging_sequence.fetch_add(1, std::memory_order_relaxed);
    staging_path = staging_ + "/" + filesystem_bucket_staging_name(pid, sequence, file_name);
    auto opened = fs_->open(staging_path, options);
    if (opened) {
      file = std::move(*opened);
      break;
    }
    if (opened.error().code != EEXIST) {
      return base::fail(bucket_io_error("staging create", opened.error()));
    }
  }

  auto written = file->write_at(bytes.data(), bytes.size(), 0);
  if (written) written = file->sync();
  if (!written) {
    (void)file->close();
    (void)fs_->remove_file(staging_path);
    return base::fail(bucket_io_error("staging write or durability", written.error()));
  }

  std::string target = directory + "/" + file_name;
  auto published = file->close();
  if (published) published = fs_->rename(staging_path, target);
  if (!published) {
    (void)fs_->remove_file(staging_path);
    return base::fail(bucket_io_error("publication", published.error()));
  }
  auto synced = fs_->sync_directory(directory);
  if (!synced) {
    (void)fs_->remove_file(staging_path);
    return base::fail(bucket_io_error("directory durability", synced.error()));
  }
  return {};
}

}  // namespace quorvel::storage
