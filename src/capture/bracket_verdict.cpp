// The shared end-of-bracket verdict; see bracket_verdict.h.
#include "capture/bracket_verdict.h"

namespace quorvel::capture {

BracketVerdict bracket_verdict(const BracketFacts& facts) {
  if (facts.durable) {
    return {BracketEnding::keep,
            facts.committed ? BracketRefusal::none : BracketRefusal::rollback_after_durable};
  }
  if (!facts.committed) return {BracketEnding::discard, BracketRefusal::none};
  // This test comes before the pending_write one, so a refused bracket that also wrote files
  // reports rollback_only_commit. commit_without_durable is left for a bracket that was not
  // refused, and both outcomes discard.
  if (facts.refused) return {BracketEnding::discard, BracketRefusal::rollback_only_commit};
  if (facts.pending_write) return {BracketEnding::discard, BracketRefusal::commit_without_durable};
  return {BracketEnding::keep, BracketRefusal::none};
}

}  // namespace quorvel::capture
