// The capture's view of a sparse session's prefetch coordinator, and the installer
// that hands the coordinator's background batches to the connection owner.
//
// CapturePrefetchRuntime implements the capture layer's PrefetchRuntime over a
// PrefetchCoordinator and the CoordinatorDemandPath of the capture's SparseRemote:
// the capture's wake and flush pause and resume background prefetch, a starting
// statement is handed over as the key its statement trace is learned under, and the
// owner's drain job takes the buffered demand pages as a branch batch and reports
// the branch's outcome back as an InstallReport.
//
// OwnerPrefetchInstaller is the coordinator's PrefetchInstaller: it copies a
// verified InstallBatch into a branch batch, posts it to the owner through the
// owner's install hook (a function injected by the session layer, since the owners
// sit below this layer) and turns the owner's outcome into the InstallReport the
// coordinator's completion expects.
//
// Threads: CapturePrefetchRuntime is called on the capture's owner thread only (the
// coordinator locks for itself). The installer is called on prefetch worker threads;
// its completions run on the owner thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "branch/branch_access.h"
#include "capture/sparse_binding.h"
#include "prefetch/coordinator_demand_path.h"
#include "prefetch/install_report.h"
#include "prefetch/install_verification.h"
#include "prefetch/prefetch_coordinator.h"

namespace quorvel::prefetch {

// The binding a batch of `key` is installed under in the branch: the base revision's
// digest text and the three numbers.
branch::PrefetchBinding prefetch_binding_of(const InstallBatchKey& key);

// A verified batch as the branch installs it: its binding and a copy of its pages.
branch::SharedPrefetchBatch branch_batch_of(const InstallBatch& batch);

// The report of a background installation of the batch `key` from the
// owner's outcome: none (nothing to install under) and a stale batch are not
// applied; an application that left pages out (the local budget was full) is not
// applied either, which stops background prefetch for this generation; otherwise
// applied, every page installed, with the branch's residency. A failure is passed on.
base::Result<InstallReport> background_install_report(const InstallBatchKey& key,
                                                      capture::PrefetchInstallResult result);

// The report of a demand installation: none and stale are not applied; an
// application is applied with the branch's residency, and marked as making the whole
// base local when `base_digests` (the pinned generation's pages, when known) are all
// resident afterwards.
InstallReport demand_install_report(const InstallBatchKey& key, std::optional<branch::PrefetchInstallOutcome> outcome,
                                    const values::PinnedPieceList& base_digests);

// Posts a background batch to the owner's install hook; its refusal is answered and
// the completion is then never called.
using PrefetchInstallPost =
    std::function<base::Result<>(branch::SharedPrefetchBatch, capture::PrefetchInstallCompletion)>;

class OwnerPrefetchInstaller final : public PrefetchInstaller {
 public:
  explicit OwnerPrefetchInstaller(PrefetchInstallPost post) : post_(std::move(post)) {}

  base::Result<> install(InstallBatchRef batch, Completion completion) override;

 private:
  PrefetchInstallPost post_;
};

class CapturePrefetchRuntime final : public capture::PrefetchRuntime {
 public:
  CapturePrefetchRuntime(std::shared_ptr<PrefetchCoordinator> coordinator,
                         std::shared_ptr<CoordinatorDemandPath> demand_path);

  base::Result<> pause() override;
  base::Result<> resume() override;
  base::Result<> begin_statement(capture::PrefetchStatement statement) override;
  base::Result<std::optional<branch::PrefetchBinding>> cache_view() override;
  base::Result<std::optional<branch::SharedPrefetchBatch>> take_demand_batch() override;
  base::Result<> apply_demand_installation(std::optional<branch::PrefetchInstallOutcome> outcome,
                                           bool resume) override;
  void fail_installation() override;
  base::Result<capture::PrefetchStatus> status() override;
  base::Result<> close() override;

  const std::shared_ptr<PrefetchCoordinator>& coordinator() const { return coordinator_; }

 private:
  std::shared_ptr<PrefetchCoordinator> coordinator_;
  std::shared_ptr<CoordinatorDemandPath> demand_path_;
  // The key of the demand batch taken last, which its installation report names.
  std::optional<InstallBatchKey> demand_key_;
};

}  // namespace quorvel::prefetch
