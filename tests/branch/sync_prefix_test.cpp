// Sync prefix freeze, sync preparation, publication acknowledgement and base
// installation on a real filesystem local store. A group's exact content is checked
// by committing the expected group again under the expected identifier: the store
// answers "already applied" only for the same identifier with the same operations.
#include "branch/sync_prefix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "branch/base_ancestry.h"
#include "branch/branch_records.h"
#include "branch/frozen_prefix.h"
#include "branch/outbox_floor.h"
#include "branch/publication_attempts.h"
#include "branch/publication_plan.h"
#include "branch/rebase_state.h"
#include "branch/prepared_sync.h"
#include "commit_test_fixture.h"
#include "support/allocation_faults.h"

namespace quorvel::branch::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// This is 2^63 - 1, the largest signed 64-bit value. One more still fits an unsigned 64-bit
// counter but not the wire range, which separates the two clock errors tested below.
constexpr std::uint64_t kWireMax = 9223372036854775807ull;

// Answers each read with a success that holds no piece. Preparation succeeds with it, so these
// tests need no piece contents, only a reader that is not null.
class NullReader final : public PublicationPieceReader {
 public:
  base::Result<std::optional<base::Bytes>> read_piece(const values::Digest&) const override {
    return std::optional<base::Bytes>();
  }
};

// Encodes the marker again from the prefix in memory. A raw commit with it matches the freeze's
// group only if the store holds these same bytes.
storage::LocalOperation frozen_put(const FrozenPrefix& prefix) {
  return storage::LocalOperation::put(name("branch/sync/frozen.json"),
                                      *frozen_prefix_encode(prefix));
}
// The attempt record a freeze writes beside the prefix: never handed to an upload.
storage::LocalOperation unsent_put(const FrozenPrefix& prefix) {
  // The record is bound to its prefix by the identifier and starts with a count of 0 in the Unsent
  // state.
  return storage::LocalOperation::put(
      name("branch/sync/attempts.json"),
      publication_attempts_encode(PublicationAttempts{prefix.identifier, 0, PublicationAttemptState::Unsent}));
}
// The base-ancestry record an acknowledgement writes on a branch without base: a
// first publication knows no ancestors.
storage::LocalOperation ancestry_put(const values::Digest& revision) {
  return *base_ancestry_put(BaseAncestry{revision, {}});
}

// The outbox floor every write that sets the base writes with it.
storage::LocalOperation floor_put(const values::Digest& revision, std::uint64_t first_pending) {
  // `first_pending` is the sequence of the oldest commit still in the outbox or, where none is
  // pending, the branch's next commit number, as the base installation tests pass it.
  return *outbox_floor_put(revision, first_pending);
}

// The revision and its piece digests go into one record, so a base cannot be stored with the
// digests of another.
storage::LocalOperation base_put(const values::Digest& revision,
                                 const std::vector<values::Digest>& digests) {
  return storage::LocalOperation::put(name("branch/base"), branch_base_encode(revision, digests));
}

// A staged rebase state (memory only) of the given kind and phase.
RebaseState rebase_state(values::RebaseKind kind, values::RebasePhase phase,
                         std::optional<values::Digest> sync_identifier) {
  auto state = new_rebase_state(RebaseInputs{kind,
                                             std::move(sync_identifier),
                                             std::nullopt,
                                             digest_of("remote"),
                                             7,
                                             {},
                                             {},
                                             txid("nonce-1")});
  EXPECT_TRUE(state.has_value());
  // RebaseInputs has no phase, so it is set on the finished state. The Replaying state is reached
  // this way without running a replay.
  state->phase = phase;
  return *state;
}

// Adds a fixed three-commit outbox and a checked freeze to the commit fixture. Tests also write to
// branch() directly to arrange states; such changes are in memory only and vanish at the next
// open_branch().
class SyncPrefixTest : public CommitFixture {
 protected:
  // Outbox: a (pages 0, 1 new), b (page 1 changed), c (page 0 changed).
  void commit_three() {
    // Page contents after each commit, as page 0 and page 1: a gives 1 and 2, b gives 1 and 3, c
    // gives 4 and 3. The digests expected below are read from this.
    ASSERT_THAT(commit("a", pages_of({{0, 1}, {1, 2}}), 2), IsOk());
    ASSERT_THAT(commit("b", pages_of({{1, 3}}), 2), IsOk());
    ASSERT_THAT(commit("c", pages_of({{0, 4}}), 2), IsOk());
  }
  // Null has two meanings: the freeze failed, which is also reported as a test failure, or it
  // succeeded with nothing to freeze. Tests that need a prefix assert that the pointer is not
  // null.
  std::shared_ptr<const FrozenPrefix> freeze(std::optional<std::uint64_t> count) {
    auto frozen = branch_freeze_sync_prefix(branch(), count);
    EXPECT_TRUE(frozen.has_value()) << base::to_string(frozen.error());
    return frozen ? *frozen : nullptr;
  }
};

// Checks the image for each prefix length. A full selection must agree with the live manifest,
// while a shorter one must give the image as it was after its last commit.
TEST_F(SyncPrefixTest, SelectionOfEveryCommitTakesTheLiveImage) {
  commit_three();
  QV_ASSERT_OK_AND_ASSIGN(auto all, branch_select_sync_prefix(branch(), std::nullopt));
  EXPECT_EQ(all.commits, branch().outbox);
  EXPECT_EQ(all.piece_digests, branch().manifest.digests());
  EXPECT_EQ(all.base_revision, std::nullopt);

  // One commit gives pages 1 and 2 as `a` wrote them, although b and c have replaced both since.
  QV_ASSERT_OK_AND_ASSIGN(auto first, branch_select_sync_prefix(branch(), 1));
  ASSERT_EQ(first.commits.size(), 1u);
  EXPECT_EQ(first.piece_digests, (std::vector{page_digest(1), page_digest(2)}));

  QV_ASSERT_OK_AND_ASSIGN(auto two, branch_select_sync_prefix(branch(), 2));
  // Page 0 still comes from `a` and page 1 now from `b`; the change that `c` made to page 0 must
  // not show.
  EXPECT_EQ(two.piece_digests, (std::vector{page_digest(1), page_digest(3)}));

  // Three commits are pending, so 4 is the first count past the end. It is refused and not cut
  // down to 3.
  EXPECT_THAT(
      branch_select_sync_prefix(branch(), 4),
      FailsWith(ErrorKind::ContractViolation, "prefix count is outside the pending outbox"));
}

// Follows a freeze from memory to the store and back: the branch's fields, the exact group
// written, then the state after a reopen.
TEST_F(SyncPrefixTest, FreezeWritesTheMarkerWithTheClockAndSurvivesReopen) {
  commit_three();
  // Read before the freeze, because the group is named after the operation number it uses up, not
  // the one it leaves behind.
  const std::uint64_t op = branch().next_operation;
  auto prefix = freeze(2);
  ASSERT_NE(prefix, nullptr);
  EXPECT_EQ(prefix->commits.size(), 2u);
  EXPECT_EQ(prefix->piece_digests, (std::vector{page_digest(1), page_digest(3)}));
  EXPECT_EQ(branch().frozen_prefix, prefix);
  EXPECT_EQ(branch().next_operation, op + 1);
  // Commits the expected group again under the same identifier. The trailing false goes with
  // "already applied", so it holds only if the freeze wrote exactly these operations. The commit
  // number in the clock record is the branch's present one: a freeze advances the operation number
  // alone.
  raw_commit("branch-op-" + std::to_string(op),
             {frozen_put(*prefix), unsent_put(*prefix), clock_op(branch().next_commit, op + 1)}, false);

  open_branch();
  ASSERT_NE(branch().frozen_prefix, nullptr);
  // Compares the contents, where the check before the reopen compared pointers: this prefix was
  // decoded from the store and is another object.
  EXPECT_EQ(*branch().frozen_prefix, *prefix);
  QV_ASSERT_OK_AND_ASSIGN(auto summary, branch_metadata_summary(branch()));
  EXPECT_EQ(summary.frozen_prefix_identifier, prefix->identifier);
}

// Two ways to select nothing: no count with an empty outbox, and a count of 0 with commits
// pending. Both must succeed with null, without a group and without using an operation number.
TEST_F(SyncPrefixTest, NothingSelectedFreezesNothing) {
  const auto requests = commit_requests();
  EXPECT_EQ(freeze(std::nullopt), nullptr);
  commit_three();
  const auto after_commits = commit_requests();
  const std::uint64_t op = branch().next_operation;
  EXPECT_EQ(freeze(0), nullptr);
  EXPECT_EQ(commit_requests(), after_commits);
  EXPECT_EQ(branch().next_operation, op);
  EXPECT_EQ(branch().frozen_prefix, nullptr);
  // Shows that the request counter does move when commits are made; otherwise the equality above
  // would hold for a counter that never counts.
  EXPECT_GT(after_commits, requests);
}

// The second call must hand back the same object and write nothing, which makes a freeze
// repeatable.
TEST_F(SyncPrefixTest, AFrozenPrefixIsReturnedAgainOnlyForItsOwnCount) {
  commit_three();
  auto prefix = freeze(std::nullopt);
  const std::uint64_t op = branch().next_operation;
  EXPECT_EQ(freeze(std::nullopt), prefix);
  // All three commits are frozen, so an explicit 3 asks for the same prefix as no count.
  EXPECT_EQ(freeze(3), prefix);
  EXPECT_EQ(branch().next_operation, op);
  // A count of 2 is valid for this outbox, so the refusal comes from the prefix already frozen
  // with 3 commits.
  EXPECT_THAT(
      branch_freeze_sync_prefix(branch(), 2),
      FailsWith(ErrorKind::ContractViolation, "another immutable sync prefix is already frozen"));
}

// Each case breaks one precondition in memory, expects its own error, and checks that neither a
// marker nor a store request came of it.
TEST_F(SyncPrefixTest, FreezeRefusals) {
  commit_three();
  const auto staged = rebase_state(values::RebaseKind::Resync, values::RebasePhase::Staged, {});
  const auto replaying =
      rebase_state(values::RebaseKind::Resync, values::RebasePhase::Replaying, {});
  struct Case {
    std::string label;
    // Changes the open branch in place. The loop undoes it by hand, so a case that touches another
    // field needs a matching line among the resets.
    std::function<void(LocalBranch&)> arrange;
    std::optional<std::uint64_t> count;
    ErrorKind kind;
    std::string message;
  };
  // The two clock cases differ by where the next number fails: one more than kMaxU64 no longer
  // fits the counter, while one more than kWireMax fits the counter but not the record.
  const std::vector<Case> cases = {
      {"count", [](LocalBranch&) {}, 4, ErrorKind::ContractViolation,
       "prefix count is outside the pending outbox"},
      {"replaying", [&](LocalBranch& b) { b.rebase_state = replaying; }, std::nullopt,
       ErrorKind::ContractViolation, "active replay blocks sync preparation"},
      {"staged", [&](LocalBranch& b) { b.rebase_state = staged; }, std::nullopt,
       ErrorKind::ContractViolation, "a rebase inbox blocks sync preparation"},
      {"prepared", [](LocalBranch& b) { b.prepared = b.outbox.back(); }, std::nullopt,
       ErrorKind::ContractViolation, "a prepared transaction blocks sync preparation"},
      {"clock", [](LocalBranch& b) { b.next_operation = kMaxU64; }, std::nullopt,
       ErrorKind::InternalFailure, "branch operation clock overflowed"},
      {"wire clock", [](LocalBranch& b) { b.next_operation = kWireMax; }, std::nullopt,
       ErrorKind::InternalFailure,
       "invalid wire record: next operation exceeds the signed 64-bit wire range"},
      {"closed", [](LocalBranch& b) { b.closed = true; }, std::nullopt,
       ErrorKind::StorageUnavailable, "local branch is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto requests = commit_requests();
    // Taken before arrange() runs, since two cases overwrite the clock and the old value has to be
    // put back.
    const std::uint64_t op = branch().next_operation;
    c.arrange(branch());
    EXPECT_THAT(branch_freeze_sync_prefix(branch(), c.count), FailsWith(c.kind, c.message));
    EXPECT_EQ(branch().frozen_prefix, nullptr);
    EXPECT_EQ(commit_requests(), requests);
    // All cases share one branch, so the changed fields are reset here. A rebase state left
    // behind, for example, would still be there for the cases that follow.
    branch().closed = false;
    branch().rebase_state.reset();
    branch().prepared.reset();
    branch().next_operation = op;
  }
}

// A chunk holds up to 256 digests, so 300 pages split into 256 and 44.
TEST_F(SyncPrefixTest, ThreeHundredPagesMakeTwoChunks) {
  set_large_base(300);
  // Changes page 299, the last one. It is at position 299 - 256 = 43 of the second chunk, which is
  // its back().
  ASSERT_THAT(commit("a", pages_of({{299, 5}}), 300), IsOk());
  auto prefix = freeze(std::nullopt);
  ASSERT_NE(prefix, nullptr);
  ASSERT_EQ(prefix->chunks.size(), 2u);
  EXPECT_EQ(prefix->chunks[0].piece_digests().size(), 256u);
  EXPECT_EQ(prefix->chunks[1].piece_digests().size(), 44u);
  EXPECT_EQ(prefix->chunks[1].piece_digests().back(), page_digest(5));
}

// Covers a store that reports the freeze's group as applied earlier. The branch must not take that
// receipt for its own write.
TEST_F(SyncPrefixTest, ANotVisibleFreezeChangesNothing) {
  commit_three();
  QV_ASSERT_OK_AND_ASSIGN(auto selection, branch_select_sync_prefix(branch(), std::nullopt));
  // Built from the same selection the freeze will make, so the group planted below carries the
  // same bytes as the freeze's own.
  auto expected = new_frozen_prefix(selection);
  ASSERT_TRUE(expected.has_value());
  const std::uint64_t op = branch().next_operation;
  // The same group already applied behind the branch's back.
  raw_commit("branch-op-" + std::to_string(op),
             {frozen_put(*expected), unsent_put(*expected), clock_op(branch().next_commit, op + 1)});
  // The planted group already uses the identifier for operation `op`, so the store answers
  // "already applied" and the freeze has no new write to rely on.
  EXPECT_THAT(branch_freeze_sync_prefix(branch(), std::nullopt),
              FailsWith(ErrorKind::Integrity, "sync preparation receipt has no visible marker"));
  EXPECT_EQ(branch().frozen_prefix, nullptr);
  // The clock in memory stays where it was, although the planted group has already stored op + 1.
  EXPECT_EQ(branch().next_operation, op);
}

// Starts with no frozen prefix, so the preparation has to freeze one itself before it can build
// the plan.
TEST_F(SyncPrefixTest, PrepareBuildsThePlanOfTheFrozenPrefix) {
  commit_three();
  auto reader = std::make_shared<const NullReader>();
  QV_ASSERT_OK_AND_ASSIGN(auto job, branch_prepare_sync_job(branch(), 2, reader));
  // The result is an optional within a result: an error, a success with nothing to publish, or a
  // job. This line tells the last two apart.
  ASSERT_TRUE(job.has_value());
  ASSERT_NE(branch().frozen_prefix, nullptr);
  EXPECT_EQ(job->plan->frozen_prefix_identifier, branch().frozen_prefix->identifier);
  // The very reader passed in must reach the plan.
  EXPECT_EQ(job->plan->piece_reader, reader);
  EXPECT_EQ(job->plan->commits().size(), 2u);
  EXPECT_EQ(job->plan->client_id, client("client-1"));
  // No rebase is active, so the job must not name a remote revision or epoch; the staged rebase
  // test checks the opposite.
  EXPECT_EQ(job->rebase_remote_revision, std::nullopt);
  EXPECT_EQ(job->rebase_remote_epoch, std::nullopt);
}

// A failed allocation while a sync preparation only reads ends that call alone with
// the runtime's out-of-memory error. Before the freeze's group write the branch is
// as it was (every allocation is failed in turn until one lands in the write or
// after it, which is left to the owner's panic path); once a prefix is frozen, the
// plan and binding built from it never change the branch, so every one of their
// allocations fails the call alone and keeps the prefix.
TEST_F(SyncPrefixTest, FailedAllocationWhilePreparingChangesNothing) {
  if (!::quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "allocation faults need the test allocator";
  commit_three();
  auto reader = std::make_shared<const NullReader>();
  const std::uint64_t op = branch().next_operation;
  // Runs a preparation with allocation `nth` failing; whether that fired, and
  // whether the bad_alloc escaped.
  const auto prepare = [&](std::uint64_t nth, base::Result<std::optional<PreparedSync>>& result, bool& escaped) {
    ::quorvel::testing::FailingAllocation failing(nth);
    // Set on each call because the caller reads it even when nothing was thrown.
    escaped = false;
    // An exception can still leave the call when the failed allocation falls in the group write.
    // Catching it here lets the loop stop at that point and not end the test.
    try {
      result = branch_prepare_publication(branch(), std::nullopt, reader);
    } catch (const std::bad_alloc&) {
      escaped = true;
    }
    // Ends the fault injection before control returns to the test, whose own strings and
    // assertions allocate as well.
    failing.disarm();
    return failing.fired();
  };
  // Requires the exact message as well as the kind, since InternalFailure also stands for other
  // errors, such as a clock overflow.
  const auto out_of_memory = [](const base::Result<std::optional<PreparedSync>>& result) {
    return !result && result.error().kind == ErrorKind::InternalFailure &&
           result.error().message == base::kOutOfMemoryMessage;
  };

  std::uint64_t refused = 0;
  // Has no upper bound of its own: nth grows by one per round, failing a later allocation each
  // time, until the break below.
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("before the freeze, allocation " + std::to_string(nth));
    base::Result<std::optional<PreparedSync>> result = std::optional<PreparedSync>();
    bool escaped = false;
    const bool fired = prepare(nth, result, escaped);
    // Stops when no allocation was left to fail, when the exception escaped, when the outcome was
    // not the out-of-memory error, or when a prefix was frozen. Each of these means the read-only
    // part has been passed.
    if (!fired || escaped || !out_of_memory(result) || branch().frozen_prefix) break;
    // Reached only after a refused call. The unchanged clock lets the next round start from the
    // same state.
    EXPECT_EQ(branch().next_operation, op);
    ++refused;
  }
  // Without this the test would pass even if the first allocation already ended the loop.
  EXPECT_GT(refused, 0u);

  // The last round may have stopped inside the group write, leaving memory and store apart.
  // Reopening takes the state from the store before the second half begins.
  open_branch();
  const std::shared_ptr<const FrozenPrefix> prefix = freeze(std::nullopt);
  ASSERT_NE(prefix, nullptr);
  const std::uint64_t frozen_op = branch().next_operation;
  refused = 0;
  // The prefix now exists, so the calls only build the plan and the binding. This loop has to run
  // to the end of the allocations and may not stop early.
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("after the freeze, allocation " + std::to_string(nth));
    base::Result<std::optional<PreparedSync>> result = std::optional<PreparedSync>();
    bool escaped = false;
    const bool fired = prepare(nth, result, escaped);
    // Unlike in the first loop, an escaped exception is a failure here, because no group write is
    // left to excuse it.
    ASSERT_FALSE(escaped);
    EXPECT_EQ(branch().frozen_prefix, prefix);
    EXPECT_EQ(branch().next_operation, frozen_op);
    // nth is now larger than the number of allocations the call makes, so it ran undisturbed. It
    // must succeed with all three commits after the many failures before it.
    if (!fired) {
      ASSERT_THAT(result, IsOk());
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->commits().size(), 3u);
      break;
    }
    // A fault that fired must surface as the out-of-memory error; a success here would mean that a
    // failed allocation had been swallowed.
    EXPECT_TRUE(out_of_memory(result)) << (result ? "succeeded" : base::to_string(result.error()));
    ++refused;
  }
  EXPECT_GT(refused, 0u);
}

// A staged rebase normally blocks a freeze, but a prefix that was frozen before it and is named by
// it can still be prepared.
TEST_F(SyncPrefixTest, PrepareReusesTheFrozenPrefixOfAStagedRebase) {
  commit_three();
  auto prefix = freeze(std::nullopt);
  // The state carries the prefix's own identifier, which links the rebase to this sync.
  const auto state =
      rebase_state(values::RebaseKind::Conflict, values::RebasePhase::Staged, prefix->identifier);
  branch().rebase_state = state;
  const auto requests = commit_requests();
  QV_ASSERT_OK_AND_ASSIGN(
      auto job, branch_prepare_sync_job(branch(), std::nullopt, std::make_shared<NullReader>()));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->plan->frozen_prefix_identifier, prefix->identifier);
  // The job takes the remote revision and epoch from the rebase state; 7 is the epoch that
  // rebase_state() sets.
  EXPECT_EQ(job->rebase_remote_revision, state.remote_revision);
  EXPECT_EQ(job->rebase_remote_epoch, 7u);
  // Reusing the prefix writes nothing, so the preparation can be repeated.
  EXPECT_EQ(commit_requests(), requests);
  // Another count falls through to the freeze, which the staged rebase refuses.
  EXPECT_THAT(branch_prepare_sync_job(branch(), 1, std::make_shared<NullReader>()),
              FailsWith(ErrorKind::ContractViolation, "a rebase inbox blocks sync preparation"));
}

// Here the staged rebase names no sync and no prefix is frozen. Asking for whatever is pending
// gives an empty answer, while asking for a certain count is an error.
TEST_F(SyncPrefixTest, PrepareDuringAStagedResyncHasNothingToPublish) {
  commit_three();
  branch().rebase_state =
      rebase_state(values::RebaseKind::Resync, values::RebasePhase::Staged, std::nullopt);
  QV_ASSERT_OK_AND_ASSIGN(
      auto job, branch_prepare_sync_job(branch(), std::nullopt, std::make_shared<NullReader>()));
  EXPECT_FALSE(job.has_value());
  // The three pending commits were left unfrozen, so the empty answer did not come from a freeze
  // whose result was dropped.
  EXPECT_EQ(branch().frozen_prefix, nullptr);
  EXPECT_THAT(branch_prepare_sync_job(branch(), 1, std::make_shared<NullReader>()),
              FailsWith(ErrorKind::ContractViolation, "a rebase inbox blocks sync preparation"));
  // The missing reader is no error here, since the answer is already known to be empty and no plan
  // is built.
  QV_ASSERT_OK_AND_ASSIGN(auto empty, branch_prepare_sync_job(branch(), std::nullopt, nullptr));
  EXPECT_FALSE(empty.has_value());
}

// The null reader shows the order of the checks: with an empty outbox it goes unnoticed, and with
// commits to publish the plan refuses it.
TEST_F(SyncPrefixTest, PrepareWithoutCommitsHasNothingToPublishAndPassesPlanErrors) {
  QV_ASSERT_OK_AND_ASSIGN(auto none, branch_prepare_sync_job(branch(), std::nullopt, nullptr));
  EXPECT_FALSE(none.has_value());
  commit_three();
  EXPECT_THAT(branch_prepare_sync_job(branch(), std::nullopt, nullptr),
              FailsWith(ErrorKind::ContractViolation,
                        "publication requires a frozen prefix and a piece reader"));
}

// Publishes a and b while c and d stay pending. The base moves to the frozen image, but the live
// image must not change.
TEST_F(SyncPrefixTest, AcknowledgementMovesTheBaseAndKeepsLaterCommits) {
  commit_three();
  auto prefix = freeze(2);
  // Committed after the freeze, so the outbox goes on growing behind a frozen prefix.
  ASSERT_THAT(commit("d", pages_of({{1, 6}}), 2), IsOk());
  const auto live = branch().manifest.digests();
  const std::uint64_t op = branch().next_operation;
  const auto revision = digest_of("revision-1");
  // Copied now because the acknowledgement removes a and b, whose sequence numbers are needed
  // below to name the erased records.
  const auto outbox = branch().outbox;

  QV_ASSERT_OK_AND_ASSIGN(bool applied, branch_apply_publication(branch(), *prefix, revision));
  EXPECT_TRUE(applied);
  EXPECT_EQ(branch().base_revision, revision);
  // The base becomes the image after b, pages 1 and 3, while the live image is 4 and 6 through c
  // and d.
  EXPECT_EQ(branch().base_piece_digests, prefix->piece_digests);
  EXPECT_EQ(branch().manifest.digests(), live);
  ASSERT_EQ(branch().outbox.size(), 2u);
  EXPECT_EQ(branch().outbox[0].transaction_id(), txid("c"));
  EXPECT_EQ(branch().outbox[1].transaction_id(), txid("d"));
  EXPECT_EQ(branch().frozen_prefix, nullptr);
  // The group is named after the published revision and not after an operation number, so the
  // clock stands still.
  EXPECT_EQ(branch().next_operation, op);
  // The exact group: the new base, its ancestry and the floor, then the erasure of the two
  // published commits, the marker and the attempt record. The floor is the sequence of c, the
  // oldest commit left. All of it is in one group, so the base cannot move without the outbox
  // shrinking.
  raw_commit("publish-" + revision.str(),
             {base_put(revision, prefix->piece_digests), ancestry_put(revision),
              floor_put(revision, outbox[2].sequence()),
              erase_op(record_name(kOutboxPrefix, outbox[0].sequence(), "a")),
              erase_op(record_name(kOutboxPrefix, outbox[1].sequence(), "b")),
              erase_op("branch/sync/frozen.json"), erase_op("branch/sync/attempts.json")},
             false);

  const auto requests = commit_requests();
  // Repeating the acknowledgement succeeds with false and sends nothing to the store, so a caller
  // may retry after losing the first answer.
  QV_ASSERT_OK_AND_ASSIGN(bool again, branch_apply_publication(branch(), *prefix, revision));
  EXPECT_FALSE(again);
  EXPECT_EQ(commit_requests(), requests);

  // The live image is worked out again from the store: base 1 and 3, then c sets page 0 to 4, then
  // d sets page 1 to 6.
  open_branch();
  EXPECT_EQ(branch().base_revision, revision);
  EXPECT_EQ(branch().manifest.digests(), live);
  ASSERT_EQ(branch().outbox.size(), 2u);
  EXPECT_EQ(branch().outbox[0].transaction_id(), txid("c"));
}

// At this clock value a new freeze would be refused, but an acknowledgement uses no operation
// number and must still go through.
TEST_F(SyncPrefixTest, AcknowledgementIgnoresTheClock) {
  commit_three();
  auto prefix = freeze(std::nullopt);
  set_clock(branch().next_commit, kWireMax);
  // Makes sure that the prefix is still there after the clock was set; without it the
  // acknowledgement below would fail for another reason.
  ASSERT_NE(branch().frozen_prefix, nullptr);
  // The pending commits and the frozen prefix make the branch unfit for a first base, whatever the
  // clock says.
  EXPECT_THAT(branch_install_base(branch(), digest_of("other"), {}),
              FailsWith(ErrorKind::ContractViolation,
                        "remote base installation requires a pristine branch"));
  QV_ASSERT_OK_AND_ASSIGN(bool applied,
                          branch_apply_publication(branch(), *prefix, digest_of("revision-1")));
  EXPECT_TRUE(applied);
  // The whole outbox was frozen, so nothing is pending any more.
  EXPECT_TRUE(branch().outbox.empty());
  EXPECT_EQ(branch().next_operation, kWireMax);
}

// Each case breaks one condition and must be refused before the store sees a request. The snapshot
// passed in varies as well as the branch.
TEST_F(SyncPrefixTest, AcknowledgementRefusals) {
  commit_three();
  auto prefix = freeze(2);
  const auto revision = digest_of("revision-1");
  // Differs from the frozen prefix by its identifier alone, so only the identity check can refuse
  // it.
  FrozenPrefix other = *prefix;
  other.identifier = digest_of("other");
  // Equal to the frozen prefix it replaces, but not the image of its commits.
  auto wrong_image = std::make_shared<FrozenPrefix>(*prefix);
  // The commits a and b give pages 1 and 3. The case puts this object in the branch and in the
  // snapshot, so the two agree and the refusal must come from working the image out again.
  wrong_image->piece_digests = {page_digest(9), page_digest(9)};
  struct Case {
    std::string label;
    std::function<void(LocalBranch&)> arrange;
    FrozenPrefix snapshot;
    ErrorKind kind;
    std::string message;
  };
  // "pending" swaps the first two commits, which keeps the same set in another order. "live"
  // replaces the manifest in memory, so the base and the remaining commits no longer add up to it.
  const std::vector<Case> cases = {
      {"closed", [](LocalBranch& b) { b.closed = true; }, *prefix, ErrorKind::StorageUnavailable,
       "local branch is closed"},
      {"rebase",
       [](LocalBranch& b) {
         b.rebase_state = rebase_state(values::RebaseKind::Resync, values::RebasePhase::Staged, {});
       },
       *prefix, ErrorKind::ContractViolation, "a rebase inbox blocks publication apply"},
      {"identity", [](LocalBranch&) {}, other, ErrorKind::ContractViolation,
       "sync job identity disagrees with frozen prefix"},
      {"base", [](LocalBranch& b) { b.base_revision = digest_of("moved"); }, *prefix,
       ErrorKind::ContractViolation, "snapshot base no longer matches the local branch"},
      {"pending", [](LocalBranch& b) {
         auto swapped = b.outbox.commits();
         std::swap(swapped[0], swapped[1]);
         b.outbox = swapped;
       }, *prefix,
       ErrorKind::ContractViolation, "snapshot is not the current pending prefix"},
      {"manifest", [&](LocalBranch& b) { b.frozen_prefix = wrong_image; }, *wrong_image,
       ErrorKind::Integrity, "snapshot manifest disagrees with its commits"},
      {"live", [](LocalBranch& b) { b.manifest = piece_manifest_from_digests({page_digest(9)}); },
       *prefix, ErrorKind::Integrity, "prefix acknowledgement would change live database bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Copies of what the cases overwrite, taken before arrange() runs.
    const auto outbox = branch().outbox;
    const auto manifest = branch().manifest.digests();
    const auto base_digests = branch().base_piece_digests;
    const auto requests = commit_requests();
    c.arrange(branch());
    EXPECT_THAT(branch_apply_publication(branch(), c.snapshot, revision),
                FailsWith(c.kind, c.message));
    EXPECT_EQ(commit_requests(), requests);
    // Puts the shared branch back for the next case. The base revision is reset to none because
    // this branch has never had one, and the marker returns to the prefix frozen at the start.
    branch().closed = false;
    branch().rebase_state.reset();
    branch().base_revision.reset();
    branch().outbox = outbox;
    branch().manifest = piece_manifest_from_digests(manifest);
    branch().base_piece_digests = base_digests;
    branch().frozen_prefix = prefix;
  }
}

// Separates a harmless repeat, which answers false, from a call that merely finds no prefix
// frozen, which is an error.
TEST_F(SyncPrefixTest, AcknowledgementWithoutAFrozenPrefix) {
  commit_three();
  auto prefix = freeze(1);
  const auto revision = digest_of("revision-1");
  // Not yet acknowledged: the frozen prefix is dropped in memory only.
  branch().frozen_prefix.reset();
  EXPECT_THAT(branch_apply_publication(branch(), *prefix, revision),
              FailsWith(ErrorKind::ContractViolation, "no immutable sync prefix is frozen"));
  branch().frozen_prefix = prefix;
  QV_ASSERT_OK_AND_ASSIGN(bool applied, branch_apply_publication(branch(), *prefix, revision));
  ASSERT_TRUE(applied);
  // The marker is gone now, but the base is this revision and its commit has left the outbox, so
  // the call counts as a repeat.
  QV_ASSERT_OK_AND_ASSIGN(bool again, branch_apply_publication(branch(), *prefix, revision));
  EXPECT_FALSE(again);
  // A repeat whose outbox still holds a published transaction is no repeat.
  const std::vector<values::LocalCommit> after = branch().outbox.commits();
  std::vector<values::LocalCommit> stale = after;
  stale.insert(stale.begin(), prefix->commits.front());
  // Puts `a` back in front of b and c, as though it had never been published, while the base
  // already names the revision.
  branch().outbox = stale;
  EXPECT_THAT(branch_apply_publication(branch(), *prefix, revision),
              FailsWith(ErrorKind::ContractViolation, "no immutable sync prefix is frozen"));
  // Restored so that the last refusal is due to the other revision alone.
  branch().outbox = after;
  EXPECT_THAT(branch_apply_publication(branch(), *prefix, digest_of("revision-2")),
              FailsWith(ErrorKind::ContractViolation, "no immutable sync prefix is frozen"));
}

// The counterpart for acknowledgements of the freeze that is not visible: the group is already in
// the store, so the branch gets no new write and must keep its state.
TEST_F(SyncPrefixTest, ANotVisibleAcknowledgementChangesNothing) {
  commit_three();
  auto prefix = freeze(1);
  const auto revision = digest_of("revision-1");
  // Planted under the identifier the acknowledgement will use. Only `a` is frozen, so the floor is
  // the sequence of b, at position 1.
  raw_commit("publish-" + revision.str(),
             {base_put(revision, prefix->piece_digests), ancestry_put(revision),
              floor_put(revision, branch().outbox[1].sequence()),
              erase_op(record_name(kOutboxPrefix, branch().outbox[0].sequence(), "a")),
              erase_op("branch/sync/frozen.json"), erase_op("branch/sync/attempts.json")});
  EXPECT_THAT(
      branch_apply_publication(branch(), *prefix, revision),
      FailsWith(ErrorKind::Integrity, "publication receipt has no visible base transition"));
  // The prefix, all three commits and the missing base stay as they were; moving any of them would
  // put memory ahead of a confirmed write.
  EXPECT_EQ(branch().frozen_prefix, prefix);
  EXPECT_EQ(branch().outbox.size(), 3u);
  EXPECT_EQ(branch().base_revision, std::nullopt);
}

// Covers the first base of an empty branch, its repetition, and the two ways in which a second
// call can disagree with it.
TEST_F(SyncPrefixTest, FirstBaseInstallsOnAPristineBranch) {
  const auto revision = digest_of("revision-1");
  const std::vector digests = {page_digest(1), page_digest(2)};
  const std::uint64_t op = branch().next_operation;
  QV_ASSERT_OK_AND_ASSIGN(bool installed, branch_install_base(branch(), revision, digests));
  EXPECT_TRUE(installed);
  EXPECT_EQ(branch().manifest.digests(), digests);
  EXPECT_EQ(branch().next_operation, op + 1);
  // Unlike an acknowledgement, this uses up an operation number, so the group has the branch-op
  // name and a clock record. Nothing is pending, so the floor is the next commit number. There is
  // no ancestry record in the group.
  raw_commit("branch-op-" + std::to_string(op),
             {base_put(revision, digests), floor_put(revision, branch().next_commit),
              clock_op(branch().next_commit, op + 1)},
             false);

  // The same revision with the same digests is a repeat and answers false.
  QV_ASSERT_OK_AND_ASSIGN(bool again, branch_install_base(branch(), revision, digests));
  EXPECT_FALSE(again);
  // One revision cannot have two manifests, so this is an integrity error. The next call names
  // another revision with the same digests and breaks the contract instead, because the branch is
  // no longer pristine.
  EXPECT_THAT(branch_install_base(branch(), revision, {page_digest(1)}),
              FailsWith(ErrorKind::Integrity, "installed base manifest disagrees with revision"));
  EXPECT_THAT(branch_install_base(branch(), digest_of("revision-2"), digests),
              FailsWith(ErrorKind::ContractViolation,
                        "remote base installation requires a pristine branch"));
  open_branch();
  EXPECT_EQ(branch().base_revision, revision);
  EXPECT_EQ(branch().base_piece_digests, digests);
}

// A single pending commit is enough to refuse, even on a branch that has no base yet.
TEST_F(SyncPrefixTest, FirstBaseRefusesUnpublishedState) {
  ASSERT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
  EXPECT_THAT(branch_install_base(branch(), digest_of("revision-1"), {}),
              FailsWith(ErrorKind::ContractViolation,
                        "remote base installation requires a pristine branch"));
}

TEST_F(SyncPrefixTest, ReadOnlyBaseDeletesEveryCaptureName) {
  // Writes two records under vfs/ straight into the store. The open branch does not know of them,
  // hence the reopen before the count is checked.
  raw_commit("test-vfs", {storage::LocalOperation::put(name("vfs/main-wal"), base::Bytes{1}),
                          storage::LocalOperation::put(name("vfs/main-journal"), base::Bytes{2})});
  open_branch();
  ASSERT_EQ(branch().capture_names.size(), 2u);
  const auto revision = digest_of("revision-1");
  const std::vector digests = {page_digest(3)};
  const std::uint64_t op = branch().next_operation;
  QV_ASSERT_OK_AND_ASSIGN(bool selected, branch_select_read_only_base(branch(), revision, digests));
  EXPECT_TRUE(selected);
  EXPECT_TRUE(branch().capture_names.empty());
  EXPECT_EQ(branch().manifest.digests(), digests);
  // The erasures are listed with the journal before the WAL, although the records were planted the
  // other way round. They belong to the same group as the new base, so no capture outlives the
  // change of base.
  raw_commit("branch-op-" + std::to_string(op),
             {base_put(revision, digests), floor_put(revision, branch().next_commit),
              clock_op(branch().next_commit, op + 1), erase_op("vfs/main-journal"),
              erase_op("vfs/main-wal")},
             false);
  // Choosing the base already selected answers false, as a repeated installation does.
  QV_ASSERT_OK_AND_ASSIGN(bool again, branch_select_read_only_base(branch(), revision, digests));
  EXPECT_FALSE(again);

  // Another retained revision may replace it.
  QV_ASSERT_OK_AND_ASSIGN(bool other,
                          branch_select_read_only_base(branch(), digest_of("revision-0"), {}));
  // This is where it departs from branch_install_base, which refuses a second revision: a branch
  // with no unpublished state may move to another read-only base.
  EXPECT_TRUE(other);
  open_branch();
  EXPECT_EQ(branch().base_revision, digest_of("revision-0"));
  EXPECT_TRUE(branch().capture_names.empty());
}

// The first selection succeeds, so it is the commit after it that causes both refusals.
TEST_F(SyncPrefixTest, ReadOnlyBaseRefusesUnpublishedState) {
  const auto revision = digest_of("revision-1");
  ASSERT_THAT(branch_select_read_only_base(branch(), revision, {}), IsOk());
  ASSERT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
  // The base already matches, so this would be a repeat if nothing were pending. With a commit on
  // top, the state contradicts a read-only base and the error is Integrity; asking for another
  // revision is a ContractViolation.
  EXPECT_THAT(branch_select_read_only_base(branch(), revision, {}),
              FailsWith(ErrorKind::Integrity, "read-only base disagrees with local branch state"));
  EXPECT_THAT(branch_select_read_only_base(branch(), digest_of("revision-2"), {}),
              FailsWith(ErrorKind::ContractViolation,
                        "read-only revision selection requires no unpublished local state"));
}

}  // namespace
}  // namespace quorvel::branch::test
