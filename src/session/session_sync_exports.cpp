// The session's sync exports: prepare sync (a prepared-sync token for the
// exchange) and apply sync (a published sync outcome acknowledged in the branch).
// Each checks its output, runs its session operation with the engine lifecycle
// lock held (session_sync.h), and registers or writes its results only after the
// lock is released.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"
#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/session_engine.h"
#include "runtime_abi/token_registries.h"
#include "session/export_support.h"
#include "session/session_sync.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace branch = quorvel::branch;
namespace session = quorvel::session;

namespace {

using quorvel::session::contract;

// Takes the session's automatic-sync state out of Backoff, Conflict or Failed after
// a publication was acknowledged. A failure here (the session released meanwhile,
// a poisoned state lock) cannot undo the acknowledgement and is not the caller's to
// retry: the automatic-sync status reports a poisoned state itself, and the next
// step or local change reaches the state again.
void reset_auto_sync_after_apply(std::uint64_t handle) {
  auto engine = rt::lookup_session_handle(handle);
  if (engine) (void)(*engine)->auto_sync.reset_after_failure();
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_prepare_sync_v1(uint64_t session, uint64_t limit,
                                                                           uint64_t* out_token, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (out_token == nullptr) return contract("prepared-sync output is null");
    *out_token = 0;
    const std::optional<std::uint64_t> count =
        limit == QUORVEL_SYNC_LIMIT_NONE_V1 ? std::nullopt : std::optional<std::uint64_t>(limit);
    QV_ASSIGN_OR_RETURN(std::optional<branch::PreparedSync> prepared,
                        session::run_on_session_runtime(session, [&](session::SessionRuntime& runtime) {
                          return session::session_prepare_sync(runtime, count);
                        }));
    if (!prepared) return {};
    QV_ASSIGN_OR_RETURN(const std::uint64_t token,
                        rt::prepared_sync_registry().register_entry(rt::PreparedSyncEntry{
                            std::make_shared<const branch::PreparedSync>(std::move(*prepared)), session}));
    *out_token = token;
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_apply_sync_v1(uint64_t session, uint64_t outcome_token,
                                                                         uint32_t* out_applied, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (out_applied == nullptr) return contract("sync-apply output is null");
    *out_applied = 0;
    // Refused before the lookups, like every session call that may wait.
    QV_TRY(rt::refuse_session_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(const rt::SyncOutcomeEntry entry, rt::sync_outcome_registry().lookup(outcome_token));
    if (entry.session != session) return contract("sync outcome belongs to another session handle");
    const auto* published = entry.outcome ? std::get_if<branch::Published>(entry.outcome.get()) : nullptr;
    if (published == nullptr) return contract("a conflict outcome cannot be applied");
    // Shares the registered outcome; nothing is copied.
    std::shared_ptr<const branch::Published> outcome(entry.outcome, published);
    QV_ASSIGN_OR_RETURN(
        const bool applied,
        session::run_on_session_runtime(
            session,
            [&](session::SessionRuntime& runtime) {
              return session::session_apply_sync_outcome(runtime, std::move(outcome));
            },
            /*keep_on_success=*/true));
    reset_auto_sync_after_apply(session);
    *out_applied = applied ? 1 : 0;
    return {};
  });
}
