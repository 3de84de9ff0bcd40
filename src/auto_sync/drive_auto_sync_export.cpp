// quorvel_runtime_session_drive_auto_sync_v1: counts the armed delay down by the
// caller's elapsed time and, when a step is due, runs exactly one automatic-sync
// step on the calling thread with no lock held, then reports the status.
//
// The state lock is taken twice, never across the step: once to count down and
// mark the step started (state Synchronizing, so a concurrent drive call for the
// same session only reports), once to finish it. The step's failures and panics
// become outcomes in the state (a failed allocation inside the step a retryable
// one); the export itself fails only on its output checks, the lookup, a poisoned
// state or summary lock, or when the status cannot be built.
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "auto_sync/auto_sync_step.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/auto_sync_state.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/session_engine.h"
#include "runtime_abi/status_records.h"

namespace base = quorvel::base;
namespace rt = quorvel::runtime_abi;
namespace as = quorvel::auto_sync;

namespace {

// The step and the summary of its result, with the step's errors classified and its
// exceptions caught: an exception escaping the step must not cross the export, and
// the state must leave Synchronizing whatever happened.
//
// A failed allocation (std::bad_alloc) costs this step only: the step ends with
// `out_of_memory` (a retryable failure built before the step started, so that
// recording it needs no memory), the state backs off and the next step tries again.
// The locks the allocation unwound through work again, as at an export's boundary.
// Any other exception is the step's panic: the outcome is fatal and the locks it
// left poisoned stay poisoned.
struct FinishedStep {
  rt::AutoSyncStepOutcome outcome;
  rt::AutoSyncOutcomeSummary summary;
};

FinishedStep run_step(std::uint64_t session, rt::AutoSyncRetryableFailure& out_of_memory) noexcept {
  bool ran_out_of_memory = false;
  try {
    base::Result<as::AutoSyncStepResult> result = as::drive_auto_sync_step(session);
    as::AutoSyncStepResult report =
        result ? std::move(*result)
               : as::AutoSyncStepResult{{}, {}, rt::classify_auto_sync_error(std::move(result).error()), {}};
    rt::AutoSyncOutcomeSummary summary = rt::auto_sync_error_summary(report);
    return FinishedStep{std::move(report.outcome), std::move(summary)};
  } catch (const std::bad_alloc&) {
    ran_out_of_memory = true;
  } catch (...) {
  }
  // Settled outside the handler, once the exception is gone. The summaries below
  // have empty lists and allocate nothing.
  if (ran_out_of_memory) {
    base::forgive_out_of_memory_poisoning();
    as::AutoSyncStepResult report{{}, {}, std::move(out_of_memory), {}};
    rt::AutoSyncOutcomeSummary summary = rt::auto_sync_error_summary(report);
    return FinishedStep{std::move(report.outcome), std::move(summary)};
  }
  base::keep_poisoning();
  as::AutoSyncStepResult report{
      {}, {}, rt::AutoSyncFatalFailure{base::ErrorKind::InternalFailure, "automatic synchronization panicked"}, {}};
  rt::AutoSyncOutcomeSummary summary = rt::auto_sync_error_summary(report);
  return FinishedStep{std::move(report.outcome), std::move(summary)};
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_drive_auto_sync_v1(uint64_t session, uint64_t elapsed_ms,
                                                                             AutoSyncStatusV1* out, uint32_t out_size,
                                                                             ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_ASSIGN_OR_RETURN(rt::SessionEngineRef engine, rt::lookup_session_handle(session));
    // Built before the step may start: once the state is Synchronizing, nothing up
    // to the finish may need memory it cannot do without.
    rt::AutoSyncRetryableFailure out_of_memory{base::ErrorKind::InternalFailure,
                                               std::string(base::kOutOfMemoryMessage)};
    QV_ASSIGN_OR_RETURN(const bool started, engine->auto_sync.start_step(elapsed_ms));
    if (started) {
      FinishedStep finished = run_step(session, out_of_memory);
      QV_TRY(engine->auto_sync.finish_step(std::move(finished.outcome)));
      QV_TRY(engine->auto_sync.replace_outcome(std::move(finished.summary)));
    }
    QV_ASSIGN_OR_RETURN(rt::AutoSyncSnapshot snapshot, engine->auto_sync.snapshot());
    QV_ASSIGN_OR_RETURN(rt::AutoSyncOutcomeSummary summary, engine->auto_sync.outcome_snapshot());
    return rt::write_auto_sync_status(std::move(snapshot), summary, *out);
  });
}
