// InstallReport: what the owner's installation job reports after it applied (or
// failed to apply) an InstallBatch to the local branch. The prefetch runtime matches
// a background report against its pending installation by the whole batch key and
// then credits the installed pages and adopts the branch's new residency.
//
// A plain value, built on the owner thread and handed to the prefetch runtime under
// the coordination lock.
#pragma once

#include <cstdint>
#include <optional>

#include "prefetch/install_verification.h"
#include "prefetch/prefetch_types.h"

namespace quorvel::prefetch {

// How an installation ended. Values above kInstallNotApplied mean not applied too.
inline constexpr std::uint8_t kInstallApplied = 0;           // the pages are local now
inline constexpr std::uint8_t kInstallAppliedBaseLocal = 1;  // ... and so is the whole base
inline constexpr std::uint8_t kInstallNotApplied = 2;        // nothing was installed

struct InstallReport {
  InstallBatchKey key;  // of the batch the report is about
  std::uint8_t kind = kInstallApplied;
  std::uint64_t installed_pages = 0;         // pages the installation made local
  std::uint64_t already_resident_pages = 0;  // pages that were local already
  // The branch's resident pieces after the installation; required when applied.
  std::optional<Residency> residency;
};

}  // namespace quorvel::prefetch
