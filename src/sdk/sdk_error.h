// SdkError is the one failure value that reaches an application: a snake_case code
// the application can branch on, a message, a remediation sentence telling the
// user what to do, and a category. Runtime failures become SdkErrors only through
// the mapping of error_mapping.h; the SDK core raises its own (closed objects, SQL
// rules, option checks) with the constructors below.
//
// Codes and remediations are static texts from one table (sdk_error.cpp); an
// SdkError is a plain value, copied and moved freely on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::sdk {

// What the caller can do about a failure. The Application ABI carries it plus one
// (1 to 4); application_error_category is the one conversion.
enum class ErrorCategory : std::uint8_t {
  Caller = 0,
  Retry = 1,
  Data = 2,
  Internal = 3,
};

// The category as the Application ABI writes it: 1 Caller to 4 Internal.
std::uint32_t application_error_category(ErrorCategory category);

struct SdkError {
  std::string message;          // what failed; a mapped runtime message unchanged
  std::string_view code;        // one of the codes below (static text)
  std::string_view remediation; // a full sentence ending in a full stop (static text)
  ErrorCategory category = ErrorCategory::Internal;

  bool operator==(const SdkError&) const = default;
};

template <class T = void>
using SdkResult = std::expected<T, SdkError>;

// Application codes: those the runtime mapping produces, then those only the SDK
// core raises.
namespace error_code {
inline constexpr std::string_view kInternalFailure = "internal_failure";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kInvalidState = "invalid_state";
inline constexpr std::string_view kTemporarilyUnavailable = "temporarily_unavailable";
inline constexpr std::string_view kDatabaseBusy = "database_busy";
inline constexpr std::string_view kSqliteConstraint = "sqlite_constraint";
inline constexpr std::string_view kSqliteError = "sqlite_error";
inline constexpr std::string_view kAnalyticalEngineError = "analytical_engine_error";
inline constexpr std::string_view kLocalStorageFull = "local_storage_full";
inline constexpr std::string_view kLocalBudgetExceeded = "local_budget_exceeded";
inline constexpr std::string_view kLocalBudgetTooSmall = "local_budget_too_small";
inline constexpr std::string_view kReadOnlySnapshot = "read_only_snapshot";
inline constexpr std::string_view kRevisionRetired = "revision_retired";
inline constexpr std::string_view kEncryptionKeyRequired = "encryption_key_required";
inline constexpr std::string_view kUnsupportedFormat = "unsupported_format";
inline constexpr std::string_view kUnsupportedStorage = "unsupported_storage";
inline constexpr std::string_view kBucketNotFound = "bucket_not_found";
inline constexpr std::string_view kWrongKeyOrCorrupt = "wrong_key_or_corrupt";
inline constexpr std::string_view kIntegrityFailure = "integrity_failure";
inline constexpr std::string_view kDataMissing = "data_missing";

inline constexpr std::string_view kConnectionClosed = "connection_closed";
inline constexpr std::string_view kDatabaseClosed = "database_closed";
inline constexpr std::string_view kSnapshotClosed = "snapshot_closed";
inline constexpr std::string_view kRemoteClosed = "remote_closed";
inline constexpr std::string_view kRemoteRequired = "remote_required";
inline constexpr std::string_view kTransactionControlSql = "transaction_control_sql";
inline constexpr std::string_view kWriteInQuery = "write_in_query";
inline constexpr std::string_view kReadInExecute = "read_in_execute";
inline constexpr std::string_view kResultLimitExceeded = "result_limit_exceeded";
inline constexpr std::string_view kAnalyticalEngineUnavailable = "analytical_engine_unavailable";
}  // namespace error_code

// The category and remediation the table gives a code, for every code above.
// Codes whose remediation depends on the raising site (remote_required,
// invalid_argument and invalid_state raised by the SDK itself) get the runtime
// mapping's sentence, or a generic one for remote_required.
struct ErrorCodeInfo {
  std::string_view code;
  ErrorCategory category;
  std::string_view remediation;
};
std::optional<ErrorCodeInfo> error_code_info(std::string_view code);

// An SdkError with the code's category and remediation from the table. `code` must
// be one of error_code::*; an unknown code gives internal_failure.
SdkError sdk_error(std::string_view code, std::string message);
// An SdkError whose remediation (and category) the raising site chooses. The
// remediation must be a static text.
SdkError sdk_error(std::string_view code, std::string message, std::string_view remediation,
                   ErrorCategory category);

inline std::unexpected<SdkError> sdk_failure(std::string_view code, std::string message) {
  return std::unexpected(sdk_error(code, std::move(message)));
}

// The fixed errors the SDK core raises for closed objects and SQL rules.
SdkError connection_closed_error();      // "connection is closed"
SdkError database_closed_error();        // "database is closed"
SdkError snapshot_closed_error();        // "snapshot is closed"
SdkError remote_closed_error();          // "remote is closed"
SdkError remote_required_for_sync_error();      // "database has no remote", synchronizing
SdkError remote_required_for_resolve_error();   // "database has no remote", resolving conflicts
SdkError transaction_control_sql_error();       // "query and execute do not accept transaction-control SQL"
SdkError read_in_execute_error();               // "execute accepts only mutating SQL"
SdkError write_in_query_error();                // "query accepts only read-only SQL"
SdkError result_limit_exceeded_error(std::uint64_t maximum_rows);  // "query returned more than {} rows"
SdkError analytical_engine_unavailable_error(); // "no analytical engine is available", category Data
// An allocation failed inside the call, here or in the runtime beneath: internal_failure
// "out of memory in the quorvel Application ABI", "Free memory or make the request
// smaller, then retry.", category Internal.
inline constexpr std::string_view kOutOfMemoryMessage = "out of memory in the quorvel Application ABI";
inline constexpr std::string_view kFreeMemoryRemediation = "Free memory or make the request smaller, then retry.";
SdkError out_of_memory_error();

// The remediation of a call that ran out of file descriptors (EMFILE, ENFILE):
// temporarily_unavailable, category Retry, the message naming the call that failed
// and the system's "Too many open files".
inline constexpr std::string_view kTooManyOpenFilesRemediation =
    "Close files or handles this process holds open, or raise its open-file limit, then retry.";

// "code: message", for test output and diagnostics only.
std::string to_string(const SdkError& error);

}  // namespace quorvel::sdk
