// Test helpers shared by the runtime ABI tests: a placeholder for the session
// runtime slot and the byte view of a C string.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime_abi/session_engine.h"

namespace quorvel::runtime_abi::test {

// The guards and leases only test whether the runtime slot is filled; they never
// touch the runtime. The session layer defines the type, so these tests fill the
// slot with a non-owning placeholder.
inline std::shared_ptr<session::SessionRuntime> placeholder_runtime() {
  static int anchor = 0;
  return {reinterpret_cast<session::SessionRuntime*>(&anchor), [](session::SessionRuntime*) {}};
}

// A C string's characters as the byte pointer the records take.
inline const std::uint8_t* bytes_of(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

}  // namespace quorvel::runtime_abi::test
