// The refusals the record and argument validators share: an invalid argument with
// its remediation, and a record whose structure size is not the one this library has.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "application_abi/error_record.h"

namespace quorvel::application_abi {

inline std::unexpected<sdk::SdkError> refuse(std::string message, std::string_view remediation) {
  return std::unexpected(invalid_argument(std::move(message), remediation));
}

inline std::unexpected<sdk::SdkError> wrong_size(std::string_view name) {
  return refuse(std::string(name) + " has the wrong structure size", remediation::kInitializeStructure);
}

}  // namespace quorvel::application_abi
