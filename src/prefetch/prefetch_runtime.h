// PrefetchRuntime decides, for one sparse session, which missing pages of the pinned
// remote revision to fetch ahead of demand and what becomes of them: pages a running
// statement is expected to touch (speculative, planned by the statement policy),
// pages a reader is blocked on (demand), and pages fetched while the session is idle
// so that they can be installed into the local branch for good (background, planned
// by the background policy and handed to the installer as verified InstallBatches).
// It sits on the PrefetchScheduler, which owns the request queues, the page cache,
// the memory budget, the concurrency limit and the status counters.
//
// Ownership and threads: a plain single-threaded state object owned by the prefetch
// coordinator and called only with the coordination lock held. No operation blocks
// or performs I/O; operations that create work return PrefetchWorkItems that the
// coordinator hands to its workers after releasing the lock. Policy failures and
// read-preparation failures never fail a call: they are counted and end the plan.
//
// Epochs: the statement epoch separates the requests of one statement from the
// next; the background epoch separates background passes, so late completions of an
// older pass or statement are discarded rather than credited. Once closed, every
// operation that is not a no-op fails with contract_violation "prefetch coordinator
// is closed".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exchange/piece_reads.h"
#include "exchange/retained_reads.h"
#include "prefetch/install_report.h"
#include "prefetch/install_verification.h"
#include "prefetch/prefetch_policies.h"
#include "prefetch/prefetch_scheduler.h"
#include "prefetch/prefetch_settings.h"
#include "prefetch/prefetch_types.h"
#include "values/domain.h"

namespace quorvel::prefetch {

// The remote revision a session is bound to: its identity (the revision digest), the
// digest of every page (their number is the page count) and its hot-page hints.
using PinnedGeneration = std::shared_ptr<const exchange::RetainedRevisionSnapshot>;

// The statement now executing, as the capture recorded it.
struct RecordedStatement {
  StatementKey key;  // SQL text bytes and encoded bound parameters
  bool read_only = false;
};

// What the capture reports when a statement ends: after a write, the branch's base
// and its resident pieces, which become the cache view's residency.
struct StatementCompletion {
  std::optional<values::Digest> local_base_identity;
  Residency residency;
};

// One read for a prefetch worker: the prepared piece read and the scheduler's
// dispatch record for it.
struct PrefetchWorkItem {
  exchange::PreparedPieceRequest read;
  DispatchRecord dispatch;
};
using PrefetchWork = std::vector<PrefetchWorkItem>;

enum class BackgroundPrefetchState : std::uint8_t {
  Disabled = 0,            // no background policy
  Idle = 1,                // ready to plan the next pass
  Fetching = 2,            // requests of the current pass are outstanding
  Installing = 3,          // a batch is pending installation
  Paused = 4,              // foreground work is running
  AllowanceExhausted = 5,  // planning found no room (allowance, memory or queue)
  Complete = 6,            // every page of the base is local
  Failed = 7,              // stopped until the next bind
  Closed = 8,
};

enum class InstallationState : std::uint8_t {
  Submitted = 0,  // handed to the installer
  Accepted = 1,   // the installer took it
};

// The background batch handed to the installer and not yet reported.
struct PendingInstallation {
  InstallBatchKey key;
  std::weak_ptr<const InstallBatch> batch;
  std::uint64_t page_count = 0;
  InstallationState state = InstallationState::Submitted;
};

// The answers to a demand read.
struct DemandReadReady {  // the page is in memory already
  base::Bytes page;
};
struct DemandReadNotAdmitted {};  // no room now: wait for a completion and ask again
struct DemandReadDispatch {       // wait for the request's result
  PrefetchWork work;
  std::uint64_t request_id = 0;
  bool already_pending = false;  // joined a request that was live already
};
using DemandReadDecision = std::variant<DemandReadReady, DemandReadNotAdmitted, DemandReadDispatch>;

struct FetchCompletion {
  CompletionRecord record;  // the scheduler's
  PrefetchWork work;        // further reads to dispatch
};

struct BackgroundReportOutcome {
  PrefetchWork work;
  bool not_applied = false;  // the report said nothing was installed
};

class PrefetchRuntime {
 public:
  // Builds the scheduler from the settings (its bound errors are returned and the
  // policies dropped). The background state starts Idle with a background policy,
  // else Disabled.
  static base::Result<std::unique_ptr<PrefetchRuntime>> create(PrefetchSettings settings);

  PrefetchRuntime(const PrefetchRuntime&) = delete;
  PrefetchRuntime& operator=(const PrefetchRuntime&) = delete;

  // Binds a remote revision: drops the pending batch and every request table, resets
  // the policies when a generation was bound, binds a new cache view and plans
  // background work. The allowance is the bytes background installation may bring
  // in (the branch's local piece budget), bounded by the background target and by
  // the number of distinct page digests. A bind error keeps the old generation.
  base::Result<PrefetchWork> bind_generation(PinnedGeneration generation, Residency residency,
                                             std::uint64_t allowance_bytes);

  // A statement starts: the statement policy's plan, at speculative priority.
  base::Result<PrefetchWork> begin_statement(RecordedStatement statement);
  // A reader waited for a page: the policies' reactions, at speculative priority.
  base::Result<PrefetchWork> react_to_demand_miss(std::uint64_t page_index);
  // The current statement ended: its queued requests are given up, the pages its
  // speculative requests fetched are discarded, and the completion's residency is
  // offered to the cache view. A closed runtime does nothing.
  base::Result<> finish_statement(StatementCompletion completion);

  // How to serve a reader blocked on a page. Fails with contract_violation "prefetch
  // demand has no pinned generation" before a bind, with the read preparation's
  // error for a page outside the pinned revision, and with the scheduler's errors.
  base::Result<DemandReadDecision> plan_demand_read(std::uint64_t page_index,
                                                    const values::Digest& expected);

  // A worker finished the read of `request_id`; duration_ns is its service time.
  // Pages of ended statements and abandoned passes are discarded. When the last read
  // of a pass abandoned by a pause comes back after background prefetch resumed,
  // the next pass is planned and its reads join the returned work.
  base::Result<FetchCompletion> complete_fetch(std::uint64_t request_id, FetchResult result,
                                               std::uint64_t duration_ns);

  // When the current background pass is done and nothing is pending, takes its
  // fetched pages out of the page cache as one verified batch for the installer and
  // records it as pending (Installing). Nothing when there is nothing to install.
  base::Result<std::optional<InstallBatchRef>> prepare_background_installation(
      std::uint64_t installer_token);
  // The installer's report for the pending batch; a report for another batch is
  // ignored. Fails with internal_failure "background installation report omitted
  // sealed pages" when the counts do not add up to the batch, and "applied
  // background installation omitted local residency" without a residency; both
  // leave background prefetch Failed.
  base::Result<BackgroundReportOutcome> apply_background_installation(InstallReport report);
  // The installer took the pending batch `key`: true when it was still Submitted
  // (counted as one installation started; it becomes Accepted).
  bool accept_installation(const InstallBatchKey& key);
  // The installer refused the pending batch `key`: true when it was still Submitted
  // (dropped, one installation failure, Failed).
  bool refuse_installation(const InstallBatchKey& key);
  // The installation of `key` failed after the installer took it: true when it was
  // the pending batch (dropped, one installation failure, Failed).
  bool abandon_installation(const InstallBatchKey& key);
  // The capture installed its buffered demand pages. Applied reports must carry the
  // residency ("applied demand installation omitted local residency"); a report that
  // made the base entirely local completes background prefetch. With `resume`,
  // background prefetch is resumed.
  base::Result<PrefetchWork> apply_demand_installation(InstallReport report, bool resume);

  // Foreground work starts: background requests are given up and the current pass
  // is abandoned. No-op when closed or already paused.
  void pause();
  // Foreground work ended: unpauses and plans background work.
  base::Result<PrefetchWork> resume();
  // Plans the next background pass when the session is idle and nothing of the last
  // pass is outstanding or pending. Nothing happens when closed.
  base::Result<PrefetchWork> plan_background();
  // Ends background prefetch for this generation with `final_state` (Complete or
  // Failed), dropping the pending batch and the queued background work.
  void stop_background(BackgroundPrefetchState final_state, bool count_as_failure);
  // The pinned revision became unreadable: everything bound is dropped and
  // background prefetch is Failed until the next bind.
  void invalidate();
  // Idempotent.
  void close();

  const PrefetchScheduler& scheduler() const { return *scheduler_; }
  BackgroundPrefetchState background_state() const { return background_state_; }
  std::uint64_t background_allowance() const { return background_allowance_; }
  bool paused() const { return paused_; }
  bool closed() const { return closed_; }
  bool background_pass_failed() const { return background_pass_failed_; }
  const PinnedGeneration& pinned_generation() const { return pinned_; }
  const std::optional<RecordedStatement>& current_statement() const { return current_statement_; }
  std::uint64_t installation_sequence() const { return installation_sequence_; }
  const std::optional<PendingInstallation>& pending_installation() const { return pending_; }
  std::uint64_t statement_epoch() const { return statement_epoch_; }
  std::uint64_t background_epoch() const { return background_epoch_; }
  std::uint64_t prepared_read_count() const { return prepared_reads_.size(); }
  std::uint64_t speculative_request_count() const { return speculative_requests_.size(); }
  std::uint64_t background_request_count() const { return background_requests_.size(); }

 private:
  PrefetchRuntime(std::unique_ptr<PrefetchScheduler> scheduler, PrefetchSettings settings);

  base::Result<> require_open() const;
  // Requests page indexes at a priority (statement or background plans).
  base::Result<PrefetchWork> dispatch_pages(const PrefetchPlan& pages, PrefetchPriority priority,
                                            std::uint64_t epoch, bool skip_repeated_digests);
  // Pairs every request the scheduler now dispatches with its prepared read.
  base::Result<PrefetchWork> collect_dispatch();
  // Removes cancelled requests from the three request tables.
  void forget_requests(const std::vector<CancelledRequest>& cancelled);
  // Gives up the scheduler's queued requests (counted) and forgets them.
  void give_up_requests();
  // Drops the pending batch, counting its pages as discarded.
  void drop_pending_installation();
  // Takes the pending batch when `key` names it; counts it as started if it was
  // still Submitted.
  std::optional<PendingInstallation> take_pending_matching(const InstallBatchKey& key);
  void reset_policies();
  static std::uint64_t saturating_next(std::uint64_t value) {
    return value == UINT64_MAX ? value : value + 1;
  }
  void count(PrefetchCounter counter, std::uint64_t amount = 1);

  std::unique_ptr<PrefetchScheduler> scheduler_;
  std::unique_ptr<StatementPrefetchPolicy> statement_policy_;
  std::unique_ptr<BackgroundPrefetchPolicy> background_policy_;
  std::uint64_t background_target_ = 0;
  std::uint64_t memory_budget_ = 0;
  std::optional<RecordedStatement> current_statement_;
  PinnedGeneration pinned_;
  std::uint64_t background_allowance_ = 0;
  std::map<std::uint64_t, exchange::PreparedPieceRequest> prepared_reads_;
  std::map<std::uint64_t, std::uint64_t> speculative_requests_;  // request id -> statement epoch
  std::map<std::uint64_t, std::uint64_t> background_requests_;   // request id -> background epoch
  std::uint64_t statement_epoch_ = 0;
  std::uint64_t background_epoch_ = 0;
  std::uint64_t installation_sequence_ = 0;
  std::optional<PendingInstallation> pending_;
  bool background_pass_failed_ = false;
  bool paused_ = false;
  bool closed_ = false;
  BackgroundPrefetchState background_state_ = BackgroundPrefetchState::Disabled;
};

}  // namespace quorvel::prefetch
