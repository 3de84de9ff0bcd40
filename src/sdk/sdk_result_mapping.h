// The mapping of a failed runtime call into the application's error, as the SDK
// operations return it, and the SQLite primary codes the mapping tells apart.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "sdk/error_mapping.h"
#include "sdk/runtime_client.h"

namespace quorvel::sdk {

inline constexpr std::uint32_t kSqliteBusy = 5;
inline constexpr std::uint32_t kSqliteLocked = 6;

// The SdkError of a runtime call that failed.
template <class T>
std::unexpected<SdkError> mapped(RuntimeCallResult<T>&& result) {
  return std::unexpected(map_runtime_error(std::move(result).error()));
}

}  // namespace quorvel::sdk
