/* Compiles the public Application ABI header as C11 and pins its record layouts for
 * the C compiler; running it checks, through the shared library, that every size
 * function answers the pinned size, that the init functions write the struct_size
 * and their defaults, and the frame's version, error and buffer exports. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "quorvel/application_abi_v1.h"

/* Turns each condition into a compile-time assertion with the condition's own text as the message,
   so a layout mismatch stops the build. It has to be defined before the layout list below is
   included. */
#define QV_LAYOUT(condition) _Static_assert(condition, #condition)
#include "quorvel/application_abi_v1_layout.inc"

static int failures = 0;

/* Records a failure and carries on, so one run reports every mismatch it reaches; main turns the
   count into the exit status. */
static void expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "unexpected Application ABI answer: %s\n", what);
    ++failures;
  }
}

/* Fills the record with 0xFF, runs its init function, and checks the size
 * function and the struct_size the init wrote. */
#define CHECK_RECORD(type, init, size)                                   \
  do {                                                                   \
    type record;                                                         \
    memset(&record, 0xFF, sizeof record);                                \
    init(&record);                                                       \
    init(NULL);                                                          \
    expect(size() == sizeof(type), #size);                               \
    expect(record.struct_size == sizeof(type), #init " struct_size");    \
  } while (0)

int main(void) {
  QuorvelAutoSyncDriverStatusV1 status;
  /* Filling with 0xFF first proves that init wrote the fields: state must be 0 afterwards, and a
     field that init skipped would still have all its bits set instead of passing by chance on
     zeroed stack memory. */
  memset(&status, 0xFF, sizeof status);
  quorvel_auto_sync_driver_status_init_v1(&status);
  expect(quorvel_c_sdk_version_v1() == 1, "quorvel_c_sdk_version_v1");
  expect(quorvel_auto_sync_driver_status_size_v1() == sizeof status, "driver status size");
  expect(status.struct_size == sizeof status && status.abi_version == 1 && status.state == 0, "driver status init");

  expect(quorvel_application_abi_version_v1() == 1, "quorvel_application_abi_version_v1");
  /* Called straight from main with no storage callback running, so the answer must be 0. */
  expect(quorvel_internal_storage_callback_active_v1() == 0, "storage callback probe");

  /* Each use compares the library's size answer with sizeof as this C compiler sees it, which
     catches a library and header that disagree. It also calls init with NULL, which has to return
     without crashing. */
  CHECK_RECORD(QuorvelErrorV1, quorvel_error_init_v1, quorvel_error_size_v1);
  CHECK_RECORD(QuorvelValueV1, quorvel_value_init_v1, quorvel_value_size_v1);
  CHECK_RECORD(QuorvelBindingV1, quorvel_binding_init_v1, quorvel_binding_size_v1);
  CHECK_RECORD(QuorvelBindingsV1, quorvel_bindings_init_v1, quorvel_bindings_size_v1);
  CHECK_RECORD(QuorvelOpenOptionsV1, quorvel_open_options_init_v1, quorvel_open_options_size_v1);
  CHECK_RECORD(QuorvelSyncPolicyV1, quorvel_sync_policy_init_v1, quorvel_sync_policy_size_v1);
  CHECK_RECORD(QuorvelConnectionOptionsV1, quorvel_connection_options_init_v1, quorvel_connection_options_size_v1);
  CHECK_RECORD(QuorvelRemoteOptionsV1, quorvel_remote_options_init_v1, quorvel_remote_options_size_v1);
  CHECK_RECORD(QuorvelRetentionPolicyV1, quorvel_retention_policy_init_v1, quorvel_retention_policy_size_v1);
  CHECK_RECORD(QuorvelReencryptOptionsV1, quorvel_reencrypt_options_init_v1, quorvel_reencrypt_options_size_v1);
  CHECK_RECORD(QuorvelExecuteResultV1, quorvel_execute_result_init_v1, quorvel_execute_result_size_v1);
  CHECK_RECORD(QuorvelCheckpointResultV1, quorvel_checkpoint_result_init_v1, quorvel_checkpoint_result_size_v1);
  CHECK_RECORD(QuorvelStatementAdmissionV1, quorvel_statement_admission_init_v1,
               quorvel_statement_admission_size_v1);
  CHECK_RECORD(QuorvelCollectionReportV1, quorvel_collection_report_init_v1, quorvel_collection_report_size_v1);
  CHECK_RECORD(QuorvelConflictResolutionV1, quorvel_conflict_resolution_init_v1,
               quorvel_conflict_resolution_size_v1);
  CHECK_RECORD(QuorvelKeyRotationReportV1, quorvel_key_rotation_report_init_v1, quorvel_key_rotation_report_size_v1);
  CHECK_RECORD(QuorvelSyncResultV1, quorvel_sync_result_init_v1, quorvel_sync_result_size_v1);

  {
    /* The nested records are checked too: init of the outer record must give sync_policy and
       connection their own struct_size, not the outer one. The expected budget of 1073741824 bytes
       is 2^30, or 1 GiB. */
    QuorvelOpenOptionsV1 options;
    quorvel_open_options_init_v1(&options);
    expect(options.sync_policy.struct_size == sizeof(QuorvelSyncPolicyV1) &&
               options.sync_policy.mode == QUORVEL_SYNC_AUTOMATIC_V1 &&
               options.connection.struct_size == sizeof(QuorvelConnectionOptionsV1) &&
               options.local_budget_bytes == 1073741824u,
           "open options init");
  }
  {
    QuorvelErrorV1 error;
    QuorvelSyncResultV1 result;
    QuorvelConflictResolutionV1 resolution;
    QuorvelBuffer buffer;
    quorvel_error_init_v1(&error);
    quorvel_sync_result_init_v1(&result);
    quorvel_conflict_resolution_init_v1(&resolution);
    /* The buffer is zeroed by hand, unlike the three records above, which their init functions
       prepare. */
    memset(&buffer, 0, sizeof buffer);
    /* These four calls pin that release returns 0 for something that was prepared but never filled
       by a call, so there is nothing in it to free. */
    expect(quorvel_error_release_v1(&error) == 0, "release of a fresh error record");
    expect(quorvel_sync_result_release_v1(&result) == 0, "release of a fresh sync result");
    expect(quorvel_conflict_resolution_release_v1(&resolution) == 0, "release of a fresh conflict resolution");
    expect(quorvel_buffer_release_v1(&buffer) == 0, "release of an empty buffer");
  }
  /* Returns 1 rather than the count itself, because POSIX keeps only the low 8 bits of an exit
     status and 256 failures would read as success. */
  return failures == 0 ? 0 : 1;
}
