/*
 * Creates the process-wide engine map on first use and resolves session handles to shared
 * references that keep engines alive.
 */
#include "runtime_abi/session_engine.h"

namespace quorvel::runtime_abi {

HandleRegistry<SessionEngineRef>& engine_registry() {
  static auto* registry = new HandleRegistry<SessionEngineRef>(kEngineRegistry);
  return *registry;
}

base::Result<SessionEngineRef> lookup_session_handle(std::uint64_t session) {
  return engine_registry().lookup(session);
}

}  // namespace quorvel::runtime_abi
