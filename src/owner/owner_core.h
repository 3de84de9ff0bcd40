// The untyped core of a local owner: the queue state shared by an owner thread and
// its handles (`OwnerShared`), the one-shot reply slot, the serving loop and the
// joinable part of an owner (`OwnerThread`). local_owner.h builds the typed
// `LocalOwner<State>` on top of it.
//
// `OwnerShared` is shared by reference counting between the owner thread, every
// `LocalOwner` and every `OwnerThread`; any thread may call its functions. Its one
// lock is the innermost lock of the system: it is held only for short steps and
// never while a job runs, while a caller waits for a reply or while a thread is
// joined. A failure can never unwind through it (nothing in its critical sections
// throws), so it is a plain mutex: nothing here refuses a "poisoned" owner lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.h"
#include "platform/threads.h"
#include "base/sync_point.h"
#include "owner/owner_wait.h"

namespace quorvel::owner {

// Which queue of an owner a job goes to. Every awaited submission uses kCaller;
// the maintenance lane carries work nobody waits for and runs only when the
// caller queue is empty.
enum class Lane { kCaller, kMaintenance };

// A one-shot job; it is given the owner's state (type-erased) and runs at most once,
// only on the owner thread. A job dropped unrun drops its reply sender with it.
using OwnerJob = std::move_only_function<void(void* state)>;

// A FIFO ring buffer that starts without storage, grows by doubling and never shrinks.
inline constexpr std::string_view kJobQueueOutOfMemory = "local owner job queue could not grow";

class JobQueue {
 public:
  JobQueue() = default;
  JobQueue(JobQueue&& other) noexcept;
  JobQueue& operator=(JobQueue&& other) noexcept;
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  ~JobQueue() = default;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Fails (kind internal_failure) only when growing the storage fails; the job is
  // then dropped. A failed allocation says kJobQueueOutOfMemory, which owner_push
  // turns into std::bad_alloc for the calling boundary.
  base::Result<> push_back(OwnerJob job) noexcept;
  OwnerJob pop_front() noexcept;

 private:
  std::unique_ptr<OwnerJob[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// A nonzero identity of the calling thread, unique for the life of the process.
std::uint64_t current_thread_identity();

// The library's own name of the calling thread: the full name an owner thread was
// started with ("quorvel_runtime-database-owner"), or empty for other threads. The
// kernel's name of the thread is the same name cut to 15 bytes. Owners and transfer
// workers share this one registry.
using platform::current_thread_name;

// The state shared by an owner thread and every handle of it.
//
// An owner with nothing to run first spins (idle_spin), then sleeps on `wake_up`
// with `sleeping` set. A submitter wakes it only when it finds `sleeping` set, so a
// job queued for a running or spinning owner costs no system call.
struct OwnerShared {
  std::mutex mutex;
  std::condition_variable wake_up;
  // Raised after every queued job or stop, outside the lock, so an idle owner can
  // spin on it without contending for the lock with the submitter.
  std::atomic<std::uint64_t> changes{0};
  // Set by owner_expect_job: a caller job is on its way.
  std::atomic<bool> job_expected{false};
  // True while the owner sleeps on `wake_up`; set by the owner under `mutex`,
  // cleared under `mutex` by whoever wakes it (read without the lock by
  // owner_expect_job, see there).
  std::atomic<bool> sleeping{false};
  // How often a submitter or a hint found the owner asleep and woke it.
  std::atomic<std::uint64_t> wakes{0};
  JobQueue caller_queue;
  JobQueue maintenance_queue;
  std::uint64_t owner_thread_id = 0;
  bool open = true;
  bool stopping = false;
  bool panicked = false;
  // How long the idle owner spins for its next job: a caller that just got its
  // answer often sends the next job at once.
  SpinBudget idle_spin{std::chrono::microseconds(20), std::chrono::microseconds(50)};
  // How long the owner spins for a job announced by owner_expect_job; it learns
  // the usual gap between the hint and the job.
  SpinBudget hint_spin{std::chrono::microseconds(50), std::chrono::microseconds(200)};
  // How long a caller spins for its reply before it sleeps.
  SpinBudget reply_spin{std::chrono::microseconds(20), std::chrono::microseconds(50)};
};

// True only on the owner thread of `shared`.
bool owner_is_current_thread(OwnerShared& shared);

// True while the owner takes new jobs: false once it is closed or draining, or
// ended by a panic. Reads the state under the lock; queues nothing.
bool owner_accepts_jobs(OwnerShared& shared);

// Queues `job` on `lane` after the recursion check: "recursive local-owner entry
// is refused" on the owner thread, "local owner is closed" once the owner no longer
// accepts jobs (the job is dropped unrun). Throws std::bad_alloc when the queue
// cannot grow, as making the job itself would.
base::Result<> owner_push(OwnerShared& shared, Lane lane, OwnerJob job);

// A hint from another thread that it will queue a caller job shortly (a capture
// says so when it starts the work that ends in a commit job). An owner asleep on its
// condition variable wakes now and spins for the job, so waking the thread overlaps
// with the caller's own work instead of following it; a running or spinning owner
// costs the hint no system call. Harmless without a job after it: the owner spins
// for at most its hint budget (SpinBudget) and sleeps again.
void owner_expect_job(OwnerShared& shared);

// Queues a maintenance job from the owner thread itself (a job queues follow-up
// work): "internal maintenance submission requires the local owner" elsewhere.
base::Result<> owner_submit_maintenance(OwnerShared& shared, OwnerJob job);

// Runs jobs on `state` until the owner is stopping and both queues are empty, or
// until a job throws. Returns true when a job's failure ended the owner; the owner
// is then closed and every queued job dropped.
bool owner_serve(OwnerShared& shared, void* state);

// Sets the owner thread's names (library and kernel) and records its identity.
void owner_thread_begin(OwnerShared& shared, const std::string& name);
// Remembers `shared` as the calling owner thread's own queue state, for state built
// on that thread that hands its owner to others (a sparse capture's prefetch runtime
// posts its installations there). `shared` is the owner thread body's own handle,
// which must stay in place for as long as the thread runs.
void owner_thread_adopt(const std::shared_ptr<OwnerShared>& shared);
// The queue state the calling thread adopted; null on a thread that adopted none.
std::shared_ptr<OwnerShared> current_owner_shared();

// A one-shot reply, kept by the waiting thread (on its stack, beside its call), and
// the sender a job carries to it. The sender sends at most one value; dropping it
// unsent settles the slot empty, so a job dropped unrun answers its caller with
// nothing. A slot must outlive its sender: receive waits until the slot is settled,
// and a slot that handed out a sender waits for that in its destructor too. The
// sender touches the slot for the last time when it settles it (the wake that may
// follow uses only the address; see wake_sleepers), so the waiter may leave and drop
// the slot as soon as it sees it settled.
template <class T>
class ReplySlot {
 public:
  class Sender {
   public:
    Sender(Sender&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (slot_) slot_->settle();
    }

    void send(T value) {
      if (!slot_) return;
      slot_->value_.emplace(std::move(value));
      std::exchange(slot_, nullptr)->settle();
    }

   private:
    friend class ReplySlot;
    explicit Sender(ReplySlot* slot) : slot_(slot) {}
    ReplySlot* slot_;
  };

  ReplySlot() = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() {
    if (state_.load(std::memory_order_relaxed) != kUnused) wait(nullptr);
  }

  // The slot's one sender.
  Sender sender() {
    state_.store(kPending, std::memory_order_relaxed);
    return Sender(this);
  }

  // Blocks without a timeout until a value arrives (returned) or the sender is
  // gone without sending (nullopt). Spins first as `budget` allows, if given.
  std::optional<T> receive(SpinBudget* budget) {
    wait(budget);
    return std::move(value_);
  }

 private:
  static constexpr std::uint32_t kUnused = 0;    // no sender handed out
  static constexpr std::uint32_t kPending = 1;   // the sender has not settled
  static constexpr std::uint32_t kSleeping = 2;  // pending, and the receiver sleeps
  static constexpr std::uint32_t kSettled = 3;   // sent, or the sender dropped

  void settle() {
    if (state_.exchange(kSettled, std::memory_order_acq_rel) == kSleeping) wake_sleepers(state_);
  }

  void wait(SpinBudget* budget) {
    if (budget && budget->spin([&] { return state_.load(std::memory_order_acquire) == kSettled; }))
      return;
    std::uint32_t seen = state_.load(std::memory_order_acquire);
    while (seen != kSettled) {
      if (seen == kPending &&
          !state_.compare_exchange_weak(seen, kSleeping, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        continue;
      QV_SYNC_POINT("ReplySlot::receive:sleeping");
      sleep_while(state_, kSleeping);
      seen = state_.load(std::memory_order_acquire);
    }
  }

  std::atomic<std::uint32_t> state_{kUnused};
  std::optional<T> value_;
};

// The joinable part of an owner. Closing or dropping it takes the join handle out,
// so an owner is joined at most once. Movable, not copyable; any thread may call it.
class OwnerThread {
 public:
  using FinalJob = std::move_only_function<base::Result<>(void* state)>;

  OwnerThread(std::shared_ptr<OwnerShared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  OwnerThread(OwnerThread&&) noexcept = default;
  OwnerThread& operator=(OwnerThread&&) = delete;
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;
  // Quiet release: off the owner thread, stops the owner (queued caller jobs still
  // run, maintenance jobs are dropped) and joins it, discarding any failure. On the
  // owner thread it cannot join; it stops the owner the same way and lets the
  // thread end on its own once the current job returns.
  ~OwnerThread();

  // Closes the owner: refuses on the owner thread ("local owner cannot join
  // itself"); succeeds at once when already joined; otherwise stops accepting
  // jobs, drops the maintenance queue, queues `final_job` (if any) behind the
  // queued caller jobs, waits for its reply, and joins the thread.
  base::Result<> close(std::optional<FinalJob> final_job);

 private:
  // Steps shared by close and quiet release: closes the owner to new jobs, drops
  // the maintenance queue, queues `final_job` if given and wakes the owner. Returns
  // whether the final job was queued (false when the owner was closed before).
  bool stop_accepting(std::optional<OwnerJob> final_job);

  std::shared_ptr<OwnerShared> shared_;
  std::optional<std::thread> thread_;
};

}  // namespace quorvel::owner
