// The sparse binding's remote-read rule: a main-file page that the branch does not
// hold is read from the pinned remote revision, after checking that the branch's
// refusal names exactly the page asked for and that the pinned base holds it.
#include "capture/sparse_binding.h"

#include <utility>

namespace quorvel::capture {

namespace {

// The owner's drain, run inside the read whose page filled the demand install buffer:
// a long statement would otherwise see every later page refused by the full buffer
// and never installed, and fetch it again next time. The buffered pages go in as one
// verified batch under the runtime's cache view, and the runtime learns the new
// residency, so its plans skip them. A batch that fails verification installed
// nothing; a failed installation marks the binding ambiguous, as a failed drain
// marks its owner, and stops background prefetch for this generation.
base::Result<> install_demand_pages(SparseBinding& binding, branch::BranchAccess& branch) {
  PrefetchRuntime& runtime = *binding.runtime;
  QV_ASSIGN_OR_RETURN(std::optional<branch::SharedPrefetchBatch> batch, runtime.take_demand_batch());
  if (!batch) return {};
  const auto fail = [&](base::RuntimeError error) -> base::Result<> {
    binding.installation_ambiguous = true;
    runtime.fail_installation();
    return base::fail(std::move(error));
  };
  base::Result<std::optional<branch::PrefetchBinding>> view = runtime.cache_view();
  if (!view) return fail(std::move(view).error());
  std::optional<branch::PrefetchInstallOutcome> outcome;
  if (*view) {
    base::Result<branch::PrefetchInstallOutcome> installed =
        branch::branch_front_install_fetched_pieces(branch, std::move(*batch), std::move(**view));
    if (!installed) return fail(std::move(installed).error());
    outcome = std::move(*installed);
  }
  // Every page this statement buffered so far is installed: a flush need not wait
  // for the drain job to resume background prefetch.
  binding.pending_pages.clear();
  return runtime.apply_demand_installation(std::move(outcome), false);
}

}  // namespace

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
  if (auto held = fetched_batch_lookup(binding->fetched, base.base_revision, page_index, *digest)) {
    return std::move(*held);
  }
  QV_ASSIGN_OR_RETURN(SparsePage page,
                      binding->reader->read_pinned_page(branch, base, page_index, *digest));
  if (!page.served_by_prefetch) {
    // One group write per batch, not one durable commit per fetched page.
    if (fetched_batch_hold(binding->fetched, base.base_revision, page_index, *digest, page.bytes)) {
      QV_TRY(fetched_batch_install(binding->fetched, branch));
    }
    return std::move(page.bytes);
  }
  if (binding->deferral != PrefetchDeferral::not_applicable) {
    // Installed later by the owner's drain job; until then a flush keeps
    // background prefetch paused.
    binding->pending_pages.insert(page_index);
  }
  if (page.install_due && binding->runtime) QV_TRY(install_demand_pages(*binding, branch));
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

base::Result<> sparse_prefetch_flush(std::optional<SparseBinding>& sparse, branch::BranchAccess& branch) {
  if (!sparse) return {};
  SparseBinding& binding = *sparse;
  base::Result<> installed = fetched_batch_install(binding.fetched, branch);
  const bool in_statement = std::exchange(binding.in_statement, false);
  if (binding.deferral != PrefetchDeferral::not_applicable && in_statement && !binding.pending_pages.empty()) {
    binding.deferral = PrefetchDeferral::advance_deferred;
    return installed;
  }
  if (PrefetchRuntime* runtime = runtime_of(sparse)) {
    base::Result<> resumed = runtime->resume();
    if (!installed) return installed;
    return resumed;
  }
  return installed;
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
