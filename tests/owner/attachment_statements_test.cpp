/*
 * Drives the statement entry points of a captured attachment and checks which refusal or error
 * wins at each stage. The first group installs a fake checkpoint host, whose soft and forced
 * thresholds decide when a checkpoint is due, and reads its counters to see how far a call got.
 * Several tests settle the bracket or set the materialization state by hand to reach a state
 * without a SQLite connection. The profile group starts from an attachment that is already
 * materialized and covers connection upkeep: busy timeout, settings, read cursors and readiness
 * for local synchronization.
 */
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "attachment_fake_checkpoint_host.h"
#include "attachment_test_fixture.h"
#include "owner/attachment.h"
#include "sqlite/sqlite_cursor.h"
#include "support/allocation_faults.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::AttachmentFixture;
using test::kAmbiguous;
using test::FakeCheckpointHost;
using test::no_bindings;
using values::EngineProfile;

// Used as the forced threshold, far above any metric these tests reach, so only the soft limit of
// 1 can take effect.
constexpr std::uint64_t kNever = std::uint64_t{1} << 62;

// The attachment is never materialized and the flag is set by hand. The pending state, the zero
// metric reads and the policy still equal to a fresh one together show that the flag is tested
// before any other work.
TEST(AttachmentStatementsTest, AmbiguityFlagRefusesEveryOperationBeforeMaterialization) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment attachment = fixture.attachment();
  FakeCheckpointHost host(attachment, {1, kNever});
  attachment.prefetch_install_ambiguous = true;
  EXPECT_THAT(attachment_execute_captured(attachment, "SELECT 1", no_bindings()),
              FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
  // An empty list with count 0 agrees with itself, so the refusal can only come from the flag and
  // not from the count check.
  EXPECT_THAT(attachment_managed_transaction(attachment, {}, 0, sqlite::TransactionMode::Deferred),
              FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
  EXPECT_THAT(attachment_prepare_connection(attachment, false), FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
  EXPECT_THAT(attachment_resume_pending_replay(attachment), FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
  EXPECT_THAT(attachment_check_local_sync_ready(attachment), FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
  EXPECT_EQ(attachment.state(), MaterializationState::pending);
  EXPECT_EQ(host.metric_reads, 0u);
  EXPECT_EQ(host.policy(), CheckpointPolicy({1, kNever}));
}

// A statement that committed is reported as committed even when the soft
// checkpoint scheduling after it fails: the failure is counted by the policy and
// the soft checkpoint stays due, and the connection-context fault is not touched.
TEST(AttachmentStatementsTest, SoftSchedulingFailureAfterACommitKeepsTheStatementResult) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(attachment_execute_captured(attachment, "CREATE TABLE t(x)", no_bindings()), IsOk());
  // Installed after CREATE TABLE, so the reads and commits of that statement do not enter the
  // host's counts.
  FakeCheckpointHost host(attachment, {1, kNever});
  const std::size_t before = AttachmentFixture::outbox_length(attachment);
  host.fail_metric_from = 2;  // the forced policy reads first, the soft scheduling second
  // RETURNING produces a row, so the test can see that the rows survive the later failure along
  // with the success.
  auto inserted = attachment_execute_captured(attachment, "INSERT INTO t VALUES (1) RETURNING x", no_bindings());
  ASSERT_THAT(inserted, IsOk());
  ASSERT_EQ(inserted->rows.size(), 1u);
  EXPECT_EQ(AttachmentFixture::outbox_length(attachment), before + 1);
  EXPECT_EQ(host.policy().counters.failures, 1u);
  // The commit made the checkpoint due before the submission failed. Keeping the mark leaves the
  // work pending, although no job was submitted.
  EXPECT_TRUE(host.policy().state.due);
  EXPECT_FALSE(host.fault.has_value());
  EXPECT_TRUE(host.submitted.empty());
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// The metric is set to fail from its second read, so a scheduling error could hide the statement's
// own. The caller must still receive the SQLite error for the missing table.
TEST(AttachmentStatementsTest, StatementErrorWinsOverSoftSchedulingFailure) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  FakeCheckpointHost host(attachment, {1, kNever});
  host.fail_metric_from = 2;
  auto failed = attachment_execute_captured(attachment, "INSERT INTO missing VALUES (1)", no_bindings());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Sqlite);
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

TEST(AttachmentStatementsTest, SoftPolicyIsArmedOnlyByALocalCommit) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(attachment_execute_captured(attachment, "CREATE TABLE t(x)", no_bindings()), IsOk());
  FakeCheckpointHost host(attachment, {1, kNever});
  // A read commits nothing, so even a soft limit of 1 leaves the policy untouched.
  ASSERT_THAT(attachment_execute_captured(attachment, "SELECT count(*) FROM t", no_bindings()), IsOk());
  EXPECT_FALSE(host.policy().state.due);
  EXPECT_TRUE(host.submitted.empty());
  ASSERT_THAT(attachment_execute_captured(attachment, "INSERT INTO t VALUES (1)", no_bindings()), IsOk());
  EXPECT_TRUE(host.policy().state.due);
  // The job carries the generation current at submission, which is 0 for a new policy.
  EXPECT_EQ(host.submitted, std::vector<std::uint64_t>{0});
  EXPECT_EQ(host.policy().counters.soft_scheduled, 1u);
  // A second commit while the job is pending queues none.
  ASSERT_THAT(attachment_execute_captured(attachment, "INSERT INTO t VALUES (2)", no_bindings()), IsOk());
  EXPECT_EQ(host.submitted.size(), 1u);
  ASSERT_THAT(attachment_close(attachment), IsOk());
  // The full close advanced the generation by exactly one.
  EXPECT_EQ(host.policy().state.generation, 1u);
  // The close also clears the pending submission. A job still holding generation 0 no longer
  // matches the policy, which is now at 1.
  EXPECT_EQ(host.policy().state.submission, SoftSubmission::kIdle);
}

TEST(AttachmentStatementsTest, ExecuteWithoutSqliteFailsWithNotAttached) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  // Settling gives up the SQLite connection. The state is then set back to materialized by hand,
  // so that execution goes past materialization and meets the missing connection itself.
  ASSERT_THAT(attachment_settle_bracket(attachment), IsOk());
  attachment.materialization.state = MaterializationState::materialized;
  EXPECT_THAT(attachment_execute_captured(attachment, "SELECT 1", no_bindings()),
              FailsWith(ErrorKind::ContractViolation, "SQLite is not attached"));
  // A failed allocation in each step in turn, the error text included, made once the
  // prefetch wake is paired with its flush: answered, never thrown.
  if (::quorvel::testing::allocation_faults_available()) {
    // Built before any fault is armed, so the allocations counted are those of the call and not of
    // its arguments.
    const values::SqlBindings bindings = no_bindings();
    std::uint64_t refused = 0;
    // Each round refuses one later allocation, and the loop ends at the first round in which the
    // fault does not fire. With three allocations in the call, rounds 1 to 3 are refused, round 4
    // completes and `refused` is 3.
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      std::optional<base::Result<values::SqlRows>> rows;
      bool fired = false;
      {
        ::quorvel::testing::FailingAllocation failing(nth);
        // An exception that gets out leaves `rows` empty, and the assertion after the block turns
        // that into a test failure instead of ending the loop.
        try {
          rows.emplace(attachment_execute_captured(attachment, "SELECT 1", bindings));
        } catch (const std::bad_alloc&) {
        }
        // Disarmed before the assertions, whose own messages may allocate.
        failing.disarm();
        fired = failing.fired();
      }
      ASSERT_TRUE(rows.has_value()) << "the failed allocation escaped the statement";
      if (!fired) break;
      EXPECT_THAT(*rows, FailsWith(ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage)));
      ++refused;
    }
    EXPECT_GT(refused, 0u);
    // The ordinary error must return after all the refused allocations, so none of them left
    // lasting damage in the attachment.
    EXPECT_THAT(attachment_execute_captured(attachment, "SELECT 1", no_bindings()),
                FailsWith(ErrorKind::ContractViolation, "SQLite is not attached"));
  }
  // With a checkpoint policy the forced policy's idle question says so first.
  FakeCheckpointHost host(attachment, {1, kNever});
  EXPECT_THAT(attachment_execute_captured(attachment, "SELECT 1", no_bindings()),
              FailsWith(ErrorKind::ContractViolation, "SQLite is not attached"));
  // One read: the forced policy looked at the metric and then stopped at the missing connection,
  // and no soft scheduling followed.
  EXPECT_EQ(host.metric_reads, 1u);
  // Set by hand once more, because the state claimed earlier does not match an attachment without
  // a connection.
  attachment.materialization.state = MaterializationState::closed;
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

class AttachmentStatementsProfileTest : public ::testing::TestWithParam<EngineProfile> {
 protected:
  // Uses EXPECT because googletest's ASSERT macros return from the function and cannot be used in
  // a constructor. A failed materialization is recorded, but the test body still runs.
  AttachmentStatementsProfileTest() : fixture_(GetParam()) {
    AttachmentOpenParameters parameters = fixture_.parameters();
    parameters.busy_timeout = 100;
    attachment_ = fixture_.attachment(std::move(parameters));
    EXPECT_THAT(materialize_attachment(attachment_), IsOk());
  }
  // The result is dropped, so a failing close does not fail the test. Some tests end with the
  // connection already given up.
  ~AttachmentStatementsProfileTest() override { (void)attachment_close(attachment_); }

  // A failed query gives 0, which cannot be mistaken for the -2000 the settings test expects.
  std::int64_t cache_size() {
    auto rows = attachment_execute_captured(attachment_, "PRAGMA cache_size", no_bindings());
    return rows ? std::get<std::int64_t>(rows->rows.at(0).at(0).value) : 0;
  }

  AttachmentFixture fixture_;
  CapturedAttachment attachment_;
};

// The flag follows the connection, not the attachment. A second call on the same connection
// succeeds, settling clears the flag, applying without a connection is an error, and taking a
// replacement applies the timeout again without a separate call.
TEST_P(AttachmentStatementsProfileTest, BusyTimeoutIsAppliedOncePerConnection) {
  EXPECT_TRUE(attachment_.busy_timeout_applied);
  EXPECT_THAT(attachment_apply_busy_timeout(attachment_), IsOk());
  ASSERT_THAT(attachment_settle_bracket(attachment_), IsOk());
  EXPECT_FALSE(attachment_.busy_timeout_applied);
  EXPECT_THAT(attachment_apply_busy_timeout(attachment_),
              FailsWith(ErrorKind::InternalFailure, "owned busy timeout requires attached SQLite"));
  ASSERT_THAT(attachment_take_replacement_connection(attachment_), IsOk());
  EXPECT_TRUE(attachment_.busy_timeout_applied);
}

TEST_P(AttachmentStatementsProfileTest, SettingsReplayStopsAtTheFirstFailure) {
  const std::vector<std::string> settings = {"PRAGMA cache_size=-2000", "SELECT no_such_function()",
                                             "PRAGMA cache_size=-3000"};
  auto applied = attachment_apply_settings(attachment_, settings);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind, ErrorKind::Sqlite);
  // The authorizer's initializer mode must be off after the early exit too, or later statements
  // would be judged under it.
  EXPECT_FALSE(attachment_.sqlite->authorizer().initializer);
  EXPECT_EQ(cache_size(), -2000);
  EXPECT_THAT(attachment_apply_settings(attachment_, {}), IsOk());
}

TEST_P(AttachmentStatementsProfileTest, CloseReadCursorsEmptiesTheMap) {
  ASSERT_THAT(attachment_execute_captured(attachment_, "CREATE TABLE t(x)", no_bindings()), IsOk());
  // The keys go in out of order, and the cursors are moved into the map, which owns them from then
  // on.
  for (std::uint64_t number : {3, 1, 2}) {
    auto cursor = sqlite::sqlite_connection_open_read_cursor(*attachment_.sqlite, "SELECT x FROM t", no_bindings());
    ASSERT_THAT(cursor, IsOk());
    attachment_.read_cursors.emplace(number, std::move(*cursor));
  }
  EXPECT_THAT(attachment_close_read_cursors(attachment_), IsOk());
  EXPECT_TRUE(attachment_.read_cursors.empty());
}

// The two refusals differ in kind. An open transaction is a contract violation that goes away with
// ROLLBACK, while a settled bracket needs the attachment closed and reopened.
TEST_P(AttachmentStatementsProfileTest, LocalSyncReadiness) {
  EXPECT_THAT(attachment_check_local_sync_ready(attachment_), IsOk());
  ASSERT_THAT(attachment_execute_captured(attachment_, "BEGIN IMMEDIATE", no_bindings()), IsOk());
  EXPECT_THAT(attachment_check_local_sync_ready(attachment_),
              FailsWith(ErrorKind::ContractViolation, "local synchronization requires SQLite autocommit mode"));
  ASSERT_THAT(attachment_execute_captured(attachment_, "ROLLBACK", no_bindings()), IsOk());
  ASSERT_THAT(attachment_settle_bracket(attachment_), IsOk());
  EXPECT_THAT(attachment_check_local_sync_ready(attachment_),
              FailsWith(ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen"));
}

// One statement is announced as two. The disagreement is refused as an invalid argument, not
// settled in favour of either number.
TEST_P(AttachmentStatementsProfileTest, ManagedTransactionRefusesAMismatchedCount) {
  std::vector<sqlite::ManagedStatement> statements = {{"SELECT 1", no_bindings()}};
  EXPECT_THAT(attachment_managed_transaction(attachment_, statements, 2, sqlite::TransactionMode::Exclusive),
              FailsWith(ErrorKind::InvalidArgument, "managed transaction statement count disagrees with its statements"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, AttachmentStatementsProfileTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_name);

}  // namespace
}  // namespace quorvel::owner
