// Replay failure classes and the text forms of observations and expected outcomes.
#include "sqlite/replay_outcome_text.h"

#include <variant>

#include "base/debug_text.h"

namespace quorvel::sqlite {
namespace {

// Sorts SQLite errors by whether their primary code is in the environmental mask, and writes
// observations and predicates as text. The text functions nest, optional around predicate around
// observation, so a change to the inner form shows in the outer ones.
std::string_view phase_name(values::ExecutionPhase phase) {
  switch (phase) {
    case values::ExecutionPhase::Prepare: return "Prepare";
    case values::ExecutionPhase::Bind: return "Bind";
    case values::ExecutionPhase::Step: return "Step";
  }
  return "Prepare";
}

std::string_view flag(bool value) { return value ? "true" : "false"; }


}  // namespace

bool sqlite_primary_is_environmental(std::int32_t primary) {
  // Shifting a 32-bit value by a negative count or by 32 or more is undefined, so such codes leave
  // here. For BUSY (5) the shifted mask is 0x200777, whose low bit is set; for 19 the bit is
  // clear.
  if (primary < 0 || primary > 31) return false;
  return ((kEnvironmentalSqlitePrimaryMask >> primary) & 1u) != 0;
}

bool is_environmental_sqlite_error(const base::RuntimeError& error) {
  if (error.kind != base::ErrorKind::Sqlite) return false;
  const auto* detail = std::get_if<base::SqliteDetail>(&error.detail);
  return detail != nullptr && sqlite_primary_is_environmental(detail->primary_code);
}

// Not the plain opposite of the environmental test: an error of another kind is neither, while a
// Sqlite error without SQLite detail counts as deterministic.
bool is_deterministic_sqlite_error(const base::RuntimeError& error) {
  return error.kind == base::ErrorKind::Sqlite && !is_environmental_sqlite_error(error);
}

std::string execution_observation_text(const values::ExecutionObservation& observation) {
  std::string text = "ExecutionObservation { phase: ";
  text += phase_name(observation.phase);
  text += ", primary: " + std::to_string(observation.primary);
  text += ", extended: " + std::to_string(observation.extended);
  text += ", step_entered: ";
  text += flag(observation.step_entered);
  text += ", readonly: ";
  if (observation.readonly) {
    text += "Some(";
    text += flag(*observation.readonly);
    text += ")";
  } else {
    text += "None";
  }
  text += ", in_transaction: ";
  text += flag(observation.in_transaction);
  text += " }";
  return text;
}

std::string statement_predicate_text(const values::StatementPredicate& predicate) {
  using values::StatementPredicate;
  if (const auto* observed = std::get_if<StatementPredicate::Observed>(&predicate.value))
    return "Observed(" + execution_observation_text(observed->observation) + ")";
  if (const auto* refused = std::get_if<StatementPredicate::NonReplayable>(&predicate.value))
    return "NonReplayable { observation: " + execution_observation_text(refused->observation) +
           ", reason: " + base::debug_quoted(refused->reason) + " }";
  // Reached when the predicate holds neither of the two alternatives tested above.
  return "PhysicalCommit";
}

std::string optional_predicate_text(const std::optional<values::StatementPredicate>& predicate) {
  if (!predicate) return "None";
  return "Some(" + statement_predicate_text(*predicate) + ")";
}

}  // namespace quorvel::sqlite
