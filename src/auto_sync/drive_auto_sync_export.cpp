// quorvel_runtime_session_drive_auto_sync_v1: counts the armed delay down by the
// caller's elapsed time and, when a step is due, runs exactly one automatic-sync
// step on the calling thread with no lock held, then reports the status.
//
// The state lock is taken twice, never across the step: once to count down and
// mark the step started (state Synchronizing, so a concurrent drive call for the
// same session only reports), once to finish it. The step's failures and panics
// become outcomes in the state; the export itself fails only on its output checks,
// the lookup, a poisoned state or summary lock, or when the status cannot be built.
#include <cstdint>
#include <string>
#include <utility>

#include "auto_sync/auto_sync_step.h"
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

// The step, with its errors classified and a panic caught: an exception escaping
// the step (a C++ panic) must not cross the export, and the state must leave
// Synchronizing whatever happened.
as::AutoSyncStepResult run_step(std::uint64_t session) noexcept {
  try {
    base::Result<as::AutoSyncStepResult> result = as::drive_auto_sync_step(session);
    if (result) return std::move(*result);
    return as::AutoSyncStepResult{{}, {}, rt::classify_auto_sync_error(std::move(result).error()), {}};
  } catch (...) {
    return as::AutoSyncStepResult{
        {}, {}, rt::AutoSyncFatalFailure{base::ErrorKind::InternalFailure, "automatic synchronization panicked"}, {}};
  }
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_drive_auto_sync_v1(uint64_t session, uint64_t elapsed_ms,
                                                                             AutoSyncStatusV1* out, uint32_t out_size,
                                                                             ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_ASSIGN_OR_RETURN(rt::SessionEngineRef engine, rt::lookup_session_handle(session));
    QV_ASSIGN_OR_RETURN(const bool started, engine->auto_sync.start_step(elapsed_ms));
    if (started) {
      as::AutoSyncStepResult result = run_step(session);
      rt::AutoSyncOutcomeSummary summary = rt::auto_sync_error_summary(result);
      QV_TRY(engine->auto_sync.finish_step(std::move(result.outcome)));
      QV_TRY(engine->auto_sync.replace_outcome(std::move(summary)));
    }
    QV_ASSIGN_OR_RETURN(rt::AutoSyncSnapshot snapshot, engine->auto_sync.snapshot());
    QV_ASSIGN_OR_RETURN(rt::AutoSyncOutcomeSummary summary, engine->auto_sync.outcome_snapshot());
    return rt::write_auto_sync_status(std::move(snapshot), summary, *out);
  });
}
