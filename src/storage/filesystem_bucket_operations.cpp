// The bucket contract operations of the filesystem bucket store: objects, the two
// cells, close and the counters. Puts and deletes hold the key's stripe lock, swaps
// the cell's lock; reads, exists and list take no lock (publication is an atomic
// rename, so they see the old or the complete new file).
#include <algorithm>
#include <cerrno>
#include <utility>

#include "storage/filesystem_bucket_internal.h"
#include "storage/filesystem_bucket_naming.h"
#include "storage/filesystem_bucket_storage.h"
#include "base/utf8.h"

namespace quorvel::storage {

namespace {

// Lengths count too: a stored value that is only a prefix of the other differs, and two empty
// views are equal.
bool same_bytes(base::ByteView a, base::ByteView b) { return std::ranges::equal(a, b); }

}  // namespace

// A missing object comes back from read_file as kind Missing with the key text as its message.
// Only a complete read reaches the counter, so misses and I/O failures are not counted as gets.
base::Result<base::Bytes> FilesystemBucketStorage::get(const values::BucketKey& key) {
  QV_TRY(check_open());
  BucketObjectName name = filesystem_bucket_object_name(key.text());
  QV_ASSIGN_OR_RETURN(base::Bytes bytes,
                      read_file(object_directory(name.shard) + "/" + name.file, key.text()));
  count(kBucketGets);
  return bytes;
}

// Storing the same bytes again succeeds, other bytes under an existing key give Conflict, and only
// an absent key leads to a write. The stripe lock makes the read and the write one step for other
// writers of the key, and its destructor releases it on every return.
base::Result<> FilesystemBucketStorage::put(const values::BucketKey& key, base::ByteView bytes) {
  QV_TRY(check_open());
  QV_ASSIGN_OR_RETURN(FileLock stripe_lock,
                      lock(filesystem_bucket_stripe_lock_name(filesystem_bucket_stripe(key.text()))));
  // The wait for the lock can be long and close() takes no lock, so the store may have been closed
  // meanwhile; hence the second check.
  QV_TRY(check_open());
  // Counted before the outcome is known, so conflicts and failed writes are included.
  count(kBucketPuts);
  BucketObjectName name = filesystem_bucket_object_name(key.text());
  std::string directory = object_directory(name.shard);
  auto stored = read_file(directory + "/" + name.file, key.text());
  if (stored) {
    if (!same_bytes(*stored, bytes)) {
      return base::fail(base::ErrorKind::Conflict,
                        "immutable bucket object disagrees: " + key.str());
    }
    count(kBucketPutsAlreadyPresent);
    // The writer that published these bytes may have died between its rename and its
    // directory fsync; the object is durable only once its directory entry is, and for
    // a sharded object the shard's own entry in "objects" as well.
    auto synced = fs_->sync_directory(directory);
    if (!synced) return base::fail(bucket_io_error("directory durability", synced.error()));
    // For an unsharded object the directory is objects_ itself, which the sync above has already
    // covered.
    if (directory != objects_) {
      synced = fs_->sync_directory(objects_);
      if (!synced) return base::fail(bucket_io_error("shard durability", synced.error()));
    }
    return {};
  }
  // Only Missing may go on to the write. After any other read error an object may still be there,
  // and the rename in write_file would replace it without the comparison.
  if (stored.error().kind != base::ErrorKind::Missing) return base::fail(std::move(stored).error());
  return write_file(directory, name.file, bytes);
}

// Reads the whole object, so it costs as much as get. Only Missing becomes false; something other
// than a regular file at the path is an error.
base::Result<bool> FilesystemBucketStorage::exists(const values::BucketKey& key) {
  QV_TRY(check_open());
  count(kBucketExistsChecks);
  BucketObjectName name = filesystem_bucket_object_name(key.text());
  auto stored = read_file(object_directory(name.shard) + "/" + name.file, key.text());
  if (stored) return true;
  if (stored.error().kind == base::ErrorKind::Missing) return false;
  return base::fail(std::move(stored).error());
}

base::Result<std::vector<values::BucketKey>> FilesystemBucketStorage::list(
    const values::BucketKeyPrefix& prefix) {
  QV_TRY(check_open());
  std::vector<values::BucketKey> keys;
  // The prefix is tested on the decoded key, because a sharded name is split: a 130-byte key has
  // 260 hex characters, 10 in the shard name and 250 in the file name.
  auto collect = [&](std::string_view shard, std::string_view file) {
    auto key = filesystem_bucket_decode_object_name(shard, file);
    if (key && key->text().starts_with(prefix.text())) keys.push_back(std::move(*key));
  };

  auto entries = fs_->list_directory(objects_);
  if (!entries) return base::fail(bucket_io_error("list", entries.error()));
  for (const std::string& entry : *entries) {
    // Canonical names are plain hex with a suffix, so a name that is not UTF-8 cannot belong to an
    // object.
    if (!base::is_utf8(entry)) continue;
    std::string path = objects_ + "/" + entry;
    auto info = fs_->stat(path, /*follow_links=*/false);
    if (!info) return base::fail(bucket_io_error("list metadata", info.error()));
    if (info->type == platform::FileType::Regular) {
      collect("", entry);
      continue;
    }
    if (info->type != platform::FileType::Directory) continue;  // links, vanished entries
    auto inner = fs_->list_directory(path);
    if (!inner) return base::fail(bucket_io_error("list", inner.error()));
    for (const std::string& file : *inner) {
      if (!base::is_utf8(file)) continue;
      auto file_info = fs_->stat(path + "/" + file, /*follow_links=*/false);
      if (!file_info) return base::fail(bucket_io_error("list metadata", file_info.error()));
      // Shards are one level deep; a directory inside a shard is skipped.
      if (file_info->type == platform::FileType::Regular) collect(entry, file);
    }
  }
  // Keys were collected in directory order, with those of a shard grouped together; the sort gives
  // callers an order by key text.
  std::ranges::sort(keys, [](const values::BucketKey& a, const values::BucketKey& b) {
    return a.text() < b.text();
  });
  count(kBucketLists);
  return keys;
}

// Deleting an absent object succeeds and is counted, so a delete can be repeated.
base::Result<> FilesystemBucketStorage::delete_object(const values::BucketKey& key) {
  QV_TRY(check_open());
  QV_ASSIGN_OR_RETURN(FileLock stripe_lock,
                      lock(filesystem_bucket_stripe_lock_name(filesystem_bucket_stripe(key.text()))));
  QV_TRY(check_open());
  BucketObjectName name = filesystem_bucket_object_name(key.text());
  std::string directory = object_directory(name.shard);
  auto removed = fs_->remove_file(directory + "/" + name.file);
  // ENOENT means the file or its shard directory is absent, ENOTDIR that a path component is not a
  // directory; either way no object is there to remove.
  if (!removed && removed.error().code != ENOENT && removed.error().code != ENOTDIR) {
    return base::fail(bucket_io_error("delete", removed.error()));
  }
  // A shard directory exists only once something was stored in it, so it is examined before the
  // sync. The sync also runs when nothing was removed, since an earlier delete may have stopped
  // between its removal and its sync.
  auto parent = fs_->stat(directory, /*follow_links=*/false);
  if (parent && parent->type == platform::FileType::Directory) {
    auto synced = fs_->sync_directory(directory);
    if (!synced) return base::fail(bucket_io_error("delete durability", synced.error()));
  }
  count(kBucketDeletes);
  return {};
}

base::Result<base::Bytes> FilesystemBucketStorage::cell_read(std::string_view cell) {
  QV_TRY(check_open());
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, read_file(cells_ + "/" + std::string(cell), cell));
  count(kBucketCellReads);
  return bytes;
}

// Compare and swap: an empty optional as `expected` demands that the cell does not exist yet,
// while a present view of zero bytes matches only an existing empty cell. A mismatch is the result
// false, not an error.
base::Result<bool> FilesystemBucketStorage::cell_swap(std::string_view cell,
                                                      std::optional<base::ByteView> expected,
                                                      base::ByteView new_bytes) {
  QV_TRY(check_open());
  // Any name but the head's takes the floor lock; the callers here pass just these two names.
  std::string lock_name(cell == kHeadCellName ? kHeadLockName : kFloorLockName);
  QV_ASSIGN_OR_RETURN(FileLock cell_lock, lock(lock_name));
  QV_TRY(check_open());
  count(kBucketCellSwapAttempts);
  std::string cell_name(cell);
  auto current = read_file(cells_ + "/" + cell_name, cell);
  if (!current && current.error().kind != base::ErrorKind::Missing) {
    return base::fail(std::move(current).error());
  }
  // With a cell holding "ab", expected "ab" matches, while "a" or no value does not; with no cell,
  // only no value matches.
  bool matches = current ? expected.has_value() && same_bytes(*current, *expected)
                         : !expected.has_value();
  if (!matches) return false;
  // An error here does not prove that the old value is still in place: write_file can fail in the
  // directory sync that follows its rename.
  QV_TRY(write_file(cells_, cell_name, new_bytes));
  count(kBucketCellSwapsApplied);
  return true;
}

base::Result<base::Bytes> FilesystemBucketStorage::head_get() { return cell_read(kHeadCellName); }

base::Result<bool> FilesystemBucketStorage::head_swap(std::optional<base::ByteView> expected,
                                                      base::ByteView new_bytes) {
  return cell_swap(kHeadCellName, expected, new_bytes);
}

base::Result<base::Bytes> FilesystemBucketStorage::floor_get() { return cell_read(kFloorCellName); }

base::Result<bool> FilesystemBucketStorage::floor_swap(std::optional<base::ByteView> expected,
                                                       base::ByteView new_bytes) {
  return cell_swap(kFloorCellName, expected, new_bytes);
}

// Answers success with an empty optional, so a caller must test the optional as well as the
// result.
base::Result<std::optional<BucketCellPair>> FilesystemBucketStorage::cell_pair() {
  return std::optional<BucketCellPair>();
}

// Later operations fail in check_open(), and so does a second close. Those already past their last
// check run to their end. The release store pairs with the acquire load there.
base::Result<> FilesystemBucketStorage::close() {
  QV_TRY(check_open());
  closed_.store(true, std::memory_order_release);
  return {};
}

// Copies all values under the mutex that count() takes, so no increment falls in the middle of a
// snapshot. It does not check for closing and still answers afterwards.
BucketCounterSnapshot FilesystemBucketStorage::counters() {
  std::lock_guard<std::mutex> guard(counters_mutex_);
  BucketCounterSnapshot snapshot;
  snapshot.values = counters_;
  return snapshot;
}

}  // namespace quorvel::storage
