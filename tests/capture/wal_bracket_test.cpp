// The WAL capture's bracket operations and its status record, rebase and prefetch
// forwards.
#include <gtest/gtest.h>

#include "capture/wal_capture.h"
#include "support/fake_prefetch_runtime.h"
#include "wal_test_support.h"

namespace quorvel::capture::test {
namespace {

using base::ErrorKind;

// Holds one attached capture per test. The tests read bracket state from capture_ and the
// resulting WAL length, owner and commit from the inherited state_, because a bracket can end
// while its commit stays in the shared state.
class WalBracketTest : public WalCaptureTest {
 protected:
  void SetUp() override {
    capture_ = attach();
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // capture_ without checking it again.
    ASSERT_NE(capture_, nullptr);
  }
  // Writes one committed frame of page 1 and syncs it.
  void write_commit(std::uint8_t fill) {
    WalBuilder builder;
    // The WAL header fills bytes 0 to 31, so the first frame goes at offset 32. A failed ASSERT
    // here leaves only this helper; the calling test carries on.
    ASSERT_THAT(wal_capture_wal_write(*capture_, 0, builder.header()), IsOk());
    ASSERT_THAT(wal_capture_wal_write(*capture_, 32, builder.frame(1, 1, test_page(fill))), IsOk());
    // The sync is what turns the written frame into a durable commit. Tests that leave it out get
    // the refusal or the rollback path instead.
    ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
  }
  std::unique_ptr<WalCapture> capture_;
};

TEST_F(WalBracketTest, RefusalsLeaveTheCaptureUnchanged) {
  // With no bracket open, recording a statement and ending a bracket are refused with the same
  // message.
  EXPECT_THAT(capture_->record_statement(statement("SELECT 1")),
              FailsWith(ErrorKind::ContractViolation, "SQLite file traffic occurred outside a transaction"));
  EXPECT_THAT(capture_->end_bracket(true),
              FailsWith(ErrorKind::ContractViolation, "SQLite file traffic occurred outside a transaction"));
  ASSERT_THAT(capture_->begin_transaction_bracket(), IsOk());
  EXPECT_THAT(capture_->begin_transaction_bracket(),
              FailsWith(ErrorKind::ContractViolation, "a transaction bracket is already active"));
  // Arming needs a capture that is both idle and unarmed. Here the open bracket breaks the first
  // condition; further down, the ID already armed breaks the second.
  EXPECT_THAT(capture_->arm_replay_transaction_id("x1"),
              FailsWith(ErrorKind::ContractViolation, "replay transaction ID requires an idle unarmed capture"));

  ASSERT_THAT(capture_->record_statement(CapturedStatement{"INSERT INTO t VALUES (?)", {1, 2}}), IsOk());
  // The SQL text matches and only the second parameter differs, 3 against 2, so parameters count
  // in the comparison. The refused drop leaves the entry in place for the exact match that
  // follows.
  EXPECT_THAT(capture_->drop_failed_statement(CapturedStatement{"INSERT INTO t VALUES (?)", {1, 3}}),
              FailsWith(ErrorKind::ContractViolation, "failed statement is not the latest recipe entry"));
  EXPECT_EQ(capture_->statements.size(), 1u);
  EXPECT_THAT(capture_->drop_failed_statement(CapturedStatement{"INSERT INTO t VALUES (?)", {1, 2}}), IsOk());
  EXPECT_TRUE(capture_->statements.empty());
  // A bracket with no statements left and no WAL traffic may commit; no sync is demanded of it.
  ASSERT_THAT(capture_->end_bracket(true), IsOk());

  ASSERT_THAT(capture_->arm_replay_transaction_id("x1"), IsOk());
  EXPECT_THAT(capture_->arm_replay_transaction_id("x2"),
              FailsWith(ErrorKind::ContractViolation, "replay transaction ID requires an idle unarmed capture"));
  EXPECT_EQ(capture_->armed_transaction_id, std::optional<std::string>("x1"));
}

TEST_F(WalBracketTest, CommitWithoutAValidSyncRestoresTheWal) {
  begin_with_statement(*capture_);
  // The header alone is enough WAL traffic to make a commit need a sync, and none follows.
  ASSERT_THAT(wal_capture_wal_write(*capture_, 0, WalBuilder().header()), IsOk());
  EXPECT_THAT(capture_->end_bracket(true),
              FailsWith(ErrorKind::ContractViolation, "engine reported commit without a valid WAL sync"));
  // The error does not leave the bracket open: it is closed, ownership is released and the WAL is
  // back at length 0, where it stood before the bracket.
  EXPECT_FALSE(capture_->bracket_active());
  EXPECT_EQ(state_->wal_length(), 0u);
  EXPECT_EQ(state_->mutation_owner(), std::nullopt);
}

TEST_F(WalBracketTest, AReadOnlyStatementCommitsCleanly) {
  begin_with_statement(*capture_, "SELECT 1");
  // Nothing was written to the WAL, so the missing sync is no error here, unlike in a bracket that
  // wrote a header.
  EXPECT_THAT(capture_->end_bracket(true), IsOk());
  EXPECT_FALSE(capture_->bracket_active());
}

TEST_F(WalBracketTest, RollbackAfterADurableCommitKeepsTheCommit) {
  begin_with_statement(*capture_);
  write_commit(1);
  EXPECT_THAT(capture_->end_bracket(false),
              FailsWith(ErrorKind::ContractViolation, "engine reported rollback after durable WAL commit"));
  EXPECT_FALSE(capture_->bracket_active());
  EXPECT_EQ(outbox(*capture_).size(), 1u);
  // The WAL still ends after its single frame: 32 bytes of header, then a 24-byte frame header and
  // one page. The rollback verdict is reported as an error but truncates nothing.
  EXPECT_EQ(state_->wal_length(), frame_offset(1));
}

// SQLite can report a transaction as failed after its WAL sync made it a local
// commit (a TEMP flush after the main database's commit fails; its rollback hook
// fires). The local commit cannot be withdrawn: the commit verdict keeps it and
// releases the bracket, whatever refusal came after it, and the WAL stays.
TEST_F(WalBracketTest, ARefusalAfterADurableCommitKeepsTheCommit) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "rollback signal" : "rollback-only");
    // Each pass starts from new shared state, so the expected single commit and single frame
    // cannot include what the previous pass wrote.
    state_ = SharedWalState::create();
    capture_ = attach();
    ASSERT_NE(capture_, nullptr);
    begin_with_statement(*capture_);
    auto signal = std::make_shared<std::atomic<bool>>(false);
    // The signal is installed while still false and raised only after write_commit, so the refusal
    // arrives once the commit is already durable.
    capture_->set_rollback_signal(signal);
    write_commit(10);
    if (variant == 0) {
      signal->store(true);
    } else {
      ASSERT_THAT(capture_->mark_rollback_only(), IsOk());
    }
    // A commit verdict succeeds here, whereas a rollback verdict after the same sync returns an
    // error. Both keep the commit.
    EXPECT_THAT(capture_->end_bracket(true), IsOk());
    EXPECT_FALSE(capture_->bracket_active());
    EXPECT_EQ(state_->mutation_owner(), std::nullopt);
    EXPECT_EQ(outbox(*capture_).size(), 1u);
    EXPECT_EQ(state_->wal_length(), frame_offset(1));
    EXPECT_TRUE(state_->snapshot().committed.has_value());
  }
}

TEST_F(WalBracketTest, RollbackOnlyBracketsRollBackCleanly) {
  begin_with_statement(*capture_);
  ASSERT_THAT(capture_->mark_rollback_only(), IsOk());
  // A rollback-only bracket still accepts WAL writes; ending it with a rollback takes the length
  // back to 0.
  ASSERT_THAT(wal_capture_wal_write(*capture_, 0, WalBuilder().header()), IsOk());
  EXPECT_THAT(capture_->end_bracket(false), IsOk());
  EXPECT_EQ(state_->wal_length(), 0u);
  // Without a bracket marking does nothing.
  EXPECT_THAT(capture_->mark_rollback_only(), IsOk());
  EXPECT_FALSE(capture_->rollback_only);
}

TEST_F(WalBracketTest, TheCommitSignalHasNoEffect) {
  begin_with_statement(*capture_);
  auto signal = std::make_shared<std::atomic<bool>>(true);
  capture_->set_commit_signal(signal);
  // A count of 1 means the test holds the only reference, so the capture did not keep the signal.
  EXPECT_EQ(signal.use_count(), 1);
  write_commit(2);
  EXPECT_THAT(capture_->end_bracket(true), IsOk());
  EXPECT_EQ(outbox(*capture_).size(), 1u);
}

TEST_F(WalBracketTest, ARefusedCheckpointCannotCommit) {
  ASSERT_THAT(wal_capture_begin_bracket(*capture_, WalBracketKind::checkpoint), IsOk());
  ASSERT_THAT(capture_->mark_rollback_only(), IsOk());
  // The commit verdict is refused, yet the bracket is closed, so the capture is not left stuck in
  // a checkpoint.
  EXPECT_THAT(capture_->end_bracket(true),
              FailsWith(ErrorKind::ContractViolation, "rollback-only checkpoint cannot commit"));
  EXPECT_FALSE(capture_->bracket_active());
}

TEST_F(WalBracketTest, StatusReportsTheSharedAndTheBracketState) {
  WalCaptureStatus idle = wal_capture_checkpoint_metric(*capture_);
  EXPECT_EQ(idle, WalCaptureStatus{});
  begin_with_statement(*capture_);
  write_commit(3);
  // Taken before end_bracket, while the statement count, transaction ID and durable flag still
  // describe the open bracket. Everything in the WAL is committed, so wal_bytes and bookmark both
  // equal the end of frame 1.
  WalCaptureStatus status = wal_capture_checkpoint_metric(*capture_);
  EXPECT_EQ(status.committed_frames, std::optional<std::uint64_t>(1));
  EXPECT_EQ(status.wal_bytes, frame_offset(1));
  EXPECT_EQ(status.bookmark, frame_offset(1));
  EXPECT_EQ(status.statement_count, 1u);
  EXPECT_TRUE(status.transaction_id.has_value());
  EXPECT_TRUE(status.bracket_active);
  EXPECT_TRUE(status.durable_commit_seen);
  EXPECT_FALSE(status.checkpoint_bracket);
}

TEST_F(WalBracketTest, RebaseReplacesTheSharedState) {
  begin_with_statement(*capture_);
  write_commit(4);
  // The synced commit does not release mutation ownership; only ending the bracket does, so a
  // rebase has to wait for end_bracket.
  EXPECT_THAT(wal_state_rebase(*state_, nullptr),
              FailsWith(ErrorKind::InternalFailure, "database rebase retained WAL mutation ownership"));
  ASSERT_THAT(capture_->end_bracket(true), IsOk());

  auto pages = std::make_shared<const std::vector<values::Digest>>(
      std::vector<values::Digest>{values::digest_of_bytes(test_page(4)), values::digest_of_bytes(test_page(5))});
  QV_ASSERT_OK_AND_ASSIGN(auto pins, wal_state_rebase(*state_, pages));
  ASSERT_TRUE(pins.has_value());
  // Two page digests give two pins, a manifest of two pages and a main file size of 2 * kPage,
  // while the WAL is emptied and the connection stays counted.
  EXPECT_EQ(pins->size(), 2u);
  WalSharedData data = state_->snapshot();
  EXPECT_EQ(data.wal.size(), 0u);
  EXPECT_FALSE(data.committed.has_value());
  EXPECT_EQ(data.manifest->page_count, 2u);
  EXPECT_EQ(data.connection_count, 1u);
  EXPECT_THAT(wal_capture_main_size(*capture_), ::testing::Optional(2 * kPage));

  ASSERT_THAT(wal_capture_close(*capture_), IsOk());
  // With the only capture closed, the rebase still succeeds but returns an empty optional instead
  // of pins, and no manifest is left in the shared state.
  QV_ASSERT_OK_AND_ASSIGN(auto none, wal_state_rebase(*state_, pages));
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(state_->snapshot().manifest, nullptr);
}

// The forwards keep background prefetch paused while pages prefetch served wait
// for the owner's drain job, and hand the put-off resume to the drain's report.
TEST_F(WalBracketTest, PrefetchForwardsDeferAFlushWhilePagesArePending) {
  EXPECT_THAT(wal_capture_prefetch_flush(*capture_), IsOk());  // no binding: nothing
  auto runtime = std::make_shared<quorvel::testing::FakePrefetchRuntime>();
  capture_->sparse = SparseBinding{};
  capture_->sparse->runtime = runtime;
  capture_->sparse->deferral = PrefetchDeferral::idle;
  ASSERT_THAT(wal_capture_prefetch_wake(*capture_), IsOk());
  EXPECT_TRUE(capture_->sparse->in_statement);
  capture_->sparse->pending_pages = {3};
  // Page 3 is still pending, so this flush ends the statement without calling resume on the
  // runtime and records the postponed resume in deferral.
  ASSERT_THAT(wal_capture_prefetch_flush(*capture_), IsOk());
  EXPECT_EQ(capture_->sparse->deferral, PrefetchDeferral::advance_deferred);
  EXPECT_FALSE(capture_->sparse->in_statement);
  // Submitting without an outcome still carries the postponed resume to the runtime and puts
  // deferral back to idle. The pending page stays until the take below clears it.
  ASSERT_THAT(wal_capture_prefetch_submit(*capture_, std::nullopt), IsOk());
  EXPECT_EQ(capture_->sparse->deferral, PrefetchDeferral::idle);
  ASSERT_THAT(wal_capture_prefetch_take(*capture_), IsOk());
  EXPECT_TRUE(capture_->sparse->pending_pages.empty());
  // Foreground work without pending pages resumes at once.
  ASSERT_THAT(wal_capture_prefetch_wake(*capture_), IsOk());
  ASSERT_THAT(wal_capture_prefetch_flush(*capture_), IsOk());
  ASSERT_THAT(wal_capture_detach_prefetch(*capture_), IsOk());
  EXPECT_EQ(capture_->sparse->runtime, nullptr);
  // In order: wake pauses, submit reports with the postponed resume, the second wake pauses, its
  // flush resumes, and detach closes. The deferred flush and the take add no calls. The local
  // runtime pointer keeps the fake alive after detach.
  EXPECT_EQ(runtime->calls, (std::vector<std::string>{"pause", "apply_demand_installation resume", "pause",
                                                      "resume", "close"}));
}

TEST_F(WalBracketTest, PrefetchRuntimeFailuresComeBackUnchanged) {
  auto runtime = std::make_shared<quorvel::testing::FakePrefetchRuntime>();
  runtime->pause_result = base::fail(base::ErrorKind::ContractViolation, "native prefetch runtime is closed");
  runtime->begin_result = base::fail(base::ErrorKind::Unavailable, "sticky");
  capture_->sparse = SparseBinding{};
  capture_->sparse->runtime = runtime;
  capture_->sparse->deferral = PrefetchDeferral::idle;
  EXPECT_THAT(wal_capture_prefetch_wake(*capture_),
              FailsWith(base::ErrorKind::ContractViolation, "native prefetch runtime is closed"));
  EXPECT_THAT(wal_capture_submit_statement_prefetch(*capture_, PrefetchStatement{"SELECT 1", {}, {}, true}),
              FailsWith(base::ErrorKind::Unavailable, "sticky"));
  // The statement reached the runtime even though its result was a failure, so the error comes
  // from the runtime and not from an earlier check in the capture.
  ASSERT_EQ(runtime->statements.size(), 1u);
  EXPECT_EQ(runtime->statements[0].sql, "SELECT 1");
  // Without a runtime a statement is dropped.
  capture_->sparse->runtime.reset();
  EXPECT_THAT(wal_capture_submit_statement_prefetch(*capture_, PrefetchStatement{}), IsOk());
}

}  // namespace
}  // namespace quorvel::capture::test
