// The integrity errors the exchange reports for remote history that breaks its
// rules.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::exchange {

inline constexpr std::string_view kRepeatedTransaction = "retained history repeats a transaction ID";

inline std::unexpected<base::RuntimeError> integrity(std::string_view message) {
  return base::fail(base::ErrorKind::Integrity, std::string(message));
}

}  // namespace quorvel::exchange
