// SparseRemote is what the capture of a sparse session carries to read the pages its
// local branch lacks: the RemoteReader of the exchange the session reads from, the
// authenticated page list of the pinned base revision (read once per revision and
// cached), and optionally the demand path of a prefetch coordinator with the flag
// that says whether that path has been bound to the authenticated base.
//
// The authentication costs one comparison of the whole page list per pinned base
// revision: the SparseRemote remembers the revision whose remote page list it found
// equal to the branch's base (at a bind, or at the first read of that revision) and
// from then on checks each read against the one digest it names. Another revision, a
// re-bind or a failed comparison makes it compare the whole list again.
//
// A page is read in one of two ways. The plain path fetches the piece named by the
// pinned revision and opens it against its digest and the reader's key. The demand
// path (bound, with a coordinator) hands the page to the coordinator, which serves it
// from its install buffer or fetches it on a prefetch worker; a page it does not
// cover falls back to the plain path. Whichever way, no byte is handed out before
// the pinned revision's manifest has been authenticated and found equal to the
// branch's own base, and the page checked against its digest.
//
// Ownership and threads: one SparseRemote per sparse capture, owned by the capture
// (through its SparseBinding) and used only on the owner thread that runs that
// capture; it takes no lock. The demand path is shared with the prefetch workers and
// does its own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/branch_access.h"
#include "capture/sparse_binding.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_reads.h"
#include "values/domain.h"

namespace quorvel::prefetch {

using branch::SparseReadContext;
using capture::SparsePage;

// The demand path of a prefetch coordinator as a SparseRemote uses it. The
// coordinator, its install buffer and its maintenance submitter stand behind it.
class SparseDemandPath {
 public:
  virtual ~SparseDemandPath() = default;
  // Binds the coordinator's pinned generation to the authenticated base `snapshot`,
  // with the pieces already resident and the bytes installation may use.
  virtual base::Result<> bind_pinned_generation(const exchange::RetainedRevisionSnapshot& snapshot,
                                                const branch::DigestSet& residency,
                                                std::uint64_t install_allowance) = 0;
  // Drops the pinned generation: the base is retired or the remote is unreachable.
  virtual base::Result<> invalidate_pinned_generation() = 0;
  // Forgets the install buffer's cache view and discards every buffered page.
  virtual void discard_buffered_pages() = 0;
  // The page (page_index, digest) served by prefetch, or none when the pinned
  // generation does not cover that pair (the caller reads it the plain way).
  virtual base::Result<std::optional<base::Bytes>> demand_page(std::uint64_t page_index,
                                                               const values::Digest& digest) = 0;
  // The end of a statement, with the new residency when the statement wrote.
  virtual base::Result<> statement_end(std::optional<branch::ResidentPieces> residency) = 0;
  // True when the pages served and held for installation fill the path's buffer, so
  // the next page could not be held: they are due for installation now.
  virtual bool install_due() const { return false; }
};

class SparseRemote final : public capture::SparseRemoteReader {
 public:
  // Plain reads only: no demand path, never bound.
  explicit SparseRemote(exchange::RemoteReader reader);
  // Over a coordinator's demand path, unbound until sparse_bind_pinned_base.
  SparseRemote(exchange::RemoteReader reader, std::shared_ptr<SparseDemandPath> demand);

  SparseRemote(const SparseRemote&) = delete;
  SparseRemote& operator=(const SparseRemote&) = delete;

  // capture::SparseRemoteReader: sparse_read_pinned_page with the branch's base (its
  // whole page list asked of `branch` only to authenticate a revision),
  // sparse_remote_bind_branch and sparse_finish_statement.
  base::Result<SparsePage> read_pinned_page(branch::BranchAccess& branch, const branch::BasePiece& base,
                                            std::uint64_t page_index,
                                            const values::Digest& digest) override;
  base::Result<> bind_branch(branch::BranchAccess& branch) override;
  base::Result<> finish_statement(branch::BranchAccess& branch, bool statement_wrote) override;

  exchange::RemoteReader& reader() { return reader_; }
  // True once the demand path is bound to the authenticated pinned base.
  bool bound() const { return bound_; }
  const std::optional<exchange::RetainedRevisionSnapshot>& pinned_snapshot() const { return pinned_; }
  const std::shared_ptr<SparseDemandPath>& demand_path() const { return demand_; }
  // The base revision whose remote page list was found equal to the branch's base;
  // none until a comparison succeeded, and after a re-bind.
  const std::optional<values::Digest>& authenticated_revision() const { return authenticated_; }
  // How many times the whole page list was compared (successfully or not).
  std::uint64_t base_comparisons() const { return base_comparisons_; }

 private:
  friend base::Result<> sparse_bind_pinned_base(SparseRemote& remote, const SparseReadContext& context);
  friend base::Result<> sparse_remote_bind_branch(SparseRemote& remote, branch::BranchAccess& branch);
  // Reads the page once the base `base_revision` of `page_count` pages is
  // authenticated; `base_list` answers the base's whole page list when it is not.
  base::Result<SparsePage> read_authenticated_page(
      const values::Digest& base_revision, std::uint64_t page_count, std::uint64_t page_index,
      const values::Digest& digest,
      const std::function<base::Result<std::vector<values::Digest>>()>& base_list);
  // Compares the pinned snapshot's page list with `base_digests`; remembers the
  // revision on success and forgets any earlier one either way.
  base::Result<> authenticate(std::span<const values::Digest> base_digests);

  friend base::Result<SparsePage> sparse_read_pinned_page(SparseRemote& remote,
                                                          const values::Digest& base_revision,
                                                          std::span<const values::Digest> base_digests,
                                                          std::uint64_t page_count,
                                                          std::uint64_t page_index,
                                                          const values::Digest& digest);

  exchange::RemoteReader reader_;
  std::shared_ptr<SparseDemandPath> demand_;  // null without prefetch
  std::optional<exchange::RetainedRevisionSnapshot> pinned_;
  std::optional<values::Digest> authenticated_;  // always pinned_'s revision when set
  std::uint64_t base_comparisons_ = 0;
  bool bound_ = false;
};

// A SparseRemote over a coordinator's demand path, bound to the base described by
// `context` (sparse_bind_pinned_base); its failure is returned and the object dropped.
base::Result<std::shared_ptr<SparseRemote>> sparse_remote_with_demand_path(
    exchange::RemoteReader reader, std::shared_ptr<SparseDemandPath> demand,
    const SparseReadContext& context);

// Binds the demand path to the context's base. Nothing to do without a demand path or
// without a base. A base the remote retired (history_retired) or cannot reach
// (unavailable) invalidates the pinned generation and leaves the remote unbound; other
// read failures are returned. integrity_error "local base manifest disagrees with its
// authenticated remote revision" when the remote page list is not the context's.
base::Result<> sparse_bind_pinned_base(SparseRemote& remote, const SparseReadContext& context);

// Reads the branch's read context (directly or through its owner; "capture has
// released its local branch", "local branch is closed"), then unbinds, forgets the
// cached snapshot and the buffered pages, and binds again. A failure to read the
// context changes nothing.
base::Result<> sparse_remote_bind_branch(SparseRemote& remote, branch::BranchAccess& branch);

// Page `page_index`, named `digest`, of the pinned base `base_revision` whose page list
// is `base_digests` (`page_count` pages). The pinned snapshot is read when none is
// cached for that revision, and stays cached even when the read then fails. Its page
// list is compared with `base_digests` unless that revision is already authenticated;
// then only its page count and its digest at `page_index` are compared. integrity_error
// "local base manifest disagrees with its authenticated remote revision" when either
// comparison fails; remote failures pass unchanged, except that a missing piece is
// classified (integrity_error "retained revision piece is missing" while the revision
// is retained, the retained check's error once it is not).
base::Result<SparsePage> sparse_read_pinned_page(SparseRemote& remote,
                                                 const values::Digest& base_revision,
                                                 std::span<const values::Digest> base_digests,
                                                 std::uint64_t page_count, std::uint64_t page_index,
                                                 const values::Digest& digest);

// The end of a statement: with a demand path, its statement end, given the branch's
// base and resident pieces when the statement wrote while bound (internal_failure
// "bound prefetch statement has no local base" without a base); otherwise success.
base::Result<> sparse_finish_statement(SparseRemote& remote, branch::BranchAccess& branch,
                                       bool statement_wrote);

}  // namespace quorvel::prefetch
