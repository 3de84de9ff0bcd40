// Building the SparseRemote of a prefetching sparse capture.
#include "prefetch/sparse_install_prefetch.h"

#include <algorithm>
#include <utility>

namespace quorvel::prefetch {

std::uint64_t demand_buffer_capacity(const PrefetchSettings& settings) {
  // The division rounds down, so a partial page adds no slot: a budget of 1,000,000 bytes gives 15
  // pages, and with a pending-page maximum of 64 the result is 15.
  return std::min(settings.pending_page_maximum, settings.memory_budget / kPrefetchPageSize);
}

base::Result<SparsePrefetchInstallation> sparse_install_prefetch(
    exchange::RemoteReader reader, PrefetchSettings settings, std::uint64_t installer_token,
    std::shared_ptr<PrefetchInstaller> installer, MaintenanceSubmitter submitter,
    const branch::SparseReadContext& context, bool start_paused,
    PrefetchWorkerEnvironment environment) {
  // Computed first because settings is moved into the coordinator by the next statement.
  const std::uint64_t capacity = demand_buffer_capacity(settings);
  QV_ASSIGN_OR_RETURN(std::shared_ptr<PrefetchCoordinator> coordinator,
                      PrefetchCoordinator::install(reader, std::move(settings), installer_token,
                                                   std::move(installer), std::move(environment)));
  // Pausing comes before the base is bound further down, so a session that starts paused is not
  // bound while its coordinator runs.
  if (start_paused) QV_TRY(coordinator->pause());
  // The demand path keeps a reader of its own over the same bucket and history cache,
  // for the second read of a missing piece.
  QV_ASSIGN_OR_RETURN(exchange::RemoteReader demand_reader,
                      exchange::RemoteReader::with_cache(
                          reader.bucket_handle(), reader.engine_profile(), reader.key(),
                          reader.batch_reader_handle(), reader.history_cache_handle()));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<CoordinatorDemandPath> demand_path,
                      CoordinatorDemandPath::create(coordinator, std::move(demand_reader), capacity,
                                                    std::move(submitter)));
  // The reader is moved only here, after its handles were used for the demand reader. Success does
  // not imply a bound remote: without a base revision, or with one that is retired or unreachable,
  // the remote can come back unbound and read pages the plain way.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<SparseRemote> remote,
                      sparse_remote_with_demand_path(std::move(reader), demand_path, context));
  return SparsePrefetchInstallation{std::move(remote), std::move(coordinator),
                                    std::move(demand_path)};
}

}  // namespace quorvel::prefetch
