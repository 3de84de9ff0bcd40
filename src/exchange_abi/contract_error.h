// The contract violation the exchange ABI reports for a broken argument or handle.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::exchange_abi {

inline std::unexpected<base::RuntimeError> contract(std::string_view message) {
  return base::fail(base::ErrorKind::ContractViolation, std::string(message));
}

}  // namespace quorvel::exchange_abi
