// The runtime-to-application error table. Runtime codes as the Runtime ABI writes
// them into ErrorV1 (code 18 covers both contract violations and replay
// mismatches; 22 is never written).
#include "sdk/error_mapping.h"

#include <array>
#include <optional>
#include <string>

#include "runtime_abi/error_record.h"
#include "sdk/sdk_result_mapping.h"

namespace quorvel::sdk {

namespace {

namespace code = error_code;

constexpr std::uint32_t kSqliteCode = 20;
constexpr std::uint32_t kSqliteConstraint = 19;
// SQLite's own allocator failed (SQLITE_NOMEM): the statement failed for want of
// memory, not for its SQL, so it reads as the library's out-of-memory failure
// with SQLite's message kept.
constexpr std::uint32_t kSqliteNoMemory = 7;

// Index = runtime code; entry 20 is decided by the SQLite primary code.
constexpr std::array<std::string_view, 26> kByRuntimeCode{
    code::kInternalFailure,         // 0: not a runtime code
    code::kInternalFailure,         // 1 internal failure
    code::kDataMissing,             // 2 missing
    code::kLocalStorageFull,        // 3 storage full
    code::kTemporarilyUnavailable,  // 4 storage unavailable
    code::kIntegrityFailure,        // 5 integrity
    code::kInternalFailure,         // 6 conflict
    code::kTemporarilyUnavailable,  // 7 unavailable
    code::kUnsupportedFormat,       // 8 format version unsupported
    code::kEncryptionKeyRequired,   // 9 key required
    code::kWrongKeyOrCorrupt,       // 10 wrong key or corrupt
    code::kDataMissing,             // 11 remote read required
    code::kReadOnlySnapshot,        // 12 read-only revision
    code::kRevisionRetired,         // 13 history retired
    code::kTemporarilyUnavailable,  // 14 sync deferred
    code::kLocalBudgetExceeded,     // 15 write capacity exceeded
    code::kLocalBudgetTooSmall,     // 16 budget refused
    code::kInvalidState,            // 17 identity refused
    code::kInvalidState,            // 18 contract violation, replay mismatch
    code::kIntegrityFailure,        // 19 identity collision
    code::kSqliteError,             // 20 SQLite (refined below)
    code::kAnalyticalEngineError,   // 21 execution engine
    code::kInternalFailure,         // 22: never written
    code::kUnsupportedStorage,      // 23 storage unsupported
    code::kBucketNotFound,          // 24 bucket not found
    code::kInvalidArgument,         // 25 invalid argument
};

constexpr std::uint32_t kHistoryRetiredCode = 13;
// A branch whose remote history can no longer be decided is told, in the runtime's
// message, to carry its rows over to a fresh local directory; retrying on a retained
// revision, the usual remediation of history_retired, would never succeed.
constexpr std::string_view kNewDirectoryWayOut = "into a database opened on a new local directory";
constexpr std::string_view kNewDirectoryRemediation =
    "Copy the rows still needed into a database opened on a new local directory, which starts from the current "
    "head.";

// A local commit whose store write failed after it may have applied: the runtime's
// message says so, and retrying the statement as the usual remediation of its code
// says could write it twice.
constexpr std::string_view kAmbiguousCommitWayOut = "the local commit may be durable";
constexpr std::string_view kAmbiguousCommitRemediation =
    "The commit may already be durable: close and reopen the database to learn its outcome before writing it "
    "again.";

// An owner thread that has ended ("local owner is closed") or a local store that
// stopped after a failure ("... must be reopened ...") stays so until its Database
// is opened again: retrying the call unchanged, the advice of their code, never
// helps. Their code stays; the category and remediation say to reopen.
constexpr std::array<std::string_view, 2> kReopenOnlyMessages{"local owner is closed", "must be reopened"};
constexpr std::string_view kReopenRemediation = "Close the database and open it again, then retry.";

bool needs_reopen(std::string_view message) {
  for (const std::string_view text : kReopenOnlyMessages) {
    if (message.find(text) != std::string_view::npos) return true;
  }
  return false;
}

bool busy_or_locked(std::uint32_t sqlite_primary) {
  return sqlite_primary == kSqliteBusy || sqlite_primary == kSqliteLocked;
}

// The application error of runtime code `runtime_code` mapped to `code`: the
// table's remediation, or the new-directory way out its message names.
SdkError mapped_error(std::uint32_t runtime_code, std::string_view code, std::string message) {
  if (runtime_code == kHistoryRetiredCode && message.find(kNewDirectoryWayOut) != std::string::npos) {
    const std::optional<ErrorCodeInfo> info = error_code_info(code);
    return sdk_error(code, std::move(message), kNewDirectoryRemediation, info ? info->category : ErrorCategory::Data);
  }
  if (message.starts_with(kTransactionCommitted)) {
    const std::optional<ErrorCodeInfo> info = error_code_info(code);
    return sdk_error(code, std::move(message), kTransactionCommittedRemediation,
                     info ? info->category : ErrorCategory::Internal);
  }
  if (message.find(kAmbiguousCommitWayOut) != std::string::npos) {
    const std::optional<ErrorCodeInfo> info = error_code_info(code);
    return sdk_error(code, std::move(message), kAmbiguousCommitRemediation,
                     info ? info->category : ErrorCategory::Retry);
  }
  if (needs_reopen(message)) return sdk_error(code, std::move(message), kReopenRemediation, ErrorCategory::Caller);
  return sdk_error(code, std::move(message));
}

}  // namespace

std::string_view application_code_for_runtime(std::uint32_t runtime_code, std::uint32_t sqlite_primary) {
  if (runtime_code == kSqliteCode) {
    if (busy_or_locked(sqlite_primary)) return code::kDatabaseBusy;
    if (sqlite_primary == kSqliteConstraint) return code::kSqliteConstraint;
    if (sqlite_primary == kSqliteNoMemory) return code::kInternalFailure;
    return code::kSqliteError;
  }
  if (runtime_code >= kByRuntimeCode.size()) return code::kInternalFailure;
  return kByRuntimeCode[runtime_code];
}

SdkError map_runtime_error(RuntimeCallError error) {
  // The runtime ran out of memory inside the call: the same failure as one in this
  // layer, with the same texts.
  if (error.code == 1 && error.message == runtime_abi::kOutOfMemoryMessage) return out_of_memory_error();
  if (error.code == kSqliteCode && error.sqlite_primary == kSqliteNoMemory) {
    return sdk_error(code::kInternalFailure, std::move(error.message), kFreeMemoryRemediation,
                     ErrorCategory::Internal);
  }
  if (!error.remediation.empty()) {
    // An SDK refusal that says what to do keeps its sentence; code and category stay the table's.
    const std::string_view code = application_code_for_runtime(error.code, error.sqlite_primary);
    const std::optional<ErrorCodeInfo> info = error_code_info(code);
    return sdk_error(code, std::move(error.message), error.remediation,
                     info ? info->category : ErrorCategory::Internal);
  }
  return mapped_error(error.code, application_code_for_runtime(error.code, error.sqlite_primary),
                      std::move(error.message));
}

std::optional<SdkError> map_pragma_inspection_error(RuntimeCallError error) {
  if (error.code == kSqliteCode && !busy_or_locked(error.sqlite_primary)) return std::nullopt;
  return map_runtime_error(std::move(error));
}

SdkError map_sync_event_error(std::optional<std::uint32_t> runtime_code, std::string message) {
  // An automatic step that ran out of memory: the same failure as a call's.
  if (runtime_code == 1u && message == runtime_abi::kOutOfMemoryMessage) return out_of_memory_error();
  if (!runtime_code || *runtime_code == 0) return sdk_error(code::kInternalFailure, std::move(message));
  if (*runtime_code == kSqliteCode) return sdk_error(code::kSqliteError, std::move(message));
  return mapped_error(*runtime_code, application_code_for_runtime(*runtime_code, 0), std::move(message));
}

}  // namespace quorvel::sdk
