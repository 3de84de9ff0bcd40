// The immutable read service and its two executors; see immutable_read_service.h.
//
// Pooled runs use two channels: jobs (one distinct name and its index in the batch)
// go from the executor to the workers, completions (get's result and the index) come
// back. The service keeps a receiving end of the job channel for the whole work, so
// sending a job cannot fail while the work runs; the workers hold the only sending
// ends of the completion channel, so it closes when every worker has ended.
//
// Every completion is delivered, the failing ones too: the executor allocates each
// job and its completion's place in the completion channel before it sends the
// batch, so a worker reports without allocating. A worker whose get threw reports
// how (out of memory, or a panic) rather than an error text, which the executor
// builds on its own thread. A worker that panics outside the get reports its job
// lost and then ends; the executor waits for nothing else from it.
#include "transfer/immutable_read_service.h"

#include <algorithm>
#include <list>
#include <new>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/sync_point.h"
#include "transfer/channel.h"
#include "transfer/prepared_batch.h"
#include "transfer/worker_group.h"

namespace quorvel::transfer {
namespace {

constexpr std::string_view kOmittedCompletion = "immutable read executor omitted a prepared completion";

// How a worker ended a job.
enum class ReadOutcome {
  Read,         // `result` holds the get's result
  OutOfMemory,  // an allocation failed while the worker ran the job
  GetPanicked,  // the get threw something else
  Lost,         // the worker panicked outside the get and ended
};

struct ReadCompletion {
  base::Result<base::Bytes> result;
  std::size_t index = 0;
  ReadOutcome outcome = ReadOutcome::Lost;
};

using ReadCompletionChannel = Channel<ReadCompletion>;

struct ReadJob {
  values::BucketKey name;
  std::size_t index;
  ReadCompletionChannel::Slot completion;
};

using ReadJobChannel = Channel<ReadJob>;

base::Result<PreparedBatch> prepare_bounded(std::span<const values::BucketKey> names,
                                            std::uint64_t batch_bound) {
  PreparedBatch batch = prepare_batch(names);
  if (batch.unique_count() > batch_bound) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "immutable read batch exceeds its preparation-scoped bound");
  }
  return batch;
}

// Reads on the calling thread, one distinct name after the other, stopping at the
// first failure.
class InlineExecutor final : public ImmutableReadExecutor {
 public:
  InlineExecutor(storage::BucketStorageAdapter& adapter, std::uint64_t batch_bound)
      : adapter_(adapter), batch_bound_(batch_bound) {}

  base::Result<std::vector<base::Bytes>> read_batch(
      std::span<const values::BucketKey> names) override {
    QV_ASSIGN_OR_RETURN(PreparedBatch batch, prepare_bounded(names, batch_bound_));
    BatchSlots slots(batch.unique_count());
    for (std::size_t unique = 0; unique < batch.unique_count(); ++unique) {
      auto bytes = adapter_.get(names[batch.first_positions[unique]]);
      if (!bytes) return base::fail(std::move(bytes).error());
      slots[unique].emplace(std::move(*bytes));
    }
    return assemble_batch(batch, slots, kOmittedCompletion);
  }

 private:
  storage::BucketStorageAdapter& adapter_;
  const std::uint64_t batch_bound_;
};

// Sends one job per distinct name and waits for all of their completions.
class PooledExecutor final : public ImmutableReadExecutor {
 public:
  PooledExecutor(ReadJobChannel::Sender jobs, ReadCompletionChannel::Receiver completions,
                 std::uint64_t batch_bound)
      : jobs_(std::move(jobs)), completions_(std::move(completions)), batch_bound_(batch_bound) {}

  base::Result<std::vector<base::Bytes>> read_batch(
      std::span<const values::BucketKey> names) override {
    QV_ASSIGN_OR_RETURN(PreparedBatch batch, prepare_bounded(names, batch_bound_));
    if (batch.unique_count() == 0) return std::vector<base::Bytes>();
    // Everything the batch needs is allocated before its first job is sent: from
    // the send on, nothing here can fail before every completion is back.
    BatchSlots slots(batch.unique_count());
    std::vector<ReadOutcome> outcomes(batch.unique_count(), ReadOutcome::Lost);
    std::list<ReadJob> jobs;
    for (std::size_t unique = 0; unique < batch.unique_count(); ++unique) {
      jobs.push_back(ReadJob{names[batch.first_positions[unique]], unique, {}});
    }
    (void)jobs_->send_all(std::move(jobs));
    for (std::size_t received = 0; received < batch.unique_count(); ++received) {
      std::optional<ReadCompletion> completion = completions_->receive();
      if (!completion) return base::fail(base::ErrorKind::InternalFailure, std::string(kOmittedCompletion));
      outcomes[completion->index] = completion->outcome;
      if (completion->outcome == ReadOutcome::Read) slots[completion->index].emplace(std::move(completion->result));
    }
    for (std::size_t unique = 0; unique < batch.unique_count(); ++unique) {
      if (outcomes[unique] == ReadOutcome::OutOfMemory) {
        slots[unique].emplace(base::fail(base::out_of_memory_error()));
      } else if (outcomes[unique] == ReadOutcome::GetPanicked) {
        slots[unique].emplace(base::fail(base::ErrorKind::InternalFailure, "bucket immutable get panicked"));
      }
    }
    return assemble_batch(batch, slots, kOmittedCompletion);
  }

  // Closes the job channel and drops the completion receiver: every worker ends
  // after at most its current job.
  void close() {
    jobs_.reset();
    completions_.reset();
  }

 private:
  std::optional<ReadJobChannel::Sender> jobs_;
  std::optional<ReadCompletionChannel::Receiver> completions_;
  const std::uint64_t batch_bound_;
};

// Runs jobs until the job channel closes. Nothing here allocates outside the get
// and the test hook after it: the completion goes back in the job's own slot.
void read_worker(storage::BucketStorageAdapter& adapter, ReadJobChannel::Receiver jobs,
                 ReadCompletionChannel::Sender completions) {
  while (std::optional<ReadJob> job = jobs.receive()) {
    ReadCompletion& completion = job->completion.item();
    completion.index = job->index;
    completion.outcome = ReadOutcome::Read;
    try {
      QV_SYNC_POINT("ImmutableReadService::worker:before-get");
      completion.result = adapter.get(job->name);
    } catch (const std::bad_alloc&) {
      // This worker is the boundary of the get: a lock the failed allocation
      // unwound through works again (see base/mutex.h).
      base::forgive_out_of_memory_poisoning();
      completion.outcome = ReadOutcome::OutOfMemory;
    } catch (...) {
      base::keep_poisoning();
      completion.outcome = ReadOutcome::GetPanicked;  // the worker goes on with the next job
    }
    try {
      QV_SYNC_POINT("ImmutableReadService::worker:after-get");
    } catch (const std::bad_alloc&) {
      completion.outcome = ReadOutcome::OutOfMemory;
    } catch (...) {
      // A panic outside the get ends this worker; its job is reported lost first.
      completion.outcome = ReadOutcome::Lost;
      (void)completions.send(std::move(job->completion));
      throw;
    }
    if (!completions.send(std::move(job->completion))) return;
  }
}

}  // namespace

base::Result<std::uint64_t> check_read_concurrency(std::uint64_t n) {
  if (n < 1 || n > kMaxReadConcurrency) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "immutable read concurrency must be between 1 and " +
                          std::to_string(kMaxReadConcurrency));
  }
  return n;
}

base::Result<std::shared_ptr<ImmutableReadService>> ImmutableReadService::create(
    std::uint64_t read_concurrency, platform::ThreadSpawner spawner) {
  QV_TRY(check_read_concurrency(read_concurrency));
  return std::shared_ptr<ImmutableReadService>(
      new ImmutableReadService(read_concurrency, std::move(spawner)));
}

base::Result<> ImmutableReadService::run_erased(
    storage::BucketStorageAdapter& adapter, std::uint64_t batch_bound,
    const std::function<void(ImmutableReadExecutor&)>& work) {
  if (batch_bound == 0) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "immutable read service requires a positive batch bound");
  }
  const std::uint64_t workers = std::min(read_concurrency_, batch_bound);
  if (workers == 1) {
    InlineExecutor executor(adapter, batch_bound);
    work(executor);
    return {};
  }

  WorkerGroup group(spawner_);
  auto [job_sender, job_receiver] = ReadJobChannel::make();
  std::optional<ReadJobChannel::Sender> jobs(std::move(job_sender));
  std::optional<ReadCompletionChannel::Sender> own_completion_sender;
  std::optional<ReadCompletionChannel::Receiver> completions;
  {
    auto [sender, receiver] = ReadCompletionChannel::make();
    own_completion_sender.emplace(std::move(sender));
    completions.emplace(std::move(receiver));
  }
  for (std::uint64_t n = 0; n < workers; ++n) {
    auto started = group.start(
        "quorvel_runtime-immutable-read-" + std::to_string(n),
        [&adapter, jobs = ReadJobChannel::Receiver(job_receiver),
         sender = ReadCompletionChannel::Sender(*own_completion_sender)]() mutable {
          read_worker(adapter, std::move(jobs), std::move(sender));
        });
    if (!started) {
      jobs.reset();
      group.join_all();
      group.rethrow_panic();
      return base::fail(base::ErrorKind::Unavailable,
                        "immutable read worker could not start: " + started.error().message);
    }
  }
  own_completion_sender.reset();

  PooledExecutor executor(std::move(*jobs), std::move(*completions), batch_bound);
  jobs.reset();
  completions.reset();
  {
    // Should the work panic, closing the executor first lets the group's destructor
    // join the workers on the way out.
    struct CloseOnExit {
      PooledExecutor& executor;
      ~CloseOnExit() { executor.close(); }
    } close_on_exit{executor};
    work(executor);
  }
  group.join_all();
  group.rethrow_panic();
  return {};
}

}  // namespace quorvel::transfer
