// The status, result and report records that Runtime ABI exports fill for their
// callers, and the automatic-sync status record with its snapshots.
//
// Output records follow one protocol: the export checks the caller's pointer and
// size (prepare_output_record: "<what> output is null", "<what> output has the
// wrong structure size"), which also resets the record to its header and zeros,
// then does its work and, only when the whole call succeeded, fills the record
// with one of the write_* functions below from a plain snapshot. A failed call
// therefore leaves the reset record.
//
// The writers are pure apart from write_auto_sync_status, which registers up to
// three runtime buffers (and gives them back itself when it fails). The two
// snapshot helpers take the session's automatic-sync state lock or the outcome
// slot's lock for the copy only. Any thread may call everything here.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "branch/local_branch.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/option_records.h"
#include "storage/bucket_storage.h"
#include "values/domain.h"

namespace quorvel::runtime_abi {

// X(record, size, what the messages call it)
#define QV_OUTPUT_RECORDS(X)                            \
  X(SessionStatusV1, 24, "session status")              \
  X(BranchStatusV1, 160, "status")                      \
  X(CheckpointResultV1, 16, "checkpoint result")        \
  X(CheckpointStatusV1, 112, "checkpoint status")       \
  X(PrefetchStatusV1, 192, "prefetch status")           \
  X(ExchangeStatusV1, 136, "exchange status")           \
  X(BucketCounterSnapshotV1, 136, "bucket counter")     \
  X(CollectionReportV1, 112, "collection report")       \
  X(KeyRotationReportV1, 152, "key-rotation report")    \
  X(SyncOperationStatusV1, 32, "sync-operation status") \
  X(DuckDbQueryMetricsV1, 64, "DuckDB metrics")         \
  X(AutoSyncStatusV1, 304, "automatic-sync status")     \
  X(SyncOutcomeV1, 216, "sync-outcome")                 \
  X(RebaseResultV1, 104, "rebase-result")

template <class Record>
struct OutputRecord;

#define QV_OUTPUT_RECORD_TRAITS(record, size, what) \
  template <>                                       \
  struct OutputRecord<record> {                     \
    static constexpr std::uint32_t kSize = size;    \
    static constexpr std::string_view kWhat = what; \
  };                                                \
  static_assert(sizeof(record) == size);
QV_OUTPUT_RECORDS(QV_OUTPUT_RECORD_TRAITS)
#undef QV_OUTPUT_RECORD_TRAITS

// Writes the header {size, 1} and zeroes the rest; a null record is ignored. This
// is the init export of every output record.
template <class Record>
void reset_output_record(Record* record) {
  if (record == nullptr) return;
  std::memset(record, 0, sizeof(Record));
  record->struct_size = OutputRecord<Record>::kSize;
  record->abi_version = 1;
}

// The null and size checks of an output record, then its reset.
template <class Record>
base::Result<> prepare_output_record(Record* record, std::uint32_t size) {
  const std::string what(OutputRecord<Record>::kWhat);
  if (record == nullptr) {
    return base::fail(base::ErrorKind::ContractViolation, what + " output is null");
  }
  if (size != OutputRecord<Record>::kSize) {
    return base::fail(base::ErrorKind::ContractViolation,
                      what + " output has the wrong structure size");
  }
  reset_output_record(record);
  return {};
}

// ---------------------------------------------------------------------------
// Session, branch, checkpoint and prefetch status

struct SessionStatusSnapshot {
  bool closed = false;
  bool exact_revision = false;
};
void write_session_status(const SessionStatusSnapshot& status, SessionStatusV1& out);

// From the branch-status job's summary, whose outbox length the job has already
// raised to the pending-transaction count. A rebase phase other than "staged" or
// "replaying" fails with internal_failure "branch status has an unknown rebase
// phase" and leaves `out` untouched.
base::Result<> write_branch_status(const branch::BranchSummary& summary, BranchStatusV1& out);

struct CheckpointResult {
  std::uint32_t log_frames = 0;
  std::uint32_t checkpointed_frames = 0;
};
void write_checkpoint_result(const CheckpointResult& result, CheckpointResultV1& out);

// The checkpoint policy of a connection owner, with the WAL size read when the
// status was taken.
struct CheckpointPolicyStatus {
  bool due = false;
  bool soft_scheduled = false;
  std::uint64_t soft_limit = 0;
  std::uint64_t forced_threshold = 0;
  std::uint64_t wal_bytes = 0;
  std::uint64_t soft_scheduled_count = 0;
  std::uint64_t forced_attempt_count = 0;
  std::uint64_t manual_count = 0;
  std::uint64_t completed_count = 0;
  std::uint64_t failure_count = 0;
  std::uint64_t stale_command_count = 0;
  std::uint64_t verified_page_count = 0;
  std::uint64_t reclaimed_byte_count = 0;
};
// None (no policy) writes present 0 and zeros.
void write_checkpoint_status(const std::optional<CheckpointPolicyStatus>& status,
                             CheckpointStatusV1& out);

inline constexpr std::size_t kPrefetchStatusValueCount = 22;

// The prefetch coordinator's state code (0 to 8) and its status values in its own
// order, copied unchanged.
struct PrefetchCoordinatorStatus {
  std::uint32_t state = 0;
  std::array<std::uint64_t, kPrefetchStatusValueCount> values{};
};
// None (no coordinator, or it did not answer) writes present 0 and zeros.
void write_prefetch_status(const std::optional<PrefetchCoordinatorStatus>& status,
                           PrefetchStatusV1& out);

// ---------------------------------------------------------------------------
// Exchange, collection, key-rotation, sync-operation and DuckDB reports

struct CollectionReport {
  bool deferred = false;
  std::optional<values::Digest> floor_before;
  std::optional<values::Digest> floor_after;
  std::uint64_t head_epoch = 0;
  std::uint64_t retained_objects = 0;
  std::uint64_t deleted_objects = 0;
};
// None (no collection ran) writes collected 0 and zeros.
void write_collection_report(const std::optional<CollectionReport>& report,
                             CollectionReportV1& out);

struct ExchangeStatusSnapshot {
  std::optional<std::uint64_t> retained_revision_count;
  bool maintenance_pending = false;
  std::uint64_t retention_evaluation_failures = 0;
  std::optional<CollectionReport> last_collection;
};
void write_exchange_status(const ExchangeStatusSnapshot& status, ExchangeStatusV1& out);

void write_bucket_counters(const storage::BucketCounterSnapshot& counters,
                           BucketCounterSnapshotV1& out);

struct KeyRotationReport {
  bool published = false;
  std::uint64_t piece_count = 0;
  values::Digest source_revision;
  values::Digest target_revision;
  std::optional<values::Digest> source_key_id;
  values::Digest target_key_id;
};
void write_key_rotation_report(const KeyRotationReport& report, KeyRotationReportV1& out);

struct SyncOperationStatus {
  std::uint32_t state = 1;  // 1 awaiting exchange, 2 exchanged, 3 complete
  std::uint64_t prepared_sync_token = 0;
  std::uint64_t sync_outcome_token = 0;
};
void write_sync_operation_status(const SyncOperationStatus& status, SyncOperationStatusV1& out);

struct DuckDbQueryMetrics {
  std::uint64_t scans = 0;
  std::uint64_t partitions = 0;
  std::uint64_t readers_used = 0;
  std::uint64_t batches_fetched = 0;
  std::uint64_t rows_fetched = 0;
  std::uint64_t peak_concurrent_callbacks = 0;
};
void write_duckdb_query_metrics(const DuckDbQueryMetrics& metrics, DuckDbQueryMetricsV1& out);

// ---------------------------------------------------------------------------
// Automatic synchronisation

// Reported in AutoSyncStatusV1 as the value + 1.
enum class AutoSyncStateKind : std::uint8_t {
  Manual = 0,
  Unbound = 1,
  Scheduled = 2,
  Synchronizing = 3,
  Idle = 4,
  Backoff = 5,
  Conflict = 6,
  Failed = 7,
  Closed = 8,
};

// The last step's outcome as the status record reports it.
enum class AutoSyncOutcomeCode : std::uint32_t {
  None = 0,
  Unchanged = 1,
  Published = 2,
  Pulled = 3,
  Conflict = 4,
  Failed = 5,
  Deferred = 6,
};

struct AutoSyncCounters {
  std::uint64_t steps_started = 0;
  std::uint64_t published = 0;
  std::uint64_t pulled = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t retryable_failures = 0;
  std::uint64_t fatal_failures = 0;
};

// A copy of a session's automatic-sync state, taken under its lock.
struct AutoSyncSnapshot {
  bool next_step_scheduled = false;
  std::uint64_t next_delay_ms = 0;
  std::optional<std::string> last_error_message;
  std::optional<std::string> conflict_revision;  // 64 lowercase hexadecimal characters
  std::optional<std::string> conflict_reason;
  SyncPolicy policy;
  AutoSyncCounters counters;
  std::uint32_t consecutive_failures = 0;
  AutoSyncStateKind state = AutoSyncStateKind::Manual;
  std::optional<base::ErrorKind> last_error_kind;  // none: no error yet
};

// The summary of the last automatic-sync step; the session keeps one under the
// outcome slot's lock. Fresh: code None, empty lists, no attempt revision.
struct AutoSyncOutcomeSummary {
  std::vector<std::string> pulled;       // transaction IDs; only a pull fills it
  std::vector<std::string> quarantined;  // transaction IDs; only a pull fills it
  std::optional<values::Digest> attempt_revision;
  AutoSyncOutcomeCode outcome = AutoSyncOutcomeCode::None;
};

// How one automatic-sync step ended.
// More local commits were waiting when the step published, so the next step is
// due after the outbound debounce rather than the pull interval.
struct AutoSyncPublished {
  bool more_pending = false;
};
struct AutoSyncPulled {};
struct AutoSyncUnchanged {};
struct AutoSyncDeferred {};
struct AutoSyncRetryableFailure {
  base::ErrorKind kind;
  std::string message;
};
struct AutoSyncConflict {
  std::string reason;
  std::string conflict_revision;  // 64 hexadecimal characters
};
struct AutoSyncFatalFailure {
  base::ErrorKind kind;
  std::string message;
};
using AutoSyncStepOutcome =
    std::variant<AutoSyncPublished, AutoSyncPulled, AutoSyncUnchanged, AutoSyncDeferred,
                 AutoSyncRetryableFailure, AutoSyncConflict, AutoSyncFatalFailure>;

struct AutoSyncStepReport {
  std::vector<std::string> pulled;
  std::vector<std::string> quarantined;
  AutoSyncStepOutcome outcome;
  std::optional<values::Digest> attempt_revision;
};

// The summary the session keeps of a step: the two lists, the attempt revision
// and the outcome's code (published 2, pulled 3, unchanged 1, deferred 6, both
// failures 5, conflict 4).
AutoSyncOutcomeSummary auto_sync_error_summary(const AutoSyncStepReport& report);

// Turns a failed step's error into its outcome: storage_unavailable, unavailable
// and sync_deferred are retryable, and so is the internal_failure of a call that ran
// out of memory (exactly base::kOutOfMemoryMessage); a contract_violation that needs autocommit or a
// terminal transaction bracket, or is exactly the active-local-operation message,
// and an sqlite_error that is exactly that message, defer the step; anything else
// is fatal. The detail is dropped.
AutoSyncStepOutcome classify_auto_sync_error(base::RuntimeError error);

// The conflict report of a remote that advanced while local changes were pending.
AutoSyncStepReport remote_advanced_error(const values::Digest& remote_revision);

// Copies the automatic-sync state under `state_lock` with `copy`; a poisoned lock
// fails with internal_failure "automatic-sync state lock is poisoned" (the lock's
// name must be "automatic-sync state").
base::Result<AutoSyncSnapshot> snapshot_auto_sync_state(
    base::PoisonableMutex& state_lock, const std::function<AutoSyncSnapshot()>& copy);

// The session's last-outcome slot: the summary under its own lock.
class AutoSyncOutcomeSlot {
 public:
  // A copy of the summary; "automatic-sync outcome lock is poisoned" when poisoned.
  base::Result<AutoSyncOutcomeSummary> snapshot();
  base::Result<> replace(AutoSyncOutcomeSummary summary);
  base::PoisonableMutex& mutex() { return mutex_; }

 private:
  base::PoisonableMutex mutex_{"automatic-sync outcome"};
  AutoSyncOutcomeSummary summary_;  // guarded by mutex_
};

// The pull details: "TRA1", then the pulled and the quarantined lists, each a
// u64be count followed by texts (u64be length, UTF-8 bytes).
base::Bytes encode_pull_details(const std::vector<std::string>& pulled,
                                const std::vector<std::string>& quarantined);

// Where write_auto_sync_status registers its buffers: the runtime buffer registry,
// or a test double.
class BufferRegistrar {
 public:
  virtual ~BufferRegistrar() = default;
  virtual base::Result<RuntimeBuffer> register_bytes(base::Bytes bytes) = 0;
  virtual void release(std::span<const std::uint64_t> tokens) = 0;
};
BufferRegistrar& runtime_buffer_registrar();

// Fills `out` from the snapshot and the summary. In order: a conflict revision
// that is not a lowercase digest fails with contract_violation "digest: digest
// must be a lowercase SHA-256 digest"; then the last error message, the conflict
// reason and (for a pull only) the pull details are registered as buffers. A
// failed registration gives back the buffers registered before it and returns its
// error; `out` is written only on success.
base::Result<> write_auto_sync_status(AutoSyncSnapshot snapshot,
                                      const AutoSyncOutcomeSummary& summary, AutoSyncStatusV1& out,
                                      BufferRegistrar& registrar = runtime_buffer_registrar());

}  // namespace quorvel::runtime_abi
