// The maintenance exports of a runtime connection: manual checkpoint, checkpoint
// status and prefetch status. Each checks and resets its output record, runs its
// owner operation through the connection call path (connection_call.h) and fills
// the record only when the whole call succeeded; a failed call leaves the record
// reset to its header and zeros. A present flag of 0 is a success: the connection
// has no checkpoint policy or no prefetch coordinator.
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "owner/connection_owner.h"
#include "owner/owner_session_jobs.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/status_records.h"
#include "session/connection_call.h"
#include "session/session_checkpoint.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace owner = quorvel::owner;
namespace session = quorvel::session;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_checkpoint_v1(uint64_t connection,
                                                                          CheckpointResultV1* out,
                                                                          uint32_t out_size, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_ASSIGN_OR_RETURN(const owner::CheckpointFrames frames,
                        session::run_on_connection(connection, rt::AdmissionForm::refusing,
                                                   [](owner::ConnectionOwner& target) {
                                                     return owner::owner_checkpoint(target);
                                                   }));
    rt::write_checkpoint_result(session::checkpoint_result_snapshot(frames), *out);
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_checkpoint_status_v1(uint64_t connection,
                                                                                 CheckpointStatusV1* out,
                                                                                 uint32_t out_size,
                                                                                 ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_ASSIGN_OR_RETURN(const std::optional<owner::CheckpointStatus> status,
                        session::run_on_connection(connection, rt::AdmissionForm::refusing,
                                                   [](owner::ConnectionOwner& target) {
                                                     return owner::owner_checkpoint_status(target);
                                                   }));
    rt::write_checkpoint_status(session::checkpoint_status_snapshot(status), *out);
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_prefetch_status_v1(uint64_t connection,
                                                                               PrefetchStatusV1* out,
                                                                               uint32_t out_size,
                                                                               ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_ASSIGN_OR_RETURN(const std::optional<rt::PrefetchCoordinatorStatus> status,
                        session::run_on_connection(connection, rt::AdmissionForm::refusing,
                                                   [](owner::ConnectionOwner& target) {
                                                     return session::owner_prefetch_status(target);
                                                   }));
    rt::write_prefetch_status(status, *out);
    return {};
  });
}
