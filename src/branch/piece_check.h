// PieceCheck hashes stored pieces against the digests their names give, on a few
// threads beside the one that reads them, so that reading piece n+1 overlaps hashing
// piece n. The verdict does not depend on the threads: finish() reports the lowest
// index whose bytes disagree, whatever order the hashes ended in.
//
// Used by one thread (the database owner at open); the workers it starts touch only
// the bytes handed to them and are joined by finish() or the destructor. The queue
// holds at most a few pieces per worker, so memory stays bounded whatever the count.
// When no worker can start (one core, or thread creation fails for want of threads
// or memory) submit() hashes on the calling thread: the same verdict, one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "values/domain.h"

namespace quorvel::branch {

class PieceCheck {
 public:
  // At most this many hashing threads, and none for fewer than kMinPiecesForThreads.
  static constexpr std::size_t kMaxThreads = 4;
  static constexpr std::size_t kMinPiecesForThreads = 16;

  // `pieces`: how many will be submitted (chooses the number of threads).
  explicit PieceCheck(std::size_t pieces);
  ~PieceCheck();
  PieceCheck(const PieceCheck&) = delete;
  PieceCheck& operator=(const PieceCheck&) = delete;

  // Queues piece `index` (indices ascend from 0 in submission order) with the digest
  // its bytes must have; blocks while the queue is full.
  void submit(std::size_t index, base::Bytes bytes, const values::Digest& expected);
  // True once some piece below `index` is known to disagree: reading further cannot
  // change the verdict.
  bool failed_below(std::size_t index);
  // Waits for every queued piece; the lowest index whose bytes disagree, if any.
  // Rethrows the first exception a worker's hash threw (a std::bad_alloc), once
  // every worker was joined.
  std::optional<std::size_t> finish();

  std::size_t threads() const { return workers_.size(); }

 private:
  struct Job {
    std::size_t index;
    base::Bytes bytes;
    values::Digest expected;
  };
  void run();
  void note_failure(std::size_t index);  // with mutex_ held
  void stop_workers();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable room_ready_;
  std::deque<Job> queue_;
  std::size_t capacity_ = 0;
  bool closing_ = false;
  std::optional<std::size_t> first_failure_;
  std::exception_ptr worker_exception_;
  std::vector<std::thread> workers_;
};

}  // namespace quorvel::branch
