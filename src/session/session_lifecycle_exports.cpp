// The session close and release exports. Close moves the runtime out of the engine
// for good and closes it (best effort: the first error is reported, the engine is
// closed all the same); release removes a closed session, without connection
// handles, from the engine registry.
//
// Close takes the session statement lock before the engine lifecycle lock, so it
// waits for a session-level call in progress on the default connection, as such a
// call holds that lock and not the lifecycle lock. Neither export may wait from
// inside a host storage callback: the call that runs the callback may hold the lock
// it would wait for.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/session_engine.h"
#include "session/session_connections.h"
#include "session/session_duckdb_closer.h"
#include "session/session_runtime.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace session = quorvel::session;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_close_v1(uint64_t session_handle, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::refuse_close_in_storage_callback());
    QV_ASSIGN_OR_RETURN(rt::SessionEngineRef engine, rt::lookup_session_handle(session_handle));
    std::shared_ptr<session::SessionRuntime> runtime;
    std::optional<session::ConnectionRuntime> default_connection;
    // A sparse session's attachment to its exchange, given back when the close is
    // done (the exchange may be closed once no session is attached).
    std::optional<rt::ExchangeAttachment> exchange_binding;
    {
      // A session-level call that failed midway leaves at worst a default connection
      // slot that close takes out anyway, so a poisoned statement lock does not keep
      // the session from closing.
      base::PoisonGuard statements = engine->statement_mutex.lock_ignoring_poison();
      QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, rt::lock_engine_lifecycle(*engine));
      if (engine->local_operation_held) return base::fail(rt::active_local_operation_error(*engine));
      if (engine->closed) return {};
      // The session's DuckDB handles close first; if one cannot, the session stays open.
      QV_TRY(session::close_session_duckdb_handles_on_close(session_handle));
      if (!engine->runtime) return base::fail(rt::open_engine_without_runtime_error());
      runtime = std::move(engine->runtime);
      engine->runtime.reset();
      session::DefaultConnectionState& defaults = runtime->default_connection();
      default_connection = std::move(defaults.connection);
      defaults.connection.reset();
      defaults.options.reset();
      if (engine->exchange_binding) {
        exchange_binding.emplace(std::move(*engine->exchange_binding));
        engine->exchange_binding.reset();
      }
      engine->closed = true;
    }
    // The runtime's drop closes it when this returns early.
    QV_TRY(engine->auto_sync.close());
    base::Result<> result = session::session_close(*runtime);
    if (default_connection) {
      base::Result<> closed = session::close_connection_runtime(*default_connection);
      if (result && !closed) result = std::move(closed);
      default_connection.reset();
    }
    exchange_binding.reset();
    runtime.reset();
    return result;
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_release_v1(uint64_t session_handle, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::refuse_session_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(rt::SessionEngineRef engine, rt::lookup_session_handle(session_handle));
    {
      QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, rt::lock_engine_lifecycle(*engine));
      if (engine->local_operation_held || !engine->closed || engine->runtime) {
        return base::fail(base::ErrorKind::ContractViolation, "session handle must be closed before release");
      }
      QV_ASSIGN_OR_RETURN(const bool has_connections, session::connection_registry().has_session(session_handle));
      if (has_connections) {
        return base::fail(base::ErrorKind::ContractViolation,
                          "connection handles must be released before session handle");
      }
    }
    // A concurrent release may have taken it meanwhile: then this one reports the
    // handle as released.
    QV_ASSIGN_OR_RETURN(rt::SessionEngineRef taken, rt::engine_registry().take(session_handle));
    return {};
  });
}
