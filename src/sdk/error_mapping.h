// The mapping of runtime failures to application errors: one fixed table from the
// runtime code (and, for SQLite failures, the SQLite primary code) to an
// application code, whose category and remediation come from sdk_error.h. The
// runtime's message is moved over unchanged. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/runtime_client.h"
#include "sdk/sdk_error.h"

namespace quorvel::sdk {

// The application code of a runtime code: 1 internal_failure, 2 data_missing, ...,
// 20 by the SQLite primary code (5 BUSY and 6 LOCKED database_busy, 19 CONSTRAINT
// sqlite_constraint, any other sqlite_error), ..., 25 invalid_argument; 0, 22, 26
// and above internal_failure.
std::string_view application_code_for_runtime(std::uint32_t runtime_code, std::uint32_t sqlite_primary);

// The SdkError of a failed runtime call; never fails. A refusal the SDK made itself
// with a remediation of its own keeps that sentence (code and category as above). A
// history_retired failure whose message tells to copy the rows into a database opened
// on a new local directory carries that as its remediation too (category data), and a
// failure whose message says its local commit may be durable says to close and reopen
// before writing again, and one whose message begins with kTransactionCommitted says
// not to run the transaction again (kTransactionCommittedRemediation), not the
// table's remediation.
SdkError map_runtime_error(RuntimeCallError error);

// The start of the message of a transaction that was committed although its call
// failed afterwards, and the remediation such a failure carries.
inline constexpr std::string_view kTransactionCommitted = "transaction was committed but ";
inline constexpr std::string_view kTransactionCommittedRemediation =
    "The transaction is committed: do not commit or run it again.";

// Pragma inspection: an SQLite failure (code 20) whose primary code is not 5 or 6
// is no error; the inspection answers with no pragma information (nullopt). Every
// other failure maps as map_runtime_error does.
std::optional<SdkError> map_pragma_inspection_error(RuntimeCallError error);

// A synchronisation event for the application's observer carries only a runtime
// code: code 20 always becomes sqlite_error, no code (0 or absent) internal_failure;
// the runtime's out-of-memory failure (code 1 with its text) is out_of_memory_error().
SdkError map_sync_event_error(std::optional<std::uint32_t> runtime_code, std::string message);

}  // namespace quorvel::sdk
