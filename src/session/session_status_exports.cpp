// The session's status exports (session status, branch status), its quarantine
// clearing and the naming of quarantines no result named. Session status only reads the engine's flags under its lifecycle lock;
// branch status and quarantine clearing are observations of the session: they wait
// for a runtime lease held by another thread, work on the database owner with the
// lifecycle lock held, and report a pending initialization observation before the
// lock is released.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "branch/local_branch.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/record_support.h"
#include "runtime_abi/runtime_buffers.h"
#include "runtime_abi/status_records.h"
#include "session/session_runtime.h"
#include "session/session_statements.h"
#include "session/session_status.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace branch = quorvel::branch;
namespace session = quorvel::session;

namespace {

// Runs `work` (SessionRuntime& -> Result<T>) under the observation admission, then
// reports the initialization observation; the work's error comes first.
template <class Work>
auto observe_session(uint64_t handle, Work work) -> std::invoke_result_t<Work&, session::SessionRuntime&> {
  using Reply = std::invoke_result_t<Work&, session::SessionRuntime&>;
  QV_ASSIGN_OR_RETURN(rt::EngineHold hold, rt::enter_session_observation(handle));
  std::shared_ptr<session::SessionRuntime> runtime = hold.engine->runtime;
  Reply reply = work(*runtime);
  base::Result<> observed = session::report_initialization_observation(*runtime, handle);
  if (!reply) return reply;
  if (!observed) return Reply(base::fail(std::move(observed).error()));
  return reply;
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_status_v1(uint64_t session,
                                                                     SessionStatusV1* out,
                                                                     uint32_t out_size,
                                                                     ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    rt::SessionStatusSnapshot status;
    {
      QV_ASSIGN_OR_RETURN(rt::EngineHold hold, rt::enter_session_status(session));
      status.closed = hold.engine->closed;
      // The runtime knows whether the session is pinned to one revision; a closed
      // session no longer holds it, and only sparse opens make such sessions.
      status.exact_revision = hold.engine->runtime && hold.engine->runtime->exact_revision();
    }
    rt::write_session_status(status, *out);
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_branch_status_v1(uint64_t session,
                                                                            BranchStatusV1* out,
                                                                            uint32_t out_size,
                                                                            ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_ASSIGN_OR_RETURN(const branch::BranchSummary summary,
                        observe_session(session, [](session::SessionRuntime& runtime) {
                          return session::session_read_branch_status(runtime);
                        }));
    return rt::write_branch_status(summary, *out);
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_clear_quarantines_v1(uint64_t session,
                                                                                uint64_t* cleared,
                                                                                ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (cleared == nullptr) {
      return base::fail(base::ErrorKind::ContractViolation, "cleared-quarantine output is null");
    }
    *cleared = 0;
    QV_ASSIGN_OR_RETURN(const uint64_t count,
                        observe_session(session, [](session::SessionRuntime& runtime) {
                          return session::session_clear_quarantines(runtime);
                        }));
    *cleared = count;
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_take_unnamed_quarantines_v1(uint64_t session,
                                                                                       RuntimeBuffer* out_list,
                                                                                       ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (out_list == nullptr) {
      return base::fail(base::ErrorKind::ContractViolation, "unnamed-quarantine output is null");
    }
    *out_list = RuntimeBuffer{};
    QV_ASSIGN_OR_RETURN(const std::vector<std::string> unnamed,
                        observe_session(session, [](session::SessionRuntime& runtime) {
                          return session::session_take_unnamed_quarantines(runtime);
                        }));
    if (unnamed.empty()) return {};
    base::Bytes list;
    list.reserve(rt::text_list_size(unnamed));
    rt::put_text_list(list, unnamed);
    QV_ASSIGN_OR_RETURN(*out_list, rt::register_runtime_buffer(std::move(list)));
    return {};
  });
}
