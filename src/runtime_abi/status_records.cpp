// Pull details, the one encoding written here (all integers big-endian, no
// padding, no terminators):
//   "TRA1"                         4 ASCII bytes
//   u64be count of pulled IDs      then per ID: u64be byte length, UTF-8 bytes
//   u64be count of quarantined IDs then per ID: u64be byte length, UTF-8 bytes
#include "runtime_abi/status_records.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/record_support.h"
#include "runtime_abi/runtime_buffers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;

// Writes an optional digest as a flag and 32 raw bytes. Without a digest the flag is 0 and the
// bytes are zeroed, so old contents of the field cannot pass for a value. Taking the array by
// reference keeps its length in the type, which lets the assertion reject a field of another size
// at compile time.
template <std::size_t N>
void write_digest(const std::optional<values::Digest>& digest, std::uint32_t& present,
                  std::uint8_t (&out)[N]) {
  static_assert(N == 32);
  present = flag(digest.has_value());
  if (digest) {
    const values::DigestRaw raw = values::digest_to_raw(*digest);
    std::memcpy(out, raw.data(), N);
  } else {
    std::memset(out, 0, N);
  }
}

// Overload for a digest that must exist: there is no flag to set, so the record needs none for
// this field.
template <std::size_t N>
void write_digest(const values::Digest& digest, std::uint8_t (&out)[N]) {
  static_assert(N == 32);
  const values::DigestRaw raw = values::digest_to_raw(digest);
  std::memcpy(out, raw.data(), N);
}

// Forwards the registrar interface to the runtime's buffer registry functions. It has no fields of
// its own, so one instance can serve every caller.
class RegistryBufferRegistrar final : public BufferRegistrar {
 public:
  base::Result<RuntimeBuffer> register_bytes(base::Bytes bytes) override {
    return register_runtime_buffer(std::move(bytes));
  }
  void release(std::span<const std::uint64_t> tokens) override { release_runtime_buffers(tokens); }
};

// Missing and empty text both give the zero buffer without a registry entry, so a reader of the
// record cannot tell them apart. Token 0 therefore means nothing was registered, and
// write_auto_sync_status may hand that 0 to release.
base::Result<RuntimeBuffer> register_text(BufferRegistrar& registrar,
                                          const std::optional<std::string>& text) {
  if (!text || text->empty()) return RuntimeBuffer{0, nullptr, 0};
  return registrar.register_bytes(base::to_bytes(*text));
}

// Matches by substring, so context added around either phrase does not matter, but its wording and
// letter case do. If the code raising these errors rephrased them, classify_auto_sync_error would
// report a fatal failure instead of a deferral.
bool message_requires_deferral(const std::string& message) {
  return message.find("requires SQLite autocommit mode") != std::string::npos ||
         message.find("requires a terminal transaction bracket") != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Session, branch, checkpoint and prefetch status

void write_session_status(const SessionStatusSnapshot& status, SessionStatusV1& out) {
  // The reset comes first because it zeroes the whole record; run after the assignments it would
  // wipe them. The open and closed flags come from the same source field, so exactly one of them
  // is 1.
  reset_output_record(&out);
  out.open = flag(!status.closed);
  out.exact_revision = flag(status.exact_revision);
  out.closed = flag(status.closed);
}

// An unknown phase is refused before out is touched, so on failure the caller's record keeps its
// former contents.
base::Result<> write_branch_status(const branch::BranchSummary& summary, BranchStatusV1& out) {
  // No phase is 0, "staged" is 1 and "replaying" is 2. A phase added to the branch summary needs a
  // number here, or the whole status call fails.
  std::uint32_t phase = 0;
  if (summary.rebase_phase) {
    if (*summary.rebase_phase == "staged") {
      phase = 1;
    } else if (*summary.rebase_phase == "replaying") {
      phase = 2;
    } else {
      return base::fail(ErrorKind::InternalFailure, "branch status has an unknown rebase phase");
    }
  }
  BranchStatusV1 status;
  reset_output_record(&status);
  // Every profile other than RollbackV1 is reported as 2, so a third enumerator would be
  // indistinguishable from the second until this line is extended.
  status.engine_profile = summary.engine_profile == values::EngineProfile::RollbackV1 ? 1 : 2;
  status.rebase_phase = phase;
  status.database_pages = summary.page_count;
  status.pending_transactions = summary.outbox_length;
  status.resident_piece_bytes = summary.resident_bytes;
  status.cache_piece_bytes = summary.required_bytes;
  status.local_budget_bytes = summary.local_budget;
  status.replay_queue_length = summary.replay_queue_length;
  status.quarantine_limit = summary.quarantine_limit;
  status.quarantine_tombstones = summary.tombstone_count;
  status.quarantine_records = summary.quarantine_records.size();
  write_digest(summary.base_revision, status.has_base_revision, status.base_revision);
  write_digest(summary.frozen_prefix_identifier, status.has_frozen_prefix,
               status.frozen_prefix_identifier);
  out = status;
  return {};
}

void write_checkpoint_result(const CheckpointResult& result, CheckpointResultV1& out) {
  reset_output_record(&out);
  out.log_frames = result.log_frames;
  out.checkpointed_frames = result.checkpointed_frames;
}

void write_checkpoint_status(const std::optional<CheckpointPolicyStatus>& status,
                             CheckpointStatusV1& out) {
  reset_output_record(&out);
  // Without a policy status the record stays a valid header with zeroes. The present flag is what
  // separates that from a policy whose counters are all still 0.
  if (!status) return;
  out.present = 1;
  out.due = flag(status->due);
  out.soft_scheduled = flag(status->soft_scheduled);
  out.soft_limit = status->soft_limit;
  out.forced_threshold = status->forced_threshold;
  out.wal_bytes = status->wal_bytes;
  out.soft_scheduled_count = status->soft_scheduled_count;
  out.forced_attempt_count = status->forced_attempt_count;
  out.manual_count = status->manual_count;
  out.completed_count = status->completed_count;
  out.failure_count = status->failure_count;
  out.stale_command_count = status->stale_command_count;
  out.verified_page_count = status->verified_page_count;
  out.reclaimed_byte_count = status->reclaimed_byte_count;
}

void write_prefetch_status(const std::optional<PrefetchCoordinatorStatus>& status,
                           PrefetchStatusV1& out) {
  // std::copy below has no bound for its destination; this assertion ties the C array's length to
  // the constant for the source values, so changing just one of them stops the build.
  static_assert(sizeof(out.values) / sizeof(out.values[0]) == kPrefetchStatusValueCount);
  reset_output_record(&out);
  if (!status) return;
  out.present = 1;
  out.state = status->state;
  std::copy(status->values.begin(), status->values.end(), out.values);
}

// ---------------------------------------------------------------------------
// Exchange, collection, key-rotation, sync-operation and DuckDB reports

namespace {

// The collection body shared by CollectionReportV1 (from offset 8) and
// ExchangeStatusV1 (from offset 32).
template <class Record>
void write_collection_body(const CollectionReport& report, std::uint32_t& present, Record& out) {
  // The flag is passed separately because the two records name it differently: collected in one,
  // has_last_collection in the other. This helper does not reset the record, so callers must do
  // that first; a reset afterwards would erase the body.
  present = 1;
  out.deferred = flag(report.deferred);
  write_digest(report.floor_before, out.has_floor_before, out.floor_before);
  write_digest(report.floor_after, out.has_floor_after, out.floor_after);
  out.head_epoch = report.head_epoch;
  out.retained_objects = report.retained_objects;
  out.deleted_objects = report.deleted_objects;
}

}  // namespace

void write_collection_report(const std::optional<CollectionReport>& report,
                             CollectionReportV1& out) {
  reset_output_record(&out);
  if (report) write_collection_body(*report, out.collected, out);
}

void write_exchange_status(const ExchangeStatusSnapshot& status, ExchangeStatusV1& out) {
  reset_output_record(&out);
  // The flag keeps an unknown count apart from a known zero: unknown gives 0 and 0, a known zero
  // gives 1 and 0.
  out.has_retained_revision_count = flag(status.retained_revision_count.has_value());
  out.maintenance_pending = flag(status.maintenance_pending);
  out.retained_revision_count = status.retained_revision_count.value_or(0);
  out.retention_evaluation_failures = status.retention_evaluation_failures;
  if (status.last_collection) {
    write_collection_body(*status.last_collection, out.has_last_collection, out);
  }
}

void write_bucket_counters(const storage::BucketCounterSnapshot& counters,
                           BucketCounterSnapshotV1& out) {
  // Guards the unbounded copy below in the same way as the prefetch values: the record's array and
  // the snapshot's counter count must change together.
  static_assert(sizeof(out.counters) / sizeof(out.counters[0]) == storage::kBucketCounterCount);
  reset_output_record(&out);
  std::copy(counters.values.begin(), counters.values.end(), out.counters);
}

void write_key_rotation_report(const KeyRotationReport& report, KeyRotationReportV1& out) {
  reset_output_record(&out);
  out.published = flag(report.published);
  out.piece_count = report.piece_count;
  // Of the four digests only the source key ID may be missing, so it alone goes through the
  // overload that writes a flag.
  write_digest(report.source_revision, out.source_revision);
  write_digest(report.target_revision, out.target_revision);
  write_digest(report.source_key_id, out.has_source_key_id, out.source_key_id);
  write_digest(report.target_key_id, out.target_key_id);
}

void write_sync_operation_status(const SyncOperationStatus& status, SyncOperationStatusV1& out) {
  reset_output_record(&out);
  out.state = status.state;
  // The flag is derived from the token, with 0 standing for no prepared sync. The outcome token
  // has no flag, so its reader has to test the number itself.
  out.has_prepared_sync = flag(status.prepared_sync_token != 0);
  out.prepared_sync_token = status.prepared_sync_token;
  out.sync_outcome_token = status.sync_outcome_token;
}

void write_duckdb_query_metrics(const DuckDbQueryMetrics& metrics, DuckDbQueryMetricsV1& out) {
  reset_output_record(&out);
  out.scans = metrics.scans;
  out.partitions = metrics.partitions;
  out.readers_used = metrics.readers_used;
  out.batches_fetched = metrics.batches_fetched;
  out.rows_fetched = metrics.rows_fetched;
  out.peak_concurrent_callbacks = metrics.peak_concurrent_callbacks;
}

// ---------------------------------------------------------------------------
// Automatic synchronisation

AutoSyncOutcomeSummary auto_sync_error_summary(const AutoSyncStepReport& report) {
  // The visitor has one overload per outcome type, so std::visit refuses to compile when a new
  // alternative has no code. Retryable and fatal failures both become Failed; that difference is
  // lost in the summary.
  struct CodeOf {
    AutoSyncOutcomeCode operator()(const AutoSyncPublished&) const {
      return AutoSyncOutcomeCode::Published;
    }
    AutoSyncOutcomeCode operator()(const AutoSyncPulled&) const {
      return AutoSyncOutcomeCode::Pulled;
    }
    AutoSyncOutcomeCode operator()(const AutoSyncUnchanged&) const {
      return AutoSyncOutcomeCode::Unchanged;
    }
    AutoSyncOutcomeCode operator()(const AutoSyncDeferred&) const {
      return AutoSyncOutcomeCode::Deferred;
    }
    AutoSyncOutcomeCode operator()(const AutoSyncRetryableFailure&) const {
      return AutoSyncOutcomeCode::Failed;
    }
    AutoSyncOutcomeCode operator()(const AutoSyncConflict&) const {
      return AutoSyncOutcomeCode::Conflict;
    }
    AutoSyncOutcomeCode operator()(const AutoSyncFatalFailure&) const {
      return AutoSyncOutcomeCode::Failed;
    }
  };
  // Despite the function's name, successful steps are summarised here too. Both ID lists and the
  // attempted revision are copied, leaving the report intact.
  return AutoSyncOutcomeSummary{report.pulled, report.quarantined, report.attempt_revision,
                                std::visit(CodeOf{}, report.outcome)};
}

// Sorts a step's error into retryable, deferred or fatal. Each case either returns or breaks out
// to the fatal result at the end, so an error kind not listed here counts as fatal. The message is
// moved only in a return, after the comparisons that read it.
AutoSyncStepOutcome classify_auto_sync_error(base::RuntimeError error) {
  switch (error.kind) {
    case ErrorKind::StorageUnavailable:
    case ErrorKind::Unavailable:
    case ErrorKind::SyncDeferred:
      return AutoSyncRetryableFailure{error.kind, std::move(error.message)};
    case ErrorKind::ContractViolation:
      // The two SQLite phrases may appear anywhere in the message, while the active-operation text
      // must match it entirely. A deferral carries neither kind nor message onward.
      if (message_requires_deferral(error.message) || error.message == kActiveLocalOperation) {
        return AutoSyncDeferred{};
      }
      break;
    // Under this kind only the active-operation text defers; the autocommit and bracket phrases
    // are not looked for, so such a message ends as fatal.
    case ErrorKind::Sqlite:
      if (error.message == kActiveLocalOperation) return AutoSyncDeferred{};
      break;
    case ErrorKind::InternalFailure:
      // A call of the step that ran out of memory cost that call only: the next
      // step tries again.
      if (error.message == base::kOutOfMemoryMessage) {
        return AutoSyncRetryableFailure{error.kind, std::move(error.message)};
      }
      break;
    default:
      break;
  }
  return AutoSyncFatalFailure{error.kind, std::move(error.message)};
}

// Builds a conflict report with both ID lists empty. The remote revision is stored twice: as text
// inside the conflict and as a digest in the attempted revision, which the summary passes on.
AutoSyncStepReport remote_advanced_error(const values::Digest& remote_revision) {
  return AutoSyncStepReport{
      {},
      {},
      AutoSyncConflict{"remote advanced while local changes were pending", remote_revision.str()},
      remote_revision};
}

// The guard lives until the return value has been built, so the whole copy runs under the lock. If
// locking fails, that error is returned and copy is not called.
base::Result<AutoSyncSnapshot> snapshot_auto_sync_state(
    base::PoisonableMutex& state_lock, const std::function<AutoSyncSnapshot()>& copy) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, state_lock.lock());
  return copy();
}

// Returns a copy made while the lock is held, so the lists, revision and outcome a reader gets
// belong to the same step.
base::Result<AutoSyncOutcomeSummary> AutoSyncOutcomeSlot::snapshot() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, mutex_.lock());
  return summary_;
}

// The summary arrives by value, so any copying of its lists is done before the lock is taken and
// only the move happens under it.
base::Result<> AutoSyncOutcomeSlot::replace(AutoSyncOutcomeSummary summary) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, mutex_.lock());
  summary_ = std::move(summary);
  return {};
}

// The buffer is reserved at its exact final size. Pulled {"ab"} with nothing quarantined takes 4 +
// (8 + 8 + 2) + 8 = 30 bytes, and two empty lists still take 20, so the encoding itself is never
// empty.
base::Bytes encode_pull_details(const std::vector<std::string>& pulled,
                                const std::vector<std::string>& quarantined) {
  base::Bytes out;
  out.reserve(4 + text_list_size(pulled) + text_list_size(quarantined));
  for (const char c : std::string_view("TRA1")) out.push_back(static_cast<std::uint8_t>(c));
  put_text_list(out, pulled);
  put_text_list(out, quarantined);
  return out;
}

// The local static is constructed on the first call, which C++ makes thread-safe, and later calls
// return the same object.
BufferRegistrar& runtime_buffer_registrar() {
  static RegistryBufferRegistrar registrar;
  return registrar;
}

// Works in three stages: parse what can be malformed, register the buffers, then fill the record.
// A failure in either of the first two leaves out unchanged and releases the tokens already
// registered; on success the tokens go into out.
base::Result<> write_auto_sync_status(AutoSyncSnapshot snapshot,
                                      const AutoSyncOutcomeSummary& summary, AutoSyncStatusV1& out,
                                      BufferRegistrar& registrar) {
  // The revision is parsed before any buffer is registered, so a malformed one can return at once
  // with nothing to release.
  std::optional<values::Digest> conflict_revision;
  if (snapshot.conflict_revision) {
    auto parsed = values::parse_digest_str(*snapshot.conflict_revision);
    if (!parsed) {
      return base::fail(
          base::contract_violation_with_context(parsed.error().field, parsed.error().message));
    }
    conflict_revision = std::move(*parsed);
  }

  QV_ASSIGN_OR_RETURN(RuntimeBuffer error_message,
                      register_text(registrar, snapshot.last_error_message));
  auto reason = register_text(registrar, snapshot.conflict_reason);
  if (!reason) {
    // The first buffer is known only to this call, so its token has to be released before the
    // error leaves; otherwise nobody could free it.
    const std::array<std::uint64_t, 1> registered{error_message.token};
    registrar.release(registered);
    return base::fail(std::move(reason).error());
  }
  RuntimeBuffer pull_details{0, nullptr, 0};
  // Only a Pulled outcome gets a details buffer, even if both lists are empty. Other outcomes keep
  // the zero buffer, although the two counts further down are written for every outcome.
  if (summary.outcome == AutoSyncOutcomeCode::Pulled) {
    auto details =
        registrar.register_bytes(encode_pull_details(summary.pulled, summary.quarantined));
    if (!details) {
      const std::array<std::uint64_t, 2> registered{error_message.token, reason->token};
      registrar.release(registered);
      return base::fail(std::move(details).error());
    }
    pull_details = *details;
  }

  // No later return carries an error, so tokens registered above always reach the caller. The
  // record is completed locally and assigned to out in one go.
  AutoSyncStatusV1 status;
  reset_output_record(&status);
  // Adding 1 reports an enumerator of value 0 as 1, which keeps 0 free in both fields. The numeric
  // values of these enums are thus visible to callers, and reordering them would change the ABI.
  status.mode = static_cast<std::uint32_t>(snapshot.policy.mode) + 1;
  status.state = static_cast<std::uint32_t>(snapshot.state) + 1;
  status.next_step_scheduled = flag(snapshot.next_step_scheduled);
  status.consecutive_failures = snapshot.consecutive_failures;
  // A delay left in the snapshot while no step is scheduled is hidden as 0.
  status.next_delay_ms = snapshot.next_step_scheduled ? snapshot.next_delay_ms : 0;
  status.outbound_debounce_ms = snapshot.policy.outbound_debounce_ms;
  status.active_pull_interval_ms = snapshot.policy.active_pull_interval_ms;
  status.idle_pull_interval_ms = snapshot.policy.idle_pull_interval_ms;
  status.initial_retry_interval_ms = snapshot.policy.initial_retry_interval_ms;
  status.maximum_retry_interval_ms = snapshot.policy.maximum_retry_interval_ms;
  status.steps_started = snapshot.counters.steps_started;
  status.published_steps = snapshot.counters.published;
  status.pulled_steps = snapshot.counters.pulled;
  status.unchanged_steps = snapshot.counters.unchanged;
  status.conflicts = snapshot.counters.conflicts;
  status.retryable_failures = snapshot.counters.retryable_failures;
  status.fatal_failures = snapshot.counters.fatal_failures;
  // Code 0 stands for no recorded error.
  status.last_error_code =
      snapshot.last_error_kind ? runtime_error_code(*snapshot.last_error_kind) : 0;
  write_digest(conflict_revision, status.has_conflict_revision, status.conflict_revision);
  status.last_error_message = error_message;
  status.conflict_reason = *reason;
  // Unlike mode and state, the outcome is written without an offset, so the enumerator values of
  // AutoSyncOutcomeCode are themselves the published codes.
  status.last_outcome = static_cast<std::uint32_t>(summary.outcome);
  write_digest(summary.attempt_revision, status.has_attempt_revision, status.attempt_revision);
  status.pulled_count = summary.pulled.size();
  status.quarantined_count = summary.quarantined.size();
  status.pull_details = pull_details;
  out = status;
  return {};
}

}  // namespace quorvel::runtime_abi
