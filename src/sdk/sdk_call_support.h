// Helpers the SDK's runtime calls share: the engine profile numbers, the revision
// bytes a record carries, and the handle of an open exchange.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/runtime_client.h"
#include "sdk/session_calls.h"

namespace quorvel::sdk {

// The engine profile numbers the Runtime ABI takes.
inline constexpr std::uint8_t kRollbackProfile = 0;
inline constexpr std::uint8_t kWalExclusiveProfile = 1;

inline Revision revision_of(const std::uint8_t (&bytes)[32]) {
  Revision revision;
  std::memcpy(revision.data(), bytes, revision.size());
  return revision;
}

inline RuntimeCallResult<std::uint64_t> exchange_handle_of(const ExchangeHolder& exchange) {
  const std::uint64_t handle = exchange.exchange();
  if (handle == 0) return sdk_contract_failure(std::string(kExchangeClosed));
  return handle;
}

}  // namespace quorvel::sdk
