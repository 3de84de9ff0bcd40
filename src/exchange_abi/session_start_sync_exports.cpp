// quorvel_runtime_session_start_sync_v1: prepares the session's sync and registers
// it as a new sync operation. The preparation runs with the engine lifecycle lock
// held (session/session_sync.h); the prepared-sync token and the operation handle
// are registered after it is released, so no registry lock is ever taken under it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "exchange_abi/session_start_sync.h"
#include "exchange_abi/sync_operation.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/registries.h"
#include "runtime_abi/token_registries.h"
#include "session/session_sync.h"

namespace quorvel::exchange_abi {

base::Result<SyncOperationRef> start_sync_operation(session::SessionRuntime& runtime,
                                                    std::optional<std::uint64_t> limit) {
  QV_ASSIGN_OR_RETURN(std::optional<branch::PreparedSync> prepared, session::session_prepare_sync(runtime, limit));
  QV_ASSIGN_OR_RETURN(const std::uint64_t operation_id, next_sync_operation_id());
  PreparedRef shared = prepared ? std::make_shared<const branch::PreparedSync>(std::move(*prepared)) : nullptr;
  return std::make_shared<SyncOperation>(operation_id, std::move(shared));
}

namespace {

namespace rt = runtime_abi;

// Registers the new operation under `handle` with its prepared sync's token bound to
// the session. Nothing stays registered when a step fails.
base::Result<> register_new_operation(std::uint64_t session, std::uint64_t handle, const SyncOperationRef& operation) {
  QV_ASSIGN_OR_RETURN(const SyncOperationView view, operation->view());
  if (view.phase == SyncPhase::complete) {
    return base::fail(base::ErrorKind::InternalFailure, "new sync operation is unexpectedly complete");
  }
  std::uint64_t prepared_token = 0;
  if (const PreparedRef& prepared = operation->request().prepared) {
    QV_ASSIGN_OR_RETURN(prepared_token,
                        rt::prepared_sync_registry().register_entry(rt::PreparedSyncEntry{prepared, session}));
  }
  base::Result<> bound = operation->bind_registration(session, prepared_token);
  if (bound) bound = sync_operation_registry().insert_drawn(handle, operation);
  if (!bound) {
    const std::uint64_t tokens[] = {prepared_token};
    rt::prepared_sync_registry().remove_many(tokens);
    return bound;
  }
  return {};
}

}  // namespace
}  // namespace quorvel::exchange_abi

namespace xa = quorvel::exchange_abi;
namespace base = quorvel::base;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_start_sync_v1(uint64_t session, uint64_t limit,
                                                                         uint64_t* out_operation, ErrorV1* error) {
  return quorvel::runtime_abi::export_shell(error, [&]() -> base::Result<> {
    if (out_operation == nullptr) {
      return base::fail(base::ErrorKind::ContractViolation, "sync-operation output is null");
    }
    *out_operation = 0;
    const std::optional<std::uint64_t> count =
        limit == QUORVEL_SYNC_LIMIT_NONE_V1 ? std::nullopt : std::optional<std::uint64_t>(limit);
    QV_ASSIGN_OR_RETURN(xa::SyncOperationRef operation,
                        quorvel::session::run_on_session_runtime(session, [&](quorvel::session::SessionRuntime& runtime) {
                          return xa::start_sync_operation(runtime, count);
                        }));
    QV_ASSIGN_OR_RETURN(const std::uint64_t handle,
                        quorvel::runtime_abi::draw_identifier(quorvel::runtime_abi::kSyncOperationRegistry.exhausted_noun));
    QV_TRY(xa::register_new_operation(session, handle, operation));
    *out_operation = handle;
    return {};
  });
}
