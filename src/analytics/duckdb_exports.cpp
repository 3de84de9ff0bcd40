// The Runtime ABI's DuckDB exports: open a DuckDB analytical handle over a session,
// query through it, read its reader count and library version, close and release
// it. Each one runs its body in the export shell (error record reset first, no
// exception ever crosses); the bodies live in duckdb_handles.cpp. The init and size
// functions of DuckDbOptionsV1 and DuckDbQueryMetricsV1 live with the other records.
#include <cstdint>

#include "analytics/duckdb_handles.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"

namespace analytics = quorvel::analytics;
namespace rt = quorvel::runtime_abi;

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_duckdb_v1(uint64_t session, const DuckDbOptionsV1* options,
                                                               uint64_t* out_handle, ErrorV1* error) {
  return rt::export_shell(error, [&] { return analytics::open_runtime_duckdb_handle(session, options, out_handle); });
}

QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_query_v1(uint64_t handle, const uint8_t* sql, size_t sql_len,
                                                        RuntimeBuffer* rows, DuckDbQueryMetricsV1* metrics,
                                                        uint32_t metrics_size, ErrorV1* error) {
  return rt::export_shell(error, [&] {
    return analytics::run_runtime_duckdb_query(handle, sql, sql_len, nullptr, 0, rows, metrics, metrics_size);
  });
}

QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_query_bound_v1(uint64_t handle, const uint8_t* sql, size_t sql_len,
                                                              const uint8_t* bindings, size_t bindings_len,
                                                              RuntimeBuffer* rows, DuckDbQueryMetricsV1* metrics,
                                                              uint32_t metrics_size, ErrorV1* error) {
  return rt::export_shell(error, [&] {
    return analytics::run_runtime_duckdb_query(handle, sql, sql_len, bindings, bindings_len, rows, metrics,
                                               metrics_size);
  });
}

QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_close_v1(uint64_t handle, ErrorV1* error) {
  return rt::export_shell(error, [&] { return analytics::close_runtime_duckdb_handle(handle); });
}

QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_release_v1(uint64_t handle, ErrorV1* error) {
  return rt::export_shell(error, [&] { return analytics::release_runtime_duckdb_handle(handle); });
}

QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_reader_count_v1(uint64_t handle, uint32_t* out_count,
                                                               ErrorV1* error) {
  return rt::export_shell(error, [&] { return analytics::runtime_duckdb_reader_count(handle, out_count); });
}

QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_library_version_v1(uint64_t handle, RuntimeBuffer* out_version,
                                                                  ErrorV1* error) {
  return rt::export_shell(error, [&] { return analytics::runtime_duckdb_library_version(handle, out_version); });
}

}  // extern "C"
