// The prefetch worker pool: its channel, its worker threads, the worker loop and the
// completion of background installations.
#include "prefetch/prefetch_executor.h"

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "base/sync_point.h"
#include "exchange/piece_reads.h"

namespace quorvel::prefetch {

namespace {

using base::ErrorKind;

std::shared_ptr<platform::Clock> clock_or_default(std::shared_ptr<platform::Clock> clock) {
  return clock ? std::move(clock) : platform::default_env().clock;
}

std::unexpected<base::RuntimeError> executor_closed() {
  return base::fail(ErrorKind::ContractViolation, "native prefetch executor is closed");
}

std::unexpected<base::RuntimeError> registry_poisoned() {
  return base::fail(ErrorKind::InternalFailure, "native prefetch worker registry is poisoned");
}

std::unexpected<base::RuntimeError> sender_poisoned() {
  return base::fail(ErrorKind::InternalFailure, "native prefetch work sender is poisoned");
}

// The fetch of one queued read; a failed allocation is the read's out-of-memory
// failure.
FetchResult fetch_piece(storage::BucketStorageAdapter& bucket, const std::optional<exchange::EncryptionKey>& key,
                        const exchange::PreparedPieceRequest& read) {
  try {
    QV_SYNC_POINT("PrefetchExecutor::worker:before-fetch");
    return exchange::read_and_open_piece(bucket, key, read);
  } catch (const std::bad_alloc&) {
  }
  return base::fail(read_out_of_memory());
}

}  // namespace

// ---------------------------------------------------------------------------
// The channel.

base::RuntimeError read_out_of_memory() noexcept {
  try {
    return base::out_of_memory_error();
  } catch (const std::bad_alloc&) {
  }
  return base::RuntimeError{};
}

bool is_read_out_of_memory(const base::RuntimeError& error) {
  return error.kind == ErrorKind::InternalFailure &&
         (error.message.empty() || error.message == base::kOutOfMemoryMessage);
}

bool PrefetchWorkChannel::send(PrefetchWorkItem&& item) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (receivers_ == 0) return false;
    queue_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

std::optional<PrefetchWorkItem> PrefetchWorkChannel::receive() {
  std::unique_lock<std::mutex> guard(mutex_);
  ready_.wait(guard, [&] { return !queue_.empty() || sender_closed_; });
  if (queue_.empty()) return std::nullopt;
  PrefetchWorkItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void PrefetchWorkChannel::close_sender() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sender_closed_ = true;
  }
  ready_.notify_all();
}

void PrefetchWorkChannel::add_receiver() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++receivers_;
}

void PrefetchWorkChannel::drop_receiver() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (receivers_ > 0) --receivers_;
}

// ---------------------------------------------------------------------------
// The pool.

PrefetchExecutor::PrefetchExecutor(Config config)
    : bucket_(std::move(config.bucket)),
      key_(std::move(config.key)),
      coordinator_(std::move(config.coordinator)),
      clock_(clock_or_default(std::move(config.clock))),
      spawner_(std::move(config.spawner)),
      installer_(std::move(config.installer)),
      installer_token_(config.installer_token) {}

PrefetchExecutor::~PrefetchExecutor() {
  // Workers hold a share of the executor, so it dies only after every worker was
  // joined by shutdown or never started; nothing is left to join here.
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.detach();
  }
}

base::Result<> PrefetchExecutor::ensure_workers(std::uint64_t target) {
  if (closed_.load(std::memory_order_acquire)) return executor_closed();
  auto registry = registry_lock_.lock();
  if (!registry) return registry_poisoned();
  if (closed_.load(std::memory_order_acquire)) return executor_closed();
  if (target == 0) target = 1;
  while (workers_.size() < target) {
    platform::IoResult<std::thread> started = start_worker();
    if (!started) {
      if (!workers_.empty()) return {};
      return base::fail(ErrorKind::Unavailable,
                        "native prefetch worker could not start: " + started.error().message);
    }
    workers_.push_back(std::move(*started));  // room was made before the start
    started_.fetch_add(1, std::memory_order_acq_rel);
  }
  return {};
}

platform::IoResult<std::thread> PrefetchExecutor::start_worker() {
  channel_.add_receiver();
  try {
    workers_.reserve(workers_.size() + 1);  // so that keeping the thread cannot fail
    const std::string name = "quorvel_runtime-prefetch-" + std::to_string(workers_.size());
    std::shared_ptr<PrefetchExecutor> self = shared_from_this();
    auto started = spawner_(name, [self] {
      try {
        self->worker_main();
      } catch (const std::bad_alloc&) {
        self->worker_ended_abnormally(true);
      } catch (...) {
        self->worker_ended_abnormally(false);
      }
      self->channel_.drop_receiver();
    });
    if (!started) channel_.drop_receiver();
    return started;
  } catch (const std::bad_alloc&) {
    // No memory for the name, the body or the thread. Without any worker the call
    // runs out of memory; with some, the pool stays smaller.
    channel_.drop_receiver();
    if (workers_.empty()) throw;
  }
  return std::unexpected(platform::IoError{ENOMEM, {}});
}

void PrefetchExecutor::worker_ended_abnormally(bool out_of_memory) noexcept {
  // The worker is the boundary of its own work: the locks a failed allocation
  // unwound through work again, as after any call that ran out of memory; those
  // any other exception left stay poisoned.
  if (out_of_memory) {
    base::forgive_out_of_memory_poisoning();
  } else {
    base::keep_poisoning();
  }
  // A panic ends this worker only. Shutdown reports it; the sticky failure wakes
  // every reader that might wait for a read this worker held. Without memory for
  // its text the failure is an internal failure without one.
  panicked_.store(true, std::memory_order_release);
  base::RuntimeError failure;
  try {
    failure = base::make_error(ErrorKind::InternalFailure, "native prefetch worker panicked");
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
  }
  coordinator_->record_failure(std::move(failure));
}

base::Result<> PrefetchExecutor::submit(PrefetchWork work, std::uint64_t target) {
  if (work.empty()) return {};
  std::size_t sent = 0;
  bool out_of_memory = false;
  try {
    QV_TRY(ensure_workers(target));
  } catch (const std::bad_alloc&) {
    out_of_memory = true;  // no worker runs and none could start
  }
  if (!out_of_memory) {
    auto sender = sender_lock_.lock();
    if (!sender) return sender_poisoned();
    if (!sender_open_) return executor_closed();
    for (; sent < work.size(); ++sent) {
      bool queued = false;
      try {
        queued = channel_.send(std::move(work[sent]));  // unchanged when it throws
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
        break;
      }
      if (!queued) {
        return base::fail(ErrorKind::InternalFailure,
                          "native prefetch executor stopped before submission");
      }
    }
  }
  if (out_of_memory) {
    // The locks the failed allocation unwound through (the worker registry's) work
    // again. The reads that found no place in the queue complete as out of memory,
    // so that every reader waiting for one is answered and the runtime forgets them.
    base::forgive_out_of_memory_poisoning();
    for (; sent < work.size(); ++sent) {
      (void)complete_item(work[sent].dispatch.request_id, base::fail(read_out_of_memory()), 1);
    }
  }
  return {};
}

base::Result<> PrefetchExecutor::shutdown() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  {
    auto sender = sender_lock_.lock();
    if (!sender) return sender_poisoned();
    sender_open_ = false;
    channel_.close_sender();
  }
  std::vector<std::thread> workers;
  {
    auto registry = registry_lock_.lock();
    if (!registry) return registry_poisoned();
    workers = std::move(workers_);
    workers_.clear();
  }
  for (std::thread& worker : workers) {
    // A worker never shuts its own pool down; should the last handle be dropped on
    // one, joining itself would deadlock, so it is left to finish on its own.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  if (panicked_.load(std::memory_order_acquire)) {
    return base::fail(ErrorKind::InternalFailure,
                      "native prefetch worker panicked during shutdown");
  }
  return {};
}

std::uint64_t PrefetchExecutor::worker_count() const {
  return started_.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// The worker loop.

void PrefetchExecutor::worker_main() {
  while (std::optional<PrefetchWorkItem> item = channel_.receive()) {
    if (!run_item(std::move(*item))) return;
  }
}

bool PrefetchExecutor::run_item(PrefetchWorkItem item) {
  const std::uint64_t start = clock_.elapsed_nanos();
  FetchResult fetched = fetch_piece(*bucket_, key_, item.read);
  QV_SYNC_POINT("PrefetchExecutor::worker:after-fetch");
  const std::uint64_t duration = transfer::measured_service_duration(start, clock_.elapsed_nanos());
  return complete_item(item.dispatch.request_id, std::move(fetched), duration);
}

bool PrefetchExecutor::complete_item(std::uint64_t request_id, FetchResult fetched, std::uint64_t duration) {
  PrefetchCoordinatorState& state = *coordinator_;
  PrefetchWork further;
  std::uint64_t target = 1;
  std::optional<InstallBatchRef> batch;
  {
    auto guard = state.lock.lock();
    if (!guard) return false;
    // After close the runtime is gone for good; the reads still queued are dropped.
    if (state.closed) {
      state.notify_all();
      return true;
    }
    PrefetchRuntime& runtime = *state.runtime;
    // A failed allocation is caught inside the lock, so it leaves no poison: the
    // runtime's bookkeeping of the request is done before anything that allocates
    // (see complete_fetch), and a reader waiting for this request gets the
    // out-of-memory failure instead of the result that was lost.
    try {
      auto completion = runtime.complete_fetch(request_id, std::move(fetched), duration);
      if (!completion) {
        state.record_failure_locked(std::move(completion).error());
      } else {
        auto slot = state.demand_slots.find(request_id);
        if (slot != state.demand_slots.end() && !slot->second.result) {
          if (completion->record.outcome == CompletionOutcome::DemandResult &&
              completion->record.demand_result) {
            slot->second.result = std::move(*completion->record.demand_result);
          } else {
            slot->second.replan = true;
          }
        }
        further = std::move(completion->work);
      }
      if (installer_) {
        auto prepared = runtime.prepare_background_installation(installer_token_);
        if (!prepared) {
          state.record_failure_locked(std::move(prepared).error());
        } else if (*prepared) {
          batch = std::move(**prepared);
        }
      }
    } catch (const std::bad_alloc&) {
      auto slot = state.demand_slots.find(request_id);
      if (slot != state.demand_slots.end() && !slot->second.result) {
        slot->second.result = FetchResult(base::fail(read_out_of_memory()));
      }
    }
    target = runtime.scheduler().concurrency_limit();
  }
  if (auto submitted = submit(std::move(further), target); !submitted) {
    state.record_failure(std::move(submitted).error());
  }
  if (batch) hand_to_installer(std::move(*batch));
  state.notify_all();
  return true;
}

void PrefetchExecutor::hand_to_installer(InstallBatchRef batch) {
  const InstallBatchKey key = batch->key();
  std::weak_ptr<PrefetchExecutor> weak = weak_from_this();
  bool taken = false;
  try {
    taken = static_cast<bool>(
        installer_->install(std::move(batch), [weak, key](base::Result<InstallReport> outcome) {
          installation_done(weak, key, std::move(outcome));
        }));
  } catch (const std::bad_alloc&) {
    // No memory to hand the batch over: it is dropped as if refused.
  }
  PrefetchCoordinatorState& state = *coordinator_;
  auto guard = state.lock.lock();
  if (!guard) return;
  if (!state.closed) {
    if (taken) {
      state.runtime->accept_installation(key);
    } else {
      // The installer's own error is not kept: the batch is dropped and background
      // prefetch stops as Failed.
      state.runtime->refuse_installation(key);
    }
  }
  state.notify_all();
}

void PrefetchExecutor::installation_done(const std::weak_ptr<PrefetchExecutor>& weak,
                                         const InstallBatchKey& key,
                                         base::Result<InstallReport> outcome) {
  std::shared_ptr<PrefetchExecutor> executor = weak.lock();
  if (!executor) return;
  PrefetchCoordinatorState& state = *executor->coordinator_;
  PrefetchWork further;
  std::uint64_t target = 1;
  {
    auto guard = state.lock.lock();
    if (!guard || state.closed) return;
    PrefetchRuntime& runtime = *state.runtime;
    if (!outcome) {
      runtime.abandon_installation(key);
    } else {
      auto applied = runtime.apply_background_installation(std::move(*outcome));
      if (!applied) {
        state.record_failure_locked(std::move(applied).error());
      } else {
        further = std::move(applied->work);
      }
    }
    target = runtime.scheduler().concurrency_limit();
  }
  if (auto submitted = executor->submit(std::move(further), target); !submitted) {
    state.record_failure(std::move(submitted).error());
  }
  state.notify_all();
}

}  // namespace quorvel::prefetch
