/*
 * Sends each Transaction operation to the Database or the Connection that holds the SQLite
 * transaction, and registers a transaction just begun on either. Locking picks the variant
 * alternative from the owner's kind and keeps the entry locked for the life of the LockedOwner;
 * the SDK operations then go through dispatch, which hands that alternative's object to one of two
 * lambdas. Registration starts from an owner entry that is already locked and stores the new
 * handle in its slot, which the ownership check reads later.
 */
#include "application_abi/transaction_exports_owner.h"

#include <string>
#include <utility>

#include "application_abi/error_record.h"
#include "application_abi/registries.h"
#include "sdk/database_ops.h"

namespace quorvel::application_abi {

sdk::SdkResult<LockedOwner> LockedOwner::lock(const TransactionOwner& owner) {
  if (const auto* database = std::get_if<std::shared_ptr<DatabaseEntry>>(&owner)) {
    QV_ASSIGN_OR_RETURN(auto locked, lock_entry(*database));
    // The index is given explicitly and must match the order in Locked: 0 for the Database, 1 for
    // the Connection.
    return LockedOwner(Locked(std::in_place_index<0>, std::move(locked)));
  }
  // With the Database ruled out only the Connection is left; a third kind of owner would make
  // std::get throw here.
  QV_ASSIGN_OR_RETURN(auto locked, lock_entry(std::get<std::shared_ptr<ConnectionEntry>>(owner)));
  return LockedOwner(Locked(std::in_place_index<1>, std::move(locked)));
}

// Returns a LockedOwner and not a result, so a release has no lock error to handle.
LockedOwner LockedOwner::lock_ignoring_poison(const TransactionOwner& owner) {
  if (const auto* database = std::get_if<std::shared_ptr<DatabaseEntry>>(&owner)) {
    return LockedOwner(Locked(std::in_place_index<0>, lock_entry_ignoring_poison(*database)));
  }
  return LockedOwner(
      Locked(std::in_place_index<1>, lock_entry_ignoring_poison(std::get<std::shared_ptr<ConnectionEntry>>(owner))));
}

sdk::SdkResult<void> LockedOwner::check_owns(std::uint64_t transaction) const {
  // The kind only chooses the wording of the error; the comparison is between the slot and the
  // handle.
  const std::string_view kind =
      std::holds_alternative<LockedEntry<DatabaseFields>>(entry_) ? DatabaseFields::kKind : ConnectionFields::kKind;
  return require_owned_by(slot(), transaction, kind);
}

ActiveTransactionSlot& LockedOwner::slot() const {
  // The lambda's return type must stay a reference, or callers would change a copy of the slot.
  // The reference is protected only while this LockedOwner lives.
  return std::visit([](const auto& locked) -> ActiveTransactionSlot& { return locked->active_transaction; }, entry_);
}

sdk::SdkResult<bool> LockedOwner::transaction_state() const {
  // Both lambdas must return the same type, because dispatch deduces a single return type from its
  // two branches.
  return dispatch([](sdk::Database& database) { return sdk::database_transaction_state(database); },
                  [](sdk::Connection& connection) { return sdk::connection_transaction_state(connection); });
}

sdk::SdkResult<sdk::ExecuteOutcome> LockedOwner::execute(std::string_view sql,
                                                         const sdk::SdkBindings& bindings) const {
  return dispatch(
      [&](sdk::Database& database) { return sdk::database_transaction_execute(database, sql, bindings); },
      [&](sdk::Connection& connection) { return sdk::connection_transaction_execute(connection, sql, bindings); });
}

sdk::SdkResult<sdk::SdkRows> LockedOwner::query(std::string_view sql, sdk::SdkBindings bindings,
                                                sdk::QueryEngine engine) const {
  // Both lambdas move the same bindings, which is sound because dispatch calls exactly one of
  // them.
  return dispatch(
      [&](sdk::Database& database) {
        return sdk::database_transaction_query(database, sql, std::move(bindings), engine);
      },
      [&](sdk::Connection& connection) {
        return sdk::connection_transaction_query(connection, sql, std::move(bindings), engine);
      });
}

sdk::SdkResult<sdk::ClassifiedInfo> LockedOwner::statement_info(std::string_view sql) const {
  return dispatch([&](sdk::Database& database) { return sdk::database_statement_info(database, sql); },
                  [&](sdk::Connection& connection) { return sdk::connection_statement_info(connection, sql); });
}

sdk::SdkResult<bool> LockedOwner::statement_kind(std::string_view sql) const {
  return dispatch([&](sdk::Database& database) { return sdk::database_statement_kind(database, sql); },
                  [&](sdk::Connection& connection) { return sdk::connection_statement_kind(connection, sql); });
}

sdk::SdkResult<sdk::ClassifiedMetadata> LockedOwner::statement_metadata(std::string_view sql) const {
  return dispatch([&](sdk::Database& database) { return sdk::database_statement_metadata(database, sql); },
                  [&](sdk::Connection& connection) { return sdk::connection_statement_metadata(connection, sql); });
}

sdk::SdkResult<sdk::ClassifiedAdmission> LockedOwner::statement_admission(std::string_view sql) const {
  return dispatch([&](sdk::Database& database) { return sdk::database_statement_admission(database, sql); },
                  [&](sdk::Connection& connection) { return sdk::connection_statement_admission(connection, sql); });
}

// Touches only the SDK's transaction; the owner's slot is left as it is, and the same holds for
// rollback and release_transaction.
sdk::SdkResult<void> LockedOwner::commit() const {
  return dispatch([](sdk::Database& database) { return sdk::database_commit_transaction(database); },
                  [](sdk::Connection& connection) { return sdk::connection_commit_transaction(connection); });
}

sdk::SdkResult<void> LockedOwner::rollback() const {
  return dispatch([](sdk::Database& database) { return sdk::database_rollback_transaction(database); },
                  [](sdk::Connection& connection) { return sdk::connection_rollback_transaction(connection); });
}

sdk::SdkResult<void> LockedOwner::release_transaction() const {
  return dispatch([](sdk::Database& database) { return sdk::database_transaction_release(database); },
                  [](sdk::Connection& connection) { return sdk::connection_transaction_release(connection); });
}

namespace {

template <class Fields, class Rollback>
sdk::SdkResult<std::uint64_t> register_on(const LockedEntry<Fields>& owner, Rollback rollback) {
  // The new entry shares ownership of the owner's entry, which therefore stays alive as long as
  // the Transaction entry does.
  auto registered = transaction_registry_insert(TransactionOwner(owner.entry()));
  if (!registered) {
    (void)rollback();
    // The rollback has to come before this return: without a handle, the application could not end
    // the SQLite transaction through the Transaction exports.
    return std::unexpected(std::move(registered.error()));
  }
  // The handle is in the registry slightly before the slot names it. The caller's lock on the
  // owner covers that gap, as the ownership check needs the same lock.
  owner->active_transaction.set(*registered);
  return *registered;
}

}  // namespace

sdk::SdkResult<std::uint64_t> register_begun_transaction(const LockedEntry<ConnectionFields>& owner) {
  // Rolls back through the entry the caller has locked; going through LockedOwner::lock would take
  // that lock a second time.
  return register_on(owner, [&] { return sdk::connection_rollback_transaction(*owner->connection); });
}

sdk::SdkResult<std::uint64_t> register_begun_transaction(const LockedEntry<DatabaseFields>& owner) {
  return register_on(owner, [&] { return sdk::database_rollback_transaction(*owner->database); });
}

}  // namespace quorvel::application_abi
