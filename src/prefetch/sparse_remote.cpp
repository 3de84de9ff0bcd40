// Sparse remote reads: authenticating the pinned base against the remote, binding a
// prefetch coordinator's demand path to it, and reading single pages of it.
#include "prefetch/sparse_remote.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "exchange/piece_reads.h"

namespace quorvel::prefetch {

namespace {

using base::ErrorKind;

std::unexpected<base::RuntimeError> manifest_disagrees() {
  return base::fail(ErrorKind::Integrity,
                    "local base manifest disagrees with its authenticated remote revision");
}

// The authenticated page list must be the base's, digest for digest.
bool same_pages(const exchange::RetainedRevisionSnapshot& snapshot,
                std::span<const values::Digest> base_digests) {
  return snapshot.piece_digests && std::ranges::equal(*snapshot.piece_digests, base_digests);
}

}  // namespace

SparseRemote::SparseRemote(exchange::RemoteReader reader) : reader_(std::move(reader)) {}

SparseRemote::SparseRemote(exchange::RemoteReader reader, std::shared_ptr<SparseDemandPath> demand)
    : reader_(std::move(reader)), demand_(std::move(demand)) {}

base::Result<SparsePage> SparseRemote::read_pinned_page(branch::BranchAccess& branch,
                                                        const branch::BasePiece& base,
                                                        std::uint64_t page_index,
                                                        const values::Digest& digest) {
  // The branch copies its whole page list only when this revision is not yet
  // authenticated. Should its base have moved on since `base` was read, that list is
  // not the one to compare with, and nothing is served.
  const auto base_list = [&]() -> base::Result<std::vector<values::Digest>> {
    QV_ASSIGN_OR_RETURN(branch::BasePieces pieces, branch::branch_front_base_pieces(branch));
    if (pieces.base_revision != base.base_revision) return manifest_disagrees();
    return std::move(pieces.piece_digests);
  };
  return read_authenticated_page(base.base_revision, base.page_count, page_index, digest, base_list);
}

base::Result<> SparseRemote::authenticate(std::span<const values::Digest> base_digests) {
  authenticated_.reset();
  ++base_comparisons_;
  if (!pinned_ || !same_pages(*pinned_, base_digests)) return manifest_disagrees();
  authenticated_ = pinned_->revision;
  return {};
}

base::Result<SparsePage> SparseRemote::read_authenticated_page(
    const values::Digest& base_revision, std::uint64_t page_count, std::uint64_t page_index,
    const values::Digest& digest,
    const std::function<base::Result<std::vector<values::Digest>>()>& base_list) {
  // Another revision than the authenticated one is compared afresh, even one that
  // was authenticated before.
  if (authenticated_ && *authenticated_ != base_revision) authenticated_.reset();
  if (!pinned_ || pinned_->revision != base_revision) {
    QV_ASSIGN_OR_RETURN(auto snapshot, exchange::read_retained_revision_snapshot(reader_, base_revision));
    pinned_ = std::move(snapshot);
  }
  if (!authenticated_) {
    QV_ASSIGN_OR_RETURN(std::vector<values::Digest> digests, base_list());
    QV_TRY(authenticate(digests));
  }
  // The authenticated list is the base's: the read must name the same page count
  // and the piece the list holds at its index.
  const exchange::RetainedRevisionSnapshot& pinned = *pinned_;
  if (!pinned.piece_digests || pinned.piece_digests->size() != page_count ||
      page_index >= page_count || (*pinned.piece_digests)[page_index] != digest) {
    return manifest_disagrees();
  }
  if (bound_ && demand_) {
    QV_ASSIGN_OR_RETURN(std::optional<base::Bytes> served, demand_->demand_page(page_index, digest));
    if (served) return SparsePage{std::move(*served), true, demand_->install_due()};
  }
  QV_ASSIGN_OR_RETURN(exchange::PreparedPieceRequest request,
                      exchange::prepare_single_piece_request(pinned, page_index, digest));
  auto page = exchange::read_and_open_piece(reader_.bucket(), reader_.key(), request);
  if (!page) {
    if (page.error().kind == ErrorKind::Missing) {
      return base::fail(exchange::classify_missing_piece(reader_, request, page.error()));
    }
    return base::fail(std::move(page).error());
  }
  return SparsePage{std::move(*page), false};
}

base::Result<> SparseRemote::bind_branch(branch::BranchAccess& branch) {
  return sparse_remote_bind_branch(*this, branch);
}

base::Result<> SparseRemote::finish_statement(branch::BranchAccess& branch, bool statement_wrote) {
  return sparse_finish_statement(*this, branch, statement_wrote);
}

base::Result<std::shared_ptr<SparseRemote>> sparse_remote_with_demand_path(
    exchange::RemoteReader reader, std::shared_ptr<SparseDemandPath> demand,
    const SparseReadContext& context) {
  auto remote = std::make_shared<SparseRemote>(std::move(reader), std::move(demand));
  QV_TRY(sparse_bind_pinned_base(*remote, context));
  return remote;
}

base::Result<> sparse_bind_pinned_base(SparseRemote& remote, const SparseReadContext& context) {
  if (!remote.demand_ || !context.base_revision) return {};
  // The binding authenticates the base afresh; until it succeeds no earlier
  // comparison stands.
  remote.authenticated_.reset();
  auto snapshot = exchange::read_retained_revision_snapshot(remote.reader_, *context.base_revision);
  if (!snapshot) {
    const ErrorKind kind = snapshot.error().kind;
    // The base can no longer be prefetched; reads fall back to the plain path, which
    // reports the remote's state itself.
    if (kind == ErrorKind::Unavailable || kind == ErrorKind::HistoryRetired) {
      return remote.demand_->invalidate_pinned_generation();
    }
    return base::fail(std::move(snapshot).error());
  }
  ++remote.base_comparisons_;
  if (!same_pages(*snapshot, context.base_digests)) return manifest_disagrees();
  QV_TRY(remote.demand_->bind_pinned_generation(*snapshot, context.resident, context.local_budget));
  remote.pinned_ = std::move(*snapshot);
  remote.authenticated_ = remote.pinned_->revision;
  remote.bound_ = true;
  return {};
}

base::Result<> sparse_remote_bind_branch(SparseRemote& remote, branch::BranchAccess& branch) {
  QV_ASSIGN_OR_RETURN(SparseReadContext context, branch::branch_front_sparse_read_context(branch));
  // No page or snapshot of an older base survives a re-bind.
  remote.pinned_.reset();
  remote.authenticated_.reset();
  remote.bound_ = false;
  if (remote.demand_) remote.demand_->discard_buffered_pages();
  return sparse_bind_pinned_base(remote, context);
}

base::Result<SparsePage> sparse_read_pinned_page(SparseRemote& remote,
                                                 const values::Digest& base_revision,
                                                 std::span<const values::Digest> base_digests,
                                                 std::uint64_t page_count, std::uint64_t page_index,
                                                 const values::Digest& digest) {
  const auto base_list = [&]() -> base::Result<std::vector<values::Digest>> {
    return std::vector<values::Digest>(base_digests.begin(), base_digests.end());
  };
  return remote.read_authenticated_page(base_revision, page_count, page_index, digest, base_list);
}

base::Result<> sparse_finish_statement(SparseRemote& remote, branch::BranchAccess& branch,
                                       bool statement_wrote) {
  std::optional<branch::ResidentPieces> residency;
  if (statement_wrote && remote.bound()) {
    QV_ASSIGN_OR_RETURN(residency, branch::branch_front_resident_pieces(branch));
  }
  if (!remote.demand_path()) return {};
  return remote.demand_path()->statement_end(std::move(residency));
}

}  // namespace quorvel::prefetch
