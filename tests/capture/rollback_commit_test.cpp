// The rollback commit protocol over hand-built SQLite traffic: prepare at the main
// sync, promote at the journal's invalidation, abort otherwise.
#include <gtest/gtest.h>

#include <functional>

#include "rollback_test_support.h"

namespace quorvel::capture::test {
namespace {

using base::ErrorKind;

// The header page declares two pages and the map holds exactly two, so the sync can prepare the
// commit with both pages as after images.
std::map<std::uint64_t, base::Bytes> two_pages() {
  return {{0, header_page(2)}, {1, page_of(0xab)}};
}

// The branch's stored pages of the first outbox commit equal `pages`.
void expect_commit_pages(RollbackHarness& harness, const values::LocalCommit& commit,
                         const std::map<std::uint64_t, base::Bytes>& pages) {
  // The counts are compared first because the loop over the images alone would pass for a commit
  // that lacks one of the pages.
  ASSERT_EQ(commit.after_images().size(), pages.size());
  for (const auto& image : commit.after_images()) {
    ASSERT_TRUE(pages.contains(image.index));
    // An after image is compared by its digest; the page bytes themselves are read back through
    // the capture in the next loop.
    EXPECT_EQ(image.digest, values::digest_of_bytes(pages.at(image.index)));
  }
  for (const auto& [index, bytes] : pages) {
    // Map keys are page indexes while reads take byte offsets, so index 1 is read at 1 * kPage.
    QV_ASSERT_OK_AND_ASSIGN(auto read, rollback_main_read(harness.capture(), index * kPage, kPage));
    EXPECT_EQ(read, bytes);
  }
}

// The three invalidation forms SQLite produces, one per journal mode.
struct InvalidationCase {
  // Becomes the suffix of the generated test name, so it must be unique and free of spaces.
  const char* name;
  std::function<base::Result<>(RollbackCapture&)> invalidate;
};

class RollbackInvalidationTest : public ::testing::TestWithParam<InvalidationCase> {};

// Follows one transaction through both phases. The main sync stores a prepared commit on the
// branch but publishes nothing; the journal invalidation moves it to the outbox; end_bracket then
// only has to agree with what has already happened.
TEST_P(RollbackInvalidationTest, AutocommitInsertBecomesOneLocalCommit) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync(two_pages());
  // The preparation must show both in the capture and in the branch's stored state, with the
  // outbox still empty, because a sync alone does not decide the commit.
  EXPECT_TRUE(harness.capture().prepared());
  EXPECT_TRUE(harness.branch().prepared.has_value());
  EXPECT_TRUE(harness.outbox().empty());

  ASSERT_THAT(GetParam().invalidate(harness.capture()), IsOk());
  // The commit is durable from the invalidation on, before the bracket ends, and the prepared slot
  // is already empty.
  EXPECT_TRUE(harness.capture().durable_commit_seen());
  EXPECT_FALSE(harness.branch().prepared.has_value());
  EXPECT_FALSE(harness.capture().journal_holds_bytes());
  ASSERT_THAT(harness.capture().end_bracket(true), IsOk());

  auto outbox = harness.outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].transaction_id().str(), "tx-1");
  EXPECT_EQ(outbox[0].piece_count(), 2u);
  ASSERT_EQ(outbox[0].recipe().statements().size(), 1u);
  EXPECT_EQ(outbox[0].recipe().statements()[0].sql, "INSERT INTO t VALUES (1)");
  expect_commit_pages(harness, outbox[0], two_pages());
  EXPECT_EQ(harness.capture().counters().prepared_commit, 1u);
  EXPECT_EQ(harness.capture().counters().promoted_commit, 1u);
  // The commit signal is handed back clear for the next transaction.
  EXPECT_FALSE(harness.commit_signal()->load());

  // The commit survives a reopen of the branch.
  auto reopened = harness.reopen();
  // Read through the reopened access rather than the harness, so the check depends on what was
  // stored and not on the capture's memory.
  EXPECT_EQ(CaptureBranchFixture::outbox(reopened).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RollbackInvalidationTest,
    ::testing::Values(
        InvalidationCase{"delete", [](RollbackCapture& c) { return rollback_journal_delete(c); }},
        InvalidationCase{"truncate",
                         [](RollbackCapture& c) { return rollback_journal_truncate(c, 0); }},
        InvalidationCase{"zero_header",
                         [](RollbackCapture& c) {
                           // These 28 zeros start at offset 0 and cover the whole header. Shorter
                           // or shifted zero writes are the near misses tested below.
                           return rollback_journal_write(c, 0, base::Bytes(28, 0));
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// Journal traffic that looks like, but is not, an invalidation.
TEST(RollbackCommitTest, NearInvalidationsDoNotPromote) {
  struct Case {
    const char* name;
    std::function<base::Result<>(RollbackCapture&)> traffic;
  };
  // Each entry falls short in one way: 12 zeros leave bytes 12 to 27 alone, a start at offset 4
  // leaves bytes 0 to 3, a truncation to 28 keeps a header's length, and a sync changes no bytes.
  const Case cases[] = {
      {"12 zero bytes at 0 over a nonce", [](RollbackCapture& c) { return rollback_journal_write(c, 0, base::Bytes(12, 0)); }},
      {"zeros at offset 4", [](RollbackCapture& c) { return rollback_journal_write(c, 4, base::Bytes(28, 0)); }},
      {"truncate to 28", [](RollbackCapture& c) { return rollback_journal_truncate(c, 28); }},
      {"journal sync", [](RollbackCapture& c) { return rollback_journal_sync(c); }},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A fresh harness for each case keeps one case's journal state from deciding the next one's
    // result.
    RollbackHarness harness;
    harness.begin_write();
    harness.write_and_sync(two_pages());
    ASSERT_THAT(test_case.traffic(harness.capture()), IsOk());
    EXPECT_FALSE(harness.capture().durable_commit_seen());
    // The prepared commit must survive such traffic, since the real invalidation may still follow.
    EXPECT_TRUE(harness.capture().prepared());
  }
}

// The truncation already promotes the commit, so the zero write that follows must be accepted
// without publishing a second one. Its 40 zero bytes make the journal longer than empty, yet it
// still counts as holding nothing.
TEST(RollbackCommitTest, ZeroHeaderAfterPromotionEmptiesTheJournal) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync(two_pages());
  ASSERT_THAT(rollback_journal_truncate(harness.capture(), 0), IsOk());
  ASSERT_THAT(rollback_journal_write(harness.capture(), 0, base::Bytes(40, 0)), IsOk());
  EXPECT_FALSE(harness.capture().journal_holds_bytes());
  EXPECT_EQ(harness.outbox().size(), 1u);
}

// A commit verdict needs an invalidation seen before it. Without one, end_bracket reports the
// contradiction but still finishes its work: the bracket closes, the prepared commit is removed
// and the abort is counted.
TEST(RollbackCommitTest, CommitWithoutInvalidationAbortsThePreparedCommit) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync(two_pages());
  EXPECT_THAT(harness.capture().end_bracket(true),
              FailsWith(ErrorKind::ContractViolation,
                        "engine reported commit without journal invalidation"));
  EXPECT_FALSE(harness.capture().bracket_active());
  EXPECT_FALSE(harness.branch().prepared.has_value());
  EXPECT_TRUE(harness.outbox().empty());
  EXPECT_EQ(harness.capture().counters().aborted_commit, 1u);
}

// A bracket that only reads gets no transaction id, even when a main sync passes through it. With
// nothing prepared, neither verdict can contradict the capture, so both end without an error.
TEST(RollbackCommitTest, ReadOnlyTransactionEndsCleanlyWithEitherVerdict) {
  for (bool verdict : {true, false}) {
    RollbackHarness harness;
    ASSERT_THAT(harness.capture().begin_transaction_bracket(), IsOk());
    ASSERT_THAT(rollback_main_read(harness.capture(), 0, 100), IsOk());
    ASSERT_THAT(rollback_main_sync(harness.capture()), IsOk());
    EXPECT_FALSE(harness.capture().transaction_id().has_value());
    EXPECT_THAT(harness.capture().end_bracket(verdict), IsOk());
    EXPECT_TRUE(harness.outbox().empty());
  }
}

// The prepared commit no longer matches the main file once page 1 is rewritten. The next sync does
// not prepare the new content but marks the transaction rollback-only, and from then on it can end
// only with a rollback verdict.
TEST(RollbackCommitTest, WriteAfterSyncMakesTheTransactionRollbackOnly) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync(two_pages());
  ASSERT_THAT(rollback_main_write(harness.capture(), kPage, page_of(0xcd)), IsOk());
  ASSERT_THAT(rollback_main_sync(harness.capture()), IsOk());
  EXPECT_TRUE(harness.capture().rollback_only());
  // The journal is discarded without promotion.
  ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
  EXPECT_FALSE(harness.capture().durable_commit_seen());
  // Deleting the journal of a rollback-only transaction is accepted as a plain discard, while
  // asking directly for the promotion is an error.
  EXPECT_THAT(rollback_journal_invalidated(harness.capture()),
              FailsWith(ErrorKind::ContractViolation, "rollback-only transaction cannot be promoted"));
  ASSERT_THAT(harness.capture().end_bracket(false), IsOk());
  EXPECT_FALSE(harness.branch().prepared.has_value());
  EXPECT_TRUE(harness.outbox().empty());
}

// Differs from the previous test only in the missing second sync. The transaction is not yet
// rollback-only, so the delete would mean a commit whose last page is not in the prepared images,
// and it is refused.
TEST(RollbackCommitTest, InvalidationAfterUnsyncedWriteIsRefused) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync(two_pages());
  ASSERT_THAT(rollback_main_write(harness.capture(), kPage, page_of(0xcd)), IsOk());
  EXPECT_THAT(rollback_journal_delete(harness.capture()),
              FailsWith(ErrorKind::ContractViolation,
                        "journal invalidation follows unsynchronized writes"));
  EXPECT_TRUE(harness.outbox().empty());
}

// Two refusals with different causes. A pending main write is reported as unsynchronized; with no
// main write at all, the complaint is that nothing was prepared.
TEST(RollbackCommitTest, InvalidationWithoutPreparationIsRefused) {
  RollbackHarness harness;
  harness.begin_write();
  ASSERT_THAT(rollback_main_write(harness.capture(), 0, header_page(1)), IsOk());
  EXPECT_THAT(rollback_journal_invalidated(harness.capture()),
              FailsWith(ErrorKind::ContractViolation,
                        "journal invalidation follows unsynchronized writes"));
  harness.capture().set_rollback_signal(nullptr);
  // This harness records a statement but writes no page, so the check for unsynchronized writes
  // has nothing to report and the missing preparation is what fails.
  RollbackHarness idle;
  idle.begin_write();
  EXPECT_THAT(rollback_journal_invalidated(idle.capture()),
              FailsWith(ErrorKind::ContractViolation, "journal invalidation has no prepared write"));
}

// In a replay prefix, writes and syncs go through as usual and only the promotion is refused. The
// transaction must then end with a rollback verdict, which clears the branch and leaves the outbox
// empty.
TEST(RollbackCommitTest, ReplayPrefixCannotPublish) {
  RollbackHarness harness;
  harness.begin_write();
  harness.capture().set_replay_prefix(true);
  harness.write_and_sync(two_pages());
  EXPECT_THAT(rollback_journal_delete(harness.capture()),
              FailsWith(ErrorKind::ContractViolation, "replay prefix cannot publish"));
  ASSERT_THAT(harness.capture().end_bracket(false), IsOk());
  EXPECT_FALSE(harness.branch().prepared.has_value());
  EXPECT_TRUE(harness.outbox().empty());
}

// The page count in the database header decides which written pages belong to the commit. The
// three blocks cover a count above, below and unrelated to the pages written.
TEST(RollbackCommitTest, HeaderSizeBoundsTheAfterImages) {
  {
    RollbackHarness harness;
    harness.begin_write();
    // The header claims three pages but only indexes 0 and 1 are written. The content of page 2
    // would be unknown, so the sync fails and nothing is prepared.
    ASSERT_THAT(rollback_main_write(harness.capture(), 0, header_page(3)), IsOk());
    ASSERT_THAT(rollback_main_write(harness.capture(), kPage, page_of(1)), IsOk());
    EXPECT_THAT(rollback_main_sync(harness.capture()),
                FailsWith(ErrorKind::ContractViolation,
                          "database header size exceeds the written main file"));
    EXPECT_FALSE(harness.capture().prepared());
  }
  {
    RollbackHarness harness;
    harness.begin_write();
    // Here the header claims one page while three are written. Indexes 1 and 2 lie past the end of
    // the database, so one piece and one after image remain.
    harness.write_and_sync({{0, header_page(1)}, {1, page_of(1)}, {2, page_of(2)}});
    ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
    auto outbox = harness.outbox();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].piece_count(), 1u);
    EXPECT_EQ(outbox[0].after_images().size(), 1u);
  }
  {
    // A header whose size is not valid (version-valid-for differs) is ignored.
    RollbackHarness harness;
    harness.begin_write();
    // The values 7 and 6 disagree, so the claimed size of one page does not count and both written
    // pages are kept, giving two pieces.
    harness.write_and_sync({{0, header_page(1, 7, 6)}, {1, page_of(1)}});
    ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
    EXPECT_EQ(harness.outbox().at(0).piece_count(), 2u);
  }
}

// Opens the bracket directly instead of through begin_write, which would record a statement. The
// main write is still accepted; the sync refuses, because a commit without a recipe could not be
// replayed.
TEST(RollbackCommitTest, SyncWithoutRecordedStatementIsRefused) {
  RollbackHarness harness;
  ASSERT_THAT(harness.capture().begin_transaction_bracket(), IsOk());
  ASSERT_THAT(rollback_main_write(harness.capture(), 0, header_page(1)), IsOk());
  EXPECT_THAT(rollback_main_sync(harness.capture()),
              FailsWith(ErrorKind::ContractViolation, "write transaction has no recorded statement"));
}

// Preparation needs the commit signal set and the rollback signal clear. In the first case both
// are set and the rollback signal wins; in the second neither is. The sync still succeeds, and the
// later journal delete counts as a discard.
TEST(RollbackCommitTest, SignalsKeepTheCommitFromBeingPrepared) {
  struct Case {
    const char* name;
    bool rollback;
    bool commit;
  };
  for (const Case& test_case : {Case{"rollback signal set", true, true},
                                Case{"commit signal clear", false, false}}) {
    SCOPED_TRACE(test_case.name);
    RollbackHarness harness;
    harness.begin_write();
    // Both signals are stored before write_and_sync because the sync is where the capture decides
    // whether to prepare.
    harness.rollback_signal()->store(test_case.rollback);
    harness.commit_signal()->store(test_case.commit);
    harness.write_and_sync(two_pages());
    EXPECT_FALSE(harness.capture().prepared());
    ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
    EXPECT_FALSE(harness.capture().durable_commit_seen());
    EXPECT_THAT(harness.capture().end_bracket(false), IsOk());
    EXPECT_TRUE(harness.outbox().empty());
  }
}

// A promotion cannot be taken back by a later verdict. end_bracket reports the conflict and closes
// the bracket, but the commit stays in the outbox, unlike the abort of a commit that was only
// prepared.
TEST(RollbackCommitTest, RollbackVerdictAfterPromotionFails) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync(two_pages());
  ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
  EXPECT_THAT(harness.capture().end_bracket(false),
              FailsWith(ErrorKind::ContractViolation,
                        "engine reported rollback after durable commit signal"));
  EXPECT_FALSE(harness.capture().bracket_active());
  EXPECT_EQ(harness.outbox().size(), 1u);
}

// Between the promotion and the end of the bracket the main file is frozen: a write or size change
// would make it differ from the commit already published.
TEST(RollbackCommitTest, MainChangesAfterPromotionAreRefused) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync(two_pages());
  ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
  EXPECT_THAT(rollback_main_write(harness.capture(), 0, page_of(1)),
              FailsWith(ErrorKind::ContractViolation, "main write follows the durable commit signal"));
  EXPECT_THAT(rollback_main_truncate(harness.capture(), kPage),
              FailsWith(ErrorKind::ContractViolation,
                        "main size change follows the durable commit signal"));
}

// The sync prepares a commit whose recipe holds "COMMIT". The recipe then changes to "END" while
// the pages stay the same, so the invalidation prepares once more before promoting. That gives a
// prepared count of 2 and a single commit with "END".
TEST(RollbackCommitTest, StatementsRecordedAfterPreparationArePreparedAgain) {
  RollbackHarness harness;
  ASSERT_THAT(harness.capture().begin_transaction_bracket(), IsOk());
  ASSERT_THAT(harness.capture().record_checked_statement(statement("COMMIT"), std::nullopt), IsOk());
  harness.write_and_sync(two_pages());
  // A drop and a new record after the preparation change the recipe.
  ASSERT_THAT(harness.capture().drop_failed_statement(statement("COMMIT")), IsOk());
  ASSERT_THAT(harness.capture().record_checked_statement(statement("END"), std::nullopt), IsOk());
  ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
  auto outbox = harness.outbox();
  ASSERT_EQ(outbox.size(), 1u);
  ASSERT_EQ(outbox[0].recipe().statements().size(), 1u);
  EXPECT_EQ(outbox[0].recipe().statements()[0].sql, "END");
  EXPECT_EQ(harness.capture().counters().prepared_commit, 2u);
}

// A second sync with no write in between is harmless. Both syncs are counted, but the commit is
// prepared once and the transaction stays promotable, unlike a sync that follows a new write.
TEST(RollbackCommitTest, RepeatedSyncWithoutChangesKeepsOnePreparation) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync(two_pages());
  ASSERT_THAT(rollback_main_sync(harness.capture()), IsOk());
  EXPECT_FALSE(harness.capture().rollback_only());
  EXPECT_EQ(harness.capture().counters().prepared_commit, 1u);
  EXPECT_EQ(harness.capture().counters().main_sync, 2u);
}

// An id armed ahead of the bracket takes the place of the "tx-1" an unarmed first commit gets.
// Ending the bracket clears it, so the next transaction cannot publish under the same id.
TEST(RollbackCommitTest, ArmedReplayIdNamesTheCommitAndIsClearedAtTheEnd) {
  RollbackHarness harness;
  ASSERT_THAT(harness.capture().arm_replay_transaction_id("replayed-1"), IsOk());
  harness.begin_write();
  harness.write_and_sync(two_pages());
  EXPECT_EQ(harness.capture().transaction_id(), "replayed-1");
  ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
  ASSERT_THAT(harness.capture().end_bracket(true), IsOk());
  EXPECT_FALSE(harness.capture().armed_transaction_id().has_value());
  EXPECT_EQ(harness.outbox().at(0).transaction_id().str(), "replayed-1");
}

// The first commit leaves a main file of three pages. The second one writes a header for one page
// and cuts the file to match, and that truncation prepares the commit without waiting for a sync.
TEST(RollbackCommitTest, ShrinkingTruncationPreparesAtOnce) {
  RollbackHarness harness;
  harness.begin_write();
  harness.write_and_sync({{0, header_page(3)}, {1, page_of(1)}, {2, page_of(2)}});
  ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
  ASSERT_THAT(harness.capture().end_bracket(true), IsOk());

  harness.begin_write("DELETE FROM t");
  ASSERT_THAT(rollback_journal_write(harness.capture(), 0, journal_header()), IsOk());
  ASSERT_THAT(rollback_main_write(harness.capture(), 0, header_page(1, 8)), IsOk());
  ASSERT_THAT(rollback_main_truncate(harness.capture(), kPage), IsOk());
  EXPECT_TRUE(harness.capture().prepared());
  // Only page 0 is dirty; the pages cut off at indexes 1 and 2 leave no dirty entry, so the second
  // commit has one piece.
  EXPECT_EQ(harness.capture().dirty_pages().size(), 1u);
  // The sync after the truncation must accept the existing preparation rather than treat it as a
  // change made after a sync.
  ASSERT_THAT(rollback_main_sync(harness.capture()), IsOk());
  ASSERT_THAT(rollback_journal_delete(harness.capture()), IsOk());
  ASSERT_THAT(harness.capture().end_bracket(true), IsOk());
  auto outbox = harness.outbox();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[1].piece_count(), 1u);
  QV_ASSERT_OK_AND_ASSIGN(auto size, rollback_main_size(harness.capture()));
  EXPECT_EQ(size, kPage);
}

// An I/O failure of the branch's storage at any point of a commit leaves no
// half-commit: after a reopen the transaction is either in the outbox with its pages
// or absent, and nothing stays prepared.
TEST(RollbackCommitTest, IoFaultSweepLeavesNoHalfCommit) {
  const auto pages = two_pages();
  bool saw_unfired = false;
  int prepare_failures = 0;
  int promote_failures = 0;
  // Each round moves the fault one mutating call further, until a round finishes without reaching
  // it. The limit of 40 keeps the loop finite if that never happens.
  for (std::uint64_t nth = 1; nth <= 40 && !saw_unfired; ++nth) {
    SCOPED_TRACE("fault at mutating call " + std::to_string(nth));
    RollbackHarness harness;
    harness.begin_write();
    // Armed after begin_write, so call 1 is the first mutating storage call of the commit itself
    // and not of the harness setup.
    harness.fixture().fs().arm({.ops = quorvel::testing::kFaultMutating, .nth = nth});

    RollbackCapture& capture = harness.capture();
    bool promoted = false;
    bool failed = false;
    for (const auto& [index, bytes] : pages) {
      // These writes must succeed in each round, so a fault can first show at the sync.
      ASSERT_THAT(rollback_main_write(capture, index * kPage, bytes), IsOk());
    }
    if (!rollback_main_sync(capture)) {
      failed = true;
      (void)capture.mark_rollback_only();  // as the VFS does for a failed callback
    }
    if (!failed) {
      auto invalidated = rollback_journal_delete(capture);
      promoted = invalidated.has_value();
      if (!promoted) (void)capture.mark_rollback_only();
    }
    EXPECT_EQ(capture.durable_commit_seen(), promoted);
    // The two counters separate faults during the preparation from faults during the promotion, so
    // that the end of the test can require both.
    prepare_failures += failed ? 1 : 0;
    promote_failures += (!failed && !promoted) ? 1 : 0;
    // SQLite reports the commit only when the journal was invalidated.
    auto ended = capture.end_bracket(promoted);
    // After a failed step the verdict is a rollback and its result is left unchecked; only a
    // promoted commit has to end without an error.
    if (promoted) {
      EXPECT_THAT(ended, IsOk());
    }
    // Read after end_bracket so that its storage calls are part of the sweep, and before the
    // reopen, which runs with the fault disarmed.
    saw_unfired = !harness.fixture().fs().fired();
    harness.fixture().fs().disarm();

    auto reopened = harness.reopen();
    auto* branch = reopened.held_branch();
    ASSERT_NE(branch, nullptr);
    EXPECT_FALSE(branch->prepared.has_value());
    auto outbox = CaptureBranchFixture::outbox(reopened);
    if (promoted) {
      ASSERT_EQ(outbox.size(), 1u);
    }
    if (!failed && !promoted) {
      // A failed promotion is ambiguous until the reopen settles it either way.
      ASSERT_LE(outbox.size(), 1u);
    }
    // A failed sync never reached the journal delete, so here even the reopen must not bring the
    // commit into the outbox.
    if (failed) {
      ASSERT_TRUE(outbox.empty());
    }
    // Whichever way the commit got here, through a normal promotion or through the reopen, it must
    // be complete: the expected id and each page's digest.
    if (outbox.size() == 1) {
      EXPECT_EQ(outbox[0].transaction_id().str(), "tx-1");
      ASSERT_EQ(outbox[0].after_images().size(), pages.size());
      for (const auto& image : outbox[0].after_images()) {
        EXPECT_EQ(image.digest, values::digest_of_bytes(pages.at(image.index)));
      }
    }
  }
  EXPECT_TRUE(saw_unfired) << "the sweep never reached a commit without a fault";
  // Without these two counts the sweep could pass although no fault ever hit one of the two
  // phases.
  EXPECT_GT(prepare_failures, 0);
  EXPECT_GT(promote_failures, 0);
}

}  // namespace
}  // namespace quorvel::capture::test
