// FetchedPageBatch gathers the base pages a sparse capture read from its pinned
// remote revision the plain way (not served by prefetch) so that they enter the
// local branch's piece cache together: one group write, and so one durable commit,
// per batch instead of one per page. A cold scan of a sparse session otherwise waits
// for a local sync after every page it fetches.
//
// Every held page was checked against the digest the pinned base names for its
// index before it got here (the remote read opens a piece against that digest), and
// the branch checks it once more when it installs the batch. A held page is served
// again from the batch, so SQLite reading it twice fetches it once.
//
// Nothing in the batch is needed for any transaction: the pages are copies of the
// pinned base. A crash, a failed installation or a new base only costs fetching them
// again; the branch never holds part of a batch (the installation is one group
// write), and a batch of an older base is dropped, never installed.
//
// One batch per sparse capture, inside its SparseBinding, used on the capture's
// owner thread only; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/branch_access.h"
#include "values/domain.h"

namespace quorvel::capture {

// Pages a batch holds before the read that filled it installs them: 16 MiB of pages,
// one local sync for them all. Bounds the memory of pages not yet installed.
inline constexpr std::size_t kFetchedPageBatchPages = 256;

struct FetchedPage {
  values::Digest digest;
  base::Bytes bytes;  // exactly one 65,536-byte page
};

struct FetchedPageBatch {
  std::optional<values::Digest> base_revision;  // the base every held page belongs to
  std::map<std::uint64_t, FetchedPage> pages;   // by page index

  std::size_t size() const { return pages.size(); }
  bool empty() const { return pages.empty(); }
};

// A copy of the held page `index` of base `base_revision` when it is the piece
// `digest`; none otherwise.
std::optional<base::Bytes> fetched_batch_lookup(const FetchedPageBatch& batch,
                                                const values::Digest& base_revision,
                                                std::uint64_t index, const values::Digest& digest);

// Holds page `index` (`digest`, its verified bytes) of base `base_revision`. Pages of
// another base are dropped first. True when the batch is now full and should be
// installed.
bool fetched_batch_hold(FetchedPageBatch& batch, const values::Digest& base_revision,
                        std::uint64_t index, const values::Digest& digest, base::Bytes bytes);

// Installs every held page into `branch`'s piece cache in one group write (evicting
// unrequired pieces as the local budget needs) and empties the batch, whatever the
// outcome. Nothing held: nothing written. A branch that left the batch's base
// installs nothing. A failure of the installation is returned; its pages are lost.
base::Result<> fetched_batch_install(FetchedPageBatch& batch, branch::BranchAccess& branch);

}  // namespace quorvel::capture
