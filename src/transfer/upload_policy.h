// The two ImmutableWriteExecutors through which every immutable object reaches the
// bucket:
// - PlatformWriteExecutor, the exchange's own: a fixed limit equal to its immutable
//   write concurrency (1 to 128), which is also its concurrency maximum, and a
//   pending-object maximum of 128;
// - UploadPolicy, built from a host's UploadOptionsV1: a fixed, adaptive or
//   host-supplied policy with its own maxima. The policy lives under one mutex held
//   for a whole upload run, so the runs of one UploadPolicy never overlap, and one
//   TransferClock started when the policy was built times all of them.
//
// Both are shared by reference counting and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/env.h"
#include "platform/threads.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/option_records.h"
#include "storage/bucket_storage.h"
#include "transfer/concurrency_policies.h"
#include "transfer/immutable_write_pool.h"

namespace quorvel::transfer {

inline constexpr std::uint64_t kMaxWriteConcurrency = 128;
inline constexpr std::uint64_t kMaxUploadMaximum = 128;

class ImmutableWriteExecutor {
 public:
  virtual ~ImmutableWriteExecutor() = default;
  // One upload run of everything the source yields.
  virtual base::Result<> upload(UploadSource& source, storage::BucketStorageAdapter& adapter) = 0;
};

// Where a pool gets its time and its threads; the real clock and threads by default.
struct PoolEnvironment {
  std::shared_ptr<platform::Clock> clock = platform::system_clock();
  platform::ThreadSpawner spawner = platform::start_named_thread;
};

class PlatformWriteExecutor final : public ImmutableWriteExecutor {
 public:
  // A write concurrency outside 1 to 128 fails with contract_violation "immutable
  // write concurrency must be between 1 and 128".
  static base::Result<std::shared_ptr<PlatformWriteExecutor>> create(
      std::uint64_t write_concurrency, PoolEnvironment environment = {});

  // A run with a fixed policy of the write concurrency and a clock of its own.
  base::Result<> upload(UploadSource& source, storage::BucketStorageAdapter& adapter) override;

 private:
  PlatformWriteExecutor(std::uint64_t write_concurrency, PoolEnvironment environment)
      : write_concurrency_(write_concurrency), environment_(std::move(environment)) {}

  const std::uint64_t write_concurrency_;
  const PoolEnvironment environment_;
};

class UploadPolicy final : public ImmutableWriteExecutor {
 public:
  // Maxima outside 1 to 128 fail with contract_violation "upload concurrency maximum
  // must be between 1 and 128" or "upload pending-object maximum must be between 1
  // and 128", the concurrency maximum first; the policy is then discarded uncalled.
  static base::Result<std::shared_ptr<UploadPolicy>> create(
      std::unique_ptr<ConcurrencyPolicy> policy, std::uint64_t concurrency_maximum,
      std::uint64_t pending_object_maximum, PoolEnvironment environment = {});

  // Holds the policy's lock for the whole run; a poisoned lock fails with unavailable
  // "upload policy lock is poisoned" before any object is drawn.
  base::Result<> upload(UploadSource& source, storage::BucketStorageAdapter& adapter) override;

 private:
  UploadPolicy(std::unique_ptr<ConcurrencyPolicy> policy, std::uint64_t concurrency_maximum,
               std::uint64_t pending_object_maximum, PoolEnvironment environment);

  base::PoisonableMutex mutex_{"upload policy"};
  std::unique_ptr<ConcurrencyPolicy> policy_;  // guarded by mutex_
  const TransferClock clock_;
  const std::uint64_t concurrency_maximum_;
  const std::uint64_t pending_object_maximum_;
  const platform::ThreadSpawner spawner_;
};

// The upload policy of checked upload options: FixedConcurrency, AdaptiveConcurrency
// or the host's policy table wrapped as storage::HostConcurrencyPolicy.
base::Result<std::shared_ptr<UploadPolicy>> upload_policy_from_options(
    const runtime_abi::UploadOptions& options, PoolEnvironment environment = {});

// Checks a host's UploadOptionsV1 (runtime_abi::validate_upload_options) and builds
// its upload policy; a null record means no upload options and gives nullptr.
base::Result<std::shared_ptr<UploadPolicy>> upload_policy_from_record(
    const UploadOptionsV1* record, PoolEnvironment environment = {});

}  // namespace quorvel::transfer
