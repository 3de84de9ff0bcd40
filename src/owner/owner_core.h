// The untyped core of a local owner: the queue state shared by an owner thread and
// its handles (`OwnerShared`), the one-shot reply channel, the serving loop and the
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

namespace quorvel::owner {

// Which queue of an owner a job goes to. Every awaited submission uses kCaller;
// the maintenance lane carries work nobody waits for and runs only when the
// caller queue is empty.
enum class Lane { kCaller, kMaintenance };

// A one-shot job; it is given the owner's state (type-erased) and runs at most once,
// only on the owner thread. A job dropped unrun drops its reply sender with it.
using OwnerJob = std::move_only_function<void(void* state)>;

// A FIFO ring buffer that starts without storage, grows by doubling and never shrinks.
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
  // then dropped.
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
// kernel's name of the thread is the same name cut to 15 bytes.
std::string_view current_thread_name();

// Spins for a few tens of microseconds until `ready()` holds; true when it did.
//
// A call through an owner is a hand-off between two threads: the caller queues a
// job and waits, the owner runs it and answers. Most jobs take microseconds, and
// putting a thread to sleep on a futex and waking it again costs more than that
// (far more on a virtual machine). So both the waiting caller and the idle owner
// first spin briefly on an atomic, and only then block on their condition variable.
constexpr auto kBriefSpin = std::chrono::microseconds(50);
// How long an idle owner that was told a job is coming spins for it (see
// owner_expect_job): long enough to cover the work a capture still does between its
// hint and its job, short enough that a hint with no job after it costs little.
constexpr auto kExpectedJobSpin = std::chrono::microseconds(500);

template <class Ready>
bool spin_briefly_until(Ready ready, std::chrono::microseconds limit = kBriefSpin) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned round = 1;; ++round) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
    if (round % 32 == 0 && std::chrono::steady_clock::now() - start > limit) return false;
  }
}

// The state shared by an owner thread and every handle of it.
struct OwnerShared {
  std::mutex mutex;
  std::condition_variable wake_up;
  // Raised (under `mutex`) whenever a job is queued or the owner is told to stop,
  // so an idle owner can spin on it before it sleeps on `wake_up`.
  std::atomic<std::uint64_t> changes{0};
  // Set by owner_expect_job: a caller job is on its way.
  std::atomic<bool> job_expected{false};
  JobQueue caller_queue;
  JobQueue maintenance_queue;
  std::uint64_t owner_thread_id = 0;
  bool open = true;
  bool stopping = false;
  bool panicked = false;
};

// True only on the owner thread of `shared`.
bool owner_is_current_thread(OwnerShared& shared);

// True while the owner takes new jobs: false once it is closed or draining, or
// ended by a panic. Reads the state under the lock; queues nothing.
bool owner_accepts_jobs(OwnerShared& shared);

// Queues `job` on `lane` after the recursion check: "recursive local-owner entry
// is refused" on the owner thread, "local owner is closed" once the owner no longer
// accepts jobs (the job is dropped unrun).
base::Result<> owner_push(OwnerShared& shared, Lane lane, OwnerJob job);

// A hint from another thread that it will queue a caller job shortly (a capture
// says so when it starts the work that ends in a commit job). An owner asleep on its
// condition variable wakes now and spins for the job, so waking the thread overlaps
// with the caller's own work instead of following it. Harmless without a job after
// it: the owner spins for at most kExpectedJobSpin and sleeps again.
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

// A one-shot channel of capacity one. The sender sends at most one value; a value
// sent after the receiver is gone is dropped. Dropping the sender unsent
// disconnects the channel, and the receiver then gets nothing.
template <class T>
class ReplyChannel {
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_alive = true;
    // Set (under `mutex`) once the value is sent or the sender is gone, so the
    // receiver can spin on it before it sleeps on `changed`.
    std::atomic<bool> settled{false};
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { disconnect(); }

    void send(T value) {
      if (!slot_) return;
      {
        std::lock_guard lock(slot_->mutex);
        slot_->value.emplace(std::move(value));
        slot_->sender_alive = false;
        slot_->settled.store(true, std::memory_order_release);
        slot_->changed.notify_all();
      }
      slot_.reset();
    }

   private:
    void disconnect() {
      if (!slot_) return;
      {
        std::lock_guard lock(slot_->mutex);
        slot_->sender_alive = false;
        slot_->settled.store(true, std::memory_order_release);
        slot_->changed.notify_all();
      }
      slot_.reset();
    }
    std::shared_ptr<Slot> slot_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    // Blocks without a timeout until a value arrives (returned) or the sender is
    // gone without sending (nullopt).
    std::optional<T> receive() {
      spin_briefly_until([&] { return slot_->settled.load(std::memory_order_acquire); });
      std::unique_lock lock(slot_->mutex);
      slot_->changed.wait(lock, [&] { return slot_->value.has_value() || !slot_->sender_alive; });
      return std::move(slot_->value);
    }

   private:
    std::shared_ptr<Slot> slot_;
  };

  static std::pair<Sender, Receiver> make() {
    auto slot = std::make_shared<Slot>();
    return {Sender(slot), Receiver(slot)};
  }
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
