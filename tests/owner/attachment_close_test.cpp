/*
 * Checks the two ways an attachment gives up its SQLite connection. attachment_settle_bracket
 * rolls back open work, saves the connection's settings and removes the connection, after which
 * attachment_take_replacement_connection can open a new one and replay those settings.
 * attachment_close is the full close, which also unregisters the VFS when it succeeds. The
 * parameterized tests run under both engine profiles, and the WAL tests at the end cover closes
 * that must be refused and then retried.
 */
#include <gtest/gtest.h>

#include "attachment_fake_checkpoint_host.h"
#include "attachment_test_fixture.h"
#include "owner/attachment.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::AttachmentFixture;
using test::no_bindings;
using values::EngineProfile;

// Each test starts with a materialized attachment that already holds an empty table t.
class AttachmentCloseTest : public ::testing::TestWithParam<EngineProfile> {
 protected:
  AttachmentCloseTest() : fixture_(GetParam()) {
    AttachmentOpenParameters parameters = fixture_.parameters();
    // The settle test expects busy_timeout_applied to be false afterwards, which would say little
    // if no timeout had been configured.
    parameters.busy_timeout = 100;
    attachment_ = fixture_.attachment(std::move(parameters));
    // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_THAT(materialize_attachment(attachment_), IsOk());
    EXPECT_THAT(attachment_execute_captured(attachment_, "CREATE TABLE t(x)", no_bindings()), IsOk());
  }
  // Runs after tests that have already settled or closed the attachment as well, so the result is
  // deliberately ignored.
  ~AttachmentCloseTest() override { (void)attachment_close(attachment_); }

  // Declared before the attachment so that it is destroyed after it.
  AttachmentFixture fixture_;
  CapturedAttachment attachment_;
};

TEST_P(AttachmentCloseTest, SettleInsideATransactionRollsBackAndCloses) {
  ASSERT_THAT(attachment_execute_captured(attachment_, "BEGIN", no_bindings()), IsOk());
  ASSERT_THAT(attachment_execute_captured(attachment_, "INSERT INTO t VALUES (1)", no_bindings()), IsOk());
  // Measured with the insert still uncommitted, so the equal length after settling shows that the
  // row never became a commit.
  const std::size_t before = AttachmentFixture::outbox_length(attachment_);
  ASSERT_THAT(attachment_settle_bracket(attachment_), IsOk());
  // Settling empties the optional, while a full close leaves a connection object in it that is no
  // longer open.
  EXPECT_FALSE(attachment_.sqlite.has_value());
  EXPECT_EQ(attachment_.state(), MaterializationState::closed);
  EXPECT_FALSE(attachment_.busy_timeout_applied);
  EXPECT_FALSE(attachment_bracket_active(attachment_.capture));
  EXPECT_EQ(AttachmentFixture::outbox_length(attachment_), before);
  // Settling again only closes the (no) read cursors.
  EXPECT_THAT(attachment_settle_bracket(attachment_), IsOk());
  EXPECT_EQ(attachment_.state(), MaterializationState::closed);
}

TEST_P(AttachmentCloseTest, ReplacementWhileSqliteIsPresentChangesNothing) {
  EXPECT_THAT(attachment_take_replacement_connection(attachment_),
              FailsWith(ErrorKind::InternalFailure, "replacement SQLite connection is already present"));
  EXPECT_EQ(attachment_.state(), MaterializationState::materialized);
  // The refusal comes before any change, so the present connection keeps its state and its
  // settings.
  EXPECT_TRUE(attachment_.settings_current);
}

TEST_P(AttachmentCloseTest, ReplacementCarriesTheSettingsAcross) {
  ASSERT_THAT(attachment_execute_captured(attachment_, "PRAGMA cache_size=-5000", no_bindings()), IsOk());
  ASSERT_THAT(attachment_settle_bracket(attachment_), IsOk());
  // Settings are saved as replayable statements with the value quoted. The list holds only the
  // changed cache size; the configured busy timeout is not in it.
  const std::vector<std::string> expected = {"PRAGMA cache_size='-5000'"};
  EXPECT_EQ(attachment_.saved_settings, expected);
  ASSERT_THAT(attachment_take_replacement_connection(attachment_), IsOk());
  EXPECT_EQ(attachment_.state(), MaterializationState::materialized);
  EXPECT_TRUE(attachment_.settings_current);
  auto rows = attachment_execute_captured(attachment_, "PRAGMA cache_size", no_bindings());
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(std::get<std::int64_t>(rows->rows.at(0).at(0).value), -5000);
  // A later settle copies the new connection's own changes.
  ASSERT_THAT(attachment_execute_captured(attachment_, "PRAGMA cache_size=-6000", no_bindings()), IsOk());
  ASSERT_THAT(attachment_settle_bracket(attachment_), IsOk());
  // The list is rebuilt on each settle, not appended to: -6000 replaces -5000 and does not follow
  // it.
  EXPECT_EQ(attachment_.saved_settings, std::vector<std::string>{"PRAGMA cache_size='-6000'"});
}

TEST_P(AttachmentCloseTest, FailedSettingsReplayLeavesTheAttachmentClosedWithItsSettings) {
  ASSERT_THAT(attachment_settle_bracket(attachment_), IsOk());
  // Overwrites the saved list with a statement SQLite rejects, which forces the replay on the new
  // connection to fail.
  attachment_.saved_settings = {"SELECT no_such_function()"};
  auto replaced = attachment_take_replacement_connection(attachment_);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().kind, ErrorKind::Sqlite);
  EXPECT_EQ(attachment_.state(), MaterializationState::closed);
  EXPECT_FALSE(attachment_.sqlite.has_value());
  // The settings outlive the failed attempt, so they are still there for a later replacement.
  EXPECT_EQ(attachment_.saved_settings, std::vector<std::string>{"SELECT no_such_function()"});
}

TEST_P(AttachmentCloseTest, FullCloseAdvancesTheGenerationOnce) {
  // The host leaves scope before the test fixture's destructor runs, so the second close there
  // finds no checkpoint host registered.
  test::FakeCheckpointHost host(attachment_, {1, std::uint64_t{1} << 62});
  ASSERT_THAT(attachment_close(attachment_), IsOk());
  EXPECT_EQ(host.policy().state.generation, 1u);
  ASSERT_TRUE(attachment_.sqlite.has_value());
  EXPECT_FALSE(attachment_.sqlite->is_open());
}

INSTANTIATE_TEST_SUITE_P(Profiles, AttachmentCloseTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_name);

TEST(AttachmentCloseWalTest, ActiveBracketBeforeCloseCheckpointKeepsSqliteAndTheVfs) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  auto& wal = std::get<capture::RegisteredWalVfs>(attachment.capture);
  // Opens the bracket by hand, with no SQLite statement behind it, to create the state that a
  // close checkpoint has to refuse.
  ASSERT_THAT(wal.context().capture().begin_transaction_bracket(), IsOk());
  const char* kActive = "WAL capture bracket remained active before close checkpoint";
  EXPECT_THAT(attachment_settle_bracket(attachment), FailsWith(ErrorKind::InternalFailure, kActive));
  ASSERT_TRUE(attachment.sqlite.has_value());
  EXPECT_TRUE(attachment.sqlite->is_open());
  EXPECT_EQ(attachment.state(), MaterializationState::materialized);
  // The full close reports the same error as the settle but also ends the bracket. The VFS stays
  // registered because the connection may still need it.
  EXPECT_THAT(attachment_close(attachment), FailsWith(ErrorKind::InternalFailure, kActive));
  EXPECT_FALSE(wal.unregistered());
  // The full close ended the bracket; a second close now succeeds.
  EXPECT_FALSE(wal.context().capture().bracket_active());
  EXPECT_THAT(attachment_close(attachment), IsOk());
  EXPECT_TRUE(wal.unregistered());
}

TEST(AttachmentCloseWalTest, ExactRevisionCannotCheckpointOnClose) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment attachment = fixture.attachment();
  // No explicit materialization is needed: executing a statement performs it, which is why the
  // std::get below finds a WAL VFS.
  ASSERT_THAT(attachment_execute_captured(attachment, "CREATE TABLE t(x)", no_bindings()), IsOk());
  auto& wal = std::get<capture::RegisteredWalVfs>(attachment.capture);
  // Set only after the table exists, so the refusal comes from the close checkpoint and not from
  // the earlier write.
  wal.context().capture().exact_revision = true;
  EXPECT_THAT(attachment_close_checkpoint_bracket(attachment, wal),
              FailsWith(ErrorKind::ReadOnlyRevision, "exact-revision session cannot write the main database"));
  EXPECT_TRUE(attachment.sqlite->is_open());
  // Lifts the restriction so that the final close can do its checkpoint.
  wal.context().capture().exact_revision = false;
  EXPECT_THAT(attachment_close(attachment), IsOk());
}

}  // namespace
}  // namespace quorvel::owner
