// LockedOwner: the owner of a Transaction (the Database or the Connection it was
// begun on), its entry locked, with the owner's transaction operations behind one
// interface. A Database-bound Transaction runs the Database operations on the
// session's default connection, a Connection-bound one the Connection operations
// on its explicit connection; the Transaction exports need not know which.
//
// Also here: the registration of a Transaction that a begin export has just begun
// on its owner, shared by quorvel_connection_transaction_begin_v1 and
// quorvel_database_transaction_begin_v1.
//
// Lock order: the Transaction entry's lock is taken before its owner's (this
// class), and the owner entry's before the SDK object's operation lock (taken by
// each operation). A LockedOwner lives on one thread for one export call.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "application_abi/entries.h"
#include "sdk/connection_ops.h"
#include "sdk/query_execute.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_rows.h"
#include "sdk/sql_classification_rules.h"

namespace quorvel::application_abi {

class LockedOwner {
 public:
  // Locks the owner's entry ("database lock is poisoned" or "connection lock is
  // poisoned" when a panic left it poisoned).
  static sdk::SdkResult<LockedOwner> lock(const TransactionOwner& owner);
  // The same whether poisoned or not: the release of a Transaction, which must
  // always be able to free its owner.
  static LockedOwner lock_ignoring_poison(const TransactionOwner& owner);

  LockedOwner(LockedOwner&&) noexcept = default;
  LockedOwner& operator=(LockedOwner&&) = delete;

  // The ownership check: the owner's active-transaction slot must name
  // `transaction`, else internal_failure "database transaction ownership
  // disagrees" or "connection transaction ownership disagrees".
  sdk::SdkResult<void> check_owns(std::uint64_t transaction) const;

  ActiveTransactionSlot& slot() const;

  // Whether SQLite holds an open transaction on the owner's connection.
  sdk::SdkResult<bool> transaction_state() const;

  sdk::SdkResult<sdk::ExecuteOutcome> execute(std::string_view sql, const sdk::SdkBindings& bindings) const;
  sdk::SdkResult<sdk::SdkRows> query(std::string_view sql, sdk::SdkBindings bindings, sdk::QueryEngine engine) const;
  sdk::SdkResult<sdk::ClassifiedInfo> statement_info(std::string_view sql) const;
  sdk::SdkResult<bool> statement_kind(std::string_view sql) const;
  sdk::SdkResult<sdk::ClassifiedMetadata> statement_metadata(std::string_view sql) const;
  sdk::SdkResult<sdk::ClassifiedAdmission> statement_admission(std::string_view sql) const;

  // "COMMIT" and "ROLLBACK".
  sdk::SdkResult<void> commit() const;
  sdk::SdkResult<void> rollback() const;

  // Marks the rollback of an abandoned transaction as pending on the owner, so
  // that its next operation rolls back what SQLite still holds.
  sdk::SdkResult<void> release_transaction() const;

 private:
  using Locked = std::variant<LockedEntry<DatabaseFields>, LockedEntry<ConnectionFields>>;
  explicit LockedOwner(Locked entry) : entry_(std::move(entry)) {}

  // Runs `on_database(sdk::Database&)` or `on_connection(sdk::Connection&)`.
  template <class OnDatabase, class OnConnection>
  auto dispatch(OnDatabase&& on_database, OnConnection&& on_connection) const {
    if (const auto* database = std::get_if<LockedEntry<DatabaseFields>>(&entry_)) {
      return on_database(*(*database)->database);
    }
    return on_connection(*std::get<LockedEntry<ConnectionFields>>(entry_)->connection);
  }

  Locked entry_;
};

// Registers a Transaction that the SDK has just begun on the locked owner: a new
// active Transaction entry bound to the owner's entry, and the owner's slot set to
// its handle. When the registration fails ("transaction handle space is
// exhausted", "transaction registry lock is poisoned", "transaction handle
// collision"), the SQLite transaction is rolled back (that rollback's failure is
// dropped) and the registration's error returned; the slot stays clear.
sdk::SdkResult<std::uint64_t> register_begun_transaction(const LockedEntry<ConnectionFields>& owner);
sdk::SdkResult<std::uint64_t> register_begun_transaction(const LockedEntry<DatabaseFields>& owner);

}  // namespace quorvel::application_abi
