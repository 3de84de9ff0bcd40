// The end-of-bracket verdict both capture profiles share.
#include "capture/bracket_verdict.h"

#include <gtest/gtest.h>

namespace quorvel::capture {
namespace {

TEST(BracketVerdictTest, ADurableCommitIsNeverDiscarded) {
  using enum BracketEnding;
  using enum BracketRefusal;
  struct Case {
    BracketFacts facts;
    BracketVerdict verdict;
  };
  // facts: committed, durable, refused, pending write
  const Case cases[] = {
      // A durable local commit stands, also when a refusal came after it.
      {{true, true, false, false}, {keep, none}},
      {{true, true, true, false}, {keep, none}},
      {{true, true, true, true}, {keep, none}},
      {{false, true, false, false}, {keep, rollback_after_durable}},
      {{false, true, true, true}, {keep, rollback_after_durable}},
      // SQLite rolled back: whatever the bracket wrote goes.
      {{false, false, false, false}, {discard, none}},
      {{false, false, true, true}, {discard, none}},
      // SQLite committed without a local commit.
      {{true, false, true, false}, {discard, rollback_only_commit}},
      {{true, false, true, true}, {discard, rollback_only_commit}},
      {{true, false, false, true}, {discard, commit_without_durable}},
      {{true, false, false, false}, {keep, none}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bracket_verdict(c.facts), c.verdict)
        << "committed " << c.facts.committed << " durable " << c.facts.durable << " refused " << c.facts.refused
        << " pending write " << c.facts.pending_write;
  }
}

}  // namespace
}  // namespace quorvel::capture
