// sparse_install_prefetch builds the SparseRemote of a sparse capture whose session
// prefetches: it installs a prefetch coordinator over the session's remote reader,
// pauses it at once when the session starts paused (replay), sizes the demand
// install buffer from the prefetch bounds and binds the demand path to the branch's
// pinned base. The owner layer sits above this one and reaches it only through the
// installer and the maintenance submitter it passes in.
//
// Runs on the owner thread that attaches the capture. The result's coordinator is
// shared with its workers; dropping every handle closes it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "branch/branch_access.h"
#include "exchange/remote_reader.h"
#include "prefetch/coordinator_demand_path.h"
#include "prefetch/prefetch_coordinator.h"
#include "prefetch/prefetch_settings.h"
#include "prefetch/sparse_remote.h"

namespace quorvel::prefetch {

// What a prefetching sparse capture carries: the SparseRemote the capture reads
// through, and the coordinator and demand path behind it for the capture's hooks and
// the owner's installation jobs.
struct SparsePrefetchInstallation {
  std::shared_ptr<SparseRemote> remote;
  std::shared_ptr<PrefetchCoordinator> coordinator;
  std::shared_ptr<CoordinatorDemandPath> demand_path;
};

// The demand buffer's capacity in pages: the smaller of the pending-page maximum and
// the memory budget in whole pages.
std::uint64_t demand_buffer_capacity(const PrefetchSettings& settings);

// In order: installs the coordinator (its errors are answered), pauses it when
// `start_paused`, refuses a demand buffer of no page (contract_violation "prefetch
// demand buffer must hold at least one page"), builds the SparseRemote over the
// demand path and binds it to `context`'s base (sparse_bind_pinned_base). On any
// failure everything built is dropped, closing the coordinator.
base::Result<SparsePrefetchInstallation> sparse_install_prefetch(
    exchange::RemoteReader reader, PrefetchSettings settings, std::uint64_t installer_token,
    std::shared_ptr<PrefetchInstaller> installer, MaintenanceSubmitter submitter,
    const branch::SparseReadContext& context, bool start_paused,
    PrefetchWorkerEnvironment environment = {});

}  // namespace quorvel::prefetch
