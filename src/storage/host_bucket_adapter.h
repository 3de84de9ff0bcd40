// HostBucketAdapter is the BucketStorageAdapter over a host's BucketAdapterV1
// callback table: each operation becomes one callback call, and everything the host
// hands back (the error record, emitted values, listed keys, the exists and swapped
// flags) is checked before it is believed. Any breach is contract_violation.
//
// Ownership: the exchange opened over the host bucket owns the wrapper; the host
// keeps ownership of its user data (there is no close or destroy callback) and may
// release it once the exchange is released.
// Threads: the wrapper has no mutable state and takes no lock; any number of threads
// may call it at once, so the host's callbacks must tolerate concurrent calls with
// the same user data. Every callback runs inside a StorageCallbackScope of the
// calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "storage/bucket_storage.h"
#include "values/domain.h"

namespace quorvel::storage {

inline constexpr std::uint32_t kBucketAdapterSize = 104;
inline constexpr std::uint32_t kBucketCounterSnapshotSize = 136;

// Checks the record (contract_violation, in order): "bucket adapter is null",
// "bucket adapter has the wrong structure size", "bucket adapter has an unsupported
// ABI version", "bucket adapter is missing a required callback" (every callback but
// cell_pair is required).
base::Result<> host_bucket_adapter_check(const BucketAdapterV1* record);

class HostBucketAdapter final : public BucketStorageAdapter {
 public:
  // The record must have passed host_bucket_adapter_check; the user data and the
  // callbacks are copied out of it.
  explicit HostBucketAdapter(const BucketAdapterV1& record);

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
  // Unsupported (nullopt) without calling the host when the record has no
  // cell_pair callback.
  base::Result<std::optional<BucketCellPair>> cell_pair() override;
  // Succeeds at once; the host is not called.
  base::Result<> close() override;
  BucketCounterSnapshot counters() override;

 private:
  using CellGet = std::uint32_t (*)(void*, HostEmitV1, void*, HostErrorV1*);
  using CellSwap = std::uint32_t (*)(void*, std::uint8_t, const std::uint8_t*, std::uint64_t,
                                     const std::uint8_t*, std::uint64_t, std::uint32_t*,
                                     HostErrorV1*);
  base::Result<base::Bytes> cell_get(CellGet callback, std::string_view operation) const;
  base::Result<bool> host_bucket_cell_swap(CellSwap callback,
                                           std::optional<base::ByteView> expected,
                                           base::ByteView new_bytes) const;

  const BucketAdapterV1 callbacks_;  // the host's user data and callbacks
};

// Checks the record and builds the wrapper.
base::Result<std::unique_ptr<HostBucketAdapter>> host_bucket_adapter_validate(
    const BucketAdapterV1* record);

// A key listed by the host as a BucketKey: "host bucket list emitted a non-UTF-8
// key", or "host bucket list emitted an invalid bucket_key: bucket key is not a
// portable relative name".
base::Result<values::BucketKey> validate_bucket_key(base::ByteView bytes);

}  // namespace quorvel::storage
