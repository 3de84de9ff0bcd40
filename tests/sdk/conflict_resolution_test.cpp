// Conflict resolution of Databases bound to one filesystem bucket, on both engine
// profiles: A publishes, B's publication conflicts, resolve_conflict rebases B onto
// A's revision and reports the transaction that no longer replays as quarantined,
// B then publishes and A pulls; a session pinned to A's revision still answers
// A's rows; the quarantine record stays until it is cleared; the refusals.
#include "sdk/conflict_resolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "database_sync_test_support.h"

namespace quorvel::sdk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// The parameter is the engine profile, 0 or 1, given to both Databases and to the pinned session.
class ConflictResolutionTest : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(ConflictResolutionTest, ALosingDatabaseIsRebasedWithItsBrokenTransactionQuarantinedAndThenPublishes) {
  const std::uint8_t profile = GetParam();
  Bucket bucket;
  TestDatabase a(bucket.exchange, "client-a", manual_policy(), profile);
  TestDatabase b(bucket.exchange, "client-b", manual_policy(), profile);
  // B has to pull the table before it writes, so that both Databases start from the same revision
  // and B's inserts have a table to go into.
  execute(*a, "CREATE TABLE u(k INTEGER UNIQUE)");
  ASSERT_TRUE(sync_expecting<SyncPublished>(*a).has_value());
  ASSERT_TRUE(sync_expecting<SyncPulled>(*b).has_value());
  // This publication moves the bucket's head past the revision B stands on, which is what makes
  // B's later synchronisation conflict.
  execute(*a, "INSERT INTO u VALUES (2)");
  std::optional<SyncPublished> won = sync_expecting<SyncPublished>(*a);
  ASSERT_TRUE(won.has_value());

  // Three separate transactions, because quarantine works on whole transactions: only the insert
  // of 2 is set aside, while 1 and 3 replay. A single transaction holding all three rows could not
  // be split that way.
  execute(*b, "INSERT INTO u VALUES (1)");
  execute(*b, "INSERT INTO u VALUES (2)");  // breaks the unique key on A's revision
  execute(*b, "INSERT INTO u VALUES (3)");
  std::optional<SyncConflict> conflict = sync_expecting<SyncConflict>(*b);
  ASSERT_TRUE(conflict.has_value());

  QV_SDK_OK(const ConflictResolution resolution, resolve_conflict(*b));
  EXPECT_EQ(resolution.revision, won->revision);
  EXPECT_THAT(resolution.published, IsEmpty());
  ASSERT_THAT(resolution.quarantined, SizeIs(1));
  EXPECT_THAT(resolution.replayed, SizeIs(2));
  EXPECT_THAT(resolution.replayed, Not(::testing::Contains(resolution.quarantined[0])));
  // The 2 seen here is A's row, which came with the rebase; B's own insert of 2 is in quarantine.
  EXPECT_THAT(integers(*b, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3));
  QV_SDK_OK(const DatabaseStatus status, database_status(*b));
  EXPECT_EQ(status.base_revision, won->revision);
  // Replayed transactions count as pending again, two here, and wait for the synchronisation below
  // to publish them. The quarantined one is not counted.
  EXPECT_EQ(status.pending_commit_count, resolution.replayed.size());

  std::optional<SyncPublished> published = sync_expecting<SyncPublished>(*b);
  ASSERT_TRUE(published.has_value());
  std::optional<SyncPulled> pulled = sync_expecting<SyncPulled>(*a);
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(pulled->revision, published->revision);
  EXPECT_THAT(integers(*a, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3));

  // A's revision stays readable as it was.
  OpenSettings pinned_settings = open_settings();
  pinned_settings.engine_profile = profile;
  // Opened after B has published and A has pulled, when the newest revision holds 1, 2 and 3. A
  // count of 1 and the value 2 therefore show that the session reads the revision it was given and
  // not the head.
  TestSession snapshot(&bucket, "client-s", pinned_settings, won->revision);
  ASSERT_NE(snapshot.target, nullptr);
  EXPECT_EQ(snapshot.integer("SELECT count(*) FROM u"), 1);
  EXPECT_EQ(snapshot.integer("SELECT k FROM u"), 2);

  // The quarantine record outlived the resolution until it is cleared.
  QV_SDK_OK(const std::uint64_t cleared, database_clear_quarantine_records(*b));
  // The call returns how many records it removed: one for the insert of 2, then zero when
  // repeated, so clearing twice is harmless.
  EXPECT_EQ(cleared, 1u);
  QV_SDK_OK(const std::uint64_t again, database_clear_quarantine_records(*b));
  EXPECT_EQ(again, 0u);
}

// GoogleTest needs parameter names that are unique and made of letters, digits or underscores;
// these put the profile into each test's name.
INSTANTIATE_TEST_SUITE_P(EngineProfiles, ConflictResolutionTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                           return info.param == 0 ? std::string("RollbackV1") : std::string("WalExclusiveV1");
                         });

TEST(ConflictResolutionRefusalTest, RefusesAClosedDatabaseAndOneWithoutRemote) {
  Bucket bucket;
  // This Database does have an exchange, so its refusal can only come from being closed. The
  // second has a null exchange but stays open, which separates the two causes.
  TestDatabase closed(bucket.exchange, "client-a");
  ASSERT_TRUE(database_close(*closed).has_value());
  TestDatabase local(nullptr, "client-b");

  SdkResult<ConflictResolution> refused = resolve_conflict(*closed);
  EXPECT_THAT(refused, SdkFailsWith("database_closed", "database is closed"));
  refused = resolve_conflict(*local);
  EXPECT_THAT(refused, SdkFailsWith("remote_required", "database has no remote"));
  // `error()` may be read only on a failed result, so the test stops here if the call unexpectedly
  // succeeded.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().remediation, "Open the database with a Remote before resolving conflicts.");
  EXPECT_EQ(refused.error().category, ErrorCategory::Caller);
}

TEST(ConflictResolutionRefusalTest, WithNothingToResolveTheDatabaseStaysOnTheBucketHead) {
  Bucket bucket;
  TestDatabase database(bucket.exchange, "client-a");
  execute(*database, "CREATE TABLE t(x INTEGER)");
  std::optional<SyncPublished> published = sync_expecting<SyncPublished>(*database);
  ASSERT_TRUE(published.has_value());
  // Left unpublished on purpose: the Database has local work, but nobody else has moved the head.
  execute(*database, "INSERT INTO t VALUES (1)");

  QV_SDK_OK(const ConflictResolution resolution, resolve_conflict(*database));
  EXPECT_EQ(resolution.revision, published->revision);
  EXPECT_THAT(resolution.quarantined, IsEmpty());
  // With the base already at the head there is nothing to replay, so the pending insert is
  // reported as kept and its row is still there afterwards.
  EXPECT_THAT(resolution.kept, SizeIs(1));
  EXPECT_THAT(integers(*database, "SELECT x FROM t"), ElementsAre(1));
}

}  // namespace
}  // namespace quorvel::sdk::test
