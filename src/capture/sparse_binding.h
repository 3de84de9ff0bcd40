// SparseBinding is the optional part of a capture that a sparse session installs: the
// reader that serves pages missing locally from the pinned remote revision, an
// optional handle of the native prefetch runtime, and the statement prefetch state
// the capture's prefetch forwards keep. A local session has none.
//
// The reader and the runtime are implemented by the prefetch layer above this one;
// this folder sees them only through the two interfaces below.
//
// Threads: a binding belongs to its capture and is used on the capture's owner
// thread; the prefetch runtime has its own coordination lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/branch_access.h"
#include "capture/fetched_page_batch.h"
#include "values/domain.h"

namespace quorvel::capture {

// A page read from the pinned remote revision. A page served by prefetch waits in the
// demand path's install buffer for the owner's maintenance job, which installs the
// buffered pages as one batch; `install_due` says that buffer is full, so the capture
// installs its pages at once instead of letting the next ones be refused. Any other
// page waits in the capture's FetchedPageBatch, installed when that is full and
// when the foreground work ends.
struct SparsePage {
  base::Bytes bytes;  // exactly one 65,536-byte page
  bool served_by_prefetch = false;
  bool install_due = false;
};

// Serves pages of the pinned remote revision that the local branch does not hold.
// Implemented by the transfer layer's SparseRemote; used on the capture's owner thread.
class SparseRemoteReader {
 public:
  virtual ~SparseRemoteReader() = default;
  // The page `page_index`, named `digest`, of the branch's pinned base `base` (its
  // revision and page count), authenticated against the remote. `branch` is the
  // capture's branch: a reader that has not yet compared this base revision's whole
  // page list with the remote asks it for that list.
  virtual base::Result<SparsePage> read_pinned_page(branch::BranchAccess& branch,
                                                    const branch::BasePiece& base,
                                                    std::uint64_t page_index,
                                                    const values::Digest& digest) = 0;
  // Binds the reader to `branch`'s pinned base afresh (after the reader was installed
  // into a capture that already had one): internal_failure "capture has released its
  // local branch", storage_unavailable "local branch is closed". A reader that keeps
  // no binding only makes those two checks.
  virtual base::Result<> bind_branch(branch::BranchAccess& branch) {
    QV_TRY(branch::branch_front_sparse_read_context(branch));
    return {};
  }
  // The end of a statement that bound a prefetch statement trace; `statement_wrote`
  // when SQLite reported it as not read-only. A reader without prefetch succeeds.
  virtual base::Result<> finish_statement(branch::BranchAccess& branch, bool statement_wrote) {
    (void)branch;
    (void)statement_wrote;
    return {};
  }
};

// A statement as the prefetch runtime learns it when the statement starts: its text
// without surrounding white space, each bound parameter as its encoded bytes, the
// query-plan detail texts (empty when they could not be read whole) and SQLite's
// read-only verdict.
struct PrefetchStatement {
  std::string sql;
  std::vector<base::Bytes> parameters;
  std::vector<std::string> query_plan;
  bool readonly = false;
  bool operator==(const PrefetchStatement&) const = default;
};

// The prefetch runtime's state code (0 to 8) and its 22 status values, in the
// order of the prefetch status record.
inline constexpr std::size_t kPrefetchStatusValues = 22;
struct PrefetchStatus {
  std::uint32_t state = 0;
  std::array<std::uint64_t, kPrefetchStatusValues> values{};
  bool operator==(const PrefetchStatus&) const = default;
};

// What installing a fetched batch into the branch came to: the branch's outcome,
// none for an empty installation (there was nothing to install under: no capture,
// no prefetch runtime, or no cache view), or the failure.
using PrefetchInstallResult = base::Result<std::optional<branch::PrefetchInstallOutcome>>;
// Called once with the result of a background installation, on the owner thread.
using PrefetchInstallCompletion = std::move_only_function<void(PrefetchInstallResult)>;

// The native prefetch runtime of one sparse capture, as the capture's forwards and
// the owner's installation and status jobs use it. Implemented by the prefetch
// layer over its coordinator; called on the capture's owner thread only (the
// coordinator behind it takes its own lock).
class PrefetchRuntime {
 public:
  virtual ~PrefetchRuntime() = default;
  // Foreground work starts: background prefetch gives way.
  virtual base::Result<> pause() = 0;
  // Foreground work ended: background prefetch goes on.
  virtual base::Result<> resume() = 0;
  // A statement starts; its speculative reads are planned.
  virtual base::Result<> begin_statement(PrefetchStatement statement) = 0;
  // The binding a batch fetched now is installed under; none when nothing can be
  // installed (the runtime is closed, has no installer or no pinned generation).
  virtual base::Result<std::optional<branch::PrefetchBinding>> cache_view() = 0;
  // Takes the pages demand reads buffered as one verified batch, leaving the buffer
  // empty; none when no page is buffered. A verification failure is answered and
  // the pages are lost.
  virtual base::Result<std::optional<branch::SharedPrefetchBatch>> take_demand_batch() = 0;
  // The capture installed a demand batch: its outcome (none when nothing was
  // installed), and `resume` when resuming background prefetch was put off until then.
  virtual base::Result<> apply_demand_installation(std::optional<branch::PrefetchInstallOutcome> outcome,
                                                   bool resume) = 0;
  // An installation failed: background prefetch stops for this generation.
  virtual void fail_installation() = 0;
  virtual base::Result<PrefetchStatus> status() = 0;
  // Closes the runtime and joins its workers.
  virtual base::Result<> close() = 0;
};

enum class PrefetchDeferral : std::uint8_t { idle, advance_deferred, not_applicable };

// The sparse remote context of a capture. With a runtime, the statement prefetch
// state records the foreground work under way (`in_statement`, from the wake to the
// flush), the pages prefetch served that are still waiting for the owner's drain
// job to install them, and whether the flush that ended the foreground work put
// off resuming background prefetch until that drain (advance deferred).
// `fetched` holds the pages read the plain way until they are installed together.
// `installation_ambiguous` is set when installing demand pages inside a read
// failed: the owner then treats the capture as after a failed drain (close and
// reopen).
struct SparseBinding {
  std::shared_ptr<SparseRemoteReader> reader;
  std::shared_ptr<PrefetchRuntime> runtime;  // absent until a prefetch runtime is bound
  // Statement prefetch state.
  std::set<std::uint64_t> pending_pages;
  bool in_statement = false;
  PrefetchDeferral deferral = PrefetchDeferral::not_applicable;
  FetchedPageBatch fetched;
  bool installation_ambiguous = false;
};

// The prefetch forwards, shared by the WAL and rollback captures (their twins call
// these with their binding). Without a binding each does nothing and succeeds (or
// answers none); none checks whether the capture is closed; failures of the runtime
// come back unchanged.
//
// Wake: foreground work starts (in_statement set), the runtime pauses.
base::Result<> sparse_prefetch_wake(std::optional<SparseBinding>& sparse);
// Flush: foreground work ended. The pages read the plain way are installed into
// `branch` first (one group write). While prefetch-served pages wait for
// installation the resume is put off (advance deferred) until the drain; otherwise
// the runtime resumes. The installation's failure is returned after the resume
// decision was made, so every wake keeps its flush.
base::Result<> sparse_prefetch_flush(std::optional<SparseBinding>& sparse, branch::BranchAccess& branch);
// Poll: the runtime's cache view.
base::Result<std::optional<branch::PrefetchBinding>> sparse_prefetch_poll(std::optional<SparseBinding>& sparse);
// Take: retires the statement prefetch state (pending pages dropped, idle).
base::Result<> sparse_prefetch_take(std::optional<SparseBinding>& sparse);
// Submit: hands a demand installation's outcome to the runtime with the deferral
// flag taken (true when a flush was put off; the state becomes idle).
base::Result<> sparse_prefetch_submit(std::optional<SparseBinding>& sparse,
                                      std::optional<branch::PrefetchInstallOutcome> outcome);
// Detach: retires the statement state as take does, then closes the runtime and
// drops it.
base::Result<> sparse_prefetch_detach(std::optional<SparseBinding>& sparse);
// A statement starts: handed to the runtime when one is bound, otherwise dropped.
base::Result<> sparse_prefetch_begin_statement(std::optional<SparseBinding>& sparse, PrefetchStatement statement);
// The statement handed over has run: the reader's statement end through `branch`.
base::Result<> sparse_prefetch_notify_reader(std::optional<SparseBinding>& sparse, branch::BranchAccess& branch,
                                             bool statement_wrote);
// The binding has a prefetch runtime.
inline bool sparse_prefetch_available(const std::optional<SparseBinding>& sparse) {
  return sparse.has_value() && sparse->runtime != nullptr;
}

// Answers `read`, the branch's read of main-file page `page_index`. A success and
// any failure other than remote_read_required pass through unchanged. Otherwise the
// failure's detail must name the page (internal_failure "remote-read-required error
// omitted its page identity", "remote-read-required error contains an invalid
// digest", "remote-read-required page index changed") and the branch's pinned base
// must hold that very piece there (the branch is asked for that one page of its
// base, never for the whole list) (its error, e.g. integrity_error "missing local
// page has no pinned remote base"; integrity_error "missing local after-image is not
// recoverable from the pinned remote base"). Without a binding reader the original
// failure comes back; with one the page is served from the binding's fetched batch
// when held there, else read from the pinned remote revision. A page read the plain
// way joins the fetched batch, and the read that fills the batch installs it into
// the branch's piece cache (its failure is returned). A page prefetch served whose
// install buffer is now full has the buffered pages installed at once, as the
// owner's drain job would (a failure there marks the binding ambiguous and is
// returned).
base::Result<base::Bytes> sparse_resolve_remote_read_required(branch::BranchAccess& branch,
                                                              SparseBinding* binding,
                                                              std::uint64_t page_index,
                                                              base::Result<base::Bytes> read);

}  // namespace quorvel::capture
