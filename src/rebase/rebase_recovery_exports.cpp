// quorvel_runtime_session_recover_prepared_rebase_v1: turns the rebase a session's
// branch kept staged across a close and reopen back into a prepared rebase, and
// registers it under a new token (0 when nothing is staged). In order: the output
// checked and cleared; refused at once inside a host storage callback; the
// recovery with the engine lifecycle lock held (a runtime lease held by another
// thread fails at once with "session handle has an active local operation"), then
// the report of a pending initialization observation; the registration.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "rebase/prepared_rebase.h"
#include "rebase/rebase_application.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/token_registries.h"
#include "session/session_sync.h"

namespace base = quorvel::base;
namespace rb = quorvel::rebase;
namespace rt = quorvel::runtime_abi;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_recover_prepared_rebase_v1(uint64_t session,
                                                                                      uint64_t* out_token,
                                                                                      ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (out_token == nullptr) {
      return base::fail(base::ErrorKind::ContractViolation, "prepared-rebase output is null");
    }
    *out_token = 0;
    QV_TRY(rt::refuse_session_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(std::optional<rb::PreparedRebase> recovered,
                        quorvel::session::run_on_session_runtime(session, [](quorvel::session::SessionRuntime& runtime) {
                          return rb::session_recover_prepared_rebase(runtime);
                        }));
    if (!recovered) return {};
    QV_ASSIGN_OR_RETURN(const std::uint64_t token,
                        rt::prepared_rebase_registry().register_entry(rt::PreparedRebaseEntry{
                            std::make_shared<rt::PreparedRebase>(std::move(*recovered)), session}));
    *out_token = token;
    return {};
  });
}
