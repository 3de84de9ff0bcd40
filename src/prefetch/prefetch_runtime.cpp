// The prefetch runtime's construction, dispatch of planned pages, request-table
// bookkeeping, invalidation and close; see prefetch_runtime.h. Statements and demand
// reads are in prefetch_runtime_reads.cpp, background passes and installations in
// prefetch_runtime_background.cpp.
#include "prefetch/prefetch_runtime.h"

#include <algorithm>
#include <set>
#include <utility>

#include "values/bucket_keys.h"

namespace quorvel::prefetch {

// Three settings go to the scheduler and the rest to the constructor. The concurrency policy is
// moved out of `settings` here, so the constructor must not read it; `memory_budget` is passed on
// without a move because both use it.
base::Result<std::unique_ptr<PrefetchRuntime>> PrefetchRuntime::create(PrefetchSettings settings) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<PrefetchScheduler> scheduler,
                      PrefetchScheduler::create(std::move(settings.concurrency_policy),
                                                settings.concurrency_maximum,
                                                settings.pending_page_maximum,
                                                settings.memory_budget));
  return std::unique_ptr<PrefetchRuntime>(new PrefetchRuntime(std::move(scheduler), std::move(settings)));
}

// The last initializer tests the member, since the parameter's policy has been moved from by then.
// Members initialize in declaration order, so `background_policy_` has to be declared before
// `background_state_`.
PrefetchRuntime::PrefetchRuntime(std::unique_ptr<PrefetchScheduler> scheduler,
                                 PrefetchSettings settings)
    : scheduler_(std::move(scheduler)),
      statement_policy_(std::move(settings.statement_policy)),
      background_policy_(std::move(settings.background_policy)),
      background_target_(settings.background_target),
      memory_budget_(settings.memory_budget),
      background_state_(background_policy_ ? BackgroundPrefetchState::Idle
                                           : BackgroundPrefetchState::Disabled) {}

base::Result<> PrefetchRuntime::require_open() const {
  if (closed_) return base::fail(base::ErrorKind::ContractViolation, "prefetch coordinator is closed");
  return {};
}

void PrefetchRuntime::count(PrefetchCounter counter, std::uint64_t amount) {
  scheduler_->add_counter(counter, amount);
}

// Filters the plan, prepares reads for what is left, registers them with the scheduler and then
// collects whatever it releases. The returned work can therefore hold requests queued earlier, and
// pages of this plan can stay queued for a later collection.
base::Result<PrefetchWork> PrefetchRuntime::dispatch_pages(const PrefetchPlan& pages,
                                                           PrefetchPriority priority,
                                                           std::uint64_t epoch,
                                                           bool skip_repeated_digests) {
  const std::uint64_t pending = scheduler_->has_view() ? scheduler_->pending_count() : 0;
  // The min keeps the unsigned subtraction from wrapping: with a capacity of 8, 3 pending leave 5,
  // and 10 pending leave 8 - 8 = 0.
  const std::uint64_t capacity = scheduler_->pending_capacity() - std::min(
      pending, scheduler_->pending_capacity());
  if (capacity == 0 || !pinned_) return PrefetchWork();
  const std::optional<PrefetchViewContext> view = scheduler_->view_context();
  if (!view) {
    return base::fail(base::ErrorKind::InternalFailure, "pinned prefetch runtime omitted its cache view");
  }

  // Candidates: pages of the view that are neither local, nor requested, nor taken
  // already in this call.
  std::vector<values::PieceRequest> candidates;
  std::set<std::uint64_t> taken_indexes;
  std::set<values::Digest> taken_digests;
  for (std::uint64_t index : pages) {
    // Only accepted pages use up room. With capacity 2 and the plan 4, 4, 9, the repeated 4 is
    // skipped and 9 is still taken, if both pages are eligible.
    if (candidates.size() >= capacity) break;
    // The range check must come before `page_identities` is indexed, because a policy may propose
    // any number.
    if (index >= view->page_count() || taken_indexes.contains(index)) continue;
    const values::Digest& digest = view->page_identities[index];
    if (scheduler_->is_resident(index)) continue;
    if (scheduler_->has_live_request(PageKey{view->base_identity, digest, index})) continue;
    // Different indexes can carry the same digest. With the flag set only the first of them is
    // requested; without it each index gets its own request.
    if (skip_repeated_digests && taken_digests.contains(digest)) continue;
    taken_indexes.insert(index);
    taken_digests.insert(digest);
    candidates.push_back(values::PieceRequest{index, digest});
  }
  if (candidates.empty()) return PrefetchWork();

  base::Result<std::vector<exchange::PreparedPieceRequest>> prepared =
      exchange::prepare_piece_requests(*pinned_, candidates);
  // A failed preparation costs only this plan: it is counted and the caller gets empty work, not
  // an error. Nothing has been submitted yet, so there is no request to undo.
  if (!prepared) {
    count(PrefetchCounter::ReadFailures);
    if (priority == PrefetchPriority::Background) background_pass_failed_ = true;
    return PrefetchWork();
  }

  const values::Digest base_identity = view->base_identity;
  auto& table = priority == PrefetchPriority::Background ? background_requests_ : speculative_requests_;
  for (exchange::PreparedPieceRequest& read : *prepared) {
    QV_ASSIGN_OR_RETURN(SpeculativeOutcome outcome,
                        scheduler_->submit_speculative(PageKey{base_identity, read.digest, read.index},
                                                       priority, epoch));
    switch (outcome.kind) {
      // Only a new request keeps the read prepared here. For Queued and Promoted just the epoch is
      // recorded under the returned id, replacing an older one in the same table.
      case SpeculativeOutcomeKind::New:
        prepared_reads_.insert_or_assign(outcome.request_id, std::move(read));
        table.insert_or_assign(outcome.request_id, epoch);
        break;
      case SpeculativeOutcomeKind::Queued:
      case SpeculativeOutcomeKind::Promoted:
        table.insert_or_assign(outcome.request_id, epoch);
        break;
      case SpeculativeOutcomeKind::Cached:
      case SpeculativeOutcomeKind::Refused:
        break;
    }
  }
  return collect_dispatch();
}

base::Result<PrefetchWork> PrefetchRuntime::collect_dispatch() {
  PrefetchWork work;
  // Room for the next item is made before the scheduler marks a request
  // dispatched, so that a failed allocation never leaves one dispatched that no
  // worker will read.
  for (;;) {
    // Capacity grows 0, 4, 8, 16, so the `push_back` below never has to reallocate after a request
    // was marked dispatched.
    if (work.size() == work.capacity()) work.reserve(std::max<std::size_t>(4, 2 * work.capacity()));
    std::optional<DispatchRecord> dispatch = scheduler_->next_dispatch();
    if (!dispatch) break;
    auto prepared = prepared_reads_.find(dispatch->request_id);
    if (prepared == prepared_reads_.end()) {
      return base::fail(base::ErrorKind::InternalFailure,
                        "prefetch scheduler dispatched an unprepared immutable read");
    }
    work.push_back(PrefetchWorkItem{std::move(prepared->second), std::move(*dispatch)});
    // Erased by iterator, as `dispatch` has been moved from. From here on the work item alone
    // holds the read.
    prepared_reads_.erase(prepared);
  }
  return work;
}

// A promoted request can be in both epoch tables, so every table is tried; erasing an absent id
// does nothing.
void PrefetchRuntime::forget_requests(const std::vector<CancelledRequest>& cancelled) {
  for (const CancelledRequest& request : cancelled) {
    prepared_reads_.erase(request.request_id);
    speculative_requests_.erase(request.request_id);
    background_requests_.erase(request.request_id);
  }
}

void PrefetchRuntime::give_up_requests() {
  const std::vector<CancelledRequest> cancelled = scheduler_->give_up_requests();
  count(PrefetchCounter::CancelledRequests, cancelled.size());
  forget_requests(cancelled);
}

void PrefetchRuntime::drop_pending_installation() {
  if (!pending_) return;
  count(PrefetchCounter::DiscardedPages, pending_->page_count);
  pending_.reset();
}

// The key check keeps a late report for a dropped or replaced batch from taking the current one.
// The exchange is needed because a moved-from optional would still count as holding a batch.
std::optional<PendingInstallation> PrefetchRuntime::take_pending_matching(const InstallBatchKey& key) {
  if (!pending_ || pending_->key != key) return std::nullopt;
  std::optional<PendingInstallation> taken = std::exchange(pending_, std::nullopt);
  // An installer's callback can get the coordination lock before the executor records the
  // acceptance, so a batch may still be Submitted when taken; its start is then counted here.
  if (taken->state == InstallationState::Submitted) count(PrefetchCounter::InstallationsStarted);
  return taken;
}

// A failed reset is only counted, so the second policy is reset even if the first one fails.
void PrefetchRuntime::reset_policies() {
  if (statement_policy_ && !statement_policy_->reset()) count(PrefetchCounter::PolicyFailures);
  if (background_policy_ && !background_policy_->reset()) count(PrefetchCounter::PolicyFailures);
}

void PrefetchRuntime::invalidate() {
  if (closed_) return;
  // A repeated call with nothing pinned since stops here, so one invalidation is not counted as
  // several read failures.
  if (background_state_ == BackgroundPrefetchState::Failed && !pinned_ && background_pass_failed_) {
    return;
  }
  background_epoch_ = saturating_next(background_epoch_);
  drop_pending_installation();
  forget_requests(scheduler_->retire(/*notify=*/true).cancelled);
  // Clearing also removes entries that `retire` did not report as cancelled.
  prepared_reads_.clear();
  speculative_requests_.clear();
  background_requests_.clear();
  pinned_.reset();
  background_allowance_ = 0;
  background_state_ = BackgroundPrefetchState::Failed;
  background_pass_failed_ = true;
  count(PrefetchCounter::ReadFailures);
  reset_policies();
}

void PrefetchRuntime::close() {
  if (closed_) return;
  // Set first and never cleared here, so a later `invalidate` returns at once and cannot turn the
  // final Closed state into Failed.
  closed_ = true;
  drop_pending_installation();
  if (!scheduler_->closed()) forget_requests(scheduler_->close().cancelled);
  prepared_reads_.clear();
  speculative_requests_.clear();
  background_requests_.clear();
  pinned_.reset();
  // Only close forgets the running statement; `invalidate` leaves it in place.
  current_statement_.reset();
  reset_policies();
  background_state_ = BackgroundPrefetchState::Closed;
}

}  // namespace quorvel::prefetch
