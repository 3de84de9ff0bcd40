// The local commit: one group per transaction (pieces, outbox record, clock) under
// its "txn:" receipt, the equal-content repeat, refusals, the lock-byte page, a
// failing group write, and the outbox scan at open.
#include "branch/branch_mutation.h"
#include "branch/local_commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "branch/replay_gates.h"
#include "commit_test_fixture.h"
#include "support/allocation_faults.h"
#include "values/crypto.h"

namespace quorvel::branch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::FaultPlan;
using quorvel::testing::IsOk;
using storage::LocalOperation;
using test::clock_op;
using test::CommitFixture;
using test::expected_commit;
using test::image;
using test::name;
using test::page;
using test::page_digest;
using test::Pages;
using test::pages_of;
using test::piece_delete_op;
using test::piece_put_op;
using test::record_name;
using test::recipe_of;
using test::record_put_op;
using test::txid;
using values::CommitProfile;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class LocalCommitTest : public CommitFixture {};

// Checks a first commit in three places: the group held by the store, the branch in memory, and
// the branch read back after a reopen.
TEST_F(LocalCommitTest, WritesOneGroupUnderTheTransactionReceipt) {
  // The commit must take sequence 5 and leave the clock at 6. The operation counter stays at 9,
  // because a commit that evicts nothing and installs no cache page uses no operation tick.
  set_clock(5, 9);
  QV_ASSERT_OK_AND_ASSIGN(bool written, commit("tx-1", pages_of({{0, 1}, {1, 2}}), 2));
  EXPECT_TRUE(written);

  const auto expected =
      expected_commit(5, "tx-1", CommitProfile::Wal, 0, 2, {image(0, 1), image(1, 2)});
  // The sequence is padded to 20 digits, enough for any unsigned 64-bit value, so names sort in
  // numeric order. The suffix is the transaction ID in hexadecimal: "tx-1" is the bytes 74 78 2d
  // 31.
  EXPECT_EQ(record_name("branch/outbox/", 5, "tx-1"),
            "branch/outbox/00000000000000000005-74782d31.json");
  std::vector<LocalOperation> group;
  // Piece writes are listed by digest, not by page index. The order matters because the group is
  // compared with the one already stored under the same receipt.
  for (auto seed : by_digest({1, 2})) group.push_back(piece_put_op(seed));
  group.push_back(record_put_op("branch/outbox/", expected));
  group.push_back(clock_op(6, 9));
  // The store already holds exactly this group under "txn:tx-1".
  raw_commit("txn:tx-1", group, /*expect_applied=*/false);

  ASSERT_EQ(branch().outbox.size(), 1u);
  EXPECT_EQ(branch().outbox.back(), expected);
  EXPECT_EQ(branch().next_commit, 6u);
  EXPECT_EQ(branch().next_operation, 9u);
  // Unlike the group, the manifest lists digests by page index: page 0, then page 1.
  EXPECT_EQ(branch().manifest.digests(), (std::vector{page_digest(1), page_digest(2)}));
  // Until the commit is published its pages exist only here, so they are required as well as
  // resident and verified.
  const std::set<values::Digest> both{page_digest(1), page_digest(2)};
  EXPECT_EQ(branch().resident_pieces, both);
  EXPECT_EQ(branch().verified_pieces, both);
  EXPECT_EQ(branch().required_pieces, both);

  // The reopened branch reads the same outbox, clock and manifest back.
  open_branch();
  // Everything below now comes from the store, as the reopen replaced the state in memory.
  QV_ASSERT_OK_AND_ASSIGN(auto outbox, branch_outbox_commits(branch()));
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0], expected);
  EXPECT_EQ(branch().next_commit, 6u);
  EXPECT_EQ(branch().next_operation, 9u);
  EXPECT_EQ(branch().manifest.digests(), (std::vector{page_digest(1), page_digest(2)}));
  EXPECT_EQ(branch().required_pieces, both);
}

// While a rebase replays, commits must follow the queue, and their receipt is derived from the
// rebase identifier as well as from the transaction ID.
TEST_F(LocalCommitTest, ReplayingRebaseWritesUnderTheReplayIdentifier) {
  const values::Digest identifier = test::digest_of("rebase");
  // Only the phase and the identifier matter to the checks below: the phase turns the queue check
  // on, and the identifier goes into the receipt.
  branch().rebase_state = RebaseState{.identifier = identifier,
                                      .kind = values::RebaseKind::Resync,
                                      .phase = values::RebasePhase::Replaying,
                                      .sync_identifier = std::nullopt,
                                      .previous_base = std::nullopt,
                                      .remote_revision = test::digest_of("remote"),
                                      .remote_epoch = 1,
                                      .attempt_nonce = txid("nonce"),
                                      .remote_piece_digests = {},
                                      .remote_recipes = {}};
  branch().replay_queue = {ReplayEntry{test::recipe_of("tx-1"), 0}};

  // Only the queue's head recipe may write.
  EXPECT_THAT(
      commit("tx-2", pages_of({{0, 1}}), 1),
      FailsWith(ErrorKind::ContractViolation, "only the next durable replay recipe may write"));
  // The transaction ID matches the head of the queue but the SQL does not, so the whole recipe is
  // compared and not just its ID.
  EXPECT_THAT(
      commit("tx-1", pages_of({{0, 1}}), 1, "INSERT INTO t VALUES(2)"),
      FailsWith(ErrorKind::ContractViolation, "only the next durable replay recipe may write"));
  QV_ASSERT_OK_AND_ASSIGN(bool written, commit("tx-1", pages_of({{0, 1}}), 1));
  EXPECT_TRUE(written);

  // The receipt hashes three parts joined by NUL characters, which keep the boundary between them
  // unambiguous. The same transaction replayed under another rebase identifier therefore gets
  // another receipt.
  const std::string input = std::string("txn") + '\0' + identifier.str() + '\0' + "tx-1";
  const std::string id = "replay-txn:" + base::hex_lower(values::sha256(base::as_bytes(input)));
  // Passing false expects the store to answer that it already holds this group. That proves both
  // the derived receipt and the exact operations written under it.
  raw_commit(id,
             {piece_put_op(1),
              record_put_op("branch/outbox/",
                            expected_commit(0, "tx-1", CommitProfile::Wal, 0, 1, {image(0, 1)})),
              clock_op(1, 0)},
             /*expect_applied=*/false);

  // An empty queue while replaying is an integrity error.
  branch().replay_queue.clear();
  EXPECT_THAT(commit("tx-3", pages_of({{0, 3}}), 1),
              FailsWith(ErrorKind::Integrity, "active replay has no queued transaction"));

  // A staged rebase needs no queue match.
  branch().rebase_state->phase = values::RebasePhase::Staged;
  // The queue is still empty here, so this commit passes only because the phase is no longer
  // Replaying.
  EXPECT_THAT(commit("tx-3", pages_of({{0, 3}}), 1), IsOk());
}

// A caller that does not know whether its commit went through may simply repeat it. The answer is
// true for a new commit and false for one already held with equal content.
TEST_F(LocalCommitTest, EqualRepeatAnswersFalseAndWritesNothing) {
  ASSERT_THAT(commit("tx-1", pages_of({{0, 1}, {1, 2}}), 2), IsOk());
  // A second commit moves the branch on, so the repeat below is compared with an older outbox
  // entry and not just with the latest one.
  ASSERT_THAT(commit("tx-2", pages_of({{1, 3}}), 2), IsOk());
  const auto requests = commit_requests();
  QV_ASSERT_OK_AND_ASSIGN(bool again, commit("tx-1", pages_of({{0, 1}, {1, 2}}), 2));
  EXPECT_FALSE(again);
  // An unchanged request count shows that the repeat was settled from the branch's own state,
  // without asking the store to commit.
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_EQ(branch().next_commit, 2u);
  EXPECT_EQ(branch().outbox.size(), 2u);

  // The same after a reopen.
  open_branch();
  QV_ASSERT_OK_AND_ASSIGN(again, commit("tx-1", pages_of({{0, 1}, {1, 2}}), 2));
  EXPECT_FALSE(again);
  EXPECT_EQ(branch().next_commit, 2u);
}

// A transaction ID stands for one content only. Reusing it with anything different is refused, and
// the first commit stays as it was.
TEST_F(LocalCommitTest, SameTransactionWithOtherContentIsAnIdentityCollision) {
  ASSERT_THAT(commit("tx-1", pages_of({{0, 1}, {1, 2}}), 2), IsOk());
  struct Case {
    const char* label;
    Pages pages;
    std::uint64_t piece_count;
    std::string sql;
    CommitProfile profile;
  };
  // Each row departs from the first commit in the respect its label names. The row with index 2
  // also needs a piece count of 3, since that index would lie outside a database of two pages.
  const std::vector<Case> cases{
      {"other page bytes", pages_of({{0, 1}, {1, 3}}), 2, "INSERT INTO t VALUES(1)",
       CommitProfile::Wal},
      {"other page index", pages_of({{0, 1}, {2, 2}}), 3, "INSERT INTO t VALUES(1)",
       CommitProfile::Wal},
      {"other piece count", pages_of({{0, 1}, {1, 2}}), 3, "INSERT INTO t VALUES(1)",
       CommitProfile::Wal},
      {"other recipe", pages_of({{0, 1}, {1, 2}}), 2, "INSERT INTO t VALUES(2)",
       CommitProfile::Wal},
      {"other profile", pages_of({{0, 1}, {1, 2}}), 2, "INSERT INTO t VALUES(1)",
       CommitProfile::Rollback},
  };
  const auto requests = commit_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = commit("tx-1", c.pages, c.piece_count, c.sql, c.profile);
    EXPECT_THAT(result, FailsWith(ErrorKind::IdentityCollision, "identity collision: tx-1"));
    ASSERT_FALSE(result.has_value());
    // The detail carries the transaction ID as data, so a caller need not parse it out of the
    // message.
    EXPECT_EQ(result.error().detail, base::ErrorDetail(base::IdentifierDetail{"tx-1"}));
  }
  EXPECT_EQ(commit_requests(), requests);
}

// A quarantined transaction has no outbox entry to compare with, yet its ID stays taken. The
// tombstone alone refuses it, whatever the content.
TEST_F(LocalCommitTest, TombstonedTransactionIsAnIdentityCollision) {
  branch().tombstones.emplace(txid("tx-q"),
                              QuarantineTombstone{3, txid("tx-q"), test::digest_of("horizon")});
  const auto requests = commit_requests();
  EXPECT_THAT(commit("tx-q", pages_of({{0, 1}}), 1),
              FailsWith(ErrorKind::IdentityCollision, "identity collision: tx-q"));
  EXPECT_EQ(commit_requests(), requests);
}

// Pieces are stored by digest, so equal pages cost one write while the record still lists every
// page index.
TEST_F(LocalCommitTest, EqualPagesShareOnePiece) {
  ASSERT_THAT(commit("tx-1", pages_of({{0, 7}, {1, 7}}), 2), IsOk());
  // Two after images but a single piece write, as both pages have the bytes of seed 7.
  raw_commit("txn:tx-1",
             {piece_put_op(7),
              record_put_op("branch/outbox/", expected_commit(0, "tx-1", CommitProfile::Wal, 0, 2,
                                                              {image(0, 7), image(1, 7)})),
              clock_op(1, 0)},
             /*expect_applied=*/false);
  // A later commit of an already resident page compares it and writes no new put.
  ASSERT_THAT(commit("tx-2", pages_of({{1, 7}, {2, 7}}), 3), IsOk());
  // The group has no piece write at all, because the page of seed 7 became resident with tx-1. The
  // record still names both images and grows the database from 2 pages to 3.
  raw_commit("txn:tx-2",
             {record_put_op("branch/outbox/", expected_commit(1, "tx-2", CommitProfile::Wal, 2, 3,
                                                              {image(1, 7), image(2, 7)})),
              clock_op(2, 0)},
             /*expect_applied=*/false);
}

// Covers refusals caused by the arguments themselves. The request count and the branch are checked
// once at the end, so a write by any of these commits would show.
TEST_F(LocalCommitTest, RefusalsWriteNothing) {
  const auto requests = commit_requests();
  Pages short_page = pages_of({{0, 1}});
  // One byte short of a full piece; page 0 keeps its right size, so only the second page can cause
  // the refusal.
  short_page[1] = base::Bytes(kPieceSize - 1, 2);
  // The wrong size is found before any later check, even a tombstone.
  branch().tombstones.emplace(txid("tx-1"),
                              QuarantineTombstone{3, txid("tx-1"), test::digest_of("horizon")});
  EXPECT_THAT(commit("tx-1", short_page, 2),
              FailsWith(ErrorKind::ContractViolation, "after-image piece has the wrong size"));
  // Invalid commits carry the validation message.
  EXPECT_THAT(
      commit("tx-2", pages_of({{0, 1}}), 2),
      FailsWith(ErrorKind::ContractViolation, "every newly grown piece requires an after image"));
  // Pages 0 and 1 would also lack images, but the index outside the database is reported first.
  EXPECT_THAT(commit("tx-2", pages_of({{3, 1}}), 2),
              FailsWith(ErrorKind::ContractViolation,
                        "after-image index is outside the committed database"));
  // The database is empty and stays at 0 pages with no images, so there would be nothing to
  // record.
  EXPECT_THAT(commit("tx-2", {}, 0),
              FailsWith(ErrorKind::ContractViolation,
                        "a local commit must change a page or database size"));
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_TRUE(branch().outbox.empty());
  EXPECT_EQ(branch().next_commit, 0u);
}

// Required pieces cannot be evicted, so a commit that needs more of them than the budget holds is
// refused. Cached pieces that can be fetched again give way instead.
TEST_F(LocalCommitTest, BudgetRefusalsAndEviction) {
  // Four pages of budget; the commit needs five required pieces.
  open_branch(4 * kPieceSize);
  const auto requests = commit_requests();
  // A piece is 65,536 bytes: five make 327,680 and the budget of four is 262,144.
  EXPECT_THAT(commit("tx-1", pages_of({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}), 5),
              FailsWith(ErrorKind::WriteCapacityExceeded,
                        "unpublished pieces require 327680 bytes, above budget 262144"));
  EXPECT_EQ(commit_requests(), requests);

  // An unrequired cached base page is evicted in the same group.
  open_branch(2 * kPieceSize);
  set_base({1, 2, 3});
  // Fills the whole budget of two pieces with base pages that are cached but not required.
  ASSERT_THAT(branch_install_cache_pieces(branch(), pages_of({{0, 1}, {1, 2}}), false), IsOk());
  // The install used one tick of the operation counter, which is why the clock written below
  // carries 1 as its second number.
  ASSERT_EQ(branch().next_operation, 1u);
  // Both cached pages took ticks in digest order: the lower digest is least recent.
  const std::uint8_t victim = page_digest(1) < page_digest(2) ? 1 : 2;
  ASSERT_THAT(commit("tx-1", pages_of({{0, 9}}), 3), IsOk());
  // The eviction travels in the commit's own group, ahead of the new piece. Removing and adding
  // one each keeps the resident count at two, and a crash cannot leave one step without the other.
  raw_commit("txn:tx-1",
             {piece_delete_op(victim), piece_put_op(9),
              record_put_op("branch/outbox/",
                            expected_commit(0, "tx-1", CommitProfile::Wal, 3, 3, {image(0, 9)})),
              clock_op(1, 1)},
             /*expect_applied=*/false);
  EXPECT_FALSE(branch().resident_pieces.contains(page_digest(victim)));
  EXPECT_EQ(branch().resident_pieces.size(), 2u);
  EXPECT_TRUE(branch().resident_pieces.contains(page_digest(9)));
}

// The required pieces grow by each commit's pages and stay as they were when a
// commit is refused.
TEST_F(LocalCommitTest, RequiredPiecesGrowOnlyWithAcceptedCommits) {
  // Three pieces of budget: tx-1 uses two, so one more distinct page still fits.
  open_branch(3 * kPieceSize);
  ASSERT_THAT(commit("tx-1", pages_of({{0, 1}, {1, 2}}), 2), IsOk());
  const std::set<values::Digest> after_first = branch().required_pieces;
  EXPECT_EQ(after_first, (std::set<values::Digest>{page_digest(1), page_digest(2)}));
  // Although tx-2 overwrites both pages, the old contents stay required because tx-1 is still
  // unpublished. Two old and two new pieces make four, or 262,144 bytes, against a budget of
  // 196,608.
  EXPECT_THAT(commit("tx-2", pages_of({{0, 3}, {1, 4}}), 2),
              FailsWith(ErrorKind::WriteCapacityExceeded,
                        "unpublished pieces require 262144 bytes, above budget 196608"));
  EXPECT_EQ(branch().required_pieces, after_first);
  // The page of seed 2 is already required, so this commit adds only seed 3 and fills the budget
  // exactly.
  ASSERT_THAT(commit("tx-3", pages_of({{1, 2}, {2, 3}}), 3), IsOk());
  EXPECT_EQ(branch().required_pieces,
            (std::set<values::Digest>{page_digest(1), page_digest(2), page_digest(3)}));
}

// Digests handed in by the capture give the very commit that hashing gives; a list
// that does not match the pages is refused before anything is written.
TEST_F(LocalCommitTest, KnownDigestsGiveTheSameCommit) {
  const Pages pages = pages_of({{0, 1}, {1, 2}});
  // The digests follow the order of the page indexes, one for each page.
  const std::vector<values::Digest> digests{page_digest(1), page_digest(2)};
  // Calls the function directly, since the fixture's commit helper takes no digest list.
  ASSERT_THAT(branch_commit_local(branch(), txid("tx-1"), CommitProfile::Wal,
                                  recipe_of("tx-1", "INSERT INTO t VALUES(1)"), pages, 2, digests),
              IsOk());
  // Committing the same transaction by hashing finds it equal: nothing is written.
  const auto requests = commit_requests();
  QV_ASSERT_OK_AND_ASSIGN(bool again, commit("tx-1", pages, 2));
  EXPECT_FALSE(again);
  EXPECT_EQ(commit_requests(), requests);

  const std::vector<values::Digest> short_list{page_digest(1)};
  // One digest for two pages. The kind is InternalFailure and not ContractViolation, as the list
  // comes from the capture and not from the user's transaction.
  EXPECT_THAT(branch_commit_local(branch(), txid("tx-2"), CommitProfile::Wal,
                                  recipe_of("tx-2", "INSERT INTO t VALUES(1)"), pages, 2,
                                  short_list),
              FailsWith(ErrorKind::InternalFailure, "after-image digests do not match the pages"));
  EXPECT_EQ(commit_requests(), requests);
}

// The states pile up without being cleared, so the test also fixes their rank: poisoned is
// reported ahead of a pending prepared transaction, and closed ahead of both.
TEST_F(LocalCommitTest, StateRefusals) {
  // Prepared transaction pending.
  ASSERT_THAT(prepare("tx-p", pages_of({{0, 1}}), 1), IsOk());
  EXPECT_THAT(
      commit("tx-1", pages_of({{0, 2}}), 1),
      FailsWith(ErrorKind::ContractViolation, "a prepared transaction must be resolved first"));
  // Poisoned.
  branch().poisoned = true;
  EXPECT_THAT(
      commit("tx-1", pages_of({{0, 2}}), 1),
      FailsWith(ErrorKind::StorageUnavailable, "ambiguous local commit requires close and reopen"));
  // Closed.
  branch_close(branch());
  EXPECT_THAT(commit("tx-1", pages_of({{0, 2}}), 1),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  // Reading the outbox needs an open branch as well, not just writing to it.
  EXPECT_THAT(branch_outbox_commits(branch()),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
}

// A commit with sequence n also writes a clock of n + 1, so the clock reaches the wire limit one
// commit before the sequence does.
TEST_F(LocalCommitTest, CommitClockNearItsMaximumIsRefusedBeforeWriting) {
  // The commit's own record cannot carry a sequence of 2^63 or more.
  branch().next_commit = kMaxU64;
  EXPECT_THAT(
      commit("tx-1", pages_of({{0, 1}}), 1),
      FailsWith(ErrorKind::InternalFailure,
                "invalid wire record: commit sequence exceeds the signed 64-bit wire range"));
  // The clock written with it cannot carry 2^63.
  branch().next_commit = (1ull << 63) - 1;
  // Sequence 2^63 - 1 still fits in the record, but the clock beside it would be 2^63. The message
  // names the next commit and no longer the commit sequence.
  EXPECT_THAT(commit("tx-1", pages_of({{0, 1}}), 1),
              FailsWith(ErrorKind::InternalFailure,
                        "invalid wire record: next commit exceeds the signed 64-bit wire range"));
  // Nothing reached the store, so its content is not in doubt and the branch stays usable.
  EXPECT_FALSE(branch().poisoned);
}

// The branch has no outbox entry for the transaction, yet the store holds its receipt. Taking that
// for a normal repeat would hide that memory and store disagree.
TEST_F(LocalCommitTest, GroupTheStoreAlreadyHeldIsAnIntegrityError) {
  // Writes the very group that the commit would write, behind the branch's back, so the branch in
  // memory knows nothing of it.
  raw_commit("txn:tx-1",
             {piece_put_op(1),
              record_put_op("branch/outbox/",
                            expected_commit(0, "tx-1", CommitProfile::Wal, 0, 1, {image(0, 1)})),
              clock_op(1, 0)});
  EXPECT_THAT(commit("tx-1", pages_of({{0, 1}}), 1),
              FailsWith(ErrorKind::Integrity, "transaction receipt has no visible outbox record"));
  // The new state is taken over only after the store has accepted the group, so the refused commit
  // leaves no trace in memory.
  EXPECT_TRUE(branch().outbox.empty());
  EXPECT_EQ(branch().next_commit, 0u);
  EXPECT_FALSE(branch().resident_pieces.contains(page_digest(1)));
  EXPECT_FALSE(branch().poisoned);
}

// When a group write fails, the caller cannot tell whether the store kept the group. Each round
// fails a later file operation, then checks that the branch refuses further commits until a reopen
// has settled the question.
TEST_F(LocalCommitTest, FailedGroupWritePoisonsAndReopenShowsWhatTheStoreKept) {
  int fired_count = 0;
  for (std::uint64_t nth = 1; nth < 64; ++nth) {
    SCOPED_TRACE(nth);
    const std::string id = "tx-" + std::to_string(nth);
    // Each round uses new page bytes and a new ID. The loop stays below 64, so the seed fits in a
    // byte.
    const auto seed = static_cast<std::uint8_t>(nth);
    const std::uint64_t before = branch().next_commit;
    // Fails the nth mutating file operation, counted from here, with EIO.
    fs_->arm(FaultPlan{quorvel::testing::kFaultMutating, nth, EIO});
    auto written = commit(id, pages_of({{0, seed}}), 1);
    const bool fired = fs_->fired();
    fs_->disarm();
    // This tests the Result, not the bool inside it, so the branch is taken only when the commit
    // failed.
    if (!written) {
      EXPECT_THAT(written, FailsWith(ErrorKind::StorageUnavailable,
                                     std::string("local storage failed during group commit: ") +
                                         std::strerror(EIO) + std::string(kAmbiguousCommitNote)));
      EXPECT_TRUE(branch().poisoned);
      // The commit clock in memory must not move on a failed write, whatever the store may have
      // kept.
      EXPECT_EQ(branch().next_commit, before);
      EXPECT_THAT(commit(id, pages_of({{0, seed}}), 1),
                  FailsWith(ErrorKind::StorageUnavailable,
                            "ambiguous local commit requires close and reopen"));
      open_branch();
      // The reopened clock tells which way it went: one higher if the store kept the group,
      // unchanged if it did not.
      const bool kept = branch().next_commit == before + 1;
      if (kept) {
        EXPECT_EQ(branch().outbox.back().transaction_id(), txid(id));
      }
      // Repeating the commit settles it: false when the store kept it.
      QV_ASSERT_OK_AND_ASSIGN(bool again, commit(id, pages_of({{0, seed}}), 1));
      // If the group was kept, the repeat finds it and answers false; if it was lost, the repeat
      // writes it and answers true.
      EXPECT_EQ(again, !kept);
    }
    // Holds on each path, whether the first attempt succeeded or the repeat settled it, so the
    // next round starts from exactly one more commit.
    EXPECT_EQ(branch().next_commit, before + 1);
    EXPECT_EQ(branch().outbox.back().transaction_id(), txid(id));
    // No fault fired, so the commit made fewer than nth mutating operations and there are no
    // further points to fail.
    if (!fired) break;
    ++fired_count;
  }
  // Guards against an empty sweep: at least two different operations must have been failed.
  EXPECT_GE(fired_count, 2);
  open_branch();
  // Sequences start at 0 and nothing was published, so the count of outbox entries equals the next
  // sequence.
  EXPECT_EQ(branch().outbox.size(), branch().next_commit);
}

// The lock-byte page (index 16,384, byte offset 1 GiB) that SQLite never writes.
struct LockByteCase {
  const char* label;
  // Page counts before and after the commit, so the new pages are from up to but not including to.
  std::uint64_t from;
  std::uint64_t to;
  std::vector<std::uint64_t> given;  // indices given with the page of seed 2
  bool zero_page_added;
};

// Lists the indexes from up to to - 1 without the skipped one. A skipped value outside the range,
// such as 0 in one case below, leaves the range whole.
std::vector<std::uint64_t> range_without(std::uint64_t from, std::uint64_t to,
                                         std::uint64_t skipped) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) {
    if (i != skipped) out.push_back(i);
  }
  return out;
}

// The table is built on first use, so the suite can ask for it during registration without
// depending on the order in which globals are initialized.
const std::vector<LockByteCase>& lock_byte_cases() {
  static const std::vector<LockByteCase> cases{
      {"grow by the lock-byte page alone", 16384, 16385, {}, true},
      {"grow from 16000 to 16400", 16000, 16400, range_without(16000, 16400, 16384), true},
      {"lock-byte page given", 16384, 16385, {16384}, false},
      {"already past the lock-byte page", 16385, 16400, range_without(16385, 16400, 0), false},
      {"not reaching it", 16000, 16384, range_without(16000, 16384, 16384), false},
  };
  return cases;
}

Pages lock_byte_pages(const LockByteCase& c) {
  Pages pages;
  for (auto index : c.given) pages.emplace(index, page(2));
  return pages;
}

// Gives the images the stored record must hold: those handed in, plus the zero page where the
// commit adds it itself.
std::vector<values::AfterImage> lock_byte_images(const LockByteCase& c) {
  std::vector<values::AfterImage> images;
  for (auto index : c.given) images.push_back(image(index, 2));
  if (c.zero_page_added) {
    // Images must stay sorted by index, so the zero page goes before the first larger one. In the
    // growth from 16000 to 16400 it lands between 16383 and 16385; when it is the only image, it
    // goes at the end.
    auto at = std::find_if(images.begin(), images.end(),
                           [](const auto& i) { return i.index > kLockBytePageIndex; });
    images.insert(at, values::AfterImage{kLockBytePageIndex, zero_page_digest()});
  }
  return images;
}

class LockByteTest : public CommitFixture, public ::testing::WithParamInterface<LockByteCase> {};

// Each newly grown page needs an image, but SQLite never writes the lock-byte page and so no
// capture contains it. The commit must add a zero page when the growth covers index 16,384 and the
// caller gave none.
TEST_P(LockByteTest, LocalCommitAddsTheZeroPageWhenTheDatabaseGrowsAcrossIt) {
  const LockByteCase& c = GetParam();
  set_large_base(c.from);
  QV_ASSERT_OK_AND_ASSIGN(bool written, commit("tx-1", lock_byte_pages(c), c.to));
  EXPECT_TRUE(written);
  const auto& stored = branch().outbox.back();
  EXPECT_EQ(stored.after_images(), lock_byte_images(c));
  EXPECT_EQ(branch().manifest.page_count(), c.to);
  // When the caller gives that page itself, its bytes are kept and no zero piece appears.
  EXPECT_EQ(branch().resident_pieces.contains(zero_page_digest()), c.zero_page_added);
  if (c.zero_page_added) {
    EXPECT_EQ(branch().manifest.digests()[kLockBytePageIndex], zero_page_digest());
    // The added page is a real piece in the store, a full piece of zero bytes, and not just a
    // digest in the record.
    EXPECT_EQ(*raw_read("branch/pieces/" + zero_page_digest().str()), base::Bytes(kPieceSize, 0));
  }
  // The record on disk holds the same after-images.
  auto record = raw_read(record_name("branch/outbox/", stored.sequence(), "tx-1"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*local_commit_decode(*record), stored);

  // Repeating it after the live page count moved past the lock-byte page still
  // compares equal and writes nothing.
  const auto requests = commit_requests();
  // The repeat hands in the original pages without the zero page. It can only compare equal if the
  // page is added again from the commit's own growth and not from the current page count.
  QV_ASSERT_OK_AND_ASSIGN(bool again, commit("tx-1", lock_byte_pages(c), c.to));
  EXPECT_FALSE(again);
  EXPECT_EQ(commit_requests(), requests);
}

// GoogleTest finds this by the argument's namespace and prints the label for a failed case instead
// of raw bytes.
void PrintTo(const LockByteCase& c, std::ostream* os) { *os << c.label; }

INSTANTIATE_TEST_SUITE_P(Cases, LockByteTest, ::testing::ValuesIn(lock_byte_cases()));

// ---------------------------------------------------------------------------
// Outbox scan

class OutboxScanTest : public CommitFixture {
 protected:
  // Each record claims to grow the database from 0 pages to 1, even when several are stored. The
  // scan accepts such a run, so these tests concern names, sequences and IDs, not page counts.
  LocalOperation outbox_put(std::uint64_t sequence, const std::string& id) {
    return record_put_op("branch/outbox/",
                         expected_commit(sequence, id, CommitProfile::Wal, 0, 1, {image(0, 1)}));
  }
  base::Result<> scan() { return branch_scan_outbox(branch()); }
};

// Puts each damaged outbox directly into the store and scans it. A refused scan must also leave
// the outbox in memory empty, not partly filled.
TEST_F(OutboxScanTest, DamagedOutboxesAreRefused) {
  struct Case {
    const char* label;
    std::vector<LocalOperation> operations;
    std::uint64_t next_commit;
    std::string message;
  };
  // A valid record for sequence 4 and tx-a, stored below under names that do not fit it, so that
  // only the name can be at fault.
  const auto commit_bytes =
      *local_commit_encode(expected_commit(4, "tx-a", CommitProfile::Wal, 0, 1, {image(0, 1)}));
  // The clock normally fits the last record, so one fault stands alone: records 4 and 6 go with a
  // clock of 7, which leaves only the gap. In the clock case, records 4 and 5 would need 6 but get
  // 7.
  const std::vector<Case> cases{
      {"gap",
       {outbox_put(4, "tx-a"), outbox_put(6, "tx-b")},
       7,
       "outbox commit sequence contains a gap"},
      {"clock disagrees",
       {outbox_put(4, "tx-a"), outbox_put(5, "tx-b")},
       7,
       "outbox sequence disagrees with the durable clock"},
      {"repeated transaction",
       {outbox_put(4, "tx-a"), outbox_put(5, "tx-a")},
       6,
       "outbox repeats a transaction ID"},
      {"name disagrees",
       {LocalOperation::put(name(record_name("branch/outbox/", 5, "tx-a")), commit_bytes)},
       6,
       "outbox record name disagrees with its contents"},
      {"bad name",
       {LocalOperation::put(name("branch/outbox/5-74782d61.json"), commit_bytes)},
       6,
       "invalid wire record: invalid outbox record name: branch/outbox/5-74782d61.json"},
      {"bad record",
       {LocalOperation::put(name(record_name("branch/outbox/", 4, "tx-a")), base::to_bytes("{}"))},
       5,
       "invalid wire record: local commit has an invalid object shape"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    // Start each case from an empty outbox.
    auto prefix = *values::parse_local_name_prefix(std::string_view("branch/outbox/"));
    QV_ASSERT_OK_AND_ASSIGN(auto existing, store().list(prefix));
    std::vector<LocalOperation> clear;
    for (auto& entry : existing) clear.push_back(LocalOperation::erase(entry));
    // The case number goes into the ID because the store remembers each one: a reused ID would be
    // taken for a repeat and not applied.
    if (!clear.empty()) raw_commit("clear-" + std::to_string(i), clear);
    raw_commit("setup-" + std::to_string(i), c.operations);
    // Sets only the clock in memory, which is the one the scan compares with.
    branch().next_commit = c.next_commit;
    EXPECT_THAT(scan(), FailsWith(ErrorKind::Integrity, c.message));
    EXPECT_TRUE(branch().outbox.empty());
  }
}

// An outbox of several megabytes is decoded on several threads: the same commits in
// the same order, and the first fault in record order is still the verdict.
TEST_F(OutboxScanTest, LargeOutboxGivesTheSameCommitsAndVerdicts) {
  // 3 << 19 is 1,572,864 characters, about 1.5 MiB in each record, so the six records come to more
  // than 9 MiB.
  const std::string sql = "SELECT '" + std::string(std::size_t{3} << 19, 'q') + "'";
  std::vector<values::LocalCommit> commits;
  std::vector<LocalOperation> puts;
  for (std::uint64_t sequence = 4; sequence < 10; ++sequence) {
    const std::string id = "tx-" + std::to_string(sequence);
    commits.push_back(expected_commit(sequence, id, CommitProfile::Wal, 0, 1, {image(0, 1)}, sql));
    puts.push_back(record_put_op("branch/outbox/", commits.back()));
  }
  raw_commit("setup-large", puts);
  // The last of the six records is sequence 9, so the clock must say 10.
  branch().next_commit = 10;
  ASSERT_THAT(scan(), IsOk());
  EXPECT_EQ(branch().outbox, commits);

  // A damaged record, then a gap: the damaged record is the verdict.
  raw_commit("damage", {LocalOperation::put(name(record_name("branch/outbox/", 6, "tx-6")), base::to_bytes("{}")),
                        LocalOperation::erase(name(record_name("branch/outbox/", 8, "tx-8")))});
  // Record 6 comes before the missing record 8, so its fault must win even if another thread
  // finishes its part sooner.
  EXPECT_THAT(scan(), FailsWith(ErrorKind::Integrity, "invalid wire record: local commit has an invalid object shape"));
  // Repaired, the gap is.
  raw_commit("repair", {puts[2]});
  // The third entry of puts is sequence 6, which is whole again; only the missing sequence 8 is
  // left to report.
  EXPECT_THAT(scan(), FailsWith(ErrorKind::Integrity, "outbox commit sequence contains a gap"));
}

TEST_F(OutboxScanTest, ConsecutiveOutboxLoadsInOrder) {
  // Stored with the later record first, so the order checked below comes from the sequence and not
  // from the order of writing.
  raw_commit("setup-ok", {outbox_put(5, "tx-b"), outbox_put(4, "tx-a")});
  branch().next_commit = 6;
  ASSERT_THAT(scan(), IsOk());
  ASSERT_EQ(branch().outbox.size(), 2u);
  EXPECT_EQ(branch().outbox[0].sequence(), 4u);
  EXPECT_EQ(branch().outbox[1].transaction_id(), txid("tx-b"));

  // An empty outbox says nothing about next_commit once commits were published (the
  // base names the revision that holds them).
  raw_commit("clear", {LocalOperation::erase(name(record_name("branch/outbox/", 4, "tx-a"))),
                       LocalOperation::erase(name(record_name("branch/outbox/", 5, "tx-b")))});
  branch().next_commit = 7;
  branch().base_revision = test::digest_of("published");
  ASSERT_THAT(scan(), IsOk());
  EXPECT_TRUE(branch().outbox.empty());
}

// Without a base nothing was ever published, so every commit the clock counts is
// still in the outbox: a listing without them is not the store's content.
TEST_F(OutboxScanTest, AnEmptyOutboxWithCountedCommitsAndNoBaseIsRefused) {
  // Without this precondition the refusal below would not be tested, because a base makes an empty
  // outbox acceptable.
  ASSERT_FALSE(branch().base_revision.has_value());
  branch().next_commit = 0;
  // A new branch with no commits counted has an empty outbox by right, so the scan accepts it.
  ASSERT_THAT(scan(), IsOk());
  branch().next_commit = 10;
  EXPECT_THAT(scan(), FailsWith(ErrorKind::Integrity,
                                "outbox listing is empty but the durable clock counts 10 commits on a branch "
                                "without a base"));
  EXPECT_TRUE(branch().outbox.empty());
  branch().base_revision = test::digest_of("published");
  // The clock still counts 10 commits; naming a base is the only change, and it is enough to
  // explain the empty outbox.
  EXPECT_THAT(scan(), IsOk());
}

// A failed allocation while a local commit is prepared (its record is about as
// large as its after-images) ends that commit alone with the runtime's
// out-of-memory error: the branch and its store are as before. Every allocation is
// failed in turn until one lands in the group write or after it, which is left to
// the owner's panic path; the commit then goes through.
TEST_F(LocalCommitTest, FailedAllocationBeforeTheGroupWriteLeavesTheBranchAsItWas) {
  if (!::quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "allocation faults need the test allocator";
  std::uint64_t refused = 0;
  // The loop has no upper bound. It ends at the first round that is not a plain refusal for lack
  // of memory.
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    // The arguments are built before the fault is armed, so their allocations are not counted.
    // They are built again each round because the call consumes them.
    const values::TransactionId id = txid("tx-1");
    values::Recipe recipe = recipe_of("tx-1", "INSERT INTO t VALUES(1)");
    AfterImageBytes images = pages_of({{0, 1}, {1, 2}});
    base::Result<bool> result = false;
    bool escaped = false;
    bool fired = false;
    {
      ::quorvel::testing::FailingAllocation failing(nth);
      try {
        result = branch_commit_local(branch(), id, CommitProfile::Wal, std::move(recipe), std::move(images), 2);
      } catch (const std::bad_alloc&) {
        escaped = true;
      }
      // Disarmed before any check runs, as the checks allocate memory themselves and could
      // otherwise take the fault.
      failing.disarm();
      fired = failing.fired();
    }
    // The error is read only if nothing was thrown and the Result holds one; after an exception,
    // result still has its initial value.
    const bool out_of_memory = !escaped && !result && result.error().message == base::kOutOfMemoryMessage;
    if (fired && out_of_memory) {
      EXPECT_EQ(result.error().kind, ErrorKind::InternalFailure);
      // The refused commit must leave no part of itself behind, so the next round can use the same
      // transaction ID on the same branch.
      EXPECT_TRUE(branch().outbox.empty());
      EXPECT_EQ(branch().next_commit, 0u);
      EXPECT_TRUE(branch().resident_pieces.empty());
      EXPECT_TRUE(branch().required_pieces.empty());
      ++refused;
      continue;
    }
    // With no allocation left to fail, the commit ran undisturbed and has to succeed.
    if (!fired) {
      EXPECT_THAT(result, IsOk());
    }
    break;
  }
  // At least one round must have been refused cleanly, or the sweep would have proved nothing.
  EXPECT_GT(refused, 0u);
  // Whatever the last failure left, the reopened branch takes the commit (or holds
  // it already, which the equal-content repeat reports).
  open_branch();
  EXPECT_THAT(commit("tx-1", pages_of({{0, 1}, {1, 2}}), 2), IsOk());
  // One entry either way: the commit was written now, or it was already held and the repeat added
  // nothing.
  EXPECT_EQ(branch().outbox.size(), 1u);
}

}  // namespace
}  // namespace quorvel::branch
