#include "runtime_abi/token_registries.h"

namespace quorvel::runtime_abi {

// Each registry is created on first use and never destroyed, so a token released
// while static destructors run still finds it.

HandleRegistry<SyncOutcomeEntry>& sync_outcome_registry() {
  static auto* registry = new HandleRegistry<SyncOutcomeEntry>(kSyncOutcomeRegistry);
  return *registry;
}

HandleRegistry<PreparedSyncEntry>& prepared_sync_registry() {
  static auto* registry = new HandleRegistry<PreparedSyncEntry>(kPreparedSyncRegistry);
  return *registry;
}

HandleRegistry<PreparedRebaseEntry>& prepared_rebase_registry() {
  static auto* registry = new HandleRegistry<PreparedRebaseEntry>(kPreparedRebaseRegistry);
  return *registry;
}

}  // namespace quorvel::runtime_abi
