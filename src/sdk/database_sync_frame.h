// The frame of a manual step of a Database (a synchronisation or a conflict
// resolution), in this order:
//   1. the Database's operation lock, held to the end ("quorvel operation lock is
//      poisoned" once an operation panicked while holding it);
//   2. the closed check (database_closed), then the Remote check (remote_required,
//      with the remediation of the step);
//   3. rollback_abandoned_transaction on the default connection;
//   4. the automatic-sync driver paused, so that no automatic step runs at the same
//      time;
//   5. a rebase replay that was cut short finished (finish_interrupted_replay);
//   6. the step's own body;
//   7. the driver resumed, whatever happened.
// enter_manual_step runs steps 1 to 3; run_with_driver_paused steps 4 and 7 around
// the body it is given.
//
// A replay cut short (a process killed while a resolution or a pull replayed its
// local transactions) is left by the runtime for the next connection that
// attaches to the session. The default connection attaches on its first use, so a
// Database reopened after the kill would otherwise refuse to synchronise ("active
// replay blocks sync preparation") and to resolve ("another remote winner is
// already staged") until some statement happened to run first. Step 5 reads the
// branch's rebase phase and, only while it is replaying, attaches the default
// connection.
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

#include "base/mutex.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"

namespace quorvel::sdk {

// A manual step past its entry checks: the held operation lock and what the step
// works on.
struct ManualStep {
  base::PoisonGuard guard;
  std::shared_ptr<SessionStatementTarget> target;
  std::shared_ptr<SessionHolder> session;
  std::shared_ptr<ExchangeHolder> exchange;
};

// Steps 1 to 3 of the frame. `remote_required` is the refusal of a Database
// without a Remote. Any failure releases the lock before it is returned.
SdkResult<ManualStep> enter_manual_step(Database& database, SdkError (*remote_required)());

// The rebase phase of the session's branch as BranchStatusV1 reports it: 0 none,
// 1 staged, 2 replaying.
inline constexpr std::uint32_t kRebasePhaseReplaying = 2;
RuntimeCallResult<std::uint32_t> read_rebase_phase(const SessionHolder& session);

// Step 5: while the branch is replaying, lets the default connection attach (it
// asks the connection's transaction state), which finishes the replay. Otherwise
// the connection is left alone: attaching a fresh session's default connection
// writes its bootstrap commit, which a Database that never ran a statement must
// not publish. Runtime failures mapped.
SdkResult<void> finish_interrupted_replay(const SessionHolder& session, StatementTarget& target);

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
