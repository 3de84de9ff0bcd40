// One upload run; see immutable_write_pool.h.
//
// State of a run, all on the scheduling (caller's) thread:
//   limit      the most writes allowed in flight, from the policy's last answer
//   worker cap min(concurrency maximum, pending-object maximum, objects first queued)
//   pending    drawn objects not yet handed to a worker (at most the pending maximum)
//   in flight  jobs sent to the workers whose completion has not been received
//   failure    the lowest-index failure recorded so far
// Jobs go to the workers over one channel whose receiving end they share;
// completions (put's result, service duration, index) come back over another. The
// scheduler keeps its own receiving end of the job channel and its own sending end of
// the completion channel until the run ends, so neither can close under it.
//
// Every completion is delivered without allocating on the worker: each job carries
// its completion's place in the completion channel, allocated by the scheduler when
// it drew the object, and each worker one more for the report of its own end. A
// worker reports how a put ended (written, out of memory, panicked) and the
// scheduler builds the error texts on its own thread.
#include "transfer/immutable_write_pool.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <new>
#include <utility>

#include "base/mutex.h"
#include "base/sync_point.h"
#include "transfer/channel.h"
#include "transfer/worker_group.h"

namespace quorvel::transfer {
namespace {

// How a worker ended a job.
enum class WriteOutcome {
  Written,      // `result` holds the put's result
  OutOfMemory,  // an allocation failed while the worker ran the job
  PutPanicked,  // the put threw something else
  WorkerEnded,  // the worker panicked outside put and has ended (`panic`)
};

struct WriteCompletion {
  base::Result<> result;
  std::uint64_t duration = 1;
  std::uint64_t index = 0;
  WriteOutcome outcome = WriteOutcome::Written;
  // For WorkerEnded: the panic, and whether a job it took is lost with it.
  std::exception_ptr panic;
  bool held_job = true;
};

using WriteCompletionChannel = Channel<WriteCompletion>;

struct WriteJob {
  UploadObject object;
  std::uint64_t index;
  WriteCompletionChannel::Slot completion;
};

using WriteJobChannel = Channel<WriteJob>;

TransferOutcome outcome_of(const base::Result<>& written) {
  if (written) return TransferOutcome::Succeeded;
  return written.error().kind == base::ErrorKind::Unavailable ? TransferOutcome::Unavailable
                                                              : TransferOutcome::OtherFailure;
}

// Runs jobs until the job channel closes. Nothing here allocates outside the put
// and the test hook after it: completions go back in their pre-made slots.
void write_worker(storage::BucketStorageAdapter& adapter, const TransferClock& clock,
                  WriteJobChannel::Receiver jobs, WriteCompletionChannel::Sender completions,
                  WriteCompletionChannel::Slot ending) {
  std::optional<WriteJob> job;
  try {
    while ((job = jobs.receive())) {
      WriteCompletion& completion = job->completion.item();
      completion.index = job->index;
      completion.outcome = WriteOutcome::Written;
      const std::uint64_t first = clock.elapsed_nanos();
      try {
        QV_SYNC_POINT("ImmutableWritePool::worker:before-put");
        completion.result = adapter.put(job->object.name, job->object.bytes.view());
      } catch (const std::bad_alloc&) {
        // This worker is the boundary of the put: a lock the failed allocation
        // unwound through works again (see base/mutex.h).
        base::forgive_out_of_memory_poisoning();
        completion.outcome = WriteOutcome::OutOfMemory;
      } catch (...) {
        base::keep_poisoning();
        completion.outcome = WriteOutcome::PutPanicked;  // the worker goes on
      }
      const std::uint64_t second = clock.elapsed_nanos();
      try {
        QV_SYNC_POINT("ImmutableWritePool::worker:after-put");
      } catch (const std::bad_alloc&) {
        completion.outcome = WriteOutcome::OutOfMemory;
      }
      completion.duration = measured_service_duration(first, second);
      if (!completions.send(std::move(job->completion))) return;
      job.reset();
    }
  } catch (...) {
    // Reported in the slot of the job it held, else in its own.
    WriteCompletionChannel::Slot& slot = job ? job->completion : ending;
    WriteCompletion& ended = slot.item();
    ended.outcome = WriteOutcome::WorkerEnded;
    ended.duration = 1;
    ended.index = job ? job->index : 0;
    ended.panic = std::current_exception();
    ended.held_job = job.has_value();
    (void)completions.send(std::move(slot));
  }
}

// The result a completion reports, its error text built here on the scheduler.
base::Result<> completion_result(WriteCompletion& completion) {
  switch (completion.outcome) {
    case WriteOutcome::Written:
      return std::move(completion.result);
    case WriteOutcome::OutOfMemory:
      return base::fail(base::out_of_memory_error());
    case WriteOutcome::PutPanicked:
      return base::fail(base::ErrorKind::InternalFailure, "bucket immutable put panicked");
    case WriteOutcome::WorkerEnded:
      break;
  }
  return base::fail(base::ErrorKind::InternalFailure, "immutable write worker panicked");
}

class WriteRun {
 public:
  WriteRun(const UploadRunSettings& settings, UploadSource& source,
           storage::BucketStorageAdapter& adapter)
      : settings_(settings), source_(source), adapter_(adapter), group_(settings.spawner) {
    auto [job_sender, job_receiver] = WriteJobChannel::make();
    jobs_.emplace(std::move(job_sender));
    own_jobs_.emplace(std::move(job_receiver));
    auto [completion_sender, completion_receiver] = WriteCompletionChannel::make();
    own_completions_.emplace(std::move(completion_sender));
    completions_.emplace(std::move(completion_receiver));
  }

  ~WriteRun() {
    // Also when the source panicked: close the job channel so that the workers end
    // after the jobs already sent, then join them.
    jobs_.reset();
    group_.join_all();
  }

  base::Result<> run(std::uint64_t limit) {
    limit_ = limit;
    // Prefill; nothing is written before the queue is full or the source exhausted.
    while (pending_.size() < settings_.pending_object_maximum) {
      QV_ASSIGN_OR_RETURN(std::optional<UploadObject> object, source_.next());
      if (!object) {
        exhausted_ = true;
        break;
      }
      pending_.push_back(WriteJob{std::move(*object), next_index_++, {}});
    }
    if (pending_.empty()) return {};
    worker_cap_ = std::min({settings_.concurrency_maximum, settings_.pending_object_maximum,
                            static_cast<std::uint64_t>(pending_.size())});
    schedule();
    jobs_.reset();
    group_.join_all();
    if (panic_) std::rethrow_exception(panic_);
    group_.rethrow_panic();
    if (failure_) return base::fail(std::move(failure_->error));
    return {};
  }

 private:
  struct Failure {
    std::uint64_t index;
    base::RuntimeError error;
  };

  void schedule() {
    for (;;) {
      start_workers();
      while (!failure_ && in_flight_ < limit_ && !pending_.empty()) {
        (void)jobs_->send(std::move(pending_.front()));
        pending_.pop_front();
        ++in_flight_;
      }
      if (exhausted_ && pending_.empty()) jobs_.reset();
      if (in_flight_ == 0 || live_workers() == 0) return;
      std::optional<WriteCompletion> completion = completions_->receive();
      --in_flight_;
      completion->result = completion_result(*completion);
      if (completion->outcome == WriteOutcome::WorkerEnded) {
        on_worker_panic(std::move(*completion));
        continue;
      }
      if (failure_) {
        if (!completion->result && completion->index < failure_->index) {
          failure_ = Failure{completion->index, std::move(completion->result).error()};
        }
        continue;
      }
      on_completion(std::move(*completion));
    }
  }

  void start_workers() {
    while (!starts_stopped_ && group_.size() < std::min(limit_, worker_cap_)) {
      auto started = group_.start(
          "quorvel-runtime-immutable-write-" + std::to_string(group_.size()),
          [&adapter = adapter_, &clock = settings_.clock, jobs = WriteJobChannel::Receiver(*own_jobs_),
           completions = WriteCompletionChannel::Sender(*own_completions_),
           ending = WriteCompletionChannel::Slot()]() mutable {
            write_worker(adapter, clock, std::move(jobs), std::move(completions), std::move(ending));
          });
      if (!started) {
        starts_stopped_ = true;
        record(next_index_, base::make_error(base::ErrorKind::Unavailable,
                                             "immutable write worker could not start: " +
                                                 started.error().message));
        abandon();
      }
    }
  }

  void on_completion(WriteCompletion completion) {
    TransferObservation observation;
    observation.duration_ns = completion.duration;
    observation.outcome = outcome_of(completion.result);
    observation.saturated = !pending_.empty() || !exhausted_;
    base::Result<std::uint64_t> answer = base::fail(base::ErrorKind::InternalFailure, "");
    try {
      answer = settings_.policy.observe(observation);
    } catch (const std::bad_alloc&) {
      // The policy ran out of memory, not into a broken invariant: its lock works
      // again, and the upload ends with the out-of-memory error.
      base::forgive_out_of_memory_poisoning();
      record(completion.index,
             completion.result ? base::out_of_memory_error() : std::move(completion.result).error());
      abandon();
      return;
    } catch (...) {
      record(completion.index,
             completion.result ? base::make_error(base::ErrorKind::InternalFailure,
                                                  "upload concurrency policy panicked")
                               : std::move(completion.result).error());
      abandon();
      return;
    }
    limit_ = effective_limit(answer, settings_.concurrency_maximum,
                             settings_.pending_object_maximum);
    if (!completion.result) {
      record(completion.index, std::move(completion.result).error());
      abandon();
      return;
    }
    refill();
  }

  void refill() {
    while (!exhausted_ && in_flight_ + pending_.size() < settings_.pending_object_maximum) {
      base::Result<std::optional<UploadObject>> object = source_.next();
      if (!object) {
        record(next_index_, std::move(object).error());
        abandon();
        return;
      }
      if (!*object) {
        exhausted_ = true;
        return;
      }
      pending_.push_back(WriteJob{std::move(**object), next_index_++, {}});
    }
  }

  void on_worker_panic(WriteCompletion completion) {
    // The worker has ended. A job it took is lost with it; the others still in the
    // channel are left to the remaining workers.
    if (!completion.held_job) ++in_flight_;
    ++ended_workers_;
    if (!panic_) panic_ = completion.panic;
    if (!failure_) record(completion.index, std::move(completion.result).error());
    abandon();
  }

  void record(std::uint64_t index, base::RuntimeError error) {
    if (!failure_ || index < failure_->index) failure_ = Failure{index, std::move(error)};
  }

  // After a failure: drop what is queued and start no new write.
  void abandon() {
    pending_.clear();
    jobs_.reset();
  }

  std::size_t live_workers() const { return group_.size() - ended_workers_; }

  const UploadRunSettings& settings_;
  UploadSource& source_;
  storage::BucketStorageAdapter& adapter_;
  WorkerGroup group_;  // before the channels: joined after they close
  std::optional<WriteJobChannel::Sender> jobs_;
  std::optional<WriteJobChannel::Receiver> own_jobs_;
  std::optional<WriteCompletionChannel::Sender> own_completions_;
  std::optional<WriteCompletionChannel::Receiver> completions_;
  std::uint64_t limit_ = 1;
  std::uint64_t worker_cap_ = 0;
  std::deque<WriteJob> pending_;
  std::uint64_t next_index_ = 0;
  bool exhausted_ = false;
  bool starts_stopped_ = false;
  std::uint64_t in_flight_ = 0;
  std::size_t ended_workers_ = 0;
  std::optional<Failure> failure_;
  std::exception_ptr panic_;
};

}  // namespace

std::uint64_t effective_limit(const base::Result<std::uint64_t>& answer,
                              std::uint64_t concurrency_maximum,
                              std::uint64_t pending_object_maximum) {
  std::uint64_t limit = answer ? *answer : 1;
  if (limit == 0) limit = 1;
  return std::min({limit, concurrency_maximum, pending_object_maximum});
}

base::Result<> upload_run(const UploadRunSettings& settings, UploadSource& source,
                          storage::BucketStorageAdapter& adapter) {
  // The policy is reset at the end of every run, whatever happened; a panic inside
  // the reset itself counts as an ignored result.
  struct ResetOnExit {
    ConcurrencyPolicy& policy;
    ~ResetOnExit() {
      try {
        (void)policy.reset();
      } catch (...) {
      }
    }
  } reset_on_exit{settings.policy};

  base::Result<std::uint64_t> started = base::fail(base::ErrorKind::InternalFailure, "");
  try {
    started = settings.policy.start();
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
    return base::fail(base::out_of_memory_error());
  } catch (...) {
    return base::fail(base::ErrorKind::InternalFailure, "upload concurrency policy panicked");
  }
  WriteRun run(settings, source, adapter);
  return run.run(
      effective_limit(started, settings.concurrency_maximum, settings.pending_object_maximum));
}

}  // namespace quorvel::transfer
