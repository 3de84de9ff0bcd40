// The host concurrency policy wrapper; see host_concurrency_policy.h.
#include "storage/host_concurrency_policy.h"

#include <algorithm>

#include "storage/host_errors.h"

namespace quorvel::storage {

using base::ErrorKind;

base::Result<> host_concurrency_policy_check(const ConcurrencyPolicyV1* record) {
  if (record == nullptr) {
    return base::fail(ErrorKind::ContractViolation, "concurrency policy is null");
  }
  if (record->struct_size != kConcurrencyPolicySize) {
    return base::fail(ErrorKind::ContractViolation,
                      "concurrency policy has the wrong structure size");
  }
  if (record->abi_version != kHostAbiVersion) {
    return base::fail(ErrorKind::ContractViolation,
                      "concurrency policy has an unsupported ABI version");
  }
  if (record->start == nullptr || record->observe == nullptr || record->reset == nullptr) {
    return base::fail(ErrorKind::ContractViolation,
                      "concurrency policy is missing a required callback");
  }
  return {};
}

base::Result<std::unique_ptr<HostConcurrencyPolicy>> host_concurrency_policy_validate(
    const ConcurrencyPolicyV1* record) {
  QV_TRY(host_concurrency_policy_check(record));
  return std::make_unique<HostConcurrencyPolicy>(*record);
}

TransferObservationV1 transfer_observation_record(const TransferObservation& observation) {
  TransferObservationV1 record{};
  record.struct_size = kTransferObservationSize;
  record.abi_version = kHostAbiVersion;
  // A clock that did not advance still reports a nonzero service time.
  record.duration = std::max<std::uint64_t>(observation.duration_ns, 1);
  record.saturated = observation.saturated ? 1 : 0;
  record.outcome = static_cast<std::uint32_t>(observation.outcome) + 1;
  return record;
}

HostConcurrencyPolicy::HostConcurrencyPolicy(const ConcurrencyPolicyV1& record)
    : user_data_(record.user_data),
      start_(record.start),
      observe_(record.observe),
      reset_(record.reset) {}

base::Result<std::uint64_t> HostConcurrencyPolicy::call_limit(LimitCallback callback) {
  QV_ASSIGN_OR_RETURN(auto guard, mutex_.lock());
  std::uint64_t limit = 0;
  HostErrorV1 error;
  prefill_host_error(error);
  // The policy runs under the upload policy's lock, often on a transfer thread of
  // an exchange call that holds the exchange: the raised depth makes a call back
  // into that exchange fail at once instead of waiting for it for good.
  StorageCallbackScope scope;
  const std::uint32_t code = callback(user_data_, &limit, &error);
  QV_TRY(decode_policy_host_error(code, error));
  return limit;
}

base::Result<std::uint64_t> HostConcurrencyPolicy::start() { return call_limit(start_); }

base::Result<std::uint64_t> HostConcurrencyPolicy::reset() { return call_limit(reset_); }

base::Result<std::uint64_t> HostConcurrencyPolicy::observe(
    const TransferObservation& observation) {
  QV_ASSIGN_OR_RETURN(auto guard, mutex_.lock());
  std::uint64_t limit = 0;
  HostErrorV1 error;
  prefill_host_error(error);
  StorageCallbackScope scope;  // as in call_limit
  const std::uint32_t code =
      observe_(user_data_, &limit, &error, transfer_observation_record(observation));
  QV_TRY(decode_policy_host_error(code, error));
  return limit;
}

}  // namespace quorvel::storage
