// Application of a prepared rebase: the second half of moving the local branch onto
// a newer remote revision. Under the session's publication lock the further
// connections are probed and settled, the branch begins the rebase (the remote
// revision becomes the base, the unpublished local transactions the replay queue),
// a WAL session's shared WAL state moves onto the new base, every further
// connection is pointed at it, and the queued transactions are replayed from their
// recipes on a connection owner: an attached further connection of the session, or
// a temporary connection owner started for the replay and closed before returning.
// A transaction that no longer replays is quarantined, never lost; a replay that
// stops on an environmental failure (a BUSY lock, an I/O error) leaves it queued,
// and the next application or connection that attaches continues from the queue.
//
// Recovery turns a rebase that was staged before the session closed back into a
// prepared rebase (without remote-reader template) that can then be applied.
//
// Threads: any application thread outside the session's owners, holding the
// session's engine lifecycle lock (the exports take it). Lock order, outermost
// first: the prepared rebase's capability lock (held by the caller), the engine
// lifecycle lock, the publication lock, one owner queue lock at a time, the
// remote-reader template lock (briefly).
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "owner/replay_runner.h"
#include "rebase/prepared_rebase.h"
#include "session/session_runtime.h"

namespace quorvel::rebase {

// session_apply_rebase: applies `prepared` to the session and answers the report.
// In order: the publication lock (its refusals); read_only_revision "exact-revision
// session cannot mutate local publication state"; a prepared rebase with nothing
// staged (head_is_base) answers the branch's base (or the prepared revision) and
// its outbox as kept, and touches no connection; otherwise probe, settle (on
// failure every connection is restored), begin (the branch's refusals, e.g.
// contract_violation "rebase transition requires its staged inbox", after which
// every connection is restored), the WAL state's rebase, the rebased base on every
// connection (on failure every connection is settled again), and the replay, whose
// stop is the error (every further connection is then retired and attaches again
// on next use). Applying a rebase whose replay stopped that way again resumes its
// queue: the branch already stands on the new base, so nothing is begun or newly
// reported as published. A successful report begins with what the session's kept
// replay report held (replays resumed by attaching connections, stopped runs),
// which it takes. On success the session's remote-reader template becomes the
// prepared one (when it has one) and the prepared rebase gives its template up; a
// failure leaves both templates as they were.
base::Result<owner::ReplayReport> session_apply_rebase(session::SessionRuntime& runtime, PreparedRebase& prepared);

// session_finish_interrupted_replay: under the publication lock, finishes the
// replay of a rebase that is already replaying (a crash or an environmental stop
// cut its application short), on a temporary connection owner, so that the session
// can prepare a sync again ("active replay blocks sync preparation" otherwise).
// False, touching nothing, for an exact-revision session or a branch that is not
// replaying. The run's completions and quarantines are kept in the session's kept
// replay report, for the next application's report to name. A stop of the run is
// the error (its progress kept likewise).
base::Result<bool> session_finish_interrupted_replay(session::SessionRuntime& runtime);

// session_recover_prepared_rebase: under the publication lock, read_only_revision
// for an exact-revision session, then the branch's staged rebase state as a
// prepared rebase (its identifier verified: integrity_error "rebase identifier
// disagrees with its immutable inputs"); none without a rebase state or with one
// already replaying. Writes nothing.
base::Result<std::optional<PreparedRebase>> session_recover_prepared_rebase(session::SessionRuntime& runtime);

}  // namespace quorvel::rebase
