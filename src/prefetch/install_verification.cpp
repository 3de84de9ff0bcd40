// Verification of prefetched page batches; see install_verification.h.
#include "prefetch/install_verification.h"

#include <utility>

namespace quorvel::prefetch {

bool same_install_generation(const InstallBatchKey& a, const InstallBatchKey& b) {
  return a.base_identity == b.base_identity && a.installer_token == b.installer_token &&
         a.cache_generation == b.cache_generation;
}

const InstallPage* InstallBatch::find(std::uint64_t index) const {
  auto found = pages_.find(index);
  return found == pages_.end() ? nullptr : &found->second;
}

base::Result<InstallBatchRef> verify_install_batch(InstallBatchKey key,
                                                   std::vector<InstallPageEntry> entries) {
  if (entries.empty()) {
    return base::fail(base::ErrorKind::ContractViolation, "prefetch install batch cannot be empty");
  }
  InstallBatch::PageMap pages;
  for (InstallPageEntry& entry : entries) {
    if (entry.base_identity != key.base_identity) {
      return base::fail(base::ErrorKind::ContractViolation,
                        "prefetch install piece belongs to another base revision");
    }
    // The length is checked before hashing, but a short page fails with the same
    // identity message: a page is either exactly the named content or not.
    if (entry.bytes.size() != kPrefetchPageSize || values::digest_of_bytes(entry.bytes) != entry.digest) {
      return base::fail(base::ErrorKind::Integrity,
                        "prefetch install piece failed its immutable identity");
    }
    auto [slot, inserted] =
        pages.try_emplace(entry.index, InstallPage{std::move(entry.bytes), std::move(entry.digest)});
    if (!inserted) {
      return base::fail(base::ErrorKind::ContractViolation,
                        "prefetch install batch repeats a page index");
    }
  }
  return InstallBatchRef(new InstallBatch(std::move(key), std::move(pages)));
}

}  // namespace quorvel::prefetch
