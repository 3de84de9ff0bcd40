// The session's side of one synchronisation: preparing a sync (freezing a prefix
// of the outbox and binding its publication plan into a prepared sync that the
// exchange publishes) and applying a published outcome (the branch acknowledges
// it: the revision becomes the base, the published commits leave the outbox).
//
// Both run under the publication lock and do their branch work as one job on the
// database owner. An application whose lock cannot be taken (a further connection
// inside a transaction) leaves its outcome as the session's held publication, which
// the next acquisition of the lock, or session close, applies first.
//
// run_on_session_runtime is the frame the sync exports and the automatic-sync
// runtime calls share: the engine lifecycle lock held around one operation on the
// session runtime in its slot, then the report of a pending initialization
// observation.
//
// Threads: any thread but the session's owner threads. Lock order: the engine
// lifecycle lock, the call guard's exclusive hold (publication lock), one owner
// queue lock at a time, the held publication lock (briefly).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/session_engine.h"
#include "session/session_runtime.h"
#include "session/session_statements.h"

namespace quorvel::session {

// session_prepare_sync: with the publication lock held (run_publication_step),
// freezes or reuses the sync prefix of the first `limit` outbox commits (every
// commit without a limit) and binds it into the prepared sync, whose pieces the
// exchange reads through the database owner; none when there is nothing to
// publish. The branch's refusals pass through.
base::Result<std::optional<branch::PreparedSync>> session_prepare_sync(SessionRuntime& runtime,
                                                                       std::optional<std::uint64_t> limit);

// session_apply_sync_outcome: acknowledges the Published outcome in the branch.
// True when this call acknowledged it, or when it was the held publication and
// this call's lock acquisition applied it; false when the branch already stood on
// the revision. Refused at once inside a host storage callback. A failed lock
// acquisition keeps the outcome as the held publication (unless the session is an
// exact-revision one) and returns its error; read_only_revision "exact-revision
// session cannot mutate local publication state"; then the branch's refusals ("no
// immutable sync prefix awaits publication", "publication outcome is not for the
// frozen sync job", "local branch is closed").
base::Result<bool> session_apply_sync_outcome(SessionRuntime& runtime,
                                              std::shared_ptr<const branch::Published> outcome);

// The frame of the sync exports and of the automatic-sync runtime calls, in order:
// refused at once inside a host storage callback ("recursive session call from a
// storage callback is refused"); the lookup; the engine lifecycle lock ("engine
// lifecycle lock is poisoned"); "session handle is closed"; a runtime lease holds
// the session: the active-local-operation error; "open engine has no session
// runtime"; `work(SessionRuntime&)`; the report of a pending initialization
// observation, all with the lifecycle lock held. The work's error comes first; an
// observation error fails a successful call only when `keep_on_success` is false
// (an acknowledged publication stands, and the pending change is reported again by
// the next call that reaches automatic sync).
template <class Work>
auto run_on_session_runtime(std::uint64_t session, Work work, bool keep_on_success = false)
    -> std::invoke_result_t<Work&, SessionRuntime&> {
  using Reply = std::invoke_result_t<Work&, SessionRuntime&>;
  QV_TRY(runtime_abi::refuse_session_call_in_storage_callback());
  QV_ASSIGN_OR_RETURN(runtime_abi::SessionEngineRef engine, runtime_abi::lookup_session_handle(session));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, runtime_abi::lock_engine_lifecycle(*engine));
  if (engine->closed) {
    return base::fail(base::ErrorKind::ContractViolation, std::string(runtime_abi::kSessionClosed));
  }
  if (engine->local_operation_held) return base::fail(runtime_abi::active_local_operation_error(*engine));
  if (!engine->runtime) return base::fail(runtime_abi::open_engine_without_runtime_error());
  SessionRuntime& runtime = *engine->runtime;
  Reply reply = work(runtime);
  base::Result<> observed = report_initialization_observation(runtime, session);
  if (!reply || observed || keep_on_success) return reply;
  return Reply(base::fail(std::move(observed).error()));
}

// auto_sync_read_branch_status: the branch status through run_on_session_runtime.
base::Result<branch::BranchSummary> auto_sync_read_branch_status(std::uint64_t session);

// auto_sync_apply_sync: session_apply_sync_outcome through run_on_session_runtime.
base::Result<bool> auto_sync_apply_sync(std::uint64_t session, std::shared_ptr<const branch::Published> outcome);

}  // namespace quorvel::session
