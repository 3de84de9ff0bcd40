// ImmutableReadService runs one unit of a caller's work (say, staging the pieces of
// a remote revision) with a pool of read workers that lives exactly as long as that
// work: it starts the workers, hands the work an ImmutableReadExecutor, and closes
// and joins the workers when the work returns. Each read_batch reads one batch of
// immutable objects with the bucket adapter's get and returns their bytes in request
// order; a name repeated in a batch is read once.
//
// Threads: the caller's thread runs the work and the executor; workers
// "quorvel_runtime-immutable-read-<n>" only read and report, and are joined before
// run returns. A run whose concurrency or batch bound is 1 starts no thread. The
// service itself is immutable and shared by the remote reader that built it; any
// thread may start a run. The adapter is called by up to `workers` threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/threads.h"
#include "storage/bucket_storage.h"
#include "values/domain.h"

namespace quorvel::transfer {

inline constexpr std::uint64_t kMaxReadConcurrency = 256;

// Returns n when it lies in 1 to 256, else contract_violation "immutable read
// concurrency must be between 1 and 256"; every reader of the bucket checks its
// read concurrency here.
base::Result<std::uint64_t> check_read_concurrency(std::uint64_t n);

class ImmutableReadExecutor {
 public:
  virtual ~ImmutableReadExecutor() = default;
  // One buffer per requested name, in request order, or the error of the earliest
  // failing name: a read that ran out of memory, on whichever thread, fails with
  // the out-of-memory error (base::out_of_memory_error), and every other name of
  // the batch is still waited for, so the executor serves the next batch. More distinct names than the run's batch bound fail with
  // contract_violation "immutable read batch exceeds its preparation-scoped bound"
  // before any read.
  virtual base::Result<std::vector<base::Bytes>> read_batch(
      std::span<const values::BucketKey> names) = 0;
};

class ImmutableReadService {
 public:
  // A read concurrency outside 1 to 256 fails with contract_violation "immutable read
  // concurrency must be between 1 and 256".
  static base::Result<std::shared_ptr<ImmutableReadService>> create(
      std::uint64_t read_concurrency,
      platform::ThreadSpawner spawner = platform::start_named_thread);

  // Runs `work` (a callable taking ImmutableReadExecutor& and returning a Result) with
  // min(read concurrency, batch_bound) workers and returns its result, or the
  // service's own failure: contract_violation "immutable read service requires a
  // positive batch bound"; unavailable "immutable read worker could not start: <system
  // text>" (the work is not called). A worker's panic is rethrown after the join.
  template <class Work>
  std::invoke_result_t<Work&, ImmutableReadExecutor&> run(storage::BucketStorageAdapter& adapter,
                                                          std::uint64_t batch_bound, Work work) {
    std::optional<std::invoke_result_t<Work&, ImmutableReadExecutor&>> result;
    auto ran = run_erased(adapter, batch_bound,
                          [&](ImmutableReadExecutor& executor) { result.emplace(work(executor)); });
    if (!ran) return base::fail(std::move(ran).error());
    return std::move(*result);
  }

  std::uint64_t read_concurrency() const { return read_concurrency_; }

 private:
  ImmutableReadService(std::uint64_t read_concurrency, platform::ThreadSpawner spawner)
      : read_concurrency_(read_concurrency), spawner_(std::move(spawner)) {}

  base::Result<> run_erased(storage::BucketStorageAdapter& adapter, std::uint64_t batch_bound,
                            const std::function<void(ImmutableReadExecutor&)>& work);

  const std::uint64_t read_concurrency_;
  const platform::ThreadSpawner spawner_;
};

}  // namespace quorvel::transfer
