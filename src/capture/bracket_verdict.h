// The end of a transaction bracket, decided once for both engine profiles. Each
// profile reports what its bracket saw as `BracketFacts`; `bracket_verdict` answers
// whether the bracket keeps what it made durable or discards what it wrote, and
// which refusal (if any) the end reports. The profiles only carry the verdict out
// (the WAL capture restores its undo snapshot, the rollback capture aborts its
// prepared commit) and word the refusals in their own terms.
//
// The rules, first match wins:
//   1. durable local commit: keep it; a rollback verdict is reported, a commit
//      verdict succeeds. A local commit cannot be withdrawn, so nothing (not even a
//      refusal that came after it) undoes it.
//   2. rollback verdict: discard, success.
//   3. commit verdict on a refused bracket (rollback-only or rollback signal set):
//      discard, "rollback-only transaction cannot commit".
//   4. commit verdict after writes that never became durable: discard, reported.
//   5. commit verdict otherwise (nothing written): keep, success.
//
// Pure; any thread.
#pragma once

#include <cstdint>

namespace quorvel::capture {

struct BracketFacts {
  bool committed = false;      // SQLite's verdict: true when SQLite committed
  bool durable = false;        // the bracket's transaction became a local commit
  bool refused = false;        // rollback-only, or the rollback signal is set
  bool pending_write = false;  // the bracket wrote files (looked at only when not durable)
};

enum class BracketEnding : std::uint8_t {
  keep,     // release only: a local commit of the bracket stands
  discard,  // undo what the bracket wrote, then release
};

enum class BracketRefusal : std::uint8_t {
  none,
  rollback_after_durable,  // SQLite rolled back what is already a local commit
  rollback_only_commit,    // "rollback-only transaction cannot commit"
  commit_without_durable,  // SQLite committed writes the capture never made durable
};

struct BracketVerdict {
  BracketEnding ending = BracketEnding::keep;
  BracketRefusal refusal = BracketRefusal::none;
  bool operator==(const BracketVerdict&) const = default;
};

BracketVerdict bracket_verdict(const BracketFacts& facts);

// contract_violation "rollback-only transaction cannot commit", the refusal both
// profiles share.
inline constexpr const char* kRollbackOnlyCommitMessage = "rollback-only transaction cannot commit";

}  // namespace quorvel::capture
