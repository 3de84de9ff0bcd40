// The rollback capture's state and file traffic: attach, reads, writes, sizes, the
// journal buffer, the common refusals and close.
#include <gtest/gtest.h>

#include <functional>

#include "capture/rollback_journal.h"
#include "rollback_test_support.h"
#include "storage/filesystem_local_storage.h"

namespace quorvel::capture::test {
namespace {

using base::ErrorKind;

TEST(RollbackCaptureTest, AttachDeletesTheLegacyJournalEntry) {
  CaptureBranchFixture fixture(values::EngineProfile::RollbackV1);
  {
    // The access lives only in this block. It is released before the storage is opened directly
    // below, and the same is done there with an explicit close before the branch is opened again.
    auto access = fixture.open_access();  // creates the branch
  }
  {
    QV_ASSERT_OK_AND_ASSIGN(auto store,
                            storage::FilesystemLocalStorage::open(fixture.path(), 1 << 20));
    auto name = values::parse_local_name(std::string(kRollbackJournalName));
    auto group = values::parse_group_id("legacy-journal");
    ASSERT_TRUE(name && group);
    // Writes an entry under the journal's name straight into the storage, since the capture itself
    // keeps the journal in a buffer and would not create one.
    storage::LocalOperation put = storage::LocalOperation::put(*name, base::to_bytes("journal"));
    ASSERT_THAT(store->commit(*group, std::span<const storage::LocalOperation>(&put, 1)), IsOk());
    ASSERT_THAT(store->close(), IsOk());
  }
  auto access = fixture.open_access();
  // Makes sure the planted entry is visible before attaching; otherwise the empty list afterwards
  // would prove nothing.
  ASSERT_EQ(access.held_branch()->capture_names.size(), 1u);
  QV_ASSERT_OK_AND_ASSIGN(auto capture, rollback_capture_attach(std::move(access)));
  EXPECT_TRUE(capture->branch_access().held_branch()->capture_names.empty());
  ASSERT_THAT(rollback_capture_close(*capture), IsOk());
  // The first check looks at the branch held by the capture. Opening it anew shows that the
  // deletion reached the storage and not just the state in memory.
  auto reopened = fixture.open_access();
  EXPECT_TRUE(reopened.held_branch()->capture_names.empty());
}

TEST(RollbackCaptureTest, AttachToReleasedBranchFails) {
  // A default-constructed access holds no branch, which attach treats the same as one that was
  // released.
  EXPECT_THAT(rollback_capture_attach(branch::BranchAccess{}),
              FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));
}

TEST(RollbackCaptureTest, ReadsBeyondTheEndAreZero) {
  RollbackHarness harness;
  harness.begin_write();
  // The usual path to a committed page: write and sync prepare the commit, the journal delete
  // promotes it and the end closes the bracket. The reads below therefore run without a bracket,
  // against a file of exactly one page.
  harness.write_and_sync({{0, header_page(1)}});
  ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
  ASSERT_THAT(harness.capture().end_bracket(true), IsOk());

  // Full-page read at the end offset takes the piecewise path and returns zeros.
  QV_ASSERT_OK_AND_ASSIGN(auto at_end, rollback_main_read(harness.capture(), kPage, kPage));
  EXPECT_EQ(at_end, base::Bytes(kPage, 0));
  // A read straddling the end: the page's tail, then zeros.
  QV_ASSERT_OK_AND_ASSIGN(auto straddle, rollback_main_read(harness.capture(), kPage - 4, 8));
  EXPECT_EQ(straddle, (base::Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  QV_ASSERT_OK_AND_ASSIGN(auto head, rollback_main_read(harness.capture(), 0, 16));
  // The SQLite header string is 16 bytes long with its closing NUL, so the comparison stops at 15
  // characters.
  EXPECT_EQ(base::as_text(head).substr(0, 15), "SQLite format 3");
  QV_ASSERT_OK_AND_ASSIGN(auto size, rollback_main_size(harness.capture()));
  EXPECT_EQ(size, kPage);
}

TEST(RollbackCaptureTest, WriteFarBeyondTheEndFillsTheGapWithZeroPages) {
  RollbackHarness harness;
  harness.begin_write();
  // Offset 4 * kPage is the page with index 4, so the file grows from 0 to 5 pages. Pages 0 to 3
  // were never written by the caller, but they count as dirty too, because the commit has to
  // contain them.
  ASSERT_THAT(rollback_main_write(harness.capture(), 4 * kPage, page_of(9)), IsOk());
  EXPECT_EQ(harness.capture().page_count(), 5u);
  EXPECT_EQ(harness.capture().dirty_pages().size(), 5u);
  QV_ASSERT_OK_AND_ASSIGN(auto size, rollback_main_size(harness.capture()));
  EXPECT_EQ(size, 5 * kPage);
  QV_ASSERT_OK_AND_ASSIGN(auto gap, rollback_main_read(harness.capture(), 2 * kPage, kPage));
  EXPECT_EQ(gap, base::Bytes(kPage, 0));
  // Starts 10 bytes into the page and reads 3, so this also covers a read that is neither aligned
  // nor a full page.
  QV_ASSERT_OK_AND_ASSIGN(auto written, rollback_main_read(harness.capture(), 4 * kPage + 10, 3));
  EXPECT_EQ(written, (base::Bytes{9, 9, 9}));
  EXPECT_EQ(harness.capture().transaction_id(), "tx-1");
}

TEST(RollbackCaptureTest, TruncationToTheCurrentSizeDoesNothing) {
  RollbackHarness harness;
  harness.begin_write();
  // The new branch has no pages, so 0 is its current size. The call must not count as a change: no
  // transaction id is assigned and the truncate counter stays at 0.
  ASSERT_THAT(rollback_main_truncate(harness.capture(), 0), IsOk());
  EXPECT_FALSE(harness.capture().transaction_id().has_value());
  EXPECT_EQ(harness.capture().counters().main_truncate, 0u);
}

TEST(RollbackCaptureTest, GrowingTruncationAddsZeroPages) {
  RollbackHarness harness;
  harness.begin_write();
  // Truncating can also grow the file. From 0 to 3 pages, the added pages are dirty just like
  // written ones, but adding them doesn't prepare a commit yet.
  ASSERT_THAT(rollback_main_truncate(harness.capture(), 3 * kPage), IsOk());
  EXPECT_EQ(harness.capture().page_count(), 3u);
  EXPECT_EQ(harness.capture().dirty_pages().size(), 3u);
  EXPECT_FALSE(harness.capture().prepared());
}

TEST(RollbackCaptureTest, MainTrafficRefusals) {
  struct Case {
    const char* name;
    std::function<base::Result<>(RollbackCapture&)> call;
    const char* message;
  };
  // The huge write is aligned and one full page long, so it passes the first two checks and is
  // refused for the resulting size alone. In the journal case the offset is 2^64 - 1, and adding 2
  // bytes would wrap around to 1, which looks like a small size unless the overflow is checked
  // first.
  const Case cases[] = {
      {"unaligned write", [](RollbackCapture& c) { return rollback_main_write(c, 1, page_of(0)); },
       "main xWrite offset is not page aligned"},
      {"short write", [](RollbackCapture& c) { return rollback_main_write(c, 0, base::Bytes(512, 0)); },
       "main xWrite must replace exactly one complete page"},
      {"unaligned truncate", [](RollbackCapture& c) { return rollback_main_truncate(c, 100); },
       "main xTruncate size is not page aligned"},
      {"huge write", [](RollbackCapture& c) { return rollback_main_write(c, ((std::uint64_t{1} << 48) - 1) * kPage, page_of(0)); },
       "main-file size overflowed"},
      {"journal write overflow",
       [](RollbackCapture& c) { return rollback_journal_write(c, ~std::uint64_t{0}, base::Bytes(2, 0)); },
       "journal write is too large"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    RollbackHarness harness;
    harness.begin_write();
    EXPECT_THAT(test_case.call(harness.capture()),
                FailsWith(ErrorKind::ContractViolation, test_case.message));
    // The refusals come before the transaction id is assigned, so a rejected call leaves the
    // bracket as if no write had been tried.
    EXPECT_FALSE(harness.capture().transaction_id().has_value());
  }
}

// The common checks: exact revision (write side), closed, outside a bracket.
TEST(RollbackCaptureTest, CommonChecks) {
  // The operations return different result types, so each is wrapped in a function that answers
  // whether it failed with the given kind and message. The two flags say which of the common
  // checks apply to it.
  struct Op {
    const char* name;
    bool write_side;
    bool needs_bracket;
    std::function<bool(RollbackCapture&, ErrorKind, const char*)> fails;
  };
  // Generic, because the results carry different value types. It compares the whole message, and a
  // success counts as false.
  auto check = [](auto result, ErrorKind kind, const char* message) {
    return !result && result.error().kind == kind && result.error().message == message;
  };
  // Reading the main file and its size work without a bracket. Reading or sizing the journal and
  // syncing the main file need a bracket but are not on the write side, so an exact revision isn't
  // tested as a reason to refuse them.
  const Op ops[] = {
      {"main read", false, false, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_main_read(c, 0, 10), k, m); }},
      {"main size", false, false, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_main_size(c), k, m); }},
      {"main write", true, true, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_main_write(c, 0, page_of(1)), k, m); }},
      {"main truncate", true, true, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_main_truncate(c, kPage), k, m); }},
      {"main sync", false, true, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_main_sync(c), k, m); }},
      {"journal read", false, true, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_journal_read(c, 0, 4), k, m); }},
      {"journal write", true, true, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_journal_write(c, 0, base::Bytes(4, 1)), k, m); }},
      {"journal truncate", true, true, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_journal_truncate(c, 0), k, m); }},
      {"journal sync", true, true, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_journal_sync(c), k, m); }},
      {"journal size", false, true, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_journal_size(c), k, m); }},
      {"journal delete", true, true, [&](RollbackCapture& c, ErrorKind k, const char* m) { return check(rollback_journal_delete(c), k, m); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    {
      RollbackHarness harness;
      if (op.needs_bracket) {
        EXPECT_TRUE(op.fails(harness.capture(), ErrorKind::ContractViolation,
                             "SQLite file traffic occurred outside a transaction"));
      }
      // The bracket can be opened on an exact revision; it is the write-side calls inside it that
      // are refused.
      rollback_capture_set_exact_revision(harness.capture(), true);
      ASSERT_THAT(harness.capture().begin_transaction_bracket(), IsOk());
      if (op.write_side) {
        EXPECT_TRUE(op.fails(harness.capture(), ErrorKind::ReadOnlyRevision,
                             "exact-revision session cannot write the main database"));
      }
      ASSERT_THAT(rollback_capture_close(harness.capture()), IsOk());
      // Cleared again so that the write-side operations get past the exact-revision check and
      // report the closed capture.
      rollback_capture_set_exact_revision(harness.capture(), false);
      EXPECT_TRUE(op.fails(harness.capture(), ErrorKind::StorageUnavailable,
                           "rollback capture is closed"));
    }
  }
}

TEST(RollbackCaptureTest, JournalBufferReadsWritesAndSizes) {
  RollbackHarness harness;
  harness.begin_write();
  RollbackCapture& capture = harness.capture();
  // Writing 3 bytes at offset 4 of an empty buffer gives a size of 7, with bytes 0 to 3 filled
  // with zeros.
  ASSERT_THAT(rollback_journal_write(capture, 4, base::Bytes{1, 2, 3}), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(auto size, rollback_journal_size(capture));
  EXPECT_EQ(size, 7u);
  // Reads offsets 2 to 9: two bytes of the gap, the three written ones, and three zeros for the
  // part beyond the end. The read always returns the requested length here and isn't cut short at
  // 7.
  QV_ASSERT_OK_AND_ASSIGN(auto read, rollback_journal_read(capture, 2, 8));
  EXPECT_EQ(read, (base::Bytes{0, 0, 1, 2, 3, 0, 0, 0}));
  ASSERT_THAT(rollback_journal_truncate(capture, 5), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(size, rollback_journal_size(capture));
  EXPECT_EQ(size, 5u);
  // Without a main-file change the journal's invalidation forms only empty it.
  ASSERT_THAT(rollback_journal_delete(capture), IsOk());
  EXPECT_FALSE(capture.journal_holds_bytes());
  ASSERT_THAT(capture.end_bracket(true), IsOk());
}

TEST(RollbackCaptureTest, CloseAbortsAPreparedCommit) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync({{0, header_page(1)}});
  // Syncing prepared a commit but the journal was not deleted, so the commit is still undecided
  // when the capture closes.
  ASSERT_TRUE(harness.branch().prepared.has_value());
  ASSERT_THAT(rollback_capture_close(harness.capture()), IsOk());
  EXPECT_TRUE(harness.capture().closed());
  EXPECT_EQ(harness.capture().counters().aborted_commit, 1u);
  // Closing a second time succeeds and does nothing harmful, so callers need not remember whether
  // they have closed it.
  EXPECT_THAT(rollback_capture_close(harness.capture()), IsOk());
  // The counter shows what the capture did; reopening shows what was stored. No prepared commit
  // may survive there, and nothing may have reached the outbox.
  auto reopened = harness.reopen();
  EXPECT_FALSE(reopened.held_branch()->prepared.has_value());
  EXPECT_TRUE(CaptureBranchFixture::outbox(reopened).empty());
}

TEST(RollbackCaptureTest, ReadsWithoutATransactionFollowTheBranch) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync({{0, header_page(2)}, {1, page_of(5)}});
  // Before the invalidation the branch still has no page: the capture's count is used.
  QV_ASSERT_OK_AND_ASSIGN(auto inside, rollback_main_read(harness.capture(), kPage, 4));
  EXPECT_EQ(inside, (base::Bytes{5, 5, 5, 5}));
  ASSERT_THAT(harness.capture().end_bracket(false), IsOk());
  // The bracket ended without the journal being deleted, so the two pages were never promoted. The
  // size comes from the branch again, which still has none.
  QV_ASSERT_OK_AND_ASSIGN(auto size, rollback_main_size(harness.capture()));
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace quorvel::capture::test
