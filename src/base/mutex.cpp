#include "base/mutex.h"

namespace quorvel::base {

PoisonGuard::PoisonGuard(PoisonableMutex* mutex, std::unique_lock<std::mutex> lock)
    : mutex_(mutex), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

PoisonGuard::~PoisonGuard() {
  if (mutex_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_at_lock_) mutex_->mark_poisoned();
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
