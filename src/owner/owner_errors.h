// The errors several owner operations report alike.
#pragma once

#include "base/result.h"

namespace quorvel::owner {

// An operation that needs the attached SQLite connection found none.
inline base::RuntimeError not_attached() {
  return base::make_error(base::ErrorKind::ContractViolation, "SQLite is not attached");
}

// The capture gave its local branch back while an operation still needed it.
inline base::RuntimeError released() {
  return base::make_error(base::ErrorKind::InternalFailure, "capture has released its local branch");
}

inline base::RuntimeError no_capture_profile() {
  return base::make_error(base::ErrorKind::InternalFailure, "analytical reader has no capture profile");
}

}  // namespace quorvel::owner
