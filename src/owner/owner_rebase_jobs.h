// The owner jobs of a rebase application and of the recovery of a prepared rebase.
//
// On the database owner: beginning the rebase (the staged state becomes the base,
// the outbox the replay queue), the base and outbox read of a rebase that staged
// nothing, the piece list of the new base with the resident-piece accounting the
// WAL state's rebase hands back, and the read of a staged rebase state for
// recovery. Each fails first with storage_unavailable "local branch is closed" on a
// closed branch.
//
// On each further connection owner of the session: the attachment probe, settling
// the connection before the base moves (its checkpoint generation advanced, its
// soft-checkpoint flags cleared, its SQLite connection closed with the capture
// bracket ended), restoring a settled connection when the rebase could not begin,
// pointing the connection at the rebased base (the sparse reader of the new base,
// then the replacement SQLite connection), and retiring an attachment after a
// failed replay, so it attaches again, under the session's materialization lock,
// when next used. These jobs do not enter the session call guard: the rebase
// application holds the guard's exclusive hold (the publication lock) around all of
// them. `owner_cursor_close_all` closes the temporary connection owner a replay ran
// on.
//
// Every submission blocks its thread until the reply and fails with the owner's
// submission errors ("recursive local-owner entry is refused", "local owner is
// closed", "local owner stopped before completing the submitted operation", "local
// owner operation panicked"). Any thread but the owner's own may submit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/piece_manifest.h"
#include "branch/rebase_branch.h"
#include "branch/rebase_state.h"
#include "capture/sparse_binding.h"
#include "owner/attachment.h"
#include "owner/connection_owner.h"
#include "owner/database_owner.h"
#include "values/domain.h"

namespace quorvel::owner {

// ---------------------------------------------------------------------------
// Database owner.

// branch_begin_rebase with `state` (its refusals unchanged).
base::Result<branch::RebaseBeginOutcome> owner_submit_begin_rebase(const std::shared_ptr<DatabaseOwner>& owner,
                                                                   branch::RebaseState state);

struct BaseAndOutbox {
  values::Digest revision;
  std::vector<std::string> outbox_transaction_ids;  // outbox order
  bool operator==(const BaseAndOutbox&) const = default;
};

// The branch's base revision (`fallback` for a branch without one) and the
// transaction IDs of its outbox in outbox order.
base::Result<BaseAndOutbox> owner_submit_base_and_outbox(const std::shared_ptr<DatabaseOwner>& owner,
                                                         values::Digest fallback);

// The piece digests of the branch's base, in page order.
base::Result<branch::SharedDigests> owner_submit_base_piece_digests(const std::shared_ptr<DatabaseOwner>& owner);

// Hands the pins the WAL state's rebase answered to the branch's piece accounting
// (none clears the capture pins).
base::Result<> owner_submit_rebased_piece_accounting(const std::shared_ptr<DatabaseOwner>& owner,
                                                     std::optional<branch::CapturePins> pins);

// A copy of the branch's rebase state when it is in phase staged; none without a
// rebase state or with one that is replaying. Writes nothing.
base::Result<std::optional<branch::RebaseState>> owner_submit_staged_rebase_state(
    const std::shared_ptr<DatabaseOwner>& owner);

// Whether the branch's pending work holds nothing to replay: at least one pending
// transaction (an outbox commit or a queued replay), each a settings-only recipe
// (replay_recipe_settings_only_pragmas), and no prepared transaction. Such work is
// what a fresh WAL database's bootstrap leaves; a rebase completes it without a
// commit. Writes nothing.
base::Result<bool> owner_submit_pending_settings_only(const std::shared_ptr<DatabaseOwner>& owner);

// ---------------------------------------------------------------------------
// Connection owners.

// Whether the attachment is live (materialized) and whether the connection is not
// an exact-revision one. Never fails on its own.
struct AttachmentProbe {
  bool live = false;
  bool writable = false;
  bool operator==(const AttachmentProbe&) const = default;
};
base::Result<AttachmentProbe> owner_submit_probe_attachment(ConnectionOwner& owner);

// Settles the connection for a move of the base: with a checkpoint policy the
// command generation advances ("checkpoint command generation overflowed") and the
// soft flags clear; then open read cursors close, an open transaction rolls back,
// the capture bracket ends and the SQLite connection closes (its settings kept for
// the replacement). A pending attachment is left as it is.
base::Result<> owner_submit_settle_for_rebase(ConnectionOwner& owner);

// Takes up the replacement SQLite connection of a settled attachment (its capture
// still registered); does nothing for any other attachment.
base::Result<> owner_submit_restore_after_rebase(ConnectionOwner& owner);

// Points the connection at the rebased base. For a made attachment: `reader`, when
// given, becomes the capture's sparse reader; a capture's sparse reader is bound to
// the branch's new base; a settled attachment takes up its replacement connection.
// For a pending one `reader` replaces the sparse reader its open parameters hold.
base::Result<> owner_submit_rebased_base(ConnectionOwner& owner,
                                         std::shared_ptr<capture::SparseRemoteReader> reader);

// Retires the attachment of a connection that is made (or settled) and not
// exact-revision: soft checkpoints invalidated, the bracket settled and SQLite
// closed; the attachment is then suspended on `lock` and attaches again under it
// when next used (broken, "SQLite attachment requires close and reopen", when
// SQLite could not be closed). Other attachments are left as they are.
base::Result<> owner_submit_retire_attachment(ConnectionOwner& owner, MaterializationLock lock);

// Closes `owner` (when given) with the attachment close as its final job and
// answers the close's result, dropping `pending`; without an owner answers
// `pending`.
base::Result<> owner_cursor_close_all(std::shared_ptr<ConnectionOwner> owner, base::Result<> pending);

}  // namespace quorvel::owner
