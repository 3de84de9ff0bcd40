// The prefetch runtime's statement hooks, demand reads and fetch completions; see
// prefetch_runtime.h.
#include "prefetch/prefetch_runtime.h"

#include <utility>

namespace quorvel::prefetch {

// These methods serve the running statement and take back the results of all reads. A statement's
// start and its misses become speculative requests, a blocked reader gets a page from memory or a
// request to wait for, and complete_fetch settles each finished read. Requests are recorded with
// the epoch they were made in, and finish_statement advances the statement epoch, so a completion
// is credited only if its epoch is still current. The last completion of a background pass also
// moves the background state on.
base::Result<PrefetchWork> PrefetchRuntime::begin_statement(RecordedStatement statement) {
  QV_TRY(require_open());
  current_statement_ = std::move(statement);
  if (!statement_policy_ || !scheduler_->has_view()) return PrefetchWork();
  base::Result<PrefetchPlan> plan = statement_policy_->statement_started(current_statement_->key);
  if (!plan) {
    count(PrefetchCounter::PolicyFailures);
    return PrefetchWork();
  }
  return dispatch_pages(*plan, PrefetchPriority::Speculative, statement_epoch_,
                        /*skip_repeated_digests=*/false);
}

// A miss before a bind or past the last page is ignored, not an error: with 10 pages, index 9 is
// the last one considered.
base::Result<PrefetchWork> PrefetchRuntime::react_to_demand_miss(std::uint64_t page_index) {
  QV_TRY(require_open());
  std::optional<PrefetchViewContext> view = scheduler_->view_context();
  if (!view || page_index >= view->page_count()) return PrefetchWork();
  // The background policy learns of the miss even when no statement is recorded, and its failure
  // does not keep the statement policy from reacting.
  if (background_policy_ && !background_policy_->demand_missed(page_index, *view)) {
    count(PrefetchCounter::PolicyFailures);
  }
  if (!statement_policy_ || !current_statement_) return PrefetchWork();
  base::Result<PrefetchPlan> plan =
      statement_policy_->demand_missed(page_index, &current_statement_->key, *view);
  if (!plan) {
    count(PrefetchCounter::PolicyFailures);
    return PrefetchWork();
  }
  if (plan->empty()) return PrefetchWork();
  return dispatch_pages(*plan, PrefetchPriority::Speculative, statement_epoch_,
                        /*skip_repeated_digests=*/false);
}

// Clearing the current statement lifts the block it puts on plan_background, but no background
// work is planned here.
base::Result<> PrefetchRuntime::finish_statement(StatementCompletion completion) {
  if (closed_) return {};
  if (current_statement_ && statement_policy_ && !statement_policy_->statement_finished()) {
    count(PrefetchCounter::PolicyFailures);
  }
  current_statement_.reset();
  // Saved before the advance because the statement's cached pages are filed under the old epoch.
  // Its reads still in flight carry that epoch too, and complete_fetch discards their pages.
  const std::uint64_t finished_epoch = statement_epoch_;
  statement_epoch_ = saturating_next(statement_epoch_);
  give_up_requests();
  scheduler_->discard_cached_for(PrefetchPriority::Speculative, finished_epoch);
  if (completion.local_base_identity) {
    QV_TRY(scheduler_->offer_residency(*completion.local_base_identity,
                                       std::move(completion.residency)));
  }
  return {};
}

base::Result<DemandReadDecision> PrefetchRuntime::plan_demand_read(std::uint64_t page_index,
                                                                   const values::Digest& expected) {
  QV_TRY(require_open());
  if (!pinned_) {
    return base::fail(base::ErrorKind::ContractViolation, "prefetch demand has no pinned generation");
  }
  // Prepared before anything is submitted, so a page the revision cannot serve fails here without
  // taking a place in the queue.
  QV_ASSIGN_OR_RETURN(exchange::PreparedPieceRequest read,
                      exchange::prepare_single_piece_request(*pinned_, page_index, expected));

  // A page of the batch waiting for installation is served from memory.
  if (pending_) {
    // Sealing the batch took its pages out of the page cache, so without this lookup the reader
    // would fetch them again. If the batch has already been released, the lock fails and the
    // scheduler decides.
    if (InstallBatchRef batch = pending_->batch.lock()) {
      const InstallPage* page = batch->find(page_index);
      if (page != nullptr && page->digest == expected) {
        count(PrefetchCounter::MemoryHits);
        return DemandReadDecision(DemandReadReady{page->bytes});
      }
    }
  }

  QV_ASSIGN_OR_RETURN(DemandOutcome outcome,
                      scheduler_->submit_demand(PageKey{pinned_->revision, expected, page_index}));
  if (auto* ready = std::get_if<DemandReady>(&outcome)) {
    return DemandReadDecision(DemandReadReady{std::move(ready->page)});
  }
  if (std::holds_alternative<DemandNotAdmitted>(outcome)) {
    return DemandReadDecision(DemandReadNotAdmitted{});
  }
  std::uint64_t request_id = 0;
  bool already_pending = false;
  if (auto* admitted = std::get_if<DemandAdmitted>(&outcome)) {
    // Admitting a demand can cancel other requests; their table entries must go as well.
    forget_requests(admitted->cancelled);
    request_id = admitted->request_id;
    // Stored before collect_dispatch, which needs the prepared read to pair with the request if it
    // is dispatched now.
    prepared_reads_.insert_or_assign(request_id, std::move(read));
  } else {
    // The live request was prepared when it was made, so the read built above is dropped.
    request_id = std::get<DemandJoined>(outcome).request_id;
    already_pending = true;
  }
  QV_ASSIGN_OR_RETURN(PrefetchWork work, collect_dispatch());
  return DemandReadDecision(DemandReadDispatch{std::move(work), request_id, already_pending});
}

// The request's table entry is removed whatever the outcome, since an empty background table is
// what ends a pass.
base::Result<FetchCompletion> PrefetchRuntime::complete_fetch(std::uint64_t request_id,
                                                              FetchResult result,
                                                              std::uint64_t duration_ns) {
  QV_TRY(require_open());
  QV_ASSIGN_OR_RETURN(CompletionRecord record,
                      scheduler_->complete(request_id, std::move(result), duration_ns));

  bool current_speculative = false;
  bool current_background = false;
  bool abandoned_background = false;
  if (auto found = speculative_requests_.find(request_id); found != speculative_requests_.end()) {
    // A request made in epoch 4 that returns after finish_statement moved to 5 is not current, so
    // its cached page is discarded below.
    current_speculative = found->second == statement_epoch_;
    speculative_requests_.erase(found);
  }
  if (auto found = background_requests_.find(request_id); found != background_requests_.end()) {
    current_background = found->second == background_epoch_;
    abandoned_background = !current_background;
    background_requests_.erase(found);
  }

  // A page fetched for a statement that has ended, or for an abandoned background
  // pass, is not credited to anyone.
  if (record.outcome == CompletionOutcome::Cached && !current_speculative && !current_background) {
    scheduler_->discard_cached(record.key);
  }
  // A reader's result can itself hold an error, so an outcome of DemandResult alone does not mean
  // the read succeeded.
  const bool failed = record.outcome == CompletionOutcome::Failed ||
                      (record.outcome == CompletionOutcome::DemandResult && record.demand_result &&
                       !record.demand_result->has_value());
  if (current_background && failed) background_pass_failed_ = true;

  // Checked only in Fetching, so the last read of an abandoned pass does not overwrite Paused or a
  // final state.
  if (background_requests_.empty() && background_state_ == BackgroundPrefetchState::Fetching) {
    // One failed read fails the whole pass: the pages that did arrive are discarded, not installed
    // as a partial batch.
    if (background_pass_failed_) {
      scheduler_->discard_cached_for(PrefetchPriority::Background, background_epoch_);
      background_state_ = BackgroundPrefetchState::Failed;
    } else {
      // Idle lets prepare_background_installation collect the fetched pages. The next pass is not
      // planned here for a normal pass, because those pages are to be installed first.
      background_state_ = BackgroundPrefetchState::Idle;
    }
  }
  QV_ASSIGN_OR_RETURN(PrefetchWork work, collect_dispatch());

  // A pass abandoned by a pause keeps planning blocked until its last read is back.
  // When that read arrives after background prefetch resumed, nothing else would
  // plan again while the session stays idle, so the next pass is planned here.
  if (abandoned_background && background_requests_.empty() &&
      background_state_ == BackgroundPrefetchState::Idle) {
    QV_ASSIGN_OR_RETURN(PrefetchWork next_pass, plan_background());
    for (PrefetchWorkItem& item : next_pass) work.push_back(std::move(item));
  }
  return FetchCompletion{std::move(record), std::move(work)};
}

}  // namespace quorvel::prefetch
