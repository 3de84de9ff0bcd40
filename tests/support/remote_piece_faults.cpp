/*
 * Sends piece gets through a fixed series of checks before the wrapped bucket sees them: spared
 * keys leave first, then come the gate, the throw, the unavailable burst, and last the latency and
 * damage. The setters only change state under mutex_, which get() reads as each call passes. One
 * condition variable serves both the gets held at the gate and the test waiting for them to
 * arrive.
 */
#include "support/remote_piece_faults.h"

#include <stdexcept>
#include <thread>
#include <utility>

namespace quorvel::testing {

void PieceFaultBucket::set_latency(std::chrono::microseconds latency) {
  std::lock_guard<std::mutex> guard(mutex_);
  latency_ = latency;
}

void PieceFaultBucket::fail_next_unavailable(std::uint64_t count, bool then_close_gate) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Overwrites what is left of an earlier burst; a count of 0 cancels it.
  unavailable_ = count;
  close_gate_after_burst_ = then_close_gate;
}

void PieceFaultBucket::damage(const std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  damaged_.insert(key);
}

void PieceFaultBucket::throw_next() {
  std::lock_guard<std::mutex> guard(mutex_);
  throw_next_ = true;
}

void PieceFaultBucket::close_gate() {
  std::lock_guard<std::mutex> guard(mutex_);
  gate_closed_ = true;
}

void PieceFaultBucket::open_gate() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    gate_closed_ = false;
  }
  // Wakes everyone, as several gets may be held at once.
  changed_.notify_all();
}

void PieceFaultBucket::await_waiting(std::uint64_t count) {
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [&] { return waiting_ >= count; });
}

void PieceFaultBucket::spare_keys_read() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Takes the keys read up to now; keys first read later aren't spared.
  spared_.insert(read_.begin(), read_.end());
}

std::uint64_t PieceFaultBucket::piece_gets() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return piece_gets_;
}

std::uint64_t PieceFaultBucket::unavailable_left() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return unavailable_;
}

base::Result<base::Bytes> PieceFaultBucket::get(const values::BucketKey& key) {
  if (!key.text().starts_with("pieces/")) return ForwardingBucket::get(key);
  std::chrono::microseconds latency{0};
  bool damaged = false;
  {
    std::unique_lock<std::mutex> guard(mutex_);
    ++piece_gets_;
    const std::string text(key.text());
    if (spared_.contains(text)) {
      guard.unlock();
      return ForwardingBucket::get(key);
    }
    // Recorded before the gate, so a get still held there already counts as read for
    // spare_keys_read().
    read_.insert(text);
    if (gate_closed_) {
      ++waiting_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return !gate_closed_; });
      --waiting_;
    }
    if (throw_next_) {
      throw_next_ = false;
      throw std::runtime_error("injected panic in a bucket read");
    }
    if (unavailable_ > 0) {
      --unavailable_;
      // With a count of 2, the second failing get closes the gate behind itself and still answers;
      // the third get is the first to wait.
      if (unavailable_ == 0 && close_gate_after_burst_) gate_closed_ = true;
      return base::fail(base::ErrorKind::Unavailable, "injected bucket outage");
    }
    latency = latency_;
    damaged = damaged_.contains(text);
  }
  // Sleeps without the lock, so slow gets overlap instead of queueing.
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, ForwardingBucket::get(key));
  // Flips the lowest bit of the middle byte, index 2 of 5, keeping the length; empty objects stay
  // as they are.
  if (damaged && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x01;
  return bytes;
}

}  // namespace quorvel::testing
