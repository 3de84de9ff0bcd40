// Init and size exports of the status, result and report records. Each init
// writes the header {size, 1} and zeroes the rest (a null record is ignored);
// each size returns the record's size. They take no error record and cannot fail.
#include "quorvel/runtime_abi.h"
#include "runtime_abi/status_records.h"

namespace rt = quorvel::runtime_abi;

// One use of this macro defines two C-linkage functions for one record type: init forwards the
// caller's pointer to reset_output_record, and size returns the kSize constant of
// OutputRecord<record>. Both take their layout knowledge from that trait header, so a record type
// needs its OutputRecord entry before it can be listed below. The expansion ends in a function
// body, so uses carry no semicolon.
#define QV_STATUS_RECORD_EXPORTS(record, init, size)                                 \
  extern "C" QUORVEL_EXPORT void init(record* out) { rt::reset_output_record(out); } \
  extern "C" QUORVEL_EXPORT uint32_t size(void) { return rt::OutputRecord<record>::kSize; }

// The record type and both symbol names are spelled out in each use, and nothing checks that they
// belong together. A C symbol carries no parameter type, so pairing an init name with another
// record would still link and write that record's layout into the caller's memory. This first use
// gives void quorvel_runtime_session_status_init_v1(SessionStatusV1* out) and a matching uint32_t
// size function without parameters.
QV_STATUS_RECORD_EXPORTS(SessionStatusV1, quorvel_runtime_session_status_init_v1,
                         quorvel_runtime_session_status_size_v1)
QV_STATUS_RECORD_EXPORTS(BranchStatusV1, quorvel_runtime_branch_status_init_v1,
                         quorvel_runtime_branch_status_size_v1)
QV_STATUS_RECORD_EXPORTS(CheckpointResultV1, quorvel_runtime_checkpoint_result_init_v1,
                         quorvel_runtime_checkpoint_result_size_v1)
QV_STATUS_RECORD_EXPORTS(CheckpointStatusV1, quorvel_runtime_checkpoint_status_init_v1,
                         quorvel_runtime_checkpoint_status_size_v1)
QV_STATUS_RECORD_EXPORTS(PrefetchStatusV1, quorvel_runtime_prefetch_status_init_v1,
                         quorvel_runtime_prefetch_status_size_v1)
QV_STATUS_RECORD_EXPORTS(ExchangeStatusV1, quorvel_runtime_exchange_status_init_v1,
                         quorvel_runtime_exchange_status_size_v1)
QV_STATUS_RECORD_EXPORTS(BucketCounterSnapshotV1, quorvel_runtime_bucket_counter_snapshot_init_v1,
                         quorvel_runtime_bucket_counter_snapshot_size_v1)
QV_STATUS_RECORD_EXPORTS(CollectionReportV1, quorvel_runtime_collection_report_init_v1,
                         quorvel_runtime_collection_report_size_v1)
QV_STATUS_RECORD_EXPORTS(KeyRotationReportV1, quorvel_runtime_key_rotation_report_init_v1,
                         quorvel_runtime_key_rotation_report_size_v1)
QV_STATUS_RECORD_EXPORTS(SyncOperationStatusV1, quorvel_runtime_sync_operation_status_init_v1,
                         quorvel_runtime_sync_operation_status_size_v1)
QV_STATUS_RECORD_EXPORTS(DuckDbQueryMetricsV1, quorvel_runtime_duckdb_query_metrics_init_v1,
                         quorvel_runtime_duckdb_query_metrics_size_v1)
QV_STATUS_RECORD_EXPORTS(AutoSyncStatusV1, quorvel_runtime_auto_sync_status_init_v1,
                         quorvel_runtime_auto_sync_status_size_v1)
QV_STATUS_RECORD_EXPORTS(SyncOutcomeV1, quorvel_runtime_sync_outcome_init_v1,
                         quorvel_runtime_sync_outcome_size_v1)
QV_STATUS_RECORD_EXPORTS(RebaseResultV1, quorvel_runtime_rebase_result_init_v1,
                         quorvel_runtime_rebase_result_size_v1)

#undef QV_STATUS_RECORD_EXPORTS
