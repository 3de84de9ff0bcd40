// The piece store and piece cache: installs within the budget, least-recently-used
// eviction by (tick, digest), the required set that is never evicted, admission of new
// pieces, verified immutable reads and the auxiliary cleanup.
#include "branch/piece_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_branch_fixture.h"

namespace quorvel::branch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using storage::LocalOperation;
using test::BranchFixture;
using test::clock_op;
using test::name;
using test::page;
using test::page_digest;
using test::text;
using ::testing::ElementsAre;

using Pages = std::map<std::uint64_t, base::Bytes>;

// Checks how branch pieces get installed, ranked, evicted, admitted, read and reloaded, with the
// fixture's branch as the shared state. Tests compare three things: the in-memory sets and ticks,
// the bytes in the store, and the count of commit requests, which shows that a refused or needless
// call wrote nothing. To check what a call wrote, a test sends the expected group again through
// raw_commit under the id the branch used, with expect_applied false. Such a group must name its
// operations in the order the branch wrote them, and the clock in it carries next_commit and
// next_operation. Several tests edit the branch fields directly to reach states that installs
// alone would not give.
LocalOperation piece_put(std::uint8_t seed) {
  return LocalOperation::put(name("branch/pieces/" + page_digest(seed).str()), page(seed));
}
LocalOperation piece_delete(std::uint8_t seed) {
  return LocalOperation::erase(name("branch/pieces/" + page_digest(seed).str()));
}

class PieceStoreTest : public BranchFixture {
 protected:
  // A branch whose base holds pages of seeds 1..8 at indices 0..7, with the given
  // budget in pages.
  void start(std::uint64_t budget_pages) {
    // The budget is in bytes while the tests think in pages: start(3) gives 3 * 65536 = 196608.
    create(budget_pages * kPieceSize);
    // The base only names these pages; none is resident until a test installs it. Index 8 is the
    // first one outside the base.
    set_base({1, 2, 3, 4, 5, 6, 7, 8});
  }
  // Installs the pages of the given base indices (seed = index + 1).
  base::Result<std::vector<std::uint64_t>> install(std::vector<std::uint64_t> indices, bool evict) {
    // The map sorts by index, so pages are offered in ascending index order however the caller
    // lists them. Index 2 becomes page(3), which matches the digest the base holds there.
    Pages pages;
    for (auto index : indices) pages.emplace(index, page(static_cast<std::uint8_t>(index + 1)));
    return branch_install_cache_pieces(branch(), pages, evict);
  }
  // Returns a set so that it compares directly with resident_pieces, verified_pieces and
  // required_pieces; the order of the seeds and repeated seeds do not matter.
  std::set<values::Digest> digests(std::initializer_list<std::uint8_t> seeds) {
    std::set<values::Digest> out;
    for (auto seed : seeds) out.insert(page_digest(seed));
    return out;
  }
};

TEST_F(PieceStoreTest, InstallWritesOneGroupOfPiecesInDigestOrder) {
  start(4);
  QV_ASSERT_OK_AND_ASSIGN(auto result, install({0, 1, 2}, /*evict=*/false));
  // The result holds base indices, not seeds: indices 0, 1, 2 stand for seeds 1, 2, 3.
  EXPECT_THAT(result, ElementsAre(0, 1, 2));
  EXPECT_EQ(branch().resident_pieces, digests({1, 2, 3}));
  EXPECT_EQ(branch().verified_pieces, digests({1, 2, 3}));
  // Three pieces went out as one group, so a single operation number was used.
  EXPECT_EQ(branch().next_operation, 1u);

  // Puts in digest order, then the clock, under "branch-op-0".
  std::vector<std::uint8_t> by_digest{1, 2, 3};
  // Seeds are not digests, so the expected order has to be computed by sorting rather than written
  // down as 1, 2, 3.
  std::sort(by_digest.begin(), by_digest.end(),
            [](auto a, auto b) { return page_digest(a) < page_digest(b); });
  std::vector<LocalOperation> group;
  // Ticks are handed out in the same digest order as the puts, starting from 0, so pieces of one
  // install still have distinct ages.
  std::uint64_t tick = 0;
  for (auto seed : by_digest) {
    group.push_back(piece_put(seed));
    EXPECT_EQ(branch().use_ticks.at(page_digest(seed)), tick++);
  }
  // The first number stays 0 because a cache install makes no local commit; the second is the
  // operation number after "branch-op-0".
  group.push_back(clock_op(0, 1));
  raw_commit("branch-op-0", group, /*expect_applied=*/false);
  EXPECT_EQ(*raw_read("branch/pieces/" + page_digest(2).str()), page(2));
}

TEST_F(PieceStoreTest, InstallingResidentPagesWritesNothing) {
  start(4);
  ASSERT_THAT(install({0}, false), IsOk());
  const auto before = commit_requests();
  // Eviction is allowed here to show that it changes nothing when the page is already resident.
  // The index is still reported, since the page is available to the caller.
  QV_ASSERT_OK_AND_ASSIGN(auto result, install({0}, true));
  EXPECT_THAT(result, ElementsAre(0));
  EXPECT_EQ(commit_requests(), before);
  EXPECT_EQ(branch().next_operation, 1u);
}

TEST_F(PieceStoreTest, RepeatedBasePagesShareOnePiece) {
  create(4 * kPieceSize);
  set_base({1, 1, 2});
  // Indices 0 and 1 carry the same page, so they share a digest. The result reports each of the
  // three indices, while the store needs just two pieces.
  Pages pages{{0, page(1)}, {1, page(1)}, {2, page(2)}};
  QV_ASSERT_OK_AND_ASSIGN(auto result, branch_install_cache_pieces(branch(), pages, false));
  EXPECT_THAT(result, ElementsAre(0, 1, 2));
  EXPECT_EQ(branch().resident_pieces, digests({1, 2}));
}

TEST_F(PieceStoreTest, InstallChecksEveryPageBeforeWriting) {
  start(4);
  // Each case starts with a valid page 0 and adds one bad page. An install that wrote while still
  // checking would leave seed 1 resident, which the checks after the loop would catch.
  struct Case {
    std::string label;
    Pages pages;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"index beyond the base",
       {{0, page(1)}, {8, page(9)}},
       ErrorKind::ContractViolation,
       "base piece index is outside the pinned revision"},
      {"short page",
       {{0, page(1)}, {1, base::Bytes(kPieceSize - 1, 2)}},
       ErrorKind::Integrity,
       "faulted piece has the wrong size"},
      {"other bytes",
       {{0, page(1)}, {1, page(3)}},
       ErrorKind::Integrity,
       "faulted piece digest disagrees with the base manifest"},
  };
  // Taken once before the loop, so the comparison afterwards covers the refusals of the three
  // cases together.
  const auto before = commit_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(branch_install_cache_pieces(branch(), c.pages, true), FailsWith(c.kind, c.message));
  }
  EXPECT_EQ(commit_requests(), before);
  EXPECT_TRUE(branch().resident_pieces.empty());
  branch_close(branch());
  // Page 0 is valid and fits the budget, so the closed branch is the one reason left to refuse it.
  EXPECT_THAT(install({0}, true),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
}

TEST_F(PieceStoreTest, InstallWithoutEvictTakesOnlyWhatFits) {
  start(3);
  ASSERT_THAT(install({0}, false), IsOk());
  // One of three places is taken, so two remain. They go to the lowest indices, 3 and 4; pages 5
  // and 6 are left out of the result without an error.
  QV_ASSERT_OK_AND_ASSIGN(auto result, install({3, 4, 5, 6}, false));
  EXPECT_THAT(result, ElementsAre(3, 4));
  EXPECT_EQ(branch().resident_pieces, digests({1, 4, 5}));
}

TEST_F(PieceStoreTest, InstallWithEvictReplacesTheLeastRecentlyUsed) {
  start(2);
  // The two ticks follow digest order, so which seed is older is not known here. The read below
  // settles it by giving seed 1 the newest tick.
  ASSERT_THAT(install({0, 1}, false), IsOk());
  // Use page 0 (seed 1) after both were installed: seed 2 is now the oldest.
  ASSERT_THAT(branch_read_resident_piece(branch(), page_digest(1)), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(auto result, install({2}, true));
  EXPECT_THAT(result, ElementsAre(2));
  EXPECT_EQ(branch().resident_pieces, digests({1, 3}));
  // The tick has to go together with the piece, or a digest that is no longer resident would keep
  // an age.
  EXPECT_FALSE(branch().use_ticks.contains(page_digest(2)));
  // Delete, put and clock form one group, with the delete first. It is the branch's second
  // operation, hence id 1 and a clock that says 2.
  raw_commit("branch-op-1", {piece_delete(2), piece_put(3), clock_op(0, 2)},
             /*expect_applied=*/false);
  EXPECT_FALSE(raw_read("branch/pieces/" + page_digest(2).str()).has_value());
}

TEST_F(PieceStoreTest, InstallNeverEvictsAPageOfTheSameBatch) {
  start(2);
  ASSERT_THAT(install({0, 1}, false), IsOk());  // seeds 1 and 2 resident
  // Page 0 is resident and part of the batch; room for pages 2 and 3 would need
  // evicting it too. Only page 2 fits (evicting seed 2), and page 0 stays.
  QV_ASSERT_OK_AND_ASSIGN(auto result, install({0, 2, 3}, true));
  EXPECT_THAT(result, ElementsAre(0, 2));
  EXPECT_EQ(branch().resident_pieces, digests({1, 3}));
  // The caller may use each returned index at once, so none of them may point to a piece that the
  // same call evicted.
  for (auto index : result) {
    EXPECT_TRUE(branch().resident_pieces.contains(branch().base_piece_digests[index])) << index;
  }
}

TEST_F(PieceStoreTest, ResidentPageLaterInTheBatchIsNotEvictedForAnEarlierOne) {
  start(1);
  ASSERT_THAT(install({1}, false), IsOk());  // seed 2 resident, the budget is full
  const auto before = commit_requests();
  // Index 0 is looked at first, but the only resident piece belongs to index 1 of the same batch.
  // With a budget of one page there is no victim, so page 0 is skipped and index 1 is reported as
  // resident.
  QV_ASSERT_OK_AND_ASSIGN(auto result, install({0, 1}, true));
  EXPECT_THAT(result, ElementsAre(1));
  EXPECT_EQ(branch().resident_pieces, digests({2}));
  EXPECT_EQ(commit_requests(), before);
}

TEST_F(PieceStoreTest, EvictionOrdersByTickThenDigest) {
  start(8);
  ASSERT_THAT(install({0, 1, 2, 3}, false), IsOk());
  // The greatest digest gets the oldest tick; the rest share one tick.
  std::vector<values::Digest> all(branch().resident_pieces.begin(), branch().resident_pieces.end());
  // resident_pieces iterates in ascending digest order, so all[0] is the smallest digest and
  // all[3] the greatest. Giving all[3] a low tick makes tick order and digest order disagree.
  branch().use_ticks[all[3]] = 1;
  branch().use_ticks[all[0]] = 7;
  branch().use_ticks[all[1]] = 7;
  branch().use_ticks.erase(all[2]);  // no tick counts as 0
  // Four pieces against room for one means three victims. By tick they are all[2] at 0 and all[3]
  // at 1; then all[0] and all[1] tie at 7 and the smaller digest goes first, so all[1] survives.
  branch().local_budget = 1 * kPieceSize;
  QV_ASSERT_OK_AND_ASSIGN(auto victims, branch_select_eviction_victims(branch(), {}, {}));
  ASSERT_TRUE(victims.has_value());
  EXPECT_THAT(*victims, ElementsAre(all[2], all[3], all[0]));
}

TEST_F(PieceStoreTest, SelectionCountsOnlyIncomingPiecesNotResident) {
  start(3);
  ASSERT_THAT(install({0, 1}, false), IsOk());
  // Seed 1 is already resident and costs nothing more: 2 resident plus 1 new is 3, which just
  // fits.
  QV_ASSERT_OK_AND_ASSIGN(auto none, branch_select_eviction_victims(branch(), digests({1, 3}), {}));
  EXPECT_THAT(*none, ::testing::IsEmpty());
  // Neither seed is resident, so 2 + 2 = 4 pieces against room for 3 calls for one victim.
  QV_ASSERT_OK_AND_ASSIGN(auto one, branch_select_eviction_victims(branch(), digests({3, 4}), {}));
  EXPECT_EQ(one->size(), 1u);
  // The third argument protects both resident pieces, so no choice of victims makes room. That is
  // answered by an empty optional, which differs from the empty list meaning that nothing has to
  // go.
  QV_ASSERT_OK_AND_ASSIGN(
      auto absent, branch_select_eviction_victims(branch(), digests({3, 4}), digests({1, 2})));
  EXPECT_FALSE(absent.has_value());
}

TEST_F(PieceStoreTest, BudgetEqualToTheResidentSizeNeedsNoEviction) {
  start(3);
  ASSERT_THAT(install({0, 1, 2}, false), IsOk());
  const auto before = commit_requests();
  ASSERT_THAT(branch_evict_to_budget(branch()), IsOk());
  EXPECT_EQ(commit_requests(), before);

  // One byte less than three pieces leaves room for two whole ones, so the limit is exact and a
  // full piece must go.
  branch().local_budget = 3 * kPieceSize - 1;
  // The three pieces were installed in one call and have distinct ticks, so the minimum is unique.
  // at() also fails the test if a resident piece has no tick.
  const auto oldest =
      *std::min_element(branch().resident_pieces.begin(), branch().resident_pieces.end(),
                        [&](const auto& a, const auto& b) {
                          return branch().use_ticks.at(a) < branch().use_ticks.at(b);
                        });
  ASSERT_THAT(branch_evict_to_budget(branch()), IsOk());
  EXPECT_EQ(branch().resident_pieces.size(), 2u);
  EXPECT_FALSE(branch().resident_pieces.contains(oldest));
  EXPECT_EQ(branch().next_operation, 2u);
  raw_commit("branch-op-1",
             {LocalOperation::erase(name("branch/pieces/" + oldest.str())), clock_op(0, 2)},
             /*expect_applied=*/false);
}

TEST_F(PieceStoreTest, RequiredPiecesAreNeverEvicted) {
  start(4);
  ASSERT_THAT(install({0, 1, 2, 3}, false), IsOk());
  // Capture pins: index 0 equal to the manifest (not required), index 1 differing
  // (seed 3 held for page 1), index 9 beyond the manifest (seed 4).
  branch().capture_pins = CapturePins{page_digest(1), page_digest(3), std::nullopt};
  // The added entries up to index 8 are empty and pin nothing; index 9 lies past the eight pages
  // of the manifest.
  branch().capture_pins->resize(10);
  (*branch().capture_pins)[9] = page_digest(4);
  branch().rebase_pins = {page_digest(2)};
  // The pins were set directly, so the derived set has to be rebuilt before eviction can respect
  // them.
  branch_recompute_required_pieces(branch());
  // Seed 2 comes from the rebase pins, seed 3 from index 1, where the manifest has seed 2, and
  // seed 4 from index 9.
  EXPECT_EQ(branch().required_pieces, digests({2, 3, 4}));

  // Three required pieces cannot fit in two pages. The call then refuses as a whole: seed 1 could
  // go, yet all four pieces stay. With three pages, dropping seed 1 is enough.
  branch().local_budget = 2 * kPieceSize;
  EXPECT_THAT(branch_evict_to_budget(branch()),
              FailsWith(ErrorKind::BudgetRefused, "resident pieces cannot fit the local budget"));
  EXPECT_EQ(branch().resident_pieces.size(), 4u);
  branch().local_budget = 3 * kPieceSize;
  ASSERT_THAT(branch_evict_to_budget(branch()), IsOk());
  EXPECT_EQ(branch().resident_pieces, digests({2, 3, 4}));
}

TEST_F(PieceStoreTest, RebaseStatePinsItsRemotePieces) {
  start(4);
  branch().rebase_state = RebaseState{.identifier = test::digest_of("r"),
                                      .kind = values::RebaseKind::Resync,
                                      .phase = values::RebasePhase::Staged,
                                      .sync_identifier = std::nullopt,
                                      .previous_base = std::nullopt,
                                      .remote_revision = test::digest_of("remote"),
                                      .remote_epoch = 0,
                                      .attempt_nonce = test::txid("n"),
                                      .remote_piece_digests = {page_digest(7), page_digest(7)},
                                      .remote_recipes = {}};
  // The digest passed in is added to those of the rebase state, and the repeated seed 7 counts
  // once.
  EXPECT_EQ(branch_pinned_pieces(branch(), {page_digest(9)}), digests({7, 9}));
  branch_recompute_required_pieces(branch());
  // The extra digest 9 belonged to that one call and leaves no trace in the branch. Seed 7 is
  // required although it was never installed, so this set may name pieces that are not resident.
  EXPECT_EQ(branch().required_pieces, digests({7}));
}

TEST_F(PieceStoreTest, AdmissionChecksCollisionsBudgetAndRoom) {
  start(3);
  ASSERT_THAT(install({0, 1}, false), IsOk());
  // Equal stored bytes: admitted, nothing to write for it.
  PieceBytes same{{page_digest(1), page(1)}};
  QV_ASSERT_OK_AND_ASSIGN(auto victims, branch_admit_pieces(branch(), same, digests({1})));
  EXPECT_TRUE(victims.empty());
  EXPECT_TRUE(branch_incoming_digests(branch(), same).empty());

  // A resident piece whose stored bytes differ from the new ones.
  raw_commit("tamper",
             {LocalOperation::put(name("branch/pieces/" + page_digest(2).str()), page(9))});
  // Forgetting the verification makes admission hash the stored bytes again, so the mismatch shows
  // up as bytes that disagree with their name.
  branch().verified_pieces.erase(page_digest(2));
  EXPECT_THAT(branch_admit_pieces(branch(), {{page_digest(2), page(2)}}, {}),
              FailsWith(ErrorKind::Integrity,
                        "local piece bytes disagree with name: " + page_digest(2).str()));
  // With the hash check skipped, the comparison of stored and supplied bytes is what finds the
  // difference, hence the other message.
  branch().verified_pieces.insert(page_digest(2));  // as if the bytes had been hashed before
  EXPECT_THAT(branch_admit_pieces(branch(), {{page_digest(2), page(2)}}, {}),
              FailsWith(ErrorKind::Integrity,
                        "content-addressed piece collision: " + page_digest(2).str()));

  // The required set alone is 4 * 65536 = 262144 bytes against 3 * 65536 = 196608, so no eviction
  // could help.
  EXPECT_THAT(branch_admit_pieces(branch(), {{page_digest(5), page(5)}}, digests({1, 2, 3, 4})),
              FailsWith(ErrorKind::WriteCapacityExceeded,
                        "unpublished pieces require 262144 bytes, above budget 196608"));
  // Three required pieces would fit, but the two residents are both required and two more arrive.
  // That makes four pieces with no victim to choose.
  EXPECT_THAT(
      branch_admit_pieces(branch(), {{page_digest(5), page(5)}, {page_digest(6), page(6)}},
                          digests({1, 2, 5})),
      FailsWith(ErrorKind::WriteCapacityExceeded, "unpublished commit cannot fit in local budget"));
  // Now seed 2 is not required: 2 resident + 2 new - 1 evicted = 3, exactly the budget.
  QV_ASSERT_OK_AND_ASSIGN(
      auto evict_one,
      branch_admit_pieces(branch(), {{page_digest(5), page(5)}, {page_digest(6), page(6)}},
                          digests({1, 5, 6})));
  EXPECT_THAT(evict_one, ElementsAre(page_digest(2)));
}

TEST_F(PieceStoreTest, PiecePutsFollowTheIncomingDigests) {
  start(4);
  PieceBytes supplied{{page_digest(1), page(1)}, {page_digest(2), page(2)}};
  // The digest set decides what is written; the bytes supplied for seed 1 are ignored because it
  // is not incoming.
  QV_ASSERT_OK_AND_ASSIGN(auto puts, collect_commit_piece_puts(digests({2}), supplied));
  EXPECT_THAT(puts, ElementsAre(piece_put(2)));
  EXPECT_THAT(collect_prepare_piece_puts(digests({3}), supplied),
              FailsWith(ErrorKind::InternalFailure,
                        "new piece bytes were not supplied: " + page_digest(3).str()));
}

TEST_F(PieceStoreTest, ImmutableReadVerifiesAndForgetsVanishedPieces) {
  start(4);
  ASSERT_THAT(install({0}, false), IsOk());
  // An immutable read must not change the ages, unlike branch_read_resident_piece, which an
  // earlier test uses to make a piece newer.
  const auto ticks = branch().use_ticks;
  QV_ASSERT_OK_AND_ASSIGN(auto bytes, branch_read_immutable_piece(branch(), page_digest(1)));
  EXPECT_EQ(bytes, page(1));
  EXPECT_EQ(branch().use_ticks, ticks);

  const std::string missing = "immutable local piece is missing: " + page_digest(2).str();
  EXPECT_THAT(branch_read_immutable_piece(branch(), page_digest(2)),
              FailsWith(ErrorKind::Integrity, missing));

  // Deletes the piece without the branch knowing, so its memory still lists it as resident. The
  // read finds the gap, drops the piece from the set and reports it; a second read gives the same
  // error.
  raw_commit("vanish", {piece_delete(1)});
  const std::string vanished = "immutable local piece is missing: " + page_digest(1).str();
  EXPECT_THAT(branch_read_immutable_piece(branch(), page_digest(1)),
              FailsWith(ErrorKind::Integrity, vanished));
  EXPECT_FALSE(branch().resident_pieces.contains(page_digest(1)));
  EXPECT_THAT(branch_read_immutable_piece(branch(), page_digest(1)),
              FailsWith(ErrorKind::Integrity, vanished));
  EXPECT_THAT(branch_piece_map(branch()), IsOk());
  // The map can be built again because the vanished piece has already been forgotten.
  EXPECT_TRUE(branch_piece_map(branch())->empty());
}

TEST_F(PieceStoreTest, LoadingStoredPiecesHashesEveryOne) {
  start(4);
  ASSERT_THAT(install({0, 1}, false), IsOk());
  // Reopening discards the in-memory sets, so what follows comes from the stored pieces. Both
  // count as verified because loading hashed them.
  reopen();
  EXPECT_EQ(branch().resident_pieces, digests({1, 2}));
  EXPECT_EQ(branch().verified_pieces, digests({1, 2}));
  EXPECT_EQ(branch().next_use_tick, 2u);

  raw_commit("bad-bytes",
             {LocalOperation::put(name("branch/pieces/" + page_digest(3).str()), page(4))});
  EXPECT_THAT(branch_load_stored_pieces(branch()),
              FailsWith(ErrorKind::Integrity,
                        "local piece bytes disagree with name: " + page_digest(3).str()));
  // The piece with the wrong bytes is deleted in the same group, leaving the malformed name as the
  // one thing for the load to reject.
  raw_commit("bad-name",
             {piece_delete(3), LocalOperation::put(name("branch/pieces/abc"), page(1))});
  EXPECT_THAT(branch_load_stored_pieces(branch()),
              FailsWith(ErrorKind::Integrity,
                        "invalid wire record: invalid local piece name: branch/pieces/abc"));
}

TEST_F(PieceStoreTest, AuxiliaryDeleteRemovesHeldCaptureNames) {
  start(4);
  // This group has an id of its own and uses no operation number, which is why the delete further
  // down is still "branch-op-0".
  ASSERT_THAT(branch_group_commit(branch(), "capture",
                                  std::vector{LocalOperation::put(name("vfs/wal"), {}),
                                              LocalOperation::put(name("vfs/wal-cursor"), {})}),
              IsOk());
  const auto before = commit_requests();
  // One name outside the namespace refuses the whole list, even though "vfs/wal" is held and could
  // be deleted.
  const std::vector<std::string> outside{"vfs/wal", "branch/clock"};
  EXPECT_THAT(branch_aux_delete(branch(), outside),
              FailsWith(ErrorKind::ContractViolation,
                        "auxiliary access is restricted to the vfs namespace"));
  // Names inside the namespace that are not held are no error. The answer is false, and no group
  // is written for them.
  const std::vector<std::string> unheld{"vfs/rollback-journal", "vfs/"};
  EXPECT_THAT(branch_aux_delete(branch(), unheld), IsOk());
  EXPECT_FALSE(*branch_aux_delete(branch(), unheld));
  EXPECT_EQ(commit_requests(), before);

  // The name in the middle is not held and is skipped; the other two are erased in the order given
  // here, not in sorted order.
  const std::vector<std::string> names{"vfs/wal-cursor", "vfs/rollback-journal", "vfs/wal"};
  QV_ASSERT_OK_AND_ASSIGN(bool deleted, branch_aux_delete(branch(), names));
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(branch().capture_names.empty());
  raw_commit("branch-op-0",
             {LocalOperation::erase(name("vfs/wal-cursor")), LocalOperation::erase(name("vfs/wal")),
              clock_op(0, 1)},
             /*expect_applied=*/false);
}

}  // namespace
}  // namespace quorvel::branch
