// The frozen prefix's publication attempt record on a real filesystem local store:
// what freezing, the begin, each head swap and the end of a call write, what a
// reopen reads back, when a lost call may settle beside other calls, the staging
// check, and a branch frozen before the record existed.
#include "branch/publication_attempts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "branch/sync_prefix.h"
#include "commit_test_fixture.h"
#include "support/result_matchers.h"
#include "support/wire_matchers.h"

namespace quorvel::branch::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using quorvel::testing::RefusedWith;

constexpr const char* kNoLongerFrozen = "prepared sync job is no longer frozen locally";

class PublicationAttemptsTest : public CommitFixture {
 protected:
  const values::Digest& freeze_two() {
    EXPECT_THAT(commit("a", pages_of({{0, 1}}), 1), IsOk());
    EXPECT_THAT(commit("b", pages_of({{0, 2}}), 1), IsOk());
    auto frozen = branch_freeze_sync_prefix(branch(), std::nullopt);
    EXPECT_TRUE(frozen.has_value() && *frozen != nullptr);
    return branch().frozen_prefix->identifier;
  }
  std::optional<PublicationAttempts> stored() {
    auto bytes = raw_read("branch/sync/attempts.json");
    if (!bytes) return std::nullopt;
    auto decoded = publication_attempts_decode(*bytes);
    EXPECT_TRUE(decoded.has_value());
    return decoded ? std::optional(*decoded) : std::nullopt;
  }
  bool known_unpublished() {
    auto frozen = branch_frozen_publication(branch());
    EXPECT_TRUE(frozen.has_value() && frozen->has_value());
    return frozen && *frozen && (*frozen)->known_unpublished;
  }
};

TEST_F(PublicationAttemptsTest, AFrozenPrefixIsUnsentUntilASwapAndSettledByACallWhoseSwapsWereAllLost) {
  const values::Digest prefix = freeze_two();
  EXPECT_EQ(stored(), (PublicationAttempts{prefix, 0, PublicationAttemptState::Unsent}));
  EXPECT_TRUE(known_unpublished());

  // A call that ends before sending its swap (a failed upload, a cleaning tenure)
  // writes nothing at all, whatever it answers.
  for (const bool unmoved : {true, false}) {
    const auto requests = commit_requests();
    QV_ASSERT_OK_AND_ASSIGN(const PublicationCall call, branch_begin_publication_call(branch(), prefix));
    EXPECT_THAT(branch_end_publication_call(branch(), call, unmoved), ::testing::Optional(false));
    EXPECT_EQ(commit_requests(), requests);
    EXPECT_EQ(stored(), (PublicationAttempts{prefix, 0, PublicationAttemptState::Unsent}));
    EXPECT_TRUE(known_unpublished());
  }

  // The swap is in doubt, durably, before it is sent: a process killed now leaves it so.
  QV_ASSERT_OK_AND_ASSIGN(PublicationCall first, branch_begin_publication_call(branch(), prefix));
  ASSERT_THAT(branch_record_publication_swap(branch(), first), IsOk());
  EXPECT_EQ(stored(), (PublicationAttempts{prefix, 1, PublicationAttemptState::InDoubt}));
  open_branch();
  EXPECT_FALSE(known_unpublished());

  // A call whose swap went unanswered settles nothing; one whose swaps were all
  // answered "not applied" settles every attempt.
  QV_ASSERT_OK_AND_ASSIGN(PublicationCall unanswered, branch_begin_publication_call(branch(), prefix));
  ASSERT_THAT(branch_record_publication_swap(branch(), unanswered), IsOk());
  ++unanswered.swaps_marked;
  EXPECT_THAT(branch_end_publication_call(branch(), unanswered, false), ::testing::Optional(false));
  EXPECT_FALSE(known_unpublished());
  QV_ASSERT_OK_AND_ASSIGN(PublicationCall lost, branch_begin_publication_call(branch(), prefix));
  for (int swap = 0; swap < 2; ++swap) {
    ASSERT_THAT(branch_record_publication_swap(branch(), lost), IsOk());
    ++lost.swaps_marked;
  }
  EXPECT_THAT(branch_end_publication_call(branch(), lost, true), ::testing::Optional(true));
  EXPECT_EQ(stored(), (PublicationAttempts{prefix, 4, PublicationAttemptState::NotPublished}));
  open_branch();
  EXPECT_TRUE(known_unpublished());

  // A later call that ends before its swap leaves "not_published" as it is.
  QV_ASSERT_OK_AND_ASSIGN(const PublicationCall failed, branch_begin_publication_call(branch(), prefix));
  EXPECT_THAT(branch_end_publication_call(branch(), failed, true), ::testing::Optional(false));
  EXPECT_EQ(stored(), (PublicationAttempts{prefix, 4, PublicationAttemptState::NotPublished}));
}

// Two calls of one prefix (one prepared sync executed on two exchanges): a lost call
// settles only when no other call ran beside it, since the other's swap may have
// moved the head after this one saw the base.
TEST_F(PublicationAttemptsTest, ALostCallSettlesOnlyWhenNoOtherCallCouldHaveMovedTheHead) {
  enum Step { BeginT, BeginU, SwapT, SwapU, EndUMoved, EndUUnmoved, EndT };
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool settled;
  } cases[] = {
      {"alone", {BeginT, SwapT, EndT}, true},
      // The other call published after this one saw the base, and ended first.
      {"other published meanwhile", {BeginT, BeginU, SwapT, SwapU, EndUMoved, EndT}, false},
      {"other began and swapped after this one's swap", {BeginT, SwapT, BeginU, SwapU, EndUMoved, EndT}, false},
      // The other swap was sent before this call began and answered after.
      {"other running when this one began", {BeginU, SwapU, BeginT, EndUMoved, SwapT, EndT}, false},
      {"other still running", {BeginT, BeginU, SwapT, EndT}, false},
      // Even a lost other call leaves this one unsure: both swaps raised the count.
      {"both lost", {BeginT, BeginU, SwapU, SwapT, EndUUnmoved, EndT}, false},
      // A call that never sent a swap moved nothing.
      {"other never swapped", {BeginT, BeginU, EndUUnmoved, SwapT, EndT}, true},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    if (n > 0) open_branch();
    const values::Digest prefix = n == 0 ? freeze_two() : branch().frozen_prefix->identifier;
    // Every case starts from a record in doubt, as a killed process left it.
    raw_commit("doubt-" + std::to_string(n),
               {publication_attempts_put(PublicationAttempts{prefix, 1, PublicationAttemptState::InDoubt}).value()});
    open_branch();
    PublicationCall t{prefix};
    PublicationCall u{prefix};
    std::optional<bool> wrote;
    for (const Step step : c.steps) {
      switch (step) {
        case BeginT:
          t = branch_begin_publication_call(branch(), prefix).value();
          break;
        case BeginU:
          u = branch_begin_publication_call(branch(), prefix).value();
          break;
        case SwapT:
          ASSERT_THAT(branch_record_publication_swap(branch(), t), IsOk());
          ++t.swaps_marked;
          break;
        case SwapU:
          ASSERT_THAT(branch_record_publication_swap(branch(), u), IsOk());
          ++u.swaps_marked;
          break;
        case EndUMoved:
        case EndUUnmoved:
          ASSERT_THAT(branch_end_publication_call(branch(), u, step == EndUUnmoved), ::testing::Optional(false));
          break;
        case EndT: {
          auto ended = branch_end_publication_call(branch(), t, true);
          ASSERT_TRUE(ended.has_value());
          wrote = *ended;
          break;
        }
      }
    }
    EXPECT_EQ(wrote, c.settled);
    EXPECT_EQ(stored()->state, c.settled ? PublicationAttemptState::NotPublished : PublicationAttemptState::InDoubt);
    open_branch();
    EXPECT_EQ(known_unpublished(), c.settled);
  }
}

TEST_F(PublicationAttemptsTest, ACallOfAPrefixNoLongerFrozenIsRefusedAndWritesNothing) {
  const values::Digest prefix = freeze_two();
  const auto requests = commit_requests();
  EXPECT_THAT(branch_begin_publication_call(branch(), digest_of("another prefix")),
              FailsWith(ErrorKind::ContractViolation, kNoLongerFrozen));
  const PublicationCall other{digest_of("another prefix"), true, 0, 0};
  EXPECT_THAT(branch_record_publication_swap(branch(), other), FailsWith(ErrorKind::ContractViolation, kNoLongerFrozen));
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_EQ(stored(), (PublicationAttempts{prefix, 0, PublicationAttemptState::Unsent}));
}

// A rebase preparation notes the marked swaps before it reads the record; staging
// refuses its plan when a swap was marked since, or one is still unanswered.
TEST_F(PublicationAttemptsTest, StagingRefusesAPlanMadeBeforeASwapOrDuringOne) {
  constexpr const char* kSentDuringPreparation = "frozen sync job was sent for publication during rebase preparation";
  // No frozen prefix: nothing to refuse.
  EXPECT_THAT(branch_check_publication_quiet(branch(), 7), IsOk());
  const values::Digest prefix = freeze_two();
  const std::uint64_t seen = branch_publication_swaps_marked(branch());
  EXPECT_THAT(branch_check_publication_quiet(branch(), seen), IsOk());

  QV_ASSERT_OK_AND_ASSIGN(PublicationCall call, branch_begin_publication_call(branch(), prefix));
  // Begun but no swap marked yet: that swap will be refused once a rebase is staged.
  EXPECT_THAT(branch_check_publication_quiet(branch(), seen), IsOk());
  ASSERT_THAT(branch_record_publication_swap(branch(), call), IsOk());
  ++call.swaps_marked;
  const std::uint64_t after_swap = branch_publication_swaps_marked(branch());
  EXPECT_EQ(after_swap, seen + 1);
  EXPECT_THAT(branch_check_publication_quiet(branch(), seen),
              FailsWith(ErrorKind::ContractViolation, kSentDuringPreparation));
  // Noted after the swap was marked, but the swap is still unanswered.
  EXPECT_THAT(branch_check_publication_quiet(branch(), after_swap),
              FailsWith(ErrorKind::ContractViolation, kSentDuringPreparation));
  ASSERT_THAT(branch_end_publication_call(branch(), call, false), IsOk());
  EXPECT_THAT(branch_check_publication_quiet(branch(), after_swap), IsOk());
  EXPECT_THAT(branch_check_publication_quiet(branch(), seen),
              FailsWith(ErrorKind::ContractViolation, kSentDuringPreparation));
}

TEST_F(PublicationAttemptsTest, APrefixFrozenWithoutARecordStaysInDoubt) {
  // A branch written by a version without the record: the prefix alone.
  const values::Digest prefix = freeze_two();
  raw_commit("legacy", {storage::LocalOperation::erase(name("branch/sync/attempts.json"))});
  open_branch();
  ASSERT_NE(branch().frozen_prefix, nullptr);
  EXPECT_FALSE(known_unpublished());
  const auto requests = commit_requests();
  QV_ASSERT_OK_AND_ASSIGN(PublicationCall call, branch_begin_publication_call(branch(), prefix));
  ASSERT_THAT(branch_record_publication_swap(branch(), call), IsOk());
  ++call.swaps_marked;
  EXPECT_THAT(branch_end_publication_call(branch(), call, true), ::testing::Optional(false));
  EXPECT_EQ(commit_requests(), requests);
  EXPECT_FALSE(known_unpublished());

  // A record of some other prefix (left beside a dropped one) is not this one's.
  raw_commit("stale", {publication_attempts_put(PublicationAttempts{digest_of("other"), 1,
                                                                    PublicationAttemptState::NotPublished})
                           .value()});
  open_branch();
  EXPECT_FALSE(known_unpublished());
}

TEST_F(PublicationAttemptsTest, MalformedRecordsAreRefused) {
  const std::string digest = digest_of("p").str();
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {R"({"attempts":0,"format":2,"prefix":")" + digest + R"(","state":"unsent"})",
       "publication attempts format is unsupported"},
      {R"({"attempts":0,"format":1,"prefix":")" + digest + R"(","state":"sent"})",
       "publication attempt state is invalid"},
      {R"({"attempts":2,"format":1,"prefix":")" + digest + R"(","state":"unsent"})",
       "unsent publication attempts count uploads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_THAT(publication_attempts_decode(base::as_bytes(c.bytes)), RefusedWith(c.message));
  }
  const PublicationAttempts record{digest_of("p"), 4, PublicationAttemptState::InDoubt};
  EXPECT_THAT(publication_attempts_decode(publication_attempts_encode(record)), ::testing::Optional(record));
}

}  // namespace
}  // namespace quorvel::branch::test
