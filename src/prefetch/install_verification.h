// Prefetched pages become part of the local branch only as whole, verified batches.
// An InstallBatch is such a batch: every page belongs to one pinned base revision, is
// a full 65,536-byte page and hashes to the digest that revision names for its index.
// verify_install_batch is the one check both producers go through: background
// prefetch (pages collected from the scheduler's page cache) and demand reads (pages
// kept in a DemandInstallBuffer until the session can install them).
//
// An InstallBatch is immutable once built and shared read-only: the installer holds
// it while it applies the pages, the prefetch runtime keeps only a weak reference.
// Any thread may read a batch; verify_install_batch is a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "prefetch/prefetch_types.h"
#include "values/domain.h"

namespace quorvel::prefetch {

// What a batch belongs to. Reports and pending installations are matched on all four
// fields; a demand buffer compares only the first three (the generation).
struct InstallBatchKey {
  values::Digest base_identity;  // digest of the pinned base revision
  std::uint64_t installer_token = 0;
  std::uint64_t cache_generation = 0;
  std::uint64_t installation_sequence = 0;

  bool operator==(const InstallBatchKey&) const = default;
};

// True when both keys name the same generation: base identity, installer token and
// cache generation (the installation sequence is not compared).
bool same_install_generation(const InstallBatchKey& a, const InstallBatchKey& b);

// One verified page of a batch.
struct InstallPage {
  base::Bytes bytes;      // exactly kPrefetchPageSize
  values::Digest digest;  // SHA-256 of bytes
};

// One page offered for verification.
struct InstallPageEntry {
  values::Digest base_identity;  // the revision the page was read from
  values::Digest digest;         // the digest the revision names for the index
  std::uint64_t index = 0;
  base::Bytes bytes;
};

// A verified batch: its key and at least one page, ordered by page index.
class InstallBatch {
 public:
  using PageMap = std::map<std::uint64_t, InstallPage>;

  const InstallBatchKey& key() const { return key_; }
  const PageMap& pages() const { return pages_; }
  std::uint64_t page_count() const { return pages_.size(); }
  // The page at `index`, or null.
  const InstallPage* find(std::uint64_t index) const;

 private:
  InstallBatch(InstallBatchKey key, PageMap pages) : key_(std::move(key)), pages_(std::move(pages)) {}
  friend base::Result<std::shared_ptr<const InstallBatch>> verify_install_batch(
      InstallBatchKey key, std::vector<InstallPageEntry> entries);

  InstallBatchKey key_;
  PageMap pages_;
};

using InstallBatchRef = std::shared_ptr<const InstallBatch>;

// Verifies the entries in order and builds the batch, moving the page bytes in
// without copying them. The first failing entry ends verification (nothing is kept):
//   no entries: contract_violation "prefetch install batch cannot be empty"
//   another base identity: contract_violation "prefetch install piece belongs to
//     another base revision"
//   not 65,536 bytes, or a hash other than the entry's digest: integrity_error
//     "prefetch install piece failed its immutable identity"
//   an index already taken: contract_violation "prefetch install batch repeats a page
//     index" (also when both entries are identical)
base::Result<InstallBatchRef> verify_install_batch(InstallBatchKey key,
                                                   std::vector<InstallPageEntry> entries);

}  // namespace quorvel::prefetch
