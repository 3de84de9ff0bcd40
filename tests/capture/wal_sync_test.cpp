// Commit recognition at the WAL sync: exactly one newly committed transaction becomes
// one local commit of the branch.
#include <gtest/gtest.h>

#include "capture/wal_capture.h"
#include "wal_test_support.h"

namespace quorvel::capture::test {
namespace {

using base::ErrorKind;

// Attaches a capture before each test and offers helpers that write WAL bytes through it. The
// write helpers are public because the table lambdas in MalformedSyncsAreRefused call them through
// a WalSyncTest reference, where protected access from the derived test class would not compile.
class WalSyncTest : public WalCaptureTest {
 protected:
  void SetUp() override {
    capture_ = attach();
    ASSERT_NE(capture_, nullptr);
  }


 public:
  // Writes the bytes at the offset through the capture.
  void write(std::uint64_t offset, const base::Bytes& bytes) {
    // A failed ASSERT leaves only this helper; the calling test carries on and may report further
    // failures.
    ASSERT_THAT(wal_capture_wal_write(*capture_, offset, bytes), IsOk());
  }
  // Appends frames at frame index `first`.
  void write_frames(std::uint64_t first, const std::vector<base::Bytes>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) write(frame_offset(first + i), frames[i]);
  }
  // One committed transaction in its own bracket: header (when given) and frames.
  void commit(const std::vector<std::pair<std::uint64_t, base::Bytes>>& writes) {
    // The order matters: the bracket opens and gets its statement before any write, the sync
    // recognises the commit, and the bracket closes as committed only after that. Each call must
    // therefore contain exactly one transaction.
    begin_with_statement(*capture_);
    for (const auto& [offset, bytes] : writes) write(offset, bytes);
    ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
    ASSERT_TRUE(capture_->durable_commit_seen());
    ASSERT_THAT(capture_->end_bracket(true), IsOk());
  }

 protected:
  std::unique_ptr<WalCapture> capture_;
  // Keeps the running WAL checksum, in which every frame continues from the one before. Frames
  // must be built in the order they will have in the log.
  WalBuilder builder_;
};

// Follows a transaction from its frames to the outbox entry and to the shared WAL state, checking
// that both describe the same two pages.
TEST_F(WalSyncTest, OneCommittedTransactionBecomesOneLocalCommit) {
  begin_with_statement(*capture_, "INSERT INTO t VALUES (7)");
  write(0, builder_.header());
  // The arguments are the page number, the database size in pages for a commit frame or 0 for any
  // other, and the page content. The second frame thus commits a database of two pages. A braced
  // list is evaluated left to right, which the running checksum relies on.
  write_frames(0, {builder_.frame(1, 0, test_page(1, 1)), builder_.frame(2, 2, test_page(2, 2))});
  ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
  EXPECT_TRUE(capture_->durable_commit_seen());
  ASSERT_THAT(capture_->end_bracket(true), IsOk());

  auto commits = outbox(*capture_);
  ASSERT_EQ(commits.size(), 1u);
  const values::LocalCommit& commit = commits[0];
  EXPECT_EQ(commit.piece_count(), 2u);
  ASSERT_EQ(commit.after_images().size(), 2u);
  // Images are numbered from 0 while WAL pages start at 1, so page 1 has index 0.
  EXPECT_EQ(commit.after_images()[0].index, 0u);
  EXPECT_EQ(commit.after_images()[0].digest, values::digest_of_bytes(test_page(1, 1)));
  EXPECT_EQ(commit.after_images()[1].digest, values::digest_of_bytes(test_page(2, 2)));
  ASSERT_EQ(commit.recipe().statements().size(), 1u);
  EXPECT_EQ(commit.recipe().statements()[0].sql, "INSERT INTO t VALUES (7)");
  EXPECT_EQ(commit.transaction_id().str().size(), 32u);
  EXPECT_EQ(capture_->counters.committed_transaction, 1u);

  WalSharedData data = state_->snapshot();
  ASSERT_TRUE(data.committed.has_value());
  EXPECT_EQ(data.committed->frame_count, 2u);
  // The bookmark stands just past the last recognised frame, where the next sync picks up.
  EXPECT_EQ(data.bookmark, frame_offset(2));
  EXPECT_EQ(data.committed_sizes, (std::set<std::uint64_t>{2}));
  EXPECT_TRUE(data.committed_page_versions.contains({1, values::digest_of_bytes(test_page(2, 2))}));
}

// Only the first transaction writes a header; the others append to the same log. Each local commit
// must carry just its own frame, although the shared frame count grows to 3.
TEST_F(WalSyncTest, ALaterTransactionResumesAfterTheRecognisedCommits) {
  commit({{0, builder_.header()}, {frame_offset(0), builder_.frame(1, 1, test_page(1))}});
  commit({{frame_offset(1), builder_.frame(1, 1, test_page(9))}});
  commit({{frame_offset(2), builder_.frame(2, 2, test_page(8))}});
  auto commits = outbox(*capture_);
  ASSERT_EQ(commits.size(), 3u);
  ASSERT_EQ(commits[1].after_images().size(), 1u);
  EXPECT_EQ(commits[1].after_images()[0].digest, values::digest_of_bytes(test_page(9)));
  EXPECT_EQ(commits[2].after_images()[0].index, 1u);
  EXPECT_EQ(state_->snapshot().committed->frame_count, 3u);
}

// Page 2 appears in frames 1 and 2 of one transaction. The commit must hold two images and not
// three, with the content of the later frame for page 2.
TEST_F(WalSyncTest, APageWrittenTwiceHandsItsLaterImage) {
  begin_with_statement(*capture_);
  write(0, builder_.header());
  write_frames(0, {builder_.frame(1, 0, test_page(3)), builder_.frame(2, 0, test_page(1)),
                   builder_.frame(2, 2, test_page(2))});
  ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
  auto commits = outbox(*capture_);
  ASSERT_EQ(commits.size(), 1u);
  ASSERT_EQ(commits[0].after_images().size(), 2u);
  EXPECT_EQ(commits[0].after_images()[1].index, 1u);
  EXPECT_EQ(commits[0].after_images()[1].digest, values::digest_of_bytes(test_page(2)));
}

TEST_F(WalSyncTest, AFrameRewrittenInPlaceWithinTheTransactionCounts) {
  // SQLite rewrites the frame of a page that the open transaction already wrote.
  begin_with_statement(*capture_);
  write(0, builder_.header());
  // Saves the checksum state before frame 0, so that the replacement frame can be built from the
  // same point in the chain.
  auto [s1, s2] = builder_.running();
  write_frames(0, {builder_.frame(1, 0, test_page(1))});
  builder_.set_running(s1, s2);
  base::Bytes rewritten = builder_.frame(1, 0, test_page(3));
  write_frames(0, {rewritten});
  // Frame 1 continues from the rewritten frame 0. A scan that still used the first version of
  // frame 0 would find the chain broken here.
  write_frames(1, {builder_.frame(2, 2, test_page(4))});
  ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
  auto commits = outbox(*capture_);
  ASSERT_EQ(commits.size(), 1u);
  ASSERT_EQ(commits[0].after_images().size(), 2u);
  EXPECT_EQ(commits[0].after_images()[0].digest, values::digest_of_bytes(test_page(3)));
}

// The commit frame sets the size to two pages, so page 3, index 2, lies outside the database and
// is left out. Page 2 is written before page 1, yet it comes second in the result, because images
// are ordered by index.
TEST_F(WalSyncTest, PagesAtOrAboveTheCommitSizeAreDropped) {
  begin_with_statement(*capture_);
  write(0, builder_.header());
  write_frames(0, {builder_.frame(3, 0, test_page(1)), builder_.frame(2, 0, test_page(3)),
                   builder_.frame(1, 2, test_page(2))});
  ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
  auto commits = outbox(*capture_);
  ASSERT_EQ(commits.size(), 1u);
  ASSERT_EQ(commits[0].after_images().size(), 2u);
  EXPECT_EQ(commits[0].after_images()[1].index, 1u);
  EXPECT_EQ(commits[0].piece_count(), 2u);
}

// The commit frame is written three times byte for byte: the first copy commits and the other two
// count as padding.
TEST_F(WalSyncTest, PaddingFramesAreCountedAndSkippedNextTime) {
  begin_with_statement(*capture_);
  write(0, builder_.header());
  base::Bytes commit_frame = builder_.frame(1, 1, test_page(1));
  write_frames(0, {commit_frame, commit_frame, commit_frame});
  ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
  ASSERT_THAT(capture_->end_bracket(true), IsOk());
  EXPECT_EQ(capture_->counters.padding_frame, 2u);
  WalSharedData data = state_->snapshot();
  // The frame count stops at the commit, while the bookmark moves past the padding to frame 3, so
  // the next sync does not meet those copies again.
  EXPECT_EQ(data.committed->frame_count, 1u);
  EXPECT_EQ(data.padding_count, std::optional<std::uint64_t>(2));
  EXPECT_EQ(data.bookmark, frame_offset(3));

  commit({{frame_offset(3), builder_.frame(2, 2, test_page(5))}});
  auto commits = outbox(*capture_);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].after_images()[0].index, 1u);
  // The new commit is the fourth frame of the log, so the count now takes in the two padding
  // frames: 1 + 2 + 1.
  EXPECT_EQ(state_->snapshot().committed->frame_count, 4u);
}

TEST_F(WalSyncTest, ANewWalGenerationAfterACheckpointIsRecognised) {
  commit({{0, builder_.header()}, {frame_offset(0), builder_.frame(1, 1, test_page(1))},
          {frame_offset(1), builder_.frame(2, 0, test_page(2))}});
  // The frame at index 1 had no commit; only frame 0 committed... commit it now.
  ASSERT_EQ(outbox(*capture_).size(), 1u);

  // SQLite restarts the WAL: a new header with the next salts, frames from frame 0.
  // The old frames beyond the new commit carry the old salts and are left alone.
  WalBuilder restarted(true, 0x11223345, 0x01020304, 1);
  commit({{0, restarted.header()}, {frame_offset(0), restarted.frame(1, 1, test_page(7))}});
  auto commits = outbox(*capture_);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].after_images()[0].digest, values::digest_of_bytes(test_page(7)));
  WalSharedData data = state_->snapshot();
  // Frame counting starts over with the new header, and the bookmark of the earlier generation is
  // dropped once, as the counter below confirms.
  EXPECT_EQ(data.committed->frame_count, 1u);
  EXPECT_EQ(data.committed_page_versions.size(), 1u);  // the old generation's are gone
  EXPECT_EQ(capture_->counters.bookmark_invalidation, 1u);
}

// A sync that finds just the header has nothing to publish, which is success and not the
// missing-commit error that frames without a commit would cause.
TEST_F(WalSyncTest, HeaderOnlyWritesSyncWithoutACommit) {
  begin_with_statement(*capture_);
  write(0, builder_.header());
  ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
  EXPECT_FALSE(capture_->durable_commit_seen());
  EXPECT_TRUE(outbox(*capture_).empty());
}

// Once a bracket has its commit, another sync is counted but publishes nothing, even though a
// further commit frame was written in between.
TEST_F(WalSyncTest, SecondSyncInTheBracketChangesNothing) {
  begin_with_statement(*capture_);
  write(0, builder_.header());
  write_frames(0, {builder_.frame(1, 1, test_page(1))});
  ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
  write_frames(1, {builder_.frame(1, 1, test_page(2))});
  ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
  EXPECT_EQ(outbox(*capture_).size(), 1u);
  EXPECT_EQ(capture_->counters.wal_sync, 2u);
}

TEST_F(WalSyncTest, ACommitRefusedAfterTheRecipeKeepsTheStatements) {
  // The recipe takes the recorded statements without copying them; a refusal before
  // the branch takes the transaction must hand them back untouched.
  struct Case {
    const char* name;
    // Runs after the writes and just before the sync, so everything up to the sync succeeds and
    // the refusal comes from the spoiled field alone.
    void (*spoil)(WalCapture&);
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"committed counter", [](WalCapture& c) { c.counters.committed_transaction = UINT64_MAX; },
       ErrorKind::InternalFailure, "committed transaction counter overflowed"},
      {"transaction id", [](WalCapture& c) { c.transaction_id = "not a token"; },
       ErrorKind::ContractViolation, "transaction_id is not a portable non-empty token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its capture for good, so it gets a new one, which is closed at the end of
    // the pass.
    capture_ = attach();
    ASSERT_NE(capture_, nullptr);
    begin_with_statement(*capture_, "INSERT INTO t VALUES (1)");
    ASSERT_THAT(capture_->record_statement(statement("INSERT INTO t VALUES (2)")), IsOk());
    // A copy taken before the sync, to compare the handed-back statements in content and order.
    const std::vector<CapturedStatement> recorded = capture_->statements;
    write(0, builder_.header());
    write_frames(0, {builder_.frame(1, 1, test_page(1))});
    c.spoil(*capture_);
    EXPECT_THAT(wal_capture_wal_sync(*capture_), FailsWith(c.kind, c.message));
    EXPECT_EQ(capture_->statements, recorded);
    EXPECT_EQ(wal_capture_checkpoint_metric(*capture_).statement_count, 2u);
    EXPECT_FALSE(capture_->durable_commit_seen());
    EXPECT_TRUE(outbox(*capture_).empty());
    // The failed sync leaves the bracket open. It has to be rolled back before the capture is
    // closed.
    ASSERT_THAT(capture_->end_bracket(false), IsOk());
    ASSERT_THAT(wal_capture_close(*capture_), IsOk());
  }
}

// Each row breaks one rule of a well-formed sync, and the message shows which check caught it. All
// rows share one capture, so every pass has to end with the log as it began.
TEST_F(WalSyncTest, MalformedSyncsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(WalSyncTest&, WalBuilder&)> writes;
    const char* message;
  };
  // A WAL header is 32 bytes, so 31 is one short. The 100 bytes after a commit and the frame cut
  // to 1000 bytes are both less than a full frame, but they get different messages, since only the
  // first follows a complete commit. In the checksum row, byte 500 lies in the page content,
  // behind the 24-byte frame header.
  const std::vector<Case> cases = {
      {"short header", [](WalSyncTest& t, WalBuilder& b) {
         base::Bytes header = b.header();
         header.resize(31);
         t.write(0, header);
       },
       "WAL header is incomplete"},
      {"two commits",
       [](WalSyncTest& t, WalBuilder& b) {
         t.write(0, b.header());
         t.write_frames(0, {b.frame(1, 1, test_page(1)), b.frame(2, 2, test_page(2))});
       },
       "one WAL sync contains more than one candidate transaction"},
      {"no commit frame",
       [](WalSyncTest& t, WalBuilder& b) {
         t.write(0, b.header());
         t.write_frames(0, {b.frame(1, 0, test_page(1))});
       },
       "WAL sync has no newly committed transaction"},
      {"bytes after commit",
       [](WalSyncTest& t, WalBuilder& b) {
         t.write(0, b.header());
         t.write_frames(0, {b.frame(1, 1, test_page(1))});
         t.write(frame_offset(1), base::Bytes(100, 1));
       },
       "WAL sync ends with bytes after its commit frame"},
      {"partial frame",
       [](WalSyncTest& t, WalBuilder& b) {
         t.write(0, b.header());
         base::Bytes frame = b.frame(1, 1, test_page(1));
         frame.resize(1000);
         t.write(frame_offset(0), frame);
       },
       "WAL sync ends with a newly written partial frame"},
      {"bad checksum",
       [](WalSyncTest& t, WalBuilder& b) {
         t.write(0, b.header());
         base::Bytes frame = b.frame(1, 1, test_page(1));
         frame[500] ^= 1;
         t.write(frame_offset(0), frame);
       },
       "WAL frame checksum is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is empty again for each row, so its frames must chain from a new header and not from
    // the checksum state of the row before.
    WalBuilder builder;
    begin_with_statement(*capture_);
    c.writes(*this, builder);
    EXPECT_THAT(wal_capture_wal_sync(*capture_), FailsWith(ErrorKind::ContractViolation, c.message));
    EXPECT_FALSE(capture_->durable_commit_seen());
    // The failed transaction's bytes are restored: the WAL is empty again.
    EXPECT_THAT(capture_->end_bracket(false), IsOk());
    EXPECT_EQ(state_->wal_length(), 0u);
  }
  EXPECT_TRUE(outbox(*capture_).empty());
}

// Both checksums are wrong here: byte 28 belongs to the second checksum word of the header, and
// byte 500 is page content that the frame checksum covers. With validation off the commit is still
// recognised.
TEST_F(WalSyncTest, ValidationOffAcceptsAWrongChecksum) {
  auto unvalidated = attach(false);
  ASSERT_NE(unvalidated, nullptr);
  begin_with_statement(*unvalidated);
  base::Bytes header = builder_.header();
  header[28] ^= 1;
  base::Bytes frame = builder_.frame(1, 1, test_page(1));
  frame[500] ^= 1;
  // Called directly because the write helper goes to the fixture's own capture, which has no
  // bracket open here.
  ASSERT_THAT(wal_capture_wal_write(*unvalidated, 0, header), IsOk());
  ASSERT_THAT(wal_capture_wal_write(*unvalidated, frame_offset(0), frame), IsOk());
  ASSERT_THAT(wal_capture_wal_sync(*unvalidated), IsOk());
  EXPECT_TRUE(unvalidated->durable_commit_seen());
}

// The log content is a valid commit, so the refusal can come only from the replay-prefix mark set
// inside the bracket.
TEST_F(WalSyncTest, ReplayPrefixCannotPublish) {
  begin_with_statement(*capture_);
  capture_->set_replay_prefix(true);
  write(0, builder_.header());
  write_frames(0, {builder_.frame(1, 1, test_page(1))});
  EXPECT_THAT(wal_capture_wal_sync(*capture_),
              FailsWith(ErrorKind::ContractViolation, "replay prefix cannot publish"));
  EXPECT_TRUE(outbox(*capture_).empty());
}

// The bracket is opened without the helper that records a statement. Writing the header alone is
// enough to be refused here, whereas the same bytes sync without error once a statement has been
// recorded.
TEST_F(WalSyncTest, AWriteWithoutARecordedStatementCannotCommit) {
  ASSERT_THAT(capture_->begin_transaction_bracket(), IsOk());
  write(0, builder_.header());
  EXPECT_THAT(wal_capture_wal_sync(*capture_),
              FailsWith(ErrorKind::ContractViolation, "write transaction has no recorded statement"));
}

// A refused bracket (rollback-only, or the rollback signal set) cannot commit
// through the sync: success would let SQLite count the transaction committed with
// no local commit behind it. The sync fails, SQLite rolls back, and the bracket's
// rollback restores the WAL. Only the WAL header written (SQLite's header sync
// before its first frames) is no commit and still syncs.
TEST_F(WalSyncTest, RefusedBracketsCannotCommitThroughTheSync) {
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "rollback-only" : "rollback signal");
    begin_with_statement(*capture_);
    // The capture and the test share this flag, so storing true later takes effect on a bracket
    // that is already open. Each pass installs its own flag, and it stays false in the
    // rollback-only variant.
    auto signal = std::make_shared<std::atomic<bool>>(false);
    capture_->set_rollback_signal(signal);
    if (variant == 0) {
      ASSERT_THAT(capture_->mark_rollback_only(), IsOk());
    } else {
      signal->store(true);
    }
    WalBuilder builder;
    write(0, builder.header());
    EXPECT_THAT(wal_capture_wal_sync(*capture_), IsOk());
    write_frames(0, {builder.frame(1, 1, test_page(1))});
    EXPECT_THAT(wal_capture_wal_sync(*capture_),
                FailsWith(ErrorKind::ContractViolation, "rollback-only transaction cannot commit"));
    EXPECT_FALSE(capture_->durable_commit_seen());
    // Neither variant has a commit before it, so the shared state must show none at all.
    EXPECT_FALSE(state_->snapshot().committed.has_value());
    EXPECT_THAT(capture_->end_bracket(false), IsOk());
    // The rollback empties the log, which lets the second variant start again with a new header at
    // offset 0.
    EXPECT_EQ(state_->wal_length(), 0u);
  }
  EXPECT_TRUE(outbox(*capture_).empty());
}

}  // namespace
}  // namespace quorvel::capture::test
