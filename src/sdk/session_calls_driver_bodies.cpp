// Forwards to the driver bodies of auto_sync_driver.h.
#include "sdk/session_calls_driver_bodies.h"

#include "sdk/auto_sync_driver.h"

namespace quorvel::sdk::driver_bodies {

std::uint32_t start(std::uint64_t session, QuorvelAutoSyncObserverV1 observer, void* user_data,
                    std::uint64_t* out_driver, ErrorV1* error) {
  return auto_sync_driver_start_call(session, observer, user_data, out_driver, error);
}
std::uint32_t pause(std::uint64_t driver, ErrorV1* error) { return auto_sync_driver_pause_call(driver, error); }
std::uint32_t resume(std::uint64_t driver, ErrorV1* error) { return auto_sync_driver_resume_call(driver, error); }
std::uint32_t wake(std::uint64_t driver, ErrorV1* error) { return auto_sync_driver_wake_call(driver, error); }
std::uint32_t stop(std::uint64_t driver, ErrorV1* error) { return auto_sync_driver_stop_call(driver, error); }
std::uint32_t release(std::uint64_t driver, ErrorV1* error) { return auto_sync_driver_release_call(driver, error); }

}  // namespace quorvel::sdk::driver_bodies
