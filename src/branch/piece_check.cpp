// PieceCheck: a bounded queue of pieces and the threads that hash them.
#include "branch/piece_check.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace quorvel::branch {

namespace {

bool disagrees(const base::Bytes& bytes, const values::Digest& expected) {
  return values::digest_of_bytes(bytes) != expected;
}

}  // namespace

PieceCheck::PieceCheck(std::size_t pieces) {
  if (pieces < kMinPiecesForThreads) return;
  const std::size_t wanted = std::min<std::size_t>(std::thread::hardware_concurrency(), kMaxThreads);
  if (wanted < 2) return;  // one core: the reader hashes as it goes
  capacity_ = 2 * wanted;
  try {
    workers_.reserve(wanted);  // so that keeping a started thread cannot fail
  } catch (const std::bad_alloc&) {
    return;  // the reader hashes as it goes
  }
  for (std::size_t i = 0; i < wanted; ++i) {
    // A thread the system refuses, or has no memory for: fewer threads (or none)
    // still give the same verdict.
    try {
      workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

PieceCheck::~PieceCheck() { stop_workers(); }

void PieceCheck::submit(std::size_t index, base::Bytes bytes, const values::Digest& expected) {
  if (workers_.empty()) {
    if (disagrees(bytes, expected)) {
      std::lock_guard lock(mutex_);
      note_failure(index);
    }
    return;
  }
  std::unique_lock lock(mutex_);
  room_ready_.wait(lock, [&] { return queue_.size() < capacity_; });
  queue_.push_back(Job{index, std::move(bytes), expected});
  lock.unlock();
  work_ready_.notify_one();
}

bool PieceCheck::failed_below(std::size_t index) {
  std::lock_guard lock(mutex_);
  return first_failure_ && *first_failure_ < index;
}

std::optional<std::size_t> PieceCheck::finish() {
  stop_workers();
  std::lock_guard lock(mutex_);
  if (worker_exception_) std::rethrow_exception(worker_exception_);
  return first_failure_;
}

void PieceCheck::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing and drained
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    room_ready_.notify_one();
    // A hash that throws (no memory for its digest) leaves that piece unchecked:
    // the first such exception is kept for finish() and the worker goes on, so the
    // queue keeps draining and submit() never waits for a worker that is gone.
    bool bad = false;
    std::exception_ptr thrown;
    try {
      bad = disagrees(job.bytes, job.expected);
    } catch (...) {
      thrown = std::current_exception();
    }
    job.bytes = base::Bytes();
    lock.lock();
    if (bad) note_failure(job.index);
    if (thrown && !worker_exception_) worker_exception_ = std::move(thrown);
  }
}

void PieceCheck::note_failure(std::size_t index) {
  if (!first_failure_ || index < *first_failure_) first_failure_ = index;
}

void PieceCheck::stop_workers() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace quorvel::branch
