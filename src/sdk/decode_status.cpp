// Decoding of the automatic-sync status record and the collection report, the
// sync policy check, and the names of the runtime error codes. Offsets below are
// those of the little-endian C records (runtime_abi.h); the struct fields are read
// by name.
#include "sdk/decode_status.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.h"
#include "sdk/decode_support.h"

namespace quorvel::sdk {

namespace {

// Inclusive upper bound for each of the five policy timers: 86,400,000 ms is 24 hours. The refusal
// text in validate_sync_policy spells the number out again, so the two have to change together.
constexpr std::uint64_t kLongestTimerMs = 86'400'000;

using Revision = std::array<std::uint8_t, 32>;

// Used where a record marks a 32-byte field as absent: the bytes must then be zero, so that
// leftover data is refused, not silently dropped.
bool all_zero(const std::uint8_t (&bytes)[32]) {
  return std::all_of(std::begin(bytes), std::end(bytes), [](std::uint8_t b) { return b == 0; });
}

// The parameter is a reference to an array of exactly 32 bytes, so the copy of revision.size()
// bytes can't run past the source.
Revision to_revision(const std::uint8_t (&bytes)[32]) {
  Revision revision;
  std::memcpy(revision.data(), bytes, revision.size());
  return revision;
}

// The fields of a collection report, wherever they stand.
struct CollectionFields {
  // Says whether the record holds a report at all: `collected` in one record type,
  // `has_last_collection` in the other.
  std::uint32_t available;
  std::uint32_t flag;
  std::uint32_t has_floor_before;
  std::uint32_t has_floor_after;
  // Both floors are references into the caller's record, so this struct must not outlive it. The
  // two callers build it as a temporary inside the call.
  const std::uint8_t (&floor_before)[32];
  const std::uint8_t (&floor_after)[32];
  std::array<std::uint64_t, 3> counters;
};

// Three outcomes: a refusal, an empty optional for an absent floor, or the 32 bytes. A floor
// marked present is accepted even when its bytes are all zero; `name` only completes the refusal
// text.
RuntimeCallResult<std::optional<Revision>> collection_floor(std::uint32_t present, const std::uint8_t (&bytes)[32],
                                                            std::string_view name) {
  if (present > 1) return refuse("quorvel Runtime returned an invalid " + std::string(name) + " flag");
  if (present == 0) {
    if (!all_zero(bytes)) return refuse("quorvel Runtime returned an absent nonzero " + std::string(name));
    return std::optional<Revision>();
  }
  return std::optional<Revision>(to_revision(bytes));
}

// Both floors are checked before `available` is acted on, so a malformed floor is refused even in
// a record that claims to hold no report.
RuntimeCallResult<std::optional<CollectionReport>> decode_collection_fields(const CollectionFields& fields) {
  if (fields.available > 1 || fields.flag > 1) {
    return refuse("quorvel Runtime returned an invalid collection report flag");
  }
  QV_ASSIGN_OR_RETURN(auto floor_before,
                      collection_floor(fields.has_floor_before, fields.floor_before, "collection floor-before"));
  QV_ASSIGN_OR_RETURN(auto floor_after,
                      collection_floor(fields.has_floor_after, fields.floor_after, "collection floor-after"));
  if (fields.available == 1) {
    return std::optional<CollectionReport>(
        CollectionReport{fields.flag == 1, floor_before, floor_after, fields.counters});
  }
  const bool any_counter = std::any_of(fields.counters.begin(), fields.counters.end(),
                                       [](std::uint64_t value) { return value != 0; });
  // An absent floor has already been proved zero above, so testing the two presence flags is
  // enough here. For example, available 0 with a head epoch of 5 is refused, while a record of
  // zeros throughout gives an empty optional.
  if (fields.flag != 0 || fields.has_floor_before != 0 || fields.has_floor_after != 0 || any_counter) {
    return refuse("quorvel Runtime returned data for an unavailable collection report");
  }
  return std::optional<CollectionReport>();
}

// Checks the whole view before copying it, so the returned string owns its bytes and no longer
// depends on the taken buffer.
RuntimeCallResult<std::string> utf8_text(base::ByteView bytes, const char* refusal) {
  if (!base::is_utf8(bytes)) return refuse(refusal);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Inverse of the subtraction in decode_auto_sync_status: Manual (0) gives 1 and Closed (8) gives
// 9. Reordering the enum would change the numbers.
std::uint32_t auto_sync_state_number(AutoSyncState state) { return static_cast<std::uint32_t>(state) + 1; }

// Fills `status` step by step and returns it only after the last check, so a refusal never exposes
// a half-filled status. When a record breaks several rules, the order of the checks decides which
// refusal the caller sees.
RuntimeCallResult<AutoSyncStatus> decode_auto_sync_status(const AutoSyncStatusV1& record,
                                                         const AutoSyncStatusTexts& texts) {
  // The flags are wider than a bit, so values above 1 are refused here; later code can then treat
  // "not 1" as 0.
  if (record.next_step_scheduled > 1 || record.has_conflict_revision > 1 || record.has_attempt_revision > 1 ||
      record.reserved0 != 0 || record.reserved1 != 0) {
    return refuse("quorvel Runtime returned invalid automatic-sync status flags");
  }
  if (record.last_outcome >= 7) return refuse("quorvel Runtime returned an unknown automatic-sync outcome");

  AutoSyncStatus status;
  status.last_outcome = record.last_outcome;
  if (record.has_attempt_revision == 1) {
    status.attempt_revision = to_revision(record.attempt_revision);
  } else if (!all_zero(record.attempt_revision)) {
    return refuse("quorvel Runtime returned an absent nonzero attempt revision");
  }
  QV_ASSIGN_OR_RETURN(status.pull_details, decode_pull_details(record, texts.pull_details));

  if (record.mode == QUORVEL_SYNC_MODE_AUTOMATIC_V1) {
    status.mode = SyncMode::Automatic;
  } else if (record.mode == QUORVEL_SYNC_MODE_MANUAL_V1) {
    status.mode = SyncMode::Manual;
  } else {
    return refuse("quorvel Runtime returned an unknown automatic-sync mode");
  }
  // The range check has to come before the cast: a state of 0 would wrap in the subtraction, and
  // 10 would give a value outside the enum. Accepted values map 1 to Manual and 9 to Closed.
  if (record.state < 1 || record.state > 9) return refuse("quorvel Runtime returned an unknown automatic-sync state");
  status.state = static_cast<AutoSyncState>(record.state - 1);

  // The initialisers are positional and the five timers share one type, so a swapped pair would
  // still compile. `status.mode` must already be set at this point.
  const SdkSyncPolicy policy{status.mode,
                             record.outbound_debounce_ms,
                             record.active_pull_interval_ms,
                             record.idle_pull_interval_ms,
                             record.initial_retry_interval_ms,
                             record.maximum_retry_interval_ms};
  // The timers are checked in manual mode too, so a manual record with a zero timer is refused.
  QV_ASSIGN_OR_RETURN(status.policy, validate_sync_policy(policy));

  QV_ASSIGN_OR_RETURN(std::string message,
                      utf8_text(texts.last_error_message, "quorvel Runtime returned a non-UTF-8 automatic-sync error"));
  QV_ASSIGN_OR_RETURN(std::string reason,
                      utf8_text(texts.conflict_reason, "quorvel Runtime returned a non-UTF-8 conflict reason"));

  // A code needs a known name but not a message: code 7 with an empty message gives "unavailable"
  // and an empty text. Code 22 has no name and is refused.
  if (record.last_error_code != 0) {
    const std::optional<std::string_view> name = runtime_error_code_name(record.last_error_code);
    if (!name) return refuse("quorvel Runtime returned an unknown automatic-sync error");
    status.last_error = AutoSyncLastError{std::string(*name), std::move(message)};
  } else if (!message.empty()) {
    // The reverse is not accepted: a message with code 0 would otherwise be lost, as there is no
    // error to attach it to.
    return refuse("quorvel Runtime returned an automatic-sync error without an error code");
  }

  if (record.has_conflict_revision == 1) {
    status.conflict_revision = to_revision(record.conflict_revision);
  } else if (!all_zero(record.conflict_revision)) {
    return refuse("quorvel Runtime returned an absent nonzero conflict revision");
  }

  // The delay is read only when a step is scheduled; otherwise it stays empty, whatever number the
  // record carries.
  if (record.next_step_scheduled == 1) status.next_delay_ms = record.next_delay_ms;
  status.consecutive_failures = record.consecutive_failures;
  // Positional: the order must match the one listed at AutoSyncStatus::counters.
  status.counters = {record.steps_started,    record.published_steps, record.pulled_steps,
                     record.unchanged_steps,  record.conflicts,       record.retryable_failures,
                     record.fatal_failures};
  // An empty reason is stored as no reason. It isn't tied to the conflict revision, so either may
  // be present without the other.
  if (!reason.empty()) status.conflict_reason = std::move(reason);
  return status;
}

// The counters go in as head epoch, retained objects, deleted objects; the overload below keeps
// the same order, so CollectionReport::counters means the same from both.
RuntimeCallResult<std::optional<CollectionReport>> decode_collection_report(const CollectionReportV1& record) {
  return decode_collection_fields(CollectionFields{record.collected,
                                                   record.deferred,
                                                   record.has_floor_before,
                                                   record.has_floor_after,
                                                   record.floor_before,
                                                   record.floor_after,
                                                   {record.head_epoch, record.retained_objects,
                                                    record.deleted_objects}});
}

RuntimeCallResult<std::optional<CollectionReport>> decode_collection_report(const ExchangeStatusV1& record) {
  return decode_collection_fields(CollectionFields{record.has_last_collection,
                                                   record.deferred,
                                                   record.has_floor_before,
                                                   record.has_floor_after,
                                                   record.floor_before,
                                                   record.floor_after,
                                                   {record.head_epoch, record.retained_objects,
                                                    record.deleted_objects}});
}

RuntimeCallResult<SdkSyncPolicy> validate_sync_policy(const SdkSyncPolicy& policy) {
  // The order here decides which timer is named when several are out of range, and each name
  // becomes part of the refusal text.
  const std::array<std::pair<std::uint64_t, std::string_view>, 5> timers{{
      {policy.outbound_debounce_ms, "outbound debounce"},
      {policy.active_pull_interval_ms, "active pull interval"},
      {policy.idle_pull_interval_ms, "idle pull interval"},
      {policy.initial_retry_interval_ms, "initial retry interval"},
      {policy.maximum_retry_interval_ms, "maximum retry interval"},
  }};
  for (const auto& [value, name] : timers) {
    if (value < 1 || value > kLongestTimerMs) {
      return refuse("sync " + std::string(name) + " must be between 1 and 86400000 milliseconds");
    }
  }
  // Equal intervals pass: with an active interval of 5000, an idle interval of 5000 is accepted
  // and 4999 is refused.
  if (policy.idle_pull_interval_ms < policy.active_pull_interval_ms) {
    return refuse("sync idle pull interval must be at least the active pull interval");
  }
  if (policy.maximum_retry_interval_ms < policy.initial_retry_interval_ms) {
    return refuse("sync maximum retry interval must be at least the initial retry interval");
  }
  return policy;
}

std::optional<std::string_view> runtime_error_code_name(std::uint32_t code) {
  // The code is the index, so entries can't be removed or reordered. The views point at string
  // literals and stay valid for the life of the program.
  static constexpr std::array<std::string_view, 26> kNames{
      "",                            // 0: no code
      "internal_failure",            // 1
      "missing",                     // 2
      "storage_full",                // 3
      "storage_unavailable",         // 4
      "integrity_error",             // 5
      "conflict",                    // 6
      "unavailable",                 // 7
      "format_version_unsupported",  // 8
      "key_required",                // 9
      "wrong_key_or_corrupt",        // 10
      "remote_read_required",        // 11
      "read_only_revision",          // 12
      "history_retired",             // 13
      "sync_deferred",               // 14
      "write_capacity_exceeded",     // 15
      "budget_refused",              // 16
      "identity_refused",            // 17
      "contract_violation",          // 18
      "identity_collision",          // 19
      "sqlite_error",                // 20
      "execution_engine_error",      // 21
      "",                            // 22: never written
      "storage_unsupported",         // 23
      "bucket_not_found",            // 24
      "invalid_argument",            // 25
  };
  // The bounds test must come first, as it guards the lookup: code 26 stops there, while 0 and 22
  // reach their empty entries and also give nothing.
  if (code >= kNames.size() || kNames[code].empty()) return std::nullopt;
  return kNames[code];
}

}  // namespace quorvel::sdk
