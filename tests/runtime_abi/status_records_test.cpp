/*
 * Checks the writers that turn internal status values into the fixed-layout records of the runtime
 * ABI, and the small helpers that feed them. Many tests first fill a record with 0xAB, so a byte
 * that a writer forgets to set, or sets although it failed, shows up. Numbers in the sample inputs
 * are mostly distinct, so that a crossed pair of fields is noticed. The automatic-sync tests
 * follow a longer path: an error or step outcome is classified, summarized, kept in a slot and
 * finally written together with a state snapshot. That last writer may also register buffers,
 * which must be released by token or given back when the write fails.
 */
#include "runtime_abi/status_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "error_record_support.h"
#include "quorvel/runtime_abi.h"
#include "support/result_matchers.h"
#include "values/recipe.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::buffer_text;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// Builds a digest whose raw bytes are all the same, so that a copy in a record can be checked with
// bytes_are and one digest told from another by its fill.
values::Digest filled_digest(std::uint8_t fill) {
  values::DigestRaw raw;
  raw.fill(fill);
  return values::digest_from_raw(raw);
}

// Taking the array by reference keeps its length N, so the whole field is compared and no caller
// has to pass a size.
template <std::size_t N>
bool bytes_are(const std::uint8_t (&bytes)[N], std::uint8_t fill) {
  for (std::uint8_t b : bytes) {
    if (b != fill) return false;
  }
  return true;
}

// Tells whether a record holds its header and nothing else. It looks at raw bytes rather than
// fields, so reserved fields and padding must be zero too.
template <class Record>
bool is_header_and_zeros(const Record& record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  // The first 8 bytes are struct_size and abi_version, which are compared by name below.
  for (std::size_t i = 8; i < sizeof(Record); ++i) {
    if (bytes[i] != 0) return false;
  }
  return record.struct_size == sizeof(Record) && record.abi_version == 1;
}

// Gives back a buffer that a writer registered. Token 0 means that no buffer was registered, so
// there is nothing to release.
void release_buffer(const RuntimeBuffer& buffer) {
  if (buffer.token == 0) return;
  ErrorV1 error;
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(buffer.token, &error), 0u);
}

// ---------------------------------------------------------------------------
// Init, size and the output-record checks

template <class Record>
void expect_output_record(void (*init)(Record*), std::uint32_t (*size)(), std::uint32_t expected,
                          const std::string& what) {
  // The label does double duty: it names the record in a failed test, and it is the start of the
  // error messages expected below.
  SCOPED_TRACE(what);
  // The size is compared with a literal twice, as exported and as compiled, so that a changed
  // field cannot alter the ABI unnoticed.
  EXPECT_EQ(size(), expected);
  EXPECT_EQ(sizeof(Record), expected);

  Record record;
  // Without the fill, bytes that happened to be zero already would hide an init that skips them.
  std::memset(&record, 0xAB, sizeof(record));
  init(&record);
  // Init must accept null and do nothing. The record set up just before has to survive the call.
  init(nullptr);
  EXPECT_TRUE(is_header_and_zeros(record));

  EXPECT_THAT(prepare_output_record<Record>(nullptr, expected),
              FailsWith(ErrorKind::ContractViolation, what + " output is null"));
  // Filled again so that a write by a refused call can be seen.
  std::memset(&record, 0xAB, sizeof(record));
  EXPECT_THAT(
      prepare_output_record(&record, expected - 1),
      FailsWith(ErrorKind::ContractViolation, what + " output has the wrong structure size"));
  // A refused record is not touched.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&record)[0], 0xAB);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&record)[expected - 1], 0xAB);
  // A size that is too large is refused like one that is too small: only an exact match is
  // accepted.
  EXPECT_THAT(
      prepare_output_record(&record, expected + 1),
      FailsWith(ErrorKind::ContractViolation, what + " output has the wrong structure size"));
  // The refused calls left the 0xAB fill in place, so the zeros seen afterwards come from this
  // call.
  EXPECT_THAT(prepare_output_record(&record, expected), IsOk());
  EXPECT_TRUE(is_header_and_zeros(record));
}

// Runs the shared checks over fourteen record types. The record type is deduced from the init
// function, so each init has to be paired with its own size function by hand. The labels are part
// of the error text: the branch record, for instance, answers "status output is null".
TEST(OutputRecordTest, InitSizeAndChecksOfEveryRecord) {
  expect_output_record(&quorvel_runtime_session_status_init_v1,
                       &quorvel_runtime_session_status_size_v1, 24, "session status");
  expect_output_record(&quorvel_runtime_branch_status_init_v1,
                       &quorvel_runtime_branch_status_size_v1, 160, "status");
  expect_output_record(&quorvel_runtime_checkpoint_result_init_v1,
                       &quorvel_runtime_checkpoint_result_size_v1, 16, "checkpoint result");
  expect_output_record(&quorvel_runtime_checkpoint_status_init_v1,
                       &quorvel_runtime_checkpoint_status_size_v1, 112, "checkpoint status");
  expect_output_record(&quorvel_runtime_prefetch_status_init_v1,
                       &quorvel_runtime_prefetch_status_size_v1, 192, "prefetch status");
  expect_output_record(&quorvel_runtime_exchange_status_init_v1,
                       &quorvel_runtime_exchange_status_size_v1, 136, "exchange status");
  expect_output_record(&quorvel_runtime_bucket_counter_snapshot_init_v1,
                       &quorvel_runtime_bucket_counter_snapshot_size_v1, 136, "bucket counter");
  expect_output_record(&quorvel_runtime_collection_report_init_v1,
                       &quorvel_runtime_collection_report_size_v1, 112, "collection report");
  expect_output_record(&quorvel_runtime_key_rotation_report_init_v1,
                       &quorvel_runtime_key_rotation_report_size_v1, 152, "key-rotation report");
  expect_output_record(&quorvel_runtime_sync_operation_status_init_v1,
                       &quorvel_runtime_sync_operation_status_size_v1, 32, "sync-operation status");
  expect_output_record(&quorvel_runtime_duckdb_query_metrics_init_v1,
                       &quorvel_runtime_duckdb_query_metrics_size_v1, 64, "DuckDB metrics");
  expect_output_record(&quorvel_runtime_auto_sync_status_init_v1,
                       &quorvel_runtime_auto_sync_status_size_v1, 304, "automatic-sync status");
  expect_output_record(&quorvel_runtime_sync_outcome_init_v1, &quorvel_runtime_sync_outcome_size_v1, 216,
                       "sync-outcome");
  expect_output_record(&quorvel_runtime_rebase_result_init_v1, &quorvel_runtime_rebase_result_size_v1, 104,
                       "rebase-result");
}

// ---------------------------------------------------------------------------
// Session, branch, checkpoint and prefetch status

TEST(SessionStatusWriterTest, OpenAndClosedAreComplements) {
  SessionStatusV1 out;
  std::memset(&out, 0xAB, sizeof(out));
  // The source has only a closed flag; open is derived from it as its opposite.
  write_session_status({.closed = false, .exact_revision = true}, out);
  EXPECT_EQ(out.struct_size, 24u);
  EXPECT_EQ(out.abi_version, 1u);
  EXPECT_EQ(out.open, 1u);
  EXPECT_EQ(out.exact_revision, 1u);
  EXPECT_EQ(out.closed, 0u);
  EXPECT_EQ(out.reserved, 0u);

  // Writes over the same record without clearing it, so old flags must be replaced and not merely
  // added to.
  write_session_status({.closed = true, .exact_revision = false}, out);
  EXPECT_EQ(out.open, 0u);
  EXPECT_EQ(out.exact_revision, 0u);
  EXPECT_EQ(out.closed, 1u);
}

// A summary with each number different, from 11 to 18, so that a field copied from the wrong
// source is caught. It has both optional digests and a rebase phase.
branch::BranchSummary full_summary() {
  branch::BranchSummary summary;
  summary.base_revision = filled_digest(0xB1);
  summary.page_count = 11;
  summary.outbox_length = 12;
  // The byte totals are copied as they are: 13 * 65536 = 851968 must come out unchanged, not
  // converted to a count.
  summary.resident_bytes = 13 * 65536;
  summary.required_bytes = 14 * 65536;
  summary.local_budget = 15;
  summary.engine_profile = values::EngineProfile::RollbackV1;
  summary.frozen_prefix_identifier = filled_digest(0xF2);
  summary.rebase_phase = "replaying";
  summary.replay_queue_length = 16;
  summary.quarantine_limit = 17;
  summary.tombstone_count = 18;
  auto recipe = values::new_recipe("tx-1", {values::RecipeStatement{"DELETE FROM t", {}}});
  EXPECT_TRUE(recipe.has_value());
  // Two records made from one recipe. The status carries only how many there are, here 2, and not
  // their contents.
  summary.quarantine_records.push_back(branch::QuarantineRecord{*recipe, "conflict", "", {}, 1});
  summary.quarantine_records.push_back(branch::QuarantineRecord{*recipe, "conflict", "", {}, 2});
  return summary;
}

TEST(BranchStatusWriterTest, FillsEveryFieldFromTheSummary) {
  BranchStatusV1 out;
  ASSERT_THAT(write_branch_status(full_summary(), out), IsOk());
  EXPECT_EQ(out.struct_size, 160u);
  EXPECT_EQ(out.abi_version, 1u);
  EXPECT_EQ(out.engine_profile, 1u);
  // The phase is text in the summary and a number in the record: "replaying" becomes 2, "staged"
  // 1, and no phase 0.
  EXPECT_EQ(out.rebase_phase, 2u);
  EXPECT_EQ(out.database_pages, 11u);
  EXPECT_EQ(out.pending_transactions, 12u);
  EXPECT_EQ(out.resident_piece_bytes, 13u * 65536);
  EXPECT_EQ(out.cache_piece_bytes, 14u * 65536);
  EXPECT_EQ(out.local_budget_bytes, 15u);
  EXPECT_EQ(out.replay_queue_length, 16u);
  EXPECT_EQ(out.quarantine_limit, 17u);
  // Tombstones have a count of their own, 18, which is not worked out from the quarantine records
  // listed, of which there are 2.
  EXPECT_EQ(out.quarantine_tombstones, 18u);
  EXPECT_EQ(out.quarantine_records, 2u);
  EXPECT_EQ(out.has_base_revision, 1u);
  EXPECT_EQ(out.has_frozen_prefix, 1u);
  EXPECT_TRUE(bytes_are(out.base_revision, 0xB1));
  EXPECT_TRUE(bytes_are(out.frozen_prefix_identifier, 0xF2));
}

TEST(BranchStatusWriterTest, FreshWalBranchHasNoPhaseAndZeroDigests) {
  branch::BranchSummary summary;
  summary.engine_profile = values::EngineProfile::WalExclusiveV1;
  BranchStatusV1 out;
  // The fill shows that absent digests are actively zeroed and not just flagged as absent.
  std::memset(&out, 0xAB, sizeof(out));
  ASSERT_THAT(write_branch_status(summary, out), IsOk());
  // The WAL profile is reported as 2, the rollback profile of the previous test as 1.
  EXPECT_EQ(out.engine_profile, 2u);
  EXPECT_EQ(out.rebase_phase, 0u);
  EXPECT_EQ(out.has_base_revision, 0u);
  EXPECT_EQ(out.has_frozen_prefix, 0u);
  EXPECT_TRUE(bytes_are(out.base_revision, 0));
  EXPECT_TRUE(bytes_are(out.frozen_prefix_identifier, 0));
}

TEST(BranchStatusWriterTest, MapsRebasePhasesAndRefusesAnUnknownOne) {
  branch::BranchSummary summary;
  BranchStatusV1 out;
  summary.rebase_phase = "staged";
  ASSERT_THAT(write_branch_status(summary, out), IsOk());
  EXPECT_EQ(out.rebase_phase, 1u);

  // A phase that the mapping does not know is an internal failure, not a caller's mistake, and
  // must not be turned into 0, which stands for no phase.
  summary.rebase_phase = "finished";
  std::memset(&out, 0xAB, sizeof(out));
  EXPECT_THAT(write_branch_status(summary, out),
              FailsWith(ErrorKind::InternalFailure, "branch status has an unknown rebase phase"));
  // The phase is therefore checked before the first field is written, and a caller never sees a
  // half-filled record.
  EXPECT_EQ(out.struct_size, 0xABABABABu);  // untouched
}

TEST(CheckpointWriterTest, ResultCarriesBothFrameCounts) {
  CheckpointResultV1 out;
  // Different counts, 7 and 5, so that swapping the two would be noticed.
  write_checkpoint_result({.log_frames = 7, .checkpointed_frames = 5}, out);
  EXPECT_EQ(out.struct_size, 16u);
  EXPECT_EQ(out.abi_version, 1u);
  EXPECT_EQ(out.log_frames, 7u);
  EXPECT_EQ(out.checkpointed_frames, 5u);
}

TEST(CheckpointWriterTest, StatusWithoutPolicyIsPresentZeroAndAllZero) {
  CheckpointStatusV1 out;
  std::memset(&out, 0xAB, sizeof(out));
  // Having no policy is a normal answer, not an error: the record gets its header, and present
  // stays 0.
  write_checkpoint_status(std::nullopt, out);
  EXPECT_TRUE(is_header_and_zeros(out));
}

TEST(CheckpointWriterTest, StatusFillsEveryField) {
  // Two flags followed by the numbers 101 to 111 in the order of the record's fields.
  const CheckpointPolicyStatus status{true, true, 101, 102, 103, 104, 105,
                                      106,  107,  108, 109, 110, 111};
  CheckpointStatusV1 out;
  write_checkpoint_status(status, out);
  EXPECT_EQ(out.struct_size, 112u);
  EXPECT_EQ(out.present, 1u);
  EXPECT_EQ(out.due, 1u);
  EXPECT_EQ(out.soft_scheduled, 1u);
  EXPECT_EQ(out.reserved, 0u);
  // Gathers the eleven numbers in record order, so the loop can expect 101 + i: soft_limit is 101
  // and reclaimed_byte_count 111.
  const std::uint64_t values[] = {
      out.soft_limit,           out.forced_threshold,     out.wal_bytes,
      out.soft_scheduled_count, out.forced_attempt_count, out.manual_count,
      out.completed_count,      out.failure_count,        out.stale_command_count,
      out.verified_page_count,  out.reclaimed_byte_count};
  for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(values[i], 101 + i) << i;
}

TEST(PrefetchWriterTest, CopiesStateAndValuesInOrder) {
  PrefetchStatusV1 out;
  std::memset(&out, 0xAB, sizeof(out));
  // Without a coordinator status the record is zeroed, present included, so a reader has to look
  // at present before taking state 0 at its word.
  write_prefetch_status(std::nullopt, out);
  EXPECT_TRUE(is_header_and_zeros(out));

  PrefetchCoordinatorStatus status;
  status.state = 8;
  // Consecutive values make a shift by one slot visible: values[3] must arrive as 1003.
  for (std::size_t i = 0; i < status.values.size(); ++i) status.values[i] = 1000 + i;
  write_prefetch_status(status, out);
  EXPECT_EQ(out.present, 1u);
  EXPECT_EQ(out.state, 8u);
  for (std::size_t i = 0; i < kPrefetchStatusValueCount; ++i) EXPECT_EQ(out.values[i], 1000 + i);
}

// ---------------------------------------------------------------------------
// Exchange, collection, key-rotation, sync-operation and DuckDB reports

CollectionReport collection() {
  // The sample used by two writers below: deferred, with a floor before the collection but none
  // after it.
  return CollectionReport{true, filled_digest(0x0B), std::nullopt, 31, 32, 33};
}

TEST(CollectionWriterTest, FillsEveryFieldOrNothing) {
  CollectionReportV1 out;
  std::memset(&out, 0xAB, sizeof(out));
  write_collection_report(std::nullopt, out);
  EXPECT_TRUE(is_header_and_zeros(out));

  // The record is reused after the empty write, so its fields have to be filled from a zeroed
  // state.
  write_collection_report(collection(), out);
  // The report has no such flag. It is 1 because there is a report at all, even one whose
  // collection was deferred.
  EXPECT_EQ(out.collected, 1u);
  EXPECT_EQ(out.deferred, 1u);
  EXPECT_EQ(out.has_floor_before, 1u);
  EXPECT_EQ(out.has_floor_after, 0u);
  EXPECT_TRUE(bytes_are(out.floor_before, 0x0B));
  // An absent floor leaves zeros, and has_floor_after tells it apart from a real digest.
  EXPECT_TRUE(bytes_are(out.floor_after, 0));
  EXPECT_EQ(out.head_epoch, 31u);
  EXPECT_EQ(out.retained_objects, 32u);
  EXPECT_EQ(out.deleted_objects, 33u);
}

TEST(ExchangeStatusWriterTest, CarriesTheLastCollectionInTheCollectionLayout) {
  ExchangeStatusV1 out;
  // With both optionals empty, no maintenance pending and no failures, there is nothing to report
  // beyond the header.
  write_exchange_status({std::nullopt, false, 0, std::nullopt}, out);
  EXPECT_TRUE(is_header_and_zeros(out));

  // The retained count is optional and comes with a flag, so that a count of 0 can be told from an
  // unknown one.
  write_exchange_status({5, true, 6, collection()}, out);
  EXPECT_EQ(out.has_retained_revision_count, 1u);
  EXPECT_EQ(out.maintenance_pending, 1u);
  EXPECT_EQ(out.retained_revision_count, 5u);
  EXPECT_EQ(out.retention_evaluation_failures, 6u);

  // The collection is written twice, once alone and once inside the exchange status, and the two
  // copies are compared byte by byte. Without its 8-byte header the report has 112 - 8 = 104
  // bytes, which is also what follows offset 32 in the 136-byte status. A field added to one
  // layout must be added to the other.
  CollectionReportV1 report;
  write_collection_report(collection(), report);
  // Offsets 32..135 of the status are the report's 8..111.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const std::uint8_t*>(&out) + 32,
                        reinterpret_cast<const std::uint8_t*>(&report) + 8, 104),
            0);
}

TEST(BucketCounterWriterTest, CopiesTheSixteenCounters) {
  storage::BucketCounterSnapshot counters;
  for (std::size_t i = 0; i < counters.values.size(); ++i) counters.values[i] = 50 + i;
  BucketCounterSnapshotV1 out;
  write_bucket_counters(counters, out);
  // The size leaves room for exactly sixteen counters of 8 bytes after the header: 8 + 16 * 8 =
  // 136.
  EXPECT_EQ(out.struct_size, 136u);
  EXPECT_EQ(out.abi_version, 1u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out.counters[i], 50 + i);
}

TEST(KeyRotationReportWriterTest, FillsEveryField) {
  KeyRotationReportV1 out;
  // Four digests with fills 1 to 4, since the two revisions and the two key IDs are the values
  // most easily crossed.
  write_key_rotation_report({true, 42, filled_digest(1), filled_digest(2), filled_digest(3), filled_digest(4)},
                            out);
  EXPECT_EQ(out.struct_size, 152u);
  EXPECT_EQ(out.has_source_key_id, 1u);
  EXPECT_EQ(out.published, 1u);
  EXPECT_EQ(out.piece_count, 42u);
  EXPECT_TRUE(bytes_are(out.source_revision, 1));
  EXPECT_TRUE(bytes_are(out.target_revision, 2));
  EXPECT_TRUE(bytes_are(out.source_key_id, 3));
  EXPECT_TRUE(bytes_are(out.target_key_id, 4));

  // Reuses the record, which still holds the source key ID filled with 3. With no source key, the
  // writer must clear those bytes as well as the flag.
  write_key_rotation_report({false, 0, filled_digest(1), filled_digest(2), std::nullopt, filled_digest(4)},
                            out);
  EXPECT_EQ(out.has_source_key_id, 0u);
  EXPECT_EQ(out.published, 0u);
  EXPECT_TRUE(bytes_are(out.source_key_id, 0));
}

TEST(SyncOperationWriterTest, MarksThePreparedSyncTokenAsPresent) {
  SyncOperationStatusV1 out;
  // The flag has no source field of its own: it is set because the prepared-sync token, 77, is not
  // 0.
  write_sync_operation_status({2, 77, 78}, out);
  EXPECT_EQ(out.struct_size, 32u);
  EXPECT_EQ(out.state, 2u);
  EXPECT_EQ(out.has_prepared_sync, 1u);
  EXPECT_EQ(out.prepared_sync_token, 77u);
  EXPECT_EQ(out.sync_outcome_token, 78u);

  // Token 0 stands for no prepared sync, so the flag is cleared.
  write_sync_operation_status({1, 0, 0}, out);
  EXPECT_EQ(out.has_prepared_sync, 0u);
}

TEST(DuckDbMetricsWriterTest, FillsEveryMetricInOrder) {
  DuckDbQueryMetricsV1 out;
  // Values 1 to 6 in field order, so each metric is checked against its position.
  write_duckdb_query_metrics({1, 2, 3, 4, 5, 6}, out);
  EXPECT_EQ(out.struct_size, 64u);
  EXPECT_EQ(out.reserved, 0u);
  EXPECT_EQ(out.scans, 1u);
  EXPECT_EQ(out.partitions, 2u);
  EXPECT_EQ(out.readers_used, 3u);
  EXPECT_EQ(out.batches_fetched, 4u);
  EXPECT_EQ(out.rows_fetched, 5u);
  EXPECT_EQ(out.peak_concurrent_callbacks, 6u);
}

// ---------------------------------------------------------------------------
// Automatic-sync status

// A registrar that hands out fake tokens, fails the registration numbered
// `fail_at` (1-based) and records what it was asked to give back.
class FakeRegistrar final : public BufferRegistrar {
 public:
  // The default of 0 makes no registration fail, since the counter has already reached 1 at the
  // first comparison.
  explicit FakeRegistrar(int fail_at = 0) : fail_at_(fail_at) {}

  // Counts the call before deciding its result, so refused and empty registrations are counted
  // too. Tokens come from that count: the first call gives 101, the second 102.
  base::Result<RuntimeBuffer> register_bytes(base::Bytes bytes) override {
    ++calls;
    if (calls == fail_at_) {
      return base::fail(ErrorKind::InternalFailure, "buffer registry lock is poisoned");
    }
    // An empty buffer gets token 0 and a null pointer and is not kept, so it never needs
    // releasing.
    if (bytes.empty()) return RuntimeBuffer{0, nullptr, 0};
    // Stored before its address is taken: the returned buffer points into kept, because the
    // argument is gone once the call returns.
    kept.push_back(std::move(bytes));
    return RuntimeBuffer{100 + static_cast<std::uint64_t>(calls), kept.back().data(),
                         kept.back().size()};
  }
  // Only records the tokens. The bytes stay in kept, so a test can look at both afterwards.
  void release(std::span<const std::uint64_t> tokens) override {
    released.insert(released.end(), tokens.begin(), tokens.end());
  }

  int calls = 0;
  std::vector<base::Bytes> kept;
  // Tokens in the order they were given back, which the rollback test compares exactly.
  std::vector<std::uint64_t> released;

 private:
  int fail_at_;
};

// A snapshot with all optional parts present: a scheduled step, an error, a conflict revision and
// a reason. Its two texts each need a buffer when written, which the rollback test relies on.
AutoSyncSnapshot conflict_snapshot() {
  AutoSyncSnapshot snapshot;
  snapshot.next_step_scheduled = true;
  snapshot.next_delay_ms = 900;
  snapshot.last_error_message = "remote head moved";
  // Sixty-four hexadecimal digits, which the writer decodes into 32 bytes of 0xCC.
  snapshot.conflict_revision = std::string(64, 'c');
  snapshot.conflict_reason = "remote advanced while local changes were pending";
  // Odd-looking numbers on purpose: no two are alike, so exchanged intervals would show up in the
  // record.
  snapshot.policy = SyncPolicy{SyncMode::Automatic, 31, 201, 1001, 251, 30001};
  snapshot.counters = AutoSyncCounters{1, 2, 3, 4, 5, 6, 7};
  snapshot.consecutive_failures = 3;
  snapshot.state = AutoSyncStateKind::Conflict;
  snapshot.last_error_kind = ErrorKind::Conflict;
  return snapshot;
}

TEST(AutoSyncStatusWriterTest, FillsEveryFieldOfAConflictStatus) {
  AutoSyncOutcomeSummary summary;
  summary.outcome = AutoSyncOutcomeCode::Conflict;
  summary.attempt_revision = filled_digest(0xA7);

  AutoSyncStatusV1 out;
  std::memset(&out, 0xAB, sizeof(out));
  // No registrar is passed, so the buffers come from the default one and have to be released at
  // the end of the test.
  ASSERT_THAT(write_auto_sync_status(conflict_snapshot(), summary, out), IsOk());
  EXPECT_EQ(out.struct_size, 304u);
  EXPECT_EQ(out.abi_version, 1u);
  EXPECT_EQ(out.mode, 1u);   // automatic
  EXPECT_EQ(out.state, 7u);  // Conflict
  EXPECT_EQ(out.next_step_scheduled, 1u);
  EXPECT_EQ(out.has_conflict_revision, 1u);
  EXPECT_EQ(out.consecutive_failures, 3u);
  EXPECT_EQ(out.reserved0, 0u);
  // The delay is reported because a step is scheduled; without one it would be 0.
  EXPECT_EQ(out.next_delay_ms, 900u);
  EXPECT_EQ(out.outbound_debounce_ms, 31u);
  EXPECT_EQ(out.active_pull_interval_ms, 201u);
  EXPECT_EQ(out.idle_pull_interval_ms, 1001u);
  EXPECT_EQ(out.initial_retry_interval_ms, 251u);
  EXPECT_EQ(out.maximum_retry_interval_ms, 30001u);
  EXPECT_EQ(out.steps_started, 1u);
  EXPECT_EQ(out.published_steps, 2u);
  EXPECT_EQ(out.pulled_steps, 3u);
  EXPECT_EQ(out.unchanged_steps, 4u);
  EXPECT_EQ(out.conflicts, 5u);
  EXPECT_EQ(out.retryable_failures, 6u);
  EXPECT_EQ(out.fatal_failures, 7u);
  // The error kind is translated to an ABI code: Conflict becomes 6. This is a different numbering
  // from last_outcome below, where a conflict is 4.
  EXPECT_EQ(out.last_error_code, 6u);
  EXPECT_EQ(out.reserved1, 0u);
  // The revision changes form on the way: text in the snapshot, raw bytes in the record.
  EXPECT_TRUE(bytes_are(out.conflict_revision, 0xCC));
  EXPECT_EQ(buffer_text(out.last_error_message), "remote head moved");
  EXPECT_NE(out.last_error_message.token, 0u);
  EXPECT_EQ(buffer_text(out.conflict_reason), "remote advanced while local changes were pending");
  EXPECT_NE(out.conflict_reason.token, 0u);
  EXPECT_EQ(out.last_outcome, 4u);
  EXPECT_EQ(out.has_attempt_revision, 1u);
  EXPECT_TRUE(bytes_are(out.attempt_revision, 0xA7));
  EXPECT_EQ(out.pulled_count, 0u);
  EXPECT_EQ(out.quarantined_count, 0u);
  // Only a pull has details, so after a conflict this buffer is empty and needs no release.
  EXPECT_EQ(out.pull_details.token, 0u);
  EXPECT_EQ(out.pull_details.data, nullptr);
  EXPECT_EQ(out.pull_details.length, 0u);
  // The caller owns each nonzero token. The text has to be read before this point, because the
  // release ends the buffer's life.
  release_buffer(out.last_error_message);
  release_buffer(out.conflict_reason);
}

TEST(AutoSyncStatusWriterTest, BeforeAnyStepEverythingIsZeroButTheHeaderModeAndState) {
  AutoSyncSnapshot snapshot;  // never stepped
  // Only the mode is set. The state keeps its default, which the record reports as Manual.
  snapshot.policy.mode = SyncMode::Manual;
  // A leftover delay means nothing when no step is scheduled, so the writer must not pass it on.
  snapshot.next_delay_ms = 55;  // not scheduled: reported as 0
  AutoSyncStatusV1 out;
  ASSERT_THAT(write_auto_sync_status(snapshot, AutoSyncOutcomeSummary{}, out), IsOk());
  EXPECT_EQ(out.mode, 2u);   // manual
  EXPECT_EQ(out.state, 1u);  // Manual
  // Becomes 0 although the snapshot says 55.
  EXPECT_EQ(out.next_delay_ms, 0u);
  EXPECT_EQ(out.last_error_code, 0u);
  EXPECT_EQ(out.last_outcome, 0u);
  EXPECT_EQ(out.pulled_count, 0u);
  EXPECT_EQ(out.quarantined_count, 0u);
  EXPECT_EQ(out.has_conflict_revision, 0u);
  EXPECT_EQ(out.last_error_message.token, 0u);
  EXPECT_EQ(out.conflict_reason.token, 0u);
  EXPECT_EQ(out.pull_details.token, 0u);
  EXPECT_EQ(out.pull_details.length, 0u);
}

TEST(AutoSyncStatusWriterTest, ReportsEachStateAsItsValuePlusOne) {
  // Listed in the order of the reported codes, since the last check in the loop depends on the
  // position.
  const AutoSyncStateKind states[] = {
      AutoSyncStateKind::Manual,        AutoSyncStateKind::Unbound, AutoSyncStateKind::Scheduled,
      AutoSyncStateKind::Synchronizing, AutoSyncStateKind::Idle,    AutoSyncStateKind::Backoff,
      AutoSyncStateKind::Conflict,      AutoSyncStateKind::Failed,  AutoSyncStateKind::Closed};
  const std::uint32_t expected[] = {
      QUORVEL_AUTO_SYNC_MANUAL_V1,    QUORVEL_AUTO_SYNC_UNBOUND_V1,
      QUORVEL_AUTO_SYNC_SCHEDULED_V1, QUORVEL_AUTO_SYNC_SYNCHRONIZING_V1,
      QUORVEL_AUTO_SYNC_IDLE_V1,      QUORVEL_AUTO_SYNC_BACKOFF_V1,
      QUORVEL_AUTO_SYNC_CONFLICT_V1,  QUORVEL_AUTO_SYNC_FAILED_V1,
      QUORVEL_AUTO_SYNC_CLOSED_V1};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    AutoSyncSnapshot snapshot;
    snapshot.state = states[i];
    AutoSyncStatusV1 out;
    ASSERT_THAT(write_auto_sync_status(snapshot, AutoSyncOutcomeSummary{}, out), IsOk());
    EXPECT_EQ(out.state, expected[i]);
    // Ties the constants to plain numbers as well: Manual is 1 and Closed, the ninth, is 9.
    // Comparing with the constants alone would let them be renumbered unnoticed.
    EXPECT_EQ(out.state, i + 1);
  }
}

TEST(AutoSyncStatusWriterTest, ReplayMismatchReportsTheContractViolationCode) {
  AutoSyncSnapshot snapshot;
  snapshot.last_error_kind = ErrorKind::ReplayMismatch;
  AutoSyncStatusV1 out;
  ASSERT_THAT(write_auto_sync_status(snapshot, AutoSyncOutcomeSummary{}, out), IsOk());
  // Callers see 18 for this kind, which by the test's name is the code of a contract violation, so
  // the code alone does not reveal a replay mismatch.
  EXPECT_EQ(out.last_error_code, 18u);
}

TEST(AutoSyncStatusWriterTest, APullCarriesItsDetails) {
  AutoSyncOutcomeSummary summary;
  summary.outcome = AutoSyncOutcomeCode::Pulled;
  // IDs of different lengths, 4 and 5 bytes, so that a wrong length prefix is noticed.
  summary.pulled = {"tx-a", "tx-bc"};
  summary.quarantined = {"q"};
  AutoSyncStatusV1 out;
  ASSERT_THAT(write_auto_sync_status(AutoSyncSnapshot{}, summary, out), IsOk());
  EXPECT_EQ(out.last_outcome, 3u);
  EXPECT_EQ(out.pulled_count, 2u);
  EXPECT_EQ(out.quarantined_count, 1u);
  // The layout is a four-byte tag, then two lists, pulled before quarantined. Each list is a count
  // followed by its entries, and each entry is a length followed by its bytes; counts and lengths
  // take 8 bytes, most significant first. Here that makes 4 + 8 + (8 + 4) + (8 + 5) + 8 + (8 + 1)
  // = 54 bytes. The explicit size of 8 is needed because the strings start with zero bytes.
  const std::string expected =
      std::string("TRA1") + std::string("\0\0\0\0\0\0\0\2", 8) +
      std::string("\0\0\0\0\0\0\0\4", 8) + "tx-a" + std::string("\0\0\0\0\0\0\0\5", 8) + "tx-bc" +
      std::string("\0\0\0\0\0\0\0\1", 8) + std::string("\0\0\0\0\0\0\0\1", 8) + "q";
  EXPECT_EQ(buffer_text(out.pull_details), expected);
  release_buffer(out.pull_details);
}

TEST(AutoSyncStatusWriterTest, APullWithEmptyListsStillCarriesTwentyBytes) {
  AutoSyncOutcomeSummary summary;
  summary.outcome = AutoSyncOutcomeCode::Pulled;
  AutoSyncStatusV1 out;
  ASSERT_THAT(write_auto_sync_status(AutoSyncSnapshot{}, summary, out), IsOk());
  // The tag and two counts of zero: 4 + 8 + 8 = 20 bytes. Since these are not empty, a buffer is
  // registered, and a reader can parse the details of a pull without a special case.
  EXPECT_EQ(buffer_text(out.pull_details), std::string("TRA1") + std::string(16, '\0'));
  EXPECT_NE(out.pull_details.token, 0u);
  release_buffer(out.pull_details);
}

TEST(AutoSyncStatusWriterTest, OtherOutcomesCarryTheirListCountsButNoDetails) {
  AutoSyncOutcomeSummary summary;
  summary.outcome = AutoSyncOutcomeCode::Published;
  // A step may have pulled something before it published, so the count is reported although the
  // details are not.
  summary.pulled = {"tx-1"};
  FakeRegistrar registrar;
  AutoSyncStatusV1 out;
  ASSERT_THAT(write_auto_sync_status(AutoSyncSnapshot{}, summary, out, registrar), IsOk());
  EXPECT_EQ(out.pulled_count, 1u);
  EXPECT_EQ(out.pull_details.token, 0u);
  // Nothing was kept, so the details were left out and not merely hidden behind a zero token.
  EXPECT_TRUE(registrar.kept.empty());
}

// The revision is checked before any buffer is registered, so this failure has nothing to give
// back.
TEST(AutoSyncStatusWriterTest, RefusesAConflictRevisionThatIsNotALowercaseDigest) {
  const std::string bad_revisions[] = {std::string(64, 'C'), std::string(63, 'c'),
                                       std::string(65, 'c'), ""};
  for (const std::string& revision : bad_revisions) {
    SCOPED_TRACE(revision);
    // Starts from a snapshot with both texts set, so that a writer working in the wrong order
    // would register something before it fails.
    AutoSyncSnapshot snapshot = conflict_snapshot();
    snapshot.conflict_revision = revision;
    FakeRegistrar registrar;
    AutoSyncStatusV1 out;
    // The fill lets the last check prove that the record was left alone.
    std::memset(&out, 0xAB, sizeof(out));
    EXPECT_THAT(write_auto_sync_status(snapshot, AutoSyncOutcomeSummary{}, out, registrar),
                FailsWith(ErrorKind::ContractViolation,
                          "digest: digest must be a lowercase SHA-256 digest"));
    EXPECT_EQ(registrar.calls, 0);  // nothing registered
    EXPECT_EQ(out.struct_size, 0xABABABABu);
  }
}

// A failed registration gives back every buffer registered before it, so the
// failed call hands out no token.
TEST(AutoSyncStatusWriterTest, AFailedRegistrationGivesBackTheEarlierBuffers) {
  struct Case {
    int fail_at;
    std::vector<std::uint64_t> released;
  };
  // The write below needs three buffers. If the first fails nothing is given back, if the second
  // fails token 101 is, and if the third fails 101 and 102 are, in the order they were registered.
  const Case cases[] = {{1, {}}, {2, {101}}, {3, {101, 102}}};
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.fail_at);
    AutoSyncOutcomeSummary summary;
    // Pairs a pull with a conflict snapshot only to reach three registrations: two texts and the
    // pull details.
    summary.outcome = AutoSyncOutcomeCode::Pulled;
    FakeRegistrar registrar(test_case.fail_at);
    AutoSyncStatusV1 out;
    std::memset(&out, 0xAB, sizeof(out));
    EXPECT_THAT(write_auto_sync_status(conflict_snapshot(), summary, out, registrar),
                FailsWith(ErrorKind::InternalFailure, "buffer registry lock is poisoned"));
    EXPECT_EQ(registrar.released, test_case.released);
    // The record is filled only after all registrations have succeeded, so it never shows a token
    // that has already been given back.
    EXPECT_EQ(out.struct_size, 0xABABABABu);
  }
}

TEST(AutoSyncStatusWriterTest, EmptyTextsDrawNoToken) {
  AutoSyncSnapshot snapshot;
  snapshot.last_error_message = "";
  snapshot.conflict_reason = "";
  AutoSyncStatusV1 out;
  // An empty text gives token 0 and a null pointer, so a reader need not release anything for it.
  ASSERT_THAT(write_auto_sync_status(snapshot, AutoSyncOutcomeSummary{}, out), IsOk());
  EXPECT_EQ(out.last_error_message.token, 0u);
  EXPECT_EQ(out.last_error_message.data, nullptr);
  EXPECT_EQ(out.conflict_reason.token, 0u);
}

TEST(AutoSyncSummaryTest, MapsEveryOutcomeToItsCode) {
  struct Case {
    AutoSyncStepOutcome outcome;
    AutoSyncOutcomeCode code;
  };
  // Seven outcomes map to six codes: retryable and fatal failures both become Failed. The summary
  // alone cannot tell them apart.
  const Case cases[] = {
      {AutoSyncPublished{}, AutoSyncOutcomeCode::Published},
      {AutoSyncPulled{}, AutoSyncOutcomeCode::Pulled},
      {AutoSyncUnchanged{}, AutoSyncOutcomeCode::Unchanged},
      {AutoSyncDeferred{}, AutoSyncOutcomeCode::Deferred},
      {AutoSyncRetryableFailure{ErrorKind::Unavailable, "x"}, AutoSyncOutcomeCode::Failed},
      {AutoSyncConflict{"r", "c"}, AutoSyncOutcomeCode::Conflict},
      {AutoSyncFatalFailure{ErrorKind::Integrity, "x"}, AutoSyncOutcomeCode::Failed},
  };
  for (const Case& test_case : cases) {
    // The same lists and revision go with each outcome, including those that are not pulls, to
    // show that the summary keeps them regardless. The status writer takes its counts from here.
    AutoSyncStepReport report{{"p1", "p2"}, {"q1"}, test_case.outcome, filled_digest(9)};
    const AutoSyncOutcomeSummary summary = auto_sync_error_summary(report);
    EXPECT_EQ(summary.outcome, test_case.code);
    EXPECT_EQ(summary.pulled, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(summary.quarantined, (std::vector<std::string>{"q1"}));
    EXPECT_EQ(summary.attempt_revision, filled_digest(9));
  }
}

TEST(AutoSyncClassifyTest, SortsErrorsIntoRetryableDeferredAndFatal) {
  enum class Expect { Retryable, Deferred, Fatal };
  // This text is deferred for two error kinds, so it is named once and reused with small changes.
  const std::string active = "session handle has an active local operation";
  struct Case {
    ErrorKind kind;
    std::string message;
    Expect expect;
  };
  // The decision uses the kind and, for some kinds, the message. The active-operation and
  // out-of-memory texts must match in full: one added character makes the error fatal. The
  // autocommit text is deferred only as a contract violation, and is fatal when it comes as a
  // SQLite error. Rewording such a message at its source would therefore change how the loop
  // reacts.
  const Case cases[] = {
      {ErrorKind::StorageUnavailable, "local owner is closed", Expect::Retryable},
      {ErrorKind::Unavailable, "bucket unavailable", Expect::Retryable},
      {ErrorKind::SyncDeferred, "later", Expect::Retryable},
      {ErrorKind::ContractViolation, "local synchronization requires SQLite autocommit mode",
       Expect::Deferred},
      {ErrorKind::ContractViolation, "sync requires a terminal transaction bracket here",
       Expect::Deferred},
      {ErrorKind::ContractViolation, active, Expect::Deferred},
      {ErrorKind::ContractViolation, active + ".", Expect::Fatal},
      {ErrorKind::ContractViolation, "something else", Expect::Fatal},
      {ErrorKind::Sqlite, active, Expect::Deferred},
      {ErrorKind::Sqlite, active + "!", Expect::Fatal},
      {ErrorKind::Sqlite, "local synchronization requires SQLite autocommit mode", Expect::Fatal},
      {ErrorKind::StorageFull, "disk full", Expect::Fatal},
      // A call of the step that ran out of memory: the next step tries again.
      {ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage), Expect::Retryable},
      {ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage) + ".", Expect::Fatal},
      {ErrorKind::InternalFailure, "automatic synchronization panicked", Expect::Fatal},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.message);
    // SQLite errors carry their codes as detail, which the outcome drops.
    const AutoSyncStepOutcome outcome = classify_auto_sync_error(
        test_case.kind == ErrorKind::Sqlite ? base::sqlite_error(test_case.message, 5, 5)
                                            : base::make_error(test_case.kind, test_case.message));
    // Retryable and fatal outcomes must keep the kind and message of the error. A deferred outcome
    // is checked by its type alone.
    switch (test_case.expect) {
      case Expect::Retryable: {
        ASSERT_TRUE(std::holds_alternative<AutoSyncRetryableFailure>(outcome));
        const auto& failure = std::get<AutoSyncRetryableFailure>(outcome);
        EXPECT_EQ(failure.kind, test_case.kind);
        EXPECT_EQ(failure.message, test_case.message);
        break;
      }
      case Expect::Deferred:
        EXPECT_TRUE(std::holds_alternative<AutoSyncDeferred>(outcome));
        break;
      case Expect::Fatal: {
        ASSERT_TRUE(std::holds_alternative<AutoSyncFatalFailure>(outcome));
        const auto& failure = std::get<AutoSyncFatalFailure>(outcome);
        EXPECT_EQ(failure.kind, test_case.kind);
        EXPECT_EQ(failure.message, test_case.message);
        break;
      }
    }
  }
}

TEST(AutoSyncClassifyTest, RemoteAdvancedIsAConflictAtTheRemoteRevision) {
  const values::Digest remote = filled_digest(0x5E);
  // Returns a whole report rather than just an outcome, so it can be summarized like the report of
  // a finished step.
  const AutoSyncStepReport report = remote_advanced_error(remote);
  EXPECT_TRUE(report.pulled.empty());
  EXPECT_TRUE(report.quarantined.empty());
  ASSERT_TRUE(std::holds_alternative<AutoSyncConflict>(report.outcome));
  const auto& conflict = std::get<AutoSyncConflict>(report.outcome);
  EXPECT_EQ(conflict.reason, "remote advanced while local changes were pending");
  // The remote revision appears twice in the report: as text in the conflict and as a digest in
  // attempt_revision. Both must name the same revision.
  EXPECT_EQ(conflict.conflict_revision, remote.str());
  EXPECT_EQ(report.attempt_revision, remote);
}

TEST(AutoSyncSnapshotTest, StateSnapshotCopiesUnderTheLockAndRefusesAPoisonedOne) {
  // The name given to the mutex becomes the start of its poison error, as the expected message
  // below shows.
  base::PoisonableMutex lock("automatic-sync state");
  AutoSyncSnapshot state = conflict_snapshot();
  // The state is handed over as a callback so that it is read only after the lock has been taken.
  QV_ASSERT_OK_AND_ASSIGN(AutoSyncSnapshot copy,
                          snapshot_auto_sync_state(lock, [&] { return state; }));
  EXPECT_EQ(copy.conflict_reason, state.conflict_reason);
  EXPECT_EQ(copy.counters.fatal_failures, 7u);

  // Stands in for a holder that failed while changing the state, which may then be inconsistent.
  lock.mark_poisoned();
  // Set by the callback, to prove that a poisoned lock stops the copy from being made and not just
  // from being returned.
  bool copied = false;
  EXPECT_THAT(snapshot_auto_sync_state(lock,
                                       [&] {
                                         copied = true;
                                         return state;
                                       }),
              FailsWith(ErrorKind::InternalFailure, "automatic-sync state lock is poisoned"));
  EXPECT_FALSE(copied);
}

TEST(AutoSyncSnapshotTest, OutcomeSlotStartsEmptyKeepsTheLastSummaryAndReportsPoison) {
  AutoSyncOutcomeSlot slot;
  QV_ASSERT_OK_AND_ASSIGN(AutoSyncOutcomeSummary fresh, slot.snapshot());
  // None is distinct from each step outcome, so a reader can tell that no step has finished yet.
  EXPECT_EQ(fresh.outcome, AutoSyncOutcomeCode::None);
  EXPECT_TRUE(fresh.pulled.empty());
  EXPECT_TRUE(fresh.quarantined.empty());
  EXPECT_FALSE(fresh.attempt_revision.has_value());

  AutoSyncStepReport report{{"p"}, {}, AutoSyncPulled{}, filled_digest(1)};
  // Replaces the whole summary, so nothing from an earlier step can remain beside the new outcome.
  ASSERT_THAT(slot.replace(auto_sync_error_summary(report)), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(AutoSyncOutcomeSummary last, slot.snapshot());
  EXPECT_EQ(last.outcome, AutoSyncOutcomeCode::Pulled);
  EXPECT_EQ(last.pulled, std::vector<std::string>{"p"});

  // Reading a poisoned slot is an error, although the summary stored above was complete; the
  // caller gets no old value in its place.
  slot.mutex().mark_poisoned();
  EXPECT_THAT(slot.snapshot(),
              FailsWith(ErrorKind::InternalFailure, "automatic-sync outcome lock is poisoned"));
}

}  // namespace
}  // namespace quorvel::runtime_abi
