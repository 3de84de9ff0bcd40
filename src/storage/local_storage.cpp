// The local storage contract; see local_storage.h.
#include "storage/local_storage.h"

namespace quorvel::storage {

// Translates stored operation codes into kinds, converts the counters to and from a flat array,
// and picks out commit errors whose outcome is unknown. An unknown code returns false and leaves
// `out` unassigned, so a caller must test the result before using the kind.
bool local_operation_kind_from_code(std::uint32_t code, LocalOperationKind& out) {
  switch (code) {
    case 1:
      out = LocalOperationKind::Put;
      return true;
    case 2:
      out = LocalOperationKind::Append;
      return true;
    case 3:
      out = LocalOperationKind::Delete;
      return true;
    default:
      return false;
  }
}

// Slots are matched by position alone, so this order and the indexes in from_array must change
// together: container_syncs, for example, is slot 8 in both.
std::array<std::uint64_t, kLocalCounterCount> LocalCounterSnapshot::to_array() const {
  return {reads,
          lists,
          commit_requests,
          groups_applied,
          groups_already_applied,
          operations_applied,
          value_bytes_written,
          value_bytes_read,
          container_syncs,
          tail_repairs,
          compactions,
          compaction_bytes_reclaimed};
}

LocalCounterSnapshot LocalCounterSnapshot::from_array(
    const std::array<std::uint64_t, kLocalCounterCount>& slots) {
  LocalCounterSnapshot out;
  out.reads = slots[0];
  out.lists = slots[1];
  out.commit_requests = slots[2];
  out.groups_applied = slots[3];
  out.groups_already_applied = slots[4];
  out.operations_applied = slots[5];
  out.value_bytes_written = slots[6];
  out.value_bytes_read = slots[7];
  out.container_syncs = slots[8];
  out.tail_repairs = slots[9];
  out.compactions = slots[10];
  out.compaction_bytes_reclaimed = slots[11];
  return out;
}

// Every other kind, ContractViolation for example, gives false.
bool is_ambiguous_commit_failure(const base::RuntimeError& error) {
  return error.kind == base::ErrorKind::StorageFull ||
         error.kind == base::ErrorKind::StorageUnavailable;
}

}  // namespace quorvel::storage
