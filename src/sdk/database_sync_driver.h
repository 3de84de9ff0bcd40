// The automatic-sync driver around a manual step (a synchronisation or a conflict
// resolution) of a Database: paused before the step, so that no automatic step
// runs at the same time, and resumed after it, whatever happened.
//
// A resume that fails is not forgotten. The failure is kept with the Database's
// session, together with the driver it concerns, until a resume succeeds: the
// Database's status shows it (sync state "failed": the driver is not running), and
// the next manual step, or retry_driver_resume, tries again first. A retry resumes
// the driver; when the driver refuses (it stopped, for example), it is retired and
// a new one is started as the session's sync policy asks. A record whose driver
// has left the session's slot (a policy change retired it, the Database closed)
// is stale and dropped.
//
// Rules at the end of a step (run_with_driver_paused):
//   - the step succeeded, the resume failed: the step's result is returned and the
//     resume failure is kept as above;
//   - the step failed, the resume failed: the step's error is returned with
//     " (automatic synchronization resume also failed: <resume message>)" after its
//     message, its code, remediation and category unchanged; the failure is kept;
//   - the step threw: the driver is resumed and the exception continues.
//
// Threads: any application thread. The kept failures sit in one process-wide table
// behind its own mutex, taken only to read or change an entry, never across a
// driver or runtime call. A step runs under the Database's operation lock; the
// driver slot's own mutex is taken by each driver call.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"

namespace quorvel::sdk {

inline constexpr std::string_view kDriverResumeName = "automatic synchronization resume";

// Extends the message of a failed step's error with the resume failure:
// " (automatic synchronization resume also failed: <resume message>)".
void append_resume_failure(SdkError& error, const SdkError& resume_failure);

// The kept resume failure of the Database's driver; nullopt when the driver was
// resumed, when there is none, or when the Database is closed.
std::optional<SdkError> driver_resume_failure(const Database& database);

// Tries a kept resume failure again: resumes the driver, or retires it and starts a
// new one as the session's policy asks. Success (also when nothing was kept) drops
// the record; a failure replaces it and is returned, mapped.
SdkResult<void> retry_driver_resume(Database& database);

// Step 4 of a manual step: a kept resume failure is retried first (its failure is
// not an error here: the pause that follows decides), then the driver is paused,
// waiting for a running automatic step to end. A pause failure is mapped; the
// driver is not resumed then.
SdkResult<void> pause_driver_for_manual_step(const std::shared_ptr<SessionHolder>& session);

// Resumes the driver after a manual step. nullopt on success (a kept failure is
// dropped); otherwise the mapped resume failure, which is kept.
std::optional<SdkError> resume_driver_after_manual_step(const std::shared_ptr<SessionHolder>& session);

// Joins a step's outcome with the resume failure by the rules above.
template <class T>
SdkResult<T> settle_driver_resume(SdkResult<T> outcome, std::optional<SdkError> resume_failure) {
  if (resume_failure && !outcome) append_resume_failure(outcome.error(), *resume_failure);
  return outcome;
}

// Pauses the driver, runs `step` (returning SdkResult<T>) and resumes the driver
// by the rules above.
template <class Step>
auto run_with_driver_paused(const std::shared_ptr<SessionHolder>& session, Step&& step) -> decltype(step()) {
  using Outcome = decltype(step());
  if (SdkResult<void> paused = pause_driver_for_manual_step(session); !paused) {
    return std::unexpected(std::move(paused).error());
  }
  Outcome outcome = [&]() -> Outcome {
    try {
      return std::forward<Step>(step)();
    } catch (...) {
      (void)resume_driver_after_manual_step(session);
      throw;
    }
  }();
  return settle_driver_resume(std::move(outcome), resume_driver_after_manual_step(session));
}

}  // namespace quorvel::sdk
