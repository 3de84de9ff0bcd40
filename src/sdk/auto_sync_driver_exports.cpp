// The automatic-sync driver exports and quorvel_c_sdk_version_v1. Named like the
// Application ABI's exports, they follow the Runtime ABI's convention: each runs its
// body (auto_sync_driver.cpp) in the runtime export shell, which resets the ErrorV1
// first, turns an escaping exception into "panic crossed the quorvel Runtime ABI
// boundary" and returns 0 or the code it writes into the record.
#include <cstddef>
#include <cstdint>

#include "quorvel/application_abi_v1.h"
#include "runtime_abi/error_record.h"
#include "sdk/auto_sync_driver.h"

namespace rt = quorvel::runtime_abi;
namespace sdk = quorvel::sdk;

#define QV_LAYOUT(condition) static_assert(condition, #condition)
#include "quorvel/application_abi_v1_layout.inc"
#undef QV_LAYOUT

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_start_v1(uint64_t session, uint64_t* out_driver, ErrorV1* error) {
  return rt::export_shell(error, [&] { return sdk::auto_sync_driver_start_into(session, {}, out_driver); });
}

QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_start_observed_v1(uint64_t session,
                                                                  QuorvelAutoSyncObserverV1 observer,
                                                                  void* user_data, uint64_t* out_driver,
                                                                  ErrorV1* error) {
  return rt::export_shell(error, [&] {
    return sdk::auto_sync_driver_start_into(session, sdk::AutoSyncObserver{observer, user_data}, out_driver);
  });
}

QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_pause_v1(uint64_t driver, ErrorV1* error) {
  return rt::export_shell(error, [&] { return sdk::auto_sync_driver_pause(driver); });
}

QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_resume_v1(uint64_t driver, ErrorV1* error) {
  return rt::export_shell(error, [&] { return sdk::auto_sync_driver_resume(driver); });
}

QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_wake_v1(uint64_t driver, ErrorV1* error) {
  return rt::export_shell(error, [&] { return sdk::auto_sync_driver_wake(driver); });
}

QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_stop_v1(uint64_t driver, ErrorV1* error) {
  return rt::export_shell(error, [&] { return sdk::auto_sync_driver_stop(driver); });
}

QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_release_v1(uint64_t driver, ErrorV1* error) {
  return rt::export_shell(error, [&] { return sdk::auto_sync_driver_release(driver); });
}

QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_status_v1(uint64_t driver, QuorvelAutoSyncDriverStatusV1* out,
                                                          uint32_t out_size, ErrorV1* error) {
  return rt::export_shell(error, [&] { return sdk::auto_sync_driver_status(driver, out, out_size); });
}

QUORVEL_EXPORT void quorvel_auto_sync_driver_status_init_v1(QuorvelAutoSyncDriverStatusV1* record) {
  if (record == nullptr) return;
  *record = QuorvelAutoSyncDriverStatusV1{};
  record->struct_size = sizeof(QuorvelAutoSyncDriverStatusV1);
  record->abi_version = 1;
}

QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_status_size_v1(void) {
  return sizeof(QuorvelAutoSyncDriverStatusV1);
}

QUORVEL_EXPORT uint32_t quorvel_c_sdk_version_v1(void) { return 1; }

}  // extern "C"
