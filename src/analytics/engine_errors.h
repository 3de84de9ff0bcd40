// The execution-engine errors the analytical runtime and its scan report.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/result.h"

namespace quorvel::analytics {

// A failure of DuckDB or of the analytical runtime around it.
inline std::unexpected<base::RuntimeError> engine_error(std::string message) {
  return base::fail(base::ErrorKind::ExecutionEngine, std::move(message));
}

// A failure of the table scan that feeds DuckDB from a session.
inline std::unexpected<base::RuntimeError> scan_error(std::string message) {
  return base::fail(base::ErrorKind::ExecutionEngine, std::move(message));
}

}  // namespace quorvel::analytics
