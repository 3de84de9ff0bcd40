// The registries of the bare tokens that exports hand out for transient results a
// caller passes back into later calls: sync outcomes, prepared syncs and prepared
// rebases. Each entry records the handle of the session that produced it. Lookups
// copy the entry; the release exports take it out, and nothing else ever does:
// closing the producing session leaves its tokens registered.
//
// A sync outcome is the exchange's publication outcome and a prepared sync the
// branch's prepared sync, both immutable and shared. The prepared rebase is
// declared here only; the rebase work that produces it defines it (a shared_ptr to
// an incomplete type destroys its object with the deleter made where the type was
// complete). Process-wide; any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "runtime_abi/registries.h"

namespace quorvel::runtime_abi {

struct PreparedRebase;  // what a session's rebase preparation produced; has its own lock

// The outcome of one exchange, and the session whose prepared sync it published.
struct SyncOutcomeEntry {
  std::shared_ptr<const branch::PublicationOutcome> outcome;
  std::uint64_t session = 0;
};

// What a session's sync preparation produced, and that session.
struct PreparedSyncEntry {
  std::shared_ptr<const branch::PreparedSync> prepared;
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
