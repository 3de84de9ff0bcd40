// DuckDB analytical handles: what quorvel_runtime_session_open_duckdb_v1 hands a
// host. A handle names a DuckDbAnalyticalRuntime opened over one runtime session;
// each query through it opens the session's analytical readers, runs in DuckDB and
// comes back as "DQR1" bytes in a runtime buffer.
//
// Ownership: the process-wide DuckDB registry owns every handle object from its
// open until its release; every call that looked a handle up holds a shared
// reference for its length, so a release never frees a handle mid-call. A handle
// owns its runtime until a successful close.
//
// Threads: any. The registry's mutex is held only to look up, insert, collect or
// remove. A handle's lifecycle lock serialises close, release, the accessors and
// queries on that handle; a query holds it for its whole run except while it opens
// its readers, which takes the session's engine lifecycle lock. Lock order: the
// session's engine lifecycle lock, then the DuckDB registry lock or a handle's
// lifecycle lock; never the reverse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/analytical_runtime.h"
#include "base/mutex.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/option_records.h"
#include "runtime_abi/registries.h"

namespace quorvel::analytics {

struct DuckDbAnalyticalHandle {
  DuckDbAnalyticalHandle(std::uint64_t session, std::unique_ptr<DuckDbAnalyticalRuntime> runtime, bool read_only)
      : session(session), runtime(std::move(runtime)), read_only(read_only) {}

  const std::uint64_t session;  // the runtime session the handle was opened over
  base::PoisonableMutex lifecycle_mutex{"DuckDB analytical lifecycle"};
  std::unique_ptr<DuckDbAnalyticalRuntime> runtime;  // guarded; present until a successful close
  bool closed = false;                               // guarded
  const bool read_only;                              // DuckDbOptionsV1 flags bit 0
};

using DuckDbHandleRef = std::shared_ptr<DuckDbAnalyticalHandle>;

runtime_abi::HandleRegistry<DuckDbHandleRef>& duckdb_handle_registry();

// kind contract_violation when `caller_error`, else execution_engine.
base::RuntimeError duckdb_error_to_runtime_error(std::string message, bool caller_error);

// Opens a runtime for the validated options and registers a handle for it on
// `session`; writes 0 to *out first. The library is loaded and the database opened
// before the session is looked at.
base::Result<> open_runtime_duckdb_handle(std::uint64_t session, const DuckDbOptionsV1* options,
                                          std::uint64_t* out);

// Registers a handle under the session's engine lifecycle lock: a closed session,
// or one whose local operation is held, is refused.
base::Result<std::uint64_t> register_duckdb_handle(std::uint64_t session,
                                                   std::unique_ptr<DuckDbAnalyticalRuntime> runtime,
                                                   bool read_only);

base::Result<DuckDbHandleRef> lookup_duckdb_handle(std::uint64_t handle);

// One query through a handle: the argument checks, the readers, the query and its
// "DQR1" buffer and metrics. A failure leaves *rows all zero and *metrics {64, 1, 0...}.
base::Result<> run_runtime_duckdb_query(std::uint64_t handle, const std::uint8_t* sql, std::uint64_t sql_len,
                                        const std::uint8_t* bindings, std::uint64_t bindings_len,
                                        RuntimeBuffer* rows, DuckDbQueryMetricsV1* metrics,
                                        std::uint32_t metrics_size);

// Closes a handle's runtime; a closed handle succeeds at once. A runtime that
// cannot close stays in place and the handle stays open.
base::Result<> close_duckdb_handle_runtime(DuckDbAnalyticalHandle& handle);
base::Result<> close_runtime_duckdb_handle(std::uint64_t handle);

// Removes a closed handle from the registry.
base::Result<> release_runtime_duckdb_handle(std::uint64_t handle);

base::Result<> runtime_duckdb_reader_count(std::uint64_t handle, std::uint32_t* out);
base::Result<> runtime_duckdb_library_version(std::uint64_t handle, RuntimeBuffer* out);

// Closes every handle of a closing session, in handle order; the first failure
// stops and is returned. The handles stay registered, closed.
base::Result<> close_session_duckdb_handles(std::uint64_t session);

}  // namespace quorvel::analytics
