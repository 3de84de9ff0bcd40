// BucketStorageAdapter is the contract of the bucket: immutable objects under
// BucketKeys plus the two compare-and-swap cells head and floor. The remote exchange
// owns one adapter and reaches the bucket only through it; the built-in filesystem
// bucket store and the host bucket adapter implement it.
//
// Every operation may be called from any number of threads at once (the exchange's
// transfer and read workers share one adapter without a lock of their own).
//
// Rules every implementation honours and every caller relies on:
// - Objects are immutable. A put of bytes equal to the stored bytes succeeds and
//   changes nothing; a put of different bytes under an existing key fails with kind
//   conflict and leaves the object unchanged. A put is durable when it returns.
// - get of an absent object, and head_get / floor_get of an absent cell, fail with
//   kind missing.
// - delete_object of an absent key succeeds.
// - A swap replaces the cell exactly when its current content equals the expected
//   bytes (no expected value: the cell must be absent), atomically with respect to
//   every other swap of the same cell in any process. An unmet expectation answers
//   false; it is not an error.
// - cell_pair is optional: an implementation that cannot read both cells in one
//   consistent step answers unsupported (nullopt). read_cell_pair() below is the
//   callers' fallback.
// - Every failure is a RuntimeError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "values/domain.h"

namespace quorvel::storage {

// The sixteen u64 counters of a bucket adapter, in slot order. What each slot counts
// is the implementation's choice; the filesystem store's meanings are the indexes
// below (slots 9 to 15 are always 0 there). BucketCounterSnapshotV1 carries the same
// sixteen values across the C boundary.
inline constexpr std::size_t kBucketCounterCount = 16;

enum BucketCounter : std::size_t {
  kBucketGets = 0,                // object reads that returned bytes
  kBucketPuts = 1,                // puts that took their stripe lock on an open store
  kBucketPutsAlreadyPresent = 2,  // puts that found a byte-equal object
  kBucketExistsChecks = 3,        // exists calls on an open store
  kBucketLists = 4,               // list calls that returned
  kBucketDeletes = 5,             // deletes that completed
  kBucketCellReads = 6,           // head or floor reads that returned bytes
  kBucketCellSwapAttempts = 7,    // swaps that took the cell lock on an open store
  kBucketCellSwapsApplied = 8,    // swaps that wrote the new value
};

struct BucketCounterSnapshot {
  std::array<std::uint64_t, kBucketCounterCount> values{};

  std::uint64_t operator[](std::size_t index) const { return values[index]; }
  bool operator==(const BucketCounterSnapshot&) const = default;
};

// Both cells read in one consistent step; an absent cell is nullopt.
struct BucketCellPair {
  std::optional<base::Bytes> head;
  std::optional<base::Bytes> floor;
  bool operator==(const BucketCellPair&) const = default;
};

class BucketStorageAdapter {
 public:
  virtual ~BucketStorageAdapter() = default;

  // Slot 0: the object's bytes; an absent object fails with kind missing.
  virtual base::Result<base::Bytes> get(const values::BucketKey& key) = 0;
  // Slot 1: stores an immutable object (see the rules above).
  virtual base::Result<> put(const values::BucketKey& key, base::ByteView bytes) = 0;
  // Slot 2: whether the object exists.
  virtual base::Result<bool> exists(const values::BucketKey& key) = 0;
  // Slot 3: the keys that begin with the prefix bytes, in strictly increasing byte
  // order.
  virtual base::Result<std::vector<values::BucketKey>> list(
      const values::BucketKeyPrefix& prefix) = 0;
  // Slot 4 ("delete"): removes the object; an absent key succeeds.
  virtual base::Result<> delete_object(const values::BucketKey& key) = 0;
  // Slot 5: the head cell's bytes; an absent cell fails with kind missing.
  virtual base::Result<base::Bytes> head_get() = 0;
  // Slot 6: replaces head with `new_bytes` when it holds `expected` (nullopt: when it
  // is absent). True when replaced, false when the expectation did not hold.
  virtual base::Result<bool> head_swap(std::optional<base::ByteView> expected,
                                       base::ByteView new_bytes) = 0;
  // Slot 7: as head_get, for the floor cell.
  virtual base::Result<base::Bytes> floor_get() = 0;
  // Slot 8: as head_swap, for the floor cell.
  virtual base::Result<bool> floor_swap(std::optional<base::ByteView> expected,
                                        base::ByteView new_bytes) = 0;
  // Slot 9: both cells read together, or nullopt when the implementation does not
  // support a consistent pair read.
  virtual base::Result<std::optional<BucketCellPair>> cell_pair() = 0;
  // Slot 10: closes the adapter; later operations (but counters and cell_pair) may
  // fail.
  virtual base::Result<> close() = 0;
  // Slot 11: the sixteen counters. Never fails.
  virtual BucketCounterSnapshot counters() = 0;
};

// Reads both cells: cell_pair when the adapter supports it, else head_get and then
// floor_get, counting a missing failure as an absent cell. Other failures are
// returned as they are.
base::Result<BucketCellPair> read_cell_pair(BucketStorageAdapter& adapter);

}  // namespace quorvel::storage
