// The WAL capture's status record, the database rebase of the shared WAL state, and
// the forwards of prefetch requests to a sparse session's prefetch runtime.
#include "capture/wal_capture.h"

namespace quorvel::capture {

WalCaptureStatus wal_capture_checkpoint_metric(const WalCapture& capture) {
  WalCaptureStatus status;
  {
    std::shared_lock lock(capture.shared->data_mutex);
    const WalSharedData& data = capture.shared->data;
    if (data.committed) status.committed_frames = data.committed->frame_count;
    status.wal_bytes = data.wal.size();
    status.bookmark = data.bookmark;
    status.padding_frames = data.padding_count.value_or(0);
  }
  status.transaction_id = capture.transaction_id;
  status.statement_count = capture.statements.size();
  if (capture.undo) {
    for (const auto& [offset, bytes] : capture.undo->spans) status.undo_bytes += bytes.size();
    if (capture.undo->tail) status.undo_bytes += capture.undo->tail->size();
  }
  status.bracket_active = capture.active;
  status.checkpoint_bracket = capture.active && capture.kind == WalBracketKind::checkpoint;
  status.durable_commit_seen = capture.durable_commit;
  status.rollback_only = capture.rollback_only;
  return status;
}

base::Result<std::optional<branch::CapturePins>> wal_state_rebase(SharedWalState& state,
                                                                  branch::SharedDigests pages) {
  // Ownership mutex first, then the write lock: no connection can start a WAL
  // mutation while the state is replaced.
  std::lock_guard ownership(state.ownership_mutex);
  if (state.owned) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "database rebase retained WAL mutation ownership");
  }
  std::unique_lock lock(state.data_mutex);
  WalSharedData& data = state.data;
  data.wal.clear();
  data.committed.reset();
  data.padding_count.reset();
  data.bookmark = 0;
  data.committed_page_versions.clear();
  data.committed_sizes.clear();
  if (data.connection_count == 0) {
    data.manifest.reset();
    return std::optional<branch::CapturePins>();
  }
  SharedMainManifest manifest = main_manifest_from_base(std::move(pages));
  data.manifest = manifest;
  branch::CapturePins pins;
  pins.reserve(manifest->page_count);
  for (std::uint64_t i = 0; i < manifest->page_count; ++i) pins.push_back(manifest->page_digest(i));
  return std::optional<branch::CapturePins>(std::move(pins));
}

// ---------------------------------------------------------------------------
// Prefetch forwards. Without a sparse binding each does nothing.

namespace {

void clear_statement_prefetch(SparseBinding& binding) {
  if (binding.deferral == PrefetchDeferral::not_applicable) return;
  binding.pending_plan.reset();
  binding.pending_pages.clear();
  binding.deferral = PrefetchDeferral::idle;
}

}  // namespace

base::Result<> wal_capture_prefetch_wake(WalCapture& capture) {
  if (!capture.sparse || !capture.sparse->runtime) return {};
  return capture.sparse->runtime->retire_pending();
}

base::Result<> wal_capture_prefetch_flush(WalCapture& capture) {
  if (!capture.sparse) return {};
  SparseBinding& binding = *capture.sparse;
  if (binding.deferral != PrefetchDeferral::not_applicable && binding.in_statement &&
      !binding.pending_pages.empty()) {
    binding.deferral = PrefetchDeferral::advance_deferred;
    return {};
  }
  if (!binding.runtime) return {};
  return binding.runtime->advance();
}

PrefetchSnapshot wal_capture_prefetch_poll(WalCapture& capture) {
  if (!capture.sparse || !capture.sparse->runtime) return {};
  return capture.sparse->runtime->snapshot();
}

base::Result<PrefetchRetirement> wal_capture_prefetch_take(WalCapture& capture) {
  if (!capture.sparse) return PrefetchRetirement{};
  clear_statement_prefetch(*capture.sparse);
  if (!capture.sparse->runtime) return PrefetchRetirement{};
  return capture.sparse->runtime->retire_installed();
}

base::Result<> wal_capture_prefetch_submit(WalCapture& capture, PrefetchDemand demand) {
  if (!capture.sparse) return {};
  SparseBinding& binding = *capture.sparse;
  const bool deferred = binding.deferral == PrefetchDeferral::advance_deferred;
  if (binding.deferral != PrefetchDeferral::not_applicable) binding.deferral = PrefetchDeferral::idle;
  if (!binding.runtime) return {};
  return binding.runtime->apply_demand(std::move(demand), deferred);
}

base::Result<> wal_capture_detach_prefetch(WalCapture& capture) {
  if (!capture.sparse) return {};
  clear_statement_prefetch(*capture.sparse);
  if (!capture.sparse->runtime) return {};
  QV_TRY(capture.sparse->runtime->close());
  capture.sparse->runtime.reset();
  return {};
}

}  // namespace quorvel::capture
