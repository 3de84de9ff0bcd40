// The outputs of the statement exports that the Connection, Database and
// Transaction families share: their first checks and clearing (step 3 and 4 of the
// export sequence) and the copying of an SDK answer into them (step 9). A family
// differs from another only in the gate between the two.
//
// Every clear_* function writes the cleared value (0, or struct_size and zeros) to
// each output it may write before it reports a null one, so after any failure the
// outputs hold those values. Pure functions over caller memory; any thread.
#pragma once

#include <cstdint>

#include "quorvel/application_abi_v1.h"
#include "sdk/connection_ops.h"
#include "sdk/query_execute.h"
#include "sdk/sdk_error.h"
#include "sdk/sql_classification_rules.h"

namespace quorvel::application_abi {

// The statement kind as the exports write it: QUORVEL_STATEMENT_READ_ONLY_V1 (1)
// when the SDK counts the statement read-only, QUORVEL_STATEMENT_WRITE_V1 (2)
// otherwise.
std::uint32_t statement_kind_code(bool read_only);

// rows_out null: "rows output is null", "Pass a writable rows output and retry.";
// else *rows_out = 0.
sdk::SdkResult<void> clear_rows_output(std::uint64_t* rows_out);

// Statement info: 0 into each output that is not null; either null fails with
// "statement metadata output is null", "Pass writable statement kind and
// parameter-count outputs.".
sdk::SdkResult<void> clear_statement_info_outputs(std::uint32_t* kind_out, std::uint32_t* parameter_count_out);

// Statement kind: kind_out null fails with "statement kind output is null", "Pass
// a writable statement kind output."; else *kind_out = 0.
sdk::SdkResult<void> clear_statement_kind_output(std::uint32_t* kind_out);

// Statement metadata: 0 into columns_out, then kind_out and parameter_count_out, as
// far as they are not null; any of the three null fails as statement info does.
sdk::SdkResult<void> clear_statement_metadata_outputs(std::uint32_t* kind_out, std::uint32_t* parameter_count_out,
                                                      std::uint64_t* columns_out);

// The execute result record ("execute result", 24 bytes) checked and set to {24,
// zeros}; the statement admission record ("statement admission", 16 bytes) checked
// and set to {16, zeros}.
sdk::SdkResult<void> clear_execute_result(QuorvelExecuteResultV1* out, std::uint32_t out_size);
sdk::SdkResult<void> clear_statement_admission(QuorvelStatementAdmissionV1* out, std::uint32_t out_size);

// {24, has_last_insert_rowid, changes, last_insert_rowid (0 without the flag)}.
void write_execute_result(QuorvelExecuteResultV1* out, const sdk::ExecuteOutcome& outcome);

// {16, route, state_effect, parameter_count}: route 1 for a statement that is
// read-only and changes no connection state, else 2; state_effect 2 for a
// state-changing statement, else 1; the parameter count only when the statement
// is not state-changing.
void write_statement_admission(QuorvelStatementAdmissionV1* out, const sdk::ClassifiedAdmission& admission);

// The status record as its init function writes it: {328, zeros} with the headers
// of the embedded runtime records.
QuorvelConnectionStatusV1 initial_connection_status();

// The whole status record: the SDK status's closed flag and embedded statuses
// (headers always, the rest only when available) and `in_transaction`.
QuorvelConnectionStatusV1 connection_status_record(const sdk::ConnectionStatus& status, bool in_transaction);

}  // namespace quorvel::application_abi
