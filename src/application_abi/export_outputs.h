// The outputs that the statement exports of Databases, Snapshots (and the other
// statement families) share: the execute result, the statement kind, the scalar
// outputs of statement info, kind and metadata, and the rows and transaction
// handle outputs, each checked and cleared as the export sequence requires
// (outputs first, cleared before anything else can fail).
//
// Pure functions over the caller's output memory; any thread.
#pragma once

#include <cstdint>

#include "quorvel/application_abi_v1.h"
#include "sdk/query_execute.h"
#include "sdk/sdk_error.h"

namespace quorvel::application_abi {

// {24, flag, changes, row ID (0 without the flag)}.
QuorvelExecuteResultV1 execute_result_record(const sdk::ExecuteOutcome& outcome);

// QUORVEL_STATEMENT_READ_ONLY_V1 for a read-only statement, else
// QUORVEL_STATEMENT_WRITING_V1.
std::uint32_t statement_kind_value(bool read_only);

// The output checks of the statement inspection exports. Each writes 0 to every
// output that is not null and then fails when one is null: info and metadata
// with "statement metadata output is null" ("Pass writable statement kind and
// parameter-count outputs."), kind with "statement kind output is null" ("Pass a
// writable statement kind output."), all invalid_argument.
sdk::SdkResult<void> prepare_statement_info_outputs(std::uint32_t* kind_out, std::uint32_t* parameter_count_out);
sdk::SdkResult<void> prepare_statement_kind_output(std::uint32_t* kind_out);
sdk::SdkResult<void> prepare_statement_metadata_outputs(std::uint32_t* kind_out, std::uint32_t* parameter_count_out,
                                                        std::uint64_t* columns_out);

// The handle outputs: null fails with "rows output is null" ("Pass a writable
// rows output and retry.") or "transaction output is null" ("Pass a writable
// transaction output and retry."), invalid_argument; otherwise 0 is written.
sdk::SdkResult<void> prepare_rows_output(std::uint64_t* rows_out);
sdk::SdkResult<void> prepare_transaction_output(std::uint64_t* transaction_out);

}  // namespace quorvel::application_abi
