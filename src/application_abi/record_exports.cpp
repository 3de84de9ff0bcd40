// The init and size functions of the shared records and the release functions of
// the output records that own string lists and buffers. None takes an error record;
// init ignores a null pointer.
#include <cstdint>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/records.h"
#include "application_abi/registries.h"
#include "quorvel/application_abi_v1.h"

namespace app = quorvel::application_abi;

namespace {

// Both parameters deduce Record, so a value of another record type than the pointer's does not
// compile. The value is an ordinary argument and is built before the null test; a null pointer
// therefore costs one unused record and nothing else. The assignment replaces the whole record
// without releasing anything the old one named, so running init over a result that still holds
// list handles or buffers loses the means to release them.
template <class Record>
void write_if_present(Record* record, const Record& value) {
  if (record != nullptr) *record = value;
}

// For records that have no init values of their own: the same null rule, but the content comes
// from clear_output_record, which leaves struct_size and zeros.
template <class Record>
void reset_if_present(Record* record) {
  if (record != nullptr) app::clear_output_record(record);
}

}  // namespace

extern "C" {

QUORVEL_EXPORT void quorvel_value_init_v1(QuorvelValueV1* record) { write_if_present(record, app::initial_value()); }
// The size is the one this library was compiled with, the same number that initial_value stores in
// struct_size.
QUORVEL_EXPORT uint32_t quorvel_value_size_v1(void) { return sizeof(QuorvelValueV1); }

QUORVEL_EXPORT void quorvel_binding_init_v1(QuorvelBindingV1* record) {
  write_if_present(record, app::initial_binding());
}
QUORVEL_EXPORT uint32_t quorvel_binding_size_v1(void) { return sizeof(QuorvelBindingV1); }

QUORVEL_EXPORT void quorvel_bindings_init_v1(QuorvelBindingsV1* record) {
  write_if_present(record, app::initial_bindings());
}
QUORVEL_EXPORT uint32_t quorvel_bindings_size_v1(void) { return sizeof(QuorvelBindingsV1); }

QUORVEL_EXPORT void quorvel_open_options_init_v1(QuorvelOpenOptionsV1* record) {
  write_if_present(record, app::initial_open_options());
}
QUORVEL_EXPORT uint32_t quorvel_open_options_size_v1(void) { return sizeof(QuorvelOpenOptionsV1); }

QUORVEL_EXPORT void quorvel_sync_policy_init_v1(QuorvelSyncPolicyV1* record) {
  write_if_present(record, app::initial_sync_policy());
}
QUORVEL_EXPORT uint32_t quorvel_sync_policy_size_v1(void) { return sizeof(QuorvelSyncPolicyV1); }

QUORVEL_EXPORT void quorvel_connection_options_init_v1(QuorvelConnectionOptionsV1* record) {
  write_if_present(record, app::initial_connection_options());
}
QUORVEL_EXPORT uint32_t quorvel_connection_options_size_v1(void) { return sizeof(QuorvelConnectionOptionsV1); }

QUORVEL_EXPORT void quorvel_remote_options_init_v1(QuorvelRemoteOptionsV1* record) {
  write_if_present(record, app::initial_remote_options());
}
QUORVEL_EXPORT uint32_t quorvel_remote_options_size_v1(void) { return sizeof(QuorvelRemoteOptionsV1); }

QUORVEL_EXPORT void quorvel_retention_policy_init_v1(QuorvelRetentionPolicyV1* record) {
  write_if_present(record, app::initial_retention_policy());
}
QUORVEL_EXPORT uint32_t quorvel_retention_policy_size_v1(void) { return sizeof(QuorvelRetentionPolicyV1); }

QUORVEL_EXPORT void quorvel_reencrypt_options_init_v1(QuorvelReencryptOptionsV1* record) {
  write_if_present(record, app::initial_reencrypt_options());
}
QUORVEL_EXPORT uint32_t quorvel_reencrypt_options_size_v1(void) { return sizeof(QuorvelReencryptOptionsV1); }

QUORVEL_EXPORT void quorvel_execute_result_init_v1(QuorvelExecuteResultV1* record) { reset_if_present(record); }
QUORVEL_EXPORT uint32_t quorvel_execute_result_size_v1(void) { return sizeof(QuorvelExecuteResultV1); }

QUORVEL_EXPORT void quorvel_checkpoint_result_init_v1(QuorvelCheckpointResultV1* record) { reset_if_present(record); }
QUORVEL_EXPORT uint32_t quorvel_checkpoint_result_size_v1(void) { return sizeof(QuorvelCheckpointResultV1); }

QUORVEL_EXPORT void quorvel_statement_admission_init_v1(QuorvelStatementAdmissionV1* record) {
  reset_if_present(record);
}
QUORVEL_EXPORT uint32_t quorvel_statement_admission_size_v1(void) { return sizeof(QuorvelStatementAdmissionV1); }

QUORVEL_EXPORT void quorvel_collection_report_init_v1(QuorvelCollectionReportV1* record) { reset_if_present(record); }
QUORVEL_EXPORT uint32_t quorvel_collection_report_size_v1(void) { return sizeof(QuorvelCollectionReportV1); }

QUORVEL_EXPORT void quorvel_conflict_resolution_init_v1(QuorvelConflictResolutionV1* record) {
  reset_if_present(record);
}
QUORVEL_EXPORT uint32_t quorvel_conflict_resolution_size_v1(void) { return sizeof(QuorvelConflictResolutionV1); }

QUORVEL_EXPORT void quorvel_key_rotation_report_init_v1(QuorvelKeyRotationReportV1* record) {
  reset_if_present(record);
}
QUORVEL_EXPORT uint32_t quorvel_key_rotation_report_size_v1(void) { return sizeof(QuorvelKeyRotationReportV1); }

QUORVEL_EXPORT void quorvel_sync_result_init_v1(QuorvelSyncResultV1* record) {
  // Zeros would not do for this record, unlike the reports above: the error embedded in it needs a
  // header of its own, which initial_sync_result fills in.
  write_if_present(record, app::initial_sync_result());
}
QUORVEL_EXPORT uint32_t quorvel_sync_result_size_v1(void) { return sizeof(QuorvelSyncResultV1); }

// Answers 0 for a null record or when every list was removed, and 1 for a wrong struct_size or a
// list that was not registered.
QUORVEL_EXPORT uint32_t quorvel_conflict_resolution_release_v1(QuorvelConflictResolutionV1* record) {
  if (record == nullptr) return 0;
  // The handles below are read at this layout's offsets, so a record whose header gives another
  // size is left exactly as it was, with nothing released.
  if (record->struct_size != sizeof(QuorvelConflictResolutionV1)) return 1;
  bool removed = true;
  // With handles 7, 0, 0 and 9, where 7 is already gone, the first removal sets removed to false,
  // both zeros count as success, 9 is still removed, and the call answers 1.
  for (const uint64_t list : {record->published_list, record->replayed_list, record->quarantined_list,
                              record->kept_list}) {
    // Every list is removed even when an earlier one was not registered.
    removed = app::string_list_registry_remove(list) && removed;
  }
  // The handles are cleared even when a removal failed, so a second release of the same record
  // sees only zeros, which are empty lists, and answers 0.
  app::clear_output_record(record);
  return removed ? 0 : 1;
}

QUORVEL_EXPORT uint32_t quorvel_sync_result_release_v1(QuorvelSyncResultV1* record) {
  if (record == nullptr) return 0;
  if (record->struct_size != sizeof(QuorvelSyncResultV1)) return 1;
  // In these steps the call stands left of the && so that it runs whatever the earlier ones gave;
  // with released on the left, one failure would skip the remaining releases and leak what they
  // own.
  bool released = app::string_list_registry_remove(record->replayed_list);
  released = app::string_list_registry_remove(record->quarantined_list) && released;
  released = app::release_buffer(record->details) && released;
  // The embedded error's own header is not checked: its buffers are ours.
  released = app::release_error_buffers(record->error) && released;
  *record = app::initial_sync_result();
  return released ? 0 : 1;
}

}  // extern "C"
