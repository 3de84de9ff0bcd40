// The exchange exports driven with real sessions: the shell's output checks and
// their order, a fresh exchange's records, retention through the exports (pending
// after the third publication, collected before the fourth), execute's outcomes
// (an already published prefix again, null upload options, a lost publication
// recorded as the session's conflict, another remote identity), what status and
// execute cost in bucket calls, and storage callbacks on worker threads calling
// back into their exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange_abi/exchange_abi_test_support.h"
#include "exchange_abi/reentry_probe.h"
#include "runtime_abi/session_engine.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/temp_dir.h"
#include "values/bucket_keys.h"
#include "values/bucket_records.h"

namespace quorvel::exchange_abi::test {
namespace {

using session::test::apply_sync;
using session::test::close_session;
using session::test::execute_ok;
using session::test::kRollbackProfile;
using session::test::kWalProfile;
using session::test::open_session;
using session::test::prepare_sync;
using session::test::raw_digest;
using session::test::release_outcome;
using session::test::release_prepared;
using session::test::release_session;

// Index into the counters array of the slot that the tests compare to see whether anything was
// uploaded.
constexpr std::size_t kPutSlot = 1;

// One local session, and sessions opened on demand, publishing into one exchange.
class ExchangeExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = open_session(session_dir_.path(), kRollbackProfile); }
  // Sessions are closed before the exchange they published into, and the temporary directories,
  // being members, are still there at this point. An exchange_ of 0 means this fixture opened
  // none, as in the host-bucket test, which closes its own.
  void TearDown() override {
    for (std::uint64_t session : sessions_) {
      EXPECT_THAT(close_session(session), Succeeds());
      EXPECT_THAT(release_session(session), Succeeds());
    }
    EXPECT_THAT(close_session(session_), Succeeds());
    EXPECT_THAT(release_session(session_), Succeeds());
    if (exchange_ != 0) close_and_release(exchange_);
  }

  // ASSERT leaves just this helper: after a failed open the test goes on with exchange_ at 0, and
  // TearDown then skips the close.
  void open_exchange(const ExchangeOptionsV1& options = default_options()) {
    const OpenOutcome opened = open_filesystem(root(), options);
    ASSERT_THAT(opened.call, Succeeds());
    exchange_ = opened.handle;
  }
  std::string root() const { return bucket_dir_.path() + "/bucket"; }

  // Each extra session gets a directory of its own and so shares no local state with the default
  // one. TearDown closes and releases it; callers must not.
  std::uint64_t another_session(std::uint32_t profile) {
    dirs_.push_back(std::make_unique<quorvel::testing::TempDir>());
    sessions_.push_back(open_session(dirs_.back()->path(), profile));
    return sessions_.back();
  }

  // One more local commit of `session`, prepared for the exchange.
  std::uint64_t prepare(std::uint64_t session) {
    // Creating the table does nothing after a session's first call, so it is the insert that gives
    // each call something new to publish. rows_ is shared by all sessions, so no two rows carry
    // the same text.
    execute_ok(session, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)");
    execute_ok(session, "INSERT INTO t (v) VALUES ('row " + std::to_string(++rows_) + "')");
    const auto prepared = prepare_sync(session);
    EXPECT_THAT(prepared.call, Succeeds());
    EXPECT_NE(prepared.token, 0u);
    return prepared.token;
  }

  // Prepares, executes and applies one publication of the default session; returns
  // the published revision.
  values::Digest publish() {
    // The order matters: execute needs the prepared token and apply needs the outcome token, so
    // both are released at the end. The revision is read from the outcome record, which stays
    // valid after its token is gone.
    const std::uint64_t token = prepare(session_);
    const ExecuteOutcome executed = execute(exchange_, token);
    EXPECT_THAT(executed.call, Succeeds());
    EXPECT_EQ(executed.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
    const auto applied = apply_sync(session_, executed.outcome.outcome_token);
    EXPECT_THAT(applied.call, Succeeds());
    release_outcome(executed.outcome.outcome_token);
    release_prepared(token);
    return raw_digest(executed.outcome.published_revision);
  }

  // A second adapter over the bucket directory, for looking at the bucket directly.
  std::shared_ptr<storage::BucketStorageAdapter> inspector() {
    // Opens a new adapter on each call, so these reads do not pass through the exchange handle
    // under test.
    auto opened = storage::filesystem_bucket_open(root());
    EXPECT_TRUE(opened.has_value());
    return std::shared_ptr<storage::BucketStorageAdapter>(std::move(*opened));
  }
  // Reads and decodes the head anew each time, so two calls around a publication give different
  // values.
  values::Head head() {
    auto bytes = inspector()->head_get();
    EXPECT_TRUE(bytes.has_value());
    return *values::decode_head(*bytes);
  }
  std::vector<std::string> keys_under(std::string_view prefix) {
    auto listed = inspector()->list(*values::parse_bucket_key_prefix(prefix));
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> keys;
    for (const auto& key : *listed) keys.push_back(key.str());
    return keys;
  }

  quorvel::testing::TempDir session_dir_;
  quorvel::testing::TempDir bucket_dir_;
  std::uint64_t session_ = 0;
  std::uint64_t exchange_ = 0;
  // Directories of the extra sessions, added in step with sessions_ and kept until the fixture is
  // destroyed, after TearDown has closed those sessions.
  std::vector<std::unique_ptr<quorvel::testing::TempDir>> dirs_;
  std::vector<std::uint64_t> sessions_;
  int rows_ = 0;
};

// Each call below carries several faults at once, and the message shows which one is checked
// first. That is how the order is proved, not merely the presence of each check.
TEST_F(ExchangeExportsTest, OutputsAreCheckedBeforeInputsAndInputsBeforeTheHandle) {
  open_exchange();
  const std::uint64_t token = prepare(session_);
  UploadOptionsV1 bad_uploads;
  quorvel_runtime_upload_options_init_v1(&bad_uploads);
  // Init makes the record valid first, so the structure size is its single fault.
  bad_uploads.struct_size = 1;

  // A record export: null output, wrong size (record untouched), then the handle
  // (record reset), each with every later argument wrong as well.
  struct RecordCase {
    // Every call in the table passes handle 0, and where there are other inputs they are wrong
    // too: token 0, bad upload options, or keep_last 0 with recover_abandoned 7. An output check
    // that came too late would therefore give another message.
    const char* name;
    std::size_t size;
    std::function<CallOutcome(void* out, std::uint32_t size)> call;
    const char* null_message;
    const char* size_message;
  };
  const RecordCase cases[] = {
      {"status", sizeof(ExchangeStatusV1),
       [](void* out, std::uint32_t size) {
         return call_export([&](ErrorV1* e) {
           return quorvel_runtime_exchange_status_v1(0, static_cast<ExchangeStatusV1*>(out), size, e);
         });
       },
       "exchange status output is null", "exchange status output has the wrong structure size"},
      {"counters", sizeof(BucketCounterSnapshotV1),
       [](void* out, std::uint32_t size) {
         return call_export([&](ErrorV1* e) {
           return quorvel_runtime_exchange_bucket_counters_v1(0, static_cast<BucketCounterSnapshotV1*>(out), size, e);
         });
       },
       "bucket counter output is null", "bucket counter output has the wrong structure size"},
      {"execute", sizeof(SyncOutcomeV1),
       [](void* out, std::uint32_t size) {
         return call_export([&](ErrorV1* e) {
           return quorvel_runtime_exchange_execute_v1(0, 0, static_cast<SyncOutcomeV1*>(out), size, e);
         });
       },
       "sync-outcome output is null", "sync-outcome output has the wrong structure size"},
      {"execute with uploads", sizeof(SyncOutcomeV1),
       [&](void* out, std::uint32_t size) {
         return call_export([&](ErrorV1* e) {
           return quorvel_runtime_exchange_execute_with_uploads_v1(0, 0, &bad_uploads,
                                                                   static_cast<SyncOutcomeV1*>(out), size, e);
         });
       },
       "sync-outcome output is null", "sync-outcome output has the wrong structure size"},
      {"collect", sizeof(CollectionReportV1),
       [](void* out, std::uint32_t size) {
         return call_export([&](ErrorV1* e) {
           return quorvel_runtime_exchange_collect_v1(0, 0, 7, static_cast<CollectionReportV1*>(out), size, e);
         });
       },
       "collection report output is null", "collection report output has the wrong structure size"},
      {"maintain report", sizeof(CollectionReportV1),
       [](void* out, std::uint32_t size) {
         return call_export([&](ErrorV1* e) {
           return quorvel_runtime_exchange_maintain_report_v1(0, static_cast<CollectionReportV1*>(out), size, e);
         });
       },
       "collection report output is null", "collection report output has the wrong structure size"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is right here, so the null pointer is the one fault in the output arguments.
    EXPECT_THAT(c.call(nullptr, static_cast<std::uint32_t>(c.size)), FailsWithCode(kContractViolation, c.null_message));
    // The buffer is eight bytes longer than the record and the size passed is one short. For a
    // 136-byte status record that means 144 bytes filled with 0xAB and a size of 135. All 144 must
    // keep the pattern, which shows that a wrong size stops the export before it resets the record
    // or writes past it.
    std::vector<std::uint8_t> record(c.size + 8, 0xAB);
    EXPECT_THAT(c.call(record.data(), static_cast<std::uint32_t>(c.size - 1)),
                FailsWithCode(kContractViolation, c.size_message));
    EXPECT_EQ(std::count(record.begin(), record.end(), 0xAB), static_cast<std::ptrdiff_t>(record.size()));
  }

  // After the outputs, the inputs in their order, then the handle; the record keeps
  // its reset state.
  struct InputCase {
    // Every call receives both records and uses one of them, which lets execute and collect cases
    // share a table.
    const char* name;
    std::function<CallOutcome(SyncOutcomeV1&, CollectionReportV1&)> call;
    const char* message;
  };
  // Each row repairs the fault that the row before it reported, and the next fault surfaces. For
  // collect, (0, 0, 7) stops at keep_last, (0, 1, 7) at recover_abandoned, and (0, 1, 1) at the
  // handle. For execute, bad upload options come first, then token zero, an unknown token, and
  // with a real token the handle.
  const InputCase inputs[] = {
      {"upload options", [&](SyncOutcomeV1& out, CollectionReportV1&) {
         return call_export([&](ErrorV1* e) {
           return quorvel_runtime_exchange_execute_with_uploads_v1(0, 0, &bad_uploads, &out, sizeof out, e);
         });
       }, "upload options have the wrong structure size"},
      {"token zero", [&](SyncOutcomeV1& out, CollectionReportV1&) {
         return call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_execute_v1(0, 0, &out, sizeof out, e); });
       }, "prepared-sync token must be nonzero"},
      {"token unknown", [&](SyncOutcomeV1& out, CollectionReportV1&) {
         return call_export([&](ErrorV1* e) {
           // Far above the one token prepared in this test, so it names nothing that was handed
           // out.
           return quorvel_runtime_exchange_execute_v1(0, token + 1000000, &out, sizeof out, e);
         });
       }, "prepared-sync token is invalid or released"},
      {"execute handle", [&](SyncOutcomeV1& out, CollectionReportV1&) {
         return call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_execute_v1(0, token, &out, sizeof out, e); });
       }, "exchange handle must be nonzero"},
      {"keep_last", [&](SyncOutcomeV1&, CollectionReportV1& out) {
         return call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_collect_v1(0, 0, 7, &out, sizeof out, e); });
       }, "keep_last must be positive"},
      {"recover_abandoned", [&](SyncOutcomeV1&, CollectionReportV1& out) {
         return call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_collect_v1(0, 1, 7, &out, sizeof out, e); });
       }, "recover_abandoned must be zero or one"},
      {"collect handle", [&](SyncOutcomeV1&, CollectionReportV1& out) {
         return call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_collect_v1(0, 1, 1, &out, sizeof out, e); });
       }, "exchange handle must be nonzero"},
  };
  for (const InputCase& c : inputs) {
    SCOPED_TRACE(c.name);
    SyncOutcomeV1 outcome;
    CollectionReportV1 report;
    // Both records start from a pattern, so a record that the export failed to reset cannot pass
    // as zeroed.
    std::memset(&outcome, 0xAB, sizeof outcome);
    std::memset(&report, 0xAB, sizeof report);
    EXPECT_THAT(c.call(outcome, report), FailsWithCode(kContractViolation, c.message));
    // The record that was used is recognised by its reset size of 216; an unused outcome still
    // holds 0xAB bytes. If neither was reset, the else branch runs and fails on the report's size,
    // so the omission does not slip through.
    const bool execute_case = outcome.struct_size == 216;
    if (execute_case) {
      EXPECT_EQ(outcome.abi_version, 1u);
      EXPECT_TRUE(zero_from(outcome, 8));
    } else {
      EXPECT_EQ(report.struct_size, 112u);
      EXPECT_EQ(report.abi_version, 1u);
      EXPECT_TRUE(zero_from(report, 8));
    }
  }

  // Current revision: both outputs are required; they are zeroed before the handle.
  std::uint8_t revision[32];
  std::uint32_t has_revision = 7;
  // One output is null at a time, with the other valid, and both give the same message.
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_current_revision_v1(0, nullptr, &has_revision, e); }),
              FailsWithCode(kContractViolation, "current-revision output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_current_revision_v1(0, revision, nullptr, e); }),
              FailsWithCode(kContractViolation, "current-revision output is null"));
  // Filled again right before the call under test, while has_revision still has to change from 7,
  // so the zeros below can be credited to the export.
  std::memset(revision, 0xAB, sizeof revision);
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_exchange_current_revision_v1(0, revision, &has_revision, e); }),
              FailsWithCode(kContractViolation, "exchange handle must be nonzero"));
  EXPECT_EQ(has_revision, 0u);
  EXPECT_EQ(std::count(std::begin(revision), std::end(revision), 0), 32);
  // The failed calls did not consume the prepared token, so it is still the test's to release.
  release_prepared(token);
}

// Nothing is published here, so every count and has_ flag must be zero. The status record also
// starts zeroed in the helper; the size and version checks are what show that the export wrote it.
TEST_F(ExchangeExportsTest, AFreshExchangeReportsZerosAndAnEmptyBucket) {
  open_exchange(retention_options(2, 3));
  const StatusOutcome status = exchange_status(exchange_);
  ASSERT_THAT(status.call, Succeeds());
  EXPECT_EQ(status.status.struct_size, 136u);
  EXPECT_EQ(status.status.abi_version, 1u);
  EXPECT_TRUE(zero_from(status.status, 8));

  // Maintenance on an empty bucket is a success with nothing to report, not an error.
  const ReportOutcome maintained = maintain_report(exchange_);
  ASSERT_THAT(maintained.call, Succeeds());
  EXPECT_EQ(maintained.report.struct_size, 112u);
  EXPECT_TRUE(zero_from(maintained.report, 8));

  // An absent revision is signalled by has_revision being 0; the digest bytes are zeroed as well,
  // and the helper had filled them with 0xAB.
  const RevisionOutcome current = current_revision(exchange_);
  ASSERT_THAT(current.call, Succeeds());
  EXPECT_EQ(current.has_revision, 0u);
  EXPECT_EQ(std::count(std::begin(current.revision), std::end(current.revision), 0), 32);
}

// With target 2 and high watermark 3, the third publication brings the count to 3 and marks
// maintenance as pending without collecting. The fourth first collects down to the two newest,
// revisions[1] and revisions[2], and then adds its own.
TEST_F(ExchangeExportsTest, RetentionCollectsBeforeThePublicationAfterTheHighWatermark) {
  open_exchange(retention_options(2, 3));
  std::vector<values::Digest> revisions;
  std::vector<values::Digest> proofs;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    revisions.push_back(publish());
    // Taken from the live head after each publication, because a later collection deletes older
    // proofs and the list is needed to say which one survived.
    proofs.push_back(*head().ancestry_proof);
    const StatusOutcome status = exchange_status(exchange_);
    ASSERT_THAT(status.call, Succeeds());
    EXPECT_EQ(status.status.has_retained_revision_count, 1u);
    EXPECT_EQ(status.status.retained_revision_count, n);
    // Reaching the watermark is enough to make maintenance pending; counts 1 and 2 leave it at 0.
    EXPECT_EQ(status.status.maintenance_pending, n == 3 ? 1u : 0u);
    EXPECT_EQ(status.status.has_last_collection, 0u);
  }

  revisions.push_back(publish());
  const StatusOutcome status = exchange_status(exchange_);
  ASSERT_THAT(status.call, Succeeds());
  const ExchangeStatusV1& s = status.status;
  EXPECT_EQ(s.has_last_collection, 1u);
  EXPECT_EQ(s.deferred, 0u);
  // This is the first collection, so there was no floor before it; afterwards the floor is the
  // older of the two revisions kept.
  EXPECT_EQ(s.has_floor_before, 0u);
  EXPECT_EQ(s.has_floor_after, 1u);
  EXPECT_EQ(raw_digest(s.floor_after), revisions[1]);
  // The status and the head read straight from the bucket must agree on the epoch.
  EXPECT_EQ(s.head_epoch, 1u);
  EXPECT_GT(s.deleted_objects, 0u);
  EXPECT_EQ(head().epoch, 1u);
  EXPECT_EQ(head().revision, revisions[3]);
  // Every proof but the one of the head at collection time is gone; the fourth
  // publication added its own.
  EXPECT_THAT(keys_under("proofs/"), ::testing::UnorderedElementsAre("proofs/" + proofs[2].str(),
                                                                     "proofs/" + head().ancestry_proof->str()));
}

// One prepared token is executed three times, so it must not be released until the last execution
// is done.
TEST_F(ExchangeExportsTest, RepeatedExecutionPublishesNothingNewAndStatusReadsNothing) {
  open_exchange();
  const std::uint64_t token = prepare(session_);
  // The first publication uploads under the host's upload policy (fixed, limit 2).
  UploadOptionsV1 uploads;
  quorvel_runtime_upload_options_init_v1(&uploads);
  uploads.fixed_limit = 2;
  const ExecuteOutcome first = execute_with_uploads(exchange_, token, &uploads);
  ASSERT_THAT(first.call, Succeeds());
  ASSERT_EQ(first.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  EXPECT_NE(first.outcome.outcome_token, 0u);

  const BucketCounterSnapshotV1 before = bucket_counters(exchange_);
  // Guards the comparison further down: if this slot never counted anything, equal values would
  // prove nothing.
  EXPECT_GT(before.counters[kPutSlot], 0u);
  ASSERT_THAT(exchange_status(exchange_).call, Succeeds());
  const BucketCounterSnapshotV1 after_status = bucket_counters(exchange_);
  // Compares the whole record, so a status call that made a bucket call of any counted kind would
  // fail here. It also shows that reading the counters leaves them unchanged.
  EXPECT_EQ(std::memcmp(&before, &after_status, sizeof before), 0);

  // The same prefix again, without and with (null) upload options: the head already
  // names it, so nothing is uploaded.
  const ExecuteOutcome again = execute(exchange_, token);
  ASSERT_THAT(again.call, Succeeds());
  const ExecuteOutcome with_null_uploads = execute_with_uploads(exchange_, token, nullptr);
  ASSERT_THAT(with_null_uploads.call, Succeeds());
  // Just the put slot is compared: a repeat may still read the bucket, but it must not write.
  EXPECT_EQ(bucket_counters(exchange_).counters[kPutSlot], before.counters[kPutSlot]);
  for (const ExecuteOutcome* repeat : {&again, &with_null_uploads}) {
    EXPECT_EQ(repeat->outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
    // Each execution hands out its own outcome token even for the same publication, so each repeat
    // is released separately.
    EXPECT_NE(repeat->outcome.outcome_token, first.outcome.outcome_token);
    EXPECT_EQ(std::memcmp(repeat->outcome.published_revision, first.outcome.published_revision, 32), 0);
    EXPECT_EQ(repeat->outcome.head_epoch, first.outcome.head_epoch);
    release_outcome(repeat->outcome.outcome_token);
  }
  // The first outcome can still be applied after the repeats were executed and released.
  EXPECT_THAT(apply_sync(session_, first.outcome.outcome_token).call, Succeeds());
  release_outcome(first.outcome.outcome_token);
  release_prepared(token);

  const RevisionOutcome current = current_revision(exchange_);
  ASSERT_THAT(current.call, Succeeds());
  EXPECT_EQ(current.has_revision, 1u);
  EXPECT_EQ(std::memcmp(current.revision, first.outcome.published_revision, 32), 0);
}

// Losing is not a failed call: execute succeeds, the kind says not published, and the conflict
// revision names the head that won, here the one the default session published.
TEST_F(ExchangeExportsTest, ALostPublicationIsTheSessionsConflict) {
  open_exchange();
  const values::Digest published = publish();
  // A second session of the same profile without that base loses.
  const std::uint64_t other = another_session(kRollbackProfile);
  const std::uint64_t token = prepare(other);
  const ExecuteOutcome lost = execute(exchange_, token);
  ASSERT_THAT(lost.call, Succeeds());
  EXPECT_EQ(lost.outcome.kind, QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1);
  EXPECT_EQ(lost.outcome.has_conflict_revision, 1u);
  EXPECT_EQ(raw_digest(lost.outcome.conflict_revision), published);
  EXPECT_NE(lost.outcome.outcome_token, 0u);

  // No apply_sync is made for this outcome, so what the snapshot shows was recorded by execute
  // itself.
  auto snapshot = session::test::engine_of(other)->auto_sync.snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->conflict_revision, std::optional<std::string>(published.str()));
  EXPECT_EQ(snapshot->conflict_reason, std::optional<std::string>("remote head is not the prepared base"));
  EXPECT_EQ(snapshot->counters.conflicts, 1u);
  // The reason text is a buffer of its own and is released apart from the outcome token.
  session::test::release_buffer(lost.outcome.conflict_reason);
  release_outcome(lost.outcome.outcome_token);
  release_prepared(token);
}

// The extra session uses the WAL profile while the exchange has already published for the rollback
// one. Unlike a lost publication, this is a contract violation of the call.
TEST_F(ExchangeExportsTest, APreparedSyncOfAnotherRemoteIdentityIsRefused) {
  open_exchange();
  const values::Digest published = publish();
  const std::uint64_t wal = another_session(kWalProfile);
  const std::uint64_t token = prepare(wal);
  const ExecuteOutcome refused = execute(exchange_, token);
  EXPECT_THAT(refused.call, FailsWithCode(kContractViolation, "exchange context belongs to another remote identity"));
  // The record was reset before the refusal, so it holds no outcome token and there is nothing but
  // the prepared token to release.
  EXPECT_EQ(refused.outcome.struct_size, 216u);
  EXPECT_TRUE(zero_from(refused.outcome, 8));
  release_prepared(token);
  // The binding stays with the first identity, which goes on publishing.
  EXPECT_NE(publish(), published);
}

// The bucket is in memory and its put callback tries to call back into the exchange that is
// running it. The attempts must be refused, and the publication around them must still succeed.
TEST_F(ExchangeExportsTest, StorageCallbacksOnUploadWorkersCannotCallBackIntoTheirExchange) {
  quorvel::testing::MemoryBucket bucket;
  ReentryProbe probe(bucket, "put");
  const OpenOutcome opened = open_host(bucket);
  ASSERT_THAT(opened.call, Succeeds());
  // The probe needs both the handle and the token before execute starts, because the puts that set
  // it off happen inside that call.
  probe.handle = opened.handle;
  const std::uint64_t token = prepare(session_);
  probe.token = token;
  ExecuteOutcome executed;
  // Run under a watchdog because a callback that waited for its own exchange would otherwise hang
  // the test instead of failing it.
  within_watchdog([&] { executed = execute(opened.handle, token); });
  ASSERT_THAT(executed.call, Succeeds());
  EXPECT_EQ(executed.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  expect_all_refused(probe);
  // Taken off before the clean-up, so that the calls below do not set off the probe again.
  bucket.set_hook(nullptr);
  release_outcome(executed.outcome.outcome_token);
  release_prepared(token);
  // This handle was never stored in exchange_, so TearDown does not know it. It has to be closed
  // here, while the local bucket still exists.
  close_and_release(opened.handle);
}

}  // namespace
}  // namespace quorvel::exchange_abi::test
