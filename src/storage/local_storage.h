// LocalStorageAdapter is the contract of the key-value store that holds all durable
// local state of one database (the branch's names under "branch/", the capture
// VFS's names under "vfs/"). Values are byte strings under LocalName keys; every
// change is a group of operations applied atomically under a GroupId, and the store
// remembers every group it applied (its receipt), so committing the same group again
// answers "already applied" instead of applying it twice.
//
// Implementations: FilesystemLocalStorage (one container file in a directory) and the
// host local adapter (callbacks supplied by the application).
//
// Ownership and threads: the database owner thread creates the adapter when it opens
// a database, owns it while the database is open and is its only caller. An adapter
// is not internally synchronised; every operation, reads included, needs exclusive
// access because it advances counters.
//
// Settling an ambiguous commit: a commit that fails with storage_full or
// storage_unavailable may or may not have reached the disk. The filesystem store then
// refuses every further call until it is reopened. After reopening, the caller
// commits the same group again (same GroupId, same operations): false means the first
// attempt was durable, true means it was lost and has now been applied. Callers
// therefore give every group an identifier that names the change, never a random one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "values/domain.h"

namespace quorvel::storage {

// The numeric codes are those of the container file and of LocalOperationV1.
enum class LocalOperationKind : std::uint8_t {
  Put = 1,     // the value becomes the operation's bytes (empty is stored as empty)
  Append = 2,  // the bytes are added at the end; an absent name starts empty
  Delete = 3,  // the name is removed; an absent name stays absent
};

// The kind for a code of the container file or the host record; nothing for others.
bool local_operation_kind_from_code(std::uint32_t code, LocalOperationKind& out);

// One change inside a group. `value` is always empty for Delete.
struct LocalOperation {
  LocalOperationKind kind = LocalOperationKind::Put;
  values::LocalName name;
  base::Bytes value;

  static LocalOperation put(values::LocalName name, base::Bytes value) {
    return {LocalOperationKind::Put, std::move(name), std::move(value)};
  }
  static LocalOperation append(values::LocalName name, base::Bytes value) {
    return {LocalOperationKind::Append, std::move(name), std::move(value)};
  }
  static LocalOperation erase(values::LocalName name) {
    return {LocalOperationKind::Delete, std::move(name), {}};
  }
  bool operator==(const LocalOperation&) const = default;
};

// A group: an identifier and an ordered, non-empty list of operations, applied in
// order and atomically (each operation sees the earlier ones of the same group).
// Several operations may name the same LocalName.
struct LocalGroup {
  values::GroupId id;
  std::vector<LocalOperation> operations;
};

// What a store keeps for every group it applied: the identifier and evidence of the
// group's content. The filesystem store keeps the group fingerprint, the SHA-256 of
// the group's encoded record payload (identifier and every operation in order).
using GroupFingerprint = std::array<std::uint8_t, 32>;
struct LocalReceipt {
  values::GroupId id;
  GroupFingerprint fingerprint{};
};

// The twelve counters, in the order of LocalCounterSnapshotV1. All start at zero when
// the store is opened and are not persisted. The meanings are those the filesystem
// store maintains; a host adapter fills the slots as it chooses.
inline constexpr std::size_t kLocalCounterCount = 12;
struct LocalCounterSnapshot {
  std::uint64_t reads = 0;                       // reads that returned a value
  std::uint64_t lists = 0;                       // list calls that returned
  std::uint64_t commit_requests = 0;             // commits that passed the limits
  std::uint64_t groups_applied = 0;              // groups applied by the call
  std::uint64_t groups_already_applied = 0;      // commits answered false
  std::uint64_t operations_applied = 0;          // operations of applied groups
  std::uint64_t value_bytes_written = 0;         // Put/Append bytes of applied groups
  std::uint64_t value_bytes_read = 0;            // bytes returned by reads
  std::uint64_t container_syncs = 0;             // fsyncs of container or compaction file
  std::uint64_t tail_repairs = 0;                // torn tails cut during recovery
  std::uint64_t compactions = 0;                 // completed compactions
  std::uint64_t compaction_bytes_reclaimed = 0;  // appended size minus compacted size

  std::array<std::uint64_t, kLocalCounterCount> to_array() const;
  static LocalCounterSnapshot from_array(const std::array<std::uint64_t, kLocalCounterCount>& slots);
  bool operator==(const LocalCounterSnapshot&) const = default;
};

class LocalStorageAdapter {
 public:
  // Destruction releases whatever close has not released and reports nothing.
  virtual ~LocalStorageAdapter() = default;

  // The whole value. An absent name fails with kind missing; an empty value is an
  // empty byte string.
  virtual base::Result<base::Bytes> read(const values::LocalName& name) = 0;

  // read, into `out`: the same value (out holds exactly its bytes) and the same
  // failures (out's content unspecified then). A caller reading many values in turn
  // passes the same buffers again, so their memory is reused rather than fresh (and
  // faulted in and zeroed) for every value. The default reads a new buffer.
  virtual base::Result<> read_into(const values::LocalName& name, base::Bytes& out) {
    auto value = read(name);
    if (!value) return std::unexpected(std::move(value).error());
    out = std::move(*value);
    return {};
  }

  // Every stored name whose bytes begin with the prefix bytes, in strictly
  // increasing byte order.
  virtual base::Result<std::vector<values::LocalName>> list(
      const values::LocalNamePrefix& prefix) = 0;

  // Applies the group and returns true, or returns false when a group with the same
  // identifier and the same content was applied before (nothing changes). The same
  // identifier with different content fails with identity_collision
  // "identity collision: <id>" (detail Identifier). When commit returns, the group is
  // durable. The operations are passed as given: the host adapter forwards even an
  // empty list, the filesystem store refuses it.
  virtual base::Result<bool> commit(const values::GroupId& id,
                                    std::span<const LocalOperation> operations) = 0;
  base::Result<bool> commit(const LocalGroup& group) { return commit(group.id, group.operations); }

  // Releases the files and locks. Afterwards read, list and commit fail; closing
  // again succeeds and does nothing.
  virtual base::Result<> close() = 0;

  // The twelve counters. Never fails; still answers after close.
  virtual LocalCounterSnapshot counters() = 0;
};

// True for the failures of a commit whose outcome is unknown (storage_full and
// storage_unavailable): the caller reopens the store and commits the same group again
// to learn whether the first attempt was durable.
bool is_ambiguous_commit_failure(const base::RuntimeError& error);

}  // namespace quorvel::storage
