#include "base/mutex.h"

#include <exception>

#include <array>
#include <cstddef>
#include <thread>

namespace quorvel::base {
namespace {

// The poison marks left by unwinding guards whose exception has not been settled
// yet: which mutex, marked by which thread. A full table records no more marks;
// those stay poisoned.
struct UnsettledMark {
  PoisonableMutex* mutex = nullptr;
  std::thread::id thread;
};

struct UnsettledMarks {
  std::mutex mutex;
  std::array<UnsettledMark, 64> marks;
};

UnsettledMarks& unsettled_marks() {
  static UnsettledMarks table;
  return table;
}

// Marks the calling thread has in the table, so that settling costs nothing when
// there are none.
thread_local std::size_t t_unsettled = 0;

// Clears the calling thread's marks; with `forgive`, their mutexes are unpoisoned.
void settle(bool forgive) noexcept {
  if (t_unsettled == 0) return;
  UnsettledMarks& table = unsettled_marks();
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (UnsettledMark& mark : table.marks) {
    if (mark.mutex == nullptr || mark.thread != me) continue;
    if (forgive) mark.mutex->forgive();
    mark = UnsettledMark{};
  }
  t_unsettled = 0;
}

void record_mark(PoisonableMutex* mutex) noexcept {
  UnsettledMarks& table = unsettled_marks();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (UnsettledMark& mark : table.marks) {
    if (mark.mutex != nullptr) continue;
    mark = UnsettledMark{mutex, std::this_thread::get_id()};
    mutex->note_recorded();
    ++t_unsettled;
    return;
  }
}

}  // namespace

void forgive_out_of_memory_poisoning() noexcept { settle(true); }

void keep_poisoning() noexcept { settle(false); }

void begin_boundary_call() noexcept {
  if (std::uncaught_exceptions() == 0) settle(false);
}

PoisonableMutex::~PoisonableMutex() {
  if (!recorded_.load(std::memory_order_acquire)) return;
  UnsettledMarks& table = unsettled_marks();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (UnsettledMark& mark : table.marks) {
    if (mark.mutex == this) mark = UnsettledMark{};
  }
}

PoisonGuard::PoisonGuard(PoisonableMutex* mutex, std::unique_lock<std::mutex> lock)
    : mutex_(mutex), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

PoisonGuard::~PoisonGuard() {
  if (mutex_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_at_lock_) {
    // Marked before the lock is released, so no other thread ever works on the
    // state before the mark; settled by the boundary that catches the exception.
    if (!mutex_->poisoned()) {
      mutex_->mark_poisoned();
      record_mark(mutex_);
    }
  }
}

RuntimeError PoisonableMutex::poisoned_error() const {
  return make_error(ErrorKind::InternalFailure, name_ + " lock is poisoned");
}

Result<PoisonGuard> PoisonableMutex::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned()) return fail(poisoned_error());
  return PoisonGuard(this, std::move(lock));
}

Result<PoisonGuard> PoisonableMutex::try_lock() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return fail(ErrorKind::Unavailable, name_ + " lock is busy");
  if (poisoned()) return fail(poisoned_error());
  return PoisonGuard(this, std::move(lock));
}

PoisonGuard PoisonableMutex::lock_ignoring_poison() {
  return PoisonGuard(this, std::unique_lock<std::mutex>(mutex_));
}

}  // namespace quorvel::base
