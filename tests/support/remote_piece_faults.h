// PieceFaultBucket forwards to a bucket and injects faults into the gets of piece
// objects ("pieces/<digest>") only, the reads prefetch workers make: a latency per
// get, a burst of unavailable answers, damaged bytes for chosen keys, a throw (a
// panic inside the reading thread), and a gate that holds every piece get until the
// test opens it, which is how a test keeps a read in flight while other readers
// join it. Keys can be spared: their gets pass the gate and take no fault, which
// lets a statement that reads only those keys finish while the faults wait for the
// others. Every other operation passes through untouched.
//
// Any thread may call every operation; the state is guarded by one mutex, and gets
// wait at the gate outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "support/remote_bucket_wrappers.h"

namespace quorvel::testing {

class PieceFaultBucket final : public ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;

  // Every piece get sleeps this long first (0: none).
  void set_latency(std::chrono::microseconds latency);
  // The next `count` piece gets answer unavailable "injected bucket outage"; with
  // `then_close_gate` the gate closes as the last of them is given, so the test can
  // look at what the burst did before later reads succeed and change it again.
  void fail_next_unavailable(std::uint64_t count, bool then_close_gate = false);
  // Gets of this piece key answer its bytes with one byte flipped.
  void damage(const std::string& key);
  // The next piece get throws std::runtime_error.
  void throw_next();

  // While the gate is closed every piece get waits at it.
  void close_gate();
  void open_gate();
  // Blocks until at least `count` piece gets wait at the closed gate.
  void await_waiting(std::uint64_t count);
  // Every piece key read so far is spared from now on: its gets pass the gate and
  // take no fault.
  void spare_keys_read();

  std::uint64_t piece_gets() const;
  // The unavailable answers of the last burst still to be given.
  std::uint64_t unavailable_left() const;

  base::Result<base::Bytes> get(const values::BucketKey& key) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::microseconds latency_{0};
  std::uint64_t unavailable_ = 0;
  bool close_gate_after_burst_ = false;
  std::set<std::string> damaged_;
  std::set<std::string> read_;
  std::set<std::string> spared_;
  bool throw_next_ = false;
  bool gate_closed_ = false;
  std::uint64_t waiting_ = 0;
  std::uint64_t piece_gets_ = 0;
};

}  // namespace quorvel::testing
