// PrefetchScheduler is the in-memory bookkeeping under a sparse session's prefetch
// runtime. It knows the bound cache view (the pinned base revision, its page
// digests, the local residency and the pages pending), admits page requests at three
// priorities, orders them for dispatch within a concurrency limit that its
// ConcurrencyPolicy adapts from observed service times, keeps the last free slot
// for a blocked reader, holds fetched pages in a page cache bounded by a memory
// budget and a pending-page maximum, gives up speculative work when a blocked
// reader needs room, and keeps the sixteen counters of the prefetch status.
//
// Ownership and threads: owned by the prefetch runtime and called only with the
// prefetch coordination lock held, so from one thread at a time. It performs no I/O
// and never blocks; its concurrency policy runs synchronously inside its calls.
// Page bytes enter only through completions and leave through demand hits, takes,
// discards and retires.
//
// Invariants: a key has at most one live request; a key with a live request is not
// in the page cache; the pending set of the bound view holds exactly the page
// indexes of its live requests and cached pages; the bound view's cache generation
// equals the generation counter. Errors leave the scheduler unchanged except where
// a method says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "prefetch/prefetch_types.h"
#include "storage/concurrency_policy.h"

namespace quorvel::prefetch {

// The counters of the prefetch status, in status order. The scheduler bumps some of
// them itself; the runtime bumps the rest through add_counter.
enum class PrefetchCounter : std::uint8_t {
  DemandAdmitted = 0,
  DemandJoined,
  MemoryHits,
  SpeculativeAdmitted,
  BackgroundAdmitted,
  CancelledRequests,
  PagesCached,
  DiscardedPages,
  ReadFailures,
  InstalledPages,
  AlreadyResidentPages,
  InstallationsStarted,
  InstallationFailures,
  PolicyFailures,
  ConcurrencyIncreases,
  ConcurrencyDecreases,
};
inline constexpr std::size_t kPrefetchCounterCount = 16;
using PrefetchCounters = std::array<std::uint64_t, kPrefetchCounterCount>;

// The status snapshot, in report order.
struct PrefetchSchedulerStatus {
  std::uint64_t concurrency_limit = 0;
  std::uint64_t active_count = 0;
  std::uint64_t queued_requests = 0;  // not yet dispatched, all generations
  std::uint64_t pages_held = 0;
  std::uint64_t bytes_held = 0;  // pages held x 65,536, saturating
  std::uint64_t pending_pages = 0;
  PrefetchCounters counters{};
  bool closed = false;
  bool operator==(const PrefetchSchedulerStatus&) const = default;
};

// Pages held x 65,536, or 2^64 - 1 when that no longer fits (above 2^48 - 1 pages).
std::uint64_t prefetch_bytes_held(std::uint64_t pages_held);

// A queued request that was cancelled, as the runtime needs to forget it.
struct CancelledRequest {
  PageKey key;
  std::uint64_t request_id = 0;
  bool demand_waiting = false;
  bool operator==(const CancelledRequest&) const = default;
};

// What a speculative or background submission did.
enum class SpeculativeOutcomeKind : std::uint8_t {
  New,       // admitted as a new request
  Queued,    // a live request for the key already exists
  Promoted,  // a queued background request was raised to speculative priority
  Cached,    // the page is already in the page cache
  Refused,   // no room; nothing is evicted for speculative work
};
struct SpeculativeOutcome {
  SpeculativeOutcomeKind kind = SpeculativeOutcomeKind::Refused;
  std::uint64_t request_id = 0;  // New, Queued and Promoted only
  bool operator==(const SpeculativeOutcome&) const = default;
};

// The answers to a demand submission.
struct DemandReady {  // the page was cached; it is removed from the cache
  base::Bytes page;
};
struct DemandJoined {  // the demand waits for the live request of the key
  std::uint64_t request_id = 0;
  bool promoted = false;  // the request was queued and moved to demand priority
};
struct DemandAdmitted {  // a new demand request, after making room
  std::vector<CancelledRequest> cancelled;
  std::uint64_t request_id = 0;
};
struct DemandNotAdmitted {};  // every pending page is in flight or awaited by a reader
using DemandOutcome = std::variant<DemandReady, DemandJoined, DemandAdmitted, DemandNotAdmitted>;

// A request handed out for fetching.
struct DispatchRecord {
  PageKey key;
  std::uint64_t request_id = 0;
  std::uint64_t caller_epoch = 0;
  PrefetchPriority priority = PrefetchPriority::Demand;  // admission priority
  bool operator==(const DispatchRecord&) const = default;
};

// The bytes of one fetched page, or why the fetch failed.
using FetchResult = base::Result<base::Bytes>;

enum class CompletionOutcome : std::uint8_t {
  DemandResult = 0,  // a reader waits: the result is handed over, not cached
  Cached = 1,        // the page went into the page cache
  Stale = 2,         // the request belongs to an older view or a closed scheduler
  Failed = 3,        // a fetch nobody waits for failed
};
struct CompletionRecord {
  CompletionOutcome outcome = CompletionOutcome::Stale;
  std::optional<FetchResult> demand_result;  // DemandResult only
  std::optional<base::RuntimeError> error;   // Failed only
  PageKey key;
  std::uint64_t caller_epoch = 0;
  PrefetchPriority priority = PrefetchPriority::Demand;  // admission priority
};

struct RetireResult {
  std::vector<CancelledRequest> cancelled;
  std::uint64_t removed_pages = 0;
};

// A cached page taken out of the cache together with its key.
struct TakenPage {
  PageKey key;
  base::Bytes page;
};

class PrefetchScheduler {
 public:
  // Checks, in this order (contract_violation): concurrency maximum 1..=256 "prefetch
  // scheduler concurrency is outside safe bounds"; pending-page maximum 1..=65,536
  // "prefetch scheduler pending-page maximum is outside safe bounds"; memory budget
  // of at least one page "prefetch scheduler memory must contain at least one page".
  // Then asks the policy for its starting limit. The policy is dropped on failure.
  static base::Result<std::unique_ptr<PrefetchScheduler>> create(
      std::unique_ptr<storage::ConcurrencyPolicy> policy, std::uint64_t concurrency_maximum,
      std::uint64_t pending_page_maximum, std::uint64_t memory_budget_bytes);

  PrefetchScheduler(const PrefetchScheduler&) = delete;
  PrefetchScheduler& operator=(const PrefetchScheduler&) = delete;
  ~PrefetchScheduler();

  // Retires the current view (resetting the policy when one was bound) and binds a
  // new one with a fresh cache generation. Returns the requests the retire
  // cancelled. Hints must be strictly increasing and below the page count; a bad
  // hint changes nothing. At the last generation the old view is retired and the
  // call fails with "prefetch cache generation overflowed", leaving no view.
  base::Result<std::vector<CancelledRequest>> bind_view(values::Digest base_identity,
                                                        std::vector<values::Digest> page_identities,
                                                        Residency residency,
                                                        std::vector<std::uint64_t> hot_page_hints);

  // Replaces the bound view's residency when the identity is the view's: true; false
  // for another identity. No view: "prefetch cache generation is not bound".
  base::Result<bool> offer_residency(const values::Digest& base_identity, Residency residency);

  // A speculative (priority 1) or background (priority 2) request for a key of the
  // bound view. Never evicts anything.
  base::Result<SpeculativeOutcome> submit_speculative(const PageKey& key, PrefetchPriority priority,
                                                      std::uint64_t caller_epoch);

  // A reader needs the page: answered from the cache, joined to the live request,
  // or admitted after giving up queued speculative work or cached pages for room.
  base::Result<DemandOutcome> submit_demand(const PageKey& key);

  // The next request to fetch, if the limit and the reserved demand slot allow one.
  std::optional<DispatchRecord> next_dispatch();

  // Records the end of a dispatched request and feeds the policy.
  base::Result<CompletionRecord> complete(std::uint64_t request_id, FetchResult result,
                                          std::uint64_t duration_ns);

  // Cancels every queued request of the current generation that no reader waits
  // for and returns them; the caller counts them.
  std::vector<CancelledRequest> give_up_requests();

  // Removes a cached page; true when one was there.
  bool discard_cached(const PageKey& key);
  // Removes the cached pages fetched at this priority and caller epoch; their number.
  std::uint64_t discard_cached_for(PrefetchPriority priority, std::uint64_t caller_epoch);
  // As discard_cached_for, but the pages are handed out and not counted.
  std::vector<TakenPage> take_cached_for(PrefetchPriority priority, std::uint64_t caller_epoch);

  // Distinct page digests of the view that are resident or held in the cache.
  std::uint64_t count_local_or_held() const;

  // Cancels the queued requests, clears the cache and the pending set and drops the
  // view; with notify, also resets the policy under a new policy epoch. In-flight
  // requests stay and complete as stale.
  RetireResult retire(bool notify);

  // Marks the scheduler closed for good and retires with notify. A second close
  // does nothing and returns an empty result.
  RetireResult close();

  PrefetchSchedulerStatus status() const;

  // Adds to a counter, saturating at 2^64 - 1 (for the runtime's own counters).
  void add_counter(PrefetchCounter counter, std::uint64_t amount);

  // Read-only facts for the runtime and the policies.
  bool closed() const { return closed_; }
  bool has_view() const { return view_.has_value(); }
  std::optional<PrefetchViewContext> view_context() const;
  // The bound view's cache generation; absent without a view.
  std::optional<std::uint64_t> cache_generation() const;
  std::uint64_t concurrency_limit() const { return limit_; }
  std::uint64_t budget_pages() const { return budget_pages_; }
  std::uint64_t pending_page_maximum() const { return pending_page_maximum_; }
  // min(budget pages, pending-page maximum): how many pages may be pending at once.
  std::uint64_t pending_capacity() const;
  std::uint64_t pending_count() const;  // 0 without a view
  std::uint64_t pages_held() const { return cache_.size(); }
  // The page at this index of the bound view is resident with the view's digest.
  bool is_resident(std::uint64_t page_index) const;
  // A queued or in-flight request of the bound view exists for the key.
  bool has_live_request(const PageKey& key) const;
  std::uint64_t policy_epoch() const { return policy_epoch_; }

 private:
  // Tests reach the request and generation sequences through this to check their
  // refusal at the maximum without issuing 2^64 requests.
  friend struct PrefetchSchedulerTestAccess;

  // The bound cache view.
  struct View {
    std::vector<values::Digest> page_identities;
    std::vector<std::uint64_t> hot_page_hints;
    values::Digest base_identity;
    std::uint64_t cache_generation = 0;
    Residency residency;
    std::set<std::uint64_t> pending;
  };
  // A queued or in-flight request.
  struct Request {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    std::uint64_t policy_epoch = 0;
    std::uint64_t caller_epoch = 0;
    PageKey key;
    PrefetchPriority admission_priority = PrefetchPriority::Demand;
    PrefetchPriority queue_priority = PrefetchPriority::Demand;  // lowered by promotion
    bool demand_waiting = false;
    bool dispatched = false;
  };
  struct CachedPage {
    base::Bytes page;  // exactly one page
    std::uint64_t caller_epoch = 0;
    PrefetchPriority admission_priority = PrefetchPriority::Demand;
  };

  PrefetchScheduler(std::unique_ptr<storage::ConcurrencyPolicy> policy,
                    std::uint64_t concurrency_maximum, std::uint64_t pending_page_maximum,
                    std::uint64_t budget_pages);

  base::Result<> validate_key(const PageKey& key) const;
  bool has_room() const;
  base::Result<std::uint64_t> admit(const PageKey& key, PrefetchPriority priority,
                                    std::uint64_t caller_epoch, bool demand_waiting);
  void cancel(std::uint64_t request_id, std::vector<CancelledRequest>& out);
  void release_pending_if_free(const PageKey& key);
  bool evict_one_cached_page();
  void requeue(Request& request, PrefetchPriority queue_priority);
  void apply_policy_answer(base::Result<std::uint64_t> answer, bool count_changes = true);
  void bump(PrefetchCounter counter) { add_counter(counter, 1); }

  std::optional<View> view_;
  std::unique_ptr<storage::ConcurrencyPolicy> policy_;
  const std::uint64_t concurrency_maximum_;
  const std::uint64_t pending_page_maximum_;
  const std::uint64_t budget_pages_;
  std::uint64_t limit_ = 1;
  std::uint64_t active_count_ = 0;
  std::uint64_t next_request_id_ = 0;
  std::uint64_t policy_epoch_ = 0;
  std::uint64_t generation_counter_ = 0;
  std::map<std::uint64_t, Request> requests_;
  std::map<PageKey, std::uint64_t> requests_by_key_;
  std::set<std::pair<PrefetchPriority, std::uint64_t>> dispatch_queue_;
  std::map<PageKey, CachedPage> cache_;
  PrefetchCounters counters_{};
  bool closed_ = false;
};

}  // namespace quorvel::prefetch
