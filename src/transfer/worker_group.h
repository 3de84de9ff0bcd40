// WorkerGroup holds the threads of one pool run. It starts each worker through the
// run's ThreadSpawner, catches whatever a worker body throws (a panic) so that it
// cannot end the process, and joins every thread before the group is gone. After
// join_all the run rethrows the first panic on its own thread, where the nearest
// panic guard above the caller turns it into an internal failure.
//
// Owned and used by the one thread that runs the pool. Whatever makes the workers
// end (closing their job channel, emptying their queue) must happen before the
// group is destroyed: declare it before the channels it joins across.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace quorvel::transfer {

class WorkerGroup {
 public:
  explicit WorkerGroup(platform::ThreadSpawner spawner) : spawner_(std::move(spawner)) {}
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { join_all(); }

  // Starts one worker named `name`. The error is the system's reason.
  platform::IoResult<> start(const std::string& name, platform::ThreadBody body);
  std::size_t size() const { return threads_.size(); }

  void join_all();
  // After join_all: rethrows the first panic of a worker body, if any.
  void rethrow_panic();

 private:
  struct PanicSlot {
    std::mutex mutex;
    std::exception_ptr first;  // guarded by mutex
  };

  platform::ThreadSpawner spawner_;
  std::vector<std::thread> threads_;
  std::shared_ptr<PanicSlot> panic_ = std::make_shared<PanicSlot>();
};

}  // namespace quorvel::transfer
