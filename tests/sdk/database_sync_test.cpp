// Manual synchronisation of Databases bound to one filesystem bucket: each outcome
// (unchanged, published, pulled, conflict), the refusals, the settling of a
// released Transaction first, the driver paused for the call and resumed after
// it, and a resume that fails after a publication: the publication's result is
// returned, the failure shows in the status and the next synchronisation retries.
#include "sdk/session_calls_driver_bodies.h"
#include "sdk/database_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/sync_point.h"
#include "database_sync_test_support.h"
#include "sdk/database_sync_frame.h"
#include "sdk/database_sync_status.h"

namespace quorvel::sdk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs `callback` at the point just before a manual step resumes its driver, for
// the life of the value.
class BeforeDriverResume {
 public:
  // The callback is registered in a process-wide instance, so two of these values must not
  // overlap: the end of either one resets the points for both.
  explicit BeforeDriverResume(std::function<void()> callback) {
    base::SyncPoints::instance().set_callback("manual_sync:before-driver-resume", std::move(callback));
    base::SyncPoints::instance().enable();
  }
  ~BeforeDriverResume() { base::SyncPoints::instance().reset(); }
  // Not copyable, because the end of a copy would reset the sync points while the original still
  // counts on them.
  BeforeDriverResume(const BeforeDriverResume&) = delete;
  BeforeDriverResume& operator=(const BeforeDriverResume&) = delete;
};

// Stops the runtime driver behind the SDK's back. The handle stays installed in the Database, but
// a later resume is refused, which is how the tests below provoke a failed resume.
void stop_driver(std::uint64_t driver) {
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  EXPECT_EQ(driver_bodies::stop(driver, &error), 0u);
}

// Reads the status and then lays a recorded resume failure over it, which turns the sync state
// into "failed". An error from the status call is passed on unchanged.
SdkResult<DatabaseStatus> shown_status(Database& database) {
  SdkResult<DatabaseStatus> status = database_status(database);
  if (status) show_driver_resume_failure(database, *status);
  return status;
}

TEST(DatabaseSyncTest, AnExchangedOutcomeBecomesPublishedOrConflictAndAPublicationWithoutRevisionIsRefused) {
  // Token 0: the values give nothing back to the runtime when they end.
  const SyncOutcome published(SyncOutcomeKind::Published, revision_filled(1), std::nullopt, "", 0, 9);
  const SyncOutcome conflict(SyncOutcomeKind::Conflict, std::nullopt, revision_filled(2), "head moved", 0, 9);
  const SyncOutcome conflict_without_head(SyncOutcomeKind::Conflict, std::nullopt, std::nullopt, "", 0, 9);
  // A revision is present, but in the slot that the conflict case uses for the head. It must not
  // be reported as the published one.
  const SyncOutcome omitted(SyncOutcomeKind::Published, std::nullopt, revision_filled(3), "", 0, 9);

  EXPECT_EQ(sync_result_of(published), SdkResult<SyncResult>(SyncPublished{revision_filled(1)}));
  EXPECT_EQ(sync_result_of(conflict), SdkResult<SyncResult>(SyncConflict{"head moved", revision_filled(2)}));
  EXPECT_EQ(sync_result_of(conflict_without_head), SdkResult<SyncResult>(SyncConflict{"", std::nullopt}));
  SdkResult<SyncResult> refused = sync_result_of(omitted);
  EXPECT_THAT(refused, SdkFailsWith("invalid_state", "published synchronization omitted its revision"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().remediation, "Report this runtime failure.");
  EXPECT_EQ(refused.error().category, ErrorCategory::Caller);
}

TEST(DatabaseSyncTest, NothingToPublishOnAnEmptyBucketIsUnchangedWithoutRevision) {
  Bucket bucket;
  TestDatabase database(bucket.exchange, "client-a");
  // The optional is tested before it is used, so a different outcome ends the test instead of
  // dereferencing an empty value.
  std::optional<SyncUnchanged> unchanged = sync_expecting<SyncUnchanged>(*database);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->revision, std::nullopt);
  EXPECT_EQ(current_revision(*bucket.exchange), std::nullopt);
}

TEST(DatabaseSyncTest, PendingCommitsArePublishedAndASecondSyncIsUnchangedOnThatRevision) {
  Bucket bucket;
  TestDatabase database(bucket.exchange, "client-a");
  execute(*database, "CREATE TABLE t(x INTEGER)");
  execute(*database, "INSERT INTO t VALUES (1)");
  // Both commits leave in a single publication, which is why one revision is compared with the
  // bucket and the pending count drops to 0.
  std::optional<SyncPublished> published = sync_expecting<SyncPublished>(*database);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(current_revision(*bucket.exchange), published->revision);
  QV_SDK_OK(const DatabaseStatus status, database_status(*database));
  EXPECT_EQ(status.pending_commit_count, 0u);
  EXPECT_EQ(status.base_revision, published->revision);

  std::optional<SyncUnchanged> unchanged = sync_expecting<SyncUnchanged>(*database);
  ASSERT_TRUE(unchanged.has_value());
  // Unchanged carries the revision the Database is based on. On an empty bucket there is none, and
  // the field stays empty.
  EXPECT_EQ(unchanged->revision, published->revision);
}

TEST(DatabaseSyncTest, ANewerBucketRevisionIsPulledWhenNothingIsPending) {
  Bucket bucket;
  TestDatabase writer(bucket.exchange, "client-a");
  TestDatabase reader(bucket.exchange, "client-b");
  execute(*writer, "CREATE TABLE t(x INTEGER)");
  execute(*writer, "INSERT INTO t VALUES (7)");
  std::optional<SyncPublished> published = sync_expecting<SyncPublished>(*writer);
  ASSERT_TRUE(published.has_value());

  std::optional<SyncPulled> pulled = sync_expecting<SyncPulled>(*reader);
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(pulled->revision, published->revision);
  // The reader made no commits of its own, so the pull has nothing to replay on top of the new
  // revision and nothing to quarantine.
  EXPECT_THAT(pulled->replayed, IsEmpty());
  EXPECT_THAT(pulled->quarantined, IsEmpty());
  EXPECT_THAT(integers(*reader, "SELECT x FROM t"), ElementsAre(7));
  QV_SDK_OK(const DatabaseStatus status, database_status(*reader));
  EXPECT_EQ(status.base_revision, published->revision);
}

TEST(DatabaseSyncTest, TheSecondPublisherGetsAConflictAndStaysInConflictUntilResolved) {
  Bucket bucket;
  // Both Databases start without a base revision and commit before either synchronises. Their
  // tables differ, yet the second still conflicts: what counts is that the bucket moved on, not
  // whether the changes overlap.
  TestDatabase first(bucket.exchange, "client-a", idle_automatic_policy());
  TestDatabase second(bucket.exchange, "client-b", idle_automatic_policy());
  execute(*first, "CREATE TABLE a(x INTEGER)");
  execute(*second, "CREATE TABLE b(x INTEGER)");
  std::optional<SyncPublished> winner = sync_expecting<SyncPublished>(*first);
  ASSERT_TRUE(winner.has_value());

  std::optional<SyncConflict> conflict = sync_expecting<SyncConflict>(*second);
  ASSERT_TRUE(conflict.has_value());
  // The losing attempt must leave the bucket at the winner's revision.
  EXPECT_EQ(current_revision(*bucket.exchange), winner->revision);
  QV_SDK_OK(DatabaseStatus status, database_status(*second));
  EXPECT_EQ(status.sync_state, "conflict");
  EXPECT_GT(status.pending_commit_count, 0u);
  // The second Database keeps its own pending commits and has not adopted the winner's revision,
  // so it is still without a base.
  EXPECT_EQ(status.base_revision, std::nullopt);
  // A second attempt finds the same conflict; nothing was applied.
  ASSERT_TRUE(sync_expecting<SyncConflict>(*second).has_value());
  QV_SDK_OK(status, database_status(*second));
  EXPECT_EQ(status.sync_state, "conflict");

  // Resolution takes the winner's revision as the new base and replays the local commits on it.
  // They are still to be published afterwards.
  QV_SDK_OK(const ConflictResolution resolution, resolve_conflict(*second));
  EXPECT_EQ(resolution.revision, winner->revision);
  QV_SDK_OK(status, database_status(*second));
  EXPECT_NE(status.sync_state, "conflict");
  // The resumed driver runs a cycle at once and may publish the replayed work
  // before the manual synchronisation does; either way it reaches the bucket.
  SdkResult<SyncResult> synced = synchronize_database(*second);
  ASSERT_TRUE(synced.has_value()) << to_string(synced.error());
  EXPECT_TRUE(std::holds_alternative<SyncPublished>(*synced) || std::holds_alternative<SyncUnchanged>(*synced));
  QV_SDK_OK(status, database_status(*second));
  EXPECT_EQ(status.pending_commit_count, 0u);
  EXPECT_EQ(status.base_revision, current_revision(*bucket.exchange));
  // The base has moved beyond the winner's revision, which shows that the replayed commit was
  // published as a revision of its own.
  EXPECT_NE(status.base_revision, winner->revision);
}

TEST(DatabaseSyncTest, RefusesAClosedDatabaseAndOneWithoutRemote) {
  Bucket bucket;
  TestDatabase closed(bucket.exchange, "client-a");
  ASSERT_TRUE(database_close(*closed).has_value());
  // A null exchange opens the Database without a Remote. The closed one above had a Remote, so the
  // two refusals have different causes.
  TestDatabase local(nullptr, "client-b");

  struct Case {
    Database& database;
    const char* code;
    const char* message;
    const char* remediation;
  };
  for (const Case& c :
       {Case{*closed, "database_closed", "database is closed", "Open the database again before using it."},
        Case{*local, "remote_required", "database has no remote",
             "Open the database with a Remote before synchronizing."}}) {
    SdkResult<SyncResult> result = synchronize_database(c.database);
    EXPECT_THAT(result, SdkFailsWith(c.code, c.message));
    if (!result) {
      EXPECT_EQ(result.error().remediation, c.remediation);
      EXPECT_EQ(result.error().category, ErrorCategory::Caller);
    }
  }
}

TEST(DatabaseSyncTest, ATransactionLeftOpenByAReleaseIsRolledBackBeforeTheSync) {
  Bucket bucket;
  TestDatabase database(bucket.exchange, "client-a");
  execute(*database, "CREATE TABLE t(x INTEGER)");
  ASSERT_TRUE(database_begin_transaction(*database, TransactionMode::Immediate).has_value());
  execute(*database, "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(database_transaction_release(*database).has_value());

  // The CREATE TABLE was committed before the transaction began, so there is still something to
  // publish. The released insert must be gone by then, hence the count of 0 below.
  std::optional<SyncPublished> published = sync_expecting<SyncPublished>(*database);
  ASSERT_TRUE(published.has_value());
  QV_SDK_OK(const bool active, database_transaction_state(*database));
  EXPECT_FALSE(active);
  EXPECT_THAT(integers(*database, "SELECT count(*) FROM t"), ElementsAre(0));
}

TEST(DatabaseSyncTest, TheDriverIsPausedDuringTheSyncAndRunningAfterIt) {
  Bucket bucket;
  TestDatabase database(bucket.exchange, "client-a", idle_automatic_policy());
  const std::uint64_t driver = installed_driver(*database);
  ASSERT_NE(driver, 0u);
  execute(*database, "CREATE TABLE t(x INTEGER)");
  std::atomic<std::uint32_t> during{0};
  {
    // The hook runs when the manual step is finished but the driver has not been resumed yet, so
    // it catches the paused state. The block removes the hook before the state is read again.
    BeforeDriverResume hook([&] { during = driver_state(driver); });
    ASSERT_TRUE(sync_expecting<SyncPublished>(*database).has_value());
  }
  EXPECT_EQ(during.load(), QUORVEL_AUTO_SYNC_DRIVER_PAUSED_V1);
  EXPECT_EQ(driver_state(driver), QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);
  // The same handle shows that the driver was paused and resumed, not replaced by a new one.
  EXPECT_EQ(installed_driver(*database), driver);
}

// A resume that failed after a successful publication used to fail the call,
// although the revision was published: the application saw an error for work
// that was done. The result is returned now; the failure shows in the status and
// the next synchronisation brings a driver back.
TEST(DatabaseSyncTest, AFailedResumeAfterAPublicationReturnsTheResultShowsInStatusAndIsRetried) {
  Bucket bucket;
  TestDatabase database(bucket.exchange, "client-a", idle_automatic_policy());
  const std::uint64_t driver = installed_driver(*database);
  ASSERT_NE(driver, 0u);
  execute(*database, "CREATE TABLE t(x INTEGER)");
  std::optional<SyncPublished> published;
  {
    // The publication is complete when the hook stops the driver, so the resume is the only part
    // that can fail.
    BeforeDriverResume hook([&] { stop_driver(driver); });
    published = sync_expecting<SyncPublished>(*database);
  }
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(current_revision(*bucket.exchange), published->revision);
  // The failure that the call did not return is kept with the Database, with the code and message
  // of the refused resume.
  std::optional<SdkError> kept = driver_resume_failure(*database);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->code, error_code::kInvalidState);
  EXPECT_EQ(kept->message, "automatic-sync driver is stopped");
  QV_SDK_OK(DatabaseStatus status, shown_status(*database));
  EXPECT_EQ(status.sync_state, "failed");
  // The failed state concerns the driver alone. The base revision still moves to what was
  // published.
  EXPECT_EQ(status.base_revision, published->revision);

  // The next synchronisation retries first: the stopped driver is replaced.
  std::optional<SyncUnchanged> unchanged = sync_expecting<SyncUnchanged>(*database);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(driver_resume_failure(*database), std::nullopt);
  const std::uint64_t replacement = installed_driver(*database);
  EXPECT_NE(replacement, 0u);
  // A stopped driver cannot be resumed, so the retry installs a new one under a new handle.
  EXPECT_NE(replacement, driver);
  EXPECT_EQ(driver_state(replacement), QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);
  QV_SDK_OK(status, shown_status(*database));
  EXPECT_NE(status.sync_state, "failed");
}

TEST(DatabaseSyncTest, RetryDriverResumeOnItsOwnReplacesTheDriverAndAPolicyChangeDropsTheRecord) {
  Bucket bucket;
  TestDatabase database(bucket.exchange, "client-a", idle_automatic_policy());
  std::uint64_t driver = installed_driver(*database);
  {
    BeforeDriverResume hook([&] { stop_driver(driver); });
    // With no commits there is nothing to publish, but the driver is paused and resumed all the
    // same, so an unchanged synchronisation can record a failure too.
    ASSERT_TRUE(sync_expecting<SyncUnchanged>(*database).has_value());
  }
  ASSERT_TRUE(driver_resume_failure(*database).has_value());
  ASSERT_TRUE(retry_driver_resume(*database).has_value());
  EXPECT_EQ(driver_resume_failure(*database), std::nullopt);
  // The second hook below captures this variable by reference, so it has to hold the replacement.
  // Stopping the old handle again would not break the next resume.
  driver = installed_driver(*database);
  EXPECT_EQ(driver_state(driver), QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);

  // A failure whose driver a manual policy retired no longer shows.
  {
    BeforeDriverResume hook([&] { stop_driver(driver); });
    ASSERT_TRUE(sync_expecting<SyncUnchanged>(*database).has_value());
  }
  ASSERT_TRUE(driver_resume_failure(*database).has_value());
  QV_SDK_OK(const DatabaseStatus status, database_set_sync_policy(*database, manual_policy()));
  EXPECT_EQ(installed_driver(*database), 0u);
  EXPECT_EQ(driver_resume_failure(*database), std::nullopt);
  DatabaseStatus shown = status;
  // With the record dropped there is nothing to lay over the status, so the copy must come back
  // with the state it had.
  show_driver_resume_failure(*database, shown);
  EXPECT_EQ(shown.sync_state, status.sync_state);
}

TEST(DatabaseSyncTest, AStepThatThrowsStillResumesTheDriver) {
  Bucket bucket;
  TestDatabase database(bucket.exchange, "client-a", idle_automatic_policy());
  const std::uint64_t driver = installed_driver(*database);
  ASSERT_NE(driver, 0u);
  std::uint32_t during = 0;
  // Calls the pausing helper directly with a step that throws. The exception must reach the
  // caller, and the driver must be running again by then, or automatic synchronisation would stay
  // paused.
  EXPECT_THROW((void)run_with_driver_paused(database->session(),
                                            [&]() -> SdkResult<int> {
                                              during = driver_state(driver);
                                              throw std::runtime_error("step failed");
                                            }),
               std::runtime_error);
  EXPECT_EQ(during, QUORVEL_AUTO_SYNC_DRIVER_PAUSED_V1);
  EXPECT_EQ(driver_state(driver), QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1);
}

TEST(DatabaseSyncTest, AFailedSyncWhoseResumeFailsTooCarriesBothMessages) {
  Bucket bucket;
  TestDatabase writer(bucket.exchange, "client-a");
  TestDatabase reader(bucket.exchange, "client-b", idle_automatic_policy());
  execute(*writer, "CREATE TABLE t(x INTEGER)");
  // The publication gives the reader a revision to pull. Without it the synchronisation would end
  // as unchanged and there would be no rebase to fail.
  ASSERT_TRUE(sync_expecting<SyncPublished>(*writer).has_value());
  const std::uint64_t driver = installed_driver(*reader);
  ASSERT_NE(driver, 0u);

  // The pull's prepared rebase cannot be given back: the resync fails after its
  // application, and the resume fails as well.
  RecordingReleases releases;
  releases.fail_rebase(1);
  // The lambda limits the hook to this one call, so it is already removed when the result is
  // checked.
  SdkResult<SyncResult> result = [&] {
    BeforeDriverResume hook([&] { stop_driver(driver); });
    return synchronize_database(*reader);
  }();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, error_code::kInvalidState);
  EXPECT_EQ(result.error().remediation, "Finish the active operation or use matching options, then retry.");
  // The error of the synchronisation leads and supplies the code and remediation. The resume
  // failure is added to its message in parentheses, so neither cause is lost.
  EXPECT_EQ(result.error().message,
            "quorvel Runtime operation failed with code 18 (automatic synchronization resume also failed: "
            "automatic-sync driver is stopped)");
  // The resume failure is recorded here as well, just as after a successful synchronisation, so it
  // can be retried later.
  EXPECT_TRUE(driver_resume_failure(*reader).has_value());
}

}  // namespace
}  // namespace quorvel::sdk::test
