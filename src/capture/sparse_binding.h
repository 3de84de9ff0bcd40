// SparseBinding is the optional part of a capture that a sparse session installs: the
// reader that serves pages missing locally from the pinned remote revision, an
// optional handle of the native prefetch runtime, and the statement prefetch state
// the capture's prefetch forwards keep. A local session has none.
//
// The reader and the runtime are implemented by the transfer layer above this one;
// this folder sees them only through the two interfaces below.
//
// Threads: a binding belongs to its capture and is used on the capture's owner
// thread; the prefetch runtime has its own coordination lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/branch_access.h"
#include "values/domain.h"

namespace quorvel::capture {

// A page read from the pinned remote revision. A page served by prefetch is installed
// into the branch later, in a batch, by the owner's maintenance job; any other page
// is installed by the read that asked for it.
struct SparsePage {
  base::Bytes bytes;  // exactly one 65,536-byte page
  bool served_by_prefetch = false;
};

// Serves pages of the pinned remote revision that the local branch does not hold.
// Implemented by the transfer layer's SparseRemote; used on the capture's owner thread.
class SparseRemoteReader {
 public:
  virtual ~SparseRemoteReader() = default;
  // The page `page_index`, named `digest`, of the branch's pinned base `base` (its
  // revision and page count), authenticated against the remote. `branch` is the
  // capture's branch: a reader that has not yet compared this base revision's whole
  // page list with the remote asks it for that list.
  virtual base::Result<SparsePage> read_pinned_page(branch::BranchAccess& branch,
                                                    const branch::BasePiece& base,
                                                    std::uint64_t page_index,
                                                    const values::Digest& digest) = 0;
  // Binds the reader to `branch`'s pinned base afresh (after the reader was installed
  // into a capture that already had one): internal_failure "capture has released its
  // local branch", storage_unavailable "local branch is closed". A reader that keeps
  // no binding only makes those two checks.
  virtual base::Result<> bind_branch(branch::BranchAccess& branch) {
    QV_TRY(branch::branch_front_sparse_read_context(branch));
    return {};
  }
  // The end of a statement that bound a prefetch statement trace; `statement_wrote`
  // when SQLite reported it as not read-only. A reader without prefetch succeeds.
  virtual base::Result<> finish_statement(branch::BranchAccess& branch, bool statement_wrote) {
    (void)branch;
    (void)statement_wrote;
    return {};
  }
};

// What the prefetch runtime hands back to an owner job; filled in by the runtime.
struct PrefetchSnapshot {};
struct PrefetchRetirement {};
struct PrefetchDemand {};
// The statement plan a pending prefetch belongs to; filled in by the runtime.
struct PrefetchStatementPlan {};

// The native prefetch runtime of one attachment.
class PrefetchRuntime {
 public:
  virtual ~PrefetchRuntime() = default;
  virtual base::Result<> retire_pending() = 0;
  virtual base::Result<> advance() = 0;
  virtual PrefetchSnapshot snapshot() = 0;
  virtual base::Result<PrefetchRetirement> retire_installed() = 0;
  virtual base::Result<> apply_demand(PrefetchDemand demand, bool deferred_advance) = 0;
  virtual base::Result<> close() = 0;
};

enum class PrefetchDeferral : std::uint8_t { idle, advance_deferred, not_applicable };

struct SparseBinding {
  std::shared_ptr<SparseRemoteReader> reader;
  std::shared_ptr<PrefetchRuntime> runtime;  // absent until a prefetch runtime is bound
  // Statement prefetch state.
  std::shared_ptr<const PrefetchStatementPlan> pending_plan;
  std::set<std::uint64_t> pending_pages;
  bool in_statement = false;
  PrefetchDeferral deferral = PrefetchDeferral::not_applicable;
};

// Answers `read`, the branch's read of main-file page `page_index`. A success and
// any failure other than remote_read_required pass through unchanged. Otherwise the
// failure's detail must name the page (internal_failure "remote-read-required error
// omitted its page identity", "remote-read-required error contains an invalid
// digest", "remote-read-required page index changed") and the branch's pinned base
// must hold that very piece there (the branch is asked for that one page of its
// base, never for the whole list) (its error, e.g. integrity_error "missing local
// page has no pinned remote base"; integrity_error "missing local after-image is not
// recoverable from the pinned remote base"). Without a binding reader the original
// failure comes back; with one the page is read from the pinned remote revision and,
// unless prefetch served it, installed into the branch's piece cache first.
base::Result<base::Bytes> sparse_resolve_remote_read_required(branch::BranchAccess& branch,
                                                              SparseBinding* binding,
                                                              std::uint64_t page_index,
                                                              base::Result<base::Bytes> read);

}  // namespace quorvel::capture
