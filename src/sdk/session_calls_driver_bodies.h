// The driver bodies the session calls use, behind plain functions of their own so
// that the translation units of the session calls need not include the driver's
// C++ interface.
// Each behaves as the export of the same purpose without its panic guard: the
// record is reset first and the return value is 0 or the code written into it.
// They reach only the drivers the SDK started for its own sessions, which the
// exports never reach.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "quorvel/application_abi_v1.h"
#include "quorvel/runtime_abi.h"

namespace quorvel::sdk::driver_bodies {

std::uint32_t start(std::uint64_t session, QuorvelAutoSyncObserverV1 observer, void* user_data,
                    std::uint64_t* out_driver, ErrorV1* error);
std::uint32_t pause(std::uint64_t driver, ErrorV1* error);
std::uint32_t resume(std::uint64_t driver, ErrorV1* error);
std::uint32_t wake(std::uint64_t driver, ErrorV1* error);
std::uint32_t stop(std::uint64_t driver, ErrorV1* error);
std::uint32_t release(std::uint64_t driver, ErrorV1* error);
std::uint32_t status(std::uint64_t driver, QuorvelAutoSyncDriverStatusV1* out, std::uint32_t out_size,
                     ErrorV1* error);

// The session's count of noted local changes (see SessionAutoSync::noted_changes),
// or null when the session cannot be found.
std::shared_ptr<const std::atomic<std::uint64_t>> noted_local_changes(std::uint64_t session);

}  // namespace quorvel::sdk::driver_bodies
