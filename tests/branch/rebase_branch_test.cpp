// Rebase staging, the rebase transition, replay completion and replay quarantine on a
// real filesystem local store. A group's exact content is checked by committing the
// expected group again under the expected identifier: the store answers "already
// applied" only for the same identifier with the same operations.
#include "branch/rebase_branch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "branch/base_ancestry.h"
#include "branch/branch_records.h"
#include "branch/outbox_floor.h"
#include "branch/rebase_state.h"
#include "branch/sync_prefix.h"
#include "branch/unnamed_quarantines.h"
#include "commit_test_fixture.h"
#include "support/allocation_faults.h"
#include "values/recipe_records.h"

namespace quorvel::branch::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// Group identifiers embed this hex digest of a marker, so a test rebuilds the marker by hand and
// hashes it here. A single differing byte in the marker gives another identifier, and the store
// would then see a new group.
std::string sha_hex(const std::string& bytes) {
  return values::digest_of_bytes(base::as_bytes(bytes)).str();
}
// Joins the parts with a zero byte between them: {"r", "7", "b"} becomes r, 0, 7, 0, b. The
// separator is pushed as a character because a zero byte inside a plain string literal would end
// the text there. Comparing addresses rather than values finds the first part, so a later part
// with equal text still gets its separator.
std::string with_zeros(std::initializer_list<std::string> parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (&part != parts.begin()) joined.push_back('\0');
    joined += part;
  }
  return joined;
}
storage::LocalOperation put(std::string entry, base::Bytes bytes) {
  return storage::LocalOperation::put(name(std::move(entry)), std::move(bytes));
}
std::string piece_name(const values::Digest& digest) { return "branch/pieces/" + digest.str(); }
// The sequence is the one the transaction had in the outbox. Tests that predict a queue entry's
// name must therefore save the sequence before the entry leaves the outbox or the queue.
std::string queue_entry(std::uint64_t sequence, const std::string& id) {
  return record_name(kReplayQueuePrefix, sequence, id);
}
// A queue entry holds a recipe list of exactly one recipe. The span points at the local recipe,
// which lives until the encoder has returned its own bytes.
base::Bytes queue_bytes(const std::string& id) {
  const auto recipe = recipe_of(id);
  return *values::encode_recipe_list(std::span<const values::Recipe>(&recipe, 1));
}
// With the default statement the digest matches the recipe that a plain commit under this id
// leaves in the outbox, so the transaction counts as already remote. Passing other SQL keeps the
// id and changes the digest, which is how a test provokes an identity collision.
RemoteRecipe remote_recipe(const std::string& id,
                           const std::string& sql = "INSERT INTO t VALUES(1)") {
  return RemoteRecipe{txid(id), *remote_recipe_digest(recipe_of(id, sql))};
}

// The remote side is the same in each test: one revision made of pages 10 and 11. Local commits
// use other page contents, so a remote piece is held only after a test has stored it.
class RebaseBranchTest : public CommitFixture {
 protected:
  // This is manifest order, and the begun branch must show it unchanged. Groups write pieces in
  // digest order instead, so tests that rebuild a batch sort a copy of this list.
  const std::vector<values::Digest> remote_digests_ = {page_digest(10), page_digest(11)};
  const values::Digest remote_revision_ = digest_of("remote-revision");

  // Each call builds a fresh map, so a caller may take one entry from the temporary: the bytes are
  // copied into the operation before the statement ends.
  PieceBytes remote_pieces() const {
    return {{page_digest(10), page(10)}, {page_digest(11), page(11)}};
  }

  // The previous base is read from the branch at the time of the call. Build the state before a
  // test moves the base, or staging will find that the two disagree. A different nonce with
  // otherwise equal inputs yields a valid state with another identifier.
  RebaseState make_state(values::RebaseKind kind, std::optional<values::Digest> sync_identifier,
                         std::vector<RemoteRecipe> recipes = {},
                         const std::string& nonce = "nonce-1") {
    auto state = new_rebase_state(RebaseInputs{kind, std::move(sync_identifier),
                                               branch().base_revision, remote_revision_, 5,
                                               remote_digests_, std::move(recipes), txid(nonce)});
    EXPECT_TRUE(state.has_value());
    return *state;
  }

  // Outbox a, b, c (each page 0), frozen in full, and a conflict rebase over it.
  RebaseState conflict_over_three(std::vector<RemoteRecipe> recipes = {}) {
    // The three commits overwrite the same page, so their order matters and the replay queue must
    // later keep it.
    EXPECT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
    EXPECT_THAT(commit("b", pages_of({{0, 2}}), 1), IsOk());
    EXPECT_THAT(commit("c", pages_of({{0, 3}}), 1), IsOk());
    auto frozen = branch_freeze_sync_prefix(branch(), std::nullopt);
    // Two things are checked here: that the freeze did not fail, and that it returned a job at
    // all. The next line reads the job's identifier and needs both.
    EXPECT_TRUE(frozen.has_value() && *frozen);
    return make_state(values::RebaseKind::Conflict, (*frozen)->identifier, std::move(recipes));
  }

  // Opens the inbox first, then sends both remote pieces under ordinal 0. The batch is skipped
  // when nothing is missing; in that case the inbox call alone has pinned what is held.
  void stage_pieces(const RebaseState& state) {
    QV_ASSERT_OK_AND_ASSIGN(auto missing, branch_stage_rebase_inbox(branch(), state.identifier,
                                                                    state.remote_piece_digests));
    if (!missing.empty()) {
      ASSERT_THAT(branch_stage_rebase_pieces(branch(), state.identifier, 0, remote_pieces()),
                  IsOk());
    }
  }
  // A fatal assertion in a helper leaves only that helper, so a failure here is recorded while the
  // calling test keeps running. The same holds for the nested call to stage_pieces.
  void stage(const RebaseState& state) {
    stage_pieces(state);
    QV_ASSERT_OK_AND_ASSIGN(bool staged, branch_stage_rebase(branch(), state));
    ASSERT_TRUE(staged);
  }
  // Staged and begun; the outcome is checked by the caller.
  RebaseBeginOutcome begin(const RebaseState& state) {
    stage(state);
    auto outcome = branch_begin_rebase(branch(), state);
    // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
    // successful outcome. On failure the helper hands back an empty outcome instead of
    // dereferencing a missing one.
    EXPECT_TRUE(outcome.has_value()) << base::to_string(outcome.error());
    return outcome ? *outcome : RebaseBeginOutcome{};
  }
  // Ids come out in queue order, head first, so comparing the list checks the replay order as well
  // as the content.
  std::vector<std::string> queue_ids() {
    std::vector<std::string> ids;
    for (const auto& entry : branch().replay_queue) ids.push_back(entry.recipe.transaction_id());
    return ids;
  }
};

// ---------------------------------------------------------------------------
// Inbox and pieces.

TEST_F(RebaseBranchTest, InboxAnswersWhatIsMissingAndPinsWhatIsHeld) {
  ASSERT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
  const auto id = digest_of("rebase-1");
  // The count is compared again after the inbox opens. An unchanged value shows that opening an
  // inbox writes nothing to the store; the inbox and its pins live in memory.
  const auto requests = commit_requests();
  // Page 10 is listed twice and page 1 is already held through commit a. The answer must therefore
  // be 10, 11: the repeat dropped, the held page pinned instead of reported, the order of first
  // appearance kept.
  const std::vector candidates = {page_digest(10), page_digest(1), page_digest(10),
                                  page_digest(11)};
  QV_ASSERT_OK_AND_ASSIGN(auto missing, branch_stage_rebase_inbox(branch(), id, candidates));
  EXPECT_EQ(missing, (std::vector{page_digest(10), page_digest(11)}));
  EXPECT_EQ(branch().rebase_inbox, id);
  EXPECT_EQ(branch().rebase_pins, (RebasePins{page_digest(1)}));
  EXPECT_EQ(commit_requests(), requests);

  // The same inbox keeps its pins; a batch adds to them.
  ASSERT_THAT(branch_stage_rebase_pieces(branch(), id, 0, {{page_digest(10), page(10)}}), IsOk());
  // Page 10 has moved from missing to pinned, and page 1 is still pinned from the first call.
  // Asking again with the same identifier is thus a way to learn what remains to be fetched.
  QV_ASSERT_OK_AND_ASSIGN(missing, branch_stage_rebase_inbox(branch(), id, candidates));
  EXPECT_EQ(missing, (std::vector{page_digest(11)}));
  EXPECT_EQ(branch().rebase_pins, (RebasePins{page_digest(1), page_digest(10)}));
  EXPECT_TRUE(branch().required_pieces.contains(page_digest(10)));

  // Another inbox starts from empty pins.
  const auto other = digest_of("rebase-2");
  // Page 11 was never stored, so it is missing and adds no pin. Empty pins then prove that those
  // of the first inbox, pages 1 and 10, were dropped and not carried over.
  QV_ASSERT_OK_AND_ASSIGN(missing,
                          branch_stage_rebase_inbox(branch(), other, std::vector{page_digest(11)}));
  EXPECT_EQ(missing, (std::vector{page_digest(11)}));
  EXPECT_TRUE(branch().rebase_pins.empty());
  EXPECT_EQ(branch().rebase_inbox, other);
}

// The refusals build on one another: the rebase state set for the second is still in place for the
// third, so the closed answer also shows that the closed check comes before the state check.
TEST_F(RebaseBranchTest, InboxRefusals) {
  ASSERT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
  const auto id = digest_of("rebase-1");
  // A budget of exactly one piece admits an inbox of one piece. The next attempt lowers it by one
  // byte, 65535 against 65536, to fix the limit as inclusive.
  branch().local_budget = kPieceSize;
  EXPECT_THAT(branch_stage_rebase_inbox(branch(), id, std::vector{page_digest(1)}), IsOk());
  // Without this reset the inbox opened by the accepted call would still be set, and the check
  // after the refusal could not show that a refused call opens none.
  branch().rebase_inbox.reset();
  branch().local_budget = kPieceSize - 1;
  EXPECT_THAT(branch_stage_rebase_inbox(branch(), id, std::vector{page_digest(1)}),
              FailsWith(ErrorKind::WriteCapacityExceeded,
                        "rebase inbox requires 65536 bytes, above budget 65535"));
  EXPECT_EQ(branch().rebase_inbox, std::nullopt);
  branch().local_budget = kBudget16;

  // This state has its own derived identifier, which differs from id. Once a rebase is staged, an
  // inbox for another one is refused.
  branch().rebase_state = make_state(values::RebaseKind::Resync, std::nullopt);
  EXPECT_THAT(branch_stage_rebase_inbox(branch(), id, {}),
              FailsWith(ErrorKind::ContractViolation, "another rebase inbox is already staged"));
  branch().closed = true;
  EXPECT_THAT(branch_stage_rebase_inbox(branch(), id, {}),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  branch().closed = false;
}

TEST_F(RebaseBranchTest, ABatchIsOneGroupNamedByItsMarker) {
  const auto id = digest_of("rebase-1");
  ASSERT_THAT(branch_stage_rebase_inbox(branch(), id, remote_digests_), IsOk());
  // Saved before the call because the batch uses this number in its marker and then advances the
  // clock. The rebuilt group needs both the old value and the next one.
  const std::uint64_t op = branch().next_operation;
  QV_ASSERT_OK_AND_ASSIGN(bool written,
                          branch_stage_rebase_pieces(branch(), id, 3, remote_pieces()));
  EXPECT_TRUE(written);
  EXPECT_EQ(branch().next_operation, op + 1);
  // A stored remote piece enters four sets at once. Resident and verified say that the bytes are
  // here and checked; pinned and required keep it from being evicted before the rebase is staged.
  for (const auto& digest : remote_digests_) {
    EXPECT_TRUE(branch().resident_pieces.contains(digest));
    EXPECT_TRUE(branch().verified_pieces.contains(digest));
    EXPECT_TRUE(branch().rebase_pins.contains(digest));
    EXPECT_TRUE(branch().required_pieces.contains(digest));
  }
  // The batch lists its puts in digest order, whatever order the remote manifest has.
  auto sorted = remote_digests_;
  std::sort(sorted.begin(), sorted.end());
  // The marker is JSON with its keys in alphabetical order and no spaces. It covers the attempt,
  // the evictions and the puts, so two batches that differ in one of these get different
  // identifiers.
  const std::string marker =
      "{\"attempt\":" + std::to_string(op) + ",\"evictions\":[],\"identifier\":\"" + id.str() +
      "\",\"ordinal\":3,\"puts\":[\"" + sorted[0].str() + "\",\"" + sorted[1].str() + "\"]}";
  // The clock record travels in the same group as the pieces, so a reopened branch cannot hand out
  // the operation number again. The final false is the expected answer, that the group is not new
  // to the store; an operation added, dropped or reordered in the real write would fail here.
  raw_commit("rebase-piece:" + sha_hex(marker),
             {put(piece_name(sorted[0]), remote_pieces().at(sorted[0])),
              put(piece_name(sorted[1]), remote_pieces().at(sorted[1])),
              clock_op(branch().next_commit, op + 1)},
             false);

  // Everything resident and verified: nothing written, still pinned.
  const auto requests = commit_requests();
  // Clearing the pins by hand lets the second batch show that it restores them even though it has
  // nothing to write and returns false.
  branch().rebase_pins.clear();
  QV_ASSERT_OK_AND_ASSIGN(bool again, branch_stage_rebase_pieces(branch(), id, 4, remote_pieces()));
  EXPECT_FALSE(again);
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_EQ(branch().rebase_pins, (RebasePins(remote_digests_.begin(), remote_digests_.end())));
}

TEST_F(RebaseBranchTest, ABatchEvictsTheLeastRecentlyUsedUnrequiredPiece) {
  // These two pieces belong to the base and are only cached. No outbox entry or pin requires them,
  // so they may be evicted.
  const std::vector base = {page_digest(1), page_digest(2)};
  ASSERT_THAT(branch_install_base(branch(), digest_of("base"), base), IsOk());
  ASSERT_THAT(branch_install_cache_pieces(branch(), pages_of({{0, 1}, {1, 2}}), false), IsOk());
  // Two pieces are held and two arrive, four against room for three, so exactly one has to go.
  branch().local_budget = 3 * kPieceSize;
  // The smaller tick marks the piece used longer ago. Reading the ticks here keeps the test
  // independent of the order in which the install touched the two pieces.
  const auto victim =
      branch().use_ticks.at(base[0]) < branch().use_ticks.at(base[1]) ? base[0] : base[1];
  const auto id = digest_of("rebase-1");
  const std::uint64_t op = branch().next_operation;
  QV_ASSERT_OK_AND_ASSIGN(bool written,
                          branch_stage_rebase_pieces(branch(), id, 0, remote_pieces()));
  EXPECT_TRUE(written);
  EXPECT_FALSE(branch().resident_pieces.contains(victim));
  EXPECT_EQ(branch().resident_pieces.size(), 3u);
  auto sorted = remote_digests_;
  std::sort(sorted.begin(), sorted.end());
  const std::string marker = "{\"attempt\":" + std::to_string(op) + ",\"evictions\":[\"" +
                             victim.str() + "\"],\"identifier\":\"" + id.str() +
                             "\",\"ordinal\":0,\"puts\":[\"" + sorted[0].str() + "\",\"" +
                             sorted[1].str() + "\"]}";
  // The eviction comes first in the group and shares it with the puts, so the store drops the old
  // piece and gains the new ones together. The victim is also named in the marker.
  raw_commit("rebase-piece:" + sha_hex(marker),
             {erase_op(piece_name(victim)), put(piece_name(sorted[0]), remote_pieces().at(sorted[0])),
              put(piece_name(sorted[1]), remote_pieces().at(sorted[1])),
              clock_op(branch().next_commit, op + 1)},
             false);
}

// A batch staged, its inbox released and its pieces evicted by a local commit is
// staged again under the same identifier and ordinal: the operation number the
// first write consumed gives the second one a receipt of its own, so the pieces
// land again instead of meeting the first receipt as "already applied".
TEST_F(RebaseBranchTest, ABatchStagedAgainAfterItsPiecesWereEvictedLandsAgain) {
  branch().local_budget = 2 * kPieceSize;
  const auto id = digest_of("rebase-1");
  QV_ASSERT_OK_AND_ASSIGN(bool first, branch_stage_rebase_pieces(branch(), id, 0, remote_pieces()));
  ASSERT_TRUE(first);
  // While pinned, the pieces could not be evicted. Releasing the inbox makes them ordinary cache
  // content, which the commit below can push out of a budget of two.
  QV_ASSERT_OK_AND_ASSIGN(bool released, branch_release_rebase_inbox(branch(), id));
  ASSERT_TRUE(released);
  // Two new pages of a local commit leave no room for the released pieces.
  ASSERT_THAT(commit("a", pages_of({{0, 1}, {1, 2}}), 2), IsOk());
  for (const auto& digest : remote_digests_) ASSERT_FALSE(branch().resident_pieces.contains(digest));

  // The two pages of commit a are now required by the outbox and cannot make way. Two more remote
  // pieces need room for four in all.
  branch().local_budget = 4 * kPieceSize;
  QV_ASSERT_OK_AND_ASSIGN(auto missing, branch_stage_rebase_inbox(branch(), id, remote_digests_));
  EXPECT_EQ(missing.size(), 2u);
  QV_ASSERT_OK_AND_ASSIGN(bool again, branch_stage_rebase_pieces(branch(), id, 0, remote_pieces()));
  EXPECT_TRUE(again);
  for (const auto& digest : remote_digests_) {
    EXPECT_TRUE(branch().resident_pieces.contains(digest));
    EXPECT_TRUE(branch().rebase_pins.contains(digest));
  }
  // The pieces are in the store, not only in memory.
  open_branch(4 * kPieceSize);
  for (const auto& digest : remote_digests_) EXPECT_TRUE(branch().resident_pieces.contains(digest));
}

TEST_F(RebaseBranchTest, BatchRefusals) {
  const auto id = digest_of("rebase-1");
  // One byte short of a page, stored under its own digest: the name matches the
  // bytes, yet the bytes are not a piece.
  const base::Bytes short_piece(kPieceSize - 1, 7);
  // Each case changes one thing on the live branch through arrange, then makes the call with its
  // own pieces and ordinal. The loop undoes the change afterwards, so a new case that touches
  // another field needs a matching reset there.
  struct Case {
    std::string label;
    std::function<void(LocalBranch&)> arrange;
    PieceBytes pieces;
    std::uint64_t ordinal;
    ErrorKind kind;
    std::string message;
  };
  // The ordinal and attempt cases use 2^63, one above the largest signed 64-bit value, so they
  // fail although the C++ type can hold them. In the bytes case page 11 is filed under the digest
  // of page 10. The budget case sets two pieces, 131072 bytes, against room for one.
  const std::vector<Case> cases = {
      {"closed", [](LocalBranch& b) { b.closed = true; }, remote_pieces(), 0,
       ErrorKind::StorageUnavailable, "local branch is closed"},
      {"other state",
       [&](LocalBranch& b) { b.rebase_state = make_state(values::RebaseKind::Resync, {}); },
       remote_pieces(), 0, ErrorKind::ContractViolation, "another rebase inbox is already staged"},
      {"empty",
       [](LocalBranch&) {},
       {},
       0,
       ErrorKind::ContractViolation,
       "rebase piece batch must be non-empty"},
      {"bytes",
       [](LocalBranch&) {},
       {{page_digest(10), page(11)}},
       0,
       ErrorKind::Integrity,
       "rebase piece bytes disagree with their name"},
      {"size",
       [](LocalBranch&) {},
       {{values::digest_of_bytes(short_piece), short_piece}},
       0,
       ErrorKind::Integrity,
       "rebase piece bytes disagree with their name"},
      {"ordinal", [](LocalBranch&) {}, remote_pieces(), 9223372036854775808ull,
       ErrorKind::ContractViolation,
       "invalid wire record: rebase batch ordinal exceeds the signed 64-bit wire range"},
      {"attempt", [](LocalBranch& b) { b.next_operation = 9223372036854775808ull; },
       remote_pieces(), 0, ErrorKind::ContractViolation,
       "invalid wire record: rebase attempt exceeds the signed 64-bit wire range"},
      {"budget", [](LocalBranch& b) { b.local_budget = kPieceSize; }, remote_pieces(), 0,
       ErrorKind::WriteCapacityExceeded, "rebase inbox requires 131072 bytes, above budget 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto requests = commit_requests();
    const std::uint64_t op = branch().next_operation;
    c.arrange(branch());
    EXPECT_THAT(branch_stage_rebase_pieces(branch(), id, c.ordinal, c.pieces),
                FailsWith(c.kind, c.message));
    // A refusal has to leave no trace in the store or in memory: no group written, no piece
    // resident, no inbox opened. The last point matters because an accepted batch opens the inbox
    // by itself.
    EXPECT_EQ(commit_requests(), requests);
    EXPECT_TRUE(branch().resident_pieces.empty());
    EXPECT_EQ(branch().rebase_inbox, std::nullopt);
    // These lines reset each field that some case changes, whichever case has just run, so the
    // cases do not depend on their order.
    branch().closed = false;
    branch().rebase_state.reset();
    branch().next_operation = op;
    branch().local_budget = kBudget16;
  }
}

TEST_F(RebaseBranchTest, ReleasingTheInboxUnpinsItsPieces) {
  const auto id = digest_of("rebase-1");
  // No inbox was opened beforehand: the batch opens it under its identifier, which is why the
  // release below finds one to release.
  ASSERT_THAT(branch_stage_rebase_pieces(branch(), id, 0, remote_pieces()), IsOk());
  // A release under an identifier that is not the open inbox answers false and changes nothing, so
  // a late release for one rebase cannot unpin the pieces of another.
  QV_ASSERT_OK_AND_ASSIGN(bool other, branch_release_rebase_inbox(branch(), digest_of("x")));
  EXPECT_FALSE(other);
  QV_ASSERT_OK_AND_ASSIGN(bool released, branch_release_rebase_inbox(branch(), id));
  EXPECT_TRUE(released);
  EXPECT_EQ(branch().rebase_inbox, std::nullopt);
  EXPECT_TRUE(branch().rebase_pins.empty());
  // Releasing gives up the protection, not the bytes. Both pieces stay resident and can still
  // serve a later inbox until something evicts them.
  EXPECT_TRUE(branch().required_pieces.empty());
  EXPECT_EQ(branch().resident_pieces.size(), 2u);
  QV_ASSERT_OK_AND_ASSIGN(bool twice, branch_release_rebase_inbox(branch(), id));
  EXPECT_FALSE(twice);
}

// ---------------------------------------------------------------------------
// Staging the state.

TEST_F(RebaseBranchTest, AStagedRebaseReloadsAsStaged) {
  const auto state = conflict_over_three();
  stage_pieces(state);
  const std::uint64_t op = branch().next_operation;
  QV_ASSERT_OK_AND_ASSIGN(bool staged, branch_stage_rebase(branch(), state));
  EXPECT_TRUE(staged);
  EXPECT_EQ(branch().rebase_state, state);
  // Staging hands the pieces over from the inbox to the state. The inbox and its pins are gone,
  // yet the pieces stay required because the staged state names them.
  EXPECT_EQ(branch().rebase_inbox, std::nullopt);
  EXPECT_TRUE(branch().rebase_pins.empty());
  EXPECT_TRUE(branch().required_pieces.contains(page_digest(10)));
  EXPECT_EQ(branch().next_operation, op + 1);
  // The operation number is part of the identifier, so a later staging of the same rebase is a
  // group of its own. The state record and the advanced clock are written together.
  raw_commit("rebase-stage:" + state.identifier.str() + ":branch-op-" + std::to_string(op),
             {put("branch/rebase/state.json", *encode_rebase_state(state)),
              clock_op(branch().next_commit, op + 1)},
             false);
  const auto requests = commit_requests();
  // Staging the state that is already staged is a harmless repeat: it answers false and writes
  // nothing.
  QV_ASSERT_OK_AND_ASSIGN(bool again, branch_stage_rebase(branch(), state));
  EXPECT_FALSE(again);
  EXPECT_EQ(commit_requests(), requests);

  open_branch();
  EXPECT_EQ(branch().rebase_state, state);
  // The queue is still empty after the reload because the outbox is turned into a queue only by
  // the begin step.
  EXPECT_TRUE(branch().replay_queue.empty());
  EXPECT_TRUE(branch().required_pieces.contains(page_digest(11)));
}

TEST_F(RebaseBranchTest, StageRefusals) {
  const auto state = conflict_over_three();
  stage_pieces(state);
  // The identifier is derived from the inputs. Changing one of them without deriving it again
  // makes the state contradict itself.
  auto tampered = state;
  tampered.remote_epoch += 1;
  // The phase is not among the inputs of the identifier, so this state passes the identifier check
  // and is refused later, for its phase.
  auto replaying = state;
  replaying.phase = values::RebasePhase::Replaying;
  // Consistent in itself and tied to the same frozen job, but with another nonce and so another
  // identifier. It serves both as the state already staged and as an argument that does not match
  // the open inbox.
  const auto other = make_state(values::RebaseKind::Conflict, state.sync_identifier, {}, "nonce-2");
  // A resync names no sync job, so the frozen-job check lets it through and the missing inbox is
  // what stops it.
  const auto resync = make_state(values::RebaseKind::Resync, std::nullopt);
  struct Case {
    std::string label;
    std::function<void(LocalBranch&)> arrange;
    RebaseState argument;
    ErrorKind kind;
    std::string message;
  };
  // The cases also fix which check speaks first. Dropping a pin or a verified mark is reported as
  // incomplete staging, an integrity error, while a moved base or a lost job is a contract
  // violation. The clock case sits at the largest 64-bit value, which cannot be advanced.
  const std::vector<Case> cases = {
      {"closed", [](LocalBranch& b) { b.closed = true; }, state, ErrorKind::StorageUnavailable,
       "local branch is closed"},
      {"identifier", [](LocalBranch&) {}, tampered, ErrorKind::ContractViolation,
       "invalid wire record: rebase identifier disagrees with its immutable inputs"},
      {"staged", [&](LocalBranch& b) { b.rebase_state = other; }, state,
       ErrorKind::ContractViolation, "another rebase inbox is already staged"},
      {"inbox", [](LocalBranch&) {}, other, ErrorKind::ContractViolation,
       "rebase pieces belong to another inbox"},
      {"phase", [](LocalBranch&) {}, replaying, ErrorKind::ContractViolation,
       "rebase inbox disagrees with the frozen sync job"},
      {"previous base", [](LocalBranch& b) { b.base_revision = digest_of("moved"); }, state,
       ErrorKind::ContractViolation, "rebase inbox disagrees with the frozen sync job"},
      {"frozen", [](LocalBranch& b) { b.frozen_prefix.reset(); }, state,
       ErrorKind::ContractViolation, "rebase inbox disagrees with the frozen sync job"},
      {"pins", [](LocalBranch& b) { b.rebase_pins.erase(page_digest(11)); }, state,
       ErrorKind::Integrity, "rebase inbox staging is incomplete"},
      {"verified", [](LocalBranch& b) { b.verified_pieces.erase(page_digest(10)); }, state,
       ErrorKind::Integrity, "rebase inbox staging is incomplete"},
      {"no inbox", [](LocalBranch& b) { b.rebase_inbox.reset(); }, resync, ErrorKind::Integrity,
       "rebase inbox staging is incomplete"},
      {"clock", [](LocalBranch& b) { b.next_operation = kMaxU64; }, state,
       ErrorKind::InternalFailure, "branch operation clock overflowed"},
  };
  const LocalBranch& b = branch();
  // These copies restore the branch after each case. They are taken once, after the pieces were
  // staged, so each case starts from a branch that is ready to stage.
  const auto frozen = b.frozen_prefix;
  const auto pins = b.rebase_pins;
  const auto verified = b.verified_pieces;
  const auto inbox = b.rebase_inbox;
  const std::uint64_t op = b.next_operation;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto requests = commit_requests();
    c.arrange(branch());
    EXPECT_THAT(branch_stage_rebase(branch(), c.argument), FailsWith(c.kind, c.message));
    EXPECT_EQ(commit_requests(), requests);
    branch().closed = false;
    branch().rebase_state.reset();
    // Resetting is the correct restore here because this branch never had a base; the previous
    // base inside the state is empty too.
    branch().base_revision.reset();
    branch().frozen_prefix = frozen;
    branch().rebase_pins = pins;
    branch().verified_pieces = verified;
    branch().rebase_inbox = inbox;
    branch().next_operation = op;
  }
}

// ---------------------------------------------------------------------------
// The transition.

TEST_F(RebaseBranchTest, BeginTurnsTheOutboxIntoTheReplayQueue) {
  // Puts a capture file in the store before the branch is opened again, so the branch picks up its
  // name. The begin group must then erase that file, and the list of capture names must end up
  // empty.
  raw_commit("test-vfs", {put("vfs/main-wal", base::Bytes{1})});
  open_branch();
  // Transaction a is declared as already in the remote revision with the same recipe, so it should
  // leave the outbox without being replayed.
  const auto state = conflict_over_three({remote_recipe("a")});
  stage(state);
  // Begin empties the outbox, so the copy is the only source for the sequences that the expected
  // group needs below.
  const auto outbox = branch().outbox;
  const std::uint64_t op = branch().next_operation;
  const std::uint64_t next_commit = branch().next_commit;
  QV_ASSERT_OK_AND_ASSIGN(auto outcome, branch_begin_rebase(branch(), state));
  EXPECT_EQ(outcome.queued, (std::vector{txid("b"), txid("c")}));
  EXPECT_EQ(outcome.already_remote, (std::vector{txid("a")}));
  EXPECT_EQ(branch().base_revision, remote_revision_);
  EXPECT_EQ(branch().base_piece_digests, remote_digests_);
  EXPECT_EQ(branch().manifest.digests(), remote_digests_);
  EXPECT_TRUE(branch().outbox.empty());
  EXPECT_EQ(branch().frozen_prefix, nullptr);
  EXPECT_TRUE(branch().capture_names.empty());
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(branch().rebase_state);
  EXPECT_EQ(branch().rebase_state->phase, values::RebasePhase::Replaying);
  // Begin uses the current operation number in its identifier but does not advance it, and
  // accordingly the group below has no clock record.
  EXPECT_EQ(branch().next_operation, op);

  auto replaying = state;
  replaying.phase = values::RebasePhase::Replaying;
  // One group carries the whole change, so a reopened branch sees either the staged rebase or the
  // begun one. All three outbox records go, including a, while only b and c get queue entries,
  // under their old sequences. The ancestry restarts at the remote revision with nothing behind
  // it, and the floor stores the next commit number.
  raw_commit("rebase-begin:" + state.identifier.str() + ":" + std::to_string(op),
             {put("branch/base", branch_base_encode(remote_revision_, remote_digests_)),
              put("branch/base-ancestry.json", base_ancestry_encode(BaseAncestry{remote_revision_, {}})),
              put("branch/outbox-floor.json", *outbox_floor_encode(OutboxFloor{remote_revision_, next_commit})),
              erase_op(record_name(kOutboxPrefix, outbox[0].sequence(), "a")),
              erase_op(record_name(kOutboxPrefix, outbox[1].sequence(), "b")),
              erase_op(record_name(kOutboxPrefix, outbox[2].sequence(), "c")),
              erase_op("branch/sync/frozen.json"), erase_op("branch/sync/attempts.json"), erase_op("vfs/main-wal"),
              put(queue_entry(outbox[1].sequence(), "b"), queue_bytes("b")),
              put(queue_entry(outbox[2].sequence(), "c"), queue_bytes("c")),
              put("branch/rebase/state.json", *encode_rebase_state(replaying))},
             false);

  // The state is now replaying and no longer staged, so a second begin is refused and cannot queue
  // the transactions twice.
  EXPECT_THAT(
      branch_begin_rebase(branch(), state),
      FailsWith(ErrorKind::ContractViolation, "rebase transition requires its staged inbox"));
}

// A failed allocation while a rebase's staging is prepared (its state record, the
// clock) ends that call alone with out of memory: nothing is staged. Every
// allocation is failed in turn until one lands in the group write or after it,
// which is left to the owner's panic path; the staging then goes through.
TEST_F(RebaseBranchTest, FailedAllocationBeforeTheStageWriteStagesNothing) {
  if (!::quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "allocation faults need the test allocator";
  const auto state = conflict_over_three({remote_recipe("a")});
  stage_pieces(state);
  const std::uint64_t op = branch().next_operation;
  std::uint64_t refused = 0;
  // The loop has no bound of its own. Pass n fails the nth allocation, and the first pass that
  // does not end in a clean refusal leaves through the break.
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    base::Result<bool> result = false;
    bool escaped = false;
    bool fired = false;
    {
      ::quorvel::testing::FailingAllocation failing(nth);
      try {
        result = branch_stage_rebase(branch(), state);
      } catch (const std::bad_alloc&) {
        escaped = true;
      }
      // Disarming first lets the checks below allocate freely, and the answer whether the fault
      // was reached is read before the guard goes away.
      failing.disarm();
      fired = failing.fired();
    }
    // A pass counts as a clean refusal only if the fault was reached, no exception came out and
    // the error is the out-of-memory one. An escaped exception or another error falls through to
    // the break.
    if (fired && !escaped && !result && result.error().message == base::kOutOfMemoryMessage) {
      EXPECT_EQ(result.error().kind, ErrorKind::InternalFailure);
      EXPECT_FALSE(branch().rebase_state.has_value());
      EXPECT_EQ(branch().next_operation, op);
      ++refused;
      continue;
    }
    // If the fault was never reached, n exceeds the number of allocations in the call, and the
    // staging must simply have succeeded.
    if (!fired) {
      EXPECT_THAT(result, ::testing::Optional(true));
    }
    break;
  }
  // Guards against a loop that proves nothing: at least one allocation must have failed during the
  // preparation.
  EXPECT_GT(refused, 0u);
  open_branch();
  // The last pass may have failed during the write, so the reopened store decides. The state is
  // staged again only if it did not get there.
  if (!branch().rebase_state) stage(state);
  ASSERT_TRUE(branch().rebase_state.has_value());
  EXPECT_EQ(branch().rebase_state->phase, values::RebasePhase::Staged);
  EXPECT_THAT(branch_begin_rebase(branch(), state), IsOk());
}

// A failed allocation while the rebase begin is prepared (the base manifest, the
// replay queue's records, the group write's operations) ends that call alone with
// the runtime's out-of-memory error: the branch is still staged as before. Every
// allocation is failed in turn until one lands in the group write or after it,
// which is left to the owner's panic path; the begin then goes through.
TEST_F(RebaseBranchTest, FailedAllocationBeforeTheBeginWriteLeavesTheStagedRebase) {
  if (!::quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "allocation faults need the test allocator";
  const auto state = conflict_over_three({remote_recipe("a")});
  stage(state);
  // Begin replaces the outbox, the base, the frozen job and the phase. Each failed pass compares
  // them with their values from before the call, so a partly applied begin would be noticed.
  const auto outbox = branch().outbox;
  const std::uint64_t op = branch().next_operation;
  std::uint64_t refused = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    base::Result<RebaseBeginOutcome> result = RebaseBeginOutcome{};
    bool escaped = false;
    bool fired = false;
    {
      ::quorvel::testing::FailingAllocation failing(nth);
      try {
        result = branch_begin_rebase(branch(), state);
      } catch (const std::bad_alloc&) {
        escaped = true;
      }
      failing.disarm();
      fired = failing.fired();
    }
    if (fired && !escaped && !result && result.error().message == base::kOutOfMemoryMessage) {
      EXPECT_EQ(result.error().kind, ErrorKind::InternalFailure);
      EXPECT_EQ(branch().outbox, outbox);
      EXPECT_EQ(branch().base_revision, std::nullopt);
      EXPECT_NE(branch().frozen_prefix, nullptr);
      ASSERT_TRUE(branch().rebase_state);
      EXPECT_EQ(branch().rebase_state->phase, values::RebasePhase::Staged);
      EXPECT_EQ(branch().next_operation, op);
      ++refused;
      continue;
    }
    if (!fired) {
      EXPECT_THAT(result, IsOk());
    }
    break;
  }
  EXPECT_GT(refused, 0u);
  // Whatever the last failure left, the reopened branch begins the rebase (or has
  // begun it already).
  open_branch();
  // Begin is refused once the rebase is replaying, so it is called only if the store still shows
  // the staged phase. Both paths must lead to the same queue and manifest.
  if (branch().rebase_state && branch().rebase_state->phase == values::RebasePhase::Staged) {
    EXPECT_THAT(branch_begin_rebase(branch(), state), IsOk());
  }
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(branch().manifest.digests(), remote_digests_);
}

TEST_F(RebaseBranchTest, ABegunRebaseResumesAtTheHeadOfItsQueue) {
  const auto state = conflict_over_three();
  begin(state);
  // The sequences are saved now because completed entries leave the queue, and the expected groups
  // below need them.
  const auto sequence_b = branch().replay_queue[1].sequence;
  const auto sequence_c = branch().replay_queue[2].sequence;
  open_branch();
  ASSERT_TRUE(branch().rebase_state);
  EXPECT_EQ(branch().rebase_state->phase, values::RebasePhase::Replaying);
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"a", "b", "c"}));

  // The head replays and writes its commit again.
  ASSERT_THAT(commit("a", pages_of({{0, 20}}), 2), IsOk());
  // True says that the replay of the head produced a commit. The branch checks this against what
  // really happened, as the completion refusals show.
  QV_ASSERT_OK_AND_ASSIGN(auto done, branch_complete_replay(branch(), true));
  EXPECT_EQ(done, txid("a"));
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"b", "c"}));

  // Reopening between two completions shows that the removal of a is stored, so a restart would
  // not replay it again.
  open_branch();
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"b", "c"}));
  // The head's statements found their effect already present: no commit.
  QV_ASSERT_OK_AND_ASSIGN(done, branch_complete_replay(branch(), false));
  EXPECT_EQ(done, txid("b"));
  // The identifier hashes the rebase, the sequence and the transaction id, and the group only
  // erases the queue entry. The state stays because c is still waiting.
  raw_commit("replay-done:" +
                 sha_hex(with_zeros({state.identifier.str(), std::to_string(sequence_b), "b"})),
             {erase_op(queue_entry(sequence_b, "b"))}, false);
  QV_ASSERT_OK_AND_ASSIGN(done, branch_complete_replay(branch(), false));
  EXPECT_EQ(done, txid("c"));
  EXPECT_EQ(branch().rebase_state, std::nullopt);
  // The last completion erases the state in the same group as the final queue entry, so the store
  // never holds a replaying rebase with nothing left to replay.
  raw_commit("replay-done:" +
                 sha_hex(with_zeros({state.identifier.str(), std::to_string(sequence_c), "c"})),
             {erase_op(queue_entry(sequence_c, "c")), erase_op("branch/rebase/state.json")}, false);

  open_branch();
  EXPECT_EQ(branch().rebase_state, std::nullopt);
  EXPECT_TRUE(branch().replay_queue.empty());
  // Only a was committed again. The transactions b and c were satisfied without a commit and
  // therefore left no outbox entry.
  ASSERT_EQ(branch().outbox.size(), 1u);
  EXPECT_EQ(branch().outbox[0].transaction_id(), txid("a"));
}

TEST_F(RebaseBranchTest, BeginWithEverythingRemoteRemovesTheState) {
  ASSERT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
  // A resync has no frozen job, and its only local transaction is already remote, so there will be
  // nothing to replay.
  const auto state = make_state(values::RebaseKind::Resync, std::nullopt, {remote_recipe("a")});
  const auto outbox = branch().outbox;
  stage(state);
  const std::uint64_t op = branch().next_operation;
  const std::uint64_t next_commit = branch().next_commit;
  QV_ASSERT_OK_AND_ASSIGN(auto outcome, branch_begin_rebase(branch(), state));
  EXPECT_TRUE(outcome.queued.empty());
  EXPECT_EQ(outcome.already_remote, (std::vector{txid("a")}));
  EXPECT_EQ(branch().rebase_state, std::nullopt);
  // The group erases the frozen job and attempts records although nothing was frozen here. With an
  // empty queue it erases the state instead of rewriting it as replaying, so the rebase ends in
  // this one step.
  raw_commit("rebase-begin:" + state.identifier.str() + ":" + std::to_string(op),
             {put("branch/base", branch_base_encode(remote_revision_, remote_digests_)),
              put("branch/base-ancestry.json", base_ancestry_encode(BaseAncestry{remote_revision_, {}})),
              put("branch/outbox-floor.json", *outbox_floor_encode(OutboxFloor{remote_revision_, next_commit})),
              erase_op(record_name(kOutboxPrefix, outbox[0].sequence(), "a")),
              erase_op("branch/sync/frozen.json"), erase_op("branch/sync/attempts.json"),
              erase_op("branch/rebase/state.json")},
             false);
  open_branch();
  EXPECT_EQ(branch().rebase_state, std::nullopt);
  EXPECT_EQ(branch().base_revision, remote_revision_);
}

TEST_F(RebaseBranchTest, BeginRefusals) {
  // The remote holds b under the same id with different SQL. Each case but the tampered one passes
  // this state, so the collision shows up only when the earlier checks have passed.
  const auto state = conflict_over_three({remote_recipe("b", "DELETE FROM t")});
  stage(state);
  auto tampered = state;
  tampered.remote_epoch += 1;
  struct Case {
    std::string label;
    std::function<void(LocalBranch&)> arrange;
    RebaseState argument;
    ErrorKind kind;
    std::string message;
  };
  // The prepared case borrows the last outbox entry as a pending transaction. The collision case
  // changes nothing, since the conflict is already in the state.
  const std::vector<Case> cases = {
      {"closed", [](LocalBranch& b) { b.closed = true; }, state, ErrorKind::StorageUnavailable,
       "local branch is closed"},
      {"identifier", [](LocalBranch&) {}, tampered, ErrorKind::ContractViolation,
       "invalid wire record: rebase identifier disagrees with its immutable inputs"},
      {"prepared", [](LocalBranch& b) { b.prepared = b.outbox.back(); }, state,
       ErrorKind::ContractViolation, "a prepared transaction blocks rebase"},
      {"none", [](LocalBranch& b) { b.rebase_state.reset(); }, state, ErrorKind::ContractViolation,
       "rebase transition requires its staged inbox"},
      {"other",
       [&](LocalBranch& b) {
         b.rebase_state = make_state(values::RebaseKind::Resync, std::nullopt, {}, "nonce-9");
       },
       state, ErrorKind::ContractViolation, "rebase transition requires its staged inbox"},
      {"frozen", [](LocalBranch& b) { b.frozen_prefix.reset(); }, state,
       ErrorKind::ContractViolation, "rebase transition lost its frozen sync job"},
      {"collision", [](LocalBranch&) {}, state, ErrorKind::IdentityCollision,
       "identity collision: b"},
  };
  const auto frozen = branch().frozen_prefix;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto requests = commit_requests();
    c.arrange(branch());
    EXPECT_THAT(branch_begin_rebase(branch(), c.argument), FailsWith(c.kind, c.message));
    EXPECT_EQ(commit_requests(), requests);
    // A refused begin must leave all three local transactions in the outbox, the only place they
    // are held at this point.
    EXPECT_EQ(branch().outbox.size(), 3u);
    branch().closed = false;
    branch().prepared.reset();
    // Some cases remove or replace the staged state, so the original is put back each time;
    // without it the next case would fail for the wrong reason.
    branch().rebase_state = state;
    branch().frozen_prefix = frozen;
  }
}

TEST(CollectRemoteRecipes, RefusesARepeatedRemoteTransaction) {
  // The two entries are identical, digest included, and are still refused: the rule is one entry
  // per transaction id, not merely that repeats agree.
  const RemoteRecipe entry = remote_recipe("a");
  const std::vector<RemoteRecipe> repeated = {entry, entry};
  EXPECT_THAT(collect_remote_recipes({}, repeated),
              FailsWith(ErrorKind::Integrity, "remote recipes repeat a transaction ID"));
}

// ---------------------------------------------------------------------------
// Completion and quarantine.

TEST_F(RebaseBranchTest, CompletionRefusals) {
  EXPECT_THAT(
      branch_complete_replay(branch(), false),
      FailsWith(ErrorKind::ContractViolation, "no replay transaction is awaiting completion"));
  const auto state = conflict_over_three();
  stage(state);
  EXPECT_THAT(
      branch_complete_replay(branch(), false),
      FailsWith(ErrorKind::ContractViolation, "no replay transaction is awaiting completion"));
  ASSERT_THAT(branch_begin_rebase(branch(), state), IsOk());
  // The flag has to agree with the branch. Claiming a commit before the head has written one is
  // refused, and so is denying it after the commit below.
  EXPECT_THAT(
      branch_complete_replay(branch(), true),
      FailsWith(ErrorKind::ContractViolation, "replay did not produce its expected commit"));
  ASSERT_THAT(commit("a", pages_of({{0, 20}}), 2), IsOk());
  EXPECT_THAT(
      branch_complete_replay(branch(), false),
      FailsWith(ErrorKind::ContractViolation, "satisfied replay unexpectedly produced a commit"));
  // Neither the refusals nor the commit itself takes a off the queue; that needs an accepted
  // completion.
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RebaseBranchTest, QuarantineKeepsTheRecordAndATombstone) {
  const auto state = conflict_over_three();
  begin(state);
  // Room for one record makes the second quarantine push out the first, so the limit is exercised
  // without a long queue.
  branch().quarantine_limit = 1;
  // Each quarantine removes the head, so the copy keeps the recipes and sequences of all three
  // entries for the checks below.
  const auto entries = branch().replay_queue;
  const std::uint64_t first_sequence = branch().next_quarantine_sequence;

  QV_ASSERT_OK_AND_ASSIGN(auto record,
                          branch_quarantine_replay(branch(), {19, "SQLITE_CONSTRAINT", "boom"}));
  EXPECT_EQ(record.sequence, first_sequence);
  EXPECT_EQ(record.recipe, entries[0].recipe);
  EXPECT_EQ(record.error_code, 19);
  // The tombstone ties the transaction to its quarantine sequence and to the base it failed on,
  // here the remote revision that begin installed.
  const QuarantineTombstone tombstone_a{first_sequence, txid("a"), remote_revision_};
  EXPECT_EQ(branch().tombstones.at(txid("a")), tombstone_a);
  EXPECT_EQ(branch().quarantine_records, (std::vector{record}));
  EXPECT_EQ(branch().next_quarantine_sequence, first_sequence + 1);
  // The identifier hashes the rebase and the queue sequence, without the transaction id that a
  // completion adds. The tombstone's file name is the id in hex, so a, byte 0x61, gives 61.json.
  // The queue entry leaves in the same group that writes the record, so the transaction is in one
  // place or the other.
  raw_commit(
      "replay-quarantine:" +
          sha_hex(with_zeros({state.identifier.str(), std::to_string(entries[0].sequence)})),
      {put("branch/quarantine-tombstone/61.json", *quarantine_tombstone_encode(tombstone_a)),
       erase_op(queue_entry(entries[0].sequence, "a")),
       put(record_name(kQuarantinePrefix, first_sequence, "a"), *encode_quarantine_record(record)),
       put("branch/quarantine-unnamed.json", unnamed_quarantines_encode({txid("a").str()}))},
      false);
  EXPECT_EQ(branch().unnamed_quarantines, (std::vector{txid("a").str()}));

  // Beyond the limit the oldest record leaves in the same group.
  QV_ASSERT_OK_AND_ASSIGN(auto second, branch_quarantine_replay(branch(), {std::nullopt, "E", ""}));
  EXPECT_EQ(branch().quarantine_records, (std::vector{second}));
  const QuarantineTombstone tombstone_b{first_sequence + 1, txid("b"), remote_revision_};
  // The record of a is erased, but its tombstone stays and its id remains in the unnamed list
  // beside b. The limit applies to the records alone.
  raw_commit("replay-quarantine:" +
                 sha_hex(with_zeros({state.identifier.str(), std::to_string(entries[1].sequence)})),
             {put("branch/quarantine-tombstone/62.json", *quarantine_tombstone_encode(tombstone_b)),
              erase_op(queue_entry(entries[1].sequence, "b")),
              put(record_name(kQuarantinePrefix, first_sequence + 1, "b"),
                  *encode_quarantine_record(second)),
              erase_op(record_name(kQuarantinePrefix, first_sequence, "a")),
              put("branch/quarantine-unnamed.json", unnamed_quarantines_encode({txid("a").str(), txid("b").str()}))},
             false);

  // With limit 0 the last head stores no record and removes the others and the state.
  branch().quarantine_limit = 0;
  QV_ASSERT_OK_AND_ASSIGN(auto third, branch_quarantine_replay(branch(), {1, "E", "x"}));
  EXPECT_TRUE(branch().quarantine_records.empty());
  EXPECT_EQ(branch().rebase_state, std::nullopt);
  // A sequence number is used up even though no record is stored under it, so c gets the third
  // number.
  const QuarantineTombstone tombstone_c{first_sequence + 2, txid("c"), remote_revision_};
  // Compared with the groups before, the put of a record is absent, the record of b is erased, and
  // the state goes because the queue is now empty.
  raw_commit("replay-quarantine:" +
                 sha_hex(with_zeros({state.identifier.str(), std::to_string(entries[2].sequence)})),
             {put("branch/quarantine-tombstone/63.json", *quarantine_tombstone_encode(tombstone_c)),
              erase_op(queue_entry(entries[2].sequence, "c")),
              erase_op(record_name(kQuarantinePrefix, first_sequence + 1, "b")),
              erase_op("branch/rebase/state.json"),
              put("branch/quarantine-unnamed.json",
                  unnamed_quarantines_encode({txid("a").str(), txid("b").str(), txid("c").str()}))},
             false);
  (void)third;

  open_branch();
  EXPECT_EQ(branch().rebase_state, std::nullopt);
  EXPECT_TRUE(branch().quarantine_records.empty());
  // The tombstones outlive the records, and after a reload the next sequence is still three past
  // the first. Numbers already used are thus not handed out again although no record remains.
  EXPECT_EQ(branch().tombstones.size(), 3u);
  EXPECT_EQ(branch().next_quarantine_sequence, first_sequence + 3);
  // Every quarantined transaction is still to be named, records kept or not.
  EXPECT_EQ(branch().unnamed_quarantines, (std::vector{txid("a").str(), txid("b").str(), txid("c").str()}));
}

TEST_F(RebaseBranchTest, QuarantineRefusals) {
  EXPECT_THAT(branch_quarantine_replay(branch(), {std::nullopt, "E", ""}),
              FailsWith(ErrorKind::ContractViolation, "no replay transaction can be quarantined"));
  const auto state = conflict_over_three();
  begin(state);
  struct Case {
    std::string label;
    std::function<void(LocalBranch&)> arrange;
    ReplayFailure failure;
    ErrorKind kind;
    std::string message;
  };
  // Between them the cases cover a closed branch, a head that already has a tombstone, an empty
  // error name, and a sequence at the largest 64-bit value, which has no successor.
  const std::vector<Case> cases = {
      {"closed",
       [](LocalBranch& b) { b.closed = true; },
       {std::nullopt, "E", ""},
       ErrorKind::StorageUnavailable,
       "local branch is closed"},
      {"tombstone",
       [&](LocalBranch& b) {
         b.tombstones.emplace(txid("a"), QuarantineTombstone{0, txid("a"), remote_revision_});
       },
       {std::nullopt, "E", ""},
       ErrorKind::IdentityCollision,
       "identity collision: a"},
      {"name",
       [](LocalBranch&) {},
       {std::nullopt, "", ""},
       ErrorKind::ContractViolation,
       "invalid wire record: quarantine error name must be non-empty"},
      {"sequence",
       [](LocalBranch& b) { b.next_quarantine_sequence = kMaxU64; },
       {std::nullopt, "E", ""},
       ErrorKind::InternalFailure,
       "quarantine sequence overflowed"},
  };
  const std::uint64_t sequence = branch().next_quarantine_sequence;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto requests = commit_requests();
    c.arrange(branch());
    EXPECT_THAT(branch_quarantine_replay(branch(), c.failure), FailsWith(c.kind, c.message));
    EXPECT_EQ(commit_requests(), requests);
    // The head must stay queued after a refusal, otherwise its transaction would be lost with
    // neither a record nor a tombstone.
    EXPECT_EQ(queue_ids(), (std::vector<std::string>{"a", "b", "c"}));
    branch().closed = false;
    // Clearing everything is enough because no quarantine has succeeded in this test, so the only
    // tombstone is the one a case planted.
    branch().tombstones.clear();
    branch().next_quarantine_sequence = sequence;
  }
}

}  // namespace
}  // namespace quorvel::branch::test
