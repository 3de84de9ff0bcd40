// The contract violation a host storage adapter reports when the host's callbacks
// break their rules.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::storage {

inline base::RuntimeError breach(std::string_view message) {
  return base::make_error(base::ErrorKind::ContractViolation, std::string(message));
}

}  // namespace quorvel::storage
