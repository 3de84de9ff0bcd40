// WAL capture file traffic: main-file reads from the manifest, checkpoint writes,
// WAL writes, truncates and deletes, and the undo restore.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "capture/wal_capture.h"
#include "wal_test_support.h"

namespace quorvel::capture::test {
namespace {

using base::ErrorKind;

// Drives one WAL capture through the file calls SQLite would make and checks the shared state,
// counters and errors they leave. Pages are committed to the WAL in a transaction bracket, copied
// to the main file in a checkpoint bracket, and then served by main-file reads from the manifest.
// Ending a bracket with true keeps its changes, while false rolls the WAL back from the capture's
// undo record. Captures attached in the same test work on one shared state, so a test can look at
// results through snapshots or a second capture. Mutating traffic needs an open bracket of the
// right kind.
class WalTrafficTest : public WalCaptureTest {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with an empty shared state. A
  // fatal failure here keeps the test body from running with a null capture.
  void SetUp() override {
    capture_ = attach();
    ASSERT_NE(capture_, nullptr);
  }
  // Commits pages 1 and 2 (tags 1 and 2) with one padding frame.
  void commit_two_pages() {
    begin_with_statement(*capture_);
    ASSERT_THAT(wal_capture_wal_write(*capture_, 0, builder_.header()), IsOk());
    // The builder's checksum runs on from the header, so the frames must be built in the order
    // they are written. Commit size 0 marks a frame inside the transaction; the 2 in the next
    // frame ends it with a database of two pages.
    base::Bytes first = builder_.frame(1, 0, test_page(0xaa, 1));
    base::Bytes commit = builder_.frame(2, 2, test_page(0xbb, 2));
    // The commit frame's bytes go in twice, at indexes 1 and 2, and the second copy is the
    // padding. It is not built anew, so the builder's running checksum still stands at the commit
    // frame.
    const base::Bytes* frames[] = {&first, &commit, &commit};
    for (int i = 0; i < 3; ++i) {
      ASSERT_THAT(wal_capture_wal_write(*capture_, frame_offset(i), *frames[i]), IsOk());
    }
    ASSERT_THAT(wal_capture_wal_sync(*capture_), IsOk());
    ASSERT_THAT(capture_->end_bracket(true), IsOk());
  }

  // As a member of the derived class, the capture is destroyed before the base fixture's branches
  // and shared state that it was attached to.
  std::unique_ptr<WalCapture> capture_;
  WalBuilder builder_;
};

TEST_F(WalTrafficTest, CheckpointInstallsCommittedPagesThatMainReadsServe) {
  commit_two_pages();
  // The commit put both pages in the WAL alone, so the main file is still empty until a checkpoint
  // writes to it.
  ASSERT_THAT(wal_capture_main_size(*capture_), ::testing::Optional(0u));
  ASSERT_THAT(wal_capture_begin_bracket(*capture_, WalBracketKind::checkpoint), IsOk());
  // The page tag is right but the fill is not: a checkpoint write must match a committed version
  // of the page byte for byte.
  EXPECT_THAT(wal_capture_main_write(*capture_, 0, test_page(0xcc, 1)),
              FailsWith(ErrorKind::ContractViolation, "checkpoint bytes are not a committed WAL page version"));
  EXPECT_THAT(wal_capture_main_write(*capture_, 100, test_page(0xaa, 1)),
              FailsWith(ErrorKind::ContractViolation, "main xWrite offset is not page aligned"));
  ASSERT_THAT(wal_capture_main_write(*capture_, 0, test_page(0xaa, 1)), IsOk());
  ASSERT_THAT(wal_capture_main_write(*capture_, kPage, test_page(0xbb, 2)), IsOk());
  // The two rejected writes above are not counted.
  EXPECT_EQ(capture_->counters.checkpoint_write, 2u);
  // The commit frame fixed the size at two pages, so a truncate to three is refused while one to
  // exactly two passes.
  EXPECT_THAT(wal_capture_main_truncate(*capture_, 3 * kPage),
              FailsWith(ErrorKind::ContractViolation, "checkpoint cannot change the committed main-file size"));
  ASSERT_THAT(wal_capture_main_truncate(*capture_, 2 * kPage), IsOk());
  ASSERT_THAT(wal_capture_main_size(*capture_), ::testing::Optional(2 * kPage));
  EXPECT_EQ(state_->snapshot().manifest->overrides.size(), 2u);

  // 36 bytes of page 0 followed by 64 bytes of page 1; bytes past the end are zeros.
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes span, wal_capture_main_read(*capture_, 65500, 100));
  // Page 0 ends at 65536, so a read from 65500 takes 65536 - 65500 = 36 bytes of it. The other 64
  // come from the start of page 1 and so include its tag bytes.
  base::Bytes expected(36, 0xaa);
  base::Bytes second = test_page(0xbb, 2);
  expected.insert(expected.end(), second.begin(), second.begin() + 64);
  EXPECT_EQ(span, expected);
  // The read starts 10 bytes before the end of the file and asks for 20, so it succeeds with 10
  // page bytes and 10 zeros.
  QV_ASSERT_OK_AND_ASSIGN(base::Bytes tail, wal_capture_main_read(*capture_, 2 * kPage - 10, 20));
  EXPECT_EQ(tail, (base::Bytes{0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_THAT(wal_capture_main_read(*capture_, 0, kPage), ::testing::Optional(test_page(0xaa, 1)));

  // SQLite truncates the WAL; the bracket's end takes the branch's page list.
  ASSERT_THAT(wal_capture_wal_truncate(*capture_, 0), IsOk());
  // With the WAL empty, ending the bracket clears the overrides and the committed page versions,
  // and the pages are then read without them.
  ASSERT_THAT(capture_->end_bracket(true), IsOk());
  WalSharedData data = state_->snapshot();
  EXPECT_TRUE(data.manifest->overrides.empty());
  EXPECT_EQ(data.manifest->page_count, 2u);
  EXPECT_TRUE(data.committed_page_versions.empty());
  EXPECT_THAT(wal_capture_main_read(*capture_, kPage, kPage), ::testing::Optional(test_page(0xbb, 2)));
}

// A page read once is kept in the database's hot pages under its digest, and a
// second read, by this capture or another of the same database, takes it from there.
TEST_F(WalTrafficTest, AMainPageReadIsKeptInTheDatabasesHotPages) {
  commit_two_pages();
  ASSERT_THAT(wal_capture_begin_bracket(*capture_, WalBracketKind::checkpoint), IsOk());
  ASSERT_THAT(wal_capture_main_write(*capture_, 0, test_page(0xaa, 1)), IsOk());
  ASSERT_THAT(wal_capture_main_write(*capture_, kPage, test_page(0xbb, 2)), IsOk());
  ASSERT_THAT(wal_capture_wal_truncate(*capture_, 0), IsOk());
  ASSERT_THAT(capture_->end_bracket(true), IsOk());
  // Manifest pages count from 0, so index 1 is the page at offset kPage, which the WAL frame calls
  // page 2.
  const std::optional<values::Digest> digest = state_->snapshot().manifest->page_digest(1);
  ASSERT_TRUE(digest.has_value());
  // Checkpoint writes alone do not fill the hot pages; the first read does.
  EXPECT_EQ(state_->hot_pages.find(*digest), nullptr);

  EXPECT_THAT(wal_capture_main_read(*capture_, kPage, kPage), ::testing::Optional(test_page(0xbb, 2)));
  const SharedPage kept = state_->hot_pages.find(*digest);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, test_page(0xbb, 2));
  // Another capture of the database reads into SQLite's buffer from the kept page.
  std::unique_ptr<WalCapture> other = attach();
  ASSERT_NE(other, nullptr);
  // The 0x11 fill differs from the page's bytes, so a match shows that the read overwrote the
  // whole buffer.
  base::Bytes buffer(kPage, 0x11);
  ASSERT_THAT(wal_capture_main_read_into(*other, kPage, buffer), IsOk());
  EXPECT_EQ(buffer, test_page(0xbb, 2));
  // The second read added no entry, and its count went to the capture that made it.
  EXPECT_EQ(state_->hot_pages.entry_count(), 1u);
  EXPECT_EQ(other->counters.main_read, 1u);
}

TEST_F(WalTrafficTest, ACheckpointThatLeavesWalBytesKeepsItsOverrides) {
  commit_two_pages();
  ASSERT_THAT(wal_capture_begin_bracket(*capture_, WalBracketKind::checkpoint), IsOk());
  ASSERT_THAT(wal_capture_main_write(*capture_, 0, test_page(0xaa, 1)), IsOk());
  // The WAL was not truncated before the bracket ended, so the override for the one page written
  // stays in the manifest.
  ASSERT_THAT(capture_->end_bracket(true), IsOk());
  EXPECT_EQ(state_->snapshot().manifest->overrides.size(), 1u);
}

TEST_F(WalTrafficTest, APageWithoutADigestReadsAsZeros) {
  // The manifest is copied and then swapped in under the data mutex, so the object held by earlier
  // snapshots is not edited. The inner scope drops the lock before the read below.
  auto manifest = std::make_shared<MainManifest>(*state_->snapshot().manifest);
  manifest->page_count = 3;
  {
    std::unique_lock lock(state_->data_mutex);
    state_->data.manifest = manifest;
  }
  // Index 2 lies inside the page count of 3, so this is a page with no digest and not a read past
  // the end.
  EXPECT_THAT(wal_capture_main_read(*capture_, 2 * kPage, kPage), ::testing::Optional(base::Bytes(kPage, 0)));
  EXPECT_EQ(capture_->counters.main_read, 1u);
}

TEST_F(WalTrafficTest, TrafficIsCheckedAgainstTheBracket) {
  const base::Bytes header = builder_.header();
  auto outside = [](const base::Result<>& r) {
    return r.error() == base::make_error(ErrorKind::ContractViolation,
                                         "SQLite file traffic occurred outside a transaction");
  };
  EXPECT_TRUE(outside(wal_capture_wal_write(*capture_, 0, header)));
  EXPECT_TRUE(outside(wal_capture_wal_truncate(*capture_, 0)));
  EXPECT_TRUE(outside(wal_capture_wal_delete(*capture_)));
  EXPECT_TRUE(outside(wal_capture_wal_sync(*capture_)));
  EXPECT_TRUE(outside(wal_capture_main_write(*capture_, 0, test_page(1))));
  EXPECT_TRUE(outside(wal_capture_main_truncate(*capture_, 0)));
  // Reads and size queries need no bracket, even on an empty database.
  EXPECT_THAT(wal_capture_wal_read(*capture_, 0, 10), IsOk());
  EXPECT_THAT(wal_capture_wal_size(*capture_), IsOk());
  EXPECT_THAT(wal_capture_main_read(*capture_, 0, 10), IsOk());

  begin_with_statement(*capture_);
  EXPECT_THAT(wal_capture_main_write(*capture_, 0, test_page(1)),
              FailsWith(ErrorKind::ContractViolation, "main-file checkpoint traffic requires a checkpoint bracket"));
  EXPECT_THAT(wal_capture_main_sync(*capture_),
              FailsWith(ErrorKind::ContractViolation, "main-file checkpoint traffic requires a checkpoint bracket"));
  // A rejected call leaves the bracket open, so it must still be ended before the checkpoint
  // bracket can begin.
  ASSERT_THAT(capture_->end_bracket(false), IsOk());
  ASSERT_THAT(wal_capture_begin_bracket(*capture_, WalBracketKind::checkpoint), IsOk());
  EXPECT_THAT(wal_capture_wal_write(*capture_, 0, header),
              FailsWith(ErrorKind::ContractViolation, "checkpoint bracket cannot append WAL frames"));
  EXPECT_THAT(wal_capture_main_sync(*capture_), IsOk());
  ASSERT_THAT(capture_->end_bracket(false), IsOk());

  // No bracket is open here, yet the error is about the revision: that check comes before the
  // bracket check seen at the top of the test.
  capture_->exact_revision = true;
  EXPECT_THAT(wal_capture_wal_truncate(*capture_, 0),
              FailsWith(ErrorKind::ReadOnlyRevision, "exact-revision session cannot write the main database"));
}

TEST_F(WalTrafficTest, NoOpWritesChangeNothingButTheirCounters) {
  begin_with_statement(*capture_);
  // An empty write is counted but takes no ownership.
  ASSERT_THAT(wal_capture_wal_write(*capture_, 0, {}), IsOk());
  EXPECT_EQ(capture_->counters.wal_write, 1u);
  EXPECT_FALSE(capture_->ownership_held);
  EXPECT_FALSE(capture_->wal_mutated);

  ASSERT_THAT(wal_capture_wal_truncate(*capture_, 0), IsOk());
  ASSERT_THAT(wal_capture_wal_delete(*capture_), IsOk());
  EXPECT_EQ(capture_->counters.wal_truncate, 1u);
  EXPECT_EQ(capture_->counters.wal_delete, 1u);
  // Truncating or deleting an already empty WAL does take ownership, but with no bytes removed
  // there is no undo record and no transaction id.
  EXPECT_TRUE(capture_->ownership_held);
  EXPECT_FALSE(capture_->undo.has_value());
  EXPECT_FALSE(capture_->wal_mutated);
  EXPECT_FALSE(capture_->transaction_id.has_value());
}

TEST_F(WalTrafficTest, UndoRestoresTheWalByteForByte) {
  commit_two_pages();
  const WalSharedData before = state_->snapshot();
  begin_with_statement(*capture_);
  // Overwrite part of a committed frame, extend past the end, rewrite the header,
  // then cut the WAL short: every change is taken back.
  ASSERT_THAT(wal_capture_wal_write(*capture_, frame_offset(1) + 100, base::Bytes(5000, 0x77)), IsOk());
  ASSERT_THAT(wal_capture_wal_write(*capture_, frame_offset(3), builder_.frame(3, 3, test_page(3))), IsOk());
  ASSERT_THAT(wal_capture_wal_write(*capture_, 0, WalBuilder(false, 1, 2).header()), IsOk());
  ASSERT_THAT(wal_capture_wal_truncate(*capture_, frame_offset(1)), IsOk());
  // Four changes in one bracket invalidate the bookmark once, and the committed position stays
  // unset until the rollback.
  EXPECT_EQ(capture_->counters.bookmark_invalidation, 1u);
  EXPECT_FALSE(state_->snapshot().committed.has_value());
  EXPECT_GT(wal_capture_checkpoint_metric(*capture_).undo_bytes, 0u);
  ASSERT_THAT(capture_->end_bracket(false), IsOk());

  const WalSharedData after = state_->snapshot();
  EXPECT_EQ(after.wal.to_bytes(), before.wal.to_bytes());
  EXPECT_EQ(after.committed, before.committed);
  EXPECT_EQ(after.bookmark, before.bookmark);
  EXPECT_EQ(after.padding_count, before.padding_count);
  EXPECT_EQ(capture_->counters.rollback_restore, 1u);
}

TEST_F(WalTrafficTest, DeleteInsideABracketIsUndone) {
  commit_two_pages();
  const base::Bytes before = state_->snapshot().wal.to_bytes();
  begin_with_statement(*capture_);
  ASSERT_THAT(wal_capture_wal_delete(*capture_), IsOk());
  EXPECT_EQ(state_->wal_length(), 0u);
  // Unlike a delete of an empty WAL, removing real bytes gives the bracket a transaction id.
  EXPECT_TRUE(capture_->transaction_id.has_value());
  ASSERT_THAT(capture_->end_bracket(false), IsOk());
  EXPECT_EQ(state_->snapshot().wal.to_bytes(), before);
}

// Truncates and deletes inside a bracket: whole segments move into the undo record
// when nothing of the removed range is saved yet, and are copied otherwise. Either way
// the rollback gives the exact pre-bracket bytes back, and the undo size counts the
// same saved bytes.
TEST_F(WalTrafficTest, TruncatesAndDeletesAreUndoneByteForByte) {
  enum class Op { write, truncate, remove };
  struct Step {
    Op op;
    std::uint64_t offset = 0;  // write offset or truncate size
    // Used by writes alone; truncate and remove ignore it.
    std::uint64_t length = 0;
  };
  // The header and three frames: 32 + 3 * 65560 = 196712 bytes.
  const std::uint64_t size = frame_offset(3);
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool moved;  // the removed segments were moved, not copied
    // Counts pre-bracket bytes saved, each once, however often their range is changed. Bytes first
    // written inside the bracket add nothing.
    std::uint64_t undo_bytes;
  };
  // In the third case the first cut saves 65560 bytes, the rewrite past it saves none, and the cut
  // to frame_offset(1) + 5 saves 65555 more: 131115 in all. In the fourth, the 5 bytes saved by
  // the write lie in the range removed later, so the total is 131120 and not 131125.
  const std::vector<Case> cases = {
      {"truncate mid-frame", {{Op::truncate, frame_offset(1) + 100}}, true, size - frame_offset(1) - 100},
      {"truncate at a frame start", {{Op::truncate, frame_offset(2)}}, true, kFrame},
      {"truncate, rewrite past the cut, truncate lower",
       {{Op::truncate, frame_offset(2)}, {Op::write, frame_offset(2), 2 * kFrame}, {Op::truncate, frame_offset(1) + 5}},
       true, size - frame_offset(1) - 5},
      {"a changed byte in the removed range keeps the copy",
       {{Op::write, frame_offset(2) + 10, 5}, {Op::truncate, frame_offset(1)}}, false, size - frame_offset(1)},
      {"delete after a header write keeps the copy", {{Op::write, 0, 8}, {Op::remove}}, false, size},
      {"delete, a new WAL, delete again",
       {{Op::remove}, {Op::write, 0, 32}, {Op::write, 32, kFrame}, {Op::remove}}, true, size},
      {"grow past the old length, then cut below it",
       {{Op::write, size, kFrame}, {Op::truncate, frame_offset(1) + 1}}, true, size - frame_offset(1) - 1},
      {"truncate, grow by truncate, delete",
       {{Op::truncate, frame_offset(1) + 7}, {Op::truncate, frame_offset(3) + 50}, {Op::remove}}, true, size},
  };
  // One commit serves all the cases, because each ends in a rollback that must bring back this
  // same state.
  commit_two_pages();
  const WalSharedData before = state_->snapshot();
  ASSERT_EQ(before.wal.size(), size);
  for (const Case& c : cases) {
    begin_with_statement(*capture_);
    // The fill goes up with each write, so writes within a case differ from one another and from
    // the committed pages.
    std::uint8_t fill = 0x40;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::write:
          ASSERT_THAT(wal_capture_wal_write(*capture_, step.offset, base::Bytes(step.length, fill++)), IsOk()) << c.name;
          break;
        case Op::truncate:
          ASSERT_THAT(wal_capture_wal_truncate(*capture_, step.offset), IsOk()) << c.name;
          break;
        case Op::remove:
          ASSERT_THAT(wal_capture_wal_delete(*capture_), IsOk()) << c.name;
          break;
      }
    }
    ASSERT_TRUE(capture_->undo.has_value()) << c.name;
    // A set tail means that whole segments were moved into the undo record. This and the undo size
    // are read while the bracket is still open.
    EXPECT_EQ(capture_->undo->tail.has_value(), c.moved) << c.name;
    EXPECT_EQ(wal_capture_checkpoint_metric(*capture_).undo_bytes, c.undo_bytes) << c.name;
    ASSERT_THAT(capture_->end_bracket(false), IsOk()) << c.name;
    const WalSharedData after = state_->snapshot();
    EXPECT_TRUE(after.wal.to_bytes() == before.wal.to_bytes()) << c.name;
    EXPECT_EQ(after.committed, before.committed) << c.name;
    EXPECT_EQ(after.bookmark, before.bookmark) << c.name;
    EXPECT_EQ(after.padding_count, before.padding_count) << c.name;
  }
  EXPECT_EQ(capture_->counters.rollback_restore, cases.size());
}

// The bookkeeping check that can fail runs before the cut, so a failed truncate
// leaves the WAL as it was.
TEST_F(WalTrafficTest, AFailedTruncateLeavesTheWalWhole) {
  commit_two_pages();
  const base::Bytes before = state_->snapshot().wal.to_bytes();
  begin_with_statement(*capture_);
  // At the maximum, the next invalidation would overflow, which makes the truncate and the delete
  // fail before they touch the WAL.
  capture_->counters.bookmark_invalidation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THAT(wal_capture_wal_truncate(*capture_, frame_offset(1)),
              FailsWith(ErrorKind::InternalFailure, "bookmark invalidation counter overflowed"));
  EXPECT_THAT(wal_capture_wal_delete(*capture_),
              FailsWith(ErrorKind::InternalFailure, "bookmark invalidation counter overflowed"));
  EXPECT_TRUE(state_->snapshot().wal.to_bytes() == before);
  EXPECT_TRUE(state_->snapshot().committed.has_value());
  // The bracket can still be rolled back after the failed calls, and the bytes stay the same.
  ASSERT_THAT(capture_->end_bracket(false), IsOk());
  EXPECT_TRUE(state_->snapshot().wal.to_bytes() == before);
}

}  // namespace
}  // namespace quorvel::capture::test
