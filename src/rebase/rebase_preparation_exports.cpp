// quorvel_runtime_session_prepare_rebase_v1 and quorvel_runtime_session_prepare_resync_v1:
// the output check, the refusal inside a storage callback, the token checks of a
// conflict rebase, then the preparation in its frame (session_rebase_preparation.h)
// and the new prepared-rebase token written out. A failed call leaves the output 0.
#include <cstdint>
#include <utility>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "rebase/rebase_preparation.h"
#include "rebase/session_rebase_preparation.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"

namespace base = quorvel::base;
namespace rb = quorvel::rebase;
namespace rt = quorvel::runtime_abi;

namespace {

// Checks for null before writing, then zeroes the output before asking whether the call runs
// inside a storage callback, so a refused call also leaves 0 rather than the caller's old value.
base::Result<> clear_token_output(uint64_t* out_token) {
  if (out_token == nullptr) {
    return base::fail(base::ErrorKind::ContractViolation, "prepared-rebase output is null");
  }
  *out_token = 0;
  return rt::refuse_session_call_in_storage_callback();
}

}  // namespace

// The body runs inside export_shell, which takes the lambda's base::Result and the error record
// and gives the exported status code.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_prepare_rebase_v1(uint64_t session, uint64_t exchange,
                                                                             uint64_t prepared_sync,
                                                                             uint64_t sync_outcome,
                                                                             uint64_t* out_token, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(clear_token_output(out_token));
    // Both tokens are resolved before the preparation frame is entered, so a bad sync or outcome
    // token fails before any preparation starts. The result stays in this local because the
    // callback below captures it by reference and reads both the conflict and the prepared sync
    // from it.
    QV_ASSIGN_OR_RETURN(const rb::ConflictInputs inputs, rb::lookup_conflict_inputs(session, prepared_sync, sync_outcome));
    QV_ASSIGN_OR_RETURN(*out_token,
                        rb::run_session_rebase_preparation(
                            session, exchange,
                            [&](rb::RebaseRemoteReader reader, quorvel::session::SyncRebaseHost& host,
                                quorvel::session::SessionRuntime&) {
                              return rb::prepare_rebase(std::move(reader), host, inputs.conflict, *inputs.prepared);
                            }));
    return {};
  });
}

// Takes no sync or outcome token: a resync is bound to no particular publication, so session and
// exchange are enough.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_prepare_resync_v1(uint64_t session, uint64_t exchange,
                                                                             uint64_t* out_token, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(clear_token_output(out_token));
    // The output receives a token on success alone; an error returns from the lambda first and
    // leaves the 0 written above.
    QV_ASSIGN_OR_RETURN(*out_token,
                        rb::run_session_rebase_preparation(
                            session, exchange,
                            [](rb::RebaseRemoteReader reader, quorvel::session::SyncRebaseHost& host,
                               quorvel::session::SessionRuntime& runtime) -> base::Result<rb::PreparedRebase> {
                              // The key comes from the session runtime, since there is no prepared
                              // sync here to supply the remote identity. The early return of an
                              // error in this macro is why the lambda spells out its return type.
                              QV_ASSIGN_OR_RETURN(auto key, rb::session_encryption_key(runtime));
                              return rb::prepare_resync(std::move(reader), host, key);
                            }));
    return {};
  });
}
