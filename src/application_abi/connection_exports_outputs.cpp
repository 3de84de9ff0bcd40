/*
 * Prepares the caller's output memory for the statement and status exports and later fills it from
 * SDK answers. An export first calls a clearing function, which rejects unusable outputs and
 * zeroes the rest, and calls a writing function only after its SDK operation has succeeded. The
 * status functions build a complete record by value instead, starting from an initial record whose
 * embedded parts already carry their headers. No state is kept between calls.
 */
#include "application_abi/connection_exports_outputs.h"

#include <cstddef>
#include <cstring>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"

namespace quorvel::application_abi {
namespace {

constexpr std::string_view kStatementOutputsRemediation = "Pass writable statement kind and parameter-count outputs.";
constexpr std::string_view kStatementKindRemediation = "Pass a writable statement kind output.";
constexpr std::string_view kRowsOutputRemediation = "Pass a writable rows output and retry.";

constexpr std::uint32_t kRouteReadOnly = 1;
constexpr std::uint32_t kRouteOther = 2;
constexpr std::uint32_t kStateUnchanged = 1;
constexpr std::uint32_t kStateChanging = 2;

// Skipping a null lets a caller clear every usable output first and report the missing one
// afterwards.
template <class T>
void clear_if_present(T* out) {
  if (out != nullptr) *out = 0;
}

sdk::SdkError statement_outputs_null() {
  return invalid_argument("statement metadata output is null", kStatementOutputsRemediation);
}

// Zeroes the whole record before setting the two header fields, so an embedded status that is
// never filled in reads as not present.
template <class Record>
Record headed_runtime_record() {
  Record record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.struct_size = static_cast<std::uint32_t>(sizeof record);
  record.abi_version = kAbiVersion;
  return record;
}

}  // namespace

std::uint32_t statement_kind_code(bool read_only) {
  return read_only ? QUORVEL_STATEMENT_READ_ONLY_V1 : QUORVEL_STATEMENT_WRITE_V1;
}

sdk::SdkResult<void> clear_rows_output(std::uint64_t* rows_out) {
  QV_TRY(check_output_pointer(rows_out, "rows", kRowsOutputRemediation));
  *rows_out = 0;
  return {};
}

sdk::SdkResult<void> clear_statement_info_outputs(std::uint32_t* kind_out, std::uint32_t* parameter_count_out) {
  clear_if_present(kind_out);
  clear_if_present(parameter_count_out);
  // The test must follow both clearings. With kind_out null and parameter_count_out valid, the
  // count is already 0 when the error is returned.
  if (kind_out == nullptr || parameter_count_out == nullptr) return std::unexpected(statement_outputs_null());
  return {};
}

sdk::SdkResult<void> clear_statement_kind_output(std::uint32_t* kind_out) {
  QV_TRY(check_output_pointer(kind_out, "statement kind", kStatementKindRemediation));
  *kind_out = 0;
  return {};
}

sdk::SdkResult<void> clear_statement_metadata_outputs(std::uint32_t* kind_out, std::uint32_t* parameter_count_out,
                                                      std::uint64_t* columns_out) {
  clear_if_present(columns_out);
  clear_if_present(kind_out);
  clear_if_present(parameter_count_out);
  if (kind_out == nullptr || parameter_count_out == nullptr || columns_out == nullptr) {
    return std::unexpected(statement_outputs_null());
  }
  return {};
}

sdk::SdkResult<void> clear_execute_result(QuorvelExecuteResultV1* out, std::uint32_t out_size) {
  // The order matters: clearing writes to the record, so its pointer and size have to be accepted
  // first.
  QV_TRY(check_output_record(out, out_size, sizeof(QuorvelExecuteResultV1), "execute result"));
  clear_output_record(out);
  return {};
}

sdk::SdkResult<void> clear_statement_admission(QuorvelStatementAdmissionV1* out, std::uint32_t out_size) {
  QV_TRY(check_output_record(out, out_size, sizeof(QuorvelStatementAdmissionV1), "statement admission"));
  clear_output_record(out);
  return {};
}

void write_execute_result(QuorvelExecuteResultV1* out, const sdk::ExecuteOutcome& outcome) {
  // Clearing again makes the written record independent of what the export did to it before.
  clear_output_record(out);
  out->has_last_insert_rowid = outcome.has_last_insert_rowid ? 1 : 0;
  out->changes = outcome.changes;
  // A rowid without its flag is dropped, so a caller that ignores the flag reads 0 and not a
  // leftover number.
  out->last_insert_rowid = outcome.has_last_insert_rowid ? outcome.last_insert_rowid : 0;
}

void write_statement_admission(QuorvelStatementAdmissionV1* out, const sdk::ClassifiedAdmission& admission) {
  clear_output_record(out);
  // A read-only statement with 2 parameters and no state change gives route 1, effect 1, count 2.
  // If it is read-only but state-changing, it gives route 2, effect 2, count 0.
  out->route = admission.read_only && !admission.state_changing ? kRouteReadOnly : kRouteOther;
  out->state_effect = admission.state_changing ? kStateChanging : kStateUnchanged;
  out->parameter_count = admission.state_changing ? 0 : admission.parameter_count;
}

QuorvelConnectionStatusV1 initial_connection_status() {
  QuorvelConnectionStatusV1 record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.struct_size = static_cast<std::uint32_t>(sizeof record);
  // Assigned after the memset, which would otherwise wipe these headers.
  record.checkpoint = headed_runtime_record<CheckpointStatusV1>();
  record.prefetch = headed_runtime_record<PrefetchStatusV1>();
  return record;
}

QuorvelConnectionStatusV1 connection_status_record(const sdk::ConnectionStatus& status, bool in_transaction) {
  QuorvelConnectionStatusV1 record = initial_connection_status();
  // A closed Connection is reported as outside a transaction whatever the argument says.
  record.in_transaction = in_transaction && !status.closed ? 1 : 0;
  record.closed = status.closed ? 1 : 0;
  // Embedded values are copied only for an open Connection. Otherwise the available and present
  // flags stay 0 beside a valid header.
  if (status.checkpoint && !status.closed) {
    record.checkpoint_available = 1;
    record.checkpoint.present = 1;
    record.checkpoint.due = status.checkpoint->due ? 1 : 0;
    record.checkpoint.soft_scheduled = status.checkpoint->soft_scheduled ? 1 : 0;
    // The copy below starts at soft_limit and runs to the end of the record, across several fields
    // at once. The assertion catches a change in total size but not a reordering, so the order of
    // the SDK's values must be kept in step with the fields by hand.
    static_assert(sizeof(status.checkpoint->values) ==
                  sizeof(CheckpointStatusV1) - offsetof(CheckpointStatusV1, soft_limit));
    std::memcpy(&record.checkpoint.soft_limit, status.checkpoint->values.data(), sizeof(status.checkpoint->values));
  }
  if (status.prefetch && !status.closed) {
    record.prefetch_available = 1;
    record.prefetch.present = 1;
    record.prefetch.state = status.prefetch->background_state;
    // Guards the copy in the same way: counters and values must have equal sizes, and their
    // element order has to agree.
    static_assert(sizeof(status.prefetch->counters) == sizeof(record.prefetch.values));
    std::memcpy(record.prefetch.values, status.prefetch->counters.data(), sizeof(record.prefetch.values));
  }
  return record;
}

}  // namespace quorvel::application_abi
