// The mutation protocol: receipts and clock records, the one group commit, the
// poisoned branch after a failed write, writes the store had already applied, and the
// capture names kept current by applied groups.
#include "branch/branch_mutation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "local_branch_fixture.h"

namespace quorvel::branch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::FaultPlan;
using quorvel::testing::IsOk;
using storage::LocalOperation;
using test::BranchFixture;
using test::name;
using test::text;

// 2^63, one above the largest signed 64-bit value. It still fits the in-memory counters, but the
// wire records refuse it, so it marks the edge between a counter overflow and an encoding failure.
constexpr std::uint64_t kTwoTo63 = 9223372036854775808ull;

// The group is named after the current operation number, while the receipt already carries the
// following one: from commit 3 and operation 9 come "branch-op-9", commit 3 and next operation 10.
// The commit counter passes through unchanged.
TEST(OperationReceiptTest, ReceiptCarriesTheNumberAndTheNextClock) {
  struct Case {
    std::uint64_t next_commit, next_operation;
    std::string group_id;
  };
  // The last case is the greatest operation number that still has a successor: the identifier ends
  // in ...614 and the next clock is kMaxU64.
  for (const Case& c :
       {Case{0, 0, "branch-op-0"}, Case{3, 9, "branch-op-9"}, Case{7, 10, "branch-op-10"},
        Case{0, kMaxU64 - 1, "branch-op-18446744073709551614"}}) {
    QV_ASSERT_OK_AND_ASSIGN(auto receipt,
                            branch_next_operation_receipt(c.next_commit, c.next_operation));
    EXPECT_EQ(receipt, (OperationReceipt{c.group_id, c.next_commit, c.next_operation + 1}));
  }
  // At kMaxU64 there is no next operation number. Wrapping to 0 would bring identifiers such as
  // "branch-op-0" back into use, so the call fails instead.
  EXPECT_THAT(branch_next_operation_receipt(0, kMaxU64),
              FailsWith(ErrorKind::InternalFailure, "branch operation clock overflowed"));
}

// The record is compared as exact bytes, so key order and the absence of spaces count. A changed
// encoding would also make a repeated group differ from the one the store holds.
TEST(ClockRecordTest, ClockPutIsTheEncodedRecord) {
  QV_ASSERT_OK_AND_ASSIGN(auto put, branch_clock_put(5, 10));
  EXPECT_EQ(put, LocalOperation::put(
                     name("branch/clock"),
                     base::to_bytes(R"({"format":1,"next_commit":5,"next_operation":10})")));
  // Both counters are out of range here and the error names the commit counter, so that one is
  // checked first.
  EXPECT_THAT(branch_clock_put(kTwoTo63, kTwoTo63),
              FailsWith(ErrorKind::InternalFailure,
                        "invalid wire record: next commit exceeds the signed 64-bit wire range"));
  EXPECT_THAT(
      branch_clock_put(0, kTwoTo63),
      FailsWith(ErrorKind::InternalFailure,
                "invalid wire record: next operation exceeds the signed 64-bit wire range"));
}

// Advancing the commit counter knows nothing of the wire range: 2^63 - 1 goes to 2^63, a value
// branch_clock_put then refuses. Here the failure comes at kMaxU64.
TEST(ClockRecordTest, CommitCounterAdvancesUntilItsMaximum) {
  EXPECT_THAT(branch_advance_commit(kTwoTo63 - 1), IsOk());
  EXPECT_EQ(*branch_advance_commit(kTwoTo63 - 1), kTwoTo63);
  EXPECT_THAT(branch_advance_commit(kMaxU64),
              FailsWith(ErrorKind::InternalFailure, "branch commit clock overflowed"));
}

// Gives the clock bytes a store should hold. The result is dereferenced unchecked, so both
// counters must be below 2^63.
base::Bytes clock_put_bytes(std::uint64_t next_commit, std::uint64_t next_operation) {
  return branch_clock_put(next_commit, next_operation)->value;
}

// Each test starts with a branch created over a store that already holds two vfs entries, which
// gives the erasures below something visible to remove.
class MutationTest : public BranchFixture {
 protected:
  void SetUp() override {
    // Capture names for the auxiliary writes.
    {
      // The entries go in through a raw store handle whose block ends before create() runs. The
      // branch therefore learns the names from the store, not from a write of its own.
      auto raw = open_store();
      ASSERT_THAT(raw->commit(test::gid("capture"),
                              std::vector{LocalOperation::put(name("vfs/wal"), base::to_bytes("w")),
                                          LocalOperation::put(name("vfs/rollback-journal"), {})}),
                  IsOk());
    }
    create();
  }
  // Callers pass just their own operations. branch_commit_operation adds the clock record and
  // picks the group identifier from the branch's counters.
  base::Result<> write(std::vector<LocalOperation> operations) {
    return branch_commit_operation(branch(), std::move(operations),
                                   "test receipt has no visible state");
  }
};

TEST_F(MutationTest, OrdinaryWriteIsOneGroupWithTheReceiptAndTheNextClock) {
  // Two different nonzero counters, so that a swap of commit and operation in the receipt or the
  // clock would show.
  branch().next_commit = 4;
  branch().next_operation = 9;
  const auto extra = LocalOperation::put(name("vfs/extra"), base::to_bytes("x"));
  ASSERT_THAT(write({extra}), IsOk());
  EXPECT_EQ(branch().next_commit, 4u);
  EXPECT_EQ(branch().next_operation, 10u);
  // Used twice: against the stored record, and to commit the whole group again. The store answers
  // false when identifier and content both match, while other content would be an identity
  // collision, so the second use proves the exact operations and their order.
  const std::string clock = R"({"format":1,"next_commit":4,"next_operation":10})";
  EXPECT_EQ(text(*raw_read("branch/clock")), clock);
  // The store holds exactly the group "branch-op-9" = [extra, clock].
  raw_commit("branch-op-9",
             {extra, LocalOperation::put(name("branch/clock"), base::to_bytes(clock))},
             /*expect_applied=*/false);
}

// The receipt is worked out before the store is called. With no request sent there is no doubt
// about what is on disk, so the branch stays usable and unpoisoned.
TEST_F(MutationTest, OperationClockAtItsMaximumWritesNothing) {
  branch().next_operation = kMaxU64;
  const auto before = commit_requests();
  EXPECT_THAT(write({LocalOperation::erase(name("vfs/wal"))}),
              FailsWith(ErrorKind::InternalFailure, "branch operation clock overflowed"));
  EXPECT_EQ(commit_requests(), before);
  EXPECT_FALSE(branch().poisoned);
}

TEST_F(MutationTest, ClockThatCannotBeEncodedWritesNothing) {
  // One below 2^63: the receipt can still be formed, but its next clock is 2^63 and cannot be
  // encoded. The counter in memory must keep its old value, since no group used the number.
  branch().next_operation = kTwoTo63 - 1;
  const auto before = commit_requests();
  EXPECT_THAT(
      write({LocalOperation::erase(name("vfs/wal"))}),
      FailsWith(ErrorKind::InternalFailure,
                "invalid wire record: next operation exceeds the signed 64-bit wire range"));
  EXPECT_EQ(commit_requests(), before);
  EXPECT_EQ(branch().next_operation, kTwoTo63 - 1);
}

// An empty identifier, a leading hyphen, a space and a length of 129 are each refused ahead of the
// store call, so again nothing is poisoned.
TEST_F(MutationTest, GroupIdentifierMustBeAPortableToken) {
  const auto before = commit_requests();
  const std::vector ops{LocalOperation::erase(name("vfs/wal"))};
  const std::vector<std::string> ids{"", "-lead", "has space", std::string(129, 'a')};
  for (const std::string& id : ids) {
    EXPECT_THAT(branch_group_commit(branch(), id, ops),
                FailsWith(ErrorKind::InternalFailure, "local group_id is not a portable token"));
  }
  EXPECT_EQ(commit_requests(), before);
  EXPECT_FALSE(branch().poisoned);
}

// After a failed commit the branch cannot know whether the group reached the disk. It keeps its
// old counters and names and refuses writes until a reopen has read the store again.
TEST_F(MutationTest, FailedWritePoisonsUntilReopen) {
  // The first write call fails with ENOSPC, which is reported as StorageFull; the EIO of the sweep
  // below comes out as StorageUnavailable.
  fs_->arm(FaultPlan{quorvel::testing::kFaultWrite, 1, ENOSPC});
  EXPECT_THAT(write({LocalOperation::erase(name("vfs/wal"))}),
              FailsWith(ErrorKind::StorageFull, std::string("local storage is full during group commit") +
                                                      std::string(kAmbiguousCommitNote)));
  // With the fault gone, the refusals that follow can come just from the poisoned state and not
  // from the file system.
  fs_->disarm();
  EXPECT_TRUE(branch().poisoned);
  EXPECT_EQ(branch().next_operation, 0u);
  EXPECT_TRUE(branch().capture_names.contains(name("vfs/wal")));

  // Every later write is refused before the store is called; reads go on.
  const auto before = commit_requests();
  // The parameter is generic so that one check serves the ordinary write, the auxiliary delete and
  // the direct group commit.
  const auto ambiguous = [](const auto& result) {
    EXPECT_THAT(result, FailsWith(ErrorKind::StorageUnavailable,
                                  "ambiguous local commit requires close and reopen"));
  };
  ambiguous(write({LocalOperation::erase(name("vfs/wal"))}));
  const std::vector<std::string> aux{"vfs/wal"};
  ambiguous(branch_aux_delete(branch(), aux));
  ambiguous(
      branch_group_commit(branch(), "anything", std::vector{LocalOperation::erase(name("vfs/x"))}));
  EXPECT_EQ(commit_requests(), before);
  EXPECT_THAT(branch_engine_profile(branch()), IsOk());
  EXPECT_THAT(branch_aux_exists(branch(), "vfs/wal"), IsOk());

  // Reopening rebuilds memory from what the store kept: here the group was lost.
  reopen();
  EXPECT_FALSE(branch().poisoned);
  EXPECT_EQ(branch().next_operation, 0u);
  EXPECT_TRUE(branch().capture_names.contains(name("vfs/wal")));
  // The lost group never used operation 0, so the same delete now succeeds under that number and
  // moves the counter to 1.
  ASSERT_THAT(branch_aux_delete(branch(), aux), IsOk());
  EXPECT_EQ(branch().next_operation, 1u);
  EXPECT_FALSE(branch().capture_names.contains(name("vfs/wal")));
}

TEST_F(MutationTest, FaultSweepLeavesMemoryEqualToTheStoreAfterReopen) {
  // Fail the nth mutating file call of one write, for n = 1, 2, ... until the fault no
  // longer fires. A failed write poisons; the reopened branch agrees with the store.
  int fired_count = 0;
  // The limit of 64 keeps the loop finite if the fault kept firing. Normally it ends at the first
  // n beyond the number of mutating calls one write makes.
  for (std::uint64_t nth = 1; nth < 64; ++nth) {
    SCOPED_TRACE(nth);
    // A new entry for each round, so its presence in the store tells about this round's group and
    // no earlier one.
    const std::string entry = "vfs/sweep-" + std::to_string(nth);
    const std::uint64_t before = branch().next_operation;
    fs_->arm(FaultPlan{quorvel::testing::kFaultMutating, nth, EIO});
    auto written = write({LocalOperation::put(name(entry), base::to_bytes("s"))});
    const bool fired = fs_->fired();
    fs_->disarm();
    // Success of the write and firing of the fault are looked at separately: the loop goes on as
    // long as the fault fires, even if a write were to survive it.
    if (written) {
      EXPECT_EQ(branch().next_operation, before + 1);
    } else {
      EXPECT_THAT(written, FailsWith(ErrorKind::StorageUnavailable,
                                     std::string("local storage failed during group commit: ") +
                                         std::strerror(EIO) + std::string(kAmbiguousCommitNote)));
      EXPECT_TRUE(branch().poisoned);
      EXPECT_THAT(write({LocalOperation::put(name(entry), base::to_bytes("s"))}),
                  FailsWith(ErrorKind::StorageUnavailable,
                            "ambiguous local commit requires close and reopen"));
      reopen();
      EXPECT_FALSE(branch().poisoned);
    }
    // The store decides, not the returned error: a group may be kept although its commit reported
    // a failure. With a counter of 3 before the round, memory must show 4 if the entry is there
    // and 3 if it is not.
    const bool kept = raw_read(entry).has_value();
    EXPECT_EQ(branch().capture_names.contains(name(entry)), kept);
    EXPECT_EQ(branch().next_operation, kept ? before + 1 : before);
    EXPECT_EQ(*raw_read("branch/clock"),
              clock_put_bytes(branch().next_commit, branch().next_operation));
    if (!fired) break;
    ++fired_count;
  }
  EXPECT_GE(fired_count, 2);  // at least the write and the sync of the group record
  // After the last reopen the branch must still accept a write, so the sweep leaves no lasting
  // refusal behind.
  ASSERT_THAT(write({LocalOperation::put(name("vfs/after"), {})}), IsOk());
}

TEST_F(MutationTest, GroupTheStoreAlreadyHeldIsAnIntegrityErrorAndChangesNothing) {
  // Someone wrote "branch-op-0" with this content behind the branch's back.
  raw_commit(
      "branch-op-0",
      {LocalOperation::erase(name("vfs/wal")),
       LocalOperation::put(name("branch/clock"),
                           base::to_bytes(R"({"format":1,"next_commit":0,"next_operation":1})"))});
  // The delete forms the very group planted above, the erase followed by clock 0/1, so the store
  // answers that it already has it. Memory does not reflect that group, hence the Integrity error.
  // The outcome is known, so the branch is not poisoned.
  const std::vector<std::string> aux{"vfs/wal"};
  EXPECT_THAT(branch_aux_delete(branch(), aux),
              FailsWith(ErrorKind::Integrity, "auxiliary delete receipt has no visible state"));
  EXPECT_EQ(branch().next_operation, 0u);
  EXPECT_TRUE(branch().capture_names.contains(name("vfs/wal")));
  EXPECT_FALSE(branch().poisoned);
}

TEST_F(MutationTest, SameIdentifierWithOtherContentIsACollisionThatPoisons) {
  // Same identifier, other content: the store cannot take this for a repeat and fails the commit.
  // In contrast to the previous test, the error comes from the commit itself and poisons the
  // branch.
  raw_commit("branch-op-0", {LocalOperation::put(name("vfs/other"), base::to_bytes("o"))});
  EXPECT_THAT(write({LocalOperation::erase(name("vfs/wal"))}),
              FailsWith(ErrorKind::IdentityCollision, "identity collision: branch-op-0"));
  EXPECT_TRUE(branch().poisoned);
}

// Names follow the operations in list order: vfs/c is put and then erased, so it is absent at the
// end. An append adds a name just as a put does, and branch/x is ignored because it lies outside
// vfs/.
TEST_F(MutationTest, AppliedGroupsKeepTheCaptureNamesCurrent) {
  ASSERT_THAT(
      branch_group_commit(
          branch(), "capture-1",
          std::vector{LocalOperation::put(name("vfs/a"), {}),
                      LocalOperation::append(name("vfs/b"), base::to_bytes("b")),
                      LocalOperation::erase(name("vfs/wal")),
                      LocalOperation::put(name("vfs/c"), {}), LocalOperation::erase(name("vfs/c")),
                      LocalOperation::put(name("branch/x"), {})}),
      IsOk());
  EXPECT_EQ(branch().capture_names,
            (std::set{name("vfs/a"), name("vfs/b"), name("vfs/rollback-journal")}));
  EXPECT_THAT(*branch_aux_exists(branch(), "vfs/wal"), false);
  EXPECT_THAT(*branch_aux_exists(branch(), "vfs/a"), true);
}

TEST_F(MutationTest, AuxiliaryAccessIsRestrictedToTheVfsNamespace) {
  // The slash belongs to the prefix and case counts, so "vfs", "vfsx/wal" and "VFS/wal" all fail.
  for (std::string_view bad : {"vfs", "", "branch/clock", "vfsx/wal", "VFS/wal"}) {
    EXPECT_THAT(branch_aux_exists(branch(), bad),
                FailsWith(ErrorKind::ContractViolation,
                          "auxiliary access is restricted to the vfs namespace"));
  }
  // The bare prefix passes the namespace check but names no entry, so the answer is false and not
  // an error.
  EXPECT_EQ(*branch_aux_exists(branch(), "vfs/"), false);
  EXPECT_EQ(*branch_aux_exists(branch(), "vfs/rollback-journal"), true);
  // On a closed branch even a permitted name is refused, with the closed error.
  branch_close(branch());
  EXPECT_THAT(branch_aux_exists(branch(), "vfs/wal"),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
}

}  // namespace
}  // namespace quorvel::branch
