/*
 * Carries a prepared sync through binding, pending collection and publication, and lets each
 * publication schedule the collection that a later call runs. After a Published outcome the
 * policy's decision is stored in pending_maintenance_; the next exchange or head read runs that
 * collection before its own work and fails while it is deferred. Both manual and pending
 * collections go through collect_and_record, which also drops the bound cache's history, so the
 * next retention decision does not count revisions from before the collection. Binding has to come
 * first in an exchange, because publication and the retention decision both work on publication_.
 */
#include "exchange/exchange_context.h"

#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "exchange/cell_observation.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_history_cache.h"

namespace quorvel::exchange {
namespace {

std::unexpected<base::RuntimeError> internal(std::string_view message) {
  return base::fail(base::ErrorKind::InternalFailure, std::string(message));
}

}  // namespace

base::Result<std::optional<std::uint64_t>> cached_retained_revision_count(
    RetainedHistoryCache& cache) {
  QV_ASSIGN_OR_RETURN(const std::optional<CellObservation> observation,
                      cache.verified_observation());
  // None and 0 are kept apart because evaluate_retention makes no decision on none, while 0 is a
  // real count that it hands to the policy.
  if (!observation) return std::optional<std::uint64_t>();
  QV_ASSIGN_OR_RETURN(const RetainedHistoryRef history, cache.current_history());
  if (!history) return std::optional<std::uint64_t>(0);
  return std::optional<std::uint64_t>(history->revisions().size());
}

base::Result<std::unique_ptr<ExchangeContext>> ExchangeContext::create(
    std::shared_ptr<storage::BucketStorageAdapter> bucket, std::uint64_t read_concurrency,
    std::uint64_t write_concurrency, std::optional<RetentionPolicy> retention,
    transfer::PoolEnvironment environment) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t reads, check_read_concurrency(read_concurrency));
  // The spawner is taken from the environment here, before the next statement moves the
  // environment into the write executor; in the opposite order it would be read from a moved-from
  // object.
  auto batch_reader = std::make_shared<transfer::TransferPool>(reads, environment.spawner);
  QV_ASSIGN_OR_RETURN(auto write_executor, transfer::PlatformWriteExecutor::create(
                                               write_concurrency, std::move(environment)));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ExchangeContext>(new ExchangeContext(
      std::move(bucket), std::move(batch_reader), std::move(write_executor), retention));
}

ExchangeContext::ExchangeContext(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                 std::shared_ptr<transfer::ImmutableBatchReader> batch_reader,
                                 std::shared_ptr<transfer::PlatformWriteExecutor> write_executor,
                                 std::optional<RetentionPolicy> retention)
    : bucket_(std::move(bucket)),
      batch_reader_(std::move(batch_reader)),
      write_executor_(std::move(write_executor)),
      retention_(retention) {}

base::Result<> ExchangeContext::bind(const RemoteIdentity& identity) {
  if (identity_) {
    if (*identity_ != identity) {
      return base::fail(base::ErrorKind::ContractViolation, std::string(kOtherRemoteIdentity));
    }
    // Binding the same identity again keeps the existing publication context, so the history
    // cached by earlier exchanges stays in use.
    return {};
  }
  auto cache =
      std::make_shared<RetainedHistoryCache>(bucket_, identity.engine_profile, identity.key);
  QV_ASSIGN_OR_RETURN(RemoteReader reader,
                      RemoteReader::with_cache(bucket_, identity.engine_profile, identity.key,
                                               batch_reader_, std::move(cache)));
  // Members are assigned only after the reader was built, so a failed bind leaves the context
  // unbound and a later exchange may still bind it, even to a different identity.
  publication_.emplace(PublicationContext{.reader = std::move(reader),
                                          .identity = identity,
                                          .retention_configured = retention_.has_value()});
  identity_ = identity;
  return {};
}

base::Result<branch::PublicationOutcome> ExchangeContext::exchange(
    const branch::PreparedSync& prepared,
    std::shared_ptr<transfer::ImmutableWriteExecutor> executor) {
  QV_TRY(bind(prepared_sync_identity(prepared)));
  // Tested ahead of maintenance, so an interrupted resolution starts no collection; the binding
  // made just above remains.
  if (auto interrupted = interrupted_resolution_outcome(prepared)) {
    return branch::PublicationOutcome(std::move(*interrupted));
  }
  // An error or a deferral returns here, before anything of this sync is published.
  QV_TRY(run_pending_maintenance());
  transfer::ImmutableWriteExecutor& writer = executor ? *executor : *write_executor_;
  QV_ASSIGN_OR_RETURN(branch::PublicationOutcome outcome,
                      publish_frozen_prefix(*publication_, prepared, writer));
  if (std::holds_alternative<branch::Published>(outcome) && retention_) {
    if (!publication_) return internal("published outcome requires a bound publication context");
    evaluate_retention();
  }
  return outcome;
}

// Only records what the next call has to do; no collection runs here. If the policy answers
// CollectKeepLast with keep_last 5, the publication returns normally and the following exchange or
// current_revision collects with 5 first.
void ExchangeContext::evaluate_retention() {
  // A failed decision never fails the exchange that published: it is counted, and
  // the next publication decides again.
  const auto count_failure = [this] {
    // Stops at the maximum, since wrapping to 0 would report that no decision had ever failed.
    if (retention_evaluation_failures_ != std::numeric_limits<std::uint64_t>::max()) {
      ++retention_evaluation_failures_;
    }
  };
  auto count = cached_retained_revision_count(publication_->reader.history_cache());
  if (!count) return count_failure();
  // An unknown count is not a failure: the counter and the pending state stay as they are.
  if (!*count) return;
  auto decision = decide(*retention_, **count);
  if (!decision) return count_failure();
  if (const auto* collect = std::get_if<CollectKeepLast>(&*decision)) {
    pending_maintenance_ = collect->keep_last;
  } else {
    pending_maintenance_.reset();
  }
}

base::Result<CollectionReport> ExchangeContext::collect_and_record(std::uint64_t keep_last,
                                                                   bool recover_abandoned,
                                                                   std::string* tenure_refusal) {
  // Collection reads only through the bucket and the batch reader; a reader of its
  // own keeps the collection away from the bound identity's cache, which is
  // invalidated afterwards instead.
  RemoteReader reader = RemoteReader::with_batch_reader(
      bucket_, identity_ ? identity_->engine_profile : values::EngineProfile::RollbackV1,
      identity_ ? identity_->key : std::nullopt, batch_reader_);
  base::Result<CollectionReport> report = collect_bucket(reader, keep_last, recover_abandoned, tenure_refusal);
  base::Result<> invalidated;
  // Runs even when the collection failed, because a failing run may already have deleted objects
  // that the cached history still names. Without a binding there is no cache, and invalidated
  // keeps its default success.
  if (publication_) invalidated = publication_->reader.history_cache().invalidate_retained_history_cache();
  // The collection's own error takes precedence over one from the invalidation.
  if (!report) return report;
  if (!invalidated) return base::fail(std::move(invalidated).error());
  last_collection_ = *report;
  // The keep_last just used is not compared with the pending one: with 10 pending, a manual
  // collect of 50 that is not deferred clears the 10 as well.
  if (!report->deferred) pending_maintenance_.reset();
  return report;
}

base::Result<std::optional<CollectionReport>> ExchangeContext::maintain() { return maintain_pending(nullptr); }

base::Result<std::optional<CollectionReport>> ExchangeContext::maintain_pending(std::string* tenure_refusal) {
  if (!pending_maintenance_) return std::optional<CollectionReport>();
  if (!publication_) return internal("pending maintenance requires a bound publication context");
  // The pending keep_last is passed by value, so collect_and_record can reset the optional while
  // it runs.
  QV_ASSIGN_OR_RETURN(CollectionReport report,
                      collect_and_record(*pending_maintenance_, /*recover_abandoned=*/false, tenure_refusal));
  return std::optional<CollectionReport>(std::move(report));
}

base::Result<> ExchangeContext::run_pending_maintenance() {
  std::string tenure_refusal;
  QV_ASSIGN_OR_RETURN(const std::optional<CollectionReport> report, maintain_pending(&tenure_refusal));
  // A deferral reaches this point as a successful report; turning it into an error is what makes
  // exchange and current_revision stop.
  if (report && report->deferred) {
    // A running collection (or one about to be taken over) says so, and when; any
    // other deferral keeps the maintenance message.
    if (!tenure_refusal.empty()) return base::fail(base::ErrorKind::SyncDeferred, std::move(tenure_refusal));
    return base::fail(base::ErrorKind::SyncDeferred, std::string(kMaintenanceDeferred));
  }
  return {};
}

base::Result<CollectionReport> ExchangeContext::collect(std::uint64_t keep_last,
                                                        bool recover_abandoned) {
  return collect_and_record(keep_last, recover_abandoned);
}

base::Result<std::optional<values::Digest>> ExchangeContext::current_revision() {
  QV_TRY(run_pending_maintenance());
  // A cleaning head taken over is read again, once.
  for (int read = 0;; ++read) {
    // At most two reads: a cleaning head at read 0 goes to meet_cleaning_head, and if that
    // succeeds read 1 must find a head in another state or none, otherwise the call is deferred
    // instead of looping.
    QV_ASSIGN_OR_RETURN(const CellObservation cells, read_cell_observation(*bucket_));
    if (!cells.head) return std::optional<values::Digest>();
    if (cells.head->state != values::HeadState::Cleaning) {
      return std::optional<values::Digest>(cells.head->revision);
    }
    if (read > 0) {
      return base::fail(base::ErrorKind::SyncDeferred,
                        cleaning_tenure_message(cleaning_tenure_settings().takeover_nanos));
    }
    QV_TRY(meet_cleaning_head(bucket_, *cells.head_bytes, *cells.head));
  }
}

// Not a pure check: it can run the pending collection and take over a cleaning head, as
// current_revision does.
base::Result<> ExchangeContext::ensure_current() {
  QV_TRY(current_revision());
  return {};
}

base::Result<ExchangeContextStatus> ExchangeContext::status() const {
  ExchangeContextStatus status;
  if (publication_) {
    QV_ASSIGN_OR_RETURN(status.retained_revision_count,
                        cached_retained_revision_count(publication_->reader.history_cache()));
  }
  status.last_collection = last_collection_;
  status.retention_evaluation_failures = retention_evaluation_failures_;
  // Remains true after a pending collection failed or was deferred, so a deferred last_collection
  // can appear beside it.
  status.maintenance_pending = pending_maintenance_.has_value();
  return status;
}

}  // namespace quorvel::exchange
