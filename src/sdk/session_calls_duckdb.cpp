// A session's DuckDB analytical handle through the runtime's DuckDB bodies.
#include "sdk/session_calls_duckdb.h"

#include <cstring>
#include <utility>

#include "analytics/duckdb_handles.h"
#include "base/utf8.h"
#include "sdk/statement_bindings.h"

namespace quorvel::sdk {
namespace {

// A body's failure as check_runtime_call would have read it from the export.
RuntimeCallResult<void> body_result(base::Result<> result) {
  // Success carries no value, so an empty result is enough. A failure is converted to the runtime
  // call error type, which lets QV_TRY return it unchanged from both functions below.
  if (result) return {};
  return std::unexpected(runtime_call_error_from(result.error()));
}

}  // namespace

RuntimeCallResult<std::shared_ptr<DuckDbAnalytics>> open_duckdb_analytics(const std::shared_ptr<SessionHolder>& session,
                                                                          std::string_view library_path,
                                                                          std::uint32_t reader_count,
                                                                          std::uint32_t flags) {
  // The path is checked before the session, so a badly encoded path is reported as such even when
  // the session is already closed.
  if (!base::is_utf8(library_path)) return sdk_contract_failure("DuckDB shared library must be valid UTF-8");
  const std::uint64_t session_handle = session->session();
  if (session_handle == 0) return sdk_contract_failure(std::string(kSessionClosed));
  DuckDbOptionsV1 options = headed_record<DuckDbOptionsV1>();
  // The record borrows the bytes of library_path, and the length travels beside the pointer
  // because a string_view need not end in a zero byte.
  options.source = arg_data(library_path);
  options.source_len = library_path.size();
  options.reader_count = reader_count;
  options.flags = flags;
  std::uint64_t handle = 0;
  QV_TRY(body_result(analytics::open_runtime_duckdb_handle(session_handle, &options, &handle)));
  // Zero is the value query_duckdb_analytics reads as closed, so a zero handle from a successful
  // open is refused here and never wrapped in an object.
  if (handle == 0) return sdk_contract_failure(std::string(kZeroDuckDbHandle));
  return std::make_shared<DuckDbAnalytics>(session, handle);
}

RuntimeCallResult<DuckDbQueryResult> query_duckdb_analytics(const DuckDbAnalytics& analytics, std::string_view sql,
                                                            const SdkBindings& bindings) {
  // Encoding comes first, so bindings that cannot be encoded are reported before a closed session
  // or handle. The encoded bytes stay in this local because the query below receives only a
  // pointer to them.
  QV_ASSIGN_OR_RETURN(const base::Bytes encoded, encode_sdk_bindings(bindings));
  if (analytics.session == nullptr || analytics.session->session() == 0) {
    return sdk_contract_failure(std::string(kSessionClosed));
  }
  // The handle is loaded once into a local, so the zero test and the query use the same value.
  const std::uint64_t handle = analytics.handle.load(std::memory_order_acquire);
  if (handle == 0) return sdk_contract_failure(std::string(kDuckDbClosed));
  RuntimeBuffer rows{};
  DuckDbQueryMetricsV1 metrics = headed_record<DuckDbQueryMetricsV1>();
  QV_TRY(body_result(analytics::run_runtime_duckdb_query(handle, arg_data(sql), sql.size(), arg_data(encoded),
                                                         encoded.size(), &rows, &metrics,
                                                         record_size<DuckDbQueryMetricsV1>())));
  // Reached only when the query succeeded, so the buffer is taken over just in that case.
  QV_ASSIGN_OR_RETURN(const base::Bytes bytes, take_runtime_buffer(rows));
  base::Result<analytics::DecodedDuckDbResult> decoded = analytics::decode_duckdb_result(bytes);
  if (!decoded) return sdk_contract_failure(std::move(decoded.error().message));
  DuckDbQueryResult result;
  result.result = std::move(*decoded);
  // The copy skips the 8 header bytes and fills the 56-byte array: 8 + 56 = 64, so the metrics
  // record must be at least 64 bytes long.
  std::memcpy(result.metrics.data(), reinterpret_cast<const std::uint8_t*>(&metrics) + 8, result.metrics.size());
  return result;
}

}  // namespace quorvel::sdk
