// The threads of one pool run; see worker_group.h.
#include "transfer/worker_group.h"

#include <utility>

namespace quorvel::transfer {

// Runs worker bodies on spawned threads, keeps the first exception in a slot shared with them, and
// rethrows it on the pool's thread after the joins.
platform::IoResult<> WorkerGroup::start(const std::string& name, platform::ThreadBody body) {
  // The lambda owns a reference to the panic slot, so the slot outlives every body that may write
  // to it.
  auto guarded = [panic = panic_, body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
      std::lock_guard lock(panic->mutex);
      if (!panic->first) panic->first = std::current_exception();
    }
  };
  threads_.reserve(threads_.size() + 1);  // so that keeping a started thread cannot fail
  auto thread = spawner_(name, std::move(guarded));
  if (!thread) return std::unexpected(std::move(thread).error());
  threads_.push_back(std::move(*thread));
  return {};
}

void WorkerGroup::join_all() {
  for (std::thread& thread : threads_) {
    // The destructor joins again after an explicit join_all; threads already joined are skipped.
    if (thread.joinable()) thread.join();
  }
}

void WorkerGroup::rethrow_panic() {
  std::exception_ptr first;
  {
    std::lock_guard lock(panic_->mutex);
    first = panic_->first;
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace quorvel::transfer
