// ConcurrencyPolicy decides the concurrency limit of a transfer pool: the limit a
// batch starts with, the limit after each finished transfer, and the limit after a
// reset. Implementations: the fixed and adaptive built-in policies of the transfer
// layer and the host policy (host_concurrency_policy.h).
//
// The upload pool owns its policy and calls it under its own lock, one call at a
// time, from whichever thread holds that lock; implementations need not be
// thread-safe unless they say so.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace quorvel::storage {

// How one transfer ended. The host record TransferObservationV1 carries these
// values plus one (1, 2, 3).
enum class TransferOutcome : std::uint32_t {
  Succeeded = 0,
  Unavailable = 1,   // failed with kind unavailable
  OtherFailure = 2,  // failed with any other kind
};

// What the pool saw of one finished transfer.
struct TransferObservation {
  std::uint64_t duration_ns = 1;  // monotonic service time of the bucket call, at least 1
  bool saturated = false;         // the pool still had work waiting when it finished
  TransferOutcome outcome = TransferOutcome::Succeeded;
};

class ConcurrencyPolicy {
 public:
  virtual ~ConcurrencyPolicy() = default;

  // The limit to begin a batch with.
  virtual base::Result<std::uint64_t> start() = 0;
  // Takes one observation; the limit to use from now on.
  virtual base::Result<std::uint64_t> observe(const TransferObservation& observation) = 0;
  // Forgets what was observed; the limit after that.
  virtual base::Result<std::uint64_t> reset() = 0;
};

}  // namespace quorvel::storage
