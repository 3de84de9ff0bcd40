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

// The bridges of started drivers, by driver handle, kept until the driver's release
// succeeded; the bridge of a driver that could not be released stays for the rest
// of the process rather than be freed under a thread that may still call it.
class ObserverBridges {
 public:
  using Entries = std::map<std::uint64_t, std::shared_ptr<AutoSyncObserverBridge>>;
  using Room = Entries::node_type;

  // The entry for a bridge, allocated before the driver starts: once the runtime
  // holds a started driver, keeping its bridge must not fail, or the started driver
  // would be left without its slot.
  static Room make_room() {
    Entries scratch;
    scratch.emplace(0, nullptr);
    return scratch.extract(scratch.begin());
  }
  // Never allocates: the entry comes from make_room().
  void keep(Room room, std::uint64_t driver, std::shared_ptr<AutoSyncObserverBridge> bridge) {
    room.key() = driver;
    room.mapped() = std::move(bridge);
    std::lock_guard lock(mutex_);
    auto kept = by_driver_.insert(std::move(room));
    if (!kept.inserted) kept.position->second = std::move(kept.node.mapped());
  }
  void forget(std::uint64_t driver) {
    std::shared_ptr<AutoSyncObserverBridge> dropped;
    std::lock_guard lock(mutex_);
    auto found = by_driver_.find(driver);
    if (found == by_driver_.end()) return;
    dropped = std::move(found->second);
    by_driver_.erase(found);
  }

 private:
  std::mutex mutex_;
  Entries by_driver_;  // guarded by mutex_
};

// Never destroyed: a driver thread of a Database the program left open may still
// deliver an event while the process runs its exit handlers.
ObserverBridges& observer_bridges() {
  static ObserverBridges& bridges = *new ObserverBridges;
  return bridges;
}

// The bridge whose application observer runs on this thread, if any.
thread_local const AutoSyncObserverBridge* delivering_bridge = nullptr;

// The driver handle when this thread is that driver's own, inside the observer of
// `holder`'s session; 0 otherwise.
std::uint64_t own_driver_of(const SessionHolder& holder) {
  const AutoSyncObserverBridge* bridge = delivering_bridge;
  if (bridge == nullptr || bridge->holder != &holder) return 0;
  return bridge->driver.load(std::memory_order_acquire);
}

RuntimeCallResult<void> refuse_driver_own_thread() {
  RuntimeCallError refusal = sdk_contract_error(std::string(kDriverOwnThread));
  refusal.remediation = kDriverOwnThreadRemediation;
  return std::unexpected(std::move(refusal));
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

// The driver's answer for a handle it no longer knows.
bool driver_gone(const RuntimeCallResult<void>& result) {
  return !result && result.error().message == kDriverGone;
}

// Whatever happened to the driver, its session must still close: a stop that
// joined the worker but reports the worker's own failure is followed by the
// release all the same, and a driver that is gone already (only a stop and a
// release take it out of the registry, and a release needs a joined worker) leaves
// nothing to retire. Only a driver that may still run stays in the slot.
RuntimeCallResult<void> retire_locked(AutoSyncDriverSlot& slot) {
  if (slot.driver == 0) return {};
  const RuntimeCallResult<void> stopped = call_driver(&driver_bodies::stop, slot.driver);
  if (!stopped && !driver_gone(stopped)) {
    RuntimeCallResult<void> released = call_driver(&driver_bodies::release, slot.driver);
    if (!released) return stopped;
  } else {
    RuntimeCallResult<void> released = call_driver(&driver_bodies::release, slot.driver);
    if (!released && !driver_gone(released)) return released;
  }
  observer_bridges().forget(slot.driver);
  slot.driver = 0;
  return {};
}

RuntimeCallResult<void> start_locked(SessionHolder& holder, AutoSyncDriverSlot& slot) {
  if (slot.driver != 0) return {};
  const std::uint64_t session = holder.session();
  if (session == 0) return sdk_contract_failure(std::string(kSessionClosed));
  std::shared_ptr<AutoSyncObserverBridge> bridge;
  ObserverBridges::Room bridge_room;
  if (holder.observer()) {
    bridge_room = ObserverBridges::make_room();
    bridge = std::make_shared<AutoSyncObserverBridge>();
    bridge->holder = &holder;
    bridge->observer = holder.observer();
  }
  // Taken once, before the first start publishes it with driver_started.
  if (!slot.driver_started.load(std::memory_order_relaxed))
    slot.noted_changes = driver_bodies::noted_local_changes(session);
  // Before the start reads the session's state: a statement that does not see
  // this yet committed before that read, so the new driver finds its change.
  slot.driver_started.store(true, std::memory_order_seq_cst);
  std::uint64_t driver = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return driver_bodies::start(session, bridge ? &deliver_auto_sync_status : nullptr, bridge.get(), &driver, error);
  }));
  if (driver == 0) return sdk_contract_failure(std::string(kZeroDriverHandle));
  if (bridge) {
    bridge->driver.store(driver, std::memory_order_release);
    observer_bridges().keep(std::move(bridge_room), driver, std::move(bridge));
  }
  slot.driver = driver;
  return {};
}

// Wake and resume: the installed driver's operation, or nothing. On the driver's
// own thread the driver is called directly: its slot cannot change while its
// observer runs, and another thread may hold the slot's mutex while joining it.
RuntimeCallResult<void> call_installed(SessionHolder& holder, std::uint32_t (*body)(std::uint64_t, ErrorV1*)) {
  if (const std::uint64_t own = own_driver_of(holder); own != 0) return call_driver(body, own);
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
  RuntimeCallResult<void> woken = call_installed(holder, &driver_bodies::wake);
  holder.driver_slot().record_wake(woken);
  return woken;
}

RuntimeCallResult<void> pause_auto_sync_driver(SessionHolder& holder) {
  if (own_driver_of(holder) != 0) return refuse_driver_own_thread();
  return call_installed(holder, &driver_bodies::pause);
}

RuntimeCallResult<void> resume_auto_sync_driver(SessionHolder& holder) {
  return call_installed(holder, &driver_bodies::resume);
}

RuntimeCallResult<void> retire_auto_sync_driver(SessionHolder& holder) {
  if (own_driver_of(holder) != 0) return refuse_driver_own_thread();
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_slot(holder));
  return retire_locked(holder.driver_slot());
}

RuntimeCallResult<void> start_auto_sync_driver_for_session(SessionHolder& holder) {
  // On its own thread the driver is installed already.
  if (own_driver_of(holder) != 0) return {};
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_slot(holder));
  return start_locked(holder, holder.driver_slot());
}

RuntimeCallResult<void> align_auto_sync_driver(SessionHolder& holder, const AutoSyncStatus& status) {
  if (const std::uint64_t own = own_driver_of(holder); own != 0) {
    if (retires_driver(status)) return refuse_driver_own_thread();
    return call_driver(&driver_bodies::wake, own);
  }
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
    const auto* bridge = static_cast<const AutoSyncObserverBridge*>(user_data);
    if (!bridge->observer) return;
    const AutoSyncObserverBridge* outer = delivering_bridge;
    delivering_bridge = bridge;
    struct Restore {
      const AutoSyncObserverBridge* outer;
      ~Restore() { delivering_bridge = outer; }
    } restore{outer};
    bridge->observer(*decoded);
  } catch (...) {
    // The observer runs on the driver's thread, behind a C callback: nothing may
    // escape into the driver.
  }
}

}  // namespace quorvel::sdk
