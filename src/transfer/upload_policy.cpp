// The platform write executor and the upload policy; see upload_policy.h.
#include "transfer/upload_policy.h"

#include <string>
#include <utility>
#include <variant>

#include "storage/host_concurrency_policy.h"

namespace quorvel::transfer {
namespace {

// Checks limits, settles on a ConcurrencyPolicy and passes both to upload_run, which does the
// transfer. Host options flow from upload_policy_from_record through validation and build_policy
// into UploadPolicy::create, and the first error on that path is returned. The two executors
// differ in what outlives a run: PlatformWriteExecutor makes a new policy and clock for each
// upload, while UploadPolicy keeps one of each and so must lock around the run.
base::RuntimeError bound_error(std::string what, std::uint64_t maximum) {
  return base::make_error(base::ErrorKind::ContractViolation,
                          what + " must be between 1 and " + std::to_string(maximum));
}

base::Result<std::unique_ptr<ConcurrencyPolicy>> build_policy(
    const runtime_abi::UploadConcurrency& concurrency) {
  // FixedConcurrency::create may refuse the limit; its error then leaves through the macro
  // unchanged.
  if (const auto* fixed = std::get_if<runtime_abi::FixedConcurrencySettings>(&concurrency)) {
    QV_ASSIGN_OR_RETURN(auto policy, FixedConcurrency::create(fixed->limit));
    return std::unique_ptr<ConcurrencyPolicy>(std::move(policy));
  }
  if (const auto* adaptive = std::get_if<runtime_abi::AdaptiveConcurrencySettings>(&concurrency)) {
    return std::unique_ptr<ConcurrencyPolicy>(std::make_unique<AdaptiveConcurrency>(*adaptive));
  }
  // std::get throws std::bad_variant_access for any other alternative, so a new kind of
  // concurrency setting needs its own branch before this line.
  const auto& custom = std::get<runtime_abi::CustomConcurrencySettings>(concurrency);
  QV_ASSIGN_OR_RETURN(auto policy, storage::host_concurrency_policy_validate(&custom.table));
  return std::unique_ptr<ConcurrencyPolicy>(std::move(policy));
}

}  // namespace

base::Result<std::shared_ptr<PlatformWriteExecutor>> PlatformWriteExecutor::create(
    std::uint64_t write_concurrency, PoolEnvironment environment) {
  if (write_concurrency < 1 || write_concurrency > kMaxWriteConcurrency) {
    return base::fail(bound_error("immutable write concurrency", kMaxWriteConcurrency));
  }
  // The constructor is private and out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<PlatformWriteExecutor>(
      new PlatformWriteExecutor(write_concurrency, std::move(environment)));
}

base::Result<> PlatformWriteExecutor::upload(UploadSource& source,
                                             storage::BucketStorageAdapter& adapter) {
  QV_ASSIGN_OR_RETURN(auto policy, FixedConcurrency::create(write_concurrency_));
  const TransferClock clock(environment_.clock);
  // The settings hold references to the policy and the clock, so both locals must live until
  // upload_run returns.
  const UploadRunSettings settings{*policy, clock, write_concurrency_, kMaxUploadMaximum,
                                   environment_.spawner};
  return upload_run(settings, source, adapter);
}

UploadPolicy::UploadPolicy(std::unique_ptr<ConcurrencyPolicy> policy,
                           std::uint64_t concurrency_maximum,
                           std::uint64_t pending_object_maximum, PoolEnvironment environment)
    : policy_(std::move(policy)),
      clock_(std::move(environment.clock)),
      concurrency_maximum_(concurrency_maximum),
      pending_object_maximum_(pending_object_maximum),
      spawner_(std::move(environment.spawner)) {}

base::Result<std::shared_ptr<UploadPolicy>> UploadPolicy::create(
    std::unique_ptr<ConcurrencyPolicy> policy, std::uint64_t concurrency_maximum,
    std::uint64_t pending_object_maximum, PoolEnvironment environment) {
  if (concurrency_maximum < 1 || concurrency_maximum > kMaxUploadMaximum) {
    return base::fail(bound_error("upload concurrency maximum", kMaxUploadMaximum));
  }
  if (pending_object_maximum < 1 || pending_object_maximum > kMaxUploadMaximum) {
    return base::fail(bound_error("upload pending-object maximum", kMaxUploadMaximum));
  }
  return std::shared_ptr<UploadPolicy>(new UploadPolicy(
      std::move(policy), concurrency_maximum, pending_object_maximum, std::move(environment)));
}

base::Result<> UploadPolicy::upload(UploadSource& source, storage::BucketStorageAdapter& adapter) {
  // The guard has to stay in scope until upload_run returns, since the settings refer to the
  // guarded policy. A second caller waits here for the whole of the first run.
  auto guard = mutex_.lock();
  // upload_run can rethrow a panic while the guard is held, so one run's panic may poison the lock
  // and make later uploads end here.
  if (!guard) return base::fail(base::ErrorKind::Unavailable, "upload policy lock is poisoned");
  const UploadRunSettings settings{*policy_, clock_, concurrency_maximum_, pending_object_maximum_,
                                   spawner_};
  return upload_run(settings, source, adapter);
}

base::Result<std::shared_ptr<UploadPolicy>> upload_policy_from_options(
    const runtime_abi::UploadOptions& options, PoolEnvironment environment) {
  // The policy is built before the maxima are checked, so a bad fixed limit is reported ahead of a
  // bad maximum.
  QV_ASSIGN_OR_RETURN(auto policy, build_policy(options.concurrency));
  return UploadPolicy::create(std::move(policy), options.concurrency_maximum,
                              options.pending_object_maximum, std::move(environment));
}

base::Result<std::shared_ptr<UploadPolicy>> upload_policy_from_record(
    const UploadOptionsV1* record, PoolEnvironment environment) {
  QV_ASSIGN_OR_RETURN(std::optional<runtime_abi::UploadOptions> options,
                      runtime_abi::validate_upload_options(record));
  // This is a success holding a null pointer, so a caller must test the pointer as well as the
  // result.
  if (!options) return std::shared_ptr<UploadPolicy>();
  return upload_policy_from_options(*options, std::move(environment));
}

}  // namespace quorvel::transfer
