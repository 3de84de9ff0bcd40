// QuorvelDatabaseStatusV1, the status record of a Database, built from the SDK's
// DatabaseStatus: the automatic-sync state name becomes its number, optional
// revisions and the next delay become an availability word and their value.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/application_abi_v1.h"
#include "sdk/database_ops.h"
#include "sdk/sdk_error.h"

namespace quorvel::application_abi {

// The number of an automatic-sync state name: "manual" 1 to "closed" 9 in the
// order of QUORVEL_SYNC_STATE_*_V1; nullopt for any other name.
std::optional<std::uint32_t> sync_state_number(std::string_view name);

// The whole 128-byte record of `status`. A sync state name this layer does not
// know fails with internal_failure "application returned an unknown sync state".
sdk::SdkResult<QuorvelDatabaseStatusV1> database_status_record(const sdk::DatabaseStatus& status);

}  // namespace quorvel::application_abi
