/*
 * Checks and counts on the fields of registry entries. The checks and the raise and lower
 * functions lock nothing: they work on fields the caller already holds locked. The two return
 * functions at the end take the entry lock themselves, through one shared helper.
 */
#include "application_abi/entries.h"

#include <limits>
#include <string>

#include "application_abi/error_record.h"

namespace quorvel::application_abi {
namespace {

template <class Fields>
void lower_saturating(const std::shared_ptr<GuardedEntry<Fields>>& entry, std::uint64_t Fields::*counter) {
  // A local Database has no Remote, so null means there is nothing to give back.
  if (!entry) return;
  auto locked = lock_entry(entry);
  if (!locked) return;
  // The first * opens the result, the second reaches the fields; the lock lasts until the return.
  std::uint64_t& count = (**locked).*counter;
  if (count != 0) --count;
}

}  // namespace

sdk::SdkError poisoned_entry_lock_error(std::string_view lock_name) {
  return internal_failure(std::string(lock_name) + " lock is poisoned");
}

sdk::SdkError released_error(std::string_view kind) {
  return invalid_argument(std::string(kind) + " is released", remediation::kLiveHandle);
}

// Looks at closed alone; refusing a Database while its close still runs takes require_not_closing
// as well.
sdk::SdkResult<void> require_open(const DatabaseFields& fields) {
  if (!fields.closed) return {};
  return std::unexpected(sdk::database_closed_error());
}

// Only the text differs from the closed error, so its code and remediation stay the same.
sdk::SdkResult<void> require_not_closing(const DatabaseFields& fields) {
  if (!fields.closing) return {};
  sdk::SdkError error = sdk::database_closed_error();
  error.message = "database is closing";
  return std::unexpected(std::move(error));
}

sdk::SdkResult<void> require_open(const ConnectionFields& fields) {
  if (!fields.closed) return {};
  return std::unexpected(sdk::connection_closed_error());
}

sdk::SdkResult<void> require_open(const SnapshotFields& fields) {
  if (!fields.closed) return {};
  return std::unexpected(sdk::snapshot_closed_error());
}

sdk::SdkResult<void> require_open(const RemoteFields& fields) {
  if (!fields.closed) return {};
  return std::unexpected(sdk::remote_closed_error());
}

sdk::SdkResult<void> require_open(const RemoteFields& fields, std::string_view role) {
  if (!fields.closed) return {};
  sdk::SdkError error = sdk::remote_closed_error();
  error.message = std::string(role) + " is closed";
  return std::unexpected(std::move(error));
}

sdk::SdkResult<void> require_no_active_transaction(const ActiveTransactionSlot& slot, std::string_view owner) {
  if (!slot.active) return {};
  return std::unexpected(
      invalid_state(std::string(owner) + " has an active transaction", remediation::kFinishTransaction));
}

// A cleared slot fails too: names() needs active set, so handle 0 does not match its zeroed
// transaction.
sdk::SdkResult<void> require_owned_by(const ActiveTransactionSlot& slot, std::uint64_t transaction,
                                      std::string_view owner) {
  if (slot.names(transaction)) return {};
  return std::unexpected(internal_failure(std::string(owner) + " transaction ownership disagrees"));
}

sdk::SdkResult<void> raise_counter(std::uint64_t& counter, std::string_view overflow_message) {
  // Tested before the increment, since 2^64 - 1 plus one would wrap to 0 and the holders would
  // seem gone.
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(internal_failure(std::string(overflow_message)));
  }
  ++counter;
  return {};
}

sdk::SdkResult<void> lower_counter(std::uint64_t& counter, std::string_view underflow_message) {
  // Reports what lower_saturating passes over in silence; decrementing 0 would wrap to 2^64 - 1.
  if (counter == 0) return std::unexpected(internal_failure(std::string(underflow_message)));
  --counter;
  return {};
}

// Call once per successful raise: with two borrowers counted, a repeated call would also drop the
// other one's count.
void return_remote_borrow(const std::shared_ptr<RemoteEntry>& remote) {
  lower_saturating(remote, &RemoteFields::borrowers);
}

void return_database_connection(const std::shared_ptr<DatabaseEntry>& database) {
  lower_saturating(database, &DatabaseFields::explicit_connections);
}

}  // namespace quorvel::application_abi
