/*
 * Checks how a retained history is built from observed cells, and how a rebase finds the revisions
 * between its base and its target by walking parent links back from the target. The kind of
 * refusal carries the meaning: HistoryRetired where a revision is not retained or a floor cut the
 * history, Integrity where the ancestry itself does not hold together. The fixture offers one
 * four-revision chain both whole and cut by a floor, while the damage test builds revisions that
 * no regular chain would contain.
 */
#include "exchange/retained_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchange/history_values.h"
#include "support/result_matchers.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::cells;
using testing::digests;
using testing::history_of;
using testing::ids_of;
using testing::linear_chain;
using testing::make_revision;
using testing::retained;
using testing::retained_as;

TEST(RetainedHistoryValueTest, RequiresEncodedAndDecodedHead) {
  auto chain = linear_chain(1);
  EXPECT_THAT(retained_history_value(CellObservation{}, chain, ids_of(chain)),
              FailsWith(ErrorKind::InternalFailure, "retained history has no encoded head"));
  // The encoded head stays and just the decoded one is cleared, so the first check passes and the
  // second has to answer.
  CellObservation undecoded = cells(chain[0]->digest);
  undecoded.head.reset();
  EXPECT_THAT(retained_history_value(undecoded, chain, ids_of(chain)),
              FailsWith(ErrorKind::InternalFailure, "retained history has no decoded head"));

  QV_ASSERT_OK_AND_ASSIGN(RetainedHistoryRef history,
                          retained_history_value(cells(chain[0]->digest), chain, ids_of(chain)));
  EXPECT_EQ(history->revisions(), chain);
  EXPECT_EQ(history->transaction_ids(), TransactionIdSet{"tx-0"});
}

// Chain g(0) <- a(1) <- b(2) <- c(3); histories hold it newest first.
class LocateRebaseTest : public ::testing::Test {
 protected:
  // Must stay declared before the two histories: members are initialised in declaration order, and
  // both are built from it.
  std::vector<RetainedRevisionRef> chain = linear_chain(4);
  RetainedHistoryRef whole = history_of(chain, 3, 0, /*with_floor=*/false);
  // Holds c, b and a with the floor at a, so g exists in the chain but lies outside this history.
  RetainedHistoryRef above_floor = history_of(chain, 3, 1, /*with_floor=*/true);

  // Both ends are included: (2, 3) gives the digests of b and c.
  std::vector<values::Digest> chain_digests(std::size_t from, std::size_t to) const {
    std::vector<values::Digest> out;
    for (std::size_t i = from; i <= to; ++i) out.push_back(chain[i]->digest);
    return out;
  }
};

// The base is left out and the target is included. With base 1 and target 3 the walk goes c, b,
// stops at a, and the result is turned round to b, c. Without a base nothing stops it before
// genesis, so g is included and all four revisions come back.
TEST_F(LocateRebaseTest, ReturnsTheRevisionsAfterTheBaseOldestFirst) {
  struct Case {
    const char* name;
    std::optional<std::size_t> base;
    std::size_t target;
    std::vector<values::Digest> expected;
  };
  const std::vector<Case> cases = {
      {"base below target", 1, 3, chain_digests(2, 3)},
      {"base is the target", 3, 3, {}},
      {"base is genesis", 0, 2, chain_digests(1, 2)},
      {"no base reaches genesis", std::nullopt, 3, chain_digests(0, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<values::Digest> base;
    if (c.base) base = chain[*c.base]->digest;
    QV_ASSERT_OK_AND_ASSIGN(auto located,
                            locate_rebase_base_and_target(*whole, base, chain[c.target]->digest));
    EXPECT_EQ(digests(located), c.expected);
  }
}

TEST_F(LocateRebaseTest, RefusesWhatLiesOutsideRetainedHistory) {
  const values::Digest stranger = testing::digest_of("not retained");
  // The base is the floor itself and is retained, so the unknown target alone causes this refusal.
  EXPECT_THAT(locate_rebase_base_and_target(*above_floor, chain[1]->digest, stranger),
              FailsWith(ErrorKind::HistoryRetired,
                        "rebase base or target is outside retained history"));
  // The base fell below the floor.
  EXPECT_THAT(locate_rebase_base_and_target(*above_floor, chain[0]->digest, chain[3]->digest),
              FailsWith(ErrorKind::HistoryRetired,
                        "rebase base or target is outside retained history"));
  // A branch that never had a base cannot rebase onto history cut by a floor.
  EXPECT_THAT(locate_rebase_base_and_target(*above_floor, std::nullopt, chain[3]->digest),
              FailsWith(ErrorKind::HistoryRetired, "rebase base precedes the retained floor"));
}

// Both revisions are retained, so the lookup succeeds; walking down from a reaches g and ends
// without meeting c, which is why the error is Integrity and not HistoryRetired.
TEST_F(LocateRebaseTest, BaseThatIsNotAnAncestorOfTheTarget) {
  EXPECT_THAT(locate_rebase_base_and_target(*whole, chain[3]->digest, chain[1]->digest),
              FailsWith(ErrorKind::Integrity, "remote target is not descended from local base"));
}

TEST_F(LocateRebaseTest, WalkLeavingTheRetainedRevisionsWithoutFloor) {
  // Cells without floor but a history cut above genesis: the walk leaves it.
  std::vector<RetainedRevisionRef> cut = testing::newest_first(chain, 3, 1);
  // The parent of a is g, which the list lacks. With no floor in the cells to explain the gap, it
  // counts as broken ancestry, unlike the floor case above.
  QV_ASSERT_OK_AND_ASSIGN(auto history,
                          retained_history_value(cells(chain[3]->digest), cut, ids_of(cut)));
  EXPECT_THAT(locate_rebase_base_and_target(*history, std::nullopt, chain[3]->digest),
              FailsWith(ErrorKind::Integrity, "remote target is not descended from local base"));
}

TEST(LocateRebaseDamageTest, CycleAndRepeatedTransactionId) {
  // x and y name each other as parent, under made-up digests.
  auto x = retained_as("x", make_revision(testing::digest_of("y"), {"tx-x"}));
  auto y = retained_as("y", make_revision(testing::digest_of("x"), {"tx-y"}));
  // The walk goes from x to y and back to x; having no base to stop at, it can end just by
  // noticing the revisit.
  QV_ASSERT_OK_AND_ASSIGN(auto cyclic,
                          retained_history_value(cells(x->digest), {x, y}, ids_of({x, y})));
  EXPECT_THAT(locate_rebase_base_and_target(*cyclic, std::nullopt, x->digest),
              FailsWith(ErrorKind::Integrity, "remote revision ancestry contains a cycle"));

  // g and c carry the same transaction; the repeat is met at g walking from c.
  auto g = retained(make_revision(std::nullopt, {"tx-same"}));
  auto b = retained(make_revision(g->digest, {"tx-b"}, 1));
  auto c = retained(make_revision(b->digest, {"tx-same", "tx-c"}, 2));
  // The ID set passed in is empty, so the repeat has to be found in the revisions' own lists.
  QV_ASSERT_OK_AND_ASSIGN(auto repeated,
                          retained_history_value(cells(c->digest), {c, b, g}, TransactionIdSet{}));
  // With g as base the walk covers c and b, whose IDs are tx-same, tx-c and tx-b, all different.
  // Without a base g joins them and brings tx-same a second time.
  EXPECT_THAT(locate_rebase_base_and_target(*repeated, g->digest, c->digest), IsOk());
  EXPECT_THAT(locate_rebase_base_and_target(*repeated, std::nullopt, c->digest),
              FailsWith(ErrorKind::Integrity, "remote revision ancestry repeats a transaction ID"));
}

}  // namespace
}  // namespace quorvel::exchange
