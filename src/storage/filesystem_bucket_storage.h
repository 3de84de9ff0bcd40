// FilesystemBucketStorage is the built-in BucketStorageAdapter: a bucket kept in a
// directory of the local file system. The exchange that opened it owns it.
//
// Directory layout under the root:
//   objects/  one file per object (names in filesystem_bucket_naming.h), with at most
//             one level of shard directories for long keys
//   cells/    "head" and "floor", each holding a cell's current bytes; absent until
//             first written
//   locks/    64 empty stripe lock files "object-00.lock" .. "object-63.lock" and the
//             cell lock files "head.lock" and "floor.lock"
//   staging/  temporary files of writes in progress, "write-<pid>-<seq>-<digest>.tmp"
//
// Several stores, in this process or others, may open one directory at once. Puts and
// deletes of keys of one stripe are serialised by the stripe's flock, each cell's
// swaps by the cell's flock (each call opens the lock file anew, so threads of one
// process exclude each other too), and every file is published by writing a staging
// file, syncing it, renaming it over the target and syncing the target's directory,
// so readers see the old or the complete new file. The store holds no open file
// between operations.
//
// Thread safety: every operation may be called from any number of threads at once.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/env.h"
#include "storage/bucket_storage.h"

namespace quorvel::storage {

class FilesystemBucketStorage final : public BucketStorageAdapter {
 public:
  base::Result<base::Bytes> get(const values::BucketKey& key) override;
  base::Result<> put(const values::BucketKey& key, base::ByteView bytes) override;
  base::Result<bool> exists(const values::BucketKey& key) override;
  base::Result<std::vector<values::BucketKey>> list(
      const values::BucketKeyPrefix& prefix) override;
  base::Result<> delete_object(const values::BucketKey& key) override;
  base::Result<base::Bytes> head_get() override;
  base::Result<bool> head_swap(std::optional<base::ByteView> expected,
                               base::ByteView new_bytes) override;
  base::Result<base::Bytes> floor_get() override;
  base::Result<bool> floor_swap(std::optional<base::ByteView> expected,
                                base::ByteView new_bytes) override;
  // Always unsupported: the two cells are separate files.
  base::Result<std::optional<BucketCellPair>> cell_pair() override;
  base::Result<> close() override;
  BucketCounterSnapshot counters() override;

  // Absolute paths of the four directories.
  const std::string& objects_path() const { return objects_; }
  const std::string& cells_path() const { return cells_; }
  const std::string& locks_path() const { return locks_; }
  const std::string& staging_path() const { return staging_; }

 private:
  friend base::Result<std::unique_ptr<FilesystemBucketStorage>> filesystem_bucket_open(
      const std::string& root, std::shared_ptr<platform::FileSystem> fs);

  FilesystemBucketStorage(std::shared_ptr<platform::FileSystem> fs, std::string objects,
                          std::string cells, std::string locks, std::string staging);

  // An exclusive flock on one lock file, released (unlock and close) when destroyed.
  class FileLock {
   public:
    explicit FileLock(std::unique_ptr<platform::File> file);
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();
    void release();

   private:
    std::unique_ptr<platform::File> file_;
  };

  base::Result<> check_open() const;
  base::Result<FileLock> lock(const std::string& lock_name);
  base::Result<> recover();
  base::Result<base::Bytes> read_file(const std::string& path, std::string_view label);
  base::Result<> write_file(const std::string& directory, const std::string& file_name,
                            base::ByteView bytes);
  base::Result<base::Bytes> cell_read(std::string_view cell);
  base::Result<bool> cell_swap(std::string_view cell, std::optional<base::ByteView> expected,
                               base::ByteView new_bytes);
  std::string object_directory(std::string_view shard) const;
  void count(BucketCounter counter);

  std::shared_ptr<platform::FileSystem> fs_;
  const std::string objects_;
  const std::string cells_;
  const std::string locks_;
  const std::string staging_;
  std::mutex counters_mutex_;
  std::array<std::uint64_t, kBucketCounterCount> counters_{};  // guarded by counters_mutex_
  std::atomic<bool> closed_{false};
};

// Opens (creating as needed) the bucket directory at `root` and removes the staging
// leftovers of writers that died. The file system defaults to the process's own.
base::Result<std::unique_ptr<FilesystemBucketStorage>> filesystem_bucket_open(
    const std::string& root,
    std::shared_ptr<platform::FileSystem> fs = platform::posix_file_system());

}  // namespace quorvel::storage
