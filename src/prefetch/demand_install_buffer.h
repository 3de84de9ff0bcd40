// DemandInstallBuffer keeps the pages that demand reads of a sparse capture fetched
// from the pinned revision until the session is idle enough to install them into the
// local branch as one verified batch. Every page is checked against its expected
// digest when it enters, so a page that fails its identity is never buffered, served
// or installed. The buffer belongs to one generation (base identity, installer token,
// cache generation); meeting another generation empties it.
//
// One buffer per sparse capture, owned by the capture and touched only on the
// session's owner thread; no locking.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "prefetch/install_verification.h"
#include "values/domain.h"

namespace quorvel::prefetch {

class DemandInstallBuffer {
 public:
  // `capacity` bounds the number of pages held (the memory of uninstalled pages).
  explicit DemandInstallBuffer(std::uint64_t capacity) : capacity_(capacity) {}

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t page_count() const { return pages_.size(); }
  const std::optional<InstallBatchKey>& key() const { return key_; }

  // Set by the sparse read path once it has submitted the owner's installation job
  // for the buffered pages; cleared when that job takes the batch.
  bool install_job_scheduled() const { return install_job_scheduled_; }
  void set_install_job_scheduled(bool scheduled) { install_job_scheduled_ = scheduled; }

  // 1 when a resume of background prefetch was put off until the buffered pages are
  // installed, else 0.
  std::uint8_t resume_deferred() const { return resume_deferred_; }
  void set_resume_deferred(std::uint8_t deferred) { resume_deferred_ = deferred; }
  // Reads the flag and clears it.
  std::uint8_t take_resume_deferred();

  // Drops the key and every page and clears resume deferred (a new generation, or an
  // installation that failed).
  void clear();

 private:
  friend base::Result<std::optional<InstallBatchRef>> take_demand_install_batch(
      DemandInstallBuffer& buffer);
  friend std::optional<base::Bytes> demand_buffer_lookup(DemandInstallBuffer& buffer,
                                                         const InstallBatchKey& current,
                                                         std::uint64_t index,
                                                         const values::Digest& expected);
  friend base::Result<bool> demand_buffer_insert(DemandInstallBuffer& buffer,
                                                 const InstallBatchKey& current, std::uint64_t index,
                                                 const values::Digest& expected, base::Bytes bytes);

  // Empties the buffer when it holds pages of another generation than `current`.
  void follow_generation(const InstallBatchKey& current);

  std::uint64_t capacity_;
  std::optional<InstallBatchKey> key_;
  InstallBatch::PageMap pages_;
  bool install_job_scheduled_ = false;
  std::uint8_t resume_deferred_ = 0;
};

// Takes every buffered page as one verified batch under the buffer's key, leaving the
// buffer empty and install-job-scheduled cleared. Nothing when the buffer has no key
// or no pages. A verification error is answered and the pages are lost.
base::Result<std::optional<InstallBatchRef>> take_demand_install_batch(DemandInstallBuffer& buffer);

// A copy of the buffered page at `index` when its digest equals `expected`, else
// nothing. A buffer of another generation than `current` is emptied first, even
// when the lookup then finds nothing.
std::optional<base::Bytes> demand_buffer_lookup(DemandInstallBuffer& buffer,
                                                const InstallBatchKey& current, std::uint64_t index,
                                                const values::Digest& expected);

// Buffers a demand page of generation `current` (a buffer of another generation is
// emptied first). Answers true when the page is buffered, or was already buffered
// with the same digest and bytes, and false when the buffer is full. Fails with
// integrity_error "prefetch demand page failed its immutable identity" when the bytes
// are not 65,536 long or do not hash to `expected`, and "prefetch demand page identity
// changed in one generation" when the index is buffered with other contents; the
// identity checks come before the capacity check, so a full buffer still refuses a
// changed page.
base::Result<bool> demand_buffer_insert(DemandInstallBuffer& buffer, const InstallBatchKey& current,
                                        std::uint64_t index, const values::Digest& expected,
                                        base::Bytes bytes);

}  // namespace quorvel::prefetch
