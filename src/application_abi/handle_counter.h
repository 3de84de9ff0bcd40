// The process-wide counter of Application ABI handles. Databases, Connections,
// Transactions, Snapshots, Remotes, rows results and string lists all draw from
// it, so no handle value ever names two objects of any kinds during the life of
// the process. It is separate from the Runtime ABI's counter and from the
// automatic-sync drivers' counter.
//
// The counter starts at 1 and is advanced only by compare-and-swap; 0 and the last
// value (all bits set) are never handed out. Lock-free; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "sdk/sdk_error.h"

namespace quorvel::application_abi {

// The next handle. Once the counter holds the last value, internal_failure
// "<noun> handle space is exhausted" and nothing is drawn.
sdk::SdkResult<std::uint64_t> draw_application_handle(std::string_view noun);

// Test support: the value the next draw hands out, and a way to place it (to show
// exhaustion; a test restores the value it read, so no handle is handed out twice).
std::uint64_t application_handle_counter_for_testing();
void set_application_handle_counter_for_testing(std::uint64_t next);

}  // namespace quorvel::application_abi
