// The untyped core of a local owner; see owner_core.h.
#include "owner/owner_core.h"

#include <atomic>
#include <new>

#include "base/sync_point.h"

namespace quorvel::owner {
namespace {

std::atomic<std::uint64_t> next_thread_identity{1};
thread_local std::uint64_t this_thread_identity = 0;
// The owner thread's own handle on its queue state, which its body holds for as long
// as it runs. A pointer, not a handle of its own: a thread-local with a destructor
// would have the C runtime register one at the thread's first use, and the runtime
// aborts the process when it has no memory for that.
thread_local const std::shared_ptr<OwnerShared>* this_thread_owner = nullptr;

base::RuntimeError closed_error() {
  return base::make_error(base::ErrorKind::StorageUnavailable, "local owner is closed");
}

}  // namespace

JobQueue::JobQueue(JobQueue&& other) noexcept
    : slots_(std::move(other.slots_)), capacity_(other.capacity_), head_(other.head_),
      size_(other.size_) {
  other.capacity_ = other.head_ = other.size_ = 0;
}

JobQueue& JobQueue::operator=(JobQueue&& other) noexcept {
  if (this != &other) {
    slots_ = std::move(other.slots_);
    capacity_ = other.capacity_;
    head_ = other.head_;
    size_ = other.size_;
    other.capacity_ = other.head_ = other.size_ = 0;
  }
  return *this;
}

base::Result<> JobQueue::push_back(OwnerJob job) noexcept {
  if (size_ == capacity_) {
    const std::size_t grown = capacity_ == 0 ? 4 : capacity_ * 2;
    if (grown < capacity_ || grown > SIZE_MAX / sizeof(OwnerJob))
      return base::fail(base::ErrorKind::InternalFailure, "local owner job queue is full");
    std::unique_ptr<OwnerJob[]> slots(new (std::nothrow) OwnerJob[grown]);
    if (!slots) return base::fail(base::ErrorKind::InternalFailure, std::string(kJobQueueOutOfMemory));
    for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move(slots_[(head_ + i) % capacity_]);
    slots_ = std::move(slots);
    capacity_ = grown;
    head_ = 0;
  }
  slots_[(head_ + size_) % capacity_] = std::move(job);
  ++size_;
  return {};
}

OwnerJob JobQueue::pop_front() noexcept {
  OwnerJob job = std::move(slots_[head_]);
  slots_[head_] = nullptr;
  head_ = (head_ + 1) % capacity_;
  --size_;
  return job;
}

std::uint64_t current_thread_identity() {
  if (this_thread_identity == 0)
    this_thread_identity = next_thread_identity.fetch_add(1, std::memory_order_relaxed);
  return this_thread_identity;
}

bool owner_is_current_thread(OwnerShared& shared) {
  const std::uint64_t me = current_thread_identity();
  std::lock_guard lock(shared.mutex);
  return shared.owner_thread_id != 0 && shared.owner_thread_id == me;
}

bool owner_accepts_jobs(OwnerShared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.open;
}

namespace {

// Under `shared.mutex`: whether the owner sleeps and must be woken. Clears the
// flag, so exactly one waker wakes it.
bool take_sleeper(OwnerShared& shared) {
  if (!shared.sleeping.load(std::memory_order_relaxed)) return false;
  shared.sleeping.store(false, std::memory_order_relaxed);
  shared.wakes.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// After a job was queued or the owner was told to stop, outside the lock: tells a
// spinning owner through `changes` and wakes a sleeping one.
void announce(OwnerShared& shared, bool wake) {
  shared.changes.fetch_add(1, std::memory_order_release);
  if (wake) shared.wake_up.notify_one();
}

}  // namespace

base::Result<> owner_push(OwnerShared& shared, Lane lane, OwnerJob job) {
  if (owner_is_current_thread(shared))
    return base::fail(base::ErrorKind::ContractViolation, "recursive local-owner entry is refused");
  QV_SYNC_POINT("LocalOwner::push:before-lock");
  base::Result<> pushed;
  bool wake = false;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.open) {
      pushed = base::fail(closed_error());
    } else {
      auto& queue = lane == Lane::kCaller ? shared.caller_queue : shared.maintenance_queue;
      pushed = queue.push_back(std::move(job));
      if (pushed) wake = take_sleeper(shared);
    }
  }
  if (pushed) announce(shared, wake);
  // A refused job (and with it its reply sender) is dropped here, off the lock.
  QV_SYNC_POINT("LocalOwner::push:after-lock");
  // A queue that could not grow is the caller running out of memory, reported as
  // such by the boundary that catches it, as a failed allocation of the job itself
  // already is.
  if (!pushed && pushed.error().message == kJobQueueOutOfMemory) throw std::bad_alloc();
  return pushed;
}

base::Result<> owner_submit_maintenance(OwnerShared& shared, OwnerJob job) {
  if (!owner_is_current_thread(shared))
    return base::fail(base::ErrorKind::ContractViolation,
                      "internal maintenance submission requires the local owner");
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.open) return base::fail(closed_error());
    QV_TRY(shared.maintenance_queue.push_back(std::move(job)));
  }
  // The owner itself is running this: nobody to wake.
  announce(shared, false);
  return {};
}

void owner_expect_job(OwnerShared& shared) {
  // The owner sets `sleeping` and then looks at `job_expected` before it sleeps;
  // here the order is the reverse. Both sequentially consistent, so either the
  // owner sees the hint or this sees the owner asleep and wakes it.
  shared.job_expected.store(true, std::memory_order_seq_cst);
  if (!shared.sleeping.load(std::memory_order_seq_cst)) return;
  bool wake = false;
  {
    std::lock_guard lock(shared.mutex);
    wake = take_sleeper(shared);
  }
  if (wake) shared.wake_up.notify_one();
}

bool owner_serve(OwnerShared& shared, void* state) {
  for (;;) {
    OwnerJob job;
    {
      std::unique_lock lock(shared.mutex);
      bool spun = false;
      for (;;) {
        if (!shared.caller_queue.empty()) {
          job = shared.caller_queue.pop_front();
          break;
        }
        if (!shared.maintenance_queue.empty()) {
          job = shared.maintenance_queue.pop_front();
          break;
        }
        if (shared.stopping) return false;
        // Spin once after each job, and again after each hint; then sleep.
        const bool expected = shared.job_expected.exchange(false, std::memory_order_acq_rel);
        if (!spun || expected) {
          spun = true;
          const std::uint64_t seen = shared.changes.load(std::memory_order_relaxed);
          lock.unlock();
          SpinBudget& budget = expected ? shared.hint_spin : shared.idle_spin;
          budget.spin([&] {
            return shared.changes.load(std::memory_order_acquire) != seen ||
                   (!expected && shared.job_expected.load(std::memory_order_relaxed));
          });
          lock.lock();
          continue;
        }
        shared.sleeping.store(true, std::memory_order_seq_cst);
        if (shared.job_expected.load(std::memory_order_seq_cst)) {
          // A hint came in while the owner decided to sleep: spin for its job instead.
          shared.sleeping.store(false, std::memory_order_relaxed);
          continue;
        }
        // Passed with the lock held: a callback here must not take the owner lock.
        QV_SYNC_POINT("LocalOwner::serve:sleeping");
        shared.wake_up.wait(lock, [&] { return !shared.sleeping.load(std::memory_order_relaxed); });
      }
    }
    QV_SYNC_POINT("LocalOwner::serve:before-job");
    bool failed = false;
    try {
      job(state);
    } catch (...) {
      // The failure's payload is discarded; the job already answered its caller.
      failed = true;
    }
    job = nullptr;
    if (!failed) continue;
    JobQueue dropped_callers;
    JobQueue dropped_maintenance;
    {
      std::lock_guard lock(shared.mutex);
      shared.open = false;
      dropped_callers = std::move(shared.caller_queue);
      dropped_maintenance = std::move(shared.maintenance_queue);
      shared.stopping = true;
      shared.panicked = true;
    }
    // The dropped jobs are released off the lock: their captures may hold the last
    // handle of this very owner, whose release takes the lock again.
    return true;
  }
}

void owner_thread_adopt(const std::shared_ptr<OwnerShared>& shared) { this_thread_owner = &shared; }

std::shared_ptr<OwnerShared> current_owner_shared() {
  return this_thread_owner == nullptr ? nullptr : *this_thread_owner;
}

void owner_thread_begin(OwnerShared& shared, const std::string& name) {
  // The full name stays the library's own; the kernel keeps its first 15 bytes. A
  // refused name never stops the thread.
  platform::name_current_thread(name);
  const std::uint64_t me = current_thread_identity();
  std::lock_guard lock(shared.mutex);
  shared.owner_thread_id = me;
}

OwnerThread::~OwnerThread() {
  if (!shared_ || !thread_) return;
  if (owner_is_current_thread(*shared_)) {
    // Dropping the last handle from inside one of the owner's own jobs: the
    // thread cannot join itself. Stop it instead, so the serving loop drains what
    // is queued and ends once the current job returns.
    (void)stop_accepting(std::nullopt);
    thread_->detach();
    return;
  }
  (void)stop_accepting(std::nullopt);
  thread_->join();
}

bool OwnerThread::stop_accepting(std::optional<OwnerJob> final_job) {
  JobQueue dropped;
  bool final_queued = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->open) return false;
    shared_->open = false;
    dropped = std::move(shared_->maintenance_queue);
    // A final job that cannot be queued is dropped, so its closer sees the
    // disconnection rather than waiting.
    if (final_job) final_queued = shared_->caller_queue.push_back(std::move(*final_job)).has_value();
    shared_->stopping = true;
    shared_->sleeping.store(false, std::memory_order_relaxed);
    shared_->changes.fetch_add(1, std::memory_order_release);
    shared_->wake_up.notify_all();
  }
  // The maintenance jobs are released off the lock (see owner_serve).
  return final_queued;
}

base::Result<> OwnerThread::close(std::optional<FinalJob> final_job) {
  if (owner_is_current_thread(*shared_))
    return base::fail(base::ErrorKind::ContractViolation, "local owner cannot join itself");
  if (!thread_) return {};
  // The final job is built (which allocates) while the handle still holds the
  // thread: a failed allocation here leaves the owner running and joinable by a
  // later close or by the destructor, never a joinable thread destroyed in flight.
  ReplySlot<base::Result<>> reply;
  std::optional<OwnerJob> job;
  if (final_job) {
    job.emplace([op = std::move(*final_job), sender = reply.sender()](void* state) mutable {
      sender.send(op(state));
    });
  }
  std::thread thread = std::move(*thread_);
  thread_.reset();
  // A final job that is not queued (the owner was closed before) is dropped here,
  // which disconnects its reply.
  const bool final_queued = stop_accepting(std::move(job));
  // The owner is stopping now; whatever fails below (a failed allocation while
  // building the result), the thread is joined before the call returns.
  struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit() {
      if (thread.joinable()) thread.join();
    }
  } join_on_exit{thread};
  QV_SYNC_POINT("LocalOwner::close:after-stop");

  base::Result<> result;
  if (final_queued) {
    auto received = reply.receive(nullptr);
    result = received ? std::move(*received)
                      : base::fail(base::ErrorKind::StorageUnavailable,
                                   "local owner stopped before completing the submitted operation");
  }
  thread.join();
  bool panicked = false;
  {
    std::lock_guard lock(shared_->mutex);
    panicked = shared_->panicked;
  }
  if (panicked)
    return base::fail(base::ErrorKind::InternalFailure,
                      "local owner terminated after an internal panic");
  return result;
}

}  // namespace quorvel::owner
