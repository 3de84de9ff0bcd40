// Checkpoints, busy timeout and prefetch status of the session's default
// connection: the owner replies of the manual checkpoint and the checkpoint status
// turned into the Runtime ABI's snapshots, and the prefetch-status owner operation.
//
// The prefetch-status job runs on the connection's owner thread and never makes the
// SQLite attachment: before the attachment was made the status comes from the
// connection's pending prefetch options, afterwards from the prefetch runtime of
// its capture. A connection without prefetch options (every connection of a local
// session, which has no remote source) reports no status.
//
// Threads: owner_prefetch_status may be called from any thread but the target
// owner's; the conversions are pure.
#pragma once

#include <optional>

#include "base/result.h"
#include "owner/connection_owner.h"
#include "owner/owner_session_jobs.h"
#include "runtime_abi/status_records.h"

namespace quorvel::session {

// The checkpoint status record's snapshot of an owner reply (none: no policy).
std::optional<runtime_abi::CheckpointPolicyStatus> checkpoint_status_snapshot(
    const std::optional<owner::CheckpointStatus>& status);

// The checkpoint result record's snapshot of the frames SQLite reported.
runtime_abi::CheckpointResult checkpoint_result_snapshot(const owner::CheckpointFrames& frames);

// The prefetch status of the connection, or none. Before the attachment is made it
// comes from the connection's prefetch options (none without them): state 1 when
// background prefetch is on with a target, else 0, the target at the background
// target's place and zeros elsewhere. Afterwards it is the status snapshot of the
// capture's prefetch runtime (none without one): its state code (8 once closed) and
// its 22 values in order; a failure to take it is the error.
base::Result<std::optional<runtime_abi::PrefetchCoordinatorStatus>> owner_prefetch_status(
    owner::ConnectionOwner& owner);

}  // namespace quorvel::session
