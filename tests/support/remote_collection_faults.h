// Bucket wrappers for collection tests, forwarding to a shared adapter:
//
// - OperationHookBucket runs a caller hook before every delete and every floor
//   swap, with the number of that call (from 1), which is how a test moves the head
//   in the middle of a collection's deletion phase;
// - CountdownFaultBucket fails the Nth delete, the Nth put, or answers the Nth floor
//   swap as lost, once, with a chosen error: the countdown of a fault sweep.
//
// Every operation may be called from any thread; the counters are guarded by a
// mutex and hooks run on the calling thread outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "support/remote_bucket_wrappers.h"

namespace quorvel::testing {

class OperationHookBucket final : public ForwardingBucket {
 public:
  using Hook = std::function<void(std::uint64_t number)>;
  using ForwardingBucket::ForwardingBucket;

  // Set before the bucket is shared.
  Hook before_delete;
  Hook before_floor_swap;

  base::Result<> delete_object(const values::BucketKey& key) override;
  base::Result<bool> floor_swap(std::optional<base::ByteView> expected,
                                base::ByteView new_bytes) override;

 private:
  std::mutex mutex_;
  std::uint64_t deletes_ = 0;      // guarded by mutex_
  std::uint64_t floor_swaps_ = 0;  // guarded by mutex_
};

struct CountdownFaults {
  std::optional<std::uint64_t> fail_delete;      // the Nth delete fails
  std::optional<std::uint64_t> fail_put;         // the Nth put fails
  std::optional<std::uint64_t> lose_floor_swap;  // the Nth floor swap answers false
  base::RuntimeError error = base::make_error(base::ErrorKind::Unavailable, "injected bucket fault");
};

class CountdownFaultBucket final : public ForwardingBucket {
 public:
  CountdownFaultBucket(std::shared_ptr<storage::BucketStorageAdapter> target,
                       CountdownFaults faults)
      : ForwardingBucket(std::move(target)), faults_(std::move(faults)) {}

  base::Result<> delete_object(const values::BucketKey& key) override;
  base::Result<> put(const values::BucketKey& key, base::ByteView bytes) override;
  base::Result<bool> floor_swap(std::optional<base::ByteView> expected,
                                base::ByteView new_bytes) override;

  // Whether any armed fault fired.
  bool fired() const;

 private:
  const CountdownFaults faults_;
  mutable std::mutex mutex_;
  std::uint64_t deletes_ = 0;      // guarded by mutex_
  std::uint64_t puts_ = 0;         // guarded by mutex_
  std::uint64_t floor_swaps_ = 0;  // guarded by mutex_
  bool fired_ = false;             // guarded by mutex_
};

}  // namespace quorvel::testing
