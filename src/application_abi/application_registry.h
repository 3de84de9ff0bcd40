// ApplicationRegistry<Entry>: one registry of the Application ABI, a map from
// handle to entry that owns the entry from its registration to its release.
//
// It is the Runtime ABI's HandleRegistry (one poisonable mutex held only for the
// map operation itself, ordered by key, entries handed out as copies) with the
// Application ABI's handle counter and its failures as SdkErrors:
//   - a new handle comes from draw_application_handle ("<noun> handle space is
//     exhausted", internal_failure);
//   - a poisoned registry lock gives "<kind> registry lock is poisoned" and a taken
//     handle "<kind> handle collision" (the registered entry stays, the new one is
//     dropped outside the lock), both internal_failure;
//   - handle 0 gives "<kind> handle must be nonzero" (kinds that settle 0 in their
//     callers have no such test) and an absent handle "<kind> handle is invalid or
//     released", both invalid_argument with the registry's lookup remediation.
// The locked kinds store a shared_ptr to their GuardedEntry (entries.h): a lookup
// hands the export its own reference for the length of the call, so a concurrent
// release never frees an object mid-call.
//
// Registries are process-wide, created on first use and never destroyed
// (registries.h); any thread may call any operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "application_abi/error_record.h"
#include "application_abi/handle_counter.h"
#include "base/result.h"
#include "runtime_abi/registries.h"
#include "sdk/sdk_error.h"

namespace quorvel::application_abi {

struct ApplicationRegistryNames {
  runtime_abi::RegistryMessages messages;  // lock name, collision, zero and unknown handle texts
  std::string_view exhausted_noun;         // "<noun> handle space is exhausted"
  std::string_view lookup_remediation;     // of the zero and unknown handle failures
};

template <class Entry>
class ApplicationRegistry {
 public:
  explicit ApplicationRegistry(const ApplicationRegistryNames& names)
      : names_(names), handles_(names.messages) {}
  ApplicationRegistry(const ApplicationRegistry&) = delete;
  ApplicationRegistry& operator=(const ApplicationRegistry&) = delete;

  // Draws a handle and registers the entry under it. On failure the entry is
  // dropped (outside the registry lock) and the drawn handle is never reused.
  sdk::SdkResult<std::uint64_t> insert(Entry entry) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t handle, draw_application_handle(names_.exhausted_noun));
    auto inserted = handles_.insert_drawn(handle, std::move(entry));
    if (!inserted) return std::unexpected(translate(inserted.error()));
    return handle;
  }

  // A copy of the entry (a new shared reference for the locked kinds).
  sdk::SdkResult<Entry> lookup(std::uint64_t handle) const {
    auto found = handles_.lookup(handle);
    if (!found) return std::unexpected(translate(found.error()));
    return std::move(*found);
  }

  // Removes the entry and hands over the registry's reference, which the caller
  // drops outside the lock.
  sdk::SdkResult<Entry> remove(std::uint64_t handle) {
    auto taken = handles_.take(handle);
    if (!taken) return std::unexpected(translate(taken.error()));
    return std::move(*taken);
  }

  // Removes the entry when `check(const Entry&)` (an SdkResult<void>) succeeds;
  // the check runs with the registry lock held, so no lookup of the handle comes
  // between the check and the removal. On failure the entry stays registered.
  template <class Check>
  sdk::SdkResult<Entry> remove_checked(std::uint64_t handle, Check&& check) {
    std::optional<sdk::SdkError> refusal;
    auto taken = handles_.take_checked(handle, [&](const Entry& entry) -> base::Result<> {
      sdk::SdkResult<void> checked = check(entry);
      if (checked) return {};
      refusal = std::move(checked.error());
      return base::fail(base::ErrorKind::ContractViolation, "registry removal refused");
    });
    if (taken) return std::move(*taken);
    if (refusal) return std::unexpected(std::move(*refusal));
    return std::unexpected(translate(taken.error()));
  }

  // The number of registered entries (poisoned lock: its error).
  sdk::SdkResult<std::size_t> size() const {
    auto counted = handles_.size();
    if (!counted) return std::unexpected(translate(counted.error()));
    return *counted;
  }

  const ApplicationRegistryNames& names() const { return names_; }

  // The registry lock, for tests that poison it (on a registry of their own).
  base::PoisonableMutex& mutex_for_testing() { return handles_.mutex_for_testing(); }

 private:
  // The handle registry fails with contract_violation only for a zero or unknown
  // handle; everything else it reports (poisoned lock, collision) is internal.
  sdk::SdkError translate(const base::RuntimeError& error) const {
    if (error.kind == base::ErrorKind::ContractViolation) {
      return invalid_argument(error.message, names_.lookup_remediation);
    }
    return internal_failure(error.message);
  }

  const ApplicationRegistryNames names_;
  runtime_abi::HandleRegistry<Entry> handles_;
};

}  // namespace quorvel::application_abi
