// The refusal the decoders of runtime records and buffers share.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "sdk/runtime_client.h"

namespace quorvel::sdk {

// A record or buffer the runtime wrote that breaks its layout: a contract failure.
inline std::unexpected<RuntimeCallError> refuse(std::string message) {
  return sdk_contract_failure(std::move(message));
}

}  // namespace quorvel::sdk
