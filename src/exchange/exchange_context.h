// ExchangeContext is the state one exchange handle keeps about its bucket between
// calls, and the only way the rest of the runtime publishes to that bucket or reads
// its head. It
// - binds the exchange, on its first exchange, to one remote identity (engine
//   profile and optional key) and refuses every later prepared sync of another;
// - installs at that binding the publication context (a remote reader sharing the
//   context's batch reader, with a new retained-history cache of that identity);
// - runs one exchange step of a prepared sync: interrupted-resolution check, pending
//   retention maintenance, publication, retention decision;
// - reads the current remote revision after running pending maintenance;
// - keeps the retention state that status and maintenance report: the collection
//   the retention policy asked for and that has not completed yet (pending
//   maintenance, its keep_last), the last collection report, and the number of
//   failed retention decisions.
//
// Ownership and threads: the registered exchange owns the context from open to
// close. The context has no lock of its own: every operation takes it exclusively
// and its caller holds the exchange lifecycle lock for the whole call, so the
// operations of one exchange are serialised. The retained-history cache inside the
// publication context has its own mutex, taken only for short in-memory reads.
// Publication and collection fan their bucket traffic out onto the transfer and
// immutable-write workers and return when it is done; nothing here starts a thread
// of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "exchange/cleaning_tenure.h"
#include "exchange/collection.h"
#include "exchange/publication.h"
#include "storage/bucket_storage.h"
#include "transfer/transfer_pool.h"
#include "transfer/upload_policy.h"
#include "values/domain.h"

namespace quorvel::exchange {

inline constexpr std::string_view kOtherRemoteIdentity =
    "exchange context belongs to another remote identity";
inline constexpr std::string_view kMaintenanceDeferred =
    "scheduled retention maintenance was deferred";

// The pending immutable objects an exchange's own write executor keeps at most.
inline constexpr std::uint64_t kPlatformPendingObjects = 128;

// What the status export reports of a context.
struct ExchangeContextStatus {
  std::optional<std::uint64_t> retained_revision_count;  // none: unbound or unknown
  std::optional<CollectionReport> last_collection;
  std::uint64_t retention_evaluation_failures = 0;
  bool maintenance_pending = false;
};

class ExchangeContext {
 public:
  // A new unbound context. A read concurrency outside 1 to 256 fails with
  // contract_violation "immutable read concurrency must be between 1 and 256", a
  // write concurrency outside 1 to 128 with "immutable write concurrency must be
  // between 1 and 128" (the read rule first).
  static base::Result<std::unique_ptr<ExchangeContext>> create(
      std::shared_ptr<storage::BucketStorageAdapter> bucket, std::uint64_t read_concurrency,
      std::uint64_t write_concurrency, std::optional<RetentionPolicy> retention,
      transfer::PoolEnvironment environment = {});

  ExchangeContext(const ExchangeContext&) = delete;
  ExchangeContext& operator=(const ExchangeContext&) = delete;

  // One exchange step, in order: bind or check the identity (contract_violation
  // "exchange context belongs to another remote identity"); an interrupted conflict
  // resolution returns its NotPublished at once; pending maintenance runs (its error,
  // or sync_deferred "scheduled retention maintenance was deferred" when its report
  // is deferred; when a cleaning tenure younger than the takeover time deferred it,
  // that tenure's refusal, cleaning_tenure_message); the prefix is published with `executor` (the context's platform
  // write executor when null); after a Published outcome the retention policy
  // decides on the retained revision count of the cache, whose failures are only
  // counted. A failing step keeps what earlier steps changed.
  base::Result<branch::PublicationOutcome> exchange(
      const branch::PreparedSync& prepared,
      std::shared_ptr<transfer::ImmutableWriteExecutor> executor = nullptr);

  // Runs pending maintenance as the exchange does, then reads the cells: no head is
  // no revision; a head in its cleaning tenure goes to meet_cleaning_head, which
  // fails with sync_deferred "remote head is in a cleaning tenure; ..." while the
  // tenure is younger than the takeover time and otherwise takes the head over,
  // after which the cells are read again. Needs no binding.
  base::Result<std::optional<values::Digest>> current_revision();
  // current_revision with the revision dropped.
  base::Result<> ensure_current();

  // Runs the pending collection, if any: its report (deferred or not) becomes the
  // last collection, and a report that is not deferred clears the pending state.
  // Nothing pending: none, and nothing happens. An error of the collection or of the
  // cache invalidation after it leaves the state unchanged.
  base::Result<std::optional<CollectionReport>> maintain();

  // Collects now with the caller's keep_last (bound or not, pending or not); the
  // report is stored and clears the pending state as maintain does.
  base::Result<CollectionReport> collect(std::uint64_t keep_last, bool recover_abandoned);

  // The retained revision count (bound: from the cache, whose poisoned lock fails
  // the call), the last collection, the failure count and the pending flag. Reads
  // nothing from the bucket.
  base::Result<ExchangeContextStatus> status() const;

  // The context's own write executor.
  const std::shared_ptr<transfer::PlatformWriteExecutor>& platform_write_executor() const {
    return write_executor_;
  }
  bool bound() const { return identity_.has_value(); }
  // The publication context once bound (test and diagnostics access).
  PublicationContext* publication_context() {
    return publication_ ? &*publication_ : nullptr;
  }

 private:
  ExchangeContext(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                  std::shared_ptr<transfer::ImmutableBatchReader> batch_reader,
                  std::shared_ptr<transfer::PlatformWriteExecutor> write_executor,
                  std::optional<RetentionPolicy> retention);

  base::Result<> bind(const RemoteIdentity& identity);
  // Maintain, with a deferred report turned into kMaintenanceDeferred, or into the
  // refusal of the cleaning tenure that deferred it.
  base::Result<> run_pending_maintenance();
  base::Result<std::optional<CollectionReport>> maintain_pending(std::string* tenure_refusal);
  // The collection and the cache invalidation that follows it, then the state update.
  base::Result<CollectionReport> collect_and_record(std::uint64_t keep_last, bool recover_abandoned,
                                                    std::string* tenure_refusal = nullptr);
  void evaluate_retention();

  const std::shared_ptr<storage::BucketStorageAdapter> bucket_;
  const std::shared_ptr<transfer::ImmutableBatchReader> batch_reader_;
  const std::shared_ptr<transfer::PlatformWriteExecutor> write_executor_;
  const std::optional<RetentionPolicy> retention_;

  // Present together: the identity bound by the first exchange and its context.
  std::optional<RemoteIdentity> identity_;
  std::optional<PublicationContext> publication_;

  std::optional<std::uint64_t> pending_maintenance_;  // the policy's keep_last
  std::optional<CollectionReport> last_collection_;
  std::uint64_t retention_evaluation_failures_ = 0;  // saturating
};

// The retained revision count the cache knows: none when it holds no observation, 0
// for an observation without a history, else the history's length. A poisoned
// cache lock is the cache's error.
base::Result<std::optional<std::uint64_t>> cached_retained_revision_count(
    RetainedHistoryCache& cache);

}  // namespace quorvel::exchange
