// LocalOwner<State> is a thread of its own that alone touches one owner state (the
// local branch for the database owner, a SQLite connection and its capture state
// for a connection owner). Every other thread reaches that state only by handing
// the owner a one-shot job and blocking until its reply arrives; the owner runs
// jobs one after another, caller jobs before maintenance jobs.
//
// A LocalOwner is shared by reference counting (std::shared_ptr); releasing the
// last reference closes the owner with its final job and joins its thread. Any
// thread may submit, except the owner thread itself (recursive entry is refused
// rather than deadlocking). The state is touched only on the owner thread.
// Lock order: the worker lock comes before the owner's queue lock (owner_core.h).
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "base/sync_point.h"
#include "owner/owner_core.h"

namespace quorvel::owner {

inline constexpr const char* kDatabaseOwnerThreadName = "quorvel_runtime-database-owner";
inline constexpr const char* kConnectionOwnerThreadName = "quorvel_runtime-connection-owner";

// How releasing the last handle closes the owner. The database owner holds the
// worker lock across its whole close and join; a connection owner takes its
// joinable part out and closes it after releasing the worker lock.
enum class ReleaseMode { kHoldWorkerLock, kReleaseWorkerLockFirst };

// The reply of a caller job queued with LocalOwner::submit. wait() blocks until the
// job has answered and gives its result; a job dropped unrun gives "local owner
// stopped before completing the submitted operation", one that threw "local owner
// operation panicked". A reply dropped without wait() still waits for the job to be
// settled (answered or dropped) first. Waited for at most once, on any thread but the
// owner's.
template <class R>
class PendingReply {
 public:
  PendingReply(std::unique_ptr<ReplySlot<R>> slot, std::shared_ptr<OwnerShared> shared)
      : slot_(std::move(slot)), shared_(std::move(shared)) {}
  PendingReply(PendingReply&&) noexcept = default;
  PendingReply& operator=(PendingReply&&) noexcept = default;

  R wait() {
    std::optional<R> reply = slot_->receive(&shared_->reply_spin);
    if (!reply)
      return base::fail(base::ErrorKind::StorageUnavailable,
                        "local owner stopped before completing the submitted operation");
    return std::move(*reply);
  }

 private:
  std::unique_ptr<ReplySlot<R>> slot_;  // heap: its sender points at it
  std::shared_ptr<OwnerShared> shared_;
};

template <class State>
class LocalOwner {
 public:
  // Builds the owner's state on the owner thread.
  using Construct = std::move_only_function<base::Result<State>()>;
  // A last operation run on the state after every queued caller job.
  using FinalOperation = std::move_only_function<base::Result<>(State&)>;
  using MaintenanceJob = std::move_only_function<void(State&)>;

  struct SpawnParams {
    std::string thread_name;
    Construct construct;
    // The final job of close() and of the release of the last handle; none means
    // the owner is only drained and joined.
    std::optional<FinalOperation> final_operation;
    ReleaseMode release_mode = ReleaseMode::kReleaseWorkerLockFirst;
    // Kept by the handle for its submitters (a connection owner's session call guard).
    std::shared_ptr<void> anchor;
  };

  // Starts the owner thread and waits, without a timeout, for its construction
  // report. A construction error comes back with its own kind and message, a
  // failed allocation in the construction as the runtime's out-of-memory error; the
  // thread has then been joined and no handle exists.
  static base::Result<std::shared_ptr<LocalOwner>> spawn(SpawnParams params);

  LocalOwner(const LocalOwner&) = delete;
  LocalOwner& operator=(const LocalOwner&) = delete;
  ~LocalOwner();

  // Runs `operation` (a callable State& -> base::Result<T>) on the owner thread and
  // returns its result unchanged. Fails with "recursive local-owner entry is
  // refused" on the owner thread, "local owner is closed" once the owner no longer
  // accepts jobs, "local owner stopped before completing the submitted operation"
  // when the owner ends first, and "local owner operation panicked" when the
  // operation throws (which ends the owner).
  template <class F>
  std::invoke_result_t<F&, State&> run(Lane lane, F operation);

  // Queues `operation` like run() but returns as soon as it is queued, so one
  // caller can have jobs in flight on several owners at once. Fails at once with
  // run()'s recursion and closed-owner errors; the reply carries the rest.
  template <class F>
  base::Result<PendingReply<std::invoke_result_t<F&, State&>>> submit(Lane lane, F operation);
  // The owner's queue state, for holders that submit jobs without keeping the owner
  // (and so its thread) alive: once the owner is closed their jobs are refused with
  // "local owner is closed" (owner_run).
  const std::shared_ptr<OwnerShared>& shared() const { return shared_; }

  // Queues follow-up work from inside one of this owner's jobs; nobody waits for it.
  base::Result<> submit_maintenance(MaintenanceJob job) {
    return owner_submit_maintenance(*shared_, wrap(std::move(job)));
  }
  // Queues maintenance work from another thread without waiting for it.
  base::Result<> post_maintenance(MaintenanceJob job) {
    return owner_push(*shared_, Lane::kMaintenance, wrap(std::move(job)));
  }

  // Tells an idle owner that a caller job follows shortly (owner_expect_job).
  void expect_job() { owner_expect_job(*shared_); }

  // Closes with the final operation given at spawn: queued caller jobs run first,
  // maintenance jobs are dropped, then the thread is joined. A second close
  // succeeds at once. Holds the worker lock across the close and the join.
  base::Result<> close();
  // Closes with the given final operation (or none), holding the worker lock only
  // to take the joinable part out.
  base::Result<> close_with(std::optional<FinalOperation> final_operation);
  // Takes the joinable part out (nullopt once taken or closed).
  base::Result<std::optional<OwnerThread>> take_thread();

  bool is_current_thread() const { return owner_is_current_thread(*shared_); }
  // True while the owner takes new jobs (owner_accepts_jobs); asking queues no job.
  bool accepts_jobs() const { return owner_accepts_jobs(*shared_); }
  // True until a close or release took the joinable part out, also after the owner
  // ended by a panic: its close still has that panic to report. Waits while another
  // thread's close() holds the worker lock.
  bool has_thread();
  const std::string& thread_name() const { return thread_name_; }
  const std::shared_ptr<void>& anchor() const { return anchor_; }

 private:
  using SharedFinal = std::shared_ptr<FinalOperation>;

  LocalOwner(std::shared_ptr<OwnerShared> shared, OwnerThread worker, std::string thread_name,
             SharedFinal final_operation, ReleaseMode release_mode, std::shared_ptr<void> anchor)
      : shared_(std::move(shared)), worker_(std::move(worker)), thread_name_(std::move(thread_name)),
        final_operation_(std::move(final_operation)), release_mode_(release_mode),
        anchor_(std::move(anchor)) {}

  static OwnerJob wrap(MaintenanceJob job) {
    return [job = std::move(job)](void* state) mutable { job(*static_cast<State*>(state)); };
  }
  static std::optional<OwnerThread::FinalJob> final_job(const SharedFinal& operation) {
    if (!operation) return std::nullopt;
    return OwnerThread::FinalJob(
        [operation](void* state) { return (*operation)(*static_cast<State*>(state)); });
  }
  static base::RuntimeError cannot_join_itself() {
    return base::make_error(base::ErrorKind::ContractViolation, "local owner cannot join itself");
  }

  std::shared_ptr<OwnerShared> shared_;
  base::PoisonableMutex worker_mutex_{"local owner worker"};
  std::optional<OwnerThread> worker_;  // guarded by worker_mutex_
  std::string thread_name_;
  SharedFinal final_operation_;
  ReleaseMode release_mode_;
  std::shared_ptr<void> anchor_;
};

template <class State>
base::Result<std::shared_ptr<LocalOwner<State>>> LocalOwner<State>::spawn(SpawnParams params) {
  auto shared = std::make_shared<OwnerShared>();
  ReplySlot<base::Result<>> report_slot;
  auto body = [shared, name = params.thread_name, construct = std::move(params.construct),
               sender = report_slot.sender()]() mutable {
    owner_thread_begin(*shared, name);
    owner_thread_adopt(shared);
    std::optional<State> state;
    bool out_of_memory = false;
    try {
      base::Result<State> built = construct();
      if (!built) {
        // The report is sent under the lock, so the spawner sees the error only
        // after the owner has been marked closed.
        std::lock_guard lock(shared->mutex);
        shared->open = false;
        shared->stopping = true;
        sender.send(base::fail(std::move(built).error()));
        return;
      }
      state.emplace(std::move(*built));
    } catch (const std::bad_alloc&) {
      // The construction unwound completely, so nothing of it is left: the
      // spawner's call ran out of memory, and the locks the unwinding passed
      // through on this thread stay usable.
      base::forgive_out_of_memory_poisoning();
      out_of_memory = true;
    } catch (...) {
      // Ending without a report: the spawner sees the disconnection.
      return;
    }
    if (out_of_memory) {
      // Reported outside the handler; when even the error cannot be built, the
      // spawner sees the disconnection instead.
      try {
        base::Result<> failed = base::fail(base::out_of_memory_error());
        std::lock_guard lock(shared->mutex);
        shared->open = false;
        shared->stopping = true;
        sender.send(std::move(failed));
      } catch (...) {
      }
      return;
    }
    sender.send({});
    (void)owner_serve(*shared, &*state);
    state.reset();
    QV_SYNC_POINT("LocalOwner::thread:end");
  };
  std::optional<std::thread> thread;
  try {
    thread.emplace(std::move(body));
  } catch (const std::system_error& error) {
    return base::fail(base::ErrorKind::StorageUnavailable,
                      "local owner could not start: " + error.code().message());
  }
  std::optional<base::Result<>> report = report_slot.receive(nullptr);
  if (!report || !*report) {
    thread->join();
    if (!report)
      return base::fail(base::ErrorKind::InternalFailure, "local owner stopped during construction");
    return base::fail(std::move(*report).error());
  }
  // From here the handle holds the running thread, so a failed allocation below
  // stops and joins it (OwnerThread's destructor) instead of destroying it joinable.
  OwnerThread owner_thread(shared, std::move(*thread));
  SharedFinal final_operation;
  if (params.final_operation)
    final_operation = std::make_shared<FinalOperation>(std::move(*params.final_operation));
  return std::shared_ptr<LocalOwner>(new LocalOwner(
      shared, std::move(owner_thread), std::move(params.thread_name),
      std::move(final_operation), params.release_mode, std::move(params.anchor)));
}

// Runs `operation` (State& -> base::Result<T>) on the owner of `shared`, whose
// state must be a State, with the refusals and replies of LocalOwner::run.
//
// An exception that escapes the operation, a std::bad_alloc included, left the
// owner's state (SQLite connection, capture bracket, branch) wherever it was
// thrown, possibly half-changed, so it is answered as a panic and ends the owner.
// Whatever can run out of memory at a point where it knows what it changed catches
// the failure there and returns the runtime's out-of-memory error with that state
// consistent: a statement's recipe entry and bracket before SQLite sees it
// (sqlite/captured_execution.cpp), its rows (sqlite/sqlite_execution.cpp), and a
// local commit before its group write (branch/local_commit.cpp).
template <class State, class F>
std::invoke_result_t<F&, State&> owner_run(OwnerShared& shared, Lane lane, F operation) {
  using R = std::invoke_result_t<F&, State&>;
  if (owner_is_current_thread(shared))
    return base::fail(base::ErrorKind::ContractViolation, "recursive local-owner entry is refused");
  // The operation and its reply stay in this frame; the job carries two pointers
  // (small enough to be kept without an allocation) and cannot outlive the frame:
  // the reply is settled when the job answers or is dropped unrun, and this waits
  // for that before it returns.
  ReplySlot<R> slot;
  OwnerJob job = [operation = &operation, sender = slot.sender()](void* state) mutable {
    std::optional<R> result;
    try {
      result.emplace((*operation)(*static_cast<State*>(state)));
    } catch (...) {
      sender.send(R(base::fail(base::ErrorKind::InternalFailure, "local owner operation panicked")));
      throw;  // the serving loop ends the owner
    }
    sender.send(std::move(*result));
  };
  QV_TRY(owner_push(shared, lane, std::move(job)));
  std::optional<R> reply = slot.receive(&shared.reply_spin);
  if (!reply)
    return base::fail(base::ErrorKind::StorageUnavailable,
                      "local owner stopped before completing the submitted operation");
  return std::move(*reply);
}

template <class State>
template <class F>
base::Result<PendingReply<std::invoke_result_t<F&, State&>>> LocalOwner<State>::submit(Lane lane, F operation) {
  using R = std::invoke_result_t<F&, State&>;
  if (owner_is_current_thread(*shared_))
    return base::fail(base::ErrorKind::ContractViolation, "recursive local-owner entry is refused");
  auto slot = std::make_unique<ReplySlot<R>>();
  OwnerJob job = [operation = std::move(operation), sender = slot->sender()](void* state) mutable {
    std::optional<R> result;
    try {
      result.emplace(operation(*static_cast<State*>(state)));
    } catch (...) {
      sender.send(R(base::fail(base::ErrorKind::InternalFailure, "local owner operation panicked")));
      throw;  // the serving loop ends the owner
    }
    sender.send(std::move(*result));
  };
  // A refused job is dropped here, which settles the slot before it goes.
  QV_TRY(owner_push(*shared_, lane, std::move(job)));
  return PendingReply<R>(std::move(slot), shared_);
}

template <class State>
template <class F>
std::invoke_result_t<F&, State&> LocalOwner<State>::run(Lane lane, F operation) {
  return owner_run<State>(*shared_, lane, std::move(operation));
}

template <class State>
base::Result<> LocalOwner<State>::close() {
  if (owner_is_current_thread(*shared_)) return base::fail(cannot_join_itself());
  QV_ASSIGN_OR_RETURN(auto guard, worker_mutex_.lock());
  std::optional<OwnerThread> worker = std::move(worker_);
  worker_.reset();
  if (!worker) return {};
  base::Result<> closed = worker->close(final_job(final_operation_));
  worker.reset();
  return closed;
}

template <class State>
base::Result<> LocalOwner<State>::close_with(std::optional<FinalOperation> final_operation) {
  if (owner_is_current_thread(*shared_)) return base::fail(cannot_join_itself());
  QV_ASSIGN_OR_RETURN(std::optional<OwnerThread> worker, take_thread());
  if (!worker) return {};
  SharedFinal operation;
  if (final_operation) operation = std::make_shared<FinalOperation>(std::move(*final_operation));
  return worker->close(final_job(operation));
}

template <class State>
base::Result<std::optional<OwnerThread>> LocalOwner<State>::take_thread() {
  QV_ASSIGN_OR_RETURN(auto guard, worker_mutex_.lock());
  std::optional<OwnerThread> worker = std::move(worker_);
  worker_.reset();
  return worker;
}

template <class State>
bool LocalOwner<State>::has_thread() {
  base::PoisonGuard guard = worker_mutex_.lock_ignoring_poison();
  return worker_.has_value();
}

template <class State>
LocalOwner<State>::~LocalOwner() {
  // Errors are discarded; a worker left behind (poisoned worker lock, or a release
  // on the owner thread) is released quietly when the member is destroyed.
  if (release_mode_ == ReleaseMode::kHoldWorkerLock)
    (void)close();
  else
    (void)close_with(final_operation_ ? std::optional<FinalOperation>(
                                            [op = final_operation_](State& state) { return (*op)(state); })
                                      : std::nullopt);
}

}  // namespace quorvel::owner
