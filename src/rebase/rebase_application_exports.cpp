// quorvel_runtime_session_apply_rebase_v1: applies a prepared rebase registered under
// a token to its session and hands the report out as a RebaseResultV1 with the
// encoded rebase details. In order: the output record checked and reset; refused at
// once inside a host storage callback (the locks it takes may be held by the thread
// that runs the callback); the token looked up (it stays registered) and its session
// compared; the prepared rebase's capability lock, held to the end, so applications
// of one token run one after the other; the application with the engine lifecycle
// lock held (session_sync.h's frame), then the report of a pending initialization
// observation; the automatic-sync state taken out of Backoff, Conflict or Failed;
// the details registered and the record written. A failed call writes nothing but
// the record's initial form.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "owner/replay_runner.h"
#include "quorvel/runtime_abi.h"
#include "rebase/prepared_rebase.h"
#include "rebase/rebase_application.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/session_engine.h"
#include "runtime_abi/status_records.h"
#include "runtime_abi/sync_records.h"
#include "runtime_abi/token_registries.h"
#include "session/session_sync.h"

namespace base = quorvel::base;
namespace rb = quorvel::rebase;
namespace rt = quorvel::runtime_abi;

namespace {

rt::RebaseApplicationResult application_result(quorvel::owner::ReplayReport report) {
  return rt::RebaseApplicationResult{std::move(report.published_transaction_ids),
                                     std::move(report.replayed_transaction_ids), std::move(report.quarantined),
                                     std::move(report.kept_transaction_ids), report.remote_revision,
                                     report.connections_reset};
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_apply_rebase_v1(uint64_t session, uint64_t prepared_token,
                                                                           RebaseResultV1* out, uint32_t out_size,
                                                                           ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_TRY(rt::refuse_session_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(const rt::PreparedRebaseEntry entry, rt::prepared_rebase_registry().lookup(prepared_token));
    if (entry.session != session) {
      return base::fail(base::ErrorKind::ContractViolation, "prepared rebase belongs to another session handle");
    }
    QV_ASSIGN_OR_RETURN(const base::PoisonGuard capability, entry.rebase->capability.lock());
    QV_ASSIGN_OR_RETURN(quorvel::owner::ReplayReport report,
                        quorvel::session::run_on_session_runtime(session, [&](quorvel::session::SessionRuntime& runtime) {
                          return rb::session_apply_rebase(runtime, entry.rebase->prepared);
                        }));
    QV_ASSIGN_OR_RETURN(const rt::SessionEngineRef engine, rt::lookup_session_handle(session));
    QV_TRY(engine->auto_sync.reset_after_failure());
    RebaseResultV1 record;
    QV_TRY(rt::encode_rebase_details(application_result(std::move(report)), record));
    *out = record;
    return {};
  });
}
