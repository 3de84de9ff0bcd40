// CoordinatorDemandPath is the demand path of a SparseRemote over a prefetch
// coordinator: it binds the coordinator to the authenticated pinned base, serves a
// missing page from the DemandInstallBuffer or by a demand read on the
// coordinator's workers, and buffers every page it served so that the owner can
// install them later as one verified batch. The first page buffered after a drain
// queues one maintenance job on the owner through the injected submitter; the job
// takes the buffered pages out (take_install_batch) and reports the installation
// back (apply_demand_installation or fail_installation).
//
// Ownership and threads: one per sparse capture, held by its SparseRemote (and by
// whatever the owner's jobs reach it through); used only on the owner thread that
// runs the capture, so the buffer and the scheduled flag need no lock. The
// coordinator it holds does its own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/branch_access.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_reads.h"
#include "prefetch/demand_install_buffer.h"
#include "prefetch/install_report.h"
#include "prefetch/install_verification.h"
#include "prefetch/prefetch_coordinator.h"
#include "prefetch/sparse_remote.h"
#include "values/domain.h"

namespace quorvel::prefetch {

// Queues the owner's maintenance job that drains the demand buffer; callable only on
// the owner thread. Its failure leaves the job unqueued.
using MaintenanceSubmitter = std::function<base::Result<>()>;

class CoordinatorDemandPath final : public SparseDemandPath {
 public:
  // contract_violation "prefetch demand buffer must hold at least one page" when
  // `buffer_capacity` is 0. `reader` serves the second read of a missing piece; a
  // null `submitter` never queues the drain job.
  static base::Result<std::shared_ptr<CoordinatorDemandPath>> create(
      std::shared_ptr<PrefetchCoordinator> coordinator, exchange::RemoteReader reader,
      std::uint64_t buffer_capacity, MaintenanceSubmitter submitter);

  // --- SparseDemandPath -------------------------------------------------------
  base::Result<> bind_pinned_generation(const exchange::RetainedRevisionSnapshot& snapshot,
                                        const branch::DigestSet& residency,
                                        std::uint64_t install_allowance) override;
  base::Result<> invalidate_pinned_generation() override;
  void discard_buffered_pages() override;
  // The coordinator's cache view must exist (internal_failure "bound prefetch demand
  // has no cache generation"); a page the pinned generation does not cover is
  // nothing. A buffered page is served at once; otherwise the coordinator's demand
  // read fetches it and the page is buffered (queuing the drain job when none is).
  base::Result<std::optional<base::Bytes>> demand_page(std::uint64_t page_index,
                                                       const values::Digest& digest) override;
  base::Result<> statement_end(std::optional<branch::ResidentPieces> residency) override;
  // The install buffer holds as many pages as it can.
  bool install_due() const override { return buffer_.page_count() >= buffer_.capacity(); }

  // --- the owner's drain job ------------------------------------------------
  // Takes every buffered page out as one verified batch and clears the scheduled
  // flag; nothing when nothing is buffered. A verification error loses the pages.
  base::Result<std::optional<InstallBatchRef>> take_install_batch();
  // The owner installed the batch: the coordinator adopts the branch's residency and,
  // with `resume`, resumes background prefetch.
  base::Result<> apply_demand_installation(InstallReport report, bool resume);
  // The installation failed: the buffered pages are dropped, then the coordinator
  // stops background prefetch as Failed.
  base::Result<> fail_installation();

  const std::shared_ptr<PrefetchCoordinator>& coordinator() const { return coordinator_; }
  DemandInstallBuffer& buffer() { return buffer_; }
  const DemandInstallBuffer& buffer() const { return buffer_; }
  bool install_job_scheduled() const { return buffer_.install_job_scheduled(); }

 private:
  CoordinatorDemandPath(std::shared_ptr<PrefetchCoordinator> coordinator,
                        exchange::RemoteReader reader, std::uint64_t buffer_capacity,
                        MaintenanceSubmitter submitter);

  std::shared_ptr<PrefetchCoordinator> coordinator_;
  exchange::RemoteReader reader_;
  DemandInstallBuffer buffer_;
  MaintenanceSubmitter submitter_;
};

}  // namespace quorvel::prefetch
