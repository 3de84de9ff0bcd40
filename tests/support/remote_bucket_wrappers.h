// Bucket adapter wrappers for remote-history tests, each forwarding to a shared
// BucketStorageAdapter (usually a RemoteFixture's store):
//
// - CountingBucket counts every call per operation, object gets per key prefix
//   ("revisions", "manifests", "chunks", "pieces", "proofs") and keeps the keys got,
//   in call order;
// - CellPairBucket answers cell_pair as unsupported, or emulates it by reading both
//   cells of its target in one step;
// - CellHookBucket runs caller hooks before and after each cell read (head_get,
//   floor_get, cell_pair), which is how a test moves the cells between the reads of
//   one resolution: once, or on every read;
// - CountingBatchReader counts the batches (and the names) a remote reader hands its
//   ImmutableBatchReader.
//
// Wrappers stack (a CountingBucket over a CellHookBucket over the store). Every
// operation may be called from any thread, as the transfer workers do; the counters
// are guarded by a mutex. Hooks run on the calling thread, outside that mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/bucket_storage.h"
#include "transfer/transfer_pool.h"

namespace quorvel::testing {

class RemoteFixture;

// Forwards every operation to the target; wrappers override what they observe.
class ForwardingBucket : public storage::BucketStorageAdapter {
 public:
  explicit ForwardingBucket(std::shared_ptr<storage::BucketStorageAdapter> target)
      : target_(std::move(target)) {}

  base::Result<base::Bytes> get(const values::BucketKey& key) override { return target_->get(key); }
  base::Result<> put(const values::BucketKey& key, base::ByteView bytes) override {
    return target_->put(key, bytes);
  }
  base::Result<bool> exists(const values::BucketKey& key) override { return target_->exists(key); }
  base::Result<std::vector<values::BucketKey>> list(
      const values::BucketKeyPrefix& prefix) override {
    return target_->list(prefix);
  }
  base::Result<> delete_object(const values::BucketKey& key) override {
    return target_->delete_object(key);
  }
  base::Result<base::Bytes> head_get() override { return target_->head_get(); }
  base::Result<bool> head_swap(std::optional<base::ByteView> expected,
                               base::ByteView new_bytes) override {
    return target_->head_swap(expected, new_bytes);
  }
  base::Result<base::Bytes> floor_get() override { return target_->floor_get(); }
  base::Result<bool> floor_swap(std::optional<base::ByteView> expected,
                                base::ByteView new_bytes) override {
    return target_->floor_swap(expected, new_bytes);
  }
  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override {
    return target_->cell_pair();
  }
  base::Result<> close() override { return target_->close(); }
  storage::BucketCounterSnapshot counters() override { return target_->counters(); }

 protected:
  storage::BucketStorageAdapter& target() const { return *target_; }

 private:
  std::shared_ptr<storage::BucketStorageAdapter> target_;
};

// What a CountingBucket saw.
struct BucketCallCounts {
  std::map<std::string, std::uint64_t> gets;  // per key prefix, e.g. "revisions"
  std::vector<std::string> get_keys;          // every key got, in call order
  std::uint64_t puts = 0;
  std::uint64_t exists = 0;
  std::uint64_t lists = 0;
  std::uint64_t deletes = 0;
  std::uint64_t head_gets = 0;
  std::uint64_t head_swaps = 0;
  std::uint64_t floor_gets = 0;
  std::uint64_t floor_swaps = 0;
  std::uint64_t cell_pairs = 0;
  std::uint64_t closes = 0;

  // Gets of one prefix ("revisions", "manifests", "chunks", "pieces", "proofs").
  std::uint64_t gets_of(std::string_view prefix) const;
  // Every object get, whatever its prefix.
  std::uint64_t object_gets() const;
  // head_get, floor_get and cell_pair calls together.
  std::uint64_t cell_reads() const { return head_gets + floor_gets + cell_pairs; }
};

class CountingBucket final : public ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;

  BucketCallCounts counts() const;
  void reset();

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
  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override;
  base::Result<> close() override;

 private:
  void bump(std::uint64_t BucketCallCounts::*counter);

  mutable std::mutex mutex_;
  BucketCallCounts counts_;  // guarded by mutex_
};

enum class CellPairMode {
  Unsupported,  // cell_pair answers nullopt, so readers fall back to two reads
  Emulated,     // cell_pair reads head then floor of the target and answers the pair
};

class CellPairBucket final : public ForwardingBucket {
 public:
  CellPairBucket(std::shared_ptr<storage::BucketStorageAdapter> target, CellPairMode mode)
      : ForwardingBucket(std::move(target)), mode_(mode) {}

  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override;

 private:
  const CellPairMode mode_;
};

enum class CellRead { Head, Floor, Pair };

class CellHookBucket final : public ForwardingBucket {
 public:
  // Called with the kind of read and its number among all cell reads (from 1).
  using Hook = std::function<void(CellRead read, std::uint64_t number)>;

  using ForwardingBucket::ForwardingBucket;

  // Set before the bucket is shared with readers.
  Hook before;
  Hook after;

  std::uint64_t cell_reads() const;

  base::Result<base::Bytes> head_get() override;
  base::Result<base::Bytes> floor_get() override;
  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override;

 private:
  template <class Read>
  auto around(CellRead read, Read&& call);

  mutable std::mutex mutex_;
  std::uint64_t reads_ = 0;  // guarded by mutex_
};

// When a cell-moving hook fires.
enum class CellMoves {
  Once,       // after the first head read only
  EveryRead,  // after every head read
};

// A CellHookBucket::after hook that raises the fixture's head epoch (new head bytes,
// same history) after head reads, as `moves` says.
CellHookBucket::Hook bump_head_epoch_hook(RemoteFixture& fixture, CellMoves moves);

// Counts the batches a reader runs through the wrapped batch reader.
class CountingBatchReader final : public transfer::ImmutableBatchReader {
 public:
  explicit CountingBatchReader(std::shared_ptr<transfer::ImmutableBatchReader> target)
      : target_(std::move(target)) {}

  base::Result<std::vector<base::Bytes>> read_batch(storage::BucketStorageAdapter& adapter,
                                                    std::span<const std::string> names) override;

  std::uint64_t batches() const;
  // The names of every batch, one list per batch, in call order.
  std::vector<std::vector<std::string>> names() const;
  void reset();

 private:
  std::shared_ptr<transfer::ImmutableBatchReader> target_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> names_;  // guarded by mutex_
};

}  // namespace quorvel::testing
