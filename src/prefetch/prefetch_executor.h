// PrefetchExecutor is the worker pool of one prefetch coordinator: an unbounded
// multi-producer, multi-consumer work channel, a registry of named worker threads
// ("quorvel_runtime-prefetch-<n>", n its position from 0) and the worker loop that
// reads each queued piece from the bucket, reports it to the runtime under the
// coordination lock, delivers demand results, and hands finished background batches
// to the PrefetchInstaller.
//
// The pool grows up to the scheduler's concurrency limit at each submission and
// never shrinks before shutdown. Shutdown drops the sender (the workers first run
// what is still queued, then see the channel disconnected) and joins every worker.
// A failed allocation while a worker runs a read costs that read only: the read
// completes with the out-of-memory error (the query waiting for it fails with it,
// a background pass stops as Failed) and the worker goes on. A read that finds no
// place in the queue completes the same way. A worker whose body throws anything
// else is recorded as panicked: shutdown then answers internal_failure "native
// prefetch worker panicked during shutdown", and the panic becomes the sticky
// failure so that no reader waits for its read; should a failed allocation still
// end a worker, it ends the same way, but the locks the allocation unwound through
// work again. A failed allocation while starting a worker leaves the pool smaller,
// or, when none runs, completes the reads being submitted as out of memory.
//
// Shared by the coordinator handle and every worker through shared_ptr; any thread
// may submit. The sender and registry locks are leaf locks, taken without the
// coordination lock; the channel's own mutex is held only to push or pop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "exchange/retained_history.h"
#include "prefetch/install_report.h"
#include "prefetch/prefetch_coordinator.h"
#include "prefetch/prefetch_coordinator_state.h"
#include "prefetch/prefetch_runtime.h"
#include "storage/bucket_storage.h"
#include "transfer/concurrency_policies.h"

namespace quorvel::prefetch {

// Unbounded FIFO of work items. A receiver keeps getting queued items after the
// sender closed and only then sees the channel disconnected.
// The error of a read that ran out of memory: the out-of-memory error, or, without
// memory for its text, internal_failure without a message, which the reader
// waiting for the read reports as the out-of-memory error. Never throws.
base::RuntimeError read_out_of_memory() noexcept;
// Whether `error` is one that read_out_of_memory made.
bool is_read_out_of_memory(const base::RuntimeError& error);

class PrefetchWorkChannel {
 public:
  // False when no receiver is left to take the item (the item is dropped). A failed
  // allocation throws std::bad_alloc and leaves `item` as it was.
  bool send(PrefetchWorkItem&& item);
  // Blocks until an item arrives; nothing once the sender closed and the queue is empty.
  std::optional<PrefetchWorkItem> receive();
  void close_sender();
  void add_receiver();
  void drop_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PrefetchWorkItem> queue_;  // guarded by mutex_
  std::uint64_t receivers_ = 0;         // guarded by mutex_
  bool sender_closed_ = false;          // guarded by mutex_
};

class PrefetchExecutor : public std::enable_shared_from_this<PrefetchExecutor> {
 public:
  struct Config {
    std::shared_ptr<storage::BucketStorageAdapter> bucket;
    std::optional<exchange::EncryptionKey> key;
    std::shared_ptr<PrefetchCoordinatorState> coordinator;
    std::shared_ptr<platform::Clock> clock;
    platform::ThreadSpawner spawner;
    std::shared_ptr<PrefetchInstaller> installer;  // may be null
    std::uint64_t installer_token = 0;
  };

  explicit PrefetchExecutor(Config config);
  PrefetchExecutor(const PrefetchExecutor&) = delete;
  PrefetchExecutor& operator=(const PrefetchExecutor&) = delete;
  ~PrefetchExecutor();

  // Starts workers until `target` run (0 counts as 1). contract_violation "native
  // prefetch executor is closed" after shutdown; internal_failure "native prefetch
  // worker registry is poisoned"; unavailable "native prefetch worker could not
  // start: <system error>" when no worker runs at all (a later failed start leaves
  // the pool smaller and succeeds).
  base::Result<> ensure_workers(std::uint64_t target);

  // Queues `work` after ensuring workers for `target`; an empty list does nothing.
  // Without memory to start a worker or to queue a read, the reads not queued
  // complete with the out-of-memory error (the call takes the coordination lock
  // for that, so it is never called with it held).
  // contract_violation "native prefetch executor is closed" once the sender is gone;
  // internal_failure "native prefetch executor stopped before submission" when
  // every worker has ended (the rest of the list is dropped).
  base::Result<> submit(PrefetchWork work, std::uint64_t target);

  // Runs once: drops the sender, joins every worker in start order. A repeated call
  // succeeds at once.
  base::Result<> shutdown();

  std::uint64_t worker_count() const;
  bool has_installer() const { return installer_ != nullptr; }
  std::uint64_t installer_token() const { return installer_token_; }

 private:
  // Starts one worker, with room to keep it made first. A failed allocation on the
  // way is a refused start when a worker runs already, else std::bad_alloc. With
  // registry_lock_ held.
  platform::IoResult<std::thread> start_worker();
  void worker_main();
  // A worker's exception ended it: settles the poisoning it left and records the
  // panic (see the class comment).
  void worker_ended_abnormally(bool out_of_memory) noexcept;
  // One queued read, start to end. False when the coordination lock is poisoned and
  // the worker must end.
  bool run_item(PrefetchWorkItem item);
  // Completes request `request_id` with `fetched`: the runtime's bookkeeping, the
  // demand reader's result, the work it frees and a background batch it finishes.
  // Takes the coordination lock; false when it is poisoned.
  bool complete_item(std::uint64_t request_id, FetchResult fetched, std::uint64_t duration);
  void hand_to_installer(InstallBatchRef batch);
  static void installation_done(const std::weak_ptr<PrefetchExecutor>& weak,
                                const InstallBatchKey& key, base::Result<InstallReport> outcome);

  const std::shared_ptr<storage::BucketStorageAdapter> bucket_;
  const std::optional<exchange::EncryptionKey> key_;
  const std::shared_ptr<PrefetchCoordinatorState> coordinator_;
  const transfer::TransferClock clock_;
  const platform::ThreadSpawner spawner_;
  const std::shared_ptr<PrefetchInstaller> installer_;
  const std::uint64_t installer_token_;

  PrefetchWorkChannel channel_;
  base::PoisonableMutex sender_lock_{"native prefetch work sender"};
  bool sender_open_ = true;  // guarded by sender_lock_
  base::PoisonableMutex registry_lock_{"native prefetch worker registry"};
  std::vector<std::thread> workers_;  // guarded by registry_lock_
  std::atomic<std::uint64_t> started_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> panicked_{false};
};

}  // namespace quorvel::prefetch
