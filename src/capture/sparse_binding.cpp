// The sparse binding's remote-read rule: a main-file page that the branch does not
// hold is read from the pinned remote revision, after checking that the branch's
// refusal names exactly the page asked for and that the pinned base holds it.
#include "capture/sparse_binding.h"

#include <utility>

namespace quorvel::capture {

base::Result<base::Bytes> sparse_resolve_remote_read_required(branch::BranchAccess& branch,
                                                              SparseBinding* binding,
                                                              std::uint64_t page_index,
                                                              base::Result<base::Bytes> read) {
  if (read || read.error().kind != base::ErrorKind::RemoteReadRequired) return read;
  const auto* detail = std::get_if<base::RemoteReadDetail>(&read.error().detail);
  if (detail == nullptr) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "remote-read-required error omitted its page identity");
  }
  auto digest = values::parse_digest_str(detail->digest);
  if (!digest) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "remote-read-required error contains an invalid digest");
  }
  if (detail->index != page_index) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "remote-read-required page index changed");
  }
  // Only a page the pinned base holds can be fetched: anything else (a page the
  // outbox wrote, or past the base's end) was lost locally and no remote has it.
  // The branch answers that one page of its base, so a cold scan costs one digest
  // per page here and not the whole base page list.
  QV_ASSIGN_OR_RETURN(branch::BasePiece base, branch::branch_front_base_piece(branch, page_index));
  if (!base.digest || *base.digest != *digest) {
    return base::fail(base::ErrorKind::Integrity,
                      "missing local after-image is not recoverable from the pinned remote base");
  }
  if (binding == nullptr || !binding->reader) return read;
  QV_ASSIGN_OR_RETURN(SparsePage page,
                      binding->reader->read_pinned_page(branch, base, page_index, *digest));
  if (!page.served_by_prefetch) {
    QV_TRY(branch::branch_front_install_remote_piece(branch, page_index, page.bytes));
  } else if (binding->deferral != PrefetchDeferral::not_applicable) {
    // Installed later by the owner's drain job; until then a flush keeps
    // background prefetch paused.
    binding->pending_pages.insert(page_index);
  }
  return std::move(page.bytes);
}

// ---------------------------------------------------------------------------
// Prefetch forwards.

namespace {

PrefetchRuntime* runtime_of(std::optional<SparseBinding>& sparse) {
  return sparse ? sparse->runtime.get() : nullptr;
}

void retire_statement_state(SparseBinding& binding) {
  if (binding.deferral == PrefetchDeferral::not_applicable) return;
  binding.pending_pages.clear();
  binding.in_statement = false;
  binding.deferral = PrefetchDeferral::idle;
}

}  // namespace

base::Result<> sparse_prefetch_wake(std::optional<SparseBinding>& sparse) {
  if (!sparse) return {};
  if (sparse->deferral != PrefetchDeferral::not_applicable) sparse->in_statement = true;
  if (PrefetchRuntime* runtime = runtime_of(sparse)) return runtime->pause();
  return {};
}

base::Result<> sparse_prefetch_flush(std::optional<SparseBinding>& sparse) {
  if (!sparse) return {};
  SparseBinding& binding = *sparse;
  const bool in_statement = std::exchange(binding.in_statement, false);
  if (binding.deferral != PrefetchDeferral::not_applicable && in_statement && !binding.pending_pages.empty()) {
    binding.deferral = PrefetchDeferral::advance_deferred;
    return {};
  }
  if (PrefetchRuntime* runtime = runtime_of(sparse)) return runtime->resume();
  return {};
}

base::Result<std::optional<branch::PrefetchBinding>> sparse_prefetch_poll(std::optional<SparseBinding>& sparse) {
  if (PrefetchRuntime* runtime = runtime_of(sparse)) return runtime->cache_view();
  return std::optional<branch::PrefetchBinding>();
}

base::Result<> sparse_prefetch_take(std::optional<SparseBinding>& sparse) {
  if (sparse) retire_statement_state(*sparse);
  return {};
}

base::Result<> sparse_prefetch_submit(std::optional<SparseBinding>& sparse,
                                      std::optional<branch::PrefetchInstallOutcome> outcome) {
  if (!sparse) return {};
  SparseBinding& binding = *sparse;
  const bool deferred = binding.deferral == PrefetchDeferral::advance_deferred;
  if (binding.deferral != PrefetchDeferral::not_applicable) binding.deferral = PrefetchDeferral::idle;
  if (PrefetchRuntime* runtime = runtime_of(sparse)) {
    return runtime->apply_demand_installation(std::move(outcome), deferred);
  }
  return {};
}

base::Result<> sparse_prefetch_detach(std::optional<SparseBinding>& sparse) {
  if (!sparse) return {};
  retire_statement_state(*sparse);
  std::shared_ptr<PrefetchRuntime> runtime = std::move(sparse->runtime);
  sparse->runtime.reset();
  if (!runtime) return {};
  return runtime->close();
}

base::Result<> sparse_prefetch_begin_statement(std::optional<SparseBinding>& sparse, PrefetchStatement statement) {
  if (PrefetchRuntime* runtime = runtime_of(sparse)) return runtime->begin_statement(std::move(statement));
  return {};
}

base::Result<> sparse_prefetch_notify_reader(std::optional<SparseBinding>& sparse, branch::BranchAccess& branch,
                                             bool statement_wrote) {
  if (!sparse || !sparse->reader) return {};
  return sparse->reader->finish_statement(branch, statement_wrote);
}

}  // namespace quorvel::capture
