// HostConcurrencyPolicy is a ConcurrencyPolicy whose answers come from a host's
// ConcurrencyPolicyV1 callback table. It copies the user data and the three
// callbacks out of the validated record and keeps no other state; it does not own
// the user data.
//
// Owned by the upload pool that selected the custom policy. Any thread may call it;
// the calls are serialised under the wrapper's own lock, so the host never sees two
// calls through one wrapper at once. Every policy callback runs with the calling
// thread's storage-callback depth raised, like a storage callback: the exchange call
// that drives the upload holds its exchange meanwhile, so the runtime refuses every
// re-entry from a policy callback instead of letting it wait for that exchange.
#pragma once

#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "storage/concurrency_policy.h"

namespace quorvel::storage {

inline constexpr std::uint32_t kConcurrencyPolicySize = 40;
inline constexpr std::uint32_t kTransferObservationSize = 24;

// Checks the record (contract_violation, in order): "concurrency policy is null",
// "concurrency policy has the wrong structure size", "concurrency policy has an
// unsupported ABI version", "concurrency policy is missing a required callback".
base::Result<> host_concurrency_policy_check(const ConcurrencyPolicyV1* record);

class HostConcurrencyPolicy final : public ConcurrencyPolicy {
 public:
  // The record must have passed host_concurrency_policy_check.
  explicit HostConcurrencyPolicy(const ConcurrencyPolicyV1& record);

  base::Result<std::uint64_t> start() override;
  base::Result<std::uint64_t> observe(const TransferObservation& observation) override;
  base::Result<std::uint64_t> reset() override;

 private:
  using LimitCallback = std::uint32_t (*)(void*, std::uint64_t*, HostErrorV1*);
  base::Result<std::uint64_t> call_limit(LimitCallback callback);

  void* user_data_;
  LimitCallback start_;
  std::uint32_t (*observe_)(void*, std::uint64_t*, HostErrorV1*, TransferObservationV1);
  LimitCallback reset_;
  base::PoisonableMutex mutex_{"host concurrency policy"};
};

// Checks the record and wraps it.
base::Result<std::unique_ptr<HostConcurrencyPolicy>> host_concurrency_policy_validate(
    const ConcurrencyPolicyV1* record);

// The record the host receives for one observation: {24, 1, duration (at least 1),
// saturated 0/1, outcome + 1}.
TransferObservationV1 transfer_observation_record(const TransferObservation& observation);

}  // namespace quorvel::storage
