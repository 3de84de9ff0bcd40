/*
 * Drives a sync operation's phase under its lock: a begin step checks the request's identifier and
 * the phase and sets an active flag, the caller works unlocked, and the matching finish step
 * clears the flag and moves the phase on only if the work succeeded. A failed step can therefore
 * be begun again. A successful exchange stores its outcome both in the phase and in
 * exchange_outcome_, and begin_completion compares the two. Tokens are only kept here; release
 * hands them to the caller, who unregisters them.
 */
#include "exchange_abi/sync_operation.h"

#include <limits>
#include <string>
#include <utility>

#include "exchange_abi/contract_error.h"

namespace quorvel::exchange_abi {
namespace {

std::atomic<std::uint64_t>& id_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

bool same_published(const branch::Published& a, const branch::Published& b) {
  return a.identifier == b.identifier && a.base == b.base && a.revision == b.revision &&
         a.transaction_ids == b.transaction_ids && a.epoch == b.epoch;
}

// Whether a successful exchange result fits the request: an empty operation gets
// no outcome, a prepared one an outcome of its own identifier and base.
base::Result<> check_exchange_outcome(const PreparedRef& prepared, const OutcomeRef& outcome) {
  if (!prepared) {
    if (outcome) return contract("empty sync operation requires an empty outcome");
    return {};
  }
  if (!outcome) return contract("prepared sync operation requires a synchronization outcome");
  // The generic visitor reads identifier and base from whichever alternative is held, so every
  // alternative of PublicationOutcome must have both members.
  const bool own = std::visit(
      [&](const auto& variant) {
        return variant.identifier == prepared->identifier() && variant.base == prepared->base();
      },
      *outcome);
  if (!own) {
    return contract("sync outcome belongs to another operation");
  }
  return {};
}

}  // namespace

bool same_sync_outcome(const OutcomeRef& a, const OutcomeRef& b) {
  // Reached with at least one side null: two nulls give true, a null and an outcome give false.
  // Below this line both can be dereferenced.
  if (!a || !b) return !a && !b;
  // Equal indexes are what let the std::get calls below succeed; on a mismatch they would throw.
  if (a->index() != b->index()) return false;
  if (const auto* published = std::get_if<branch::Published>(a.get())) {
    return same_published(*published, std::get<branch::Published>(*b));
  }
  return std::get<branch::NotPublished>(*a) == std::get<branch::NotPublished>(*b);
}

// Each caller gets the value it swapped out. If two threads both load 5, one stores 6 and returns
// 5; the other's swap fails, reloads 6 and returns 6. Relaxed order is enough because the counter
// publishes no other data.
base::Result<std::uint64_t> next_sync_operation_id() {
  std::atomic<std::uint64_t>& counter = id_counter();
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  do {
    // Tested again after each failed swap, since that reloads current. A plain fetch_add would
    // wrap to 0 and repeat identifiers; here 2^64 - 2 is the last one drawn.
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      return base::fail(base::ErrorKind::InternalFailure, "sync-operation identifier space is exhausted");
    }
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current;
}

std::uint64_t sync_operation_id_counter_for_testing() { return id_counter().load(); }
void set_sync_operation_id_counter_for_testing(std::uint64_t next) { id_counter().store(next); }

// Reads released_ only once the lock is held, and returns the guard so that the calling method
// stays locked until it returns.
base::Result<base::PoisonGuard> SyncOperation::lock_live() const {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, mutex_.lock());
  if (released_) return contract("sync-operation handle is released");
  return guard;
}

base::Result<> SyncOperation::bind_registration(std::uint64_t session, std::uint64_t prepared_sync_token) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_live());
  session_ = session;
  prepared_sync_token_ = prepared_sync_token;
  return {};
}

// Takes the lock without the released check, so a released operation still names its session and
// is refused by the step that follows.
base::Result<std::uint64_t> SyncOperation::session() const {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, mutex_.lock());
  return session_;
}

base::Result<ExchangeWork> SyncOperation::begin_exchange(const SyncRequest& request) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_live());
  if (request.operation_id != request_.operation_id) return contract("sync request belongs to another operation");
  // The pointer refers into phase_, so setting the flag through it changes the operation itself.
  if (auto* awaiting = std::get_if<AwaitingExchange>(&phase_)) {
    if (awaiting->exchange_active) return contract("sync operation already has an active exchange");
    awaiting->exchange_active = true;
    return ExchangeWork{request.prepared, request.operation_id};
  }
  if (std::holds_alternative<Exchanged>(phase_)) return contract("sync operation already has an exchange outcome");
  return contract("sync operation already is complete");
}

base::Result<> SyncOperation::finish_exchange(const ExchangeWork& work, base::Result<OutcomeRef> result,
                                              std::uint64_t outcome_token) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_live());
  if (work.operation_id != request_.operation_id) {
    return contract("exchange work belongs to another sync operation");
  }
  auto* awaiting = std::get_if<AwaitingExchange>(&phase_);
  if (awaiting == nullptr) return contract("sync operation is not awaiting an exchange");
  if (!awaiting->exchange_active) return contract("sync operation has no active exchange");
  // Cleared before the result is examined, so both a failed exchange and an outcome that does not
  // fit leave the operation ready for another begin_exchange.
  awaiting->exchange_active = false;
  if (!result) return base::fail(std::move(result).error());
  QV_TRY(check_exchange_outcome(work.prepared, *result));
  // Copied before the move below, which would leave *result null. Outcome and token are stored
  // only past the checks; on an earlier return the caller still has to unregister the token.
  exchange_outcome_ = *result;
  outcome_token_ = outcome_token;
  phase_ = Exchanged{std::move(*result), false};
  return {};
}

base::Result<CompletionStart> SyncOperation::begin_completion(const SyncRequest& request) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_live());
  if (request.operation_id != request_.operation_id) return contract("sync request belongs to another operation");
  if (auto* exchanged = std::get_if<Exchanged>(&phase_)) {
    if (exchanged->completion_active) return contract("sync operation already has an active completion");
    if (!same_sync_outcome(exchange_outcome_, exchanged->outcome)) {
      return contract("sync operation has a different pending outcome");
    }
    exchanged->completion_active = true;
    return CompletionWork{exchanged->outcome, request.operation_id};
  }
  // A repeated completion gets the stored outcome and token back without new work, so the session
  // is not applied to twice.
  if (const auto* complete = std::get_if<Complete>(&phase_)) {
    if (!same_sync_outcome(exchange_outcome_, complete->outcome)) {
      return contract("sync operation was completed with a different outcome");
    }
    return AlreadyComplete{complete->outcome, outcome_token_};
  }
  return contract("sync operation has no completed exchange");
}

base::Result<> SyncOperation::finish_completion(const CompletionWork& work, base::Result<> applied) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_live());
  if (work.operation_id != request_.operation_id) {
    return contract("completion work belongs to another sync operation");
  }
  auto* exchanged = std::get_if<Exchanged>(&phase_);
  if (exchanged == nullptr) return contract("sync operation is not awaiting completion");
  if (!exchanged->completion_active) return contract("sync operation has no active completion");
  // As in finish_exchange, cleared first: a failed apply keeps the exchanged outcome, and
  // completion can be retried without a new exchange.
  exchanged->completion_active = false;
  if (!applied) return base::fail(std::move(applied).error());
  // The new Complete takes its own reference to the outcome before the assignment destroys the
  // Exchanged that the pointer refers to.
  phase_ = Complete{exchanged->outcome};
  return {};
}

base::Result<SyncOperationView> SyncOperation::view() const {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_live());
  SyncOperationView view;
  view.prepared_sync_token = prepared_sync_token_;
  view.outcome_token = outcome_token_;
  // While awaiting an exchange the view keeps its defaults. A null outcome alone is ambiguous, as
  // an empty operation has none after its exchange either; the phase tells them apart.
  if (const auto* exchanged = std::get_if<Exchanged>(&phase_)) {
    view.phase = SyncPhase::exchanged;
    view.outcome = exchanged->outcome;
  } else if (const auto* complete = std::get_if<Complete>(&phase_)) {
    view.phase = SyncPhase::complete;
    view.outcome = complete->outcome;
  }
  return view;
}

base::Result<ReleasedTokens> SyncOperation::release() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_live());
  const auto* awaiting = std::get_if<AwaitingExchange>(&phase_);
  const auto* exchanged = std::get_if<Exchanged>(&phase_);
  // Refusing here means that a step already begun still finds the operation live when it finishes.
  if ((awaiting != nullptr && awaiting->exchange_active) || (exchanged != nullptr && exchanged->completion_active)) {
    return contract("sync operation has active work");
  }
  released_ = true;
  // Zeroes the stored tokens as it returns them; with released_ set, a second release fails in
  // lock_live, so they are handed out once.
  return ReleasedTokens{std::exchange(prepared_sync_token_, 0), std::exchange(outcome_token_, 0)};
}

runtime_abi::HandleRegistry<SyncOperationRef>& sync_operation_registry() {
  // Allocated on first use and never deleted, so the registry outlives static destruction at
  // process exit.
  static auto* registry = new runtime_abi::HandleRegistry<SyncOperationRef>(runtime_abi::kSyncOperationRegistry);
  return *registry;
}

}  // namespace quorvel::exchange_abi
