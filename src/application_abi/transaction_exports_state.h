// The state machine of a Transaction: the checks and transitions that the
// Transaction exports run around their owner's operation.
//
//   from     event                                                       to          owner slot
//   (none)   a begin export registers the Transaction                    0 active    set to it
//   0        SQLite reports no open transaction (before or after any     3 ended     cleared
//            statement)
//   0        COMMIT succeeded; the state query after it reports none     1 committed cleared
//            or fails
//   0        ROLLBACK succeeded; the state query after it reports none   2 rolled    cleared
//            or fails                                                       back
//   0        COMMIT failed after it committed ("transaction was          1 committed cleared
//            committed but ..."); the state query reports none or fails
//   0        COMMIT or ROLLBACK failed; the state query reports none     3 ended     cleared
//   0        the state query after COMMIT or ROLLBACK reports an open    0           kept
//            transaction, or both the statement and the query failed
//   any      release                                                     removed     cleared if it names it
//
// Committed, rolled-back and ended Transactions hold no SQLite transaction: their
// owner is free at once, and only release drops the handle. The state query asks
// SQLite (through the runtime) whether the owner's connection is inside a
// transaction; that is how a transaction SQLite ended on its own is noticed.
//
// Every function here is called with the Transaction entry locked (its fields
// passed in) and takes the owner's entry lock inside it; see
// transaction_exports_owner.h for the lock order.
#pragma once

#include <cstdint>
#include <string_view>

#include "application_abi/entries.h"
#include "application_abi/transaction_exports_owner.h"
#include "sdk/sdk_error.h"

namespace quorvel::application_abi {

// The refusals of the Transaction exports.
sdk::SdkError transaction_finished_error();          // "transaction is already finished or released"
sdk::SdkError transaction_ended_by_sqlite_error();   // "SQLite has ended the transaction"
sdk::SdkError analytical_query_in_transaction_error();  // "analytical queries cannot run inside a transaction"
// "transaction is released" with the remediation of the open check ("Pass a live
// transaction handle.") or of commit, rollback and release ("Pass a live handle
// and retry.").
sdk::SdkError transaction_released_for_inspection_error();
sdk::SdkError transaction_released_error();

// The owner entry locked, with the ownership check.
sdk::SdkResult<LockedOwner> lock_owner(const TransactionFields& transaction, std::uint64_t handle);

// Ends the Transaction in `state` and clears the owner's slot.
void end_transaction(TransactionFields& transaction, const LockedOwner& owner, TransactionState state);

// Before a statement, commit: a failing state query fails with its error; no open
// transaction ends the Transaction (state 3) and fails with "SQLite has ended the
// transaction".
sdk::SdkResult<void> precheck_open(TransactionFields& transaction, const LockedOwner& owner);

// After an operation: a state query that succeeds and reports no open transaction
// ends the Transaction (state 3). Its own failure is dropped.
void recheck_open(TransactionFields& transaction, const LockedOwner& owner);

// Whether the Transaction is open (the statement inspections and the state
// export): released fails with "transaction is released"; a state other than 0
// answers false; state 0 asks SQLite under the owner's lock (with the ownership
// check) and ends the Transaction when SQLite holds none.
sdk::SdkResult<bool> check_open(TransactionFields& transaction, std::uint64_t handle);

// The commit export once the entry is locked.
sdk::SdkResult<void> commit_transaction(TransactionFields& transaction, std::uint64_t handle);

// The rollback export once the entry is locked and found not released: state 1
// refuses, 2 and 3 succeed, 0 rolls back (when SQLite still holds the transaction).
sdk::SdkResult<void> rollback_transaction(TransactionFields& transaction, std::uint64_t handle);

// The release export once the entry is locked: rolls an active Transaction back,
// frees the owner (marking a rollback pending when SQLite still holds the
// transaction), and removes the handle. The result is the rollback's, even though
// the handle has gone; a failure before the removal leaves the handle registered.
sdk::SdkResult<void> release_transaction(LockedEntry<TransactionFields>& transaction, std::uint64_t handle);

}  // namespace quorvel::application_abi
