// Preparation of a rebase against the remote: the first half of moving the local
// branch onto a newer remote revision. It reads the retained history, decides the
// target and the remote transactions the move covers, builds the rebase state and
// has the target staged into the branch (rebase_staging.h). Applying the result
// replays the local transactions on the new base.
//
// - prepare_rebase (kind conflict) follows a sync whose publication lost the race
//   for the remote head: it is tied to that prepared sync and its outcome.
// - prepare_resync (kind resync) follows the remote head when no sync is losing.
// - recover_staged_rebase rebuilds a prepared rebase from the staged state a branch
//   kept across a close and reopen.
//
// The same conflict, or a resync from the same base, finds the state it staged
// before and gets it back unchanged (same identifier and attempt nonce) without any
// remote work; any other staged or replaying state blocks preparation with
// contract_violation "another remote winner is already staged".
//
// Preparation changes the branch only through the session's sync-and-rebase host:
// it retires quarantine tombstones whose revision left the retained history (durable
// even when a later step fails) and stages the target. It runs on the preparing
// thread, which holds the session runtime on loan; bucket reads go through the
// remote-reader template, whose cache keeps what they load.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "branch/rebase_state.h"
#include "exchange/retained_history.h"
#include "rebase/prepared_rebase.h"
#include "rebase/rebase_remote_reader.h"
#include "session/sync_rebase_host.h"
#include "values/domain.h"

namespace quorvel::rebase {

// The conflict rebase of `prepared`, whose publication ended in `conflict`. The
// remote identity (engine profile and key) is the prepared sync's. In order:
// contract_violation "conflict is not for the prepared sync job" (another revision
// identifier or base); the host's confirm_frozen_sync; the template; a staged state
// (its identifier verified; the same conflict from the same base returned as it is);
// the retained history; without a head, integrity_error naming the base (see
// head_lineage.h) or, without a base, contract_violation "conflict resolution
// requires a remote head"; sync_deferred "remote head is in a cleaning tenure"; the
// revisions from the base to the head, or, when the base left retained history,
// the head's descent from the base (head_lineage.h) and every retained revision,
// preceded by the frozen commits when their publication is decided published as a
// resync decides it; the target snapshot (rebase_target_reads.h: sync_deferred
// when the target left retained history while it was read); their remote recipes;
// quarantine tombstones retired; the new state; the staging.
base::Result<PreparedRebase> prepare_rebase(RebaseRemoteReader reader, session::SyncRebaseHost& host,
                                            const branch::NotPublished& conflict,
                                            const branch::PreparedSync& prepared);

// The resync onto the remote head, with the session's encryption key. In order: the
// host's rebase context; the template; a staged resync from the context's base
// returned as it is; the retained history; without a head, integrity_error naming
// the base when the branch has one (a missing head is never an empty bucket), else
// history_retired "remote history has no retained head for resync"; sync_deferred
// "remote head is in a cleaning tenure"; with no frozen sync and the head at the
// branch's base, a fresh state with nothing to stage (head_is_base); a head that does
// not descend from the base is refused (head_lineage.h); a frozen prefix known
// unpublished replays, one whose publication may have moved the head is told from
// the head's lineage (history_retired "frozen publication left retained history
// before it was acknowledged" and the way out when it cannot be told; nothing
// written); the target snapshot (read as prepare_rebase reads it); the recipes of
// every retained revision (floor first), preceded by the frozen commits when their
// publication is a collected revision of the lineage; quarantine tombstones retired;
// the new state and the staging.
base::Result<PreparedRebase> prepare_resync(RebaseRemoteReader reader, session::SyncRebaseHost& host,
                                            const std::optional<values::EncryptionKey>& key);

// A staged state read back from the branch as a prepared rebase without template:
// its identifier verified (integrity_error "rebase identifier disagrees with its
// immutable inputs"); contract_violation "only a staged rebase can be recovered" for
// a replaying one.
base::Result<PreparedRebase> recover_staged_rebase(branch::RebaseState state);

// The remote recipes of `revisions`, in their order and within one revision in
// stored order, read (sealed lists opened with the template's key) and checked as
// the template's cache checks them: integrity_error "remote recipe transaction ID is
// invalid: <reason>"; a recipe that cannot be encoded fails as its wire error. The
// digests of recipes still held as texts (a record read on demand, a sealed list)
// are taken from the texts without building the recipes.
base::Result<std::vector<branch::RemoteRecipe>> decode_remote_recipes(
    const session::RemoteReaderTemplate& remote_template, const std::vector<exchange::RetainedRevisionRef>& revisions);

}  // namespace quorvel::rebase
