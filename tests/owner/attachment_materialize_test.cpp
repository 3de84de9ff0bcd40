/*
 * Checks how an attachment moves between its materialization states and what a failure on the way
 * leaves behind. The tests disturb one thing, such as the lock, the initializer, the rebase state
 * or the shared WAL parts, and call materialize_attachment, in several cases twice to see whether
 * a retry is possible. A broken or closed attachment refuses the retry with a reopen error, while
 * a suspended one can become materialized again. Whether a failing initializer breaks or suspends
 * the attachment depends on the branch's rebase state, which set_rebase_replaying switches by
 * hand.
 */
#include <gtest/gtest.h>

#include "attachment_test_fixture.h"
#include "owner/attachment.h"
#include "owner/connection_initializer.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::AttachmentFixture;
using test::no_bindings;
using values::EngineProfile;

// Expected from both the broken and the closed state, so the tests also compare state() to tell
// the two apart.
const char* kRequiresReopen = "SQLite attachment requires close and reopen";

// Holds no shared setup: the tests change parameters, the lock or the branch before the first
// materialization, so they build their own fixture and attachment.
class AttachmentMaterializeTest : public ::testing::TestWithParam<EngineProfile> {};

// The lock is poisoned only after the first materialization. A second call that consulted it would
// fail as in the next test, so success shows that a materialized attachment returns without using
// the lock.
TEST_P(AttachmentMaterializeTest, SecondMaterializationDoesNotTouchTheLock) {
  AttachmentFixture fixture(GetParam());
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  fixture.lock()->mark_poisoned();
  EXPECT_THAT(materialize_attachment(attachment), IsOk());
  EXPECT_EQ(attachment.state(), MaterializationState::materialized);
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// A pending attachment that meets a poisoned lock becomes broken, and this is final. The second
// call no longer reports the lock but asks for a reopen, and no connection was ever stored.
TEST_P(AttachmentMaterializeTest, PoisonedLockLeavesAPendingAttachmentBroken) {
  AttachmentFixture fixture(GetParam());
  CapturedAttachment attachment = fixture.attachment();
  fixture.lock()->mark_poisoned();
  EXPECT_THAT(materialize_attachment(attachment),
              FailsWith(ErrorKind::InternalFailure, "SQLite materialization lock was poisoned"));
  EXPECT_EQ(attachment.state(), MaterializationState::broken);
  EXPECT_THAT(materialize_attachment(attachment), FailsWith(ErrorKind::StorageUnavailable, kRequiresReopen));
  EXPECT_FALSE(attachment.sqlite.has_value());
}

TEST_P(AttachmentMaterializeTest, ClosedAttachmentRequiresReopen) {
  AttachmentFixture fixture(GetParam());
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  // Settling the bracket moves a materialized attachment to closed. The refused retry below must
  // leave it closed rather than turn it into broken, and a later attachment_close still succeeds.
  ASSERT_THAT(attachment_settle_bracket(attachment), IsOk());
  EXPECT_EQ(attachment.state(), MaterializationState::closed);
  EXPECT_THAT(materialize_attachment(attachment), FailsWith(ErrorKind::StorageUnavailable, kRequiresReopen));
  EXPECT_EQ(attachment.state(), MaterializationState::closed);
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// The initializer runs once the connection is open, so its failure has to undo a finished open.
// With no rebase replaying, the attachment is fully closed and ends broken, with the callback's
// error passed through unchanged.
TEST_P(AttachmentMaterializeTest, FinishingFailureWithoutRebaseClosesAndBreaksTheAttachment) {
  AttachmentFixture fixture(GetParam());
  AttachmentOpenParameters parameters = fixture.parameters();
  int runs = 0;
  parameters.connection_initializer = [&](ConnectionOpener&) -> base::Result<> {
    ++runs;
    return base::fail(ErrorKind::InvalidArgument, "initializer refused");
  };
  CapturedAttachment attachment = fixture.attachment(std::move(parameters));
  EXPECT_THAT(materialize_attachment(attachment), FailsWith(ErrorKind::InvalidArgument, "initializer refused"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(attachment.state(), MaterializationState::broken);
  // The full close closed SQLite and unregistered the VFS.
  ASSERT_TRUE(attachment.sqlite.has_value());
  EXPECT_FALSE(attachment.sqlite->is_open());
  // The capture is a variant whose alternative follows the engine profile, so only the matching
  // one of these two checks takes effect in a given run.
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture)) {
    EXPECT_TRUE(wal->unregistered());
  }
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&attachment.capture)) {
    EXPECT_TRUE(rollback->unregistered());
  }
  // The callback stays stored even though the attachment can no longer use it; the refused retry
  // below does not depend on it being gone.
  EXPECT_TRUE(attachment.connection_initializer.has_value());
  EXPECT_THAT(materialize_attachment(attachment), FailsWith(ErrorKind::StorageUnavailable, kRequiresReopen));
}

TEST_P(AttachmentMaterializeTest, BusyTimeoutAndInitializerRunOnTheNewConnection) {
  AttachmentFixture fixture(GetParam());
  AttachmentOpenParameters parameters = fixture.parameters();
  parameters.busy_timeout = 250;
  int runs = 0;
  parameters.connection_initializer = [&](ConnectionOpener& opener) -> base::Result<> {
    ++runs;
    QV_TRY(opener.execute("PRAGMA cache_size=-4000", no_bindings()));
    return {};
  };
  CapturedAttachment attachment = fixture.attachment(std::move(parameters));
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(attachment.busy_timeout_applied);
  EXPECT_EQ(sqlite3_busy_timeout(attachment.sqlite->handle(), 250), SQLITE_OK);
  auto rows = attachment_execute_captured(attachment, "PRAGMA cache_size", no_bindings());
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(std::get<std::int64_t>(rows->rows.at(0).at(0).value), -4000);
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// Puts the branch into a replaying rebase, or clears the rebase when replaying is false. The
// access passed in must hold the branch at that moment: the owner's access before materialization,
// the attachment's afterwards. The ASSERT_NE returns only from this helper, so a caller goes on
// after a failure here.
void set_rebase_replaying(branch::BranchAccess& access, bool replaying) {
  branch::LocalBranch* branch = access.held_branch();
  ASSERT_NE(branch, nullptr);
  if (!replaying) {
    branch->rebase_state.reset();
    return;
  }
  branch->rebase_state = branch::RebaseState{
      .identifier = values::digest_of_bytes(base::Bytes{1}),
      .kind = values::RebaseKind::Conflict,
      .phase = values::RebasePhase::Replaying,
      .sync_identifier = std::nullopt,
      .previous_base = std::nullopt,
      .remote_revision = values::digest_of_bytes(base::Bytes{2}),
      .remote_epoch = 0,
      .attempt_nonce = values::parse_transaction_id("nonce").value(),
      .remote_piece_digests = {},
      .remote_recipes = {},
  };
}

// The same initializer failure as without a rebase, but while the branch is replaying. The
// attachment then ends suspended instead of broken: it drops the connection, remembers the lock it
// was suspended under, and can be materialized again.
TEST_P(AttachmentMaterializeTest, FinishingFailureDuringAReplayingRebaseSuspendsAndReopens) {
  AttachmentFixture fixture(GetParam());
  {
    // An earlier attachment created the database (a WAL database bootstraps).
    CapturedAttachment earlier = fixture.attachment();
    ASSERT_THAT(materialize_attachment(earlier), IsOk());
    ASSERT_THAT(attachment_close(earlier), IsOk());
  }
  AttachmentOpenParameters parameters = fixture.parameters();
  // Copied out before the parameters are moved into the attachment, because the rebase state is
  // set through the owner's access.
  DatabaseOwnerHandle owner = parameters.database_owner;
  bool refuse = true;
  int runs = 0;
  parameters.connection_initializer = [&](ConnectionOpener&) -> base::Result<> {
    ++runs;
    if (refuse) return base::fail(ErrorKind::InvalidArgument, "initializer refused");
    return {};
  };
  // Set before the attachment exists, while the owner's access still holds the branch; later
  // changes go through branch_of(attachment).
  set_rebase_replaying(owner->access, true);
  CapturedAttachment attachment = fixture.attachment(std::move(parameters));
  EXPECT_THAT(materialize_attachment(attachment), FailsWith(ErrorKind::InvalidArgument, "initializer refused"));
  EXPECT_EQ(attachment.state(), MaterializationState::suspended);
  EXPECT_FALSE(attachment.sqlite.has_value());
  EXPECT_EQ(attachment.materialization.suspended_lock, fixture.lock());

  // The rebase has moved on; the next materialization reopens under the lock.
  set_rebase_replaying(AttachmentFixture::branch_of(attachment), false);
  // The callback captured refuse by reference, so clearing it changes what the stored initializer
  // does. The reopen runs it again, on a new connection, which takes runs from 1 to 2.
  refuse = false;
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  EXPECT_EQ(attachment.state(), MaterializationState::materialized);
  EXPECT_EQ(runs, 2);
  EXPECT_THAT(attachment_execute_captured(attachment, "CREATE TABLE t(x)", no_bindings()), IsOk());
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// Counterpart of the pending case: the same lock error leaves a suspended attachment suspended,
// not broken, and it can still be closed.
TEST_P(AttachmentMaterializeTest, PoisonedLockLeavesASuspendedAttachmentSuspended) {
  AttachmentFixture fixture(GetParam());
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  // attachment_suspend_if_replaying depends on this state; it is set after materialization, so it
  // goes through the attachment's branch.
  set_rebase_replaying(AttachmentFixture::branch_of(attachment), true);
  ASSERT_THAT(attachment_suspend_if_replaying(attachment, fixture.lock()), IsOk());
  EXPECT_EQ(attachment.state(), MaterializationState::suspended);
  fixture.lock()->mark_poisoned();
  EXPECT_THAT(materialize_attachment(attachment),
              FailsWith(ErrorKind::InternalFailure, "SQLite materialization lock was poisoned"));
  EXPECT_EQ(attachment.state(), MaterializationState::suspended);
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

// Goes through three situations on one attachment: no rebase, where resuming has nothing to do; a
// replaying rebase without a runner, which is an error; and the same rebase with a runner, which
// is called exactly once.
TEST_P(AttachmentMaterializeTest, PendingReplayWithoutARunnerIsReported) {
  AttachmentFixture fixture(GetParam());
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  EXPECT_THAT(attachment_resume_pending_replay(attachment), IsOk());
  set_rebase_replaying(AttachmentFixture::branch_of(attachment), true);
  EXPECT_THAT(attachment_resume_pending_replay(attachment),
              FailsWith(ErrorKind::InternalFailure, "rebase replay runner is not attached"));
  int replays = 0;
  attachment.replay_runner = [&](CapturedAttachment&) -> base::Result<> {
    ++replays;
    return {};
  };
  EXPECT_THAT(attachment_resume_pending_replay(attachment), IsOk());
  EXPECT_EQ(replays, 1);
  // The runner above returns success without touching the rebase state, so the test clears it
  // before closing.
  set_rebase_replaying(AttachmentFixture::branch_of(attachment), false);
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

INSTANTIATE_TEST_SUITE_P(Profiles, AttachmentMaterializeTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_name);

// With neither part present the missing state is reported, so the state is checked before the
// index. The first two rows share a message for that reason, and only the third reaches the index
// check.
TEST(AttachmentMaterializeWalTest, MissingSharedStateFailsBeforeAnyCaptureIsAttached) {
  struct Case {
    bool state;
    bool index;
    const char* message;
  };
  const Case cases[] = {
      {false, false, "shared WAL connection has no database-scoped WAL state"},
      {false, true, "shared WAL connection has no database-scoped WAL state"},
      {true, false, "shared WAL connection has no database-scoped WAL-index"},
  };
  for (const Case& c : cases) {
    // A new fixture for each row, because the failure leaves the attachment broken.
    AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
    AttachmentOpenParameters parameters = fixture.parameters();
    parameters.wal_bootstrap = false;
    // Kept because the parameters are moved away below, and the final check needs the owner to see
    // that it still holds the branch.
    DatabaseOwnerHandle owner = parameters.database_owner;
    if (!c.state) parameters.shared_wal_state.reset();
    if (!c.index) parameters.wal_index.reset();
    CapturedAttachment attachment = fixture.attachment(std::move(parameters));
    EXPECT_THAT(materialize_attachment(attachment), FailsWith(ErrorKind::InternalFailure, c.message));
    EXPECT_EQ(attachment.state(), MaterializationState::broken);
    // The branch never left the database owner.
    EXPECT_NE(owner->access.held_branch(), nullptr);
  }
}

// Differs from an ordinary first open only in wal_bootstrap. The fixture is new, so no earlier
// attachment has prepared the database file.
TEST(AttachmentMaterializeWalTest, WithoutTheBootstrapAFreshWalDatabaseCannotBeConfigured) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  AttachmentOpenParameters parameters = fixture.parameters();
  parameters.wal_bootstrap = false;
  CapturedAttachment attachment = fixture.attachment(std::move(parameters));
  // Without the bootstrap the empty database is opened directly on the WAL
  // capture, where switching the journal mode cannot be captured; nothing is
  // committed, the observation stays clear and the attachment is broken.
  EXPECT_THAT(materialize_attachment(attachment),
              FailsWith(ErrorKind::ContractViolation, "rollback journal opened under the WAL capture profile"));
  EXPECT_EQ(attachment.materialization_commit_count, 0u);
  EXPECT_FALSE(fixture.observation()->pending());
  EXPECT_EQ(attachment.state(), MaterializationState::broken);
}

// The flag has to arrive in two places, the capture inside the registered VFS and the connection's
// authorizer. The profile is fixed to RollbackV1 because std::get throws if the capture holds
// another alternative.
TEST(AttachmentMaterializeWalTest, ExactRevisionFlagsTheCaptureBeforeRegistration) {
  AttachmentFixture fixture(EngineProfile::RollbackV1);
  AttachmentOpenParameters parameters = fixture.parameters();
  parameters.exact_revision = true;
  CapturedAttachment attachment = fixture.attachment(std::move(parameters));
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  EXPECT_TRUE(std::get<capture::RegisteredRollbackVfs>(attachment.capture).context().capture().exact_revision());
  EXPECT_TRUE(attachment.sqlite->authorizer().exact_revision);
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

}  // namespace
}  // namespace quorvel::owner
