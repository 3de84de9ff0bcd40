// The connect and connection-count exports. Both are observation exports: inside a
// host storage callback they only try the engine lifecycle lock, and they wait for
// a runtime lease held by another thread. After the work they report a pending
// initialization observation to the automatic-sync state.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "owner/initialization_observation.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/auto_sync_state.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/open_records.h"
#include "session/session_connections.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace session = quorvel::session;

namespace {

// Both exports call this while their engine hold is alive, since `runtime` is borrowed from it.
base::Result<> report_observation(session::SessionRuntime& runtime, uint64_t session_handle) {
  return quorvel::owner::owner_take_initialization_observation(
      runtime.initialization_observation().get(), session_handle,
      [](uint64_t handle) { return rt::note_local_change_for_auto_sync(handle); });
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_connect_v1(uint64_t session_handle,
                                                                      const AttachmentOptionsV1* attachment,
                                                                      const PrefetchOptionsV1* prefetch,
                                                                      uint64_t* out_connection, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // Checked before the handle is cleared. From then on a failed call leaves 0, which the
    // connection registry refuses as a key.
    if (out_connection == nullptr) {
      return base::fail(base::ErrorKind::ContractViolation, "connection handle output is null");
    }
    *out_connection = 0;
    if (attachment == nullptr) return base::fail(base::ErrorKind::ContractViolation, "attachment options are null");
    QV_ASSIGN_OR_RETURN(const rt::AttachmentSettings settings, rt::validate_attachment_options(attachment));
    std::optional<PrefetchOptionsV1> prefetch_options;
    // Null means no prefetch. Otherwise the record is validated before it is copied, as opening
    // the connection relies on accepted options.
    if (prefetch != nullptr) {
      QV_TRY(rt::validate_prefetch_options(prefetch));
      prefetch_options = *prefetch;
    }
    // Options are validated first, so bad input returns without entering the engine. The hold must
    // live to the end of the lambda, because `runtime` refers into it.
    QV_ASSIGN_OR_RETURN(rt::EngineHold hold, rt::enter_session_observation(session_handle));
    session::SessionRuntime& runtime = *hold.engine->runtime;
    // Kept as a result and not returned at once, so that the observation is reported even when
    // opening the connection failed.
    base::Result<uint64_t> registered = session::register_connection(
        runtime, session_handle, settings.wal_validation, settings.checkpoint_policy, prefetch_options);
    base::Result<> observed = report_observation(runtime, session_handle);
    // If both steps failed, the caller gets the registration's error; the observation's error
    // shows only when registration succeeded.
    if (!registered) return base::fail(std::move(registered).error());
    QV_TRY(observed);
    *out_connection = *registered;
    return {};
  });
}

// Counting also prunes: of four entries, one closed and one an open analytical reader, the closed
// one is removed and the answer is 2.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_connection_count_v1(uint64_t session_handle,
                                                                               uint64_t* out_count,
                                                                               ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (out_count == nullptr) return base::fail(base::ErrorKind::ContractViolation, "connection-count output is null");
    *out_count = 0;
    QV_ASSIGN_OR_RETURN(rt::EngineHold hold, rt::enter_session_observation(session_handle));
    session::SessionRuntime& runtime = *hold.engine->runtime;
    base::Result<uint64_t> count = session::session_connection_count(runtime);
    // Reported before the count is examined, for the same reason as in connect.
    base::Result<> observed = report_observation(runtime, session_handle);
    // The output is still 0 on this path, so only the return code tells a failure from a session
    // with no further connections.
    if (!count) return base::fail(std::move(count).error());
    QV_TRY(observed);
    *out_count = *count;
    return {};
  });
}
