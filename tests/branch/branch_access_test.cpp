// The branch access front in its held form, on a real filesystem local store: every
// operation's main path, the empty (released) front, the closed branch, the "vfs/"
// restriction of auxiliary access, the remote-read rule of piece reads, prefetch
// batch installation, and that branch results and errors come back unchanged.
#include "branch/branch_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "branch/rebase_branch.h"
#include "branch/rebase_state.h"
#include "branch/sync_prefix.h"
#include "base/mutex.h"
#include "commit_test_fixture.h"
#include "support/allocation_faults.h"

namespace quorvel::branch::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// Drops the value so that operations with different result types fit the one signature of
// FrontCall and can be checked with the same matchers. An error passes through with its kind,
// message and detail.
template <class T>
base::Result<> without_value(base::Result<T> result) {
  if (!result) return base::fail(std::move(result).error());
  return {};
}

// The ID also selects the recipe, so two calls with one ID and different pages differ in their
// pages alone, which the identity collision check relies on. piece_count is the length of the
// database after the commit, not the number of pages passed: {{1, 5}} with 2 replaces the second
// page of a two-page branch.
CapturedTransaction transaction(const std::string& id, const Pages& pages,
                                std::uint64_t piece_count) {
  return CapturedTransaction{txid(id), recipe_of(id), pages, piece_count};
}

// The fixture and the front take turns at owning one LocalBranch. After hold() the fixture's
// branch_ is empty, so its helpers, such as commit() and open_branch(), have to run before hold()
// or after take_back().
class BranchAccessTest : public CommitFixture {
 protected:
  // Hands the fixture's branch over to a held front.
  void hold() {
    // The move alone would leave a moved-from branch in branch_; the reset makes the front the one
    // owner.
    access_ = BranchAccess::held(std::move(*branch_));
    branch_.reset();
  }
  // Takes the branch back from the front (for the fixture's helpers).
  void take_back() {
    auto branch = access_.release();
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_NE(branch, nullptr);
    branch_.emplace(std::move(*branch));
  }
  // Needs a front that holds a branch, since held_branch() is null otherwise.
  LocalBranch& held() { return *access_.held_branch(); }
  // Tests compare this counter before and after a call to show that a refusal wrote nothing, or
  // that several changes went into one group.
  std::uint64_t held_commit_requests() { return held().storage->counters().commit_requests; }
  std::uint64_t held_reads() { return held().storage->counters().reads; }
  // Commits to the store underneath the branch, so the branch's own bookkeeping does not learn of
  // the change. The vanished-piece test needs exactly that disagreement.
  void held_raw_commit(std::string id, std::vector<storage::LocalOperation> operations) {
    auto applied = held().storage->commit(gid(std::move(id)), operations);
    ASSERT_TRUE(applied.has_value()) << base::to_string(applied.error());
  }

  // The seeds are looked up by page index, not by position in the index list: indexes {0} with
  // seeds {1, 2} gives page 0 the bytes of seed 1 and leaves seed 2 unused. An index without a
  // seed makes at() throw.
  SharedPrefetchBatch batch_of(PrefetchBinding binding, const std::vector<std::uint64_t>& indexes,
                               const std::vector<std::uint8_t>& seeds) {
    auto batch = std::make_shared<PrefetchBatch>();
    batch->binding = std::move(binding);
    for (auto index : indexes) batch->pieces.emplace(index, page(seeds.at(index)));
    return batch;
  }
  // The revision is that of the base set_base() installs, so a batch with this binding is current.
  // The three numbers differ from one another, so fields that got mixed up would not compare
  // equal.
  PrefetchBinding binding() const { return PrefetchBinding{digest_of("base").str(), 7, 8, 9}; }

  BranchAccess access_;
};

// One call of every front operation with arguments that are valid for a fresh branch.
struct FrontCall {
  std::string label;
  std::function<base::Result<>(BranchAccess&)> call;
  bool reads = false;  // an operation that only reads
};

// The order matters to callers that run the whole list on one branch: pinning comes before
// unpinning, so the run ends without pins. The install entries capture the batch by value, so the
// list itself keeps references to it until it is destroyed.
std::vector<FrontCall> every_operation(const SharedPrefetchBatch& batch,
                                       const PrefetchBinding& current) {
  const auto digest = page_digest(1);
  return {
      {"commit_local",
       [](BranchAccess& a) {
         return without_value(
             branch_front_commit_local(a, transaction("a", pages_of({{0, 1}}), 1)));
       }},
      {"prepare_rollback_commit",
       [](BranchAccess& a) {
         return without_value(
             branch_front_prepare_rollback_commit(a, transaction("p", pages_of({{0, 1}}), 1)));
       }},
      {"promote_prepared",
       [](BranchAccess& a) { return without_value(branch_front_promote_prepared(a, "p")); }},
      {"abort_prepared",
       [](BranchAccess& a) { return without_value(branch_front_abort_prepared(a, "p")); }},
      {"finish_replay",
       [](BranchAccess& a) { return without_value(branch_front_finish_replay(a)); }},
      {"finish_replay_checked",
       [](BranchAccess& a) { return without_value(branch_front_finish_replay_checked(a)); }},
      {"quarantine_replay",
       [](BranchAccess& a) {
         return without_value(branch_front_quarantine_replay(a, {std::nullopt, "E", ""}));
       }},
      {"pin_capture_pieces",
       [digest](BranchAccess& a) { return branch_front_pin_capture_pieces(a, {digest}); }},
      {"unpin_capture_pieces",
       [](BranchAccess& a) { return branch_front_unpin_capture_pieces(a); }},
      {"remove_auxiliary_if_present",
       [](BranchAccess& a) {
         return branch_front_remove_auxiliary_if_present(a, "vfs/rollback-journal");
       }},
      {"remove_auxiliary_names",
       [](BranchAccess& a) {
         return without_value(
             branch_front_remove_auxiliary_names(a, {"vfs/wal", "vfs/wal-cursor"}));
       }},
      {"install_remote_piece",
       [](BranchAccess& a) {
         return without_value(branch_front_install_remote_piece(a, 0, page(1)));
       }},
      {"install_prefetch_batch",
       [batch, current](BranchAccess& a) {
         return without_value(branch_front_install_prefetch_batch(a, batch, current));
       }},
      {"install_fetched_pieces",
       [batch, current](BranchAccess& a) {
         return without_value(branch_front_install_fetched_pieces(a, batch, current));
       }},
      {"read_piece",
       [digest](BranchAccess& a) { return without_value(branch_front_read_piece(a, 0, digest)); },
       true},
      {"manifest_digests",
       [](BranchAccess& a) { return without_value(branch_front_manifest_digests(a)); }, true},
      {"page_count", [](BranchAccess& a) { return without_value(branch_front_page_count(a)); },
       true},
      {"engine_profile",
       [](BranchAccess& a) { return without_value(branch_front_engine_profile(a)); }, true},
      {"outbox_contains",
       [](BranchAccess& a) { return without_value(branch_front_outbox_contains(a, "a")); }, true},
      {"outbox_length",
       [](BranchAccess& a) { return without_value(branch_front_outbox_length(a)); }, true},
      {"replay_head", [](BranchAccess& a) { return without_value(branch_front_replay_head(a)); },
       true},
      {"rebase_state", [](BranchAccess& a) { return without_value(branch_front_rebase_state(a)); },
       true},
      {"rebase_replaying",
       [](BranchAccess& a) { return without_value(branch_front_rebase_replaying(a)); }, true},
      {"base_pieces", [](BranchAccess& a) { return without_value(branch_front_base_pieces(a)); },
       true},
      {"base_piece", [](BranchAccess& a) { return without_value(branch_front_base_piece(a, 0)); },
       true},
      {"resident_pieces",
       [](BranchAccess& a) { return without_value(branch_front_resident_pieces(a)); }, true},
      {"sparse_read_context",
       [](BranchAccess& a) { return without_value(branch_front_sparse_read_context(a)); }, true},
  };
}

// ---------------------------------------------------------------------------
// The handle.

TEST_F(BranchAccessTest, HeldFormOwnsTheBranchUntilReleasedOrDropped) {
  EXPECT_EQ(BranchAccess().held_branch(), nullptr);
  hold();
  ASSERT_NE(access_.held_branch(), nullptr);
  // The front's branch keeps the store locked.
  EXPECT_FALSE(storage::FilesystemLocalStorage::open(dir_.path(), 1 << 20, fs_).has_value());

  // Releasing hands over a branch that is still open. The front is empty from then on: a second
  // release gives null, and operations are refused with an error.
  auto released = access_.release();
  ASSERT_NE(released, nullptr);
  EXPECT_FALSE(released->closed);
  EXPECT_EQ(access_.held_branch(), nullptr);
  EXPECT_EQ(access_.release(), nullptr);
  EXPECT_THAT(without_value(branch_front_page_count(access_)),
              FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));

  // Dropping a held front drops its branch, and with it the store's lock.
  access_ = BranchAccess::held(std::move(released));
  access_ = BranchAccess();
  EXPECT_TRUE(storage::FilesystemLocalStorage::open(dir_.path(), 1 << 20, fs_).has_value());
}

TEST_F(BranchAccessTest, EmptyFrontRefusesEveryOperationAndDropsItsArguments) {
  auto batch = batch_of(binding(), {0}, {1});
  // Emptiness is tried in two forms, a front that never had a branch and, further down, one whose
  // branch was released. Both have to give the same refusal.
  BranchAccess empty;
  for (const auto& c : every_operation(batch, binding())) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(c.call(empty),
                FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));
  }
  // The refused installs did not keep the batch they were handed.
  EXPECT_EQ(batch.use_count(), 1);

  hold();
  // The released branch is kept alive so that the checks after the loop can show that the refused
  // calls did not reach it.
  auto branch = access_.release();
  for (const auto& c : every_operation(batch, binding())) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(c.call(access_),
                FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));
  }
  EXPECT_EQ(branch->outbox.size(), 0u);
  EXPECT_EQ(branch->capture_pins, std::nullopt);
}

TEST_F(BranchAccessTest, ClosedBranchRefusesEverythingButThePins) {
  set_base({1, 2});
  hold();
  held().closed = true;
  // Both counters are taken before the calls. Finding them unchanged afterwards shows that the
  // closed branch is refused before local storage is read or written.
  const auto requests = held_commit_requests();
  const auto reads = held_reads();
  // The binding has to be the current one: a stale batch is answered as stale even on a closed
  // branch, which would hide the refusal expected here.
  for (const auto& c : every_operation(batch_of(binding(), {0}, {1, 2}), binding())) {
    SCOPED_TRACE(c.label);
    // Pins change the branch's memory and not the store, which is why they can succeed here while
    // the storage counters stay where they were.
    if (c.label == "pin_capture_pieces" || c.label == "unpin_capture_pieces") {
      EXPECT_THAT(c.call(access_), IsOk());
    } else {
      EXPECT_THAT(c.call(access_),
                  FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
    }
  }
  EXPECT_EQ(held_commit_requests(), requests);
  EXPECT_EQ(held_reads(), reads);
  EXPECT_EQ(held().capture_pins, std::nullopt);  // unpinned last

  // Pinning on a closed branch still recomputes what must stay.
  ASSERT_THAT(branch_front_pin_capture_pieces(access_, {page_digest(9)}), IsOk());
  EXPECT_TRUE(held().required_pieces.contains(page_digest(9)));
}

// ---------------------------------------------------------------------------
// Local commits and prepared transactions.

// A failed allocation in each step of a held branch's local commit in turn: the call
// never throws. While the commit is prepared it is out of memory and nothing is
// stored; from the group write on the branch may be half-updated, so it answers as
// the owner form answers a job that throws, "local owner operation panicked".
TEST_F(BranchAccessTest, FailedAllocationInAHeldCommitIsAnsweredNeverThrown) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "no allocation faults in this build";
  hold();
  std::size_t panics = 0;
  // Fails the first allocation, then the second, and so on, until a round ends without the fault
  // having fired. That covers each allocation of the commit without having to know how many there
  // are.
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    // Each run starts from what the store holds.
    take_back();
    // An earlier round may have left the branch half-updated in memory, so it is opened again from
    // the store.
    open_branch();
    hold();
    const std::size_t stored = held().outbox.size();
    // Built before the fault is armed, so its own allocations are not counted. The ID is new in
    // each round because an earlier group may have reached the store, and the same ID again would
    // be answered with false instead of being committed.
    CapturedTransaction captured = transaction("t" + std::to_string(nth), pages_of({{0, 1}}), 1);
    std::optional<base::Result<bool>> committed;
    bool fired = false;
    {
      // The fault lives in this inner block alone, because the assertions and trace messages after
      // it allocate as well.
      quorvel::testing::FailingAllocation fault(nth);
      // A throw leaves the optional empty, so an escaped failure is reported by the assertion
      // below instead of ending the test with an exception.
      try {
        committed.emplace(branch_front_commit_local(access_, std::move(captured)));
      } catch (const std::bad_alloc&) {
      }
      fired = fault.fired();
    }
    // Unwinding from a failed allocation marks the locks it passes through as poisoned. Without
    // settling the marks here, such a lock would refuse the next round.
    base::forgive_out_of_memory_poisoning();
    ASSERT_TRUE(committed.has_value()) << "the failed allocation was thrown";
    // The count has gone past the last allocation, so this was an undisturbed commit and it has to
    // succeed.
    if (!fired) {
      EXPECT_THAT(*committed, ::testing::Optional(true));
      break;
    }
    // Asks whether there is a value, not whether it is true. A fault can fire and the commit still
    // succeed, in which case there is nothing more to check in this round.
    if (*committed) continue;
    if (committed->error().message == base::kOutOfMemoryMessage) {
      // Reopening makes the outbox length come from the store rather than from memory: an answer
      // of out of memory promises that the transaction was not stored.
      take_back();
      open_branch();
      hold();
      EXPECT_EQ(held().outbox.size(), stored);
    } else {
      EXPECT_THAT(*committed, FailsWith(ErrorKind::InternalFailure, "local owner operation panicked"));
      ++panics;
    }
  }
  // Makes sure that at least one round failed late enough to reach the half-updated case;
  // otherwise the check of its message would have been skipped unnoticed.
  EXPECT_GT(panics, 0u);
}

TEST_F(BranchAccessTest, CommitLocalAndTheOutboxReads) {
  hold();
  EXPECT_THAT(branch_front_outbox_contains(access_, "a"), ::testing::Optional(false));
  EXPECT_THAT(branch_front_outbox_length(access_), ::testing::Optional(0u));
  EXPECT_THAT(branch_front_page_count(access_), ::testing::Optional(0u));

  EXPECT_THAT(branch_front_commit_local(access_, transaction("a", pages_of({{0, 1}, {1, 2}}), 2)),
              ::testing::Optional(true));
  ASSERT_EQ(held().outbox.size(), 1u);
  // The profile of a commit and that of the engine are separate: this entry is marked Wal while
  // branch_front_engine_profile still answers RollbackV1 below.
  EXPECT_EQ(held().outbox[0].profile(), values::CommitProfile::Wal);
  // The same transaction again is the branch's "already there" answer, unchanged.
  EXPECT_THAT(branch_front_commit_local(access_, transaction("a", pages_of({{0, 1}, {1, 2}}), 2)),
              ::testing::Optional(false));
  // So is its refusal of a different body under the same ID.
  EXPECT_THAT(
      without_value(branch_front_commit_local(access_, transaction("a", pages_of({{0, 3}}), 2))),
      FailsWith(ErrorKind::IdentityCollision, "identity collision: a"));

  EXPECT_THAT(branch_front_outbox_length(access_), ::testing::Optional(1u));
  EXPECT_THAT(branch_front_page_count(access_), ::testing::Optional(2u));
  EXPECT_THAT(branch_front_engine_profile(access_),
              ::testing::Optional(values::EngineProfile::RollbackV1));
  // Only the exact bytes of a transaction ID match.
  EXPECT_THAT(branch_front_outbox_contains(access_, "a"), ::testing::Optional(true));
  EXPECT_THAT(branch_front_outbox_contains(access_, "A"), ::testing::Optional(false));
  EXPECT_THAT(branch_front_outbox_contains(access_, "a "), ::testing::Optional(false));
  EXPECT_THAT(branch_front_outbox_contains(access_, ""), ::testing::Optional(false));

  // The manifest comes back as the branch's shared list, not a copy.
  QV_ASSERT_OK_AND_ASSIGN(auto digests, branch_front_manifest_digests(access_));
  EXPECT_EQ(*digests, (std::vector{page_digest(1), page_digest(2)}));
  QV_ASSERT_OK_AND_ASSIGN(auto again, branch_front_manifest_digests(access_));
  EXPECT_EQ(digests.get(), again.get());

  QV_ASSERT_OK_AND_ASSIGN(auto bytes, branch_front_read_piece(access_, 1, page_digest(2)));
  EXPECT_EQ(bytes, page(2));

  // A branch left ambiguous answers with its own refusal.
  held().poisoned = true;
  EXPECT_THAT(
      without_value(branch_front_commit_local(access_, transaction("b", pages_of({{0, 4}}), 2))),
      FailsWith(ErrorKind::StorageUnavailable, "ambiguous local commit requires close and reopen"));
}

TEST_F(BranchAccessTest, PrepareAndPromoteRollbackCommits) {
  hold();
  EXPECT_THAT(
      branch_front_prepare_rollback_commit(access_, transaction("p", pages_of({{0, 1}}), 1)),
      ::testing::Optional(true));
  // There is a single slot for a prepared transaction. Preparing "p" again is answered with false,
  // while "q" is refused as long as "p" occupies the slot.
  ASSERT_TRUE(held().prepared.has_value());
  // The operation chooses the profile, not the transaction: commit_local stores what the same
  // helper builds as Wal, and preparing it marks it Rollback.
  EXPECT_EQ(held().prepared->profile(), values::CommitProfile::Rollback);
  EXPECT_THAT(
      branch_front_prepare_rollback_commit(access_, transaction("p", pages_of({{0, 1}}), 1)),
      ::testing::Optional(false));
  EXPECT_THAT(without_value(branch_front_prepare_rollback_commit(
                  access_, transaction("q", pages_of({{0, 2}}), 1))),
              FailsWith(ErrorKind::ContractViolation, "another transaction is already prepared"));

  // Promotion moves the entry from the slot to the outbox and returns it. The slot is empty
  // afterwards, so promoting "p" a second time is an error and not a repeated success.
  QV_ASSERT_OK_AND_ASSIGN(auto promoted, branch_front_promote_prepared(access_, "p"));
  ASSERT_EQ(held().outbox.size(), 1u);
  EXPECT_EQ(promoted, held().outbox[0]);
  EXPECT_EQ(held().prepared, std::nullopt);
  EXPECT_THAT(without_value(branch_front_promote_prepared(access_, "p")),
              FailsWith(ErrorKind::ContractViolation, "no matching prepared transaction exists"));
}

TEST_F(BranchAccessTest, AbortPrepared) {
  hold();
  // Aborting when nothing is prepared is a harmless false, unlike promoting, which fails in that
  // case.
  EXPECT_THAT(branch_front_abort_prepared(access_, "q"), ::testing::Optional(false));
  ASSERT_THAT(without_value(branch_front_prepare_rollback_commit(
                  access_, transaction("q", pages_of({{0, 2}}), 1))),
              IsOk());
  // A mismatched ID is an error and must leave the prepared transaction alone; the abort of "q"
  // that follows still finds it.
  EXPECT_THAT(without_value(branch_front_abort_prepared(access_, "other")),
              FailsWith(ErrorKind::ContractViolation, "prepared transaction identity disagrees"));
  EXPECT_THAT(branch_front_abort_prepared(access_, "q"), ::testing::Optional(true));
  EXPECT_EQ(held().prepared, std::nullopt);
  EXPECT_TRUE(held().outbox.empty());
}

// ---------------------------------------------------------------------------
// Auxiliary names.

TEST_F(BranchAccessTest, AuxiliaryRemovalStaysInTheVfsNamespace) {
  // The names are written to the store directly, so the branch has to be opened again to learn of
  // them. Removal goes by the names the branch holds.
  raw_commit("test-aux", {storage::LocalOperation::put(name("vfs/rollback-journal"), page(1)),
                          storage::LocalOperation::put(name("vfs/wal"), page(2))});
  open_branch();
  hold();
  const auto requests = held_commit_requests();

  // The near misses pin the prefix down to the exact bytes "vfs/": "vf" is shorter than it,
  // "vfsx/wal" has another letter where the slash belongs, and "VFS/wal" differs in case.
  for (const std::string outside : {"branch/base", "vf", "vfsx/wal", "VFS/wal"}) {
    SCOPED_TRACE(outside);
    EXPECT_THAT(branch_front_remove_auxiliary_if_present(access_, outside),
                FailsWith(ErrorKind::ContractViolation,
                          "auxiliary access is restricted to the vfs namespace"));
    // The list starts with a permitted name that does exist. The unchanged request count after the
    // loop shows that one outside name refuses the whole list before anything is deleted.
    EXPECT_THAT(without_value(branch_front_remove_auxiliary_names(access_, {"vfs/wal", outside})),
                FailsWith(ErrorKind::ContractViolation,
                          "auxiliary access is restricted to the vfs namespace"));
  }
  EXPECT_EQ(held_commit_requests(), requests);

  // A name the branch holds is deleted in one group; one it does not hold writes nothing.
  ASSERT_THAT(branch_front_remove_auxiliary_if_present(access_, "vfs/rollback-journal"), IsOk());
  EXPECT_EQ(held_commit_requests(), requests + 1);
  auto journal = held().storage->read(name("vfs/rollback-journal"));
  ASSERT_FALSE(journal.has_value());
  EXPECT_EQ(journal.error().kind, ErrorKind::Missing);
  ASSERT_THAT(branch_front_remove_auxiliary_if_present(access_, "vfs/rollback-journal"), IsOk());
  EXPECT_EQ(held_commit_requests(), requests + 1);

  // "vfs/wal-cursor" was not stored, yet the answer is true because "vfs/wal" was removed. The
  // list costs one group however many names it has, and the repeated call finds neither name and
  // writes nothing.
  EXPECT_THAT(branch_front_remove_auxiliary_names(access_, {"vfs/wal", "vfs/wal-cursor"}),
              ::testing::Optional(true));
  EXPECT_EQ(held_commit_requests(), requests + 2);
  EXPECT_TRUE(held().capture_names.empty());
  EXPECT_THAT(branch_front_remove_auxiliary_names(access_, {"vfs/wal", "vfs/wal-cursor"}),
              ::testing::Optional(false));
  EXPECT_EQ(held_commit_requests(), requests + 2);
}

// ---------------------------------------------------------------------------
// Capture pins.

TEST_F(BranchAccessTest, CapturePinsReplaceAndClear) {
  ASSERT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
  hold();
  // Piece 1 is also the live page 0, whereas nothing but the pin asks for piece 5. That is why
  // unpinning lets go of 5 and keeps 1.
  const CapturePins pins = {page_digest(1), std::nullopt, page_digest(5)};
  ASSERT_THAT(branch_front_pin_capture_pieces(access_, pins), IsOk());
  EXPECT_EQ(held().capture_pins, pins);
  // Only the pins that differ from the live manifest are required for the capture.
  EXPECT_TRUE(held().required_pieces.contains(page_digest(5)));

  ASSERT_THAT(branch_front_unpin_capture_pieces(access_), IsOk());
  EXPECT_EQ(held().capture_pins, std::nullopt);
  EXPECT_FALSE(held().required_pieces.contains(page_digest(5)));
  EXPECT_TRUE(held().required_pieces.contains(page_digest(1)));  // the outbox's own piece
}

// ---------------------------------------------------------------------------
// Pieces of the remote base.

TEST_F(BranchAccessTest, WithoutABaseTheBaseReadsFail) {
  hold();
  EXPECT_THAT(without_value(branch_front_base_pieces(access_)),
              FailsWith(ErrorKind::Integrity, "missing local page has no pinned remote base"));
  EXPECT_THAT(without_value(branch_front_base_piece(access_, 0)),
              FailsWith(ErrorKind::Integrity, "missing local page has no pinned remote base"));
  // This read has a refusal of its own, with InternalFailure where the two reads above report
  // Integrity, so callers cannot treat the three alike.
  EXPECT_THAT(without_value(branch_front_resident_pieces(access_)),
              FailsWith(ErrorKind::InternalFailure, "bound prefetch statement has no local base"));
}

// A failed allocation in each step of a piece read in turn: the read only keeps the
// branch's bookkeeping of its resident pieces, so it answers out of memory (or the
// local store's own failure), never throws, and the next read returns the piece.
TEST_F(BranchAccessTest, FailedAllocationInAPieceReadIsOutOfMemory) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "no allocation faults in this build";
  set_base({1, 2, 3});
  hold();
  // With the piece already resident, the read is served locally. A refusal in the loop below then
  // comes from the failed allocation and not from a missing piece.
  ASSERT_THAT(branch_front_install_remote_piece(access_, 1, page(2)), ::testing::Optional(true));
  const values::Digest digest = page_digest(2);
  std::size_t refused = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    std::optional<base::Result<base::Bytes>> read;
    bool fired = false;
    {
      quorvel::testing::FailingAllocation fault(nth);
      try {
        read.emplace(branch_front_read_piece(access_, 1, digest));
      } catch (const std::bad_alloc&) {
      }
      fault.disarm();
      fired = fault.fired();
    }
    ASSERT_TRUE(read.has_value()) << "the failed allocation escaped the read";
    // As in the commit test, a round in which the fault did not fire marks the end, and its read
    // has to return the bytes.
    if (!fired) {
      EXPECT_THAT(*read, ::testing::Optional(page(2)));
      break;
    }
    // The local store answers a failed allocation of its own read with its own
    // error, which ends the read as well.
    ASSERT_FALSE(read->has_value());
    if (read->error().kind != ErrorKind::StorageUnavailable) {
      EXPECT_THAT(*read, FailsWith(ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage)));
    }
    // The retry runs with the fault gone and without settling any lock poisoning, unlike the
    // commit test. It has to succeed as is, so the failed read may neither lose the piece nor
    // leave a lock that refuses.
    EXPECT_THAT(branch_front_read_piece(access_, 1, digest), ::testing::Optional(page(2)));
    ++refused;
  }
  // Guards against a loop that ends in its first round and would have tested no failure.
  EXPECT_GT(refused, 0u);
}

TEST_F(BranchAccessTest, RemotePieceInstallAndBaseReads) {
  set_base({1, 2, 3});
  hold();
  QV_ASSERT_OK_AND_ASSIGN(auto base_pieces, branch_front_base_pieces(access_));
  EXPECT_EQ(base_pieces.base_revision, digest_of("base"));
  EXPECT_EQ(base_pieces.piece_digests, held().base_piece_digests);
  // One page of the base: its digest inside the base, none at or after its end.
  for (std::uint64_t index : {0ull, 2ull, 3ull, 4ull}) {
    SCOPED_TRACE(index);
    QV_ASSERT_OK_AND_ASSIGN(auto piece, branch_front_base_piece(access_, index));
    EXPECT_EQ(piece.base_revision, digest_of("base"));
    EXPECT_EQ(piece.page_count, 3u);
    // Asking past the end is an answer and not an error: with three pages, indexes 0 and 2 carry a
    // digest, indexes 3 and 4 carry none, and page_count stays 3.
    EXPECT_EQ(piece.digest, index < 3 ? std::optional(held().base_piece_digests[index]) : std::nullopt);
  }
  QV_ASSERT_OK_AND_ASSIGN(auto resident, branch_front_resident_pieces(access_));
  EXPECT_EQ(resident.base_revision, digest_of("base"));
  // Setting a base records the digests of its pages but brings no bytes along. Residency starts
  // out empty and grows with the install below.
  EXPECT_TRUE(resident.resident.empty());

  EXPECT_THAT(branch_front_install_remote_piece(access_, 1, page(2)), ::testing::Optional(true));
  QV_ASSERT_OK_AND_ASSIGN(resident, branch_front_resident_pieces(access_));
  EXPECT_EQ(resident.resident, (DigestSet{page_digest(2)}));
  QV_ASSERT_OK_AND_ASSIGN(auto bytes, branch_front_read_piece(access_, 1, page_digest(2)));
  EXPECT_EQ(bytes, page(2));

  // The branch's refusal of a page that is not the base's comes back unchanged.
  EXPECT_THAT(
      without_value(branch_front_install_remote_piece(access_, 0, page(2))),
      FailsWith(ErrorKind::Integrity, "faulted piece digest disagrees with the base manifest"));
}

TEST_F(BranchAccessTest, SparseReadContextCopiesTheBaseResidencyAndBudget) {
  // Called on the fixture's own branch, before hold(). Without a base the context comes back empty
  // instead of failing, unlike the base reads of the front.
  QV_ASSERT_OK_AND_ASSIGN(auto empty, sparse_remote_read_context(branch()));
  EXPECT_TRUE(empty.base_digests.empty());
  EXPECT_EQ(empty.base_revision, std::nullopt);
  set_base({1, 2, 3});
  hold();
  ASSERT_THAT(branch_front_install_remote_piece(access_, 1, page(2)), ::testing::Optional(true));
  QV_ASSERT_OK_AND_ASSIGN(auto context, branch_front_sparse_read_context(access_));
  EXPECT_EQ(context.base_digests, held().base_piece_digests);
  EXPECT_EQ(context.base_revision, digest_of("base"));
  EXPECT_EQ(context.resident, (DigestSet{page_digest(2)}));
  EXPECT_EQ(context.local_budget, held().local_budget);
}

TEST_F(BranchAccessTest, ReadingAPieceThatIsNotLocalAsksForTheRemote) {
  set_base({1, 2});
  hold();
  const auto reads = held_reads();
  struct Case {
    std::string label;
    std::uint64_t index;
    values::Digest digest;
  };
  // The three cases get the same kind of answer: whether the base knows the digest, or reaches as
  // far as the index, makes no difference to a read of a piece that is neither local nor required.
  const std::vector<Case> cases = {
      {"the base's own piece", 1, page_digest(2)},
      {"a piece nobody holds", 0, page_digest(7)},
      {"beyond the base", 5, page_digest(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = branch_front_read_piece(access_, c.index, c.digest);
    ASSERT_FALSE(read.has_value());
    // Compares the whole error, so the message and the structured detail have to name the same
    // page and digest.
    EXPECT_EQ(
        read.error(),
        base::make_error(
            ErrorKind::RemoteReadRequired,
            "remote piece required at index " + std::to_string(c.index) + ": " + c.digest.str(),
            base::RemoteReadDetail{static_cast<std::uint32_t>(c.index), c.digest.str()}));
  }
  EXPECT_EQ(held_reads(), reads);  // no read reached local storage

  // A capture still pinning the base's page after a commit replaced it makes that
  // piece required; the base's piece is fetched all the same, not reported lost.
  ASSERT_THAT(branch_front_commit_local(access_, transaction("a", pages_of({{1, 5}}), 2)),
              ::testing::Optional(true));
  // The live pages are now 1 and 5. The pin on piece 2 therefore differs from the manifest and
  // makes it required, although its bytes were never stored here.
  ASSERT_THAT(branch_front_pin_capture_pieces(access_, {page_digest(1), page_digest(2)}), IsOk());
  ASSERT_TRUE(held().required_pieces.contains(page_digest(2)));
  auto read = branch_front_read_piece(access_, 1, page_digest(2));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::RemoteReadRequired);
  EXPECT_EQ(held_reads(), reads);
}

TEST_F(BranchAccessTest, ARemoteReadBeyondThe32BitDetailIsRefused) {
  hold();
  // The remote read's detail names the page in 32 bits; a wider index would be cut
  // to another page's index, so it is refused instead of fetched.
  const std::uint64_t index = std::uint64_t{1} << 32;
  // 4294967296 is 2^32, which would be cut to page 0 in 32 bits.
  EXPECT_THAT(without_value(branch_front_read_piece(access_, index, page_digest(7))),
              FailsWith(ErrorKind::InternalFailure,
                        "remote piece index 4294967296 exceeds the 32-bit remote read range"));
  // One less is the largest index that still fits. It gets the ordinary remote read answer, which
  // fixes the limit from both sides. No base is set here, so the answer does not depend on one.
  auto widest = branch_front_read_piece(access_, index - 1, page_digest(7));
  ASSERT_FALSE(widest.has_value());
  EXPECT_EQ(widest.error().detail,
            base::ErrorDetail(base::RemoteReadDetail{4294967295u, page_digest(7).str()}));
}

TEST_F(BranchAccessTest, AVanishedPieceAsksForTheRemoteUnlessItIsRequired) {
  set_base({1, 2});
  ASSERT_THAT(commit("a", pages_of({{0, 5}}), 2), IsOk());  // page 5 is required now
  hold();
  ASSERT_THAT(branch_front_install_remote_piece(access_, 1, page(2)), ::testing::Optional(true));
  // Deletes both pieces underneath the branch, which still believes it has them. Piece 2 belongs
  // to the base and can be fetched again; piece 5 exists nowhere but in the unpublished commit.
  held_raw_commit("test-vanish", {piece_delete_op(2), piece_delete_op(5)});

  auto read = branch_front_read_piece(access_, 1, page_digest(2));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::RemoteReadRequired);
  EXPECT_EQ(read.error().detail,
            base::ErrorDetail(base::RemoteReadDetail{1, page_digest(2).str()}));
  // The failed read also corrects the bookkeeping, so the piece no longer counts as resident.
  EXPECT_FALSE(held().resident_pieces.contains(page_digest(2)));

  // Asking the remote for piece 5 would be pointless because it was not published. The loss is
  // reported as an integrity error instead of a remote read.
  EXPECT_THAT(
      without_value(branch_front_read_piece(access_, 0, page_digest(5))),
      FailsWith(ErrorKind::Integrity, "unpublished piece is missing: " + page_digest(5).str()));
}

TEST_F(BranchAccessTest, ReadByPageIndexAndResidentRead) {
  ASSERT_THAT(commit("a", pages_of({{0, 1}, {1, 2}}), 2), IsOk());
  EXPECT_THAT(branch_read_piece_checked(branch(), 1), ::testing::Optional(page(2)));
  // The manifest has two pages, so index 2 is the first one outside it.
  EXPECT_THAT(without_value(branch_read_piece_checked(branch(), 2)),
              FailsWith(ErrorKind::Missing, "piece index 2"));
  EXPECT_THAT(branch_read_piece_if_resident(branch(), page_digest(1)),
              ::testing::Optional(::testing::Optional(page(1))));
  // The outer Optional matches a successful result and the inner value is an empty optional: a
  // piece that is not resident is a normal answer here, where reading by page index fails with
  // Missing.
  EXPECT_THAT(branch_read_piece_if_resident(branch(), page_digest(9)),
              ::testing::Optional(std::optional<base::Bytes>()));

  branch().closed = true;
  EXPECT_THAT(without_value(branch_read_piece_checked(branch(), 1)),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  EXPECT_THAT(without_value(branch_read_piece_if_resident(branch(), page_digest(1))),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  branch().closed = false;
}

// ---------------------------------------------------------------------------
// Prefetch batches.

TEST_F(BranchAccessTest, PrefetchBatchInstallsWhatFitsWithoutEviction) {
  open_branch(kPages4);
  set_base({1, 2, 3, 4, 5, 6});
  hold();
  auto batch = batch_of(binding(), {0, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6});
  auto kept = batch;  // a second reference: the install copies the pieces
  QV_ASSERT_OK_AND_ASSIGN(auto outcome,
                          branch_front_install_prefetch_batch(access_, batch, binding()));
  ASSERT_TRUE(std::holds_alternative<PrefetchApplied>(outcome));
  const auto& applied = std::get<PrefetchApplied>(outcome);
  // Six pieces compete for room for four. They are taken in index order, and since a prefetch does
  // not evict, the first four stay and pages 4 and 5 are reported as not resident.
  EXPECT_EQ(applied.installed, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(applied.not_resident, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_TRUE(applied.has_not_resident);
  EXPECT_EQ(applied.binding, binding());
  EXPECT_EQ(applied.resident, held().resident_pieces);
  // The other holder must still see the full batch; moving the pieces out of it would have emptied
  // this map.
  EXPECT_EQ(kept->pieces.size(), 6u);

  // The fetched-pieces form ignores the installation sequence; a batch that all fits
  // reports nothing missing.
  PrefetchBinding later = binding();
  later.installation_sequence = 99;
  // Pages 0 and 1 are resident from the first batch, so they are reported as installed even though
  // that batch had already run out of room.
  QV_ASSERT_OK_AND_ASSIGN(outcome, branch_front_install_fetched_pieces(
                                       access_, batch_of(binding(), {0, 1}, {1, 2}), later));
  ASSERT_TRUE(std::holds_alternative<PrefetchApplied>(outcome));
  EXPECT_EQ(std::get<PrefetchApplied>(outcome).installed, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(std::get<PrefetchApplied>(outcome).has_not_resident);
}

TEST_F(BranchAccessTest, PrefetchBatchOfAnotherBindingIsStale) {
  set_base({1, 2});
  hold();
  struct Case {
    std::string label;
    std::function<void(PrefetchBinding&)> change;  // applied to the current binding
    bool fetched_is_stale;                         // the fetched-pieces form too
  };
  // Each case changes one field of the current binding while the batch keeps the original one. The
  // shortened revision shows that the whole string is compared, not a common beginning. The
  // sequence is the one field the fetched-pieces form ignores.
  const std::vector<Case> cases = {
      {"revision", [](PrefetchBinding& b) { b.revision = digest_of("other").str(); }, true},
      {"revision prefix", [](PrefetchBinding& b) { b.revision.pop_back(); }, true},
      {"installer token", [](PrefetchBinding& b) { ++b.installer_token; }, true},
      {"cache generation", [](PrefetchBinding& b) { ++b.cache_generation; }, true},
      {"installation sequence", [](PrefetchBinding& b) { ++b.installation_sequence; }, false},
  };
  // Running the cases on a closed branch too fixes the order of the checks: staleness is answered
  // first, and a batch that is not stale then meets the closed branch.
  for (bool closed : {false, true}) {
    held().closed = closed;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (closed ? " (closed)" : ""));
      PrefetchBinding current = binding();
      c.change(current);
      const auto requests = held_commit_requests();
      auto outcome =
          branch_front_install_prefetch_batch(access_, batch_of(binding(), {0}, {1}), current);
      // The stale answer carries the binding of the batch, not the one it was compared with, so
      // the caller learns which batch was turned down.
      EXPECT_THAT(outcome, ::testing::Optional(PrefetchInstallOutcome(PrefetchStale{binding()})));
      auto fetched =
          branch_front_install_fetched_pieces(access_, batch_of(binding(), {0}, {1}), current);
      if (c.fetched_is_stale) {
        EXPECT_THAT(fetched, ::testing::Optional(PrefetchInstallOutcome(PrefetchStale{binding()})));
        EXPECT_EQ(held_commit_requests(), requests);
        EXPECT_TRUE(held().resident_pieces.empty());
      } else if (closed) {
        EXPECT_THAT(without_value(fetched),
                    FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
      } else {
        EXPECT_TRUE(fetched.has_value() && std::holds_alternative<PrefetchApplied>(*fetched));
        // Without this the page installed in the open pass would still be listed in the closed
        // pass, where the stale cases expect no resident pieces.
        held().resident_pieces.clear();  // forget it again for the next case
      }
    }
  }
  held().closed = false;

  // The same binding against another base, or none, is stale as well.
  const auto requests = held_commit_requests();
  // Batch and caller agree here, so the mismatch is with the branch's own base. Comparing the two
  // bindings with each other is not enough to call a batch current.
  held().base_revision = digest_of("moved");
  EXPECT_THAT(
      branch_front_install_prefetch_batch(access_, batch_of(binding(), {0}, {1}), binding()),
      ::testing::Optional(PrefetchInstallOutcome(PrefetchStale{binding()})));
  held().base_revision.reset();
  EXPECT_THAT(
      branch_front_install_fetched_pieces(access_, batch_of(binding(), {0}, {1}), binding()),
      ::testing::Optional(PrefetchInstallOutcome(PrefetchStale{binding()})));
  EXPECT_EQ(held_commit_requests(), requests);
}

// ---------------------------------------------------------------------------
// Rebase and replay.

class BranchAccessReplayTest : public BranchAccessTest {
 protected:
  // Outbox a, b, c, frozen in full, and a conflict rebase over it, staged.
  RebaseState stage_conflict() {
    // These are EXPECT checks because the function returns a state, and the ASSERT macros can be
    // used in void functions only.
    EXPECT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
    EXPECT_THAT(commit("b", pages_of({{0, 2}}), 1), IsOk());
    EXPECT_THAT(commit("c", pages_of({{0, 3}}), 1), IsOk());
    auto frozen = branch_freeze_sync_prefix(branch(), std::nullopt);
    EXPECT_TRUE(frozen.has_value() && *frozen);
    // The remote has two pages where the local commits have one, which is why the replayed commit
    // in the test below is given a piece count of 2.
    const std::vector remote = {page_digest(10), page_digest(11)};
    auto state = new_rebase_state(RebaseInputs{values::RebaseKind::Conflict,
                                               (*frozen)->identifier,
                                               branch().base_revision,
                                               digest_of("remote"),
                                               5,
                                               remote,
                                               {},
                                               txid("nonce-1")});
    EXPECT_TRUE(state.has_value());
    // The remote's digests are announced first, then the bytes for both are supplied, and the
    // rebase is staged last, under the same identifier throughout.
    auto missing = branch_stage_rebase_inbox(branch(), state->identifier, remote);
    EXPECT_TRUE(missing.has_value());
    EXPECT_THAT(
        branch_stage_rebase_pieces(branch(), state->identifier, 0,
                                   {{page_digest(10), page(10)}, {page_digest(11), page(11)}}),
        IsOk());
    EXPECT_THAT(branch_stage_rebase(branch(), *state), ::testing::Optional(true));
    return *state;
  }
};

TEST_F(BranchAccessReplayTest, ReplayIsRetiredThroughTheFront) {
  const auto state = stage_conflict();
  hold();
  // Staged is not replaying.
  EXPECT_THAT(branch_front_rebase_replaying(access_), ::testing::Optional(false));
  EXPECT_THAT(branch_front_rebase_state(access_), ::testing::Optional(::testing::Optional(state)));
  // Success with an empty optional: while the rebase is merely staged, nothing waits for replay.
  EXPECT_THAT(branch_front_replay_head(access_), ::testing::Optional(std::optional<ReplayEntry>()));

  // Beginning the rebase is done on the held branch directly. It turns the frozen outbox a, b, c
  // into the replay queue, with "a" at its head.
  ASSERT_THAT(branch_begin_rebase(held(), state), IsOk());
  EXPECT_THAT(branch_front_rebase_replaying(access_), ::testing::Optional(true));
  QV_ASSERT_OK_AND_ASSIGN(auto staged, branch_front_rebase_state(access_));
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->phase, values::RebasePhase::Replaying);
  EXPECT_EQ(staged, held().rebase_state);
  QV_ASSERT_OK_AND_ASSIGN(auto head, branch_front_replay_head(access_));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, held().replay_queue.front());
  EXPECT_EQ(head->recipe.transaction_id(), "a");

  // The branch's refusal passes unchanged: the head did not commit yet.
  EXPECT_THAT(
      without_value(branch_front_finish_replay_checked(access_)),
      FailsWith(ErrorKind::ContractViolation, "replay did not produce its expected commit"));
  // The replay commits under its original ID with the page it produced on the new base. This is
  // the commit the checked finish was missing a moment ago.
  ASSERT_THAT(branch_front_commit_local(access_, transaction("a", pages_of({{0, 20}}), 2)),
              ::testing::Optional(true));
  EXPECT_THAT(branch_front_finish_replay_checked(access_), ::testing::Optional(txid("a")));
  // "b" was not committed again, yet this form retires it: unlike the checked one, it does not ask
  // for the expected commit.
  EXPECT_THAT(branch_front_finish_replay(access_), ::testing::Optional(txid("b")));

  // Quarantine retires the head as well, but keeps it as a record with its error. "c" was the last
  // entry, so this also ends the rebase: the state is gone, and a further finish finds nothing to
  // complete.
  QV_ASSERT_OK_AND_ASSIGN(
      auto record, branch_front_quarantine_replay(access_, {19, "SQLITE_CONSTRAINT", "boom"}));
  EXPECT_EQ(record.transaction_id(), "c");
  EXPECT_EQ(record.error_code, 19);
  ASSERT_FALSE(held().quarantine_records.empty());
  EXPECT_EQ(record, held().quarantine_records.back());

  EXPECT_THAT(branch_front_rebase_replaying(access_), ::testing::Optional(false));
  EXPECT_THAT(branch_front_rebase_state(access_),
              ::testing::Optional(std::optional<RebaseState>()));
  EXPECT_THAT(
      without_value(branch_front_finish_replay(access_)),
      FailsWith(ErrorKind::ContractViolation, "no replay transaction is awaiting completion"));
}

}  // namespace
}  // namespace quorvel::branch::test
