// A mutex that remembers being poisoned: when a guard is destroyed while an
// exception unwinds through it (a panic inside the critical section), the mutex is
// marked poisoned and every later lock() reports internal_failure
// "<name> lock is poisoned" instead of handing out state that may be half-updated.
//
// A failed allocation (std::bad_alloc) is not a panic: it ends one call with an
// out-of-memory error and must not leave a lock unusable for everyone else. A guard
// cannot see which exception unwinds through it, so it marks the mutex poisoned as
// for any exception and also records the mark for its thread (in a small fixed
// table, which never allocates). The boundary that catches the exception settles
// the marks of its thread: forgive_out_of_memory_poisoning() when it caught a
// std::bad_alloc (the marks are cleared and the locks work again),
// keep_poisoning() when it caught anything else (the marks stay). Until then
// another thread may see the lock poisoned; a call that starts settles whatever an
// earlier call on its thread left unsettled as kept.
//
// Thread-safe; the name is a static text chosen by the owner, e.g. "connection registry".
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::base {

class PoisonableMutex;

// Holds a PoisonableMutex locked. Movable, not copyable.
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : mutex_(other.mutex_), lock_(std::move(other.lock_)),
        exceptions_at_lock_(other.exceptions_at_lock_) {
    other.mutex_ = nullptr;
  }
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard();

  // The underlying std::mutex, for waiting on a condition variable.
  std::unique_lock<std::mutex>& unique_lock() { return lock_; }

 private:
  friend class PoisonableMutex;
  PoisonGuard(PoisonableMutex* mutex, std::unique_lock<std::mutex> lock);

  PoisonableMutex* mutex_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_lock_;
};

class PoisonableMutex {
 public:
  explicit PoisonableMutex(std::string_view name) : name_(name) {}
  // Drops any unsettled mark of this mutex from the table.
  ~PoisonableMutex();
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  Result<PoisonGuard> lock();
  // Like lock() but never blocks: kind Unavailable "<name> lock is busy" when
  // another thread holds it.
  Result<PoisonGuard> try_lock();
  // Takes the lock whether poisoned or not, for releases that must always run.
  PoisonGuard lock_ignoring_poison();

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }
  std::string_view name() const { return name_; }
  RuntimeError poisoned_error() const;

  // For the settling of unsettled marks (see above) only.
  void forgive() noexcept { poisoned_.store(false, std::memory_order_release); }
  void note_recorded() noexcept { recorded_.store(true, std::memory_order_release); }

 private:
  friend class PoisonGuard;
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  // Set once a guard recorded a mark of this mutex in the table.
  std::atomic<bool> recorded_{false};
};

// Clears the poison marks that guards on the calling thread left while a
// std::bad_alloc unwound through them (see above). Never fails, never allocates.
void forgive_out_of_memory_poisoning() noexcept;

// Keeps the calling thread's unsettled poison marks as they are and forgets them.
void keep_poisoning() noexcept;
// What a boundary calls as it starts: keeps the marks an earlier call on this thread
// left unsettled, unless an exception is unwinding on this thread right now. A
// boundary entered from a destructor during that unwinding (an object dropped on the
// way out of a call that ran out of memory, closing itself through an export) is
// part of that call, whose own boundary settles the marks once it has caught the
// exception.
void begin_boundary_call() noexcept;

}  // namespace quorvel::base
