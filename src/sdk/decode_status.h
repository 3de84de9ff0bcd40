// Decoders of the fixed status records the runtime writes: the automatic-sync
// status (AutoSyncStatusV1, with its three buffers), the collection report
// (CollectionReportV1, or the same fields inside ExchangeStatusV1), the check of
// an SDK sync policy that the status decoder and the policy calls share, and the
// names of the runtime error codes.
//
// Every field with a closed set of values is checked; every refusal is a
// RuntimeCallError with code 18 and SQLite codes 0. Pure functions apart from the
// buffer releases; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/runtime_abi.h"
#include "sdk/decode_rebase_details.h"
#include "sdk/runtime_client.h"

namespace quorvel::sdk {

enum class SyncMode : std::uint8_t { Automatic, Manual };

// The automatic-sync states, in the order the C ABI numbers them 1 to 9.
enum class AutoSyncState : std::uint8_t {
  Manual,
  Unbound,
  Scheduled,
  Synchronizing,
  Idle,
  Backoff,
  Conflict,
  Failed,
  Closed,
};
// 1 to 9, as status records carry the state.
std::uint32_t auto_sync_state_number(AutoSyncState state);

// The SDK's sync policy: mode and five timers in milliseconds.
struct SdkSyncPolicy {
  SyncMode mode = SyncMode::Automatic;
  std::uint64_t outbound_debounce_ms = 0;
  std::uint64_t active_pull_interval_ms = 0;
  std::uint64_t idle_pull_interval_ms = 0;
  std::uint64_t initial_retry_interval_ms = 0;
  std::uint64_t maximum_retry_interval_ms = 0;
  bool operator==(const SdkSyncPolicy&) const = default;
};

// The last error of the automatic sync: the code's name and the message.
struct AutoSyncLastError {
  std::string code_name;
  std::string message;
  bool operator==(const AutoSyncLastError&) const = default;
};

struct AutoSyncStatus {
  SyncMode mode = SyncMode::Manual;
  AutoSyncState state = AutoSyncState::Manual;
  std::optional<std::uint64_t> next_delay_ms;
  std::uint32_t consecutive_failures = 0;
  SdkSyncPolicy policy;
  // steps started, published, pulled, unchanged, conflicts, retryable failures,
  // fatal failures, as the record gives them.
  std::array<std::uint64_t, 7> counters{};
  std::optional<AutoSyncLastError> last_error;
  std::optional<std::array<std::uint8_t, 32>> conflict_revision;
  std::optional<std::string> conflict_reason;
  std::uint32_t last_outcome = 0;  // 0 to 6; 3 pulled
  std::optional<std::array<std::uint8_t, 32>> attempt_revision;
  PullDetails pull_details;
  bool operator==(const AutoSyncStatus&) const = default;
};

// The report of a collection of bucket history, passed on as the record gives it.
struct CollectionReport {
  bool flag = false;  // the record's second flag (deferred)
  std::optional<std::array<std::uint8_t, 32>> floor_before;
  std::optional<std::array<std::uint8_t, 32>> floor_after;
  std::array<std::uint64_t, 3> counters{};
  bool operator==(const CollectionReport&) const = default;
};

// Decodes an automatic-sync status. All three buffers (error message, conflict
// reason, pull details) are taken first, so each token is given back even when the
// record is refused (the caller must not release them again); the first failed
// take is the result. Then the flags ("quorvel
// Runtime returned invalid automatic-sync status flags"), the outcome ("... an
// unknown automatic-sync outcome"), the attempt revision, the pull details, mode,
// state, the policy (validate_sync_policy), the texts' UTF-8, the last error and
// the conflict revision are checked in that order.
RuntimeCallResult<AutoSyncStatus> decode_auto_sync_status(const AutoSyncStatusV1& record);

// The three texts of an automatic-sync status, already taken from their buffers.
struct AutoSyncStatusTexts {
  base::ByteView last_error_message;
  base::ByteView conflict_reason;
  base::ByteView pull_details;
};

// The checks of decode_auto_sync_status after the buffers were taken, over the
// record's fixed fields and the three texts; reads nothing else and gives nothing
// back to the runtime.
RuntimeCallResult<AutoSyncStatus> decode_auto_sync_status(const AutoSyncStatusV1& record,
                                                         const AutoSyncStatusTexts& texts);

// Decodes a collection report: nullopt when the record says none was produced.
RuntimeCallResult<std::optional<CollectionReport>> decode_collection_report(const CollectionReportV1& record);
// The last maintenance collection inside an exchange status.
RuntimeCallResult<std::optional<CollectionReport>> decode_collection_report(const ExchangeStatusV1& record);

// Checks the five timers (1 to 86,400,000 ms, "sync <name> must be between 1 and
// 86400000 milliseconds"), then idle >= active pull interval and maximum >=
// initial retry interval; gives the same policy back.
RuntimeCallResult<SdkSyncPolicy> validate_sync_policy(const SdkSyncPolicy& policy);

// The snake_case name of a runtime error code as the runtime writes it into its
// records (1 internal_failure ... 25 invalid_argument); nothing for 0, 22 and
// every code above 25.
std::optional<std::string_view> runtime_error_code_name(std::uint32_t code);

}  // namespace quorvel::sdk
