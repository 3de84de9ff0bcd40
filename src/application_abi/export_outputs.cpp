/*
 * Prepares the caller's output memory before a statement export does its work, and turns an
 * execute outcome into its ABI record. Functions with several outputs clear whichever pointers are
 * present and then test for null; those with one output test first and then clear. Either way a
 * call that fails later leaves zeros behind, not old values.
 */
#include "application_abi/export_outputs.h"

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"

namespace quorvel::application_abi {
namespace {

constexpr std::string_view kStatementOutputsRemediation = "Pass writable statement kind and parameter-count outputs.";

// A template because the outputs come in two widths, 32-bit for kind and parameter count and
// 64-bit for columns.
template <class T>
void zero_if_present(T* out) {
  if (out != nullptr) *out = 0;
}

}  // namespace

QuorvelExecuteResultV1 execute_result_record(const sdk::ExecuteOutcome& outcome) {
  QuorvelExecuteResultV1 record{};
  record.struct_size = sizeof(QuorvelExecuteResultV1);
  record.changes = outcome.changes;
  // The row ID is copied only together with its flag. Otherwise both fields keep the zeros from
  // the value initialisation above, whatever the outcome's own row ID holds.
  if (outcome.has_last_insert_rowid) {
    record.has_last_insert_rowid = 1;
    record.last_insert_rowid = outcome.last_insert_rowid;
  }
  return record;
}

std::uint32_t statement_kind_value(bool read_only) {
  return read_only ? QUORVEL_STATEMENT_READ_ONLY_V1 : QUORVEL_STATEMENT_WRITING_V1;
}

sdk::SdkResult<void> prepare_statement_info_outputs(std::uint32_t* kind_out, std::uint32_t* parameter_count_out) {
  zero_if_present(kind_out);
  zero_if_present(parameter_count_out);
  // Tested after the clearing on purpose: with a null kind_out and a valid parameter_count_out the
  // call fails, yet the count already reads 0.
  if (kind_out != nullptr && parameter_count_out != nullptr) return {};
  return std::unexpected(invalid_argument("statement metadata output is null", kStatementOutputsRemediation));
}

sdk::SdkResult<void> prepare_statement_kind_output(std::uint32_t* kind_out) {
  QV_TRY(check_output_pointer(kind_out, "statement kind", "Pass a writable statement kind output."));
  *kind_out = 0;
  return {};
}

sdk::SdkResult<void> prepare_statement_metadata_outputs(std::uint32_t* kind_out, std::uint32_t* parameter_count_out,
                                                        std::uint64_t* columns_out) {
  zero_if_present(columns_out);
  zero_if_present(kind_out);
  zero_if_present(parameter_count_out);
  // One message covers all three pointers, so the caller is not told which of them was null.
  if (kind_out != nullptr && parameter_count_out != nullptr && columns_out != nullptr) return {};
  return std::unexpected(invalid_argument("statement metadata output is null", kStatementOutputsRemediation));
}

// Zero works as the "no handle" value because draw_application_handle starts at 1 and never hands
// out 0.
sdk::SdkResult<void> prepare_rows_output(std::uint64_t* rows_out) {
  QV_TRY(check_output_pointer(rows_out, "rows", "Pass a writable rows output and retry."));
  *rows_out = 0;
  return {};
}

sdk::SdkResult<void> prepare_transaction_output(std::uint64_t* transaction_out) {
  QV_TRY(check_output_pointer(transaction_out, "transaction", "Pass a writable transaction output and retry."));
  *transaction_out = 0;
  return {};
}

}  // namespace quorvel::application_abi
