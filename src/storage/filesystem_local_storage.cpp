// Open, read, list, commit and close of the filesystem local store. Recovery lives in
// local_container_recovery.cpp, compaction in local_compaction.cpp; the byte format in
// local_container_format.cpp.
#include "storage/filesystem_local_storage.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <new>

namespace quorvel::storage {

namespace {

using base::ErrorKind;
using container::local_io_error;

base::RuntimeError unavailable(std::string message) {
  return base::make_error(ErrorKind::StorageUnavailable, std::move(message));
}

base::RuntimeError accounting_overflow() {
  return base::make_error(ErrorKind::InternalFailure, "local snapshot size accounting overflowed");
}

// Adds a separator unless the root already ends in one, so "/data" and "/data/" both give
// "/data/name", and a root of "/" gives "/name" rather than "//name".
std::string join_path(const std::string& root, std::string_view name) {
  std::string out = root;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// lstat of a store file: absent is fine, anything but a regular file is refused.
base::Result<> check_regular_or_missing(platform::FileSystem& fs, const std::string& path,
                                        std::string_view not_regular_message) {
  // Links are not followed here, so a symbolic link placed at the path shows up as a link and is
  // refused, even when its target is a regular file.
  auto info = fs.stat(path, /*follow_links=*/false);
  if (!info) return base::fail(local_io_error("inspect local path", info.error()));
  if (info->type != platform::FileType::Missing && info->type != platform::FileType::Regular) {
    return base::fail(unavailable(std::string(not_regular_message)));
  }
  return {};
}

}  // namespace

// The three paths are built from the member root_, not from the parameter, which has been moved
// from by then. This relies on root_ being declared before them in the class, since members are
// initialised in declaration order.
FilesystemLocalStorage::FilesystemLocalStorage(std::shared_ptr<platform::FileSystem> fs,
                                               std::string root, std::uint64_t compaction_bytes)
    : fs_(std::move(fs)),
      root_(std::move(root)),
      container_path_(join_path(root_, container::kContainerFileName)),
      compaction_path_(join_path(root_, container::kCompactionFileName)),
      lock_path_(join_path(root_, container::kLockFileName)),
      compaction_bytes_(compaction_bytes) {}

FilesystemLocalStorage::~FilesystemLocalStorage() { release_files(); }

// The order of steps matters: settle the root directory, take the owner lock, delete a leftover
// compaction file, open the container, then recover. Everything after the lock may change files
// that another live owner would be using, so none of it may move ahead of the lock.
base::Result<std::unique_ptr<FilesystemLocalStorage>> FilesystemLocalStorage::open(
    std::string_view root, std::uint64_t compaction_bytes,
    std::shared_ptr<platform::FileSystem> fs) {
  if (compaction_bytes == 0) {
    return base::fail(ErrorKind::ContractViolation, "local compaction threshold must be positive");
  }
  auto absolute = fs->absolute(std::string(root));
  if (!absolute) return base::fail(local_io_error("open root", absolute.error()));
  if (auto made = fs->create_directories(*absolute, 0777); !made) {
    return base::fail(local_io_error("open root", made.error()));
  }
  // Links are followed for the root, unlike for the store's own files, so the root may itself be a
  // symbolic link to a directory.
  auto root_info = fs->stat(*absolute, /*follow_links=*/true);
  if (!root_info) return base::fail(local_io_error("inspect root", root_info.error()));
  if (root_info->type != platform::FileType::Directory) {
    return base::fail(unavailable("local root is not a directory"));
  }

  // The store object exists before any file is opened, so each early return below destroys it and
  // thereby closes whatever it has been given so far.
  std::unique_ptr<FilesystemLocalStorage> store(
      new FilesystemLocalStorage(fs, std::move(*absolute), compaction_bytes));

  // Owner lock: taken before the compaction file or the container is touched.
  QV_TRY(check_regular_or_missing(*fs, store->lock_path_, "local owner lock is not a regular file"));
  platform::OpenOptions lock_options;
  lock_options.write = true;
  lock_options.create = true;
  auto lock = fs->open(store->lock_path_, lock_options);
  if (!lock) return base::fail(local_io_error("acquire owner lock", lock.error()));
  // The type is checked again on the open handle, because the path could have been replaced
  // between the check by name and the open.
  auto lock_info = (*lock)->stat();
  if (!lock_info) return base::fail(local_io_error("acquire owner lock", lock_info.error()));
  if (lock_info->type != platform::FileType::Regular) {
    return base::fail(local_io_error(
        "acquire owner lock", platform::io_error_message("lock anchor is not a regular file")));
  }
  // The attempt does not wait: an error means that locking itself failed, while a false result
  // means that another holder has the lock, and the two are reported differently.
  auto locked = (*lock)->try_lock_exclusive();
  if (!locked) return base::fail(local_io_error("acquire owner lock", locked.error()));
  if (!*locked) {
    return base::fail(unavailable("local directory is already open by another database or snapshot"));
  }
  store->owner_lock_ = std::move(*lock);
  // From here on the destructor releases the lock whatever fails.

  if (auto removed = fs->remove_file(store->compaction_path_);
      !removed && removed.error().code != ENOENT) {
    // A missing file is the normal case and is ignored. Any other failure stops the open before
    // the container is touched.
    return base::fail(local_io_error("remove interrupted compaction", removed.error()));
  }

  QV_TRY(check_regular_or_missing(*fs, store->container_path_,
                                  "local container is not a regular file"));
  platform::OpenOptions container_options;
  container_options.write = true;
  container_options.create = true;
  auto container = fs->open(store->container_path_, container_options);
  if (!container) return base::fail(local_io_error("open container", container.error()));
  auto container_info = (*container)->stat();
  if (!container_info) {
    return base::fail(local_io_error("inspect container", container_info.error()));
  }
  if (container_info->type != platform::FileType::Regular) {
    return base::fail(unavailable("local container is not a regular file"));
  }
  // The handle has to be handed over before recover() runs, since the store reaches its container
  // through this member.
  store->container_ = std::move(*container);

  QV_TRY(store->recover());
  return store;
}

// Guards the operations that touch the container. The closed test comes first, so a store that
// failed and was then closed reports that it is closed.
base::Result<> FilesystemLocalStorage::check_usable() const {
  if (!container_ || !owner_lock_) return base::fail(unavailable("local storage is closed"));
  if (failed_) return base::fail(unavailable("local storage must be reopened after failure"));
  return {};
}

// Returns a copy of the index entry without calling check_usable(), so it answers from memory even
// on a failed or closed store.
std::optional<container::ValueLocation> FilesystemLocalStorage::value_location(
    const values::LocalName& name) const {
  auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

// Concatenates the extents in order into the buffer and insists that their lengths add up to the
// recorded total. With extents of 100 and 50 bytes and a total of 150, position goes 0, 100, 150;
// a sum above or below 150 is an error. The caller has already reserved the total, so the resizes
// in the loop do not reallocate.
base::Result<> FilesystemLocalStorage::read_extents(const container::ValueLocation& location,
                                                    base::Bytes& out) {
  std::uint64_t position = 0;
  for (const container::ValueExtent& extent : location.extents) {
    std::uint64_t end = 0;
    // The sum is checked before the buffer grows or any byte is read. On overflow the wrapped end
    // is smaller than position, which is how the error message tells the two cases apart.
    if (__builtin_add_overflow(position, extent.length, &end) || end > location.total) {
      // More bytes than the recorded total would not fit the reserved buffer.
      return base::fail(local_io_error(
          "read", platform::io_error_message(end < position ? "local value size overflowed"
                                                            : "indexed local value size drifted")));
    }
    // A buffer passed again may already be long enough: it is cut to the value's
    // size at the end rather than zeroed here only to be overwritten.
    if (out.size() < end) out.resize(static_cast<std::size_t>(end));
    if (auto read = container::read_exact(*container_, out.data() + position,
                                          static_cast<std::size_t>(extent.length), extent.offset);
        !read) {
      return base::fail(local_io_error("read", read.error()));
    }
    position = end;
  }
  if (position != location.total) {
    return base::fail(
        local_io_error("read", platform::io_error_message("indexed local value size drifted")));
  }
  // Cuts off what a longer, reused buffer still held beyond this value. For a value without
  // extents this leaves the buffer empty.
  out.resize(static_cast<std::size_t>(position));
  return {};
}

base::Result<base::Bytes> FilesystemLocalStorage::read(const values::LocalName& name) {
  base::Bytes out;
  QV_TRY(read_into(name, out));
  return out;
}

// Allocation and disk reading are kept apart because they fail differently: a missing name or a
// failed allocation leaves the store usable, whereas a failure in read_extents marks it failed. A
// missing name also leaves the caller's buffer untouched.
base::Result<> FilesystemLocalStorage::read_into(const values::LocalName& name, base::Bytes& out) {
  QV_TRY(check_usable());
  auto found = index_.find(name);
  if (found == index_.end()) {
    return base::fail(ErrorKind::Missing, "local value is missing: " + name.str());
  }
  const container::ValueLocation& location = found->second;
  try {
    // Tested on the 64-bit total before the cast below, which could otherwise cut the number short
    // where size_t is narrower.
    if (location.total > out.max_size()) throw std::length_error("value exceeds the address space");
    const auto total = static_cast<std::size_t>(location.total);
    if (out.capacity() < total) {
      // A new buffer gets exactly the value's size. A buffer passed again that is too
      // small gets an eighth more, so that values of nearly one size, read in turn,
      // do not each take fresh memory; its old bytes are not carried over.
      const std::size_t headroom = out.capacity() == 0 ? 0 : std::min(total / 8, out.max_size() - total);
      // Emptying the buffer first means that reserve has no old bytes to copy into the new memory.
      // For example, a buffer of capacity 800 asked to hold 1000 bytes gets 1000 + 125.
      out.clear();
      out.reserve(total + headroom);
    }
  } catch (const std::bad_alloc&) {
    // The buffer could not be had: that is this read's out-of-memory failure, the
    // storage itself is untouched and stays usable.
    return base::fail(base::out_of_memory_error());
  } catch (const std::exception& error) {
    return base::fail(unavailable(std::string("local storage failed during read allocation: ") +
                                  error.what()));
  }
  if (auto read = read_extents(location, out); !read) {
    failed_ = true;
    return base::fail(std::move(read).error());
  }
  bump(counters_.reads, 1);
  bump(counters_.value_bytes_read, location.total);
  return {};
}

base::Result<std::vector<values::LocalName>> FilesystemLocalStorage::list(
    const values::LocalNamePrefix& prefix) {
  QV_TRY(check_usable());
  std::vector<values::LocalName> names;
  const std::string_view wanted = prefix.text();
  // Names are ordered by their bytes, so those sharing a prefix lie next to each other. For the
  // prefix "ab" among "aa", "ab", "abc" and "b", the scan starts at "ab" and stops at "b". An
  // empty prefix yields every name.
  for (auto it = index_.lower_bound(wanted); it != index_.end(); ++it) {
    if (!it->first.text().starts_with(wanted)) break;
    names.push_back(it->first);
  }
  bump(counters_.lists, 1);
  return names;
}

// Returns true when the group was applied now and false when the same group had been applied
// before, which makes repeating a commit harmless. The work goes in stages: build the change map,
// compute the projected size, write to disk, then update receipts and counters. The overflow
// checks of the first two stages return before anything is written and leave the store usable.
base::Result<bool> FilesystemLocalStorage::commit(const values::GroupId& id,
                                                  std::span<const LocalOperation> operations) {
  QV_TRY(check_usable());
  QV_ASSIGN_OR_RETURN(container::GroupPayload payload,
                      container::lay_out_group_payload(id, operations));
  bump(counters_.commit_requests, 1);

  // The group's fingerprint (SHA-256 of the payload) is consulted only for a
  // repeated identifier here and at compaction; the receipt of an appended group
  // keeps where its payload lies instead, and fingerprint_of reads it from there
  // when asked, as for the receipts recovery replays.
  if (auto receipt = receipts_.find(id); receipt != receipts_.end()) {
    QV_ASSIGN_OR_RETURN(GroupFingerprint stored, fingerprint_of(receipt->second));
    // The same identifier with the same payload is a repeat; with a different payload it is a
    // collision, and nothing is applied.
    if (stored != container::payload_fingerprint(payload.slices)) {
      return base::fail(ErrorKind::IdentityCollision, "identity collision: " + id.str(),
                        base::IdentifierDetail{id.str()});
    }
    bump(counters_.groups_already_applied, 1);
    return false;
  }

  // The change map: each touched name's new value (or deletion), built before
  // anything is written.
  ChangeMap changes;
  // Operations are taken in order and each sees the effect of those before it, so a name touched
  // several times ends up with one entry holding its final state.
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const LocalOperation& op = operations[i];
    switch (op.kind) {
      case LocalOperationKind::Put: {
        PendingLocation location;
        location.total = op.value.size();
        // An empty value gets no piece but still an entry with total 0, so the name exists and
        // reads as empty, which differs from a deleted name.
        if (!op.value.empty()) location.pieces.push_back({true, {}, i, op.value.size()});
        changes.insert_or_assign(op.name, std::move(location));
        break;
      }
      case LocalOperationKind::Append: {
        PendingLocation location;
        // A change made earlier in this group takes precedence over the index. If that change was
        // a deletion, location stays empty, so a delete followed by an append starts a new value
        // instead of reviving the stored bytes.
        if (auto pending = changes.find(op.name); pending != changes.end()) {
          if (pending->second) location = *pending->second;
        } else if (auto stored = index_.find(op.name); stored != index_.end()) {
          // The stored bytes are referred to, not copied. Appending 5 bytes to a stored value of
          // 10 gives the old extents plus one in-memory piece, with a total of 15.
          for (const container::ValueExtent& extent : stored->second.extents) {
            location.pieces.push_back({false, extent, 0, extent.length});
          }
          location.total = stored->second.total;
        }
        if (__builtin_add_overflow(location.total, op.value.size(), &location.total)) {
          return base::fail(ErrorKind::InternalFailure, "local projected value size overflowed");
        }
        if (!op.value.empty()) location.pieces.push_back({true, {}, i, op.value.size()});
        changes.insert_or_assign(op.name, std::move(location));
        break;
      }
      case LocalOperationKind::Delete:
        // The deletion is recorded as an empty entry rather than by dropping the name from the
        // map, since later appends in the group and the install step both need to see it. Deleting
        // a name that is not stored has no effect further on.
        changes.insert_or_assign(op.name, std::nullopt);
        break;
    }
  }

  // P': the snapshot payload size of the state with this group applied.
  std::uint64_t projected = projected_snapshot_bytes_;
  // Each group costs one receipt in a snapshot, even one that changes no value.
  if (__builtin_add_overflow(projected, container::kSnapshotReceiptOverhead + id.size(),
                             &projected)) {
    return base::fail(accounting_overflow());
  }
  for (const auto& [name, location] : changes) {
    // A changed name's old entry is taken out before its new one is added; a deleted name has only
    // the first step and a new name only the second. When a value grows from 10 to 15 bytes,
    // overhead and name length cancel out and the projection rises by 5.
    if (auto stored = index_.find(name); stored != index_.end()) {
      std::uint64_t old_entry = 0;
      if (__builtin_add_overflow(container::kSnapshotValueOverhead + name.size(),
                                 stored->second.total, &old_entry) ||
          __builtin_sub_overflow(projected, old_entry, &projected)) {
        return base::fail(accounting_overflow());
      }
    }
    if (location) {
      std::uint64_t new_entry = 0;
      if (__builtin_add_overflow(container::kSnapshotValueOverhead + name.size(), location->total,
                                 &new_entry) ||
          __builtin_add_overflow(projected, new_entry, &projected)) {
        return base::fail(accounting_overflow());
      }
    }
  }

  Receipt receipt;
  // The new receipt, counters and projected size are stored only after this succeeds, so a failed
  // group is never recorded as applied in memory.
  auto applied = append_or_compact(id, operations, payload, changes, projected, receipt);
  if (!applied) {
    failed_ = true;
    return applied;
  }
  receipts_.insert_or_assign(id, std::move(receipt));
  std::uint64_t value_bytes = 0;
  for (const LocalOperation& op : operations) {
    // Deletions are left out because they carry no value bytes to count as written.
    if (op.kind != LocalOperationKind::Delete) value_bytes += op.value.size();
  }
  bump(counters_.groups_applied, 1);
  bump(counters_.operations_applied, operations.size());
  bump(counters_.value_bytes_written, value_bytes);
  projected_snapshot_bytes_ = projected;
  return true;
}

// Steps that touch the disk; any failure here leaves the group's outcome unknown and
// the caller marks the store failed.
base::Result<bool> FilesystemLocalStorage::append_or_compact(
    const values::GroupId& id, std::span<const LocalOperation> operations,
    const container::GroupPayload& payload, ChangeMap& changes, std::uint64_t projected,
    Receipt& receipt) {
  constexpr std::string_view kInspect = "inspect container for group commit";
  auto info = container_->stat();
  if (!info) return base::fail(local_io_error(kInspect, info.error()));
  // The log ends at the file's size. Blocks reserved ahead do not disturb this, because reserving
  // leaves the size unchanged.
  const std::uint64_t old_end = info->size;
  std::uint64_t appended = 0;
  if (__builtin_add_overflow(old_end, container::kRecordHeaderSize + payload.size,
                             &appended)) {
    return base::fail(
        local_io_error(kInspect, platform::io_error_message("local container size overflowed")));
  }

  // Reaching the threshold is not enough: the file must also be at least twice as large as its
  // snapshot would be, so that a rewrite halves it or better. With a threshold of 256 MiB and 300
  // MiB after the append, a snapshot of 140 MiB triggers compaction (280 is within 300), but one
  // of 160 MiB does not. The group is then appended as usual and the test is repeated at the next
  // commit.
  if (appended >= compaction_bytes_) {
    constexpr std::uint64_t kMaxProjected = std::numeric_limits<std::uint64_t>::max() - 38;
    if (projected > kMaxProjected) {
      return base::fail(
          local_io_error(kInspect, platform::io_error_message("local snapshot size overflowed")));
    }
    const std::uint64_t compacted = projected + container::kSnapshotPayloadOffset;
    // The bound below 2^63 is tested first so that doubling cannot overflow.
    if (compacted < (1ull << 63) && appended >= 2 * compacted) {
      // The snapshot stores every receipt's fingerprint, this group's too.
      receipt.fingerprint = container::payload_fingerprint(payload.slices);
      QV_TRY(compact({changes, operations, id, *receipt.fingerprint, projected, appended}));
      // The group goes into the snapshot as part of the new state, so no record is appended for
      // it.
      return true;
    }
  }

  constexpr std::string_view kCommit = "group commit";
  reserve_ahead(*container_, old_end, appended);
  const auto header =
      container::encode_record_header(container::kGroupTag, payload.size, container::payload_crc(payload.slices));
  // Record header and payload in one gathered write, straight from the operations.
  std::vector<platform::WriteSlice> record;
  // The slices only point at the header and at the payload's bytes, so both must stay alive until
  // the write returns.
  record.reserve(1 + payload.slices.size());
  record.push_back({header.data(), header.size()});
  for (const base::ByteView slice : payload.slices) record.push_back({slice.data(), slice.size()});
  if (auto wrote = container_->write_gathered(record, old_end); !wrote) {
    return base::fail(local_io_error(kCommit, wrote.error()));
  }
  const std::uint64_t payload_offset = old_end + container::kRecordHeaderSize;
  // Counted before the attempt, so a sync that fails is included.
  bump(counters_.container_syncs, 1);
  // The index and the receipt are updated only after the sync, so that no name points at bytes
  // that may not have reached the disk.
  if (auto synced = container_->sync(); !synced) {
    return base::fail(local_io_error(kCommit, synced.error()));
  }
  container_end_ = appended;
  receipt.payload_offset = payload_offset;
  receipt.payload_length = payload.size;

  // Install: every in-memory piece becomes the extent of its operation's value.
  for (auto& [name, location] : changes) {
    if (!location) {
      index_.erase(name);
      continue;
    }
    container::ValueLocation installed;
    installed.total = location->total;
    installed.extents.reserve(location->pieces.size());
    for (const PendingPiece& piece : location->pieces) {
      installed.extents.push_back(
          piece.in_memory
              ? container::ValueExtent{payload_offset + payload.value_offsets[piece.operation],
                                       piece.length}
              : piece.extent);
    }
    index_.insert_or_assign(name, std::move(installed));
  }
  return true;
}

void FilesystemLocalStorage::reserve_ahead(platform::File& file, std::uint64_t from,
                                           std::uint64_t end) {
  // Most appends that fit into the current reservation end here without a file system call.
  if (reserve_unsupported_ || end <= reserved_end_) return;
  // The target is at most end plus one chunk, so this test keeps the rounding below from
  // overflowing.
  if (end > std::numeric_limits<std::uint64_t>::max() - reserve_chunk_) return;
  // Rounds to the multiple strictly past end. With chunks of 4 MiB, an end at 5 MiB gives 8 MiB,
  // and so does an end at exactly 4 MiB.
  const std::uint64_t target = (end / reserve_chunk_ + 1) * reserve_chunk_;
  // Skips what an earlier call has already reserved.
  from = std::max(from, reserved_end_);
  auto reserved = file.reserve(from, target - from);
  if (!reserved) return;  // tried again by the next append that passes reserved_end_
  if (!*reserved) {
    reserve_unsupported_ = true;
    return;
  }
  reserved_end_ = target;
}

// On overflow the builtin stores the wrapped result, which is replaced by the maximum, so a
// counter never appears to go backwards.
void FilesystemLocalStorage::bump(std::uint64_t& counter, std::uint64_t delta) {
  if (__builtin_add_overflow(counter, delta, &counter)) {
    counter = std::numeric_limits<std::uint64_t>::max();
  }
}

// The container is closed before the lock is given up, so the next owner cannot get in while this
// store still has the file open. Resetting both pointers makes a second call do nothing, which
// lets close() be followed by the destructor, and it is what check_usable() recognises as closed.
void FilesystemLocalStorage::release_files() {
  if (container_) {
    (void)container_->close();
    container_.reset();
  }
  if (owner_lock_) {
    (void)owner_lock_->unlock();
    (void)owner_lock_->close();
    owner_lock_.reset();
  }
}

// Reports success whatever the file calls return, and may be called repeatedly or on a failed
// store. A group reported as appended was synced during its commit, so it does not depend on this
// step.
base::Result<> FilesystemLocalStorage::close() {
  release_files();
  return {};
}

}  // namespace quorvel::storage
