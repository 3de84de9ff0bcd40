// A SyncOperation is one synchronisation of one session with one exchange, split
// into steps that a host drives one call at a time: the session's start-sync export
// freezes what it will publish and creates the operation; the exchange step
// publishes it (or, with nothing frozen, checks the remote); the completion applies
// the outcome to the session; release removes the handle and gives back its tokens.
//
// The object is a state machine under one lifecycle lock:
//   awaiting exchange (exchange flag clear) --begin exchange--> flag set
//   awaiting exchange (flag set) --finish exchange, error--> flag clear
//   awaiting exchange (flag set) --finish exchange, success--> exchanged
//   exchanged (completion flag clear) --begin completion--> flag set
//   exchanged (flag set) --finish completion, error--> flag clear
//   exchanged (flag set) --finish completion, success--> complete
//   complete --begin completion with the same outcome--> complete (reported again)
//   any phase with no step running --release--> released
// Every step method takes the lock for its own state change only; the long work
// between a begin and its finish (the exchange with the bucket, the apply on the
// session) runs without it, so poll and release stay answerable. The flags keep a
// second caller out of a step in progress (refused, never blocked), and every work
// item carries the operation identifier, so a finish refuses work that is not its
// own and an outcome can only ever be applied to the session it was produced for.
//
// Ownership: the sync-operation registry holds one shared reference per handle;
// each export holds another for its call. Threads: any. Lock order: the operation
// lock is a leaf, held only inside the step methods below; no registry lock, no
// exchange lifecycle lock and no session engine lifecycle lock is taken under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/mutex.h"
#include "base/result.h"
#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "runtime_abi/registries.h"

namespace quorvel::exchange_abi {

// An exchange outcome as the operation keeps it; null means none (an empty sync
// operation checks the remote and publishes nothing).
using OutcomeRef = std::shared_ptr<const branch::PublicationOutcome>;
using PreparedRef = std::shared_ptr<const branch::PreparedSync>;

// Two outcomes are equal when both are absent, or both are the same variant with
// equal members: Published compares identifier, base, revision, transaction IDs and
// epoch (not the plan); NotPublished compares every member.
bool same_sync_outcome(const OutcomeRef& a, const OutcomeRef& b);

// Draws the next sync-operation identifier from its own process-wide counter
// (starting at 1, advanced by compare-and-swap, separate from the handle counter).
// When the counter holds 2^64 - 1 it fails with internal_failure "sync-operation
// identifier space is exhausted" and stays put.
base::Result<std::uint64_t> next_sync_operation_id();
std::uint64_t sync_operation_id_counter_for_testing();
void set_sync_operation_id_counter_for_testing(std::uint64_t next);

// What the operation was started with: the prepared sync (null for an empty sync
// operation) and the identifier it was made for.
struct SyncRequest {
  PreparedRef prepared;
  std::uint64_t operation_id = 0;
};

// The work one exchange step runs without the lock.
struct ExchangeWork {
  PreparedRef prepared;
  std::uint64_t operation_id = 0;
};

// The work one completion runs without the lock.
struct CompletionWork {
  OutcomeRef outcome;
  std::uint64_t operation_id = 0;
};

// Begin completion either hands out work or reports that the operation is already
// complete with this outcome (completion is idempotent).
struct AlreadyComplete {
  OutcomeRef outcome;
  std::uint64_t outcome_token = 0;
};
using CompletionStart = std::variant<CompletionWork, AlreadyComplete>;

enum class SyncPhase : std::uint8_t { awaiting_exchange = 1, exchanged = 2, complete = 3 };

// What poll and the outcome writers read.
struct SyncOperationView {
  SyncPhase phase = SyncPhase::awaiting_exchange;
  OutcomeRef outcome;  // of the exchanged or complete phase
  std::uint64_t prepared_sync_token = 0;
  std::uint64_t outcome_token = 0;
};

// The tokens a release took out of the operation, for the caller to give back.
struct ReleasedTokens {
  std::uint64_t prepared_sync_token = 0;
  std::uint64_t outcome_token = 0;
};

namespace detail {
// The phases with their payloads.
struct AwaitingExchange {
  bool exchange_active = false;
};
struct Exchanged {
  OutcomeRef outcome;
  bool completion_active = false;
};
struct Complete {
  OutcomeRef outcome;
};
}  // namespace detail

class SyncOperation {
 public:
  SyncOperation(std::uint64_t operation_id, PreparedRef prepared)
      : request_{std::move(prepared), operation_id} {}
  SyncOperation(const SyncOperation&) = delete;
  SyncOperation& operator=(const SyncOperation&) = delete;

  // Immutable after construction; any thread may read them without the lock.
  const SyncRequest& request() const { return request_; }
  std::uint64_t operation_id() const { return request_.operation_id; }

  // Records the session that started the operation and the token under which its
  // prepared sync is registered (0 for none), before the handle is published.
  base::Result<> bind_registration(std::uint64_t session, std::uint64_t prepared_sync_token);
  // The session handle (0 before bind_registration).
  base::Result<std::uint64_t> session() const;

  // Each refuses a released operation ("sync-operation handle is released") and a
  // poisoned lock ("sync-operation lifecycle lock is poisoned"), then runs the
  // state machine of the file comment with the refusals documented in the .cpp.
  base::Result<ExchangeWork> begin_exchange(const SyncRequest& request);
  // Stores the outcome and its token on success. A failed exchange result is
  // handed back unchanged and leaves the operation awaiting an exchange.
  base::Result<> finish_exchange(const ExchangeWork& work, base::Result<OutcomeRef> result,
                                 std::uint64_t outcome_token);
  base::Result<CompletionStart> begin_completion(const SyncRequest& request);
  base::Result<> finish_completion(const CompletionWork& work, base::Result<> applied);
  base::Result<SyncOperationView> view() const;
  // Refuses while a step runs: contract_violation "sync operation has active work".
  base::Result<ReleasedTokens> release();

 private:
  using AwaitingExchange = detail::AwaitingExchange;
  using Exchanged = detail::Exchanged;
  using Complete = detail::Complete;
  using Phase = std::variant<AwaitingExchange, Exchanged, Complete>;

  base::Result<base::PoisonGuard> lock_live() const;

  const SyncRequest request_;
  mutable base::PoisonableMutex mutex_{"sync-operation lifecycle"};
  // Guarded by mutex_:
  Phase phase_;
  OutcomeRef exchange_outcome_;  // what the exchange step stored
  std::uint64_t prepared_sync_token_ = 0;
  std::uint64_t outcome_token_ = 0;
  std::uint64_t session_ = 0;
  bool released_ = false;
};

using SyncOperationRef = std::shared_ptr<SyncOperation>;

// The process-wide sync-operation registry (handles from the Runtime ABI counter).
runtime_abi::HandleRegistry<SyncOperationRef>& sync_operation_registry();

}  // namespace quorvel::exchange_abi
