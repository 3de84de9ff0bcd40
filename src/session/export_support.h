// Helpers the session's runtime exports share: the contract violation a broken
// argument reports, and the checks of the arguments several exports take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime_abi/statement_call_records.h"

namespace quorvel::session {

inline constexpr const char* kInfoOutputNull = "statement-info output is null";

inline std::unexpected<base::RuntimeError> contract(std::string_view message) {
  return base::fail(base::ErrorKind::ContractViolation, std::string(message));
}

// The SQL text argument of a statement export, checked as UTF-8.
inline base::Result<std::string> sql_argument(const char* sql, std::size_t sql_len) {
  return runtime_abi::sql_text_argument(reinterpret_cast<const std::uint8_t*>(sql), sql_len, "sql");
}

}  // namespace quorvel::session
