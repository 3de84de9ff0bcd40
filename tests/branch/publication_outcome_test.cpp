// The prepared sync of a branch (its plan bound to the frozen prefix, a staged
// rebase carried as the interrupted resolution) and the acknowledgement of a
// published outcome: applied once, harmless twice, refused for any other prefix.
#include "branch/publication_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "branch/prepared_sync.h"
#include "branch/rebase_state.h"
#include "branch/sync_prefix.h"
#include "commit_test_fixture.h"

namespace quorvel::branch::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// Answers each digest with a successful result that holds no bytes, so a piece looks absent rather
// than unreadable. The preparations below are expected to succeed with it.
class NoPieces final : public PublicationPieceReader {
 public:
  base::Result<std::optional<base::Bytes>> read_piece(const values::Digest&) const override {
    return std::optional<base::Bytes>();
  }
};

class PublicationOutcomeTest : public CommitFixture {
 protected:
  // Leaves the branch with commits "a" and "b" in the outbox and one frozen prefix over both. The
  // checks are EXPECT rather than ASSERT because gtest's ASSERT macros return void and cannot be
  // used in a function that returns a value.
  PreparedSync prepare_two() {
    EXPECT_THAT(commit("a", pages_of({{0, 1}, {1, 2}}), 2), IsOk());
    EXPECT_THAT(commit("b", pages_of({{1, 3}}), 2), IsOk());
    auto prepared = branch_prepare_publication(branch(), std::nullopt, reader_);
    EXPECT_TRUE(prepared.has_value() && prepared->has_value());
    return **prepared;
  }
  // Builds the outcome that matches a prepared sync in every field, as the starting point that
  // tests then alter. Identifier and revision take the same value because a prepared sync is named
  // by the revision its plan builds. The epoch, 3, does not come from the prepared sync.
  static Published published_of(const PreparedSync& prepared) {
    return Published{.transaction_ids = prepared.transaction_ids(),
                     .identifier = prepared.identifier(),
                     .revision = prepared.identifier(),
                     .base = prepared.base(),
                     .epoch = 3,
                     .plan = prepared.shared_plan()};
  }

  SharedPieceReader reader_ = std::make_shared<NoPieces>();
};

TEST_F(PublicationOutcomeTest, ThePreparedSyncIsNamedByTheRevisionItsPlanBuilds) {
  // With nothing committed yet, preparing is a success with an empty optional, not an error, so
  // callers must check both layers.
  auto nothing = branch_prepare_publication(branch(), std::nullopt, reader_);
  ASSERT_THAT(nothing, IsOk());
  EXPECT_FALSE(nothing->has_value());
  PreparedSync prepared = prepare_two();
  EXPECT_EQ(prepared.identifier(), prepared.plan().publication.revision_digest);
  EXPECT_EQ(prepared.binding.identifier, branch().frozen_prefix->identifier);
  // This compares pointers: the binding must hold the very prefix object the branch has frozen,
  // not an equal copy.
  EXPECT_EQ(prepared.binding.prefix, branch().frozen_prefix);
  EXPECT_EQ(prepared.commits(), branch().outbox);
  EXPECT_EQ(prepared.transaction_ids(), (std::vector{txid("a"), txid("b")}));
  // No outcome has been acknowledged on this branch yet, so there is no base revision to build on.
  EXPECT_EQ(prepared.base(), std::nullopt);
  EXPECT_EQ(prepared.interrupted_resolution, std::nullopt);

  // The same prefix prepared again (also by prepare_publication directly) builds
  // the same revision.
  auto again = branch_prepare_publication(branch(), 2, reader_);
  ASSERT_TRUE(again.has_value() && again->has_value());
  // The second argument was nullopt in prepare_two and is 2 here, yet the name must not change
  // once the prefix is frozen.
  EXPECT_EQ((*again)->identifier(), prepared.identifier());
  // This overload sees only the prefix, client id, engine profile and reader, not the branch, so
  // an equal identifier shows that no other branch state enters the name.
  QV_ASSERT_OK_AND_ASSIGN(PreparedSync direct,
                          prepare_publication(branch().frozen_prefix, branch().client_id,
                                              branch().engine_profile, std::nullopt, reader_));
  EXPECT_EQ(direct.identifier(), prepared.identifier());
}

TEST_F(PublicationOutcomeTest, AStagedRebaseIsCarriedAsTheInterruptedResolution) {
  PreparedSync prepared = prepare_two();
  // The remote digest and the 7 given here are the two values expected back in the interrupted
  // resolution.
  auto state = new_rebase_state(RebaseInputs{values::RebaseKind::Conflict,
                                             branch().frozen_prefix->identifier,
                                             std::nullopt,
                                             digest_of("remote"),
                                             7,
                                             {},
                                             {},
                                             txid("nonce-1")});
  ASSERT_TRUE(state.has_value());
  // The phase is set by hand and the state is placed straight into the open branch, so no rebase
  // has to be run or stored first.
  state->phase = values::RebasePhase::Staged;
  branch().rebase_state = *state;
  auto staged = branch_prepare_publication(branch(), std::nullopt, reader_);
  ASSERT_TRUE(staged.has_value() && staged->has_value());
  // A staged rebase travels beside the plan and must not alter it, so the identifier equals the
  // one prepared before staging.
  EXPECT_EQ((*staged)->identifier(), prepared.identifier());
  EXPECT_EQ((*staged)->interrupted_resolution,
            (InterruptedResolution{digest_of("remote"), 7}));
}

TEST_F(PublicationOutcomeTest, APublishedOutcomeIsAppliedOnceAndHarmlessTwice) {
  PreparedSync prepared = prepare_two();
  Published outcome = published_of(prepared);
  // Taken before the outcome is applied: the acknowledged base must be the image as it stood at
  // publication.
  const auto image = branch().manifest.digests();
  EXPECT_THAT(apply_publication_outcome(branch(), outcome), ::testing::Optional(true));
  EXPECT_EQ(branch().base_revision, prepared.identifier());
  EXPECT_EQ(branch().base_piece_digests, image);
  EXPECT_TRUE(branch().outbox.empty());
  EXPECT_EQ(branch().frozen_prefix, nullptr);

  // Counted after the first apply, so the equality below covers the repeat alone: it answers false
  // and sends no commit request.
  const auto requests = commit_requests();
  EXPECT_THAT(apply_publication_outcome(branch(), outcome), ::testing::Optional(false));
  EXPECT_EQ(commit_requests(), requests);

  // After a reopen the acknowledgement is still there.
  open_branch();
  EXPECT_EQ(branch().base_revision, prepared.identifier());
  EXPECT_THAT(apply_publication_outcome(branch(), outcome), ::testing::Optional(false));
}

TEST_F(PublicationOutcomeTest, AnOutcomeWithoutItsPlanIsCheckedAgainstARebuiltPlan) {
  PreparedSync prepared = prepare_two();
  Published outcome = published_of(prepared);
  // A null plan is allowed in an outcome; the first apply must still answer true and move the
  // base.
  outcome.plan = nullptr;
  EXPECT_THAT(apply_publication_outcome(branch(), outcome), ::testing::Optional(true));
  EXPECT_EQ(branch().base_revision, prepared.identifier());
}

TEST_F(PublicationOutcomeTest, AnOutcomeOfAnotherPrefixIsRefusedAndChangesNothing) {
  PreparedSync prepared = prepare_two();
  const values::Digest other = digest_of("other");
  struct Case {
    std::string label;
    std::function<void(Published&)> edit;
  };
  // Each edit spoils an otherwise correct outcome. The first swaps the ids from a, b to b, a, so
  // the same set in another order must be refused too.
  const std::vector<Case> cases = {
      {"transaction order", [](Published& o) { std::swap(o.transaction_ids[0], o.transaction_ids[1]); }},
      {"fewer transactions", [](Published& o) { o.transaction_ids.pop_back(); }},
      {"identifier", [&](Published& o) { o.identifier = other; }},
      {"revision", [&](Published& o) { o.revision = other; }},
      {"base", [&](Published& o) { o.base = other; }},
      {"foreign plan and identifier",
       [&](Published& o) {
         // With no plan to compare, the wrong identifier alone has to cause the refusal.
         o.plan = nullptr;
         o.identifier = other;
       }},
  };
  // Read after prepare_two, whose commits and freeze make requests of their own.
  const auto requests = commit_requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Built afresh for each case so that one edit cannot carry over and hide what the next one
    // tests.
    Published outcome = published_of(prepared);
    c.edit(outcome);
    EXPECT_THAT(apply_publication_outcome(branch(), outcome),
                FailsWith(ErrorKind::ContractViolation,
                          "publication outcome is not for the frozen sync job"));
    // Both commits and the prefix must survive a refusal, since they are still unacknowledged.
    EXPECT_EQ(branch().outbox.size(), 2u);
    EXPECT_NE(branch().frozen_prefix, nullptr);
  }
  EXPECT_EQ(commit_requests(), requests);
}

TEST_F(PublicationOutcomeTest, WithoutAFrozenPrefixOnlyTheAcknowledgedRevisionIsAccepted) {
  PreparedSync prepared = prepare_two();
  Published outcome = published_of(prepared);
  // Applying the outcome clears the frozen prefix, which puts the next call on the path without
  // one.
  ASSERT_THAT(apply_publication_outcome(branch(), outcome), IsOk());
  Published other = outcome;
  // Only the revision differs from the acknowledged outcome, so it alone decides the refusal.
  other.revision = digest_of("other");
  EXPECT_THAT(apply_publication_outcome(branch(), other),
              FailsWith(ErrorKind::ContractViolation, "no immutable sync prefix awaits publication"));

  branch_close(branch());
  // This same outcome would be a harmless repeat on an open branch; once closed, the branch
  // refuses it with a storage error instead.
  EXPECT_THAT(apply_publication_outcome(branch(), outcome),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
}

TEST_F(PublicationOutcomeTest, SamenessIgnoresOnlyThePlan) {
  PreparedSync prepared = prepare_two();
  Published outcome = published_of(prepared);
  Published copy = outcome;
  copy.plan = nullptr;
  EXPECT_TRUE(same_published_outcome(outcome, copy));
  // The copy already compared equal with its null plan, so changing the epoch from 3 to 4 is the
  // sole cause of the difference.
  copy.epoch = 4;
  EXPECT_FALSE(same_published_outcome(outcome, copy));
}

}  // namespace
}  // namespace quorvel::branch::test
