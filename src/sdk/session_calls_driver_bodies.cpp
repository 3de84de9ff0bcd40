// Forwards to the driver bodies of auto_sync_driver.h.
#include "sdk/session_calls_driver_bodies.h"

#include "runtime_abi/auto_sync_state.h"
#include "sdk/auto_sync_driver.h"

namespace quorvel::sdk::driver_bodies {

// The drivers of the SDK's own sessions, which the exports cannot reach.
constexpr AutoSyncDriverOwner kOwner = AutoSyncDriverOwner::kSdk;

std::uint32_t start(std::uint64_t session, QuorvelAutoSyncObserverV1 observer, void* user_data,
                    std::uint64_t* out_driver, ErrorV1* error) {
  // The owner is fixed here instead of being a parameter, so a caller of these functions cannot
  // pick another one. A new forwarder has to pass kOwner as well, since that argument is what ties
  // the call to the SDK's own drivers.
  return auto_sync_driver_start_call(session, observer, user_data, out_driver, error, kOwner);
}
std::uint32_t pause(std::uint64_t driver, ErrorV1* error) { return auto_sync_driver_pause_call(driver, error, kOwner); }
std::uint32_t resume(std::uint64_t driver, ErrorV1* error) {
  return auto_sync_driver_resume_call(driver, error, kOwner);
}
std::uint32_t wake(std::uint64_t driver, ErrorV1* error) { return auto_sync_driver_wake_call(driver, error, kOwner); }
std::uint32_t stop(std::uint64_t driver, ErrorV1* error) { return auto_sync_driver_stop_call(driver, error, kOwner); }
std::uint32_t release(std::uint64_t driver, ErrorV1* error) {
  return auto_sync_driver_release_call(driver, error, kOwner);
}
std::uint32_t status(std::uint64_t driver, QuorvelAutoSyncDriverStatusV1* out, std::uint32_t out_size,
                     ErrorV1* error) {
  return auto_sync_driver_status_call(driver, out, out_size, error, kOwner);
}

// The lookup's result wraps the shared pointer, and this function flattens the two levels into
// one. A caller therefore has a single null test to make before it reads the counter.
std::shared_ptr<const std::atomic<std::uint64_t>> noted_local_changes(std::uint64_t session) {
  auto counter = runtime_abi::noted_local_changes_of(session);
  // The move hands over the reference held by the local result, and a failed lookup drops its
  // reason.
  return counter ? std::move(*counter) : nullptr;
}

}  // namespace quorvel::sdk::driver_bodies
