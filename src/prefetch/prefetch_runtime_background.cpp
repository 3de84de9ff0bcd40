// The prefetch runtime's generations, background passes and installations; see
// prefetch_runtime.h.
#include "prefetch/prefetch_runtime.h"

#include <algorithm>
#include <set>
#include <utility>

namespace quorvel::prefetch {
namespace {

// These methods carry one bound revision through repeated background cycles: plan a pass, let its
// fetches finish, seal the fetched pages into a batch, hand it over, and plan again once the
// installer's report is applied. background_state_ says which step is current, pending_ holds the
// one batch in the installer's hands, and background_epoch_ tells current work from abandoned
// work. Binding, pausing and stopping advance the epoch, so reads still in flight are recognised
// as stale when complete_fetch sees them. Complete and Failed end the cycle, and plan_background
// then returns no work.
std::uint64_t floored_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// The new revision replaces pinned_ only after bind_view has succeeded, so a bind error leaves the
// old one pinned. A null generation or one without a page list is rejected before any state is
// touched.
base::Result<PrefetchWork> PrefetchRuntime::bind_generation(PinnedGeneration generation,
                                                            Residency residency,
                                                            std::uint64_t allowance_bytes) {
  QV_TRY(require_open());
  if (!generation || !generation->piece_digests) {
    return base::fail(base::ErrorKind::ContractViolation, "prefetch generation has no page list");
  }
  drop_pending_installation();
  if (pinned_) reset_policies();

  // The scheduler wants strictly increasing hints.
  std::vector<std::uint64_t> hints = generation->hot_pieces;
  std::sort(hints.begin(), hints.end());
  hints.erase(std::unique(hints.begin(), hints.end()), hints.end());
  const std::vector<values::Digest>& identities = *generation->piece_digests;
  QV_ASSIGN_OR_RETURN(std::vector<CancelledRequest> cancelled,
                      scheduler_->bind_view(generation->revision, identities, std::move(residency),
                                            std::move(hints)));

  forget_requests(cancelled);
  // With the tables empty, a late completion from the old revision finds no entry here, so
  // complete_fetch treats its page as belonging to no one and discards it if it was cached.
  prepared_reads_.clear();
  speculative_requests_.clear();
  background_requests_.clear();
  current_statement_.reset();
  statement_epoch_ = saturating_next(statement_epoch_);
  background_epoch_ = saturating_next(background_epoch_);
  background_pass_failed_ = false;

  // Pages with equal digests count once: the page list A, B, A gives 2.
  const std::uint64_t distinct_pages = std::set<values::Digest>(identities.begin(), identities.end()).size();
  // The allowance is kept in whole pages, rounded down from bytes. With room for 10 and a half
  // pages, 8 distinct digests and a target of 5 pages, it becomes min(10, 8) = 8 and then 5.
  background_allowance_ = std::min(allowance_bytes / kPrefetchPageSize, distinct_pages);
  // A target of zero means that no target applies, not that nothing may be fetched.
  if (background_target_ != 0) {
    background_allowance_ = std::min(background_allowance_, background_target_ / kPrefetchPageSize);
  }

  pinned_ = std::move(generation);
  if (!background_policy_) {
    background_state_ = BackgroundPrefetchState::Disabled;
  } else {
    // A new revision clears an earlier Complete or Failed, but a bind during foreground work stays
    // Paused until a resume.
    background_state_ = paused_ ? BackgroundPrefetchState::Paused : BackgroundPrefetchState::Idle;
  }
  return plan_background();
}

// Callers may invoke this at any time: when planning is not possible it returns empty work rather
// than an error. The page limit passed to the policy is the tightest of the memory, allowance and
// queue room.
base::Result<PrefetchWork> PrefetchRuntime::plan_background() {
  if (closed_ || paused_ || current_statement_) return PrefetchWork();
  if (!background_policy_) {
    background_state_ = BackgroundPrefetchState::Disabled;
    return PrefetchWork();
  }
  if (!pinned_) return PrefetchWork();
  // Paused and AllowanceExhausted pass through. The paused_ flag above already covers a real
  // pause, and exhausted room is measured again on each call.
  switch (background_state_) {
    case BackgroundPrefetchState::Installing:
    case BackgroundPrefetchState::Complete:
    case BackgroundPrefetchState::Failed:
    case BackgroundPrefetchState::Closed:
      return PrefetchWork();
    default:
      break;
  }
  // The state alone is not enough here. After a pause and a resume it is Idle although the old
  // batch may still be with the installer or old reads may still be out.
  if (!background_requests_.empty() || pending_) return PrefetchWork();

  // The differences are floored because a count can exceed its limit, and unsigned subtraction
  // would then wrap to a huge room. With 100 pages of memory and 90 held, an allowance of 50 with
  // 47 used, and 16 queue places with 4 taken, the rooms are 10, 3 and 12, so the limit is 3.
  const std::uint64_t memory_room =
      floored_difference(memory_budget_ / kPrefetchPageSize, scheduler_->pages_held());
  const std::uint64_t allowance_room =
      floored_difference(background_allowance_, scheduler_->count_local_or_held());
  const std::uint64_t queue_room =
      floored_difference(scheduler_->pending_capacity(), scheduler_->pending_count());
  const std::uint64_t limit = std::min({memory_room, allowance_room, queue_room});
  if (limit == 0) {
    background_state_ = BackgroundPrefetchState::AllowanceExhausted;
    return PrefetchWork();
  }
  const std::optional<PrefetchViewContext> view = scheduler_->view_context();
  if (!view) {
    return base::fail(base::ErrorKind::InternalFailure, "bound prefetch generation has a cache view");
  }
  base::Result<PrefetchPlan> plan = background_policy_->plan(*view, limit);
  // A policy failure ends background planning for this revision but is not passed on as an error,
  // because the caller's own operation has not failed.
  if (!plan) {
    count(PrefetchCounter::PolicyFailures);
    background_state_ = BackgroundPrefetchState::Failed;
    return PrefetchWork();
  }
  background_pass_failed_ = false;
  QV_ASSIGN_OR_RETURN(PrefetchWork work, dispatch_pages(*plan, PrefetchPriority::Background,
                                                        background_epoch_,
                                                        /*skip_repeated_digests=*/true));
  // A plan that produced no requests must not leave Fetching behind: that state is left when a
  // completion arrives, and none would come.
  background_state_ = background_requests_.empty() ? BackgroundPrefetchState::Idle
                                                   : BackgroundPrefetchState::Fetching;
  return work;
}

// The pending batch is kept, so the installer's report can still be applied during the pause.
// Reads in flight stay in background_requests_ under the old epoch, which is how complete_fetch
// knows they were abandoned.
void PrefetchRuntime::pause() {
  if (closed_ || paused_) return;
  paused_ = true;
  // The old value is saved first because the cached pages to discard below are filed under it.
  const std::uint64_t abandoned_epoch = background_epoch_;
  background_epoch_ = saturating_next(background_epoch_);
  // Disabled, Complete, Failed and Closed survive a pause; otherwise resume would turn them into
  // Idle and restart planning.
  switch (background_state_) {
    case BackgroundPrefetchState::Idle:
    case BackgroundPrefetchState::Fetching:
    case BackgroundPrefetchState::Installing:
    case BackgroundPrefetchState::Paused:
    case BackgroundPrefetchState::AllowanceExhausted:
      background_state_ = BackgroundPrefetchState::Paused;
      break;
    default:
      break;
  }
  give_up_requests();
  scheduler_->discard_cached_for(PrefetchPriority::Background, abandoned_epoch);
}

base::Result<PrefetchWork> PrefetchRuntime::resume() {
  QV_TRY(require_open());
  paused_ = false;
  if (background_state_ == BackgroundPrefetchState::Paused) {
    background_state_ = BackgroundPrefetchState::Idle;
  }
  return plan_background();
}

void PrefetchRuntime::stop_background(BackgroundPrefetchState final_state, bool count_as_failure) {
  if (closed_) return;
  paused_ = false;
  const std::uint64_t abandoned_epoch = background_epoch_;
  background_epoch_ = saturating_next(background_epoch_);
  drop_pending_installation();
  give_up_requests();
  scheduler_->discard_cached_for(PrefetchPriority::Background, abandoned_epoch);
  if (count_as_failure) count(PrefetchCounter::InstallationFailures);
  background_state_ = final_state;
}

// Idle with no outstanding requests means the pass has ended, so its pages can be sealed together.
// In any other state the call returns nothing and leaves the cache alone.
base::Result<std::optional<InstallBatchRef>> PrefetchRuntime::prepare_background_installation(
    std::uint64_t installer_token) {
  QV_TRY(require_open());
  if (pending_ || background_state_ != BackgroundPrefetchState::Idle ||
      !background_requests_.empty()) {
    return std::optional<InstallBatchRef>();
  }
  std::vector<TakenPage> pages =
      scheduler_->take_cached_for(PrefetchPriority::Background, background_epoch_);
  if (pages.empty()) return std::optional<InstallBatchRef>();
  // Checked before the increment so that the number cannot wrap and repeat in a later batch's key.
  // A call that finds no pages uses up no number.
  if (installation_sequence_ == UINT64_MAX) {
    return base::fail(base::ErrorKind::InternalFailure, "prefetch installation sequence exhausted");
  }
  ++installation_sequence_;
  const std::optional<std::uint64_t> generation = scheduler_->cache_generation();
  if (!generation || !pinned_) {
    return base::fail(base::ErrorKind::InternalFailure, "background install has no bound generation");
  }

  std::vector<InstallPageEntry> entries;
  entries.reserve(pages.size());
  for (TakenPage& page : pages) {
    entries.push_back(InstallPageEntry{std::move(page.key.base_identity),
                                       std::move(page.key.page_digest), page.key.page_index,
                                       std::move(page.page)});
  }
  InstallBatchKey key{pinned_->revision, installer_token, *generation, installation_sequence_};
  QV_ASSIGN_OR_RETURN(InstallBatchRef batch, verify_install_batch(key, std::move(entries)));
  // Only a weak reference is kept, so the batch lives as long as its other holders need it. The
  // page count is copied because the report must still be checked after the batch is released.
  pending_ = PendingInstallation{std::move(key), batch, batch->page_count(),
                                 InstallationState::Submitted};
  background_state_ = BackgroundPrefetchState::Installing;
  return std::optional<InstallBatchRef>(std::move(batch));
}

// Taking the pending batch comes first, so each later exit has to set a state itself: Installing
// without a batch would have no report left to end it.
base::Result<BackgroundReportOutcome> PrefetchRuntime::apply_background_installation(
    InstallReport report) {
  QV_TRY(require_open());
  std::optional<PendingInstallation> pending = take_pending_matching(report.key);
  if (!pending) return BackgroundReportOutcome{};
  if (report.kind >= kInstallNotApplied) {
    count(PrefetchCounter::DiscardedPages, pending->page_count);
    background_state_ = BackgroundPrefetchState::Failed;
    return BackgroundReportOutcome{PrefetchWork(), /*not_applied=*/true};
  }
  // The sum saturates instead of wrapping. Counts of UINT64_MAX and 2 would otherwise add up to 1
  // and match a batch of one page. For a batch of 8, 5 installed and 3 already resident are
  // accepted, while 5 and 2 are not.
  const std::uint64_t accounted =
      report.installed_pages > UINT64_MAX - report.already_resident_pages
          ? UINT64_MAX
          : report.installed_pages + report.already_resident_pages;
  if (accounted != pending->page_count) {
    background_state_ = BackgroundPrefetchState::Failed;
    return base::fail(base::ErrorKind::InternalFailure,
                      "background installation report omitted sealed pages");
  }
  if (!report.residency) {
    // Inconsistent like a miscounted report: the batch is gone, so Installing
    // would never end.
    background_state_ = BackgroundPrefetchState::Failed;
    return base::fail(base::ErrorKind::InternalFailure,
                      "applied background installation omitted local residency");
  }
  // Residency is offered before plan_background runs below, so that the next pass is planned with
  // the new local pages in view.
  QV_TRY(scheduler_->offer_residency(pending->key.base_identity, std::move(*report.residency)));
  count(PrefetchCounter::InstalledPages, report.installed_pages);
  count(PrefetchCounter::AlreadyResidentPages, report.already_resident_pages);
  if (report.kind == kInstallAppliedBaseLocal) {
    background_state_ = BackgroundPrefetchState::Complete;
    return BackgroundReportOutcome{};
  }
  // The pause came after the batch was handed over. Its pages are counted, but planning waits for
  // resume.
  if (paused_) {
    background_state_ = BackgroundPrefetchState::Paused;
    return BackgroundReportOutcome{};
  }
  background_state_ = BackgroundPrefetchState::Idle;
  QV_ASSIGN_OR_RETURN(PrefetchWork work, plan_background());
  return BackgroundReportOutcome{std::move(work), false};
}

// The Submitted check makes a repeated call return false, so a batch is counted as started once.
bool PrefetchRuntime::accept_installation(const InstallBatchKey& key) {
  if (closed_ || !pending_ || pending_->key != key ||
      pending_->state != InstallationState::Submitted) {
    return false;
  }
  pending_->state = InstallationState::Accepted;
  count(PrefetchCounter::InstallationsStarted);
  return true;
}

// Once the batch is accepted this returns false, and a later failure has to go through
// abandon_installation.
bool PrefetchRuntime::refuse_installation(const InstallBatchKey& key) {
  if (closed_ || !pending_ || pending_->key != key ||
      pending_->state != InstallationState::Submitted) {
    return false;
  }
  pending_.reset();
  count(PrefetchCounter::InstallationFailures);
  background_state_ = BackgroundPrefetchState::Failed;
  return true;
}

// Works for a Submitted or an Accepted batch. The closed check comes first so that a closed
// runtime does not take the batch.
bool PrefetchRuntime::abandon_installation(const InstallBatchKey& key) {
  if (closed_ || !take_pending_matching(key)) return false;
  count(PrefetchCounter::InstallationFailures);
  background_state_ = BackgroundPrefetchState::Failed;
  return true;
}

// A report that applied nothing skips the residency step but still resumes and plans as asked.
base::Result<PrefetchWork> PrefetchRuntime::apply_demand_installation(InstallReport report,
                                                                      bool resume) {
  QV_TRY(require_open());
  if (report.kind < kInstallNotApplied) {
    if (!report.residency) {
      return base::fail(base::ErrorKind::InternalFailure,
                        "applied demand installation omitted local residency");
    }
    QV_TRY(scheduler_->offer_residency(report.key.base_identity, std::move(*report.residency)));
    if (report.kind == kInstallAppliedBaseLocal) {
      // This sets Complete before the resume branch, so plan_background below returns no work even
      // when a resume was requested.
      stop_background(BackgroundPrefetchState::Complete, /*count_as_failure=*/false);
    }
  }
  if (resume) {
    paused_ = false;
    if (background_state_ == BackgroundPrefetchState::Paused) {
      background_state_ = BackgroundPrefetchState::Idle;
    }
    return plan_background();
  }
  if (background_state_ == BackgroundPrefetchState::Complete) return PrefetchWork();
  return plan_background();
}

}  // namespace quorvel::prefetch
