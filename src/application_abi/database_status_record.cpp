/*
 * Turns the SDK's view of a Database into the flat record that C callers read. The state name is
 * looked up first, so an unknown one fails before a record is begun. After that the plain values
 * are copied, and each optional value becomes a flag and its content, both left as cleared when it
 * is absent.
 */
#include "application_abi/database_status_record.h"

#include <array>
#include <cstring>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"

namespace quorvel::application_abi {
namespace {

// The automatic-sync states in the order QUORVEL_SYNC_STATE_*_V1 numbers them.
constexpr std::array<std::string_view, 9> kSyncStateNames = {
    "manual", "unbound", "scheduled", "synchronizing", "idle", "backoff", "conflict", "failed", "closed",
};

// The copy takes its length from the revision, so a Revision must fit the 32-byte field.
void write_status_revision(std::uint32_t& available, std::uint8_t (&bytes)[32],
                           const std::optional<sdk::Revision>& revision) {
  if (!revision) return;
  available = 1;
  std::memcpy(bytes, revision->data(), revision->size());
}

}  // namespace

std::optional<std::uint32_t> sync_state_number(std::string_view name) {
  for (std::size_t index = 0; index < kSyncStateNames.size(); ++index) {
    // Numbers start at 1: "idle" at index 4 gives 5, and no state gives 0.
    if (kSyncStateNames[index] == name) return static_cast<std::uint32_t>(index + 1);
  }
  return std::nullopt;
}

sdk::SdkResult<QuorvelDatabaseStatusV1> database_status_record(const sdk::DatabaseStatus& status) {
  const std::optional<std::uint32_t> state = sync_state_number(status.sync_state);
  if (!state) return std::unexpected(internal_failure("application returned an unknown sync state"));
  QuorvelDatabaseStatusV1 record;
  // Must come before the writes below, which skip the fields of an absent optional.
  clear_output_record(&record);
  write_status_revision(record.base_revision_available, record.base_revision, status.base_revision);
  record.pending_commit_count = status.pending_commit_count;
  record.resident_piece_bytes = status.resident_piece_bytes;
  record.local_budget_bytes = status.local_budget_bytes;
  record.connection_count = status.connection_count;
  record.sync_state = *state;
  // Tests presence, not value: a delay of 0 still sets the flag.
  if (status.next_sync_delay_ms) {
    record.next_sync_available = 1;
    record.next_sync_delay_ms = *status.next_sync_delay_ms;
  }
  write_status_revision(record.conflict_revision_available, record.conflict_revision, status.conflict_revision);
  record.closed = status.closed ? 1 : 0;
  return record;
}

}  // namespace quorvel::application_abi
