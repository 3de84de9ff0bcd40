// The demand path of a SparseRemote over a prefetch coordinator, and the buffer
// operations of the owner's drain job.
#include "prefetch/coordinator_demand_path.h"

#include <memory>
#include <utility>

namespace quorvel::prefetch {

base::Result<std::shared_ptr<CoordinatorDemandPath>> CoordinatorDemandPath::create(
    std::shared_ptr<PrefetchCoordinator> coordinator, exchange::RemoteReader reader,
    std::uint64_t buffer_capacity, MaintenanceSubmitter submitter) {
  if (buffer_capacity == 0) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "prefetch demand buffer must hold at least one page");
  }
  // The constructor is private, so make_shared cannot reach it and the object is built with new.
  // This keeps the capacity check above on the only way in.
  return std::shared_ptr<CoordinatorDemandPath>(new CoordinatorDemandPath(
      std::move(coordinator), std::move(reader), buffer_capacity, std::move(submitter)));
}

CoordinatorDemandPath::CoordinatorDemandPath(std::shared_ptr<PrefetchCoordinator> coordinator,
                                             exchange::RemoteReader reader,
                                             std::uint64_t buffer_capacity,
                                             MaintenanceSubmitter submitter)
    : coordinator_(std::move(coordinator)),
      reader_(std::move(reader)),
      buffer_(buffer_capacity),
      submitter_(std::move(submitter)) {}

base::Result<> CoordinatorDemandPath::bind_pinned_generation(
    const exchange::RetainedRevisionSnapshot& snapshot, const branch::DigestSet& residency,
    std::uint64_t install_allowance) {
  // The snapshot is copied into shared ownership, so the coordinator can hold it after the
  // caller's reference has ended.
  return coordinator_->bind_generation(
      std::make_shared<const exchange::RetainedRevisionSnapshot>(snapshot), Residency(residency),
      install_allowance);
}

base::Result<> CoordinatorDemandPath::invalidate_pinned_generation() {
  return coordinator_->invalidate();
}

void CoordinatorDemandPath::discard_buffered_pages() { buffer_.clear(); }

base::Result<std::optional<base::Bytes>> CoordinatorDemandPath::demand_page(
    std::uint64_t page_index, const values::Digest& digest) {
  QV_ASSIGN_OR_RETURN(std::optional<PrefetchCacheView> view, coordinator_->cache_view());
  if (!view) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "bound prefetch demand has no cache generation");
  }
  // A page outside the pinned generation is answered with an empty optional, not an error, and
  // neither the buffer nor the reader is touched.
  QV_ASSIGN_OR_RETURN(bool covered, coordinator_->pinned_page_matches(page_index, digest));
  if (!covered) return std::optional<base::Bytes>();
  // The pinned generation covers the page, so the view carries it; a view without
  // one means the coordinator lost its generation in between.
  const std::optional<InstallBatchKey> key = view->batch_key();
  if (!key) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "bound prefetch demand has no cache generation");
  }
  // The lookup comes before the read so that a page waiting for installation is not fetched again.
  // It also empties the buffer if the generation has moved on.
  if (auto buffered = demand_buffer_lookup(buffer_, *key, page_index, digest)) {
    return std::optional<base::Bytes>(std::move(*buffered));
  }
  QV_ASSIGN_OR_RETURN(base::Bytes page, coordinator_->read_demand(page_index, digest, reader_));
  // The insert gets a copy, because `page` is still returned below. A full buffer only answers
  // false and the page is served anyway; a page that fails its digest check ends the demand with
  // an error.
  QV_ASSIGN_OR_RETURN(bool held, demand_buffer_insert(buffer_, *key, page_index, digest, page));
  // With capacity 2 and an idle flag, the first page queues the job, the second finds the flag
  // set, and a third is not held and so queues nothing.
  if (held && submitter_ && !buffer_.install_job_scheduled()) {
    // One drain job at a time; a failed queuing leaves the flag clear so that the
    // next stored page tries again.
    if (submitter_()) buffer_.set_install_job_scheduled(true);
  }
  return std::optional<base::Bytes>(std::move(page));
}

base::Result<> CoordinatorDemandPath::statement_end(
    std::optional<branch::ResidentPieces> residency) {
  StatementCompletion completion;
  // Without residency the completion goes out with both fields at their defaults, so the
  // coordinator still learns that the statement ended.
  if (residency) {
    completion.local_base_identity = std::move(residency->base_revision);
    completion.residency = std::move(residency->resident);
  }
  return coordinator_->finish_statement(std::move(completion));
}

base::Result<std::optional<InstallBatchRef>> CoordinatorDemandPath::take_install_batch() {
  return take_demand_install_batch(buffer_);
}

base::Result<> CoordinatorDemandPath::apply_demand_installation(InstallReport report, bool resume) {
  return coordinator_->apply_demand_installation(std::move(report), resume);
}

base::Result<> CoordinatorDemandPath::fail_installation() {
  // Clearing first means the pages are gone even when the coordinator's call fails. Pages already
  // taken out by take_install_batch are no longer here to drop.
  buffer_.clear();
  return coordinator_->fail_installation();
}

}  // namespace quorvel::prefetch
