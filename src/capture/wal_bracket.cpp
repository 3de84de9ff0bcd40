// The WAL capture's capture bracket: the fourteen CaptureBracket operations, the
// bracket's begin, reset and release, and the main-manifest refresh at the end of a
// checkpoint bracket.
#include "base/sync_point.h"
#include "capture/bracket_verdict.h"
#include "capture/wal_capture.h"
#include "capture/wal_traffic_internal.h"

namespace quorvel::capture {

using base::ErrorKind;
using namespace wal_detail;

namespace {

// Closed is tested before idle, so a closed capture answers the closed error even if a bracket was
// still active.
base::Result<> require_open_bracket(const WalCapture& capture) {
  if (capture.closed) return closed_error();
  if (!capture.active) return outside_error();
  return {};
}

// Restores the WAL, releases the bracket whatever the restore did, and answers the
// restore's error, else the release's, else `outcome`.
base::Result<> restore_and_release(WalCapture& capture, base::Result<> outcome) {
  // The restore must come first: the release resets the bracket, and that drops the undo record.
  auto restored = wal_capture_restore_undo(capture);
  auto released = wal_capture_release_bracket(capture);
  if (!restored) return restored;
  if (!released) return released;
  return outcome;
}

// The WAL capture's words for the shared verdict's refusals.
base::Result<> wal_refusal(BracketRefusal refusal) {
  switch (refusal) {
    case BracketRefusal::none:
      return {};
    case BracketRefusal::rollback_after_durable:
      return contract("engine reported rollback after durable WAL commit");
    case BracketRefusal::rollback_only_commit:
      return contract(kRollbackOnlyCommitMessage);
    case BracketRefusal::commit_without_durable:
      return contract("engine reported commit without a valid WAL sync");
  }
  return {};
}

// Pins only after a successful refresh; a refresh failure returns before any piece is pinned.
base::Result<> refresh_and_pin(WalCapture& capture) {
  QV_TRY(wal_capture_refresh_main_manifest(capture));
  return wal_capture_pin_main_pieces(capture);
}

}  // namespace

bool WalCapture::bracket_active() const { return active; }

bool WalCapture::durable_commit_seen() const { return durable_commit; }

// Arms an ID for the next bracket. It survives the reset at that bracket's begin, which clears
// only `transaction_id`, and is dropped at the release, so it must be armed before begin and
// serves one bracket at most.
base::Result<> WalCapture::arm_replay_transaction_id(std::string id) {
  if (closed) return closed_error();
  if (active || transaction_id || armed_transaction_id) {
    return contract("replay transaction ID requires an idle unarmed capture");
  }
  armed_transaction_id = std::move(id);
  return {};
}

base::Result<> WalCapture::begin_transaction_bracket() {
  return wal_capture_begin_bracket(*this, WalBracketKind::transaction);
}

base::Result<> WalCapture::record_statement(CapturedStatement statement) {
  QV_TRY(wal_capture_require_transaction_bracket(*this));
  statements.push_back(std::move(statement));
  return {};
}

base::Result<> WalCapture::record_checked_statement(CapturedStatement statement,
                                                    std::optional<std::string> context) {
  return record_checked_statement(std::move(statement), std::move(context), {});
}

base::Result<> WalCapture::record_checked_statement(CapturedStatement statement,
                                                    std::optional<std::string> context,
                                                    std::vector<std::string> settings) {
  // The whole check of record_statement comes first, so that a refusal leaves the
  // recorder untouched too.
  QV_TRY(require_open_bracket(*this));
  QV_TRY(wal_capture_require_transaction_bracket(*this));
  // `statements.size()` is the index the new statement is about to take: with two statements held
  // the recorder is given 2, and the push below fills that place. A recorder refusal returns
  // before the push, so the list doesn't run ahead of it.
  QV_TRY(recipe_record_checked_statement(recorder, statements.size(), std::move(context),
                                         std::move(settings)));
  statements.push_back(std::move(statement));
  return {};
}

base::Result<> WalCapture::complete_checked_statement(values::StatementPredicate outcome) {
  QV_TRY(require_open_bracket(*this));
  return recipe_complete_checked_statement(recorder, std::move(outcome));
}

// The reset at begin and at release drops the signal, so it has to be installed after the bracket
// has begun. end_bracket() reads its value.
void WalCapture::set_rollback_signal(CaptureSignal signal) { rollback_signal = std::move(signal); }

void WalCapture::set_commit_signal(CaptureSignal signal) {
  // The WAL capture learns of a commit from the WAL sync, never from the hook.
  signal.reset();
}

void WalCapture::set_replay_prefix(bool flag) { replay_prefix = flag; }

base::Result<> WalCapture::drop_failed_statement(const CapturedStatement& statement) {
  QV_TRY(wal_capture_require_transaction_bracket(*this));
  // Only the newest entry can go, because the recorder also drops just its last one; removing
  // another would shift the indexes both sides share.
  if (statements.empty() || statements.back() != statement) {
    return contract("failed statement is not the latest recipe entry");
  }
  statements.pop_back();
  recipe_drop_last_statement(recorder);
  return {};
}

// On an idle capture this succeeds without effect. Inside a bracket the mark can't be taken back
// and lasts until the next reset.
base::Result<> WalCapture::mark_rollback_only() {
  if (closed) return closed_error();
  if (active) rollback_only = true;
  return {};
}

// Ends the bracket by its kind. A checkpoint either refreshes the manifest and releases, or
// restores the WAL; a transaction follows the shared verdict on the facts collected here. A failed
// restore or release takes precedence over a refusal.
base::Result<> WalCapture::end_bracket(bool committed) {
  QV_TRY(require_open_bracket(*this));
  // Read once, before any path below releases the bracket, since the reset clears both the flag
  // and the signal.
  const bool refused = rollback_only || (rollback_signal && rollback_signal->load());
  if (kind == WalBracketKind::checkpoint) {
    if (committed && !refused) {
      QV_TRY(refresh_and_pin(*this));  // the bracket stays open on a failure
      return wal_capture_release_bracket(*this);
    }
    // SQLite reports a commit that the capture must refuse: the WAL is restored, and the refusal
    // is answered unless the restore or release itself fails.
    if (committed) return restore_and_release(*this, contract("rollback-only checkpoint cannot commit"));
    auto released = restore_and_release(*this, {});
    // Runs even when the release failed, and after the restore, because the refresh looks at
    // whether the restored WAL is empty. The earlier error is still the one answered.
    auto refreshed = refresh_and_pin(*this);
    if (!released) return released;
    return refreshed;
  }
  const BracketVerdict verdict = bracket_verdict(BracketFacts{
      .committed = committed, .durable = durable_commit, .refused = refused, .pending_write = wal_mutated});
  base::Result<> outcome = wal_refusal(verdict.refusal);
  // Only a discard puts the old WAL bytes back. Any other ending keeps them, and a refusal may
  // still be returned after the release.
  if (verdict.ending == BracketEnding::discard) return restore_and_release(*this, std::move(outcome));
  QV_TRY(wal_capture_release_bracket(*this));
  return outcome;
}

// ---------------------------------------------------------------------------

base::Result<> wal_capture_begin_bracket(WalCapture& capture, WalBracketKind kind) {
  if (capture.closed) return closed_error();
  if (capture.active) return contract("a transaction bracket is already active");
  // Ownership still held while no bracket is active means the last release did not give it back,
  // so no new bracket starts on top of it.
  if (capture.ownership_held) {
    return base::fail(ErrorKind::InternalFailure, "idle WAL capture retained mutation ownership");
  }
  // The reset precedes the two assignments because it also clears `active` and `kind`.
  wal_capture_reset_bracket(capture);
  capture.active = true;
  capture.kind = kind;
  return {};
}

// Clears what belongs to one bracket. The armed transaction ID, mutation ownership and the shared
// WAL data are left alone, so begin can call this without losing an ID armed for it.
void wal_capture_reset_bracket(WalCapture& capture) {
  capture.active = false;
  capture.kind = WalBracketKind::none;
  capture.transaction_id.reset();
  capture.statements.clear();
  capture.recorder = CheckedRecipeRecorder();
  capture.rollback_signal.reset();
  capture.replay_prefix = false;
  capture.rollback_only = false;
  capture.durable_commit = false;
  capture.undo.reset();
  capture.written_ranges.clear();
  capture.wal_mutated = false;
}

base::Result<> wal_capture_release_bracket(WalCapture& capture) {
  wal_capture_reset_bracket(capture);
  capture.armed_transaction_id.reset();
  {
    std::unique_lock lock(capture.shared->data_mutex);
    // Not a no-op: an empty buffer may still hold spare segments from a truncation, and clear()
    // frees those. A buffer with bytes keeps its spares for the next growth. The inner scope ends
    // the data lock before ownership is released.
    if (capture.shared->data.wal.empty()) capture.shared->data.wal.clear();
  }
  QV_SYNC_POINT("wal_capture:release_bracket");
  // The bracket is already idle here, so a failure leaves nothing to end again; if ownership stays
  // held, the next begin refuses.
  return wal_capture_release_ownership(capture);
}

base::Result<> wal_capture_refresh_main_manifest(WalCapture& capture) {
  SharedWalState& state = *capture.shared;
  // Held from the emptiness test to the last clear, so that no holder of the lock sees the new
  // manifest beside the old overrides.
  std::unique_lock lock(state.data_mutex);
  // A checkpoint that left WAL bytes did not copy everything back; its overrides stay.
  if (!state.data.wal.empty()) return {};
  // A failure returns here with the manifest and the overrides unchanged.
  QV_ASSIGN_OR_RETURN(branch::SharedDigests pages,
                      branch::branch_front_manifest_digests(capture.branch));
  state.data.manifest = main_manifest_from_base(std::move(pages));
  // With the WAL empty, the manifest just read describes the main file by itself, so the committed
  // page versions and sizes laid over the old one must go.
  state.data.committed_page_versions.clear();
  state.data.committed_sizes.clear();
  return {};
}

}  // namespace quorvel::capture
