/*
 * Turns checked ABI arguments into operations on registered exchanges and turns the results back
 * into records. Both open paths build a bucket adapter and a namespace and meet in one
 * registration step, which gives the caller a handle. Execute resolves that handle and a prepared
 * token, publishes under the lifecycle lock, and shares one immutable outcome between the token
 * registry and the output record. Close and release are two separate steps: close ends the context
 * and adapter but leaves the handle registered, and release accepts only a handle that is already
 * closed.
 */
#include "exchange_abi/exchange_handles.h"

#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "branch/publication_outcome.h"
#include "exchange_abi/contract_error.h"
#include "platform/env.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/session_engine.h"
#include "runtime_abi/session_lease.h"
#include "runtime_abi/sync_records.h"
#include "runtime_abi/token_registries.h"
#include "storage/filesystem_bucket_storage.h"
#include "storage/host_bucket_adapter.h"
#include "transfer/upload_policy.h"

namespace quorvel::exchange_abi {
namespace {

namespace rt = runtime_abi;

// Without retention options the context gets no policy at all, not a policy of zeros. With a
// target of 10 and a high watermark of 50 it gets keep_last 10 and collect_at 50.
std::optional<exchange::RetentionPolicy> retention_policy(const rt::ExchangeOptions& options) {
  if (!options.retention) return std::nullopt;
  return exchange::RetentionPolicy{.keep_last = options.retention->target,
                                   .collect_at = options.retention->high_watermark};
}

// Records a lost publication as the session's conflict, as an automatic step would.
base::Result<> record_conflict(std::uint64_t session, const branch::NotPublished& outcome) {
  // The session is found again by its handle, so a session that can no longer be resolved makes
  // this fail, and execute_exchange then returns that error before registering any outcome token.
  QV_ASSIGN_OR_RETURN(rt::SessionEngineRef engine, rt::lookup_session_handle(session));
  std::optional<std::string> revision;
  // A lost publication may not know the remote revision; the conflict is then recorded with the
  // reason alone.
  if (outcome.remote_revision) revision = outcome.remote_revision->str();
  return engine->auto_sync.record_conflict(std::move(revision), outcome.reason);
}

}  // namespace

base::Result<std::uint64_t> register_open_exchange(
    rt::BucketNamespace bucket_namespace, std::shared_ptr<storage::BucketStorageAdapter> bucket,
    const rt::ExchangeOptions& options) {
  // The bucket is passed by copy because the registered exchange needs it too: context and
  // registration share one adapter. A failure here returns before anything has reached the
  // registry.
  QV_ASSIGN_OR_RETURN(std::unique_ptr<exchange::ExchangeContext> context,
                      exchange::ExchangeContext::create(bucket, options.read_concurrency,
                                                        options.write_concurrency,
                                                        retention_policy(options)));
  // The shared_ptr takes its deleter from here, where the context type is complete.
  auto registered = std::make_shared<rt::RegisteredExchange>(
      std::move(bucket_namespace), std::move(bucket),
      std::shared_ptr<exchange::ExchangeContext>(std::move(context)), options.read_concurrency);
  return rt::register_exchange(std::move(registered));
}

base::Result<std::uint64_t> open_filesystem_exchange(const rt::ExchangeOptions& options,
                                                     const std::string& root) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<storage::FilesystemBucketStorage> opened,
                      storage::filesystem_bucket_open(root));
  std::shared_ptr<storage::BucketStorageAdapter> store(std::move(opened));
  // The canonical path, not the caller's spelling, identifies the bucket. Two spellings of one
  // directory, such as /data/b and /data/./b, must give equal namespaces, because key rotation
  // compares namespaces to tell whether two handles name the same bucket.
  const platform::IoResult<std::string> canonical =
      platform::posix_file_system()->real_path(root);
  if (!canonical) {
    (void)store->close();
    return base::fail(base::ErrorKind::Unavailable,
                      "bucket filesystem identity failed: " + canonical.error().message);
  }
  // The store is copied into the call, not moved, so that this function still has a reference to
  // close it with if registration fails.
  auto handle =
      register_open_exchange(rt::BucketNamespace::filesystem(*canonical), store, options);
  // The result of this close is dropped on purpose: the caller gets the error that made the open
  // fail, not a later one from the cleanup.
  if (!handle) (void)store->close();
  return handle;
}

base::Result<std::uint64_t> open_host_exchange(const rt::ExchangeOptions& options,
                                               const BucketAdapterV1* record) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<storage::HostBucketAdapter> adapter,
                      storage::host_bucket_adapter_validate(record));
  // The record is dereferenced for the namespace only after the validation above has accepted it,
  // so these two steps must keep their order.
  return register_open_exchange(rt::BucketNamespace::host(*record),
                                std::shared_ptr<storage::BucketStorageAdapter>(std::move(adapter)),
                                options);
}

// The steps run from harmless to final: options and token are resolved first, so a bad one fails
// with nothing published. Once the exchange call has succeeded, a later error no longer undoes the
// publication; it only means the caller gets no outcome token.
base::Result<> execute_exchange(std::uint64_t handle, std::uint64_t prepared_token,
                                const UploadOptionsV1* uploads, SyncOutcomeV1& out) {
  // Null upload options give no policy: the context's own executor is used.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<transfer::UploadPolicy> policy,
                      transfer::upload_policy_from_record(uploads));
  QV_ASSIGN_OR_RETURN(const rt::PreparedSyncEntry prepared,
                      rt::prepared_sync_registry().lookup(prepared_token));
  // The lifecycle lock ends with the hold, before the session's state lock and the
  // outcome registry's lock are taken.
  const auto exchanged = [&]() -> base::Result<branch::PublicationOutcome> {
    // The lambda exists to bound this hold. Declared in the function body instead, it would keep
    // the lifecycle lock through the conflict record and the token registration, against the
    // documented lock order.
    QV_ASSIGN_OR_RETURN(rt::OpenExchangeHold hold, rt::lock_open_exchange(handle));
    // The policy is moved out of the enclosing function through the reference capture, so the
    // lambda may run only once.
    return hold.context().exchange(*prepared.prepared, std::move(policy));
  };
  QV_ASSIGN_OR_RETURN(branch::PublicationOutcome outcome, exchanged());
  // Losing the publication is an outcome, not an error: after the conflict is recorded, it is
  // registered and reported like a successful one. The pointer looks into outcome, so it must not
  // be used after the move below.
  if (const auto* lost = std::get_if<branch::NotPublished>(&outcome)) {
    QV_TRY(record_conflict(prepared.session, *lost));
  }
  auto shared = std::make_shared<const branch::PublicationOutcome>(std::move(outcome));
  auto& outcomes = rt::sync_outcome_registry();
  // Registration comes before the record is filled because the record carries the token. The entry
  // also keeps the session, so the outcome stays tied to the session that prepared the sync.
  QV_ASSIGN_OR_RETURN(const std::uint64_t token,
                      outcomes.register_entry(rt::SyncOutcomeEntry{shared, prepared.session}));
  base::Result<> filled = rt::build_sync_outcome(token, *shared, out);
  if (filled) return {};
  // The caller never saw the token: take it back so nothing stays registered.
  auto taken = outcomes.take(token);
  // A token that is already gone is accepted, since the aim was only to have it unregistered. An
  // internal failure of the registry is reported in place of the fill error.
  if (!taken && taken.error().kind == base::ErrorKind::InternalFailure) {
    return base::fail(std::move(taken).error());
  }
  return filled;
}

base::Result<> close_exchange(std::uint64_t handle) {
  QV_TRY(rt::refuse_close_in_storage_callback());
  QV_ASSIGN_OR_RETURN(rt::RegisteredExchangeRef registered, rt::lookup_exchange(handle));
  auto guard = registered->lifecycle_mutex().lock();
  if (!guard) return base::fail(rt::exchange_lifecycle_lock_poisoned_error());
  // Sessions are checked before the closed state, so an exchange with a session attached is
  // refused here even if it is already closed.
  if (registered->attached_sessions() != 0) return contract(rt::kExchangeAttached);
  // Makes a repeated close harmless. If the adapter's close fails the first time, that error is
  // returned once; the next call stops here with success and does not reach the adapter again.
  if (registered->closed()) return {};
  // The context (executors, policy, publication context and cache) ends here.
  registered->take_context_for_close().reset();
  // The adapter is closed last, after the context that works through it has been dropped, and the
  // guard still keeps other holders of the lifecycle lock out.
  return registered->bucket()->close();
}

base::Result<> release_exchange(std::uint64_t handle) {
  QV_TRY(rt::refuse_exchange_call_in_storage_callback());
  // The checks run inside the take, so no other call can change the registry between the decision
  // and the removal; an error from the callback leaves the handle registered. The callback takes
  // the lifecycle lock under the registry lock, so code that holds a lifecycle lock must not then
  // wait for the registry lock.
  QV_ASSIGN_OR_RETURN(rt::RegisteredExchangeRef released,
                      rt::exchange_registry().take_checked(
                          handle, [](const rt::RegisteredExchangeRef& registered) -> base::Result<> {
                            if (registered->attached_sessions() != 0) {
                              return contract(rt::kExchangeAttached);
                            }
                            auto guard = registered->lifecycle_mutex().lock();
                            if (!guard) return base::fail(rt::exchange_lifecycle_lock_poisoned_error());
                            if (!registered->closed()) {
                              return contract("exchange handle must be closed before release");
                            }
                            return {};
                          }));
  // The registry's reference ends here, outside its lock; a call in flight keeps its own.
  released.reset();
  return {};
}

// A field left out of this list would compile and silently report its default value, so a new
// report field has to be added here as well. Designated initializers must also follow the
// declaration order of the record.
rt::CollectionReport collection_report_record(const exchange::CollectionReport& report) {
  return rt::CollectionReport{.deferred = report.deferred,
                              .floor_before = report.floor_before,
                              .floor_after = report.floor_after,
                              .head_epoch = report.head_epoch,
                              .retained_objects = report.retained_objects,
                              .deleted_objects = report.deleted_objects};
}

rt::ExchangeStatusSnapshot exchange_status_record(const exchange::ExchangeContextStatus& status) {
  rt::ExchangeStatusSnapshot snapshot;
  snapshot.retained_revision_count = status.retained_revision_count;
  snapshot.maintenance_pending = status.maintenance_pending;
  snapshot.retention_evaluation_failures = status.retention_evaluation_failures;
  // When no collection has run yet, the snapshot's field keeps its default instead of receiving a
  // report of zeros.
  if (status.last_collection) {
    snapshot.last_collection = collection_report_record(*status.last_collection);
  }
  return snapshot;
}

}  // namespace quorvel::exchange_abi
