// Upload sources and policies for the write-pool tests. Used on the run's thread
// only, except where a member says otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "transfer/immutable_write_pool.h"
#include "transfer/transfer_test_support.h"

namespace quorvel::transfer::testing {

inline std::string object_name(std::size_t index) { return "objects/" + std::to_string(index); }
inline std::string object_text(std::size_t index) { return "payload " + std::to_string(index); }

// Yields objects "objects/<i>" for i in [0, count). It can fail or panic on one draw
// and records the most objects ever drawn and not yet written back by the bucket.
class CountingSource final : public UploadSource {
 public:
  CountingSource(std::size_t count, const FaultBucket* bucket = nullptr)
      : count_(count), bucket_(bucket) {}

  std::optional<std::size_t> fail_at;   // draw index that fails
  std::optional<std::size_t> panic_at;  // draw index that throws

  base::Result<std::optional<UploadObject>> next() override {
    const std::size_t index = draws_++;
    if (fail_at && index == *fail_at)
      return base::fail(base::ErrorKind::StorageUnavailable, "source failed");
    if (panic_at && index == *panic_at) throw std::runtime_error("source panicked");
    if (index >= count_) return std::optional<UploadObject>();
    ++drawn_;
    if (bucket_ != nullptr) {
      const std::uint64_t outstanding = drawn_ - bucket_->puts_returned();
      max_outstanding_ = std::max(max_outstanding_, outstanding);
    }
    return std::optional<UploadObject>(UploadObject{key(object_name(index)), bytes_of(object_text(index))});
  }

  std::size_t draws() const { return draws_; }
  std::uint64_t drawn() const { return drawn_; }
  std::uint64_t max_outstanding() const { return max_outstanding_; }

 private:
  std::size_t count_;
  const FaultBucket* bucket_;
  std::size_t draws_ = 0;
  std::uint64_t drawn_ = 0;
  std::uint64_t max_outstanding_ = 0;
};

// A policy whose answers a test scripts; it records every observation.
class ScriptedPolicy final : public ConcurrencyPolicy {
 public:
  std::function<base::Result<std::uint64_t>()> on_start = [] { return base::Result<std::uint64_t>(1); };
  std::function<base::Result<std::uint64_t>(const TransferObservation&, std::size_t)> on_observe =
      [](const TransferObservation&, std::size_t) { return base::Result<std::uint64_t>(1); };

  base::Result<std::uint64_t> start() override {
    ++starts;
    return on_start();
  }
  base::Result<std::uint64_t> observe(const TransferObservation& observation) override {
    observations.push_back(observation);
    return on_observe(observation, observations.size() - 1);
  }
  base::Result<std::uint64_t> reset() override {
    ++resets;
    return 1;
  }

  int starts = 0;
  int resets = 0;
  std::vector<TransferObservation> observations;
};

// Forwards to a real policy and records what it answered.
class RecordingPolicy final : public ConcurrencyPolicy {
 public:
  explicit RecordingPolicy(std::unique_ptr<ConcurrencyPolicy> inner) : inner_(std::move(inner)) {}
  base::Result<std::uint64_t> start() override { return inner_->start(); }
  base::Result<std::uint64_t> observe(const TransferObservation& observation) override {
    auto answer = inner_->observe(observation);
    if (answer) answers.push_back(*answer);
    return answer;
  }
  base::Result<std::uint64_t> reset() override { return inner_->reset(); }

  std::vector<std::uint64_t> answers;

 private:
  std::unique_ptr<ConcurrencyPolicy> inner_;
};

}  // namespace quorvel::transfer::testing
