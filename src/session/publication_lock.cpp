#include "session/publication_lock.h"

#include <string>
#include <utility>

#include "owner/owner_sync_jobs.h"
#include "runtime_abi/call_guards.h"

namespace quorvel::session {
namespace {

using OwnerRef = std::shared_ptr<owner::ConnectionOwner>;

// The live registered owners in identity order; entries whose owner is gone or
// closed are removed.
base::Result<std::vector<OwnerRef>> snapshot_registered_owners(SessionRuntime& runtime) {
  SessionConnectionRegistry& registry = runtime.connections();
  std::vector<OwnerRef> owners;
  std::vector<OwnerRef> pruned;  // dropped after the registry lock is released
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_connection_registry(registry));
    if (registry.closed) {
      return base::fail(base::ErrorKind::StorageUnavailable, std::string(kQuorvelSessionClosed));
    }
    for (auto entry = registry.entries.begin(); entry != registry.entries.end();) {
      OwnerRef owner = entry->second.owner.lock();
      if (owner && connection_owner_is_open(*owner)) {
        owners.push_back(std::move(owner));
        ++entry;
      } else {
        if (owner) pruned.push_back(std::move(owner));
        entry = registry.entries.erase(entry);
      }
    }
  }
  return owners;
}

// The barrier, then the idle check, one owner at a time in registry order.
base::Result<> settle_connections(const std::vector<OwnerRef>& owners) {
  for (const OwnerRef& owner : owners) {
    // A job on the maintenance lane runs only once the caller queue is empty.
    QV_TRY(owner->run(owner::Lane::kMaintenance, [](owner::ConnectionOwnerState&) -> base::Result<> { return {}; }));
  }
  for (const OwnerRef& owner : owners) {
    QV_TRY(owner->run(owner::Lane::kCaller, [](owner::ConnectionOwnerState& state) -> base::Result<> {
      return owner::attachment_check_local_sync_ready(state->attachment);
    }));
  }
  return {};
}

// Keeps `hold` as the held publication after a failed acquisition, unless the
// slot holds a different outcome already. The poison flag is ignored here.
void keep_held_publication(SessionRuntime& runtime, std::shared_ptr<const HeldPublicationOutcome> hold) {
  if (!hold || runtime.exact_revision()) return;
  base::PoisonGuard guard = runtime.held_publication_mutex().lock_ignoring_poison();
  std::shared_ptr<const HeldPublicationOutcome>& slot = runtime.held_publication();
  // A different outcome held first is kept: it was published before this one.
  if (!slot || branch::same_published_outcome(*slot, *hold)) slot = std::move(hold);
}

}  // namespace

void PublicationLock::release() noexcept {
  connections_.clear();
  if (hold_) {
    hold_->release();
    hold_.reset();
  }
}

base::Result<PublicationLock> publication_lock_acquire(SessionRuntime& runtime,
                                                       std::shared_ptr<const HeldPublicationOutcome> hold) {
  auto drained = session_calls_drain(runtime.call_guard(), runtime.exclusive_gate());
  if (!drained) {
    keep_held_publication(runtime, std::move(hold));
    return base::fail(std::move(drained).error());
  }
  SessionCallHold exclusive = std::move(*drained);
  std::vector<OwnerRef> owners;
  base::Result<> settled = [&]() -> base::Result<> {
    QV_ASSIGN_OR_RETURN(owners, snapshot_registered_owners(runtime));
    return settle_connections(owners);
  }();
  if (!settled) {
    owners.clear();
    exclusive.release();
    keep_held_publication(runtime, std::move(hold));
    return base::fail(std::move(settled).error());
  }
  base::Result<bool> applied = apply_held_publication(runtime);
  if (!applied) {
    owners.clear();
    exclusive.release();
    return base::fail(std::move(applied).error());
  }
  return PublicationLock(std::move(owners), std::move(exclusive), *applied);
}

base::Result<> refuse_publication_step_in_storage_callback() {
  return runtime_abi::refuse_session_call_in_storage_callback();
}

base::Result<bool> apply_held_publication(SessionRuntime& runtime) {
  std::shared_ptr<const HeldPublicationOutcome> outcome;
  {
    auto guard = runtime.held_publication_mutex().lock();
    if (!guard) return base::fail(base::ErrorKind::InternalFailure, std::string(kHeldPublicationPoisoned));
    outcome = std::exchange(runtime.held_publication(), nullptr);
  }
  if (!outcome) return false;
  // The outcome is dropped whatever the acknowledgement answers: a failure here
  // is reported once, not retried by every later acquisition.
  QV_TRY(owner::owner_submit_apply_publication(runtime.database_owner(), std::move(outcome)));
  return true;
}

}  // namespace quorvel::session
