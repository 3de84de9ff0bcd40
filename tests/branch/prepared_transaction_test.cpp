// The prepared transaction of the rollback profile: prepare (with replacement and the
// equal repeat), promote, abort, refusals, the lock-byte page, failing writes, and the
// recovery and rollback of a prepared record at open.
#include "branch/branch_mutation.h"
#include "branch/prepared_transaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "branch/replay_gates.h"
#include "commit_test_fixture.h"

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
using test::piece_put_op;
using test::record_name;
using test::record_put_op;
using test::txid;
using values::CommitProfile;

// Follows a rollback-profile transaction from prepare to its end: promotion into the outbox,
// abort, or rollback when the branch is opened. A prepare writes the new pieces and a record under
// kPrepared; a promotion moves that record to kOutbox and advances the commit clock and the
// manifest. Tests check the in-memory branch against the stored groups, which they send again
// under the expected id with expect_applied false. A write with an unknown outcome leaves the
// branch poisoned until it is reopened, so the failure tests reopen before they decide what the
// store kept.
constexpr std::string_view kOutbox = "branch/outbox/";
constexpr std::string_view kPrepared = "branch/prepared/";

// Adds short forms of promote and abort to the commit fixture; names lists the auxiliary files to
// erase in the same group as the record.
class PreparedTest : public CommitFixture {
 protected:
  base::Result<values::LocalCommit> promote(const std::string& id,
                                            std::vector<std::string> names = {}) {
    return branch_commit_prepared(branch(), id, names);
  }
  base::Result<bool> abort_prepared(const std::string& id, std::vector<std::string> names = {}) {
    return branch_abort_prepared(branch(), id, names);
  }
  // Builds the record a prepare should produce. The default statement has to agree with the one
  // the fixture's prepare uses, or the comparisons with the stored record would fail.
  values::LocalCommit rollback_commit(std::uint64_t sequence, const std::string& id,
                                      std::uint64_t previous, std::uint64_t count,
                                      std::vector<values::AfterImage> images,
                                      const std::string& sql = "INSERT INTO t VALUES(1)") {
    return expected_commit(sequence, id, CommitProfile::Rollback, previous, count,
                           std::move(images), sql);
  }
};

TEST_F(PreparedTest, PrepareWritesPiecesRecordAndClockUnderAnOperationReceipt) {
  // Starts the clocks away from zero and from each other, so that a mix-up of commit sequence 5
  // and operation 9 would show.
  set_clock(5, 9);
  QV_ASSERT_OK_AND_ASSIGN(bool written, prepare("tx-1", pages_of({{0, 1}, {1, 2}}), 2));
  EXPECT_TRUE(written);
  const auto expected = rollback_commit(5, "tx-1", 0, 2, {image(0, 1), image(1, 2)});
  // The sequence is padded to 20 digits, so names sort in sequence order. The id follows in hex:
  // "tx-1" is the bytes 74 78 2d 31.
  EXPECT_EQ(record_name(kPrepared, 5, "tx-1"),
            "branch/prepared/00000000000000000005-74782d31.json");
  // The group holds the pieces in digest order, then the record, then the clock. The record thus
  // never reaches the store without the pieces it names.
  std::vector<LocalOperation> group;
  for (auto seed : by_digest({1, 2})) group.push_back(piece_put_op(seed));
  group.push_back(record_put_op(kPrepared, expected));
  // Only the operation number moves, from 9 to 10. Sequence 5 is written in the record but not
  // used up until the promotion.
  group.push_back(clock_op(5, 10));
  raw_commit("branch-op-9", group, /*expect_applied=*/false);

  ASSERT_TRUE(branch().prepared.has_value());
  EXPECT_EQ(*branch().prepared, expected);
  EXPECT_EQ(branch().next_commit, 5u);
  EXPECT_EQ(branch().next_operation, 10u);
  EXPECT_TRUE(branch().outbox.empty());
  EXPECT_EQ(branch().manifest.page_count(), 0u);  // the manifest moves at promotion
  const std::set<values::Digest> both{page_digest(1), page_digest(2)};
  // The pieces are required from the moment of the prepare, so eviction cannot remove them before
  // the transaction is resolved.
  EXPECT_EQ(branch().required_pieces, both);
  EXPECT_EQ(branch().resident_pieces, both);
}

TEST_F(PreparedTest, EqualRepeatAnswersFalseAndOtherContentReplaces) {
  ASSERT_THAT(prepare("tx-1", pages_of({{0, 1}}), 1), IsOk());
  const auto requests = commit_requests();
  // Same id and same content: the answer is false, and neither a write nor an operation number is
  // spent.
  QV_ASSERT_OK_AND_ASSIGN(bool again, prepare("tx-1", pages_of({{0, 1}}), 1));
  EXPECT_FALSE(again);
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_EQ(branch().next_operation, 1u);

  // Other after-images replace the record under the same name (no delete needed).
  QV_ASSERT_OK_AND_ASSIGN(bool replaced, prepare("tx-1", pages_of({{0, 3}}), 1));
  EXPECT_TRUE(replaced);
  const auto expected = rollback_commit(0, "tx-1", 0, 1, {image(0, 3)});
  // Sequence 0 and id "tx-1" give the same record name as before, so the put overwrites the old
  // record. Of the pieces, just the new one is written.
  raw_commit("branch-op-1", {piece_put_op(3), record_put_op(kPrepared, expected), clock_op(0, 2)},
             /*expect_applied=*/false);
  EXPECT_EQ(*branch().prepared, expected);
  EXPECT_EQ(branch().next_commit, 0u);
  EXPECT_EQ(branch().next_operation, 2u);
  EXPECT_EQ(*local_commit_decode(*raw_read(record_name(kPrepared, 0, "tx-1"))), expected);
  // The replaced preparation's piece stays resident but is no longer required.
  EXPECT_TRUE(branch().resident_pieces.contains(page_digest(1)));
  // Seed 1 has lost its last user and may be evicted; seed 3 has taken its place.
  EXPECT_EQ(branch().required_pieces, std::set<values::Digest>{page_digest(3)});
}

TEST_F(PreparedTest, PrepareRefusals) {
  // Gives the outbox one commit with one piece, seed 1. It serves the collision case and also
  // counts in the budget check below.
  ASSERT_THAT(commit("tx-out", pages_of({{0, 1}}), 1), IsOk());
  // The tombstone is placed in memory alone, which is enough for the identity check.
  branch().tombstones.emplace(txid("tx-q"),
                              QuarantineTombstone{3, txid("tx-q"), test::digest_of("horizon")});
  ASSERT_THAT(prepare("tx-1", pages_of({{0, 2}}), 1), IsOk());
  const auto requests = commit_requests();
  Pages short_page{{0, base::Bytes(kPieceSize - 1, 1)}};
  struct Case {
    const char* label;
    std::string id;
    Pages pages;
    std::uint64_t piece_count;
    ErrorKind kind;
    std::string message;
  };
  // The rows also fix the order of the checks. "tx-q" with a short page reports the size and not
  // the tombstone, and both identity collisions are reported although "tx-1" is already prepared.
  const std::vector<Case> cases{
      {"wrong size first", "tx-q", short_page, 1, ErrorKind::ContractViolation,
       "after-image piece has the wrong size"},
      {"tombstoned", "tx-q", pages_of({{0, 2}}), 1, ErrorKind::IdentityCollision,
       "identity collision: tx-q"},
      {"already in the outbox", "tx-out", pages_of({{0, 2}}), 1, ErrorKind::IdentityCollision,
       "identity collision: tx-out"},
      {"another prepared", "tx-2", pages_of({{0, 2}}), 1, ErrorKind::ContractViolation,
       "another transaction is already prepared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(prepare(c.id, c.pages, c.piece_count), FailsWith(c.kind, c.message));
  }
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_EQ(branch().prepared->transaction_id(), txid("tx-1"));

  // Invalid commit: the validation message.
  EXPECT_THAT(
      prepare("tx-1", pages_of({{0, 2}}), 3),
      FailsWith(ErrorKind::ContractViolation, "every newly grown piece requires an after image"));
  // A local commit waits for the prepared transaction.
  EXPECT_THAT(
      commit("tx-3", pages_of({{0, 2}}), 1),
      FailsWith(ErrorKind::ContractViolation, "a prepared transaction must be resolved first"));
  // Budget: sixteen new pieces and the outbox's one are 17 pages, above 16.
  Pages many;
  // Seeds 10 to 25 fill indices 0 to 15. With seed 1 from the outbox that is 17 * 65536 = 1114112
  // bytes, against 16 * 65536 = 1048576. Seed 2 of the current preparation is not counted, because
  // this prepare would replace it.
  for (std::uint8_t seed = 10; seed < 26; ++seed) many.emplace(seed - 10, page(seed));
  EXPECT_THAT(prepare("tx-1", many, 16),
              FailsWith(ErrorKind::WriteCapacityExceeded,
                        "unpublished pieces require 1114112 bytes, above budget 1048576"));
  EXPECT_EQ(commit_requests(), requests);

  // The flag is set by hand to stand in for a write with an unknown outcome; from then on even an
  // equal repeat of the prepared transaction is refused.
  branch().poisoned = true;
  EXPECT_THAT(
      prepare("tx-1", pages_of({{0, 2}}), 1),
      FailsWith(ErrorKind::StorageUnavailable, "ambiguous local commit requires close and reopen"));
  // The branch was poisoned a moment ago, yet the message is now the one for a closed branch.
  branch_close(branch());
  EXPECT_THAT(prepare("tx-1", pages_of({{0, 2}}), 1),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
}

TEST_F(PreparedTest, ReplayingRebasePreparesOnlyAPrefixOfTheQueueHead) {
  branch().rebase_state = RebaseState{.identifier = test::digest_of("rebase"),
                                      .kind = values::RebaseKind::Resync,
                                      .phase = values::RebasePhase::Replaying,
                                      .sync_identifier = std::nullopt,
                                      .previous_base = std::nullopt,
                                      .remote_revision = test::digest_of("remote"),
                                      .remote_epoch = 1,
                                      .attempt_nonce = txid("nonce"),
                                      .remote_piece_digests = {},
                                      .remote_recipes = {}};
  // Replay admits the head of this queue and nothing else, so the recipe here decides which
  // prepare is accepted.
  branch().replay_queue = {ReplayEntry{test::recipe_of("tx-1"), 0}};
  // The id matches the head of the queue but the statement does not, so the recipe is compared and
  // not just the id.
  EXPECT_THAT(
      prepare("tx-1", pages_of({{0, 1}}), 1, "DELETE FROM t"),
      FailsWith(ErrorKind::ContractViolation, "only the next checked replay prefix may prepare"));
  ASSERT_THAT(prepare("tx-1", pages_of({{0, 1}}), 1), IsOk());
  // The promotion is written under the replay form of "commit:".
  QV_ASSERT_OK_AND_ASSIGN(auto promoted, promote("tx-1"));
  // The group id depends on the rebase state, so it is computed by the same function the promotion
  // uses; the prefix check then confirms that it is the replay form.
  QV_ASSERT_OK_AND_ASSIGN(auto id, branch_commit_group_id(branch().rebase_state, "commit", "tx-1"));
  EXPECT_TRUE(id.str().starts_with("replay-commit:"));
  // The clock reads (1, 1): the promotion moved the commit number, and the operation number still
  // stands where the prepare left it.
  raw_commit(id.str(),
             {record_put_op(kOutbox, promoted),
              LocalOperation::erase(name(record_name(kPrepared, 0, "tx-1"))), clock_op(1, 1)},
             /*expect_applied=*/false);
}

TEST_F(PreparedTest, PromoteMovesThePreparedCommitIntoTheOutbox) {
  set_clock(3, 4);
  // The file is stored directly, so the branch has to be reopened to learn that it holds this
  // name; the promotion can then erase it.
  raw_commit("vfs-setup", {LocalOperation::put(name("vfs/journal"), {})});
  open_branch();
  ASSERT_THAT(prepare("tx-1", pages_of({{0, 1}, {1, 2}}), 2), IsOk());
  // Copied now because a successful promotion clears branch().prepared.
  const values::LocalCommit prepared = *branch().prepared;

  QV_ASSERT_OK_AND_ASSIGN(auto promoted, promote("tx-1", {"vfs/journal"}));
  EXPECT_EQ(promoted, prepared);
  EXPECT_EQ(promoted.sequence(), 3u);
  // Outbox put, record erase, clock and auxiliary erase travel in one group, so a crash cannot
  // leave the transaction in both places or in neither.
  raw_commit("commit:tx-1",
             {record_put_op(kOutbox, prepared),
              LocalOperation::erase(name(record_name(kPrepared, 3, "tx-1"))), clock_op(4, 5),
              LocalOperation::erase(name("vfs/journal"))},
             /*expect_applied=*/false);
  EXPECT_FALSE(branch().prepared.has_value());
  EXPECT_EQ(branch().next_commit, 4u);
  // The prepare used operation 4. The promotion takes its id from the transaction, "commit:tx-1",
  // so the counter stays at 5.
  EXPECT_EQ(branch().next_operation, 5u);
  ASSERT_EQ(branch().outbox.size(), 1u);
  EXPECT_EQ(branch().outbox.back(), prepared);
  // The manifest was left alone by the prepare and changes here, once the commit is in the outbox.
  EXPECT_EQ(branch().manifest.digests(), (std::vector{page_digest(1), page_digest(2)}));
  EXPECT_EQ(branch().required_pieces, (std::set<values::Digest>{page_digest(1), page_digest(2)}));
  EXPECT_FALSE(branch().capture_names.contains(name("vfs/journal")));

  // A local commit may follow; the reopened branch shows both.
  ASSERT_THAT(commit("tx-2", pages_of({{2, 3}}), 3), IsOk());
  open_branch();
  ASSERT_EQ(branch().outbox.size(), 2u);
  EXPECT_EQ(branch().outbox[0], prepared);
  EXPECT_EQ(branch().next_commit, 5u);
  EXPECT_FALSE(branch().prepared.has_value());
}

TEST_F(PreparedTest, PromoteRefusals) {
  EXPECT_THAT(promote("tx-1"),
              FailsWith(ErrorKind::ContractViolation, "no matching prepared transaction exists"));
  ASSERT_THAT(prepare("tx-1", pages_of({{0, 1}}), 1), IsOk());
  const auto requests = commit_requests();
  // A wrong id gets the same error as no prepared transaction at all, and "tx-1" stays prepared.
  EXPECT_THAT(promote("tx-2"),
              FailsWith(ErrorKind::ContractViolation, "no matching prepared transaction exists"));
  // The names fail in different ways: no namespace, the namespace without a slash, another
  // namespace, and a space inside a name that does begin with "vfs/".
  for (const std::string bad : {"wal", "vfs", "branch/clock", "vfs/a b"}) {
    SCOPED_TRACE(bad);
    // The valid name comes first, so this also shows that one bad name refuses the whole call
    // before anything is written.
    EXPECT_THAT(promote("tx-1", {"vfs/journal", bad}),
                FailsWith(ErrorKind::ContractViolation,
                          "auxiliary access is restricted to the vfs namespace"));
    EXPECT_THAT(abort_prepared("tx-1", {bad}),
                FailsWith(ErrorKind::ContractViolation,
                          "auxiliary access is restricted to the vfs namespace"));
  }
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_EQ(branch().prepared->transaction_id(), txid("tx-1"));

  branch().poisoned = true;
  EXPECT_THAT(promote("tx-1"), FailsWith(ErrorKind::StorageUnavailable,
                                         "ambiguous local commit requires close and reopen"));
  // A refused promotion keeps the prepared transaction in memory; it is not treated as aborted.
  EXPECT_TRUE(branch().prepared.has_value());
  branch_close(branch());
  EXPECT_THAT(promote("tx-1"), FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
}

TEST_F(PreparedTest, PromoteReceiptTheStoreAlreadyHeldIsAnIntegrityError) {
  ASSERT_THAT(prepare("tx-1", pages_of({{0, 1}}), 1), IsOk());
  // Writes the exact promotion group under its own id without telling the branch. The store then
  // already has a receipt for "commit:tx-1", while the branch's outbox is still empty.
  raw_commit("commit:tx-1",
             {record_put_op(kOutbox, *branch().prepared),
              LocalOperation::erase(name(record_name(kPrepared, 0, "tx-1"))), clock_op(1, 1)});
  // Identical content does not make this a success: a receipt that this branch cannot match with
  // an outbox record is reported, and the in-memory state stays as it was.
  EXPECT_THAT(promote("tx-1"),
              FailsWith(ErrorKind::Integrity, "commit receipt has no visible outbox record"));
  EXPECT_TRUE(branch().prepared.has_value());
  EXPECT_TRUE(branch().outbox.empty());
  EXPECT_EQ(branch().next_commit, 0u);
}

TEST_F(PreparedTest, AbortRemovesThePreparedTransaction) {
  // Nothing prepared: false, nothing written, even on a poisoned branch.
  branch().poisoned = true;
  const auto requests = commit_requests();
  QV_ASSERT_OK_AND_ASSIGN(bool removed, abort_prepared("tx-1"));
  EXPECT_FALSE(removed);
  EXPECT_EQ(commit_requests(), requests);

  // Reopening clears the poisoned flag, which the prepare below would otherwise be refused for.
  open_branch();
  raw_commit("vfs-setup", {LocalOperation::put(name("vfs/journal"), {})});
  // A second open is needed for the branch to pick up the journal name just written to the store.
  open_branch();
  ASSERT_THAT(prepare("tx-2", pages_of({{0, 1}}), 1), IsOk());
  // With nothing prepared an abort answers false, but when another transaction is prepared a wrong
  // id is an error, so a caller cannot take it for an abort that was already done.
  EXPECT_THAT(abort_prepared("tx-1"),
              FailsWith(ErrorKind::ContractViolation, "prepared transaction identity disagrees"));

  QV_ASSERT_OK_AND_ASSIGN(removed, abort_prepared("tx-2", {"vfs/journal"}));
  EXPECT_TRUE(removed);
  // The prepare used operation 0, so the abort is operation 1. The commit number in the clock
  // stays 0, which leaves sequence 0 free for the next transaction.
  raw_commit("branch-op-1",
             {LocalOperation::erase(name(record_name(kPrepared, 0, "tx-2"))), clock_op(0, 2),
              LocalOperation::erase(name("vfs/journal"))},
             /*expect_applied=*/false);
  EXPECT_FALSE(branch().prepared.has_value());
  EXPECT_EQ(branch().next_commit, 0u);
  EXPECT_EQ(branch().next_operation, 2u);
  // The piece stays resident and becomes evictable.
  EXPECT_TRUE(branch().resident_pieces.contains(page_digest(1)));
  EXPECT_TRUE(branch().required_pieces.empty());
  EXPECT_FALSE(branch().capture_names.contains(name("vfs/journal")));
}

TEST_F(PreparedTest, FailedWritesPoisonAndReopenRollsBackOrKeepsThePromotion) {
  // Sweep a failing file call over the promotion: after reopen the transaction is in
  // the outbox exactly when the store kept the group, and otherwise the prepared
  // record was rolled back by the open.
  int fired_count = 0;
  // Each round moves the fault one call further into the promotion. The loop ends at the first
  // round whose fault is never reached; 64 is just an upper limit.
  for (std::uint64_t nth = 1; nth < 64; ++nth) {
    SCOPED_TRACE(nth);
    // A new id for each round, because earlier ones are in the outbox by then and would collide.
    const std::string id = "tx-" + std::to_string(nth);
    const auto seed = static_cast<std::uint8_t>(nth);
    const std::uint64_t before = branch().next_commit;
    // Done before the fault is armed, so the count of file calls covers the promotion alone.
    ASSERT_THAT(prepare(id, pages_of({{0, seed}}), 1), IsOk());
    fs_->arm(FaultPlan{quorvel::testing::kFaultMutating, nth, EIO});
    auto promoted = promote(id);
    // Read before disarming, and kept for the end of the round, where it decides whether the sweep
    // is finished.
    const bool fired = fs_->fired();
    fs_->disarm();
    if (!promoted) {
      EXPECT_THAT(promoted, FailsWith(ErrorKind::StorageUnavailable,
                                      std::string("local storage failed during group commit: ") +
                                          std::strerror(EIO) + std::string(kAmbiguousCommitNote)));
      EXPECT_TRUE(branch().poisoned);
      // The outcome is unknown at this point, so memory keeps the prepared transaction until the
      // reopen finds out what the store holds.
      EXPECT_TRUE(branch().prepared.has_value());
      const std::uint64_t operation = branch().next_operation;
      open_branch();
      EXPECT_FALSE(branch().prepared.has_value());
      // If the group reached the store, the clock in it has moved the commit number on by one.
      // That tells the two outcomes apart without looking at the error.
      const bool kept = branch().next_commit == before + 1;
      if (kept) {
        EXPECT_EQ(branch().outbox.back().transaction_id(), txid(id));
        // Nothing was left to roll back, so the open used no operation number of its own.
        EXPECT_EQ(branch().next_operation, operation);
      } else {
        // Rolled back at open under "branch-op-<n>": the record is gone.
        EXPECT_EQ(branch().next_operation, operation + 1);
        EXPECT_FALSE(raw_read(record_name(kPrepared, before, id)).has_value());
        // The same id can be committed again after the rollback. This also brings the branch to
        // the state of a kept promotion, so the checks after the block hold on both paths.
        ASSERT_THAT(commit(id, pages_of({{0, seed}}), 1), IsOk());
      }
    }
    EXPECT_EQ(branch().next_commit, before + 1);
    EXPECT_EQ(branch().outbox.back().transaction_id(), txid(id));
    if (!fired) break;
    ++fired_count;
  }
  // Guards against a sweep that passes without testing anything, for example when no fault is ever
  // hit.
  EXPECT_GE(fired_count, 2);
}

TEST_F(PreparedTest, FailedPrepareWritePoisons) {
  // The first write call reports a full disk. The error has its own kind, but it poisons the
  // branch just as other failed group commits do.
  fs_->arm(FaultPlan{quorvel::testing::kFaultWrite, 1, ENOSPC});
  EXPECT_THAT(prepare("tx-1", pages_of({{0, 1}}), 1),
              FailsWith(ErrorKind::StorageFull, std::string("local storage is full during group commit") +
                                                      std::string(kAmbiguousCommitNote)));
  fs_->disarm();
  EXPECT_TRUE(branch().poisoned);
  // The prepared transaction is set in memory only after its group is stored, so a failed write
  // leaves none behind.
  EXPECT_FALSE(branch().prepared.has_value());
  EXPECT_THAT(
      prepare("tx-1", pages_of({{0, 1}}), 1),
      FailsWith(ErrorKind::StorageUnavailable, "ambiguous local commit requires close and reopen"));
  open_branch();
  EXPECT_FALSE(branch().prepared.has_value());
  // After the reopen the same id and content are accepted, so the failed attempt has not used up
  // the id.
  EXPECT_THAT(prepare("tx-1", pages_of({{0, 1}}), 1), IsOk());
}

// ---------------------------------------------------------------------------
// Open

TEST_F(PreparedTest, OpenRollsBackAValidPreparedRecord) {
  ASSERT_THAT(commit("tx-0", pages_of({{0, 1}}), 1), IsOk());
  ASSERT_THAT(prepare("tx-1", pages_of({{0, 2}, {1, 3}}), 2), IsOk());
  // The number the open will use for its rollback group, read now because reopening moves it on.
  const std::uint64_t operation = branch().next_operation;
  open_branch();
  EXPECT_FALSE(branch().prepared.has_value());
  EXPECT_FALSE(raw_read(record_name(kPrepared, 1, "tx-1")).has_value());
  EXPECT_EQ(branch().next_operation, operation + 1);
  // Still 1: "tx-0" took sequence 0, and the rolled-back record gives sequence 1 back.
  EXPECT_EQ(branch().next_commit, 1u);
  ASSERT_EQ(branch().outbox.size(), 1u);
  // Its pieces stay resident but are no longer required.
  EXPECT_TRUE(branch().resident_pieces.contains(page_digest(2)));
  EXPECT_EQ(branch().required_pieces, std::set<values::Digest>{page_digest(1)});
  // The rollback is an ordinary branch operation: it erases the record and advances the clock in
  // one group, under the number saved before the open.
  raw_commit(
      "branch-op-" + std::to_string(operation),
      {LocalOperation::erase(name(record_name(kPrepared, 1, "tx-1"))), clock_op(1, operation + 1)},
      /*expect_applied=*/false);
}

TEST_F(PreparedTest, RecoverLoadsAndChecksThePreparedRecord) {
  ASSERT_THAT(commit("tx-0", pages_of({{0, 1}}), 1), IsOk());
  // Fits the branch after "tx-0": next sequence 1, one existing page and one page afterwards. The
  // faulty records below are variations of it.
  const auto valid = rollback_commit(1, "tx-1", 1, 1, {image(0, 2)});
  struct Case {
    const char* label;
    std::vector<LocalOperation> operations;
    std::string message;  // empty: recovered
  };
  // The cases cover a record that does not continue the branch, a name that disagrees with its
  // content, two records that would each be valid alone, and a name that cannot be parsed.
  const std::vector<Case> cases{
      {"valid", {record_put_op(kPrepared, valid)}, ""},
      {"sequence differs from next_commit",
       {record_put_op(kPrepared, rollback_commit(2, "tx-1", 1, 1, {image(0, 2)}))},
       "prepared record disagrees with branch state"},
      {"previous piece count differs",
       {record_put_op(kPrepared, rollback_commit(1, "tx-1", 2, 2, {image(0, 2)}))},
       "prepared record disagrees with branch state"},
      {"name disagrees",
       {LocalOperation::put(name(record_name(kPrepared, 1, "tx-9")), *local_commit_encode(valid))},
       "prepared record disagrees with branch state"},
      {"two records",
       {record_put_op(kPrepared, valid),
        record_put_op(kPrepared, rollback_commit(1, "tx-2", 1, 1, {image(0, 2)}))},
       "more than one prepared transaction exists"},
      {"bad name",
       {LocalOperation::put(name("branch/prepared/x.json"), {})},
       "invalid wire record: invalid prepared record name: branch/prepared/x.json"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    // The index makes the ids unique. A repeated id would count as already applied, and the
    // records of the later case would not be written.
    raw_commit("setup-" + std::to_string(i), c.operations);
    // Collects the erases that undo the setup, so that no case sees the records of the one before.
    std::vector<LocalOperation> clear;
    for (const auto& op : c.operations) clear.push_back(LocalOperation::erase(op.name));
    if (c.message.empty()) {
      // Recovery is called directly, because an open would go on to roll the record back and leave
      // nothing to compare.
      ASSERT_THAT(branch_recover_prepared(branch()), IsOk());
      EXPECT_EQ(branch().prepared, valid);
      branch().prepared.reset();
      raw_commit("clear-" + std::to_string(i), clear);
      continue;
    }
    EXPECT_THAT(branch_recover_prepared(branch()), FailsWith(ErrorKind::Integrity, c.message));
    EXPECT_FALSE(branch().prepared.has_value());
    // Open refuses the same way (and closes its adapter).
    EXPECT_THAT(try_open(), FailsWith(ErrorKind::Integrity, c.message));
    {
      // The branch does not open while the bad record is there, so the store is cleaned through a
      // separate handle. That handle is closed again before the branch is opened.
      auto raw = open_store();
      ASSERT_THAT(raw->commit(test::gid("clear-" + std::to_string(i)), clear), IsOk());
      ASSERT_THAT(raw->close(), IsOk());
    }
    open_branch();
  }
}

// A rollback-profile transaction that grows the database across the lock-byte page
// (index 16,384) gets the zero page exactly as a local commit does, so it is a valid
// commit, repeats compare equal, and the promotion carries the page into the outbox.
struct GrowthCase {
  const char* label;
  // Page count before the transaction; the pages from this index up to, but not including, the
  // next field are the new ones.
  std::uint64_t from;
  std::uint64_t to;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the parameter.
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.label; }

class PreparedLockByteTest : public PreparedTest,
                             public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(PreparedLockByteTest, PreparationAddsTheZeroPage) {
  const GrowthCase& c = GetParam();
  set_large_base(c.from);
  Pages pages;
  std::vector<values::AfterImage> images;
  for (std::uint64_t index = c.from; index < c.to; ++index) {
    // The caller leaves this page out of the supplied pages, but the record must contain it as an
    // after-image of zeros. From 16000 to 16400 that means 399 supplied pages and 400 images.
    if (index == kLockBytePageIndex) {
      images.push_back(values::AfterImage{index, zero_page_digest()});
      continue;
    }
    // The same content is used at each index, so hundreds of pages need a single piece and stay
    // within the budget.
    pages.emplace(index, page(2));
    images.push_back(image(index, 2));
  }
  QV_ASSERT_OK_AND_ASSIGN(bool written, prepare("tx-1", pages, c.to));
  EXPECT_TRUE(written);
  const auto expected = rollback_commit(0, "tx-1", c.from, c.to, images);
  EXPECT_EQ(*branch().prepared, expected);
  // The added page is treated like a supplied one: its piece is stored and protected from
  // eviction.
  EXPECT_TRUE(branch().required_pieces.contains(zero_page_digest()));
  EXPECT_EQ(*raw_read("branch/pieces/" + zero_page_digest().str()), base::Bytes(kPieceSize, 0));

  const auto requests = commit_requests();
  // The repeat again omits the zero page and still compares equal, so the page is added before the
  // comparison with the prepared record. Comparing first would make each repeat look like a
  // change.
  QV_ASSERT_OK_AND_ASSIGN(bool again, prepare("tx-1", pages, c.to));
  EXPECT_FALSE(again);
  EXPECT_EQ(commit_requests(), requests);

  QV_ASSERT_OK_AND_ASSIGN(auto promoted, promote("tx-1"));
  EXPECT_EQ(promoted, expected);
  EXPECT_EQ(branch().manifest.page_count(), c.to);
  EXPECT_EQ(branch().manifest.digests()[kLockBytePageIndex], zero_page_digest());
  EXPECT_EQ(*local_commit_decode(*raw_read(record_name(kOutbox, 0, "tx-1"))), expected);
}

// Index 16384 times 65536 bytes is offset 1073741824. In the first case this page is the whole
// growth, so the prepare gets an empty page map; in the second it lies among ordinary pages.
INSTANTIATE_TEST_SUITE_P(Cases, PreparedLockByteTest,
                         ::testing::Values(GrowthCase{"by the lock-byte page alone", 16384, 16385},
                                           GrowthCase{"from 16000 to 16400", 16000, 16400}));

}  // namespace
}  // namespace quorvel::branch
