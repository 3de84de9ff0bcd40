/*
 * Decides which pages are fetched ahead, in what order and how many at once, and holds the bytes
 * until they are claimed. A submission passes validate_key and becomes a request recorded in
 * requests_, requests_by_key_, dispatch_queue_ and the view's pending set. next_dispatch takes it
 * off the queue, and complete hands the bytes to a reader, caches them or drops them as stale.
 * These containers describe the same work, so a change to one usually needs a matching change in
 * the others. bind_view must come before any submission. Policy answers set the limit that
 * next_dispatch obeys.
 */
#include "prefetch/prefetch_scheduler.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "prefetch/prefetch_settings.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;

// Serves both as the value that saturating arithmetic stops at and as the end mark of the request,
// generation and policy epoch sequences, which refuse or stop there instead of wrapping to a
// number already used.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Above this many pages, pages x 65,536 no longer fits in 64 bits.
constexpr std::uint64_t kMaxExactHeldPages = (std::uint64_t{1} << 48) - 1;

std::unexpected<base::RuntimeError> contract(std::string message) {
  return base::fail(ErrorKind::ContractViolation, std::move(message));
}

std::unexpected<base::RuntimeError> internal(std::string message) {
  return base::fail(ErrorKind::InternalFailure, std::move(message));
}

std::unexpected<base::RuntimeError> request_absent() {
  return internal("prefetch current request is absent");
}

// A policy call that throws is a failure of its own, consumed by the caller like
// any other policy error.
template <class Call>
base::Result<std::uint64_t> call_policy(Call&& call) {
  // Catching everything here keeps an exception from the policy from unwinding through retire or
  // complete, which call it after they have already changed the bookkeeping.
  try {
    return call();
  } catch (...) {
    return internal("prefetch concurrency policy panicked");
  }
}

// Turns a successful fetch of the wrong length into an Integrity error, so the later steps of
// complete see one kind of failure and the cache receives full pages only. An error that is
// already there passes through unchanged.
FetchResult classify(FetchResult result) {
  if (result && result->size() != kPrefetchPageSize) {
    return base::fail(ErrorKind::Integrity,
                      "authenticated prefetch completion has the wrong page size");
  }
  return result;
}

}  // namespace

std::uint64_t prefetch_bytes_held(std::uint64_t pages_held) {
  // 2^48 - 1 pages give 2^64 - 65,536, which still fits; one page more would be exactly 2^64 and
  // wrap to 0, so it reports the maximum instead.
  return pages_held > kMaxExactHeldPages ? kMax : pages_held * kPrefetchPageSize;
}

// ---------------------------------------------------------------------------
// Construction

base::Result<std::unique_ptr<PrefetchScheduler>> PrefetchScheduler::create(
    std::unique_ptr<storage::ConcurrencyPolicy> policy, std::uint64_t concurrency_maximum,
    std::uint64_t pending_page_maximum, std::uint64_t memory_budget_bytes) {
  if (concurrency_maximum == 0 || concurrency_maximum > kMaxPrefetchConcurrency) {
    return contract("prefetch scheduler concurrency is outside safe bounds");
  }
  if (pending_page_maximum == 0 || pending_page_maximum > kMaxPendingPages) {
    return contract("prefetch scheduler pending-page maximum is outside safe bounds");
  }
  // Together with the nonzero pending-page maximum this makes pending_capacity at least 1, so one
  // removal can make room for a demand.
  if (memory_budget_bytes < kPrefetchPageSize) {
    return contract("prefetch scheduler memory must contain at least one page");
  }
  if (policy == nullptr) return internal("prefetch scheduler has no concurrency policy");
  // The constructor is private, so std::make_unique cannot reach it. The budget is rounded down to
  // whole pages: 200,000 bytes become 3 pages, and the remaining 3,392 bytes go unused.
  std::unique_ptr<PrefetchScheduler> scheduler(
      new PrefetchScheduler(std::move(policy), concurrency_maximum, pending_page_maximum,
                            memory_budget_bytes / kPrefetchPageSize));
  // A policy that fails to start does not fail the creation: the scheduler begins with a limit of
  // 1 and one counted policy failure.
  scheduler->apply_policy_answer(call_policy([&] { return scheduler->policy_->start(); }),
                                 /*count_changes=*/false);
  return scheduler;
}

PrefetchScheduler::PrefetchScheduler(std::unique_ptr<storage::ConcurrencyPolicy> policy,
                                     std::uint64_t concurrency_maximum,
                                     std::uint64_t pending_page_maximum, std::uint64_t budget_pages)
    : policy_(std::move(policy)),
      concurrency_maximum_(concurrency_maximum),
      pending_page_maximum_(pending_page_maximum),
      budget_pages_(budget_pages) {}

PrefetchScheduler::~PrefetchScheduler() = default;

// ---------------------------------------------------------------------------
// Counters, limit and small queries

void PrefetchScheduler::add_counter(PrefetchCounter counter, std::uint64_t amount) {
  std::uint64_t& value = counters_[static_cast<std::size_t>(counter)];
  // The builtin stores the wrapped sum even when it reports overflow, so the value has to be
  // overwritten to saturate.
  if (__builtin_add_overflow(value, amount, &value)) value = kMax;
}

// An answer n >= 1 gives min(n, concurrency maximum); an error or 0 gives 1 and
// counts a policy failure. Rises and falls of the limit are counted, except for the
// starting answer, which replaces the placeholder limit rather than changing one.
void PrefetchScheduler::apply_policy_answer(base::Result<std::uint64_t> answer,
                                            bool count_changes) {
  std::uint64_t next = 1;
  if (answer && *answer != 0) {
    next = std::min(*answer, concurrency_maximum_);
  } else {
    bump(PrefetchCounter::PolicyFailures);
  }
  if (count_changes && next > limit_) bump(PrefetchCounter::ConcurrencyIncreases);
  if (count_changes && next < limit_) bump(PrefetchCounter::ConcurrencyDecreases);
  // The limit is at least 1 on both paths, which next_dispatch relies on when it subtracts 1. It
  // may drop below the number of requests already in flight; those are left to finish and new
  // dispatches wait until the count falls under the limit.
  limit_ = next;
}

std::optional<PrefetchViewContext> PrefetchScheduler::view_context() const {
  if (!view_) return std::nullopt;
  return PrefetchViewContext{view_->base_identity, view_->page_identities, view_->residency,
                             view_->pending, view_->hot_page_hints};
}

std::optional<std::uint64_t> PrefetchScheduler::cache_generation() const {
  if (!view_) return std::nullopt;
  return view_->cache_generation;
}

// A page counts against this from admission until it leaves the cache, so memory for its bytes is
// reserved before the fetch starts.
std::uint64_t PrefetchScheduler::pending_capacity() const {
  return std::min(budget_pages_, pending_page_maximum_);
}

std::uint64_t PrefetchScheduler::pending_count() const { return view_ ? view_->pending.size() : 0; }

bool PrefetchScheduler::has_room() const { return pending_count() < pending_capacity(); }

bool PrefetchScheduler::is_resident(std::uint64_t page_index) const {
  if (!view_ || page_index >= view_->page_identities.size()) return false;
  return view_->residency.contains(view_->page_identities[page_index]);
}

// retire clears this index, so an in-flight request of an earlier view does not show up here
// although it is still in requests_.
bool PrefetchScheduler::has_live_request(const PageKey& key) const {
  return requests_by_key_.contains(key);
}

PrefetchSchedulerStatus PrefetchScheduler::status() const {
  PrefetchSchedulerStatus status;
  status.concurrency_limit = limit_;
  status.active_count = active_count_;
  // Counted by a walk over requests_, so the cost grows with the number of live requests.
  status.queued_requests = static_cast<std::uint64_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [](const auto& entry) { return !entry.second.dispatched; }));
  status.pages_held = cache_.size();
  status.bytes_held = prefetch_bytes_held(status.pages_held);
  status.pending_pages = pending_count();
  status.counters = counters_;
  status.closed = closed_;
  return status;
}

// Works on digests rather than page indexes, so pages with equal content count once. With view
// digests A, A, B, C, where A is resident and B is cached, the answer is 2.
std::uint64_t PrefetchScheduler::count_local_or_held() const {
  if (!view_) return 0;
  std::set<values::Digest> held;
  for (const auto& [key, page] : cache_) held.insert(key.page_digest);
  const std::set<values::Digest> distinct(view_->page_identities.begin(),
                                          view_->page_identities.end());
  return static_cast<std::uint64_t>(
      std::count_if(distinct.begin(), distinct.end(), [&](const values::Digest& digest) {
        return view_->residency.contains(digest) || held.contains(digest);
      }));
}

// ---------------------------------------------------------------------------
// Views

base::Result<std::vector<CancelledRequest>> PrefetchScheduler::bind_view(
    values::Digest base_identity, std::vector<values::Digest> page_identities, Residency residency,
    std::vector<std::uint64_t> hot_page_hints) {
  if (closed_) return contract("prefetch scheduler is closed");
  // The hints are checked before anything is retired, so a rejected call keeps the old view. With
  // 5 pages, {1, 3} passes, {3, 3} fails on order and {5} fails on range.
  for (std::size_t i = 0; i < hot_page_hints.size(); ++i) {
    const bool ordered = i == 0 || hot_page_hints[i - 1] < hot_page_hints[i];
    if (!ordered || hot_page_hints[i] >= page_identities.size()) {
      return contract("prefetch hot-page hints must be sorted, unique, and in range");
    }
  }
  // A first bind has no view to retire and passes false, which keeps the policy's starting answer
  // in force instead of resetting it at once.
  RetireResult retired = retire(view_.has_value());
  if (generation_counter_ == kMax) return internal("prefetch cache generation overflowed");
  // The number rises even when the same base identity is bound again, which is how complete
  // recognises a fetch begun under the previous binding although its key is equal.
  ++generation_counter_;
  view_.emplace(View{
      .page_identities = std::move(page_identities),
      .hot_page_hints = std::move(hot_page_hints),
      .base_identity = std::move(base_identity),
      .cache_generation = generation_counter_,
      .residency = std::move(residency),
      .pending = {},
  });
  return std::move(retired.cancelled);
}

base::Result<bool> PrefetchScheduler::offer_residency(const values::Digest& base_identity,
                                                      Residency residency) {
  if (!view_) return contract("prefetch cache generation is not bound");
  // Residency computed for another revision is turned away without an error, since its digests
  // describe a different set of pages.
  if (view_->base_identity != base_identity) return false;
  view_->residency = std::move(residency);
  return true;
}

RetireResult PrefetchScheduler::retire(bool notify) {
  RetireResult result;
  // Queued requests are cancelled; in-flight ones stay and complete as stale.
  std::vector<std::uint64_t> queued;
  // The ids are collected first because cancel erases from requests_, which would invalidate the
  // iterator of this loop.
  for (const auto& [id, request] : requests_) {
    if (!request.dispatched && view_ && request.generation == view_->cache_generation) {
      queued.push_back(id);
    }
  }
  for (std::uint64_t id : queued) cancel(id, result.cancelled);
  // cancel does not count, so it is done here. Requests with a waiting reader are left out of the
  // counter but are still returned to the caller.
  add_counter(PrefetchCounter::CancelledRequests,
              static_cast<std::uint64_t>(std::count_if(
                  result.cancelled.begin(), result.cancelled.end(),
                  [](const CancelledRequest& request) { return !request.demand_waiting; })));

  // What remains here after the cancellations are entries of in-flight requests. Dropping them
  // lets the next view admit a fresh request for an equal key instead of joining one that will
  // complete as stale.
  requests_by_key_.clear();
  result.removed_pages = cache_.size();
  add_counter(PrefetchCounter::DiscardedPages, result.removed_pages);
  cache_.clear();
  // The view goes last because the cancellations above compare against its generation and release
  // its pending indexes.
  view_.reset();

  if (notify) {
    // The new epoch makes complete withhold measurements of earlier requests from the policy that
    // is reset next. With notify false the epoch stays, so requests of the dropped view can still
    // feed the policy.
    if (policy_epoch_ != kMax) ++policy_epoch_;
    apply_policy_answer(call_policy([&] { return policy_->reset(); }));
  }
  return result;
}

RetireResult PrefetchScheduler::close() {
  if (closed_) return {};
  // Set before retiring. From here on submissions, binds and dispatches are refused, while
  // complete still accepts in-flight requests so that the active count can drain.
  closed_ = true;
  return retire(true);
}

// ---------------------------------------------------------------------------
// Requests

base::Result<> PrefetchScheduler::validate_key(const PageKey& key) const {
  if (!view_) return contract("prefetch cache generation is not bound");
  if (key.base_identity != view_->base_identity) {
    return contract("prefetch piece belongs to another revision");
  }
  // The range test has to come first, since the digest lookup indexes the vector directly. Because
  // index and digest must both match the view, one page index belongs to one valid key, which lets
  // the pending set store bare indexes.
  if (key.page_index >= view_->page_identities.size() ||
      view_->page_identities[key.page_index] != key.page_digest) {
    return contract("prefetch piece identity disagrees with the bound manifest");
  }
  return {};
}

// Expects a bound view, a validated key without a live request, and free room; the submit methods
// establish these before calling.
base::Result<std::uint64_t> PrefetchScheduler::admit(const PageKey& key, PrefetchPriority priority,
                                                     std::uint64_t caller_epoch,
                                                     bool demand_waiting) {
  // Ids are not reused: they identify completions and break ties in the queue, so a wrapped id
  // could match an older request.
  if (next_request_id_ == kMax) return internal("prefetch request sequence overflowed");
  const std::uint64_t id = next_request_id_++;
  requests_.emplace(id, Request{
                            .id = id,
                            .generation = generation_counter_,
                            .policy_epoch = policy_epoch_,
                            .caller_epoch = caller_epoch,
                            .key = key,
                            .admission_priority = priority,
                            .queue_priority = priority,
                            .demand_waiting = demand_waiting,
                            .dispatched = false,
                        });
  // The set orders by priority and then by id, so requests of equal priority leave in the order
  // they were admitted.
  dispatch_queue_.emplace(priority, id);
  requests_by_key_.insert_or_assign(key, id);
  view_->pending.insert(key.page_index);
  return id;
}

// A page index stays pending while its key has a live request or a cached page.
void PrefetchScheduler::release_pending_if_free(const PageKey& key) {
  // Callers must first remove the request or cached page they are giving up; while either is still
  // recorded, this returns early and the index keeps occupying capacity.
  if (!view_ || requests_by_key_.contains(key) || cache_.contains(key)) return;
  view_->pending.erase(key.page_index);
}

void PrefetchScheduler::cancel(std::uint64_t request_id, std::vector<CancelledRequest>& out) {
  auto it = requests_.find(request_id);
  // Unknown and in-flight ids are ignored, so a request that was handed out can end only through
  // complete.
  if (it == requests_.end() || it->second.dispatched) return;
  Request request = std::move(it->second);
  requests_.erase(it);
  dispatch_queue_.erase({request.queue_priority, request.id});
  // The index entry is erased only if it still names this request, and before the pending release
  // below, which would otherwise find the key live and keep its index.
  if (auto by_key = requests_by_key_.find(request.key);
      by_key != requests_by_key_.end() && by_key->second == request.id) {
    requests_by_key_.erase(by_key);
  }
  release_pending_if_free(request.key);
  out.push_back(CancelledRequest{request.key, request.id, request.demand_waiting});
}

// The queue entry contains the priority, so the old entry must be erased before the field changes.
// The id stays the same, so a request promoted from background goes ahead of speculative requests
// admitted after it.
void PrefetchScheduler::requeue(Request& request, PrefetchPriority queue_priority) {
  dispatch_queue_.erase({request.queue_priority, request.id});
  request.queue_priority = queue_priority;
  dispatch_queue_.emplace(queue_priority, request.id);
}

base::Result<SpeculativeOutcome> PrefetchScheduler::submit_speculative(const PageKey& key,
                                                                       PrefetchPriority priority,
                                                                       std::uint64_t caller_epoch) {
  if (closed_) return contract("prefetch scheduler is closed");
  if (priority == PrefetchPriority::Demand) {
    return contract("speculative submission cannot use demand priority");
  }
  QV_TRY(validate_key(key));
  if (cache_.contains(key)) return SpeculativeOutcome{SpeculativeOutcomeKind::Cached, 0};

  if (auto by_key = requests_by_key_.find(key); by_key != requests_by_key_.end()) {
    auto it = requests_.find(by_key->second);
    if (it == requests_.end()) return request_absent();
    Request& request = it->second;
    // A smaller value is more urgent. A queued background request (2) asked for again as
    // speculative (1) fails this test and is raised, while the opposite case stays as it is. The
    // first caller's epoch and admission priority are kept either way.
    if (request.dispatched || request.queue_priority <= priority) {
      return SpeculativeOutcome{SpeculativeOutcomeKind::Queued, request.id};
    }
    requeue(request, priority);
    return SpeculativeOutcome{SpeculativeOutcomeKind::Promoted, request.id};
  }

  // Tested after the cache and live-request lookups, because those answers take no new pending
  // slot and remain available at full capacity.
  if (!has_room()) return SpeculativeOutcome{SpeculativeOutcomeKind::Refused, 0};
  QV_ASSIGN_OR_RETURN(std::uint64_t id, admit(key, priority, caller_epoch, false));
  bump(priority == PrefetchPriority::Speculative ? PrefetchCounter::SpeculativeAdmitted
                                                 : PrefetchCounter::BackgroundAdmitted);
  return SpeculativeOutcome{SpeculativeOutcomeKind::New, id};
}

// Evicts the cached page with the largest (admission priority, key): background
// pages before speculative ones.
bool PrefetchScheduler::evict_one_cached_page() {
  if (cache_.empty()) return false;
  auto victim = cache_.begin();
  for (auto it = std::next(cache_.begin()); it != cache_.end(); ++it) {
    // The map is walked in ascending key order, so >= lets a later key win a tie and the largest
    // key of the least urgent priority is chosen.
    if (it->second.admission_priority >= victim->second.admission_priority) victim = it;
  }
  // Copied because erasing the entry destroys the key, and the pending release only works once the
  // entry is gone.
  const PageKey key = victim->first;
  cache_.erase(victim);
  release_pending_if_free(key);
  bump(PrefetchCounter::DiscardedPages);
  return true;
}

base::Result<DemandOutcome> PrefetchScheduler::submit_demand(const PageKey& key) {
  if (closed_) return contract("prefetch scheduler is closed");
  QV_TRY(validate_key(key));

  if (auto cached = cache_.find(key); cached != cache_.end()) {
    // The bytes are moved out to the reader, so the page no longer uses the budget; a later demand
    // for the same key starts a new fetch unless it is cached again.
    base::Bytes page = std::move(cached->second.page);
    cache_.erase(cached);
    release_pending_if_free(key);
    bump(PrefetchCounter::MemoryHits);
    return DemandReady{std::move(page)};
  }

  if (auto by_key = requests_by_key_.find(key); by_key != requests_by_key_.end()) {
    auto it = requests_.find(by_key->second);
    if (it == requests_.end()) return request_absent();
    Request& request = it->second;
    // Set for in-flight requests too: it makes complete hand the result to the reader instead of
    // caching it, and protects a queued request from being given up for room.
    request.demand_waiting = true;
    bool promoted = false;
    if (!request.dispatched && request.queue_priority != PrefetchPriority::Demand) {
      requeue(request, PrefetchPriority::Demand);
      promoted = true;
    }
    bump(PrefetchCounter::DemandJoined);
    return DemandJoined{request.id, promoted};
  }

  // Room for a reader: give up queued speculative work (background first, newest
  // first), then cached pages; a demand is refused only when every pending page is
  // in flight or awaited by a reader. Pending never exceeds the capacity, so one
  // removal makes room; the check comes first so a refusal changes nothing.
  std::vector<CancelledRequest> cancelled;
  while (!has_room()) {
    std::optional<std::uint64_t> victim;
    // Walking backwards meets the least urgent priority and the highest id first. With (1, 4) and
    // (2, 7) queued, request 7 is cancelled and request 4 stays.
    for (auto it = dispatch_queue_.rbegin(); it != dispatch_queue_.rend(); ++it) {
      auto entry = requests_.find(it->second);
      if (entry == requests_.end()) continue;
      const Request& request = entry->second;
      if (!request.dispatched && !request.demand_waiting &&
          request.generation == view_->cache_generation) {
        victim = request.id;
        break;
      }
    }
    if (victim) {
      // The cancelled request goes back to the caller inside DemandAdmitted. Cancelling also frees
      // its pending index, which is what ends the loop.
      cancel(*victim, cancelled);
      bump(PrefetchCounter::CancelledRequests);
    } else if (!evict_one_cached_page()) {
      return DemandNotAdmitted{};
    }
  }
  QV_ASSIGN_OR_RETURN(std::uint64_t id, admit(key, PrefetchPriority::Demand, 0, true));
  bump(PrefetchCounter::DemandAdmitted);
  return DemandAdmitted{std::move(cancelled), id};
}

std::optional<DispatchRecord> PrefetchScheduler::next_dispatch() {
  if (closed_ || active_count_ >= limit_ || dispatch_queue_.empty()) return std::nullopt;
  // Copied by value, because the set entry is erased before the priority and id are last used.
  const auto [priority, id] = *dispatch_queue_.begin();
  // With a limit of 2 or more the last free slot is kept for a blocked reader.
  const std::uint64_t open_slots = std::max<std::uint64_t>(1, limit_ - 1);
  // Looking at the head is enough: demand sorts first, so a head of another priority means that no
  // demand is queued. The entry stays in the queue for a later call.
  if (active_count_ >= open_slots && priority != PrefetchPriority::Demand) return std::nullopt;
  dispatch_queue_.erase(dispatch_queue_.begin());
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.dispatched || it->second.queue_priority != priority) {
    return std::nullopt;
  }
  Request& request = it->second;
  // The request stays in requests_ and in the key index while in flight, so demands can join it
  // and its page stays pending. Each dispatch needs a matching complete to give the slot back.
  request.dispatched = true;
  ++active_count_;
  return DispatchRecord{request.key, request.id, request.caller_epoch, request.admission_priority};
}

base::Result<CompletionRecord> PrefetchScheduler::complete(std::uint64_t request_id,
                                                           FetchResult result,
                                                           std::uint64_t duration_ns) {
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return contract("prefetch completion token is unknown");
  if (!it->second.dispatched) return contract("prefetch request completed before dispatch");

  Request request = std::move(it->second);
  requests_.erase(it);
  if (active_count_ == 0) return internal("prefetch active count underflowed");
  --active_count_;
  // After a rebind an equal key may already belong to a newer request, whose entry must survive
  // the completion of the old one.
  if (auto by_key = requests_by_key_.find(request.key);
      by_key != requests_by_key_.end() && by_key->second == request.id) {
    requests_by_key_.erase(by_key);
  }

  // Runs before the observation is built, so a page of the wrong size reaches the policy as a
  // failure and not as a success.
  result = classify(std::move(result));

  // Requests admitted before the policy's last reset say nothing about its new state.
  if (request.policy_epoch == policy_epoch_) {
    storage::TransferObservation observation;
    // A measured duration of 0 is raised to 1, so the policy does not receive a zero service time.
    observation.duration_ns = std::max<std::uint64_t>(duration_ns, 1);
    // Work still queued at this moment shows that there was more to fetch than the slots allowed.
    observation.saturated = !dispatch_queue_.empty();
    if (result) {
      observation.outcome = storage::TransferOutcome::Succeeded;
    } else if (result.error().kind == ErrorKind::Unavailable) {
      observation.outcome = storage::TransferOutcome::Unavailable;
    } else {
      observation.outcome = storage::TransferOutcome::OtherFailure;
    }
    apply_policy_answer(call_policy([&] { return policy_->observe(observation); }));
  }

  CompletionRecord record{.outcome = CompletionOutcome::Stale,
                          .demand_result = std::nullopt,
                          .error = std::nullopt,
                          .key = request.key,
                          .caller_epoch = request.caller_epoch,
                          .priority = request.admission_priority};

  const bool stale = !view_ || view_->cache_generation != request.generation || closed_;
  if (stale) {
    // Decided by the admission priority, so a prefetch that a reader joined later is counted here,
    // while a request admitted as demand is not.
    if (request.admission_priority != PrefetchPriority::Demand) {
      bump(result ? PrefetchCounter::DiscardedPages : PrefetchCounter::ReadFailures);
    }
    record.outcome = CompletionOutcome::Stale;
    return record;
  }
  // Success and failure both go to the reader, and no read failure is counted here. The pending
  // index is released because the page does not enter the cache.
  if (request.demand_waiting) {
    release_pending_if_free(request.key);
    record.outcome = CompletionOutcome::DemandResult;
    record.demand_result = std::move(result);
    return record;
  }
  if (result) {
    // The pending index is deliberately not released: the cached page goes on using the capacity
    // the request reserved, until it is read, taken, discarded or evicted.
    cache_.insert_or_assign(request.key, CachedPage{std::move(*result), request.caller_epoch,
                                                    request.admission_priority});
    bump(PrefetchCounter::PagesCached);
    record.outcome = CompletionOutcome::Cached;
    return record;
  }
  release_pending_if_free(request.key);
  bump(PrefetchCounter::ReadFailures);
  record.outcome = CompletionOutcome::Failed;
  record.error = std::move(result).error();
  return record;
}

// Unlike retire, this keeps the view, the cached pages and the requests that readers wait for. The
// ids are gathered first because cancel erases from the map being walked.
std::vector<CancelledRequest> PrefetchScheduler::give_up_requests() {
  std::vector<CancelledRequest> cancelled;
  if (!view_) return cancelled;
  std::vector<std::uint64_t> ids;
  for (const auto& [id, request] : requests_) {
    if (!request.dispatched && !request.demand_waiting &&
        request.generation == view_->cache_generation) {
      ids.push_back(id);
    }
  }
  for (std::uint64_t id : ids) cancel(id, cancelled);
  return cancelled;
}

// ---------------------------------------------------------------------------
// Page cache

bool PrefetchScheduler::discard_cached(const PageKey& key) {
  if (cache_.erase(key) == 0) return false;
  release_pending_if_free(key);
  bump(PrefetchCounter::DiscardedPages);
  return true;
}

std::vector<TakenPage> PrefetchScheduler::take_cached_for(PrefetchPriority priority,
                                                          std::uint64_t caller_epoch) {
  std::vector<TakenPage> taken;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.admission_priority == priority && it->second.caller_epoch == caller_epoch) {
      // The key is copied before the erase, and the pending index is released after it, since
      // release_pending_if_free keeps the index of a key that is still cached.
      PageKey key = it->first;
      taken.push_back(TakenPage{key, std::move(it->second.page)});
      it = cache_.erase(it);
      release_pending_if_free(key);
    } else {
      ++it;
    }
  }
  return taken;
}

std::uint64_t PrefetchScheduler::discard_cached_for(PrefetchPriority priority,
                                                    std::uint64_t caller_epoch) {
  // The taken pages live in a temporary that is destroyed at the end of this statement, which
  // frees their bytes; only the number is kept for the counter.
  const std::uint64_t removed = take_cached_for(priority, caller_epoch).size();
  add_counter(PrefetchCounter::DiscardedPages, removed);
  return removed;
}

}  // namespace quorvel::prefetch
