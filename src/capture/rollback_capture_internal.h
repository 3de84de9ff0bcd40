// Steps of the rollback capture shared by its source files (traffic, commit protocol,
// bracket). Private to those files; owner thread only, like the capture.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "capture/rollback_capture.h"

namespace quorvel::capture {

inline constexpr std::uint64_t kRollbackPageSize = 65536;

struct RollbackInternals {
  // The three common checks, each on its own: exact revision (write side only),
  // closed, no active bracket.
  static base::Result<> check_writable(const RollbackCapture& capture);
  static base::Result<> check_open(const RollbackCapture& capture);
  static base::Result<> check_bracket(const RollbackCapture& capture);

  // Clears the per-bracket state (bracket flag, transaction ID, recipe, signals, dirty
  // pages, journal, commit flags); keeps the armed ID, page count, counters and
  // branch.
  static void reset_bracket(RollbackCapture& capture);
  // Reads the branch's page count; on success resets the bracket and takes that
  // count. Clears the armed replay transaction ID in every case.
  static base::Result<> release_bracket(RollbackCapture& capture);

  // The journal invalidates the transaction now and the transaction may commit
  // (not promoted, a transaction ID set, not rollback-only, signals agree).
  static bool invalidation_applies(const RollbackCapture& capture);
  // The transaction must not commit: rollback-only, the rollback signal set, or a
  // commit signal held and clear.
  static bool commit_refused(const RollbackCapture& capture);
  // The main-file sync's preparation (steps after the counter).
  static base::Result<> prepare_commit(RollbackCapture& capture);
};

// contract_violation with `message`.
base::RuntimeError rollback_contract_error(std::string_view message);
// Raises a named counter by one, or fails with internal_failure "<name> overflowed".
base::Result<> rollback_checked_increment(std::uint64_t& counter, std::string_view name);

}  // namespace quorvel::capture
