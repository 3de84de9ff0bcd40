// The exports that read a query result under its rows handle - its row count, its
// column names and each row's number of values - and the one that releases it.
// (The values themselves are read by quorvel_rows_value_v1, value_exports.cpp.)
//
// A rows entry is an immutable SdkRows shared by reference count: each reading
// thread holds its own reference to the result it last read (rows_registry_borrow),
// so any number of threads may read one result at once, a release racing a read
// leaves that read working on the result it found, and reading the values of one
// result takes the registry lock only for its first call on a thread. Names handed out point into the result and stay valid until its release.
#include <cstdint>
#include <memory>
#include <string_view>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/sdk_rows.h"

namespace quorvel::application_abi {
namespace {

constexpr std::string_view kWritableCount = "Pass a writable count output and retry.";
constexpr std::string_view kWritableSlice = "Pass a writable slice output and retry.";

}  // namespace
}  // namespace quorvel::application_abi

namespace app = quorvel::application_abi;
using quorvel::sdk::SdkResult;

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_rows_row_count_v1(uint64_t rows, uint64_t* count_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> SdkResult<void> {
    QV_TRY(app::check_output_pointer(count_out, "row count", app::kWritableCount));
    *count_out = 0;
    QV_ASSIGN_OR_RETURN(const auto* result, app::rows_registry_borrow(rows));
    *count_out = result->rows.size();
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_rows_column_name_count_v1(uint64_t rows, uint64_t* count_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> SdkResult<void> {
    QV_TRY(app::check_output_pointer(count_out, "column name count", app::kWritableCount));
    *count_out = 0;
    QV_ASSIGN_OR_RETURN(const auto* result, app::rows_registry_borrow(rows));
    *count_out = result->columns->size();
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_rows_column_name_v1(uint64_t rows, uint64_t column, QuorvelSlice* name_out,
                                                    QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> SdkResult<void> {
    QV_TRY(app::check_output_pointer(name_out, "column name", app::kWritableSlice));
    *name_out = app::make_slice({});
    QV_ASSIGN_OR_RETURN(const auto* result, app::rows_registry_borrow(rows));
    if (column >= result->columns->size()) {
      return std::unexpected(
          app::invalid_argument("column index is out of bounds", "Pass an existing column index and retry."));
    }
    *name_out = app::make_slice((*result->columns)[column]);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_rows_column_count_v1(uint64_t rows, uint64_t row, uint64_t* count_out,
                                                     QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> SdkResult<void> {
    QV_TRY(app::check_output_pointer(count_out, "column count", app::kWritableCount));
    *count_out = 0;
    QV_ASSIGN_OR_RETURN(const auto* result, app::rows_registry_borrow(rows));
    if (row >= result->rows.size()) {
      return std::unexpected(
          app::invalid_argument("row index is out of bounds", "Pass an existing row index and retry."));
    }
    *count_out = result->rows.value_count(row);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_rows_release_v1(uint64_t rows, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> SdkResult<void> { return app::rows_registry_remove(rows); });
}

}  // extern "C"
