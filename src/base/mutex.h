// A mutex that remembers being poisoned: when a guard is destroyed while an
// exception unwinds through it (a panic inside the critical section), the mutex is
// marked poisoned and every later lock() reports internal_failure
// "<name> lock is poisoned" instead of handing out state that may be half-updated.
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

 private:
  friend class PoisonGuard;
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace quorvel::base
