// Gathering plain remote reads of a sparse capture into one piece-cache installation.
#include "capture/fetched_page_batch.h"

#include <utility>

namespace quorvel::capture {

std::optional<base::Bytes> fetched_batch_lookup(const FetchedPageBatch& batch,
                                                const values::Digest& base_revision,
                                                std::uint64_t index, const values::Digest& digest) {
  // A batch that has never held a page has no base, and an empty optional equals no digest, so it
  // misses here.
  if (batch.base_revision != base_revision) return std::nullopt;
  auto held = batch.pages.find(index);
  if (held == batch.pages.end() || held->second.digest != digest) return std::nullopt;
  return held->second.bytes;
}

bool fetched_batch_hold(FetchedPageBatch& batch, const values::Digest& base_revision,
                        std::uint64_t index, const values::Digest& digest, base::Bytes bytes) {
  // Also true for the first page ever held, which sets the base.
  if (batch.base_revision != base_revision) {
    batch.pages.clear();
    batch.base_revision = base_revision;
  }
  // Holding an index again replaces its page without raising the count: with 255 pages held, a new
  // index gives 256 and returns true, a repeated one stays at 255.
  batch.pages.insert_or_assign(index, FetchedPage{digest, std::move(bytes)});
  return batch.pages.size() >= kFetchedPageBatchPages;
}

base::Result<> fetched_batch_install(FetchedPageBatch& batch, branch::BranchAccess& branch) {
  if (batch.pages.empty() || !batch.base_revision) {
    batch.pages.clear();
    return {};
  }
  std::map<std::uint64_t, base::Bytes> pages;
  // The batch iterates in ascending index order, so the end is the right hint for each insertion.
  for (auto& [index, page] : batch.pages) pages.emplace_hint(pages.end(), index, std::move(page.bytes));
  // Cleared before the installation, so a failure cannot leave entries whose bytes were moved out.
  batch.pages.clear();
  QV_TRY(branch::branch_front_install_remote_pieces(branch, *batch.base_revision, std::move(pages)));
  return {};
}

}  // namespace quorvel::capture
