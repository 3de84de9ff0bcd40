// How replay classifies a failed SQLite call and how it writes the observations and
// expected outcomes it compares into its mismatch messages.
//
// Environmental failures are the SQLite primary result codes that say something
// about the environment the statement ran in (a lock held elsewhere, memory, the
// file system, a damaged or foreign database file) rather than about the statement:
// replaying the same recipe later may well succeed, so replay stops and keeps the
// transaction queued instead of quarantining it. Every other sqlite_error is
// deterministic. The set is defined once, here, for the statement judgement of a
// replayed recipe and for the replay runner alike.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "values/recipe.h"

namespace quorvel::sqlite {

// The environmental primary codes as a bit set over the primary code: PERM (3),
// ABORT (4), BUSY (5), LOCKED (6), NOMEM (7), INTERRUPT (9), IOERR (10), CORRUPT
// (11), FULL (13), CANTOPEN (14), PROTOCOL (15) and NOTADB (26).
inline constexpr std::uint32_t kEnvironmentalSqlitePrimaryMask = 0x400EEF8;

// True for a primary result code in the environmental set (codes outside 0..31 are
// not).
bool sqlite_primary_is_environmental(std::int32_t primary);

// An sqlite_error whose detail carries SQLite codes with an environmental primary
// code. Any other error (another kind, or no SQLite detail) is not.
bool is_environmental_sqlite_error(const base::RuntimeError& error);

// An sqlite_error that is not environmental.
bool is_deterministic_sqlite_error(const base::RuntimeError& error);

// "ExecutionObservation { phase: Step, primary: 19, extended: 2067, step_entered:
// true, readonly: Some(false), in_transaction: true }".
std::string execution_observation_text(const values::ExecutionObservation& observation);

// "Observed(<observation>)", "PhysicalCommit" or "NonReplayable { observation:
// <observation>, reason: \"<reason>\" }" with a double quote, a backslash and
// control characters in the reason escaped by a backslash.
std::string statement_predicate_text(const values::StatementPredicate& predicate);

// "None", or "Some(" + statement_predicate_text + ")".
std::string optional_predicate_text(const std::optional<values::StatementPredicate>& predicate);

}  // namespace quorvel::sqlite
