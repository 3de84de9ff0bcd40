// The fixed-concurrency batch reader; see transfer_pool.h.
//
// The workers share a FIFO of (unique index, name) entries and a results table with
// one slot per distinct name, each under its own mutex. A worker never holds both:
// it takes one entry, reads without a lock, stores one result. The caller touches the
// queue only when a start fails, and the table only after the join.
//
// A read that ran out of memory marks its slot instead of storing an error (whose
// text would need memory on the worker); the caller turns each mark into the
// out-of-memory error after the join.
#include "transfer/transfer_pool.h"

#include <algorithm>
#include <deque>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/mutex.h"
#include "base/sync_point.h"
#include "transfer/immutable_read_service.h"
#include "transfer/prepared_batch.h"
#include "transfer/worker_group.h"

namespace quorvel::transfer {
namespace {

struct WorkQueue {
  base::PoisonableMutex queue_mutex{"transfer queue"};
  std::deque<std::size_t> queue;  // unique indexes; guarded by queue_mutex
  base::PoisonableMutex results_mutex{"transfer results"};
  BatchSlots results;  // guarded by results_mutex
  std::vector<char> out_of_memory;  // per unique index; guarded by results_mutex
};

// A poisoned lock means another thread panicked holding it; so does this one.
base::PoisonGuard lock_or_panic(base::PoisonableMutex& mutex, const char* panic) {
  auto guard = mutex.lock();
  if (!guard) throw std::logic_error(panic);
  return std::move(*guard);
}

base::Result<base::Bytes> read_one(storage::BucketStorageAdapter& adapter,
                                   const std::string& name) {
  auto key = values::parse_bucket_key(name);
  if (!key) {
    return base::fail(values::validation_error_to_runtime(key.error(), base::ErrorKind::InternalFailure));
  }
  return adapter.get(*key);
}

void transfer_worker(storage::BucketStorageAdapter& adapter, std::span<const std::string> names,
                     const PreparedBatch& batch, WorkQueue& work) {
  for (;;) {
    std::size_t unique;
    {
      auto guard = lock_or_panic(work.queue_mutex, "transfer queue poisoned");
      if (work.queue.empty()) return;
      unique = work.queue.front();
      work.queue.pop_front();
    }
    base::Result<base::Bytes> bytes;
    bool out_of_memory = false;
    try {
      bytes = read_one(adapter, names[batch.first_positions[unique]]);
      QV_SYNC_POINT("TransferPool::worker:after-read");
    } catch (const std::bad_alloc&) {
      // This worker is the boundary of the read: a lock the failed allocation
      // unwound through works again (see base/mutex.h).
      base::forgive_out_of_memory_poisoning();
      out_of_memory = true;
    }
    auto guard = lock_or_panic(work.results_mutex, "transfer results poisoned");
    if (out_of_memory) {
      work.out_of_memory[unique] = 1;
    } else {
      work.results[unique].emplace(std::move(bytes));
    }
  }
}

}  // namespace

base::Result<std::vector<base::Bytes>> TransferPool::read_batch(
    storage::BucketStorageAdapter& adapter, std::span<const std::string> names) {
  const PreparedBatch batch = prepare_batch(names);
  if (read_concurrency_ < 1 || read_concurrency_ > kMaxReadConcurrency) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "immutable batch reader has an invalid concurrency limit");
  }
  if (batch.unique_count() == 0) return std::vector<base::Bytes>();

  const std::uint64_t workers = std::min<std::uint64_t>(batch.unique_count(), read_concurrency_);
  WorkQueue work;
  for (std::size_t unique = 0; unique < batch.unique_count(); ++unique) work.queue.push_back(unique);
  work.results.resize(batch.unique_count());
  work.out_of_memory.resize(batch.unique_count(), 0);

  WorkerGroup group(spawner_);
  for (std::uint64_t n = 0; n < workers; ++n) {
    auto started = group.start("quorvel_runtime-transfer-" + std::to_string(n),
                               [&adapter, names, &batch, &work] {
                                 transfer_worker(adapter, names, batch, work);
                               });
    if (!started) {
      {
        // The running workers stop after their current read.
        auto guard = work.queue_mutex.lock_ignoring_poison();
        work.queue.clear();
      }
      QV_SYNC_POINT("TransferPool::read_batch:queue-cleared");
      group.join_all();
      group.rethrow_panic();
      return base::fail(base::ErrorKind::Unavailable,
                        "transfer worker could not start: " + started.error().message);
    }
  }
  group.join_all();
  group.rethrow_panic();

  auto guard = lock_or_panic(work.results_mutex, "transfer results poisoned");
  for (std::size_t unique = 0; unique < batch.unique_count(); ++unique) {
    if (work.out_of_memory[unique] != 0) work.results[unique].emplace(base::fail(base::out_of_memory_error()));
  }
  return assemble_batch(batch, work.results, "transfer worker left a read unfinished");
}

}  // namespace quorvel::transfer
