// The synchronisation jobs on a real database owner (sync preparation, the seven
// jobs of the sync-and-rebase host, the local piece reader), and the three branch
// checks of those jobs as a table over hand-made branch states.
#include "owner/owner_sync_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "branch/frozen_prefix.h"
#include "branch/rebase_state.h"
#include "owner/local_piece_reader.h"
#include "owner/owner_branch_operations.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using values::RebaseKind;
using values::RebasePhase;

// Exercises the sync and rebase jobs at two levels. The check tests call the branch functions
// directly on branches built without storage, so any mix of base, frozen prefix and rebase state
// can be set by hand. The owner tests open a captured session in a temporary directory and submit
// jobs to its database owner, where order matters: commit, prepare, stage the inbox, store its
// pieces, commit the state, then begin the rebase. Digests are computed from short labels or fill
// bytes, so recomputing one from the same input gives an equal value wherever a test needs it
// again.
values::Digest digest_of(std::string_view text) { return values::digest_of_bytes(base::as_bytes(text)); }
// A full piece of one repeated byte; tests that need distinct pieces pick distinct fills, such as
// 7 and 8 for the two remote pieces staged below.
base::Bytes page(std::uint8_t fill) { return base::Bytes(branch::kPieceSize, fill); }
// Pieces are addressed by content: page_digest(1) names the piece that tx-1 commits, while
// page_digest(9) names one that no test stores.
values::Digest page_digest(std::uint8_t fill) { return values::digest_of_bytes(page(fill)); }

// The parse result is dereferenced unchecked, so the text must be a valid transaction id.
values::TransactionId txid(const std::string& text) { return *values::parse_transaction_id(text); }

// Varies just the kind, the sync identifier, the previous base and the pieces. The remote revision
// label and the nonce are fixed, so two states built here differ only through what a case passes
// in.
branch::RebaseState rebase_state(RebaseKind kind, std::optional<values::Digest> sync_identifier,
                                 std::optional<values::Digest> previous_base,
                                 std::vector<values::Digest> pieces = {}) {
  auto state = branch::new_rebase_state(branch::RebaseInputs{kind, std::move(sync_identifier),
                                                             std::move(previous_base), digest_of("remote"), 3,
                                                             std::move(pieces), {}, txid("nonce-1")});
  // A non-fatal check, because ASSERT_ macros cannot be used in a function that returns a value.
  EXPECT_TRUE(state.has_value());
  return *state;
}

// ---------------------------------------------------------------------------
// The checks, on a branch without storage whose fields the cases set.

struct BranchShape {
  std::optional<values::Digest> base;
  // Decides whether the branch gets a frozen prefix at all; without it frozen_base is ignored.
  std::optional<values::Digest> frozen_id;
  // Kept apart from base so that a case can freeze a prefix with no base on a branch that has one.
  std::optional<values::Digest> frozen_base;
  std::optional<branch::RebaseState> rebase;
};

branch::LocalBranch shaped_branch(const BranchShape& shape) {
  // The null storage argument limits these branches to checks that read fields; a job that stores
  // or loads pieces needs the real owner used further down.
  branch::LocalBranch branch(nullptr, *values::parse_client_id("client-1"), values::EngineProfile::WalExclusiveV1);
  branch.base_revision = shape.base;
  if (shape.frozen_id) {
    // Just the base and the identifier are filled in. That is enough to confirm a frozen sync, but
    // not for a snapshot, which reads the prefix's commits.
    branch.frozen_prefix = std::make_shared<const branch::FrozenPrefix>(
        branch::FrozenPrefix{{}, {}, shape.frozen_base, {}, {}, *shape.frozen_id});
  }
  branch.rebase_state = shape.rebase;
  return branch;
}

// A job is confirmed when the frozen prefix has both its identifier and its base, and the branch
// has either no rebase state or the staged conflict made for that same job. Each failing row
// breaks one of these conditions.
TEST(SyncBranchChecksTest, ConfirmFrozenSync) {
  const values::Digest sync = digest_of("sync");
  const values::Digest base = digest_of("base");
  // The one rebase state the check accepts; the states below each depart from it in a single
  // respect, or in kind.
  const branch::RebaseState conflict = rebase_state(RebaseKind::Conflict, sync, base);
  branch::RebaseState replaying = conflict;
  // A copy that differs in phase alone, so its refusal shows that a matching identifier and base
  // are not enough once replay has started.
  replaying.phase = RebasePhase::Replaying;
  const branch::RebaseState resync = rebase_state(RebaseKind::Resync, std::nullopt, base);
  const branch::RebaseState other_sync = rebase_state(RebaseKind::Conflict, digest_of("other"), base);
  const branch::RebaseState other_base = rebase_state(RebaseKind::Conflict, sync, digest_of("older"));

  const std::string no_longer(kNoLongerFrozen);
  const std::string another(kAnotherRemoteWinner);
  struct Case {
    const char* name;
    BranchShape shape;
    // What the caller claims as the job's base, separate from the shape so the two can disagree.
    std::optional<values::Digest> asked_base;
    std::optional<std::string> error;  // none: succeeds
    // When set, the confirmation must hand back the shape's own rebase state; otherwise success
    // carries an empty optional.
    bool returns_state = false;
  };
  // An absent base is compared like any other value. In the third row the prefix has no base while
  // the job asks with one, and in the fourth it is the reverse; both count as a different job and
  // not as a wildcard match.
  const std::vector<Case> cases = {
      {"no frozen prefix", {base, std::nullopt, std::nullopt, std::nullopt}, base, no_longer},
      {"another identifier", {base, digest_of("x"), base, std::nullopt}, base, no_longer},
      {"a base where the job has none", {base, sync, std::nullopt, std::nullopt}, base, no_longer},
      {"no base where the job has one", {base, sync, base, std::nullopt}, std::nullopt, no_longer},
      {"frozen, no rebase", {base, sync, base, std::nullopt}, base, std::nullopt},
      {"staged conflict of this job", {base, sync, base, conflict}, base, std::nullopt, true},
      {"conflict already replaying", {base, sync, base, replaying}, base, another},
      {"staged resync", {base, sync, base, resync}, base, another},
      {"conflict of another job", {base, sync, base, other_sync}, base, another},
      {"conflict from another base", {base, sync, base, other_base}, base, another},
  };
  for (const Case& c : cases) {
    // Names the row in failure output, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    branch::LocalBranch branch = shaped_branch(c.shape);
    auto confirmed = branch_confirm_frozen_sync(branch, sync, c.asked_base);
    if (c.error) {
      EXPECT_THAT(confirmed, FailsWith(ErrorKind::ContractViolation, *c.error));
    } else {
      // A fatal failure here ends the whole test, so the rows after it do not run; it also keeps
      // the next line from dereferencing an error.
      ASSERT_THAT(confirmed, IsOk());
      EXPECT_EQ(*confirmed, c.returns_state ? c.shape.rebase : std::nullopt);
    }
  }
}

// A snapshot may be taken over a staged resync whose previous base equals the branch's base. A
// resync already replaying, a conflict, or a resync from a different base is refused as another
// winner.
TEST(SyncBranchChecksTest, RemoteWinnerSnapshot) {
  const values::Digest base = digest_of("base");
  const branch::RebaseState own_resync = rebase_state(RebaseKind::Resync, std::nullopt, base);
  branch::RebaseState replaying_resync = own_resync;
  replaying_resync.phase = RebasePhase::Replaying;
  const branch::RebaseState conflict = rebase_state(RebaseKind::Conflict, digest_of("sync"), base);
  // With no previous base this state matches a branch that has no base either, so the two empty
  // values must compare equal.
  const branch::RebaseState first_resync = rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt);

  // A branch without a base and a staged resync without a previous base: accepted.
  branch::LocalBranch first = shaped_branch({std::nullopt, std::nullopt, std::nullopt, first_resync});
  QV_ASSERT_OK_AND_ASSIGN(RemoteWinnerSnapshot snapshot, branch_remote_winner_snapshot(first));
  EXPECT_EQ(snapshot.staged, first_resync);
  EXPECT_EQ(snapshot.base_revision, std::nullopt);
  EXPECT_EQ(snapshot.engine_profile, values::EngineProfile::WalExclusiveV1);
  EXPECT_FALSE(snapshot.frozen);

  // (A frozen prefix in the snapshot is checked on a real owner below: its
  // publication is built from the prefix's commits, which a hand-made one lacks.)
  branch::LocalBranch own = shaped_branch({base, std::nullopt, std::nullopt, own_resync});
  QV_ASSERT_OK_AND_ASSIGN(snapshot, branch_remote_winner_snapshot(own));
  EXPECT_EQ(snapshot.staged, own_resync);
  EXPECT_EQ(snapshot.base_revision, base);
  EXPECT_FALSE(snapshot.frozen);

  // The first two states run on a branch whose base matches theirs, so phase and kind alone cause
  // the refusal. The third was accepted just above and now fails because its branch has no base.
  for (const auto& rebase : {replaying_resync, conflict, own_resync}) {
    // own_resync here starts from `base`, but this branch has no base.
    branch::LocalBranch branch =
        shaped_branch({rebase == own_resync ? std::nullopt : std::optional(base), std::nullopt, std::nullopt, rebase});
    EXPECT_THAT(branch_remote_winner_snapshot(branch),
                FailsWith(ErrorKind::ContractViolation, "another remote winner is already staged"));
  }

  // This branch has no frozen prefix, which on an open branch gives the no-longer-frozen error.
  // Getting the closed error instead shows that the closed check comes first.
  branch::LocalBranch closed = shaped_branch({});
  closed.closed = true;
  EXPECT_THAT(branch_remote_winner_snapshot(closed), FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  EXPECT_THAT(branch_confirm_frozen_sync(closed, base, std::nullopt),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
}

// The predicate behind the "another winner" answers, called without a branch. It is false only if
// kind, phase, sync identifier and base all fit the job; each true case below changes one of them
// or the kind.
TEST(SyncBranchChecksTest, OtherWinner) {
  const values::Digest sync = digest_of("sync");
  const values::Digest base = digest_of("base");
  const branch::RebaseState conflict = rebase_state(RebaseKind::Conflict, sync, base);
  EXPECT_FALSE(rebase_state_is_other_winner(conflict, sync, base));
  EXPECT_TRUE(rebase_state_is_other_winner(conflict, digest_of("other"), base));
  // A job without a base does not match a state that has one.
  EXPECT_TRUE(rebase_state_is_other_winner(conflict, sync, std::nullopt));
  branch::RebaseState replaying = conflict;
  replaying.phase = RebasePhase::Replaying;
  EXPECT_TRUE(rebase_state_is_other_winner(replaying, sync, base));
  EXPECT_TRUE(rebase_state_is_other_winner(rebase_state(RebaseKind::Resync, std::nullopt, base), sync, base));
  // Two absent bases do match, so a conflict over a first publication still belongs to its own
  // job.
  const branch::RebaseState genesis = rebase_state(RebaseKind::Conflict, sync, std::nullopt);
  EXPECT_FALSE(rebase_state_is_other_winner(genesis, sync, std::nullopt));
}

// ---------------------------------------------------------------------------
// The jobs on a database owner.

branch::CapturedTransaction one_page_transaction(const std::string& id, std::uint8_t fill) {
  auto recipe = values::new_recipe(id, {{"INSERT INTO t VALUES (1)", {}}});
  branch::AfterImageBytes pages;
  // The bytes are filler and not what the insert would write; the tests look at the piece's digest
  // and the recipe's digest.
  pages.emplace(0, page(fill));
  return {txid(id), std::move(*recipe), std::move(pages), 1};
}

// Holds a database owner with no connection attached. Tests hand it finished transactions, so the
// outbox contains exactly what they commit.
class OwnerSyncJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = values::parse_client_id("client-1");
    branch::BranchOpenOptions settings{std::move(*client), 1 << 24, 0, 8, std::nullopt,
                                       values::EngineProfile::WalExclusiveV1};
    auto session = open_captured_session(FilesystemStorageSpec{dir_.path(), settings, 1 << 20, nullptr},
                                         SqliteTarget{dir_.file("main.db"), std::nullopt},
                                         values::EngineProfile::WalExclusiveV1, std::nullopt);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use owner_
    // without a null check.
    ASSERT_THAT(session, IsOk());
    owner_ = session->database_owner;
  }

  // Declared before owner_ and therefore destroyed after it, so the fixture's owner reference is
  // gone before the directory object is.
  quorvel::testing::TempDir dir_;
  std::shared_ptr<DatabaseOwner> owner_;
};

TEST_F(OwnerSyncJobsTest, PrepareFreezesThePrefixAndTheReaderServesItsPieces) {
  auto reader = make_local_piece_reader(owner_);
  QV_ASSERT_OK_AND_ASSIGN(std::optional<branch::PreparedSync> nothing,
                          owner_submit_prepare_sync(owner_, std::nullopt, reader));
  // An empty outbox is not an error: prepare succeeds and reports that there is nothing to sync.
  EXPECT_FALSE(nothing.has_value());
  ASSERT_THAT(owner_submit_branch_commit(owner_, one_page_transaction("tx-1", 1)), ::testing::Optional(true));
  ASSERT_THAT(owner_submit_branch_commit(owner_, one_page_transaction("tx-2", 2)), ::testing::Optional(true));

  // Two commits are pending, so a count of 3 is out of range. The refusal freezes nothing, as the
  // prepare with a count of 1 right after it succeeds.
  EXPECT_THAT(owner_submit_prepare_sync(owner_, 3, reader),
              FailsWith(ErrorKind::ContractViolation, "prefix count is outside the pending outbox"));
  QV_ASSERT_OK_AND_ASSIGN(std::optional<branch::PreparedSync> job, owner_submit_prepare_sync(owner_, 1, reader));
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(job->commits().size(), 1u);
  EXPECT_EQ(job->binding.piece_reader, reader);
  EXPECT_EQ(job->interrupted_resolution, std::nullopt);
  // Two commits are pending, so 2 would be in range, but a prefix of one commit is already frozen
  // and cannot be widened.
  EXPECT_THAT(owner_submit_prepare_sync(owner_, 2, reader),
              FailsWith(ErrorKind::ContractViolation, "another immutable sync prefix is already frozen"));
  // The same prefix again, without a limit.
  QV_ASSERT_OK_AND_ASSIGN(std::optional<branch::PreparedSync> again,
                          owner_submit_prepare_sync(owner_, std::nullopt, reader));
  ASSERT_TRUE(again.has_value());
  // Without a limit prepare returns the frozen prefix and not the whole outbox: tx-2 is pending,
  // yet the identifier is still that of tx-1 alone.
  EXPECT_EQ(again->identifier(), job->identifier());

  // The outer layer is the success of the read and the inner one whether the piece exists locally,
  // so the unknown piece in the next check is a successful read with no bytes.
  EXPECT_THAT(reader->read_local_piece(page_digest(1)), ::testing::Optional(::testing::Optional(page(1))));
  EXPECT_THAT(reader->read_local_piece(page_digest(9)), ::testing::Optional(std::nullopt));
  // The lambda already runs inside the owner, and a nested read would wait for the thread it
  // occupies, so it is refused instead.
  auto inner = owner_->run(Lane::kCaller, [&](DatabaseOwnerState&) { return reader->read_local_piece(page_digest(1)); });
  EXPECT_THAT(inner, FailsWith(ErrorKind::ContractViolation, "recursive local-owner entry is refused"));

  const values::Digest sync = job->binding.identifier;  // the frozen prefix's identifier
  // The prefix is a first publication, so the job asks with no base; the empty answer means that
  // no rebase is staged for it.
  EXPECT_THAT(owner_submit_confirm_frozen_sync(owner_, sync, std::nullopt), ::testing::Optional(std::nullopt));
  EXPECT_THAT(owner_submit_confirm_frozen_sync(owner_, sync, digest_of("base")),
              FailsWith(ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally"));
  // The snapshot names the revision the prefix's publication makes (the prepared
  // sync's identifier), its base and its commits' recipe digests.
  QV_ASSERT_OK_AND_ASSIGN(RemoteWinnerSnapshot snapshot, owner_submit_remote_winner_snapshot(owner_));
  EXPECT_EQ(snapshot.staged, std::nullopt);
  ASSERT_TRUE(snapshot.frozen.has_value());
  EXPECT_EQ(snapshot.frozen->revision, job->identifier());
  EXPECT_EQ(snapshot.frozen->base_revision, std::nullopt);
  auto recipe_digest = branch::remote_recipe_digest(job->commits().front().recipe());
  ASSERT_TRUE(recipe_digest.has_value());
  // tx-2 is absent because it is pending but not part of the frozen prefix.
  EXPECT_THAT(snapshot.frozen->recipes, ::testing::ElementsAre(branch::RemoteRecipe{txid("tx-1"), *recipe_digest}));

  // The reader holds no owner: after close its reads are refused, nothing waits.
  ASSERT_THAT(owner_->close(), IsOk());
  EXPECT_THAT(reader->read_local_piece(page_digest(1)),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
}

TEST_F(OwnerSyncJobsTest, StagingARebaseThroughTheHostJobs) {
  ASSERT_THAT(owner_submit_branch_commit(owner_, one_page_transaction("tx-1", 1)), ::testing::Optional(true));
  QV_ASSERT_OK_AND_ASSIGN(std::optional<branch::PreparedSync> job,
                          owner_submit_prepare_sync(owner_, std::nullopt, make_local_piece_reader(owner_)));
  ASSERT_TRUE(job.has_value());
  const values::Digest sync = job->binding.identifier;  // the frozen prefix's identifier
  // Carries the job's own identifier and its absent base, which is what lets the confirmation
  // below return this state.
  const branch::RebaseState state =
      rebase_state(RebaseKind::Conflict, sync, std::nullopt, {page_digest(7), page_digest(8)});

  // An inbox staged, then given up before a state exists.
  QV_ASSERT_OK_AND_ASSIGN(std::vector<values::Digest> missing,
                          owner_submit_stage_rebase_inbox(owner_, state.identifier, state.remote_piece_digests));
  // The branch holds just the piece with fill 1, so both remote pieces, 7 and 8, are reported as
  // still to be fetched.
  EXPECT_EQ(missing.size(), 2u);
  // Discarding compares identifiers: a foreign one answers false and leaves the staged inbox in
  // place for the next call to remove.
  EXPECT_THAT(owner_submit_discard_staged_inbox(owner_, digest_of("other inbox")), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_discard_staged_inbox(owner_, state.identifier), ::testing::Optional(true));

  // Staged in full: inbox, pieces, state.
  ASSERT_THAT(owner_submit_stage_rebase_inbox(owner_, state.identifier, state.remote_piece_digests), IsOk());
  branch::PieceBytes pieces{{page_digest(7), page(7)}, {page_digest(8), page(8)}};
  EXPECT_THAT(owner_submit_store_rebase_pieces(owner_, state.identifier, 0, pieces), ::testing::Optional(true));
  EXPECT_THAT(owner_submit_commit_rebase_stage(owner_, state), ::testing::Optional(true));
  // Committing the same state twice is harmless; false says that it was already there.
  EXPECT_THAT(owner_submit_commit_rebase_stage(owner_, state), ::testing::Optional(false));
  // Once the state is committed, its inbox can no longer be given up through this job.
  EXPECT_THAT(owner_submit_discard_staged_inbox(owner_, state.identifier), ::testing::Optional(false));

  EXPECT_THAT(owner_submit_confirm_frozen_sync(owner_, sync, std::nullopt), ::testing::Optional(state));
  EXPECT_THAT(owner_submit_remote_winner_snapshot(owner_),
              FailsWith(ErrorKind::ContractViolation, "another remote winner is already staged"));
  // No tombstones yet: nothing to retire.
  EXPECT_THAT(owner_submit_retire_quarantines(owner_, {}), ::testing::Optional(0u));

  // The rebase begins and its one transaction is quarantined: a quarantine record
  // and a tombstone at the remote revision.
  ASSERT_THAT(owner_->run(Lane::kCaller,
                          [&](DatabaseOwnerState& owner_state) -> base::Result<> {
                            branch::LocalBranch& branch = owner_state.local_branch();
                            QV_TRY(branch::branch_begin_rebase(branch, state));
                            // 19 is SQLite's primary code for a constraint violation. The failure
                            // is handed in directly, so no statement has to run and fail.
                            QV_TRY(branch::branch_quarantine_replay(
                                branch, branch::ReplayFailure{19, "constraint", "UNIQUE constraint failed"}));
                            return {};
                          }),
              IsOk());
  // The branch is read inside an owner job, and just the two counts are copied out.
  auto counts = [&] {
    return owner_->run(Lane::kCaller, [](DatabaseOwnerState& owner_state) -> base::Result<std::pair<int, int>> {
      const branch::LocalBranch& branch = owner_state.local_branch();
      return std::pair<int, int>(static_cast<int>(branch.quarantine_records.size()),
                                 static_cast<int>(branch.tombstones.size()));
    });
  };
  EXPECT_THAT(counts(), ::testing::Optional(std::pair(1, 1)));
  // The tombstone's horizon is still retained: nothing retired.
  EXPECT_THAT(owner_submit_retire_quarantines(owner_, {state.remote_revision}), ::testing::Optional(0u));
  // Once it left the retained history the tombstone goes; the quarantined
  // transaction stays until the application clears it.
  EXPECT_THAT(owner_submit_retire_quarantines(owner_, {digest_of("newer")}), ::testing::Optional(1u));
  EXPECT_THAT(counts(), ::testing::Optional(std::pair(1, 0)));
}

// Closes the branch while its owner keeps running, so jobs are still accepted and the refusal
// comes from the branch. A closed owner gives a different message, checked at the end of the
// prepare test.
TEST_F(OwnerSyncJobsTest, EveryJobRefusesAClosedBranch) {
  ASSERT_THAT(owner_->run(Lane::kCaller, [](DatabaseOwnerState& state) { return database_owner_close_branch(state); }),
              IsOk());
  const auto closed = FailsWith(ErrorKind::StorageUnavailable, "local branch is closed");
  const values::Digest id = digest_of("x");
  // With an empty outbox an open branch would answer "nothing to sync"; the closed check has to
  // come before that shortcut, as it does for the empty retire call below.
  EXPECT_THAT(owner_submit_prepare_sync(owner_, std::nullopt, make_local_piece_reader(owner_)), closed);
  EXPECT_THAT(owner_submit_confirm_frozen_sync(owner_, id, std::nullopt), closed);
  EXPECT_THAT(owner_submit_remote_winner_snapshot(owner_), closed);
  EXPECT_THAT(owner_submit_retire_quarantines(owner_, {}), closed);
  EXPECT_THAT(owner_submit_stage_rebase_inbox(owner_, id, {}), closed);
  EXPECT_THAT(owner_submit_store_rebase_pieces(owner_, id, 0, {}), closed);
  EXPECT_THAT(owner_submit_discard_staged_inbox(owner_, id), closed);
  EXPECT_THAT(owner_submit_commit_rebase_stage(owner_, rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt)),
              closed);
  // A reader can still be made for a closed branch; the refusal comes when it reads.
  EXPECT_THAT(make_local_piece_reader(owner_)->read_local_piece(id), closed);
}

}  // namespace
}  // namespace quorvel::owner
