// The application error table: every code with its category and remediation, and
// the fixed errors the SDK core raises itself.
#include "sdk/sdk_error.h"

#include <array>

namespace quorvel::sdk {

namespace {

using C = ErrorCategory;
namespace code = error_code;

// Two rows share this sentence, kSqliteError and kAnalyticalEngineError, so an edit here changes
// what both report. It has to stay a static text, because the SdkErrors built from those rows hold
// only a view of it.
constexpr std::string_view kRetryAfterChange = "Correct the SQL or bindings and retry.";

// One row per code. The first block is what the runtime mapping attaches; the
// second holds the codes only the SDK core raises, with their usual remediation.
constexpr std::array<ErrorCodeInfo, 30> kTable{{
    {code::kInternalFailure, C::Internal, "Preserve the error details and report this failure."},
    {code::kInvalidArgument, C::Caller, "Correct the argument and retry."},
    {code::kInvalidState, C::Caller, "Finish the active operation or use matching options, then retry."},
    {code::kTemporarilyUnavailable, C::Retry, "Retry after storage is available."},
    {code::kDatabaseBusy, C::Retry, "Retry after the competing transaction ends."},
    {code::kSqliteConstraint, C::Caller,
     "Inspect the transaction state and correct the constraint violation before retrying."},
    {code::kSqliteError, C::Caller, kRetryAfterChange},
    {code::kAnalyticalEngineError, C::Caller, kRetryAfterChange},
    {code::kLocalStorageFull, C::Retry,
     "Free local space or raise the local budget, then close and reopen the database and retry."},
    {code::kLocalBudgetExceeded, C::Caller, "Raise the local budget or synchronize pending writes."},
    {code::kLocalBudgetTooSmall, C::Caller, "Raise OpenOptions.local_budget_bytes."},
    {code::kReadOnlySnapshot, C::Caller, "Run the mutation on a writable Database."},
    {code::kRevisionRetired, C::Data,
     "Open a revision that is still retained; for a database, synchronize, then retry the statement."},
    {code::kEncryptionKeyRequired, C::Caller, "Supply the database encryption key in OpenOptions."},
    {code::kUnsupportedFormat, C::Data, "Use a quorvel version that supports this data format."},
    {code::kUnsupportedStorage, C::Data,
     "Place the database on a store that enforces conditional writes, such as one the before-production page "
     "lists."},
    {code::kBucketNotFound, C::Data,
     "Create the bucket or container, or correct the name the remote was configured with."},
    {code::kWrongKeyOrCorrupt, C::Data, "Verify the encryption key and remote data before retrying."},
    {code::kIntegrityFailure, C::Data, "Preserve the data and investigate the reported identity."},
    {code::kDataMissing, C::Data, "Restore the missing retained data or open another revision."},

    {code::kConnectionClosed, C::Caller, "Open another connection and retry."},
    {code::kDatabaseClosed, C::Caller, "Open the database again before using it."},
    {code::kSnapshotClosed, C::Caller, "Open the revision again before querying it."},
    {code::kRemoteClosed, C::Caller, "Open a new Remote and retry."},
    {code::kRemoteRequired, C::Caller, "Open the database with a Remote before synchronizing."},
    {code::kTransactionControlSql, C::Caller, "Use transaction() so quorvel can manage commit and rollback."},
    {code::kWriteInQuery, C::Caller, "Use execute for this statement."},
    {code::kReadInExecute, C::Caller, "Use query for this statement."},
    {code::kResultLimitExceeded, C::Caller, "Add a SQL LIMIT or raise ConnectionOptions.maximum_rows."},
    // Data, not Caller: the library is missing from the platform, nothing in the
    // call can fix it.
    {code::kAnalyticalEngineUnavailable, C::Data,
     "Download the DuckDB shared library for this platform and set QuorvelOpenOptionsV1.analytical_engine "
     "to its path."},
}};

// Looks the code up and fills in everything but the message from its row. An unknown code still
// gives a usable error, with the caller's message kept.
SdkError from_table(std::string_view wanted, std::string message) {
  // The fallback is by position, so the internal_failure row must stay first in kTable.
  const ErrorCodeInfo info = error_code_info(wanted).value_or(kTable[0]);
  // Takes the code from the row, not from `wanted`, whose characters may not outlive the call.
  return SdkError{std::move(message), info.code, info.remediation, info.category};
}

}  // namespace

// The result follows the enumerator values, so Retry (1) becomes 2 and Internal (3) becomes 4.
// Renumbering ErrorCategory would change the numbers applications receive.
std::uint32_t application_error_category(ErrorCategory category) {
  return static_cast<std::uint32_t>(category) + 1;
}

// Compares the text of the code, not its address, so a view of a temporary string finds its row
// too. The copy returned refers only to static texts and stays valid after the argument is gone.
std::optional<ErrorCodeInfo> error_code_info(std::string_view code) {
  for (const ErrorCodeInfo& info : kTable) {
    // The first match wins, so a second row for the same code would never be reached.
    if (info.code == code) return info;
  }
  return std::nullopt;
}

SdkError sdk_error(std::string_view code, std::string message) { return from_table(code, std::move(message)); }

// The remediation is stored as the view passed in, neither copied nor checked, so it must outlive
// every copy of the error.
SdkError sdk_error(std::string_view code, std::string message, std::string_view remediation,
                   ErrorCategory category) {
  // The code itself must be a static text of the table; an unknown one is reported
  // as an internal failure rather than carried as a dangling view.
  const std::optional<ErrorCodeInfo> info = error_code_info(code);
  // The remediation and category passed in are dropped here too, as they were chosen for another
  // code; only the message survives. Name lookup before `::` ignores variables, so `code::` still
  // means the namespace alias despite the parameter `code`.
  if (!info) return from_table(code::kInternalFailure, std::move(message));
  return SdkError{std::move(message), info->code, remediation, category};
}

// The closed-object errors take category and remediation from their table rows; this one is a
// Caller error that advises opening another connection.
SdkError connection_closed_error() { return sdk_error(code::kConnectionClosed, "connection is closed"); }
SdkError database_closed_error() { return sdk_error(code::kDatabaseClosed, "database is closed"); }
SdkError snapshot_closed_error() { return sdk_error(code::kSnapshotClosed, "snapshot is closed"); }
SdkError remote_closed_error() { return sdk_error(code::kRemoteClosed, "remote is closed"); }

SdkError remote_required_for_sync_error() {
  // This sentence repeats the one in the kRemoteRequired row, so a change of wording has to be
  // made in both places.
  return sdk_error(code::kRemoteRequired, "database has no remote",
                   "Open the database with a Remote before synchronizing.", C::Caller);
}
// Differs from the synchronizing error only in its remediation. Code and message are the same, so
// an application that branches on the code sees one case.
SdkError remote_required_for_resolve_error() {
  return sdk_error(code::kRemoteRequired, "database has no remote",
                   "Open the database with a Remote before resolving conflicts.", C::Caller);
}

SdkError transaction_control_sql_error() {
  return sdk_error(code::kTransactionControlSql, "query and execute do not accept transaction-control SQL");
}
SdkError read_in_execute_error() { return sdk_error(code::kReadInExecute, "execute accepts only mutating SQL"); }
SdkError write_in_query_error() { return sdk_error(code::kWriteInQuery, "query accepts only read-only SQL"); }

// The number in the message is the limit, not the count of rows found: a limit of 1000 gives
// "query returned more than 1000 rows".
SdkError result_limit_exceeded_error(std::uint64_t maximum_rows) {
  return sdk_error(code::kResultLimitExceeded, "query returned more than " + std::to_string(maximum_rows) + " rows");
}

SdkError out_of_memory_error() {
  // Overrides the remediation because the table's sentence for internal_failure asks the user to
  // report the failure, while here freeing memory may be enough.
  return sdk_error(code::kInternalFailure, std::string(kOutOfMemoryMessage), kFreeMemoryRemediation,
                   ErrorCategory::Internal);
}

SdkError analytical_engine_unavailable_error() {
  return sdk_error(code::kAnalyticalEngineUnavailable, "no analytical engine is available");
}

// Leaves out remediation and category; a closed connection gives "connection_closed: connection is
// closed".
std::string to_string(const SdkError& error) {
  std::string text(error.code);
  text += ": ";
  text += error.message;
  return text;
}

}  // namespace quorvel::sdk
