// The contract violation the rebase preparations report for a broken request.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::rebase {

inline std::unexpected<base::RuntimeError> contract(std::string_view message) {
  return base::fail(base::ErrorKind::ContractViolation, std::string(message));
}

}  // namespace quorvel::rebase
