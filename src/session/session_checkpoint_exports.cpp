// The session's exports on the maintenance of its default connection: the owned
// busy timeout, prefetch status, manual checkpoint and checkpoint status. Each
// runs the session-level call path (session_statements.h) and writes its output
// record only when the whole call succeeded; a failed call leaves the record reset
// to its header and zeros.
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "owner/connection_owner.h"
#include "owner/owner_session_jobs.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/status_records.h"
#include "session/session_checkpoint.h"
#include "session/session_statements.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace owner = quorvel::owner;
namespace session = quorvel::session;

// Reports success or failure only through the return code and the error record, as it has no
// output record to fill.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_initialize_busy_timeout_v1(
    uint64_t session, uint64_t timeout_ms, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // The 64-bit timeout is checked and narrowed to 32 bits before the connection is reached, so a
    // refused value leaves the connection's timeout as it was.
    QV_ASSIGN_OR_RETURN(const uint32_t milliseconds, owner::busy_timeout_exceeds_one_day_error(timeout_ms));
    return session::run_on_default_connection(session, [&](owner::ConnectionOwner& connection) {
      return owner::owner_initialize_busy_timeout(connection, milliseconds);
    });
  });
}

// An empty status is a success here: the writer receives it as an empty optional, while a failed
// status query takes the error path and skips the writer.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_prefetch_status_v1(uint64_t session,
                                                                             PrefetchStatusV1* out,
                                                                             uint32_t out_size,
                                                                             ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // Comes before the session call, so a record that can't be prepared ends the export without a
    // job being sent to the owner.
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_ASSIGN_OR_RETURN(const std::optional<rt::PrefetchCoordinatorStatus> status,
                        session::run_on_default_connection(session, [](owner::ConnectionOwner& connection) {
                          return session::owner_prefetch_status(connection);
                        }));
    rt::write_prefetch_status(status, *out);
    return {};
  });
}

// Runs a manual checkpoint on the default connection and returns its two frame counts.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_checkpoint_v1(uint64_t session,
                                                                        CheckpointResultV1* out,
                                                                        uint32_t out_size,
                                                                        ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // The order matters more here than in the status exports, because a checkpoint does real work
    // on the database: if the record can't be prepared, the checkpoint never starts.
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_ASSIGN_OR_RETURN(const owner::CheckpointFrames frames,
                        session::run_on_default_connection(session, [](owner::ConnectionOwner& connection) {
                          return owner::owner_checkpoint(connection);
                        }));
    // Works on the frame counts returned by value, so it needs no further access to the
    // connection.
    rt::write_checkpoint_result(session::checkpoint_result_snapshot(frames), *out);
    return {};
  });
}

// Reads the checkpoint policy's state without starting a checkpoint.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_checkpoint_status_v1(uint64_t session,
                                                                               CheckpointStatusV1* out,
                                                                               uint32_t out_size,
                                                                               ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    // The result carries two layers: an error ends the export at this point, while an empty
    // optional goes on as "no policy".
    QV_ASSIGN_OR_RETURN(const std::optional<owner::CheckpointStatus> status,
                        session::run_on_default_connection(session, [](owner::ConnectionOwner& connection) {
                          return owner::owner_checkpoint_status(connection);
                        }));
    // The conversion keeps an empty status empty, so the writer can tell a connection without a
    // policy from one whose counters are still zero.
    rt::write_checkpoint_status(session::checkpoint_status_snapshot(status), *out);
    return {};
  });
}
