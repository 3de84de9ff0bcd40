// The runtime-to-application error table. Runtime codes as the Runtime ABI writes
// them into ErrorV1 (code 18 covers both contract violations and replay
// mismatches; 22 is never written).
#include "sdk/error_mapping.h"

#include <array>

#include "runtime_abi/error_record.h"
#include "sdk/sdk_result_mapping.h"

namespace quorvel::sdk {

namespace {

namespace code = error_code;

constexpr std::uint32_t kSqliteCode = 20;
constexpr std::uint32_t kSqliteConstraint = 19;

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

bool busy_or_locked(std::uint32_t sqlite_primary) {
  return sqlite_primary == kSqliteBusy || sqlite_primary == kSqliteLocked;
}

}  // namespace

std::string_view application_code_for_runtime(std::uint32_t runtime_code, std::uint32_t sqlite_primary) {
  if (runtime_code == kSqliteCode) {
    if (busy_or_locked(sqlite_primary)) return code::kDatabaseBusy;
    if (sqlite_primary == kSqliteConstraint) return code::kSqliteConstraint;
    return code::kSqliteError;
  }
  if (runtime_code >= kByRuntimeCode.size()) return code::kInternalFailure;
  return kByRuntimeCode[runtime_code];
}

SdkError map_runtime_error(RuntimeCallError error) {
  // The runtime ran out of memory inside the call: the same failure as one in this
  // layer, with the same texts.
  if (error.code == 1 && error.message == runtime_abi::kOutOfMemoryMessage) return out_of_memory_error();
  return sdk_error(application_code_for_runtime(error.code, error.sqlite_primary), std::move(error.message));
}

std::optional<SdkError> map_pragma_inspection_error(RuntimeCallError error) {
  if (error.code == kSqliteCode && !busy_or_locked(error.sqlite_primary)) return std::nullopt;
  return map_runtime_error(std::move(error));
}

SdkError map_sync_event_error(std::optional<std::uint32_t> runtime_code, std::string message) {
  if (!runtime_code || *runtime_code == 0) return sdk_error(code::kInternalFailure, std::move(message));
  if (*runtime_code == kSqliteCode) return sdk_error(code::kSqliteError, std::move(message));
  return sdk_error(application_code_for_runtime(*runtime_code, 0), std::move(message));
}

}  // namespace quorvel::sdk
