// The Remote's operations on real filesystem buckets and an in-memory host bucket:
// the construction refusals, status open and closed, collection under a bounded
// policy (and its refusals), recovery of an abandoned collection, and close, which
// waits for the Databases and Snapshots opened on the Remote.
#include "sdk/remote_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "open_test_support.h"
#include "sdk/snapshot_ops.h"
#include "support/remote_memory_bucket.h"

namespace quorvel::sdk::open_test {
namespace {

// The directory and the host-bucket construction are both compared with this one pair of texts, so
// the two entry points must refuse out-of-range values in the same words.
constexpr std::string_view kConcurrency = "remote concurrency is outside the supported bounds";
constexpr std::string_view kConcurrencyRemediation = "Use read concurrency 1..=256 and write concurrency 1..=128.";

// Leaves the other options at their defaults, so a refusal can be traced to the two values passed
// in.
RemoteOptions concurrency(std::uint32_t read, std::uint32_t write) {
  RemoteOptions options;
  options.read_concurrency = read;
  options.write_concurrency = write;
  return options;
}

TEST(RemoteOps, ConcurrencyBoundsAreCheckedBeforeAnythingOpens) {
  struct Case {
    std::uint32_t read;
    std::uint32_t write;
    bool accepted;
  };
  // The accepted pairs sit on the limits themselves, 256/128 at the top and 1/1 at the bottom.
  // Each refused pair breaks one limit while the other value is in range: 257/16 and 0/16 fail on
  // read, 32/129 and 32/0 on write. A check dropped on either side therefore fails a case of its
  // own.
  const Case cases[] = {
      {256, 128, true}, {1, 1, true}, {257, 16, false}, {32, 129, false}, {0, 16, false}, {32, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.read << "/" << c.write);
    ::quorvel::testing::TempDir dir;
    auto remote = remote_from_directory(dir.file("bucket"), concurrency(c.read, c.write));
    if (c.accepted) {
      ASSERT_THAT(remote, SdkOk());
      // The Remote must report the value it was given, not a clamped or default one.
      EXPECT_EQ((*remote)->options().read_concurrency, c.read);
      EXPECT_THAT(remote_close(**remote), SdkOk());
    } else {
      EXPECT_THAT(remote, SdkFailsFully("invalid_argument", kConcurrency, kConcurrencyRemediation,
                                        ErrorCategory::Caller));
    }
    ::quorvel::testing::MemoryBucket bucket;
    // The same pair now goes through the host-bucket constructor. The bucket is declared before
    // the result, so it is destroyed after the Remote that uses it.
    auto stored = remote_from_storage(bucket.record(), concurrency(c.read, c.write));
    if (c.accepted) {
      ASSERT_THAT(stored, SdkOk());
      EXPECT_THAT(remote_close(**stored), SdkOk());
    } else {
      EXPECT_THAT(stored, SdkFailsFully("invalid_argument", kConcurrency, kConcurrencyRemediation,
                                        ErrorCategory::Caller));
    }
  }
}

TEST(RemoteOps, EmptyDirectoryPathFailsBeforeTheConcurrencyCheck) {
  // Both arguments are bad here: the path is empty and 0/0 is below the concurrency limits.
  // Getting the path's error is what proves the order of the two checks.
  EXPECT_THAT(remote_from_directory("", concurrency(0, 0)),
              SdkFailsFully("invalid_argument", "remote directory path is empty",
                            "Pass a nonempty directory path and retry.", ErrorCategory::Caller));
}

TEST(RemoteOps, StatusOfAClosedRemoteReportsClosedWithoutTheRuntime) {
  TestRemote remote;
  QV_OPEN_OK(RemoteStatus open, remote_status(*remote.remote));
  EXPECT_FALSE(open.closed);
  EXPECT_EQ(open.maintenance_failures, 0u);
  EXPECT_FALSE(open.maintenance_pending);
  ASSERT_THAT(remote_close(*remote.remote), SdkOk());
  EXPECT_THAT(remote_close(*remote.remote), SdkOk());  // closing twice succeeds
  // The holder's runtime handle is zero after the close, so there is no exchange left to ask for a
  // status.
  EXPECT_EQ(remote.remote->exchange()->exchange(), 0u);
  // Compares the whole record, not just the flag: every field except closed must hold its default
  // value.
  EXPECT_THAT(remote_status(*remote.remote), ::testing::Optional(RemoteStatus{.closed = true}));
}

TEST(RemoteOps, CloseWaitsForTheDatabasesAndSnapshotsOpenedOnIt) {
  TestRemote remote;
  ::quorvel::testing::TempDir dir;
  QV_OPEN_OK(std::shared_ptr<Database> database, open_database(dir.file("db"), remote.remote.get(), manual_options()));
  ASSERT_THAT(execute(*database, "CREATE TABLE t(x)"), SdkOk());
  // A Snapshot is opened at a published revision, so the Database has to publish before the second
  // owner can exist.
  const std::optional<Revision> revision = publish(*database);
  ASSERT_TRUE(revision.has_value());
  QV_OPEN_OK(std::shared_ptr<Snapshot> snapshot,
             open_snapshot(dir.file("snap"), *remote.remote, *revision, manual_options()));

  const auto still_open = SdkFailsFully("invalid_state", "remote still has open databases or snapshots",
                                        "Close those owners before closing the Remote.", ErrorCategory::Caller);
  // The close does not block until the owners are gone. It returns an error at once, and the
  // caller has to close them and call again.
  EXPECT_THAT(remote_close(*remote.remote), still_open);
  ASSERT_THAT(database_close(*database), SdkOk());
  // With the Database closed, the Snapshot alone is enough to refuse, so both kinds of owner have
  // to be counted.
  EXPECT_THAT(remote_close(*remote.remote), still_open);
  // A refused close must leave the Remote open, otherwise the retry below would pass merely
  // because closing twice succeeds.
  EXPECT_FALSE(remote.remote->closed());
  ASSERT_THAT(snapshot_close(*snapshot), SdkOk());
  EXPECT_THAT(remote_close(*remote.remote), SdkOk());
  EXPECT_TRUE(remote.remote->closed());
}

TEST(RemoteOps, CollectRefusesUnboundedPoliciesClosedRemotesAndKeepLastZero) {
  TestRemote remote;
  EXPECT_THAT(remote_collect(*remote.remote, std::nullopt),
              SdkFailsFully("invalid_argument", "collect needs a bounded retention policy",
                            "Pass RetentionPolicy::bounded(keep_last, collect_at).", ErrorCategory::Caller));
  // This has to run while the Remote is still open, so that the refusal can come from keep_last 0
  // and not from the closed state. The code also differs from the missing policy's: invalid_state,
  // not invalid_argument.
  EXPECT_THAT(remote_collect(*remote.remote, ExchangeRetention{0, 20}),
              SdkFails("invalid_state", "keep_last must be positive"));
  ASSERT_THAT(remote_close(*remote.remote), SdkOk());
  // The policy is checked before the closed state.
  EXPECT_THAT(remote_collect(*remote.remote, std::nullopt),
              SdkFails("invalid_argument", "collect needs a bounded retention policy"));
  const auto closed =
      SdkFailsFully("remote_closed", "remote is closed", "Open a new Remote and retry.", ErrorCategory::Caller);
  // The policy is a valid one, which leaves the closed state as the reason for the refusal.
  EXPECT_THAT(remote_collect(*remote.remote, ExchangeRetention{2, 4}), closed);
  EXPECT_THAT(remote_recover_abandoned_collection(*remote.remote), closed);
}

TEST(RemoteOps, CollectKeepsTheNewestRevisionsAndMovesTheFloor) {
  RemoteOptions unbounded;
  unbounded.retention = std::nullopt;  // no collection behind the test's back
  TestRemote remote(unbounded);
  ::quorvel::testing::TempDir dir;
  QV_OPEN_OK(std::shared_ptr<Database> database, open_database(dir.file("db"), remote.remote.get(), manual_options()));
  ASSERT_THAT(execute(*database, "CREATE TABLE t(x)"), SdkOk());
  std::vector<Revision> revisions;
  for (int i = 0; i < 4; ++i) {
    ASSERT_THAT(execute(*database, "INSERT INTO t VALUES (" + std::to_string(i) + ")"), SdkOk());
    const std::optional<Revision> revision = publish(*database);
    ASSERT_TRUE(revision.has_value());
    revisions.push_back(*revision);
  }
  // Four revisions were published and keep_last is 2, so revisions[2] and revisions[3] stay and
  // the new floor is the older of them, revisions[2].
  QV_OPEN_OK(CollectionReport report, remote_collect(*remote.remote, ExchangeRetention{2, 4}));
  EXPECT_FALSE(report.flag);
  ASSERT_TRUE(report.floor_after.has_value());
  EXPECT_EQ(*report.floor_after, revisions[2]);
  // The floor must really have moved; a report that repeats the old floor would mean nothing was
  // collected.
  EXPECT_NE(report.floor_before, report.floor_after);
  // The newest revisions stay readable; the collected one does not open.
  QV_OPEN_OK(std::shared_ptr<Snapshot> kept, open_snapshot(dir.file("kept"), *remote.remote, revisions[2],
                                                            manual_options()));
  EXPECT_THAT(snapshot_close(*kept), SdkOk());
  // revisions[0] lies below the floor. The error names the revision in lower-case hex, so the
  // expected text is built from the value the publish returned.
  EXPECT_THAT(open_snapshot(dir.file("gone"), *remote.remote, revisions[0], manual_options()),
              SdkFails("revision_retired", "revision is outside retained history: " + base::hex_lower(revisions[0])));
  // A refused open must not leave a file behind at the path it was given.
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone")));

  // A second collection with the same policy finds nothing more to do.
  QV_OPEN_OK(CollectionReport again, remote_collect(*remote.remote, ExchangeRetention{2, 4}));
  // The second run starts from the floor the first one set and ends on it too, which shows that
  // the floor outlasts the call and that repeating a collection is harmless.
  EXPECT_EQ(again.floor_before, report.floor_after);
  EXPECT_EQ(again.floor_after, report.floor_after);
  ASSERT_THAT(database_close(*database), SdkOk());
}

TEST(RemoteOps, RecoveryOfAnAbandonedCollectionRunsOnBoundedAndUnboundedRemotes) {
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded);
    RemoteOptions options;
    options.retention = bounded ? std::optional<ExchangeRetention>(ExchangeRetention{1, 2}) : std::nullopt;
    // Nothing is published on this Remote, so recovery has no abandoned collection to finish and
    // reports no floor. The call must still succeed.
    TestRemote remote(options);
    // An unbounded Remote recovers with keep_last 10: a keep_last of 0 would be
    // refused before the runtime.
    QV_OPEN_OK(CollectionReport report, remote_recover_abandoned_collection(*remote.remote));
    EXPECT_FALSE(report.floor_after.has_value());
  }
}

TEST(RemoteOps, RemoteOnAHostBucketAdapterCarriesADatabase) {
  ::quorvel::testing::MemoryBucket bucket;
  QV_OPEN_OK(std::shared_ptr<Remote> remote, remote_from_storage(bucket.record(), RemoteOptions{}));
  // An adapter is present because the bucket belongs to the host rather than to a directory.
  EXPECT_NE(remote->exchange()->adapter(), nullptr);
  ::quorvel::testing::TempDir dir;
  QV_OPEN_OK(std::shared_ptr<Database> database, open_database(dir.file("db"), remote.get(), manual_options()));
  ASSERT_THAT(execute(*database, "CREATE TABLE t(x)"), SdkOk());
  EXPECT_TRUE(publish(*database).has_value());
  // Looks into the host's own bucket, so the publish is seen to have arrived there and not just to
  // have returned a revision.
  EXPECT_TRUE(bucket.head().has_value());
  QV_OPEN_OK(RemoteStatus status, remote_status(*remote));
  EXPECT_FALSE(status.closed);
  // The Database has to go first: closing the Remote while it is open would be refused.
  ASSERT_THAT(database_close(*database), SdkOk());
  EXPECT_THAT(remote_close(*remote), SdkOk());
}

}  // namespace
}  // namespace quorvel::sdk::open_test
