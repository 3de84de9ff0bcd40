// Values and a scripted concurrency policy for the prefetch tests: page digests,
// base identities, whole pages, and a policy whose answers and failures a test
// chooses and whose observations it can read back.
#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "prefetch/prefetch_types.h"
#include "storage/concurrency_policy.h"
#include "values/domain.h"

namespace quorvel::prefetch::testing {

inline values::Digest digest_named(const std::string& name) {
  return values::digest_of_bytes(base::to_bytes(name));
}

inline values::Digest base_digest(int n = 1) { return digest_named("base " + std::to_string(n)); }

// Distinct page digests "page 0" .. "page <count - 1>".
inline std::vector<values::Digest> page_digests(std::uint64_t count) {
  std::vector<values::Digest> out;
  for (std::uint64_t i = 0; i < count; ++i)
    out.push_back(digest_named("page " + std::to_string(i)));
  return out;
}

inline base::Bytes whole_page(std::uint8_t fill = 0x5a) {
  return base::Bytes(kPrefetchPageSize, fill);
}

// One answer of the scripted policy: a limit, an error, or a thrown exception.
struct PolicyAnswer {
  enum class Kind { Limit, Error, Throw } kind = Kind::Limit;
  std::uint64_t limit = 0;
  static PolicyAnswer of(std::uint64_t limit) { return {Kind::Limit, limit}; }
  static PolicyAnswer error() { return {Kind::Error, 0}; }
  static PolicyAnswer thrown() { return {Kind::Throw, 0}; }
};

// A policy whose answers come from queues (start, observe, reset); an empty queue
// answers the last limit given. Observations are recorded. Shared state lives
// outside the policy so a test keeps reading it after handing the policy over.
struct ScriptedPolicyState {
  std::deque<PolicyAnswer> start_answers, observe_answers, reset_answers;
  std::vector<storage::TransferObservation> observations;
  int starts = 0, resets = 0;
  std::uint64_t default_limit = 4;
};

class ScriptedPolicy final : public storage::ConcurrencyPolicy {
 public:
  explicit ScriptedPolicy(ScriptedPolicyState& state) : state_(state) {}

  base::Result<std::uint64_t> start() override {
    ++state_.starts;
    return answer(state_.start_answers);
  }
  base::Result<std::uint64_t> observe(const storage::TransferObservation& observation) override {
    state_.observations.push_back(observation);
    return answer(state_.observe_answers);
  }
  base::Result<std::uint64_t> reset() override {
    ++state_.resets;
    return answer(state_.reset_answers);
  }

 private:
  base::Result<std::uint64_t> answer(std::deque<PolicyAnswer>& queue) {
    if (queue.empty()) return state_.default_limit;
    PolicyAnswer next = queue.front();
    queue.pop_front();
    switch (next.kind) {
      case PolicyAnswer::Kind::Limit:
        return next.limit;
      case PolicyAnswer::Kind::Error:
        return base::fail(base::ErrorKind::Unavailable, "policy host is down");
      case PolicyAnswer::Kind::Throw:
        throw std::runtime_error("policy exploded");
    }
    return state_.default_limit;
  }

  ScriptedPolicyState& state_;
};

}  // namespace quorvel::prefetch::testing
