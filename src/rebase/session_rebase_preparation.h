// The session side of the two rebase-preparation exports: the checks of the
// prepared sync and the sync outcome a conflict rebase starts from, and the frame
// every preparation runs in. That frame holds, outermost first, the exchange's
// lifecycle lock (for the whole preparation, bucket reads and staging included) and
// the loan of the session runtime (other calls of the session wait or are refused
// meanwhile); the preparation works on the leased runtime as the session's
// sync-and-rebase host, and its result is registered under a fresh prepared-rebase
// token before the loan is given back and the exchange unlocked.
//
// Any application thread outside the session's owners; refused at once inside a
// host storage callback, since the locks it takes may be held by the thread that
// runs the callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "rebase/prepared_rebase.h"
#include "rebase/rebase_remote_reader.h"
#include "session/session_runtime.h"
#include "session/sync_rebase_host.h"
#include "values/domain.h"

namespace quorvel::rebase {

// What a conflict rebase starts from.
struct ConflictInputs {
  std::shared_ptr<const branch::PreparedSync> prepared;
  branch::NotPublished conflict;
};

// The prepared sync under `prepared_token` (its registry's refusals; contract_violation
// "prepared sync belongs to another session handle"), then the sync outcome under
// `outcome_token` (its registry's refusals; "sync outcome belongs to another session
// handle"; "rebase preparation requires a conflict outcome" for a published one).
// Both stay registered.
base::Result<ConflictInputs> lookup_conflict_inputs(std::uint64_t session, std::uint64_t prepared_token,
                                                    std::uint64_t outcome_token);

// The session's encryption key as its open configuration gave it (kept in memory
// by the branch on the database owner; never read from a durable record).
base::Result<std::optional<values::EncryptionKey>> session_encryption_key(session::SessionRuntime& runtime);

using Preparation =
    std::function<base::Result<PreparedRebase>(RebaseRemoteReader, session::SyncRebaseHost&, session::SessionRuntime&)>;

// The frame, in order: the exchange locked as every exchange call locks it
// ("exchange lifecycle lock is poisoned", "exchange handle is closed"); the reader
// over its bucket and read concurrency; the session runtime leased (its refusals;
// internal_failure "session-runtime lease is empty"); `prepare`; the result
// registered for `session`. Answers the new prepared-rebase token.
base::Result<std::uint64_t> run_session_rebase_preparation(std::uint64_t session, std::uint64_t exchange,
                                                           const Preparation& prepare);

}  // namespace quorvel::rebase
