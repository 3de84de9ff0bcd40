// FilesystemLocalStorage is the built-in LocalStorageAdapter: the whole local state of
// one database in one directory (the root), kept in one container file that is a log
// of group records, occasionally replaced by a compacted snapshot. An owner lock file
// held under an exclusive flock keeps every other opener out from open to close.
//
// The index maps each name to the extents of its value inside the container; values
// are never held in memory. A commit appends one record, written gathered from the
// operations' own bytes, with one fsync, into blocks reserved ahead of the end of the
// file a few MiB at a time (the file's size is never changed by that); compaction
// rewrites the live state through a temporary file, a rename and a directory fsync.
// Any I/O failure during a commit or read leaves the store failed: every further call
// is refused until it is reopened, and recovery at open settles whether the last group
// reached the disk (see LocalStorageAdapter for how callers settle it).
//
// Owned by the database owner thread, which is its only caller; not synchronised.
// Every file call goes through the platform::FileSystem given at open.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "storage/local_container_format.h"
#include "storage/local_storage.h"

namespace quorvel::storage {

// Default compaction threshold of the open option local_compaction_bytes.
inline constexpr std::uint64_t kDefaultLocalCompactionBytes = 256ull << 20;
// Appends reserve the container's blocks this far ahead, in whole multiples (see
// FilesystemLocalStorage::reserve_ahead).
inline constexpr std::uint64_t kContainerReserveChunk = 4ull << 20;

class FilesystemLocalStorage final : public LocalStorageAdapter {
 public:
  // Opens (creating when absent) the store in `root` and recovers its state.
  // `compaction_bytes` must be positive. Nothing is left locked or open on failure.
  static base::Result<std::unique_ptr<FilesystemLocalStorage>> open(
      std::string_view root, std::uint64_t compaction_bytes,
      std::shared_ptr<platform::FileSystem> fs = platform::posix_file_system());
  static base::Result<std::unique_ptr<FilesystemLocalStorage>> open(
      std::string_view root, std::uint64_t compaction_bytes, const platform::Env& env) {
    return open(root, compaction_bytes, env.fs);
  }

  ~FilesystemLocalStorage() override;
  FilesystemLocalStorage(const FilesystemLocalStorage&) = delete;
  FilesystemLocalStorage& operator=(const FilesystemLocalStorage&) = delete;

  base::Result<base::Bytes> read(const values::LocalName& name) override;
  // Reads into the buffer's memory as it is: no zeroing where the buffer is already
  // as large as the value.
  base::Result<> read_into(const values::LocalName& name, base::Bytes& out) override;
  base::Result<std::vector<values::LocalName>> list(const values::LocalNamePrefix& prefix) override;
  using LocalStorageAdapter::commit;
  base::Result<bool> commit(const values::GroupId& id,
                            std::span<const LocalOperation> operations) override;
  base::Result<> close() override;
  LocalCounterSnapshot counters() override { return counters_; }

  // Paths of the store's files (absolute), for tools and tests.
  const std::string& root() const { return root_; }
  const std::string& container_path() const { return container_path_; }
  // The payload size an SNP1 record of the current state would have.
  std::uint64_t projected_snapshot_bytes() const { return projected_snapshot_bytes_; }
  // The extents of a value (nothing when absent); shows how values are laid out.
  std::optional<container::ValueLocation> value_location(const values::LocalName& name) const;
  // Bytes that recovery at open ran through a checksum, counting each pass; shows that
  // recovery stays proportional to the container size whatever the values hold.
  std::uint64_t recovery_bytes_checksummed() const { return recovery_bytes_checksummed_; }
  // The chunk appends reserve in (kContainerReserveChunk unless set; 0 counts as 1),
  // so that tests cross chunks with small values.
  void set_reserve_chunk(std::uint64_t bytes) { reserve_chunk_ = std::max<std::uint64_t>(bytes, 1); }

 private:
  // Orders names by bytes and lets a prefix text look them up.
  struct NameLess {
    using is_transparent = void;
    bool operator()(const values::LocalName& a, const values::LocalName& b) const {
      return a.text() < b.text();
    }
    bool operator()(const values::LocalName& a, std::string_view b) const { return a.text() < b; }
    bool operator()(std::string_view a, const values::LocalName& b) const { return a < b.text(); }
  };
  using Index = std::map<values::LocalName, container::ValueLocation, NameLess>;
  // What the store knows of an applied group: its fingerprint, or, for a group
  // record replayed at open or appended since, where that record's payload lies in
  // the container. The fingerprint is needed only when the same group identifier
  // comes again or at compaction (which computes every receipt's before it replaces
  // the container), so neither recovery nor a commit computes it ahead
  // (fingerprint_of).
  struct Receipt {
    std::optional<GroupFingerprint> fingerprint;
    std::uint64_t payload_offset = 0;
    std::uint64_t payload_length = 0;
  };
  using Receipts = std::map<values::GroupId, Receipt>;

  // A piece of a pending value: an extent already in the container, or the value
  // bytes of operation `operation` of the group being committed (not yet written).
  struct PendingPiece {
    bool in_memory = false;
    container::ValueExtent extent;
    std::size_t operation = 0;
    std::uint64_t length = 0;
  };
  struct PendingLocation {
    std::vector<PendingPiece> pieces;
    std::uint64_t total = 0;
  };
  // Name -> new value, or nothing for a deleted name.
  using ChangeMap = std::map<values::LocalName, std::optional<PendingLocation>, NameLess>;

  struct CompactionInput {
    const ChangeMap& changes;
    std::span<const LocalOperation> operations;
    const values::GroupId& id;
    const GroupFingerprint& fingerprint;
    std::uint64_t projected;       // P': snapshot payload size with the group applied
    std::uint64_t appended_size;   // A: container size had the group been appended
  };

  FilesystemLocalStorage(std::shared_ptr<platform::FileSystem> fs, std::string root,
                         std::uint64_t compaction_bytes);

  // Counters are statistics: they saturate instead of failing an operation that has
  // already taken effect.
  static void bump(std::uint64_t& counter, std::uint64_t delta);

  base::Result<> check_usable() const;
  base::Result<bool> append_or_compact(const values::GroupId& id,
                                       std::span<const LocalOperation> operations,
                                       const container::GroupPayload& payload,
                                       ChangeMap& changes, std::uint64_t projected,
                                       Receipt& receipt);
  base::Result<> read_extents(const container::ValueLocation& location, base::Bytes& out);
  void release_files();
  // Makes sure the blocks of `file` up to at least `end` are reserved: when `end`
  // passes reserved_end_, reserves from `from` to the next multiple of
  // reserve_chunk_ past `end`, size unchanged. The reservation only spares the
  // file system from allocating blocks during a commit's fsync, so a file system
  // without it (reserving stops for this store) or a failed reservation changes
  // nothing else: the write that follows reports its own errors.
  void reserve_ahead(platform::File& file, std::uint64_t from, std::uint64_t end);

  // Recovery (local_container_recovery.cpp).
  base::Result<> recover();
  base::Result<> initialize_container();
  base::Result<> cut_tail(std::uint64_t at);
  base::Result<> apply_group_record(std::uint64_t payload_offset, std::uint64_t payload_length);
  // The receipt's fingerprint, computed from its record in the container (and kept)
  // when the receipt does not hold it yet.
  base::Result<GroupFingerprint> fingerprint_of(Receipt& receipt);
  void sync_root_and_ancestors();

  // Compaction (local_compaction.cpp).
  base::Result<> compact(const CompactionInput& input);
  base::Result<> write_compaction(const CompactionInput& input, platform::File& out,
                                  Index& new_index);

  std::shared_ptr<platform::FileSystem> fs_;
  std::string root_;
  std::string container_path_;
  std::string compaction_path_;
  std::string lock_path_;
  Index index_;
  Receipts receipts_;
  LocalCounterSnapshot counters_;
  std::uint64_t projected_snapshot_bytes_ = container::kSnapshotFixedBytes;
  std::uint64_t compaction_bytes_;
  std::unique_ptr<platform::File> owner_lock_;
  std::unique_ptr<platform::File> container_;
  std::uint64_t container_end_ = 0;  // where the next record goes
  std::uint64_t reserved_end_ = 0;   // container blocks reserved up to here
  std::uint64_t reserve_chunk_ = kContainerReserveChunk;
  bool reserve_unsupported_ = false;
  std::uint64_t recovery_bytes_checksummed_ = 0;
  bool failed_ = false;
};

}  // namespace quorvel::storage
