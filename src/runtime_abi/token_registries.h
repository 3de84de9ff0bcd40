// The registries of the bare tokens that exports hand out for transient results a
// caller passes back into later calls: sync outcomes, prepared syncs and prepared
// rebases. Each entry records the handle of the session that produced it. Lookups
// copy the entry; the release exports take it out, and nothing else ever does:
// closing the producing session leaves its tokens registered.
//
// The result types are declared here only; the sync and rebase work that produces
// them defines them (a shared_ptr to an incomplete type destroys its object with
// the deleter made where the type was complete). Process-wide; any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime_abi/registries.h"

namespace quorvel::runtime_abi {

struct SyncOutcome;     // the outcome of one exchange
struct PreparedSync;    // what a session's sync preparation produced
struct PreparedRebase;  // what a session's rebase preparation produced; has its own lock

struct SyncOutcomeEntry {
  std::shared_ptr<const SyncOutcome> outcome;
  std::uint64_t session = 0;
};

struct PreparedSyncEntry {
  std::shared_ptr<const PreparedSync> prepared;
  std::uint64_t session = 0;
};

// The registry holds one reference; a release drops it and the prepared rebase is
// destroyed when its last holder lets go.
struct PreparedRebaseEntry {
  std::shared_ptr<PreparedRebase> rebase;
  std::uint64_t session = 0;
};

HandleRegistry<SyncOutcomeEntry>& sync_outcome_registry();
HandleRegistry<PreparedSyncEntry>& prepared_sync_registry();
HandleRegistry<PreparedRebaseEntry>& prepared_rebase_registry();

}  // namespace quorvel::runtime_abi
