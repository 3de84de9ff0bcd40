// The demand install buffer of a sparse capture; see demand_install_buffer.h.
#include "prefetch/demand_install_buffer.h"

#include <utility>
#include <vector>

namespace quorvel::prefetch {

std::uint8_t DemandInstallBuffer::take_resume_deferred() {
  return std::exchange(resume_deferred_, 0);
}

// The scheduled flag is left alone, since emptying the buffer does not withdraw a queued job. That
// job then finds no key, takes nothing and clears the flag itself.
void DemandInstallBuffer::clear() {
  key_.reset();
  pages_.clear();
  resume_deferred_ = 0;
}

void DemandInstallBuffer::follow_generation(const InstallBatchKey& current) {
  if (key_ && !same_install_generation(*key_, current)) clear();
}

base::Result<std::optional<InstallBatchRef>> take_demand_install_batch(DemandInstallBuffer& buffer) {
  // The flag falls before the empty check and before verification, so whatever the outcome, the
  // next buffered page can queue a new job.
  buffer.install_job_scheduled_ = false;
  std::optional<InstallBatchKey> key = std::exchange(buffer.key_, std::nullopt);
  InstallBatch::PageMap pages = std::exchange(buffer.pages_, {});
  if (!key || pages.empty()) return std::optional<InstallBatchRef>();
  std::vector<InstallPageEntry> entries;
  entries.reserve(pages.size());
  for (auto& [index, page] : pages) {
    entries.push_back(
        InstallPageEntry{key->base_identity, std::move(page.digest), index, std::move(page.bytes)});
  }
  // The key is moved only here, after the loop has read its base identity for each entry.
  QV_ASSIGN_OR_RETURN(InstallBatchRef batch, verify_install_batch(std::move(*key), std::move(entries)));
  return std::optional<InstallBatchRef>(std::move(batch));
}

std::optional<base::Bytes> demand_buffer_lookup(DemandInstallBuffer& buffer,
                                                const InstallBatchKey& current, std::uint64_t index,
                                                const values::Digest& expected) {
  buffer.follow_generation(current);
  const auto found = buffer.pages_.find(index);
  // Another digest at the same index counts as a miss, so the caller reads the page afresh.
  if (found == buffer.pages_.end() || found->second.digest != expected) return std::nullopt;
  return found->second.bytes;
}

base::Result<bool> demand_buffer_insert(DemandInstallBuffer& buffer, const InstallBatchKey& current,
                                        std::uint64_t index, const values::Digest& expected,
                                        base::Bytes bytes) {
  buffer.follow_generation(current);
  if (bytes.size() != kPrefetchPageSize || values::digest_of_bytes(bytes) != expected) {
    return base::fail(base::ErrorKind::Integrity, "prefetch demand page failed its immutable identity");
  }
  // A repeat is settled before the capacity check, so a full buffer still answers true for a page
  // it already holds.
  if (const auto found = buffer.pages_.find(index); found != buffer.pages_.end()) {
    if (found->second.digest == expected && found->second.bytes == bytes) return true;
    return base::fail(base::ErrorKind::Integrity,
                      "prefetch demand page identity changed in one generation");
  }
  if (buffer.pages_.size() >= buffer.capacity_) return false;
  // Here the buffer is unkeyed or of the same generation, so storing `current` keeps the pages
  // valid and leaves the newest key for the batch.
  buffer.key_ = current;
  buffer.pages_.emplace(index, InstallPage{std::move(bytes), expected});
  return true;
}

}  // namespace quorvel::prefetch
