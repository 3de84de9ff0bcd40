// The automatic-sync driver slot of a session holder, and the bridge between the
// driver's C observer and the application's observer.
#include "sdk/session_calls_driver.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "sdk/session_calls_driver_bodies.h"

namespace quorvel::sdk {
namespace {

// What a started driver's observer reaches through its user data. A bridge lives
// until its driver's release succeeded, since the driver may call its observer
// until it is stopped; the bridge of a driver that could not be released is kept
// for the rest of the process rather than freed under a running thread.
struct ObserverBridge {
  AutoSyncObserver observer;
};

class ObserverBridges {
 public:
  void keep(std::uint64_t driver, std::shared_ptr<ObserverBridge> bridge) {
    std::lock_guard lock(mutex_);
    by_driver_[driver] = std::move(bridge);
  }
  void forget(std::uint64_t driver) {
    std::shared_ptr<ObserverBridge> dropped;
    std::lock_guard lock(mutex_);
    auto found = by_driver_.find(driver);
    if (found == by_driver_.end()) return;
    dropped = std::move(found->second);
    by_driver_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<ObserverBridge>> by_driver_;  // guarded by mutex_
};

ObserverBridges& observer_bridges() {
  static ObserverBridges bridges;
  return bridges;
}

RuntimeCallResult<base::PoisonGuard> lock_slot(SessionHolder& holder) {
  base::Result<base::PoisonGuard> guard = holder.driver_slot().mutex.lock();
  if (!guard) return sdk_contract_failure(std::string(kDriverSlotPoisoned));
  return std::move(*guard);
}

RuntimeCallResult<void> call_driver(std::uint32_t (*body)(std::uint64_t, ErrorV1*), std::uint64_t driver) {
  return call_runtime([&](ErrorV1* error) { return body(driver, error); });
}

// The slot operations below run with the slot's mutex held by the caller.

RuntimeCallResult<void> retire_locked(AutoSyncDriverSlot& slot) {
  if (slot.driver == 0) return {};
  QV_TRY(call_driver(&driver_bodies::stop, slot.driver));
  QV_TRY(call_driver(&driver_bodies::release, slot.driver));
  observer_bridges().forget(slot.driver);
  slot.driver = 0;
  return {};
}

RuntimeCallResult<void> start_locked(SessionHolder& holder, AutoSyncDriverSlot& slot) {
  if (slot.driver != 0) return {};
  const std::uint64_t session = holder.session();
  if (session == 0) return sdk_contract_failure(std::string(kSessionClosed));
  std::shared_ptr<ObserverBridge> bridge;
  if (holder.observer()) bridge = std::make_shared<ObserverBridge>(ObserverBridge{holder.observer()});
  std::uint64_t driver = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return driver_bodies::start(session, bridge ? &deliver_auto_sync_status : nullptr, bridge.get(), &driver, error);
  }));
  if (driver == 0) return sdk_contract_failure(std::string(kZeroDriverHandle));
  if (bridge) observer_bridges().keep(driver, std::move(bridge));
  slot.driver = driver;
  return {};
}

// Pause, resume and wake: the installed driver's operation, or nothing.
RuntimeCallResult<void> call_installed(SessionHolder& holder, std::uint32_t (*body)(std::uint64_t, ErrorV1*)) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_slot(holder));
  const std::uint64_t driver = holder.driver_slot().driver;
  if (driver == 0) return {};
  return call_driver(body, driver);
}

bool retires_driver(const AutoSyncStatus& status) {
  return status.mode == SyncMode::Manual || status.state == AutoSyncState::Manual ||
         status.state == AutoSyncState::Unbound || status.state == AutoSyncState::Closed;
}

}  // namespace

RuntimeCallResult<void> wake_auto_sync_driver(SessionHolder& holder) {
  return call_installed(holder, &driver_bodies::wake);
}

RuntimeCallResult<void> pause_auto_sync_driver(SessionHolder& holder) {
  return call_installed(holder, &driver_bodies::pause);
}

RuntimeCallResult<void> resume_auto_sync_driver(SessionHolder& holder) {
  return call_installed(holder, &driver_bodies::resume);
}

RuntimeCallResult<void> retire_auto_sync_driver(SessionHolder& holder) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_slot(holder));
  return retire_locked(holder.driver_slot());
}

RuntimeCallResult<void> start_auto_sync_driver_for_session(SessionHolder& holder) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_slot(holder));
  return start_locked(holder, holder.driver_slot());
}

RuntimeCallResult<void> align_auto_sync_driver(SessionHolder& holder, const AutoSyncStatus& status) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_slot(holder));
  AutoSyncDriverSlot& slot = holder.driver_slot();
  if (retires_driver(status)) return retire_locked(slot);
  if (slot.driver != 0) return call_driver(&driver_bodies::wake, slot.driver);
  return start_locked(holder, slot);
}

void deliver_auto_sync_status(void* user_data, const AutoSyncStatusV1* status) {
  if (status == nullptr) return;
  try {
    AutoSyncStatusV1 copy;
    std::memcpy(static_cast<void*>(&copy), status, sizeof copy);
    // Decoding takes the three buffers, so they go back even when nobody observes.
    RuntimeCallResult<AutoSyncStatus> decoded = decode_auto_sync_status(copy);
    if (!decoded || user_data == nullptr) return;
    const auto* bridge = static_cast<const ObserverBridge*>(user_data);
    if (bridge->observer) bridge->observer(*decoded);
  } catch (...) {
    // The observer runs on the driver's thread, behind a C callback: nothing may
    // escape into the driver.
  }
}

}  // namespace quorvel::sdk
