// The WAL capture's status record, the database rebase of the shared WAL state, and
// the forwards of prefetch requests to a sparse session's prefetch runtime.
#include "capture/wal_capture.h"

namespace quorvel::capture {

// The shared WAL fields are read together under a shared hold of data_mutex, so a commit or
// rebase, which takes it exclusively, cannot leave them half updated. The rest comes from this
// capture's own fields after the lock is released.
WalCaptureStatus wal_capture_checkpoint_metric(const WalCapture& capture) {
  WalCaptureStatus status;
  {
    std::shared_lock lock(capture.shared->data_mutex);
    const WalSharedData& data = capture.shared->data;
    if (data.committed) status.committed_frames = data.committed->frame_count;
    status.wal_bytes = data.wal.size();
    status.bookmark = data.bookmark;
    // The WAL sync resets padding_count instead of storing zero when a commit has no padding, so
    // an absent count reads as 0 here.
    status.padding_frames = data.padding_count.value_or(0);
  }
  status.transaction_id = capture.transaction_id;
  status.statement_count = capture.statements.size();
  if (capture.undo) {
    // Counts only saved content: spans of 4096 and 100 bytes with a 50-byte tail add 4246, and the
    // offsets add nothing.
    for (const auto& [offset, bytes] : capture.undo->spans) status.undo_bytes += bytes.size();
    if (capture.undo->tail) status.undo_bytes += capture.undo->tail->size();
  }
  status.bracket_active = capture.active;
  status.checkpoint_bracket = capture.active && capture.kind == WalBracketKind::checkpoint;
  status.durable_commit_seen = capture.durable_commit;
  status.rollback_only = capture.rollback_only;
  return status;
}

// Returns one digest per page of the new base, or nullopt when no connection is open.
base::Result<std::optional<branch::CapturePins>> wal_state_rebase(SharedWalState& state,
                                                                  branch::SharedDigests pages) {
  // Ownership mutex first, then the write lock: no connection can start a WAL
  // mutation while the state is replaced.
  std::lock_guard ownership(state.ownership_mutex);
  // Checked before anything is cleared, so a refused rebase leaves the shared state as it was.
  if (state.owned) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "database rebase retained WAL mutation ownership");
  }
  std::unique_lock lock(state.data_mutex);
  WalSharedData& data = state.data;
  data.wal.clear();
  // Without a committed prefix the next wal_capture_parse_wal starts at frame 0 from the header's
  // stored checksum. A prefix kept past the cleared WAL would describe frames that are gone.
  data.committed.reset();
  data.padding_count.reset();
  data.bookmark = 0;
  data.committed_page_versions.clear();
  data.committed_sizes.clear();
  // With no connections the old manifest is dropped and `pages` goes unused.
  if (data.connection_count == 0) {
    data.manifest.reset();
    return std::optional<branch::CapturePins>();
  }
  SharedMainManifest manifest = main_manifest_from_base(std::move(pages));
  data.manifest = manifest;
  branch::CapturePins pins;
  pins.reserve(manifest->page_count);
  // Pins follow the zero-based page index: a page_count of 3 yields the digests of pages 0, 1 and
  // 2 in that order.
  for (std::uint64_t i = 0; i < manifest->page_count; ++i) pins.push_back(manifest->page_digest(i));
  return std::optional<branch::CapturePins>(std::move(pins));
}

// ---------------------------------------------------------------------------
// Prefetch forwards (sparse_binding.h) over the capture's sparse binding.

base::Result<> wal_capture_prefetch_wake(WalCapture& capture) { return sparse_prefetch_wake(capture.sparse); }

base::Result<> wal_capture_prefetch_flush(WalCapture& capture) {
  return sparse_prefetch_flush(capture.sparse, capture.branch);
}

base::Result<std::optional<branch::PrefetchBinding>> wal_capture_prefetch_poll(WalCapture& capture) {
  return sparse_prefetch_poll(capture.sparse);
}

base::Result<> wal_capture_prefetch_take(WalCapture& capture) { return sparse_prefetch_take(capture.sparse); }

base::Result<> wal_capture_prefetch_submit(WalCapture& capture,
                                           std::optional<branch::PrefetchInstallOutcome> outcome) {
  // An empty outcome is forwarded as it is, not treated as an error here.
  return sparse_prefetch_submit(capture.sparse, std::move(outcome));
}

base::Result<> wal_capture_detach_prefetch(WalCapture& capture) { return sparse_prefetch_detach(capture.sparse); }

base::Result<> wal_capture_submit_statement_prefetch(WalCapture& capture, PrefetchStatement statement) {
  return sparse_prefetch_begin_statement(capture.sparse, std::move(statement));
}

base::Result<> wal_capture_notify_sparse_reader(WalCapture& capture, bool statement_wrote) {
  return sparse_prefetch_notify_reader(capture.sparse, capture.branch, statement_wrote);
}

}  // namespace quorvel::capture
