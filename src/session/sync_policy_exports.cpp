// The session's sync-policy exports: set the automatic-sync policy and read the
// automatic-sync status. Both work on the engine's automatic-sync state only; the
// set-policy export checks under the engine lifecycle lock that the session is
// open and releases that lock before it takes the state lock.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/auto_sync_state.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/session_engine.h"
#include "runtime_abi/status_records.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_set_sync_policy_v1(
    uint64_t session, const SyncPolicyV1* policy, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_ASSIGN_OR_RETURN(const rt::SyncPolicy checked, rt::check_sync_policy_record(policy));
    QV_ASSIGN_OR_RETURN(rt::SessionEngineRef engine, rt::lookup_session_handle(session));
    {
      // Only tried inside a host storage callback: the holder may be waiting for
      // the owner that runs the callback.
      QV_ASSIGN_OR_RETURN(base::PoisonGuard guard,
                          rt::lock_engine_lifecycle_for_observation(*engine));
      if (engine->closed) {
        return base::fail(base::ErrorKind::ContractViolation, std::string(rt::kSessionClosed));
      }
    }
    return engine->auto_sync.set_policy(checked);
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_auto_sync_status_v1(
    uint64_t session, AutoSyncStatusV1* out, uint32_t out_size, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_ASSIGN_OR_RETURN(rt::SessionEngineRef engine, rt::lookup_session_handle(session));
    QV_ASSIGN_OR_RETURN(rt::AutoSyncSnapshot snapshot, engine->auto_sync.snapshot());
    QV_ASSIGN_OR_RETURN(rt::AutoSyncOutcomeSummary summary, engine->auto_sync.outcome_snapshot());
    return rt::write_auto_sync_status(std::move(snapshot), summary, *out);
  });
}
