#include "application_abi/transaction_exports_state.h"

#include <string>
#include <utility>

#include "application_abi/error_record.h"
#include "application_abi/registries.h"
#include "sdk/connection_ops.h"

namespace quorvel::application_abi {
namespace {

constexpr std::string_view kBeginNewTransaction = "Begin a new transaction and retry.";
constexpr std::string_view kLiveTransactionHandle = "Pass a live transaction handle.";
constexpr std::string_view kInsteadOfCommitting = "Begin a new transaction instead of committing this one.";
constexpr std::string_view kInsteadOfRollingBack = "Begin a new transaction instead of rolling back this one.";
constexpr std::string_view kAnalyticalAfterTransaction =
    "Commit or roll back the transaction, then run the analytical query.";

// The end of a COMMIT or ROLLBACK, given the statement's result and the state
// query made after it.
sdk::SdkResult<void> settle_end(TransactionFields& transaction, const LockedOwner& owner, sdk::SdkResult<void> ended,
                                const sdk::SdkResult<bool>& open_after, TransactionState success_state) {
  const bool still_open = open_after.has_value() && *open_after;
  if (ended) {
    if (still_open) {
      return std::unexpected(internal_failure("SQLite transaction remained active after a successful end"));
    }
    // A failed state query after a successful end: the statement's success holds.
    end_transaction(transaction, owner, success_state);
    return {};
  }
  if (open_after.has_value() && !*open_after) end_transaction(transaction, owner, TransactionState::Ended);
  return ended;
}

// Rollback steps of an active Transaction, shared by rollback and release.
sdk::SdkResult<void> roll_back_active(TransactionFields& transaction, std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(const LockedOwner owner, lock_owner(transaction, handle));
  QV_ASSIGN_OR_RETURN(const bool open, owner.transaction_state());
  if (!open) {
    // SQLite ended it already: nothing to roll back.
    end_transaction(transaction, owner, TransactionState::Ended);
    return {};
  }
  sdk::SdkResult<void> rolled_back = owner.rollback();
  const sdk::SdkResult<bool> open_after = owner.transaction_state();
  return settle_end(transaction, owner, std::move(rolled_back), open_after, TransactionState::RolledBack);
}

}  // namespace

sdk::SdkError transaction_finished_error() {
  return invalid_state("transaction is already finished or released", kBeginNewTransaction);
}

sdk::SdkError transaction_ended_by_sqlite_error() {
  return invalid_state("SQLite has ended the transaction", kBeginNewTransaction);
}

sdk::SdkError analytical_query_in_transaction_error() {
  return invalid_state("analytical queries cannot run inside a transaction", kAnalyticalAfterTransaction);
}

sdk::SdkError transaction_released_for_inspection_error() {
  return invalid_argument("transaction is released", kLiveTransactionHandle);
}

sdk::SdkError transaction_released_error() { return released_error(TransactionFields::kKind); }

sdk::SdkResult<LockedOwner> lock_owner(const TransactionFields& transaction, std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(LockedOwner owner, LockedOwner::lock(transaction.owner));
  QV_TRY(owner.check_owns(handle));
  return owner;
}

void end_transaction(TransactionFields& transaction, const LockedOwner& owner, TransactionState state) {
  transaction.state = state;
  owner.slot().clear();
}

sdk::SdkResult<void> precheck_open(TransactionFields& transaction, const LockedOwner& owner) {
  QV_ASSIGN_OR_RETURN(const bool open, owner.transaction_state());
  if (open) return {};
  end_transaction(transaction, owner, TransactionState::Ended);
  return std::unexpected(transaction_ended_by_sqlite_error());
}

void recheck_open(TransactionFields& transaction, const LockedOwner& owner) {
  const sdk::SdkResult<bool> open = owner.transaction_state();
  if (open.has_value() && !*open) end_transaction(transaction, owner, TransactionState::Ended);
}

sdk::SdkResult<bool> check_open(TransactionFields& transaction, std::uint64_t handle) {
  if (transaction.released) return std::unexpected(transaction_released_for_inspection_error());
  if (transaction.state != TransactionState::Active) return false;
  QV_ASSIGN_OR_RETURN(const LockedOwner owner, lock_owner(transaction, handle));
  QV_ASSIGN_OR_RETURN(const bool open, owner.transaction_state());
  if (!open) end_transaction(transaction, owner, TransactionState::Ended);
  return open;
}

sdk::SdkResult<void> commit_transaction(TransactionFields& transaction, std::uint64_t handle) {
  if (transaction.released) return std::unexpected(transaction_released_error());
  switch (transaction.state) {
    case TransactionState::Committed:
      return {};  // a second commit succeeds without work
    case TransactionState::RolledBack:
    case TransactionState::Ended:
      return std::unexpected(
          invalid_state("transaction has already ended without a successful commit", kInsteadOfCommitting));
    case TransactionState::Active:
      break;
  }
  QV_ASSIGN_OR_RETURN(const LockedOwner owner, lock_owner(transaction, handle));
  QV_TRY(precheck_open(transaction, owner));
  sdk::SdkResult<void> committed = owner.commit();
  const sdk::SdkResult<bool> open_after = owner.transaction_state();
  if (!committed && sdk::says_transaction_committed(committed.error()) && !(open_after && *open_after)) {
    // The COMMIT ran and only its answer was lost: the Transaction is committed as
    // after a success (a second commit succeeds without work, a rollback is
    // refused), and the error tells the caller so.
    end_transaction(transaction, owner, TransactionState::Committed);
    return committed;
  }
  return settle_end(transaction, owner, std::move(committed), open_after, TransactionState::Committed);
}

sdk::SdkResult<void> rollback_transaction(TransactionFields& transaction, std::uint64_t handle) {
  if (transaction.released) return std::unexpected(transaction_released_error());
  switch (transaction.state) {
    case TransactionState::Committed:
      return std::unexpected(invalid_state("transaction was already committed", kInsteadOfRollingBack));
    case TransactionState::RolledBack:
    case TransactionState::Ended:
      return {};
    case TransactionState::Active:
      break;
  }
  return roll_back_active(transaction, handle);
}

sdk::SdkResult<void> release_transaction(LockedEntry<TransactionFields>& transaction, std::uint64_t handle) {
  TransactionFields& fields = *transaction;
  if (fields.released) return std::unexpected(transaction_released_error());
  const sdk::SdkResult<void> kept =
      fields.state == TransactionState::Active ? roll_back_active(fields, handle) : sdk::SdkResult<void>{};
  {
    // A poisoned owner still lets its Transaction go, so that the owner can be
    // closed and released; the rollback's failure (the poisoning) is reported.
    const LockedOwner owner = LockedOwner::lock_ignoring_poison(fields.owner);
    // The rollback did not end it: SQLite may still hold the transaction, which
    // the owner's next operation (or its close) then rolls back.
    if (fields.state == TransactionState::Active) QV_TRY(owner.release_transaction());
    if (owner.slot().names(handle)) owner.slot().clear();
  }
  // The flag is set under the registry lock, together with the removal, so that no
  // lookup finds a live handle whose entry says released.
  QV_ASSIGN_OR_RETURN(auto removed, transaction_registry().remove_checked(
                                        handle, [&](const std::shared_ptr<TransactionEntry>&) -> sdk::SdkResult<void> {
                                          fields.released = true;
                                          return {};
                                        }));
  // The registry's reference goes here, outside the registry lock; the entry
  // itself lives on while `transaction` holds it.
  removed.reset();
  return kept;
}

}  // namespace quorvel::application_abi
