// The start of a sync operation on the session's side: the session freezes what it
// will publish (session_prepare_sync) and the frozen prefix, even an empty one, is
// wrapped into a new SyncOperation awaiting its exchange step. The start-sync export
// registers the operation; its exchange and completion then run through the
// sync-operation exports.
//
// Threads: any thread but the session's owner threads, with the session's engine
// lifecycle lock held by the caller (session/session_sync.h run_on_session_runtime).
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "exchange_abi/sync_operation.h"
#include "session/session_runtime.h"

namespace quorvel::exchange_abi {

// start_sync_operation: the preparation's refusals pass through unchanged; an
// exhausted identifier counter fails with internal_failure "sync-operation
// identifier space is exhausted" and the prepared sync is dropped (the frozen
// prefix stays frozen in the branch, and the next preparation reuses it).
base::Result<SyncOperationRef> start_sync_operation(session::SessionRuntime& runtime,
                                                    std::optional<std::uint64_t> limit);

}  // namespace quorvel::exchange_abi
