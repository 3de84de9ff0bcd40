/*
 * Carries a DuckDB handle through its life: opened over a session, queried, closed, then released.
 * Open builds the runtime first and registers it last, so a host gets a handle number only for a
 * finished object. Calls that take a number look up a shared reference, then lock the object and
 * test its state, because another thread may close it between the two steps. Close empties the
 * object but leaves it registered; release removes it and demands that close came first.
 */
#include "analytics/duckdb_handles.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "analytics/duckdb_result_codec.h"
#include "base/sync_point.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/runtime_buffers.h"
#include "runtime_abi/session_engine.h"
#include "runtime_abi/statement_call_records.h"
#include "runtime_abi/status_records.h"
#include "session/session_duckdb_closer.h"
#include "values/sql_codec.h"

namespace quorvel::analytics {
namespace {

using base::ErrorKind;

std::unexpected<base::RuntimeError> violation(std::string message) {
  return base::fail(ErrorKind::ContractViolation, std::move(message));
}

// Reports a broken invariant, not a caller's mistake: close sets the flag and takes the runtime
// out under one lock, so an open handle should still own its runtime.
std::unexpected<base::RuntimeError> without_runtime() {
  return base::fail(ErrorKind::InternalFailure, "open DuckDB analytical handle has no runtime");
}

// The checks of a call that uses an open handle's runtime, with its lifecycle lock held.
base::Result<> check_open(const DuckDbAnalyticalHandle& handle) {
  // Tested before the runtime, since a closed handle has none either; in the other order an
  // ordinary closed handle would be reported as an internal failure.
  if (handle.closed) return violation("DuckDB analytical handle is closed");
  if (!handle.runtime) return without_runtime();
  return {};
}

// The length decides before the pointer is looked at, so the null and 0 passed by the unbound
// query export are valid, while null with a length of 8 is a contract violation.
base::Result<values::SqlBindings> bindings_argument(const std::uint8_t* bytes, std::uint64_t length) {
  if (length == 0) return values::SqlBindings::positional();
  if (bytes == nullptr) return violation("DuckDB bindings data is null for a nonempty slice");
  return values::decode_sql_bindings(base::ByteView(bytes, length));
}

}  // namespace

// The registry is allocated once and never deleted, so no destructor takes it away at process exit
// while another thread may still be using a handle.
runtime_abi::HandleRegistry<DuckDbHandleRef>& duckdb_handle_registry() {
  static auto* registry = new runtime_abi::HandleRegistry<DuckDbHandleRef>(runtime_abi::kDuckDbRegistry);
  return *registry;
}

base::RuntimeError duckdb_error_to_runtime_error(std::string message, bool caller_error) {
  return base::make_error(caller_error ? ErrorKind::ContractViolation : ErrorKind::ExecutionEngine,
                          std::move(message));
}

base::Result<> open_runtime_duckdb_handle(std::uint64_t session, const DuckDbOptionsV1* options,
                                          std::uint64_t* out) {
  if (out == nullptr) return violation("DuckDB analytical handle output is null");
  *out = 0;
  if (options == nullptr) return violation("DuckDB options are null");
  QV_ASSIGN_OR_RETURN(const runtime_abi::DuckDbOptions validated, runtime_abi::validate_duckdb_options(options));
  auto runtime = open_duckdb_analytical_runtime(validated.library_path, validated.reader_count, validated.read_only);
  // The false marks this as an engine failure even if the caller's library path caused it;
  // contract violations were already sorted out by the option validation.
  if (!runtime) return base::fail(duckdb_error_to_runtime_error(std::move(runtime).error().message, false));
  // A failed registration drops the runtime, which closes its connection and database.
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle,
                      register_duckdb_handle(session, std::move(*runtime), validated.read_only));
  *out = handle;
  return {};
}

base::Result<std::uint64_t> register_duckdb_handle(std::uint64_t session,
                                                   std::unique_ptr<DuckDbAnalyticalRuntime> runtime,
                                                   bool read_only) {
  static std::once_flag closer_installed;
  // Runs before the first handle can enter the registry, so no registered handle exists without a
  // closer installed for its session. Later calls pass straight through.
  std::call_once(closer_installed, [] { session::install_session_duckdb_closer(close_session_duckdb_handles); });
  QV_ASSIGN_OR_RETURN(runtime_abi::SessionEngineRef engine, runtime_abi::lookup_session_handle(session));
  // Held until the function returns, which makes the closed test and the registration one step. If
  // it were dropped in between, a session closing under this lock could collect its handles just
  // before the new one appeared.
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, runtime_abi::lock_engine_lifecycle(*engine));
  if (engine->closed) return violation(std::string(runtime_abi::kSessionClosed));
  if (engine->local_operation_held) return base::fail(runtime_abi::active_local_operation_error(*engine));
  auto handle = std::make_shared<DuckDbAnalyticalHandle>(session, std::move(runtime), read_only);
  return duckdb_handle_registry().register_entry(std::move(handle));
}

base::Result<DuckDbHandleRef> lookup_duckdb_handle(std::uint64_t handle) {
  return duckdb_handle_registry().lookup(handle);
}

base::Result<> run_runtime_duckdb_query(std::uint64_t handle, const std::uint8_t* sql, std::uint64_t sql_len,
                                        const std::uint8_t* bindings, std::uint64_t bindings_len,
                                        RuntimeBuffer* rows, DuckDbQueryMetricsV1* metrics,
                                        std::uint32_t metrics_size) {
  if (rows == nullptr) return violation("DuckDB row output is null");
  *rows = RuntimeBuffer{};
  // "DuckDB metrics output is null", "... has the wrong structure size"; then {64, 1, zeros}.
  QV_TRY(runtime_abi::prepare_output_record(metrics, metrics_size));
  // Text and bindings are copied and decoded before the lookup, so a malformed argument is
  // reported first even when the handle is also unknown, and no handle lock is held during the
  // work.
  QV_ASSIGN_OR_RETURN(const std::string sql_text, runtime_abi::copy_text_argument(sql, sql_len, "DuckDB SQL"));
  QV_ASSIGN_OR_RETURN(const values::SqlBindings decoded, bindings_argument(bindings, bindings_len));
  QV_ASSIGN_OR_RETURN(const DuckDbHandleRef object, lookup_duckdb_handle(handle));
  std::uint64_t reader_count = 0;
  {
    // The braces end this guard before the same mutex is locked again further down; still holding
    // it there would block the thread on itself.
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, object->lifecycle_mutex.lock());
    QV_TRY(check_open(*object));
    // Copied to a local because the runtime may be moved out by a close as soon as the lock is
    // dropped.
    reader_count = object->runtime->reader_count;
  }
  // Opening the readers takes the session's engine lifecycle lock, so the handle's
  // own lock is not held meanwhile; the handle may be closed in between.
  QV_ASSIGN_OR_RETURN(AnalyticalReaderPoolRef readers,
                      open_analytical_readers_on_session(object->session, reader_count));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, object->lifecycle_mutex.lock());
  // The earlier check no longer counts after the unlocked stretch: a close in that time leaves a
  // null runtime, which the next statement would dereference.
  QV_TRY(check_open(*object));
  auto result = run_analytical_query(*object->runtime, std::move(readers), sql_text, decoded, object->read_only);
  if (!result) {
    // The query itself says whose fault a failure was: caller_error true becomes a contract
    // violation, false an execution engine error, with the message unchanged.
    return base::fail(duckdb_error_to_runtime_error(std::move(result.error().message), result.error().caller_error));
  }
  QV_ASSIGN_OR_RETURN(base::Bytes encoded, encode_duckdb_result(*result));
  // The buffer goes to a local first and reaches the caller's record after the last step that can
  // return an error, so a failed encoding or registration leaves the rows output empty.
  QV_ASSIGN_OR_RETURN(const RuntimeBuffer buffer, runtime_abi::register_runtime_buffer(std::move(encoded)));
  *rows = buffer;
  const ScanMetricsSnapshot& counters = result->metrics;
  runtime_abi::write_duckdb_query_metrics({counters.scans, counters.partitions, counters.readers_used,
                                           counters.batches, counters.rows, counters.peak},
                                          *metrics);
  return {};
}

base::Result<> close_duckdb_handle_runtime(DuckDbAnalyticalHandle& handle) {
  // Declared outside the locked block so that the runtime outlives the guard and is destroyed with
  // the handle's mutex already free.
  std::unique_ptr<DuckDbAnalyticalRuntime> closed_runtime;
  QV_SYNC_POINT("analytics:handle-close-before-lock");
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, handle.lifecycle_mutex.lock());
    // Makes close repeatable. It has to precede the runtime test, which a handle closed earlier
    // would fail.
    if (handle.closed) return {};
    if (!handle.runtime) return without_runtime();
    // On failure neither the flag nor the pointer has changed yet, so a later close can try the
    // same runtime again.
    if (base::Result<> closed = close_analytical_runtime(*handle.runtime); !closed) {
      return base::fail(duckdb_error_to_runtime_error(std::move(closed).error().message, false));
    }
    // The flag and the pointer change under the same lock hold; check_open and release rely on
    // seeing both changes or neither.
    handle.closed = true;
    closed_runtime = std::move(handle.runtime);
  }
  // Dropping the closed runtime gives back its reference to the DuckDB library.
  closed_runtime.reset();
  return {};
}

base::Result<> close_runtime_duckdb_handle(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(const DuckDbHandleRef object, lookup_duckdb_handle(handle));
  return close_duckdb_handle_runtime(*object);
}

base::Result<> release_runtime_duckdb_handle(std::uint64_t handle) {
  // Keeps the object alive until this function returns. If this is the last reference, the object
  // and its mutex are destroyed after the guard inside the check has let go.
  QV_ASSIGN_OR_RETURN(DuckDbHandleRef released,
                      duckdb_handle_registry().take_checked(handle, [](const DuckDbHandleRef& object) -> base::Result<> {
                        QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, object->lifecycle_mutex.lock());
                        // Both halves of a finished close are required, so a handle whose close
                        // failed is refused here and stays available for another attempt.
                        if (!object->closed || object->runtime) {
                          return violation("DuckDB analytical handle must be closed before release");
                        }
                        return {};
                      }));
  return {};
}

base::Result<> runtime_duckdb_reader_count(std::uint64_t handle, std::uint32_t* out) {
  if (out == nullptr) return violation("DuckDB reader-count output is null");
  *out = 0;
  QV_ASSIGN_OR_RETURN(const DuckDbHandleRef object, lookup_duckdb_handle(handle));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, object->lifecycle_mutex.lock());
  QV_TRY(check_open(*object));
  const std::uint64_t count = object->runtime->reader_count;
  // The count is 64 bits wide and the output 32: 4294967295 still fits, whereas 4294967296 would
  // turn into 0 in the cast, so it is refused and the output keeps its 0.
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(ErrorKind::InternalFailure, "effective DuckDB reader count overflowed");
  }
  *out = static_cast<std::uint32_t>(count);
  return {};
}

base::Result<> runtime_duckdb_library_version(std::uint64_t handle, RuntimeBuffer* out) {
  if (out == nullptr) return violation("DuckDB library-version output is null");
  *out = RuntimeBuffer{};
  QV_ASSIGN_OR_RETURN(const DuckDbHandleRef object, lookup_duckdb_handle(handle));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, object->lifecycle_mutex.lock());
  QV_TRY(check_open(*object));
  // The version text belongs to the runtime, so the lock stays held while it is put into a buffer;
  // a close at this moment could destroy it.
  QV_ASSIGN_OR_RETURN(*out, runtime_abi::register_runtime_text(object->runtime->library_version));
  return {};
}

base::Result<> close_session_duckdb_handles(std::uint64_t session) {
  // Collects shared references before closing anything, so a release on another thread cannot free
  // an object this loop has yet to reach.
  QV_ASSIGN_OR_RETURN(const std::vector<DuckDbHandleRef> handles,
                      duckdb_handle_registry().collect(
                          [session](const DuckDbHandleRef& object) { return object->session == session; }));
  // Can be run again after a failure. With handles 1, 2 and 3, if 2 fails then 1 is closed and 3
  // untouched; the next run passes over 1 at once and resumes at 2.
  for (const DuckDbHandleRef& object : handles) QV_TRY(close_duckdb_handle_runtime(*object));
  return {};
}

}  // namespace quorvel::analytics
