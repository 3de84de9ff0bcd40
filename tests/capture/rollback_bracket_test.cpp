// The rollback capture's CaptureBracket operations.
#include <gtest/gtest.h>

#include "rollback_test_support.h"

namespace quorvel::capture::test {
namespace {

using base::ErrorKind;

TEST(RollbackBracketTest, BeginTwiceFailsAndChangesNothing) {
  RollbackHarness harness;
  harness.begin_write();
  // The first change to the main file is what gives the bracket its transaction id; begin_write
  // alone leaves it unset. Without this write there would be no id for the failed second begin to
  // disturb.
  ASSERT_THAT(rollback_main_write(harness.capture(), 0, page_of(1)), IsOk());
  EXPECT_THAT(harness.capture().begin_transaction_bracket(),
              FailsWith(ErrorKind::ContractViolation, "a transaction bracket is already active"));
  EXPECT_EQ(harness.capture().transaction_id(), "tx-1");
  EXPECT_EQ(harness.capture().statements().size(), 1u);
}

TEST(RollbackBracketTest, ArmRequiresAnIdleUnarmedCapture) {
  RollbackHarness harness;
  ASSERT_THAT(harness.capture().arm_replay_transaction_id("replay-1"), IsOk());
  // Refused although no bracket is active, because an id is already armed. The third attempt below
  // also meets an active bracket.
  EXPECT_THAT(harness.capture().arm_replay_transaction_id("replay-2"),
              FailsWith(ErrorKind::ContractViolation,
                        "replay transaction ID requires an idle unarmed capture"));
  ASSERT_THAT(harness.capture().begin_transaction_bracket(), IsOk());
  EXPECT_THAT(harness.capture().arm_replay_transaction_id("replay-3"),
              FailsWith(ErrorKind::ContractViolation,
                        "replay transaction ID requires an idle unarmed capture"));
  // The armed id is kept while the bracket runs and is neither replaced by a refused call nor used
  // up by the begin. Ending the bracket clears it, even with a verdict of false.
  EXPECT_EQ(harness.capture().armed_transaction_id(), "replay-1");
  ASSERT_THAT(harness.capture().end_bracket(false), IsOk());
  EXPECT_FALSE(harness.capture().armed_transaction_id().has_value());
}

TEST(RollbackBracketTest, ResetClearsTheSharedCommitSignal) {
  RollbackHarness harness;
  harness.begin_write();
  // This handle shares its flag with the capture, so the test can see the capture clear it.
  // Whoever else holds the handle sees the same change.
  CaptureSignal commit = harness.commit_signal();
  ASSERT_TRUE(commit->load());
  ASSERT_THAT(harness.capture().end_bracket(true), IsOk());
  EXPECT_FALSE(commit->load());
  // The next bracket starts without signals: nothing refuses its commit.
  ASSERT_THAT(harness.capture().begin_transaction_bracket(), IsOk());
  EXPECT_FALSE(harness.capture().rollback_only());
}

TEST(RollbackBracketTest, DropFailedStatementComparesSqlAndBindings) {
  RollbackHarness harness;
  ASSERT_THAT(harness.capture().begin_transaction_bracket(), IsOk());
  ASSERT_THAT(harness.capture().record_checked_statement(statement("INSERT", "TRB1a"), std::nullopt),
              IsOk());
  // The SQL text is equal and only the bindings differ. Comparing the SQL alone would drop the
  // wrong entry when a statement is repeated with other values.
  EXPECT_THAT(harness.capture().drop_failed_statement(statement("INSERT", "TRB1b")),
              FailsWith(ErrorKind::ContractViolation, "failed statement is not the latest recipe entry"));
  EXPECT_EQ(harness.capture().statements().size(), 1u);
  ASSERT_THAT(harness.capture().drop_failed_statement(statement("INSERT", "TRB1a")), IsOk());
  EXPECT_TRUE(harness.capture().statements().empty());
  // With an empty list there is no latest entry to match, and the refusal is the same as for a
  // mismatch.
  EXPECT_THAT(harness.capture().drop_failed_statement(statement("INSERT", "TRB1a")),
              FailsWith(ErrorKind::ContractViolation, "failed statement is not the latest recipe entry"));
}

TEST(RollbackBracketTest, MarkRollbackOnlyWithoutBracketHasNoEffect) {
  RollbackHarness harness;
  // Marking succeeds while idle, but the mark must not be remembered. If it were, the next bracket
  // would start out refused and the commit below could not become durable.
  ASSERT_THAT(harness.capture().mark_rollback_only(), IsOk());
  harness.begin_write();
  EXPECT_FALSE(harness.capture().rollback_only());
  harness.write_and_sync({{0, header_page(1)}});
  // In rollback-journal mode deleting the journal is SQLite's commit point, so this is the step
  // that turns the prepared commit into a durable one, before the bracket ends.
  ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
  EXPECT_TRUE(harness.capture().durable_commit_seen());
}

// The rollback capture ends its bracket by the verdict the WAL capture uses: a
// promoted commit stands whatever refusal follows it, and a refused bracket that
// SQLite reports as committed without a promotion fails and aborts its prepared
// commit.
TEST(RollbackBracketTest, TheVerdictKeepsAPromotedCommitAndRefusesTheRest) {
  {
    SCOPED_TRACE("rollback signal after the promotion");
    RollbackHarness harness;
    harness.begin_write();
    harness.write_and_sync({{0, header_page(1)}});
    ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
    // Both sources of refusal, the shared signal and the explicit mark, are raised after the
    // promotion. Neither may undo a commit that is already durable, so the bracket ends without an
    // error.
    harness.rollback_signal()->store(true);
    ASSERT_THAT(harness.capture().mark_rollback_only(), IsOk());
    EXPECT_THAT(harness.capture().end_bracket(true), IsOk());
    EXPECT_FALSE(harness.capture().bracket_active());
    EXPECT_EQ(harness.outbox().size(), 1u);
  }
  // Without writes there is nothing prepared to abort. With them a commit is prepared, but the
  // journal is never deleted, so it isn't promoted. Both must fail in the same way and leave
  // nothing behind.
  for (const bool wrote : {false, true}) {
    SCOPED_TRACE(wrote ? "refused after a prepared commit" : "refused without writes");
    RollbackHarness harness;
    harness.begin_write();
    if (wrote) harness.write_and_sync({{0, header_page(1)}});
    ASSERT_THAT(harness.capture().mark_rollback_only(), IsOk());
    EXPECT_THAT(harness.capture().end_bracket(true),
                FailsWith(ErrorKind::ContractViolation, "rollback-only transaction cannot commit"));
    // The bracket is closed although ending it returned an error, so the caller must not try to
    // end it again.
    EXPECT_FALSE(harness.capture().bracket_active());
    EXPECT_FALSE(harness.branch().prepared.has_value());
    EXPECT_TRUE(harness.outbox().empty());
  }
}

TEST(RollbackBracketTest, RecordingRequiresABracket) {
  RollbackHarness harness;
  const char* outside = "SQLite file traffic occurred outside a transaction";
  EXPECT_THAT(harness.capture().record_statement(statement("SELECT 1")),
              FailsWith(ErrorKind::ContractViolation, outside));
  EXPECT_THAT(harness.capture().record_checked_statement(statement("SELECT 1"), std::nullopt),
              FailsWith(ErrorKind::ContractViolation, outside));
  // PhysicalCommit is never valid as a completion, so this message shows that the bracket is
  // checked before the recorder sees the predicate.
  EXPECT_THAT(harness.capture().complete_checked_statement({values::StatementPredicate::PhysicalCommit{}}),
              FailsWith(ErrorKind::ContractViolation, outside));
  EXPECT_THAT(harness.capture().end_bracket(true), FailsWith(ErrorKind::ContractViolation, outside));
}

TEST(RollbackBracketTest, RecorderErrorsPassThroughAndAppendNothing) {
  RollbackHarness harness;
  ASSERT_THAT(harness.capture().begin_transaction_bracket(), IsOk());
  ASSERT_THAT(harness.capture().record_statement(statement("legacy")), IsOk());
  EXPECT_THAT(harness.capture().record_checked_statement(statement("checked"), std::nullopt),
              FailsWith(ErrorKind::ContractViolation, "checked capture cannot follow legacy statements"));
  // The recorder is asked before the statement joins the list. In the other order a refusal would
  // leave a statement without a slot, and the two lists would no longer match.
  EXPECT_EQ(harness.capture().statements().size(), 1u);
}

// Closing takes precedence over the other checks: recording, dropping and ending have no bracket
// here, yet they report the closed capture and not the missing bracket.
TEST(RollbackBracketTest, ClosedCaptureRefusesTheBracketOperations) {
  RollbackHarness harness;
  ASSERT_THAT(rollback_capture_close(harness.capture()), IsOk());
  const char* closed = "rollback capture is closed";
  auto& c = harness.capture();
  EXPECT_THAT(c.begin_transaction_bracket(), FailsWith(ErrorKind::StorageUnavailable, closed));
  EXPECT_THAT(c.arm_replay_transaction_id("x"), FailsWith(ErrorKind::StorageUnavailable, closed));
  EXPECT_THAT(c.record_statement(statement("x")), FailsWith(ErrorKind::StorageUnavailable, closed));
  EXPECT_THAT(c.mark_rollback_only(), FailsWith(ErrorKind::StorageUnavailable, closed));
  EXPECT_THAT(c.end_bracket(false), FailsWith(ErrorKind::StorageUnavailable, closed));
  EXPECT_THAT(c.drop_failed_statement(statement("x")), FailsWith(ErrorKind::StorageUnavailable, closed));
  // Operations 0, 1, 8, 9 and 10 do not check.
  EXPECT_FALSE(c.bracket_active());
  EXPECT_FALSE(c.durable_commit_seen());
  // The setters return nothing, so the test passes if these calls simply complete on a closed
  // capture.
  c.set_replay_prefix(true);
  c.set_commit_signal(signal(true));
}

TEST(RollbackBracketTest, EndKeepsTheBracketWhenThePageCountCannotBeRead) {
  RollbackHarness harness;
  ASSERT_THAT(harness.capture().arm_replay_transaction_id("replay-1"), IsOk());
  harness.begin_write();
  // The branch is closed underneath the capture, so ending the bracket fails when it needs the
  // branch's page count.
  branch::branch_close(harness.branch());
  EXPECT_THAT(harness.capture().end_bracket(false),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  // Unlike a refused commit, this failure leaves the bracket active. The armed id is already gone,
  // so a later attempt to end the bracket starts without it.
  EXPECT_TRUE(harness.capture().bracket_active());
  EXPECT_FALSE(harness.capture().armed_transaction_id().has_value());
}

TEST(RollbackBracketTest, UsableThroughTheInterface) {
  RollbackHarness harness;
  // The calls go through the base class reference, so they prove that the capture can stand in
  // wherever a CaptureBracket is expected. A bracket without any file traffic may also end as
  // committed.
  CaptureBracket& bracket = harness.capture();
  ASSERT_THAT(bracket.begin_transaction_bracket(), IsOk());
  EXPECT_TRUE(bracket.bracket_active());
  ASSERT_THAT(bracket.end_bracket(true), IsOk());
  EXPECT_FALSE(bracket.bracket_active());
}

}  // namespace
}  // namespace quorvel::capture::test
