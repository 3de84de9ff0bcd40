// CheckedRecipeRecorder builds the recipe of the transaction that a capture bracket
// is recording: the connection settings taken with the first checked statement, one
// slot per recorded statement (pending until its outcome is known, then holding its
// StatementPredicate) and the first connection context that replay cannot
// reproduce. The capture keeps the statements themselves (SQL and encoded bindings)
// in its own list; slot i belongs to the i-th statement of that list.
//
// The capture owns one recorder and replaces it with a fresh one when a transaction
// bracket ends. The recorder is not synchronised: only the owner thread of the
// capture's connection may call these operations. Every refusal leaves the recorder
// exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::capture {

// One recorded statement's outcome slot: empty while the statement is pending.
using RecipeSlot = std::optional<values::StatementPredicate>;

class CheckedRecipeRecorder {
 public:
  CheckedRecipeRecorder() = default;

  // Canonical connection settings taken with the first checked statement.
  const std::vector<std::string>& settings() const { return settings_; }
  // Absent until the transaction records its first checked statement (plain mode).
  // At most one slot is pending, and only the last one.
  const std::optional<std::vector<RecipeSlot>>& slots() const { return slots_; }
  // The first context reported by a recorded statement.
  const std::optional<std::string>& context() const { return context_; }
  // Recording events so far: each record, completion and drop adds one.
  std::uint64_t events() const { return events_; }

  bool operator==(const CheckedRecipeRecorder&) const = default;

 private:
  friend base::Result<> recipe_record_checked_statement(CheckedRecipeRecorder& recorder,
                                                        std::size_t recorded_statements,
                                                        std::optional<std::string> context,
                                                        std::vector<std::string> settings);
  friend base::Result<> recipe_complete_checked_statement(CheckedRecipeRecorder& recorder,
                                                          values::StatementPredicate predicate);
  friend void recipe_drop_last_statement(CheckedRecipeRecorder& recorder);

  std::vector<std::string> settings_;
  std::optional<std::vector<RecipeSlot>> slots_;
  std::optional<std::string> context_;
  std::uint64_t events_ = 0;
};

// Opens a pending slot for the statement the capture is about to append.
// `recorded_statements` is how many statements the capture already holds for this
// transaction; `context` and `settings` are kept only when the recorder has none.
// Refusals (contract_violation): "checked capture cannot follow legacy statements",
// "preceding statement is incomplete".
base::Result<> recipe_record_checked_statement(CheckedRecipeRecorder& recorder,
                                               std::size_t recorded_statements,
                                               std::optional<std::string> context,
                                               std::vector<std::string> settings);

// Stores the outcome of the pending statement: Observed or NonReplayable passing
// values::checked_outcome_is_replayable (PhysicalCommit is set only by the physical
// commit and is refused here). Refusals (contract_violation):
// "no checked statement is pending", "invalid statement completion".
base::Result<> recipe_complete_checked_statement(CheckedRecipeRecorder& recorder,
                                                 values::StatementPredicate predicate);

// Removes the latest slot, pending or not, after the capture removed the failed
// statement from its own list. Counts an event even when there was no slot.
void recipe_drop_last_statement(CheckedRecipeRecorder& recorder);

// Closes the transaction's recipe when it becomes durable: plain when no checked
// statement was recorded, otherwise checked with the last (pending) statement as the
// physical commit. The recorder is left unchanged. Refusals (contract_violation):
// "physical commit requires one pending terminal event", "physical commit has an
// incomplete prefix", or the recipe validation's own message.
base::Result<values::Recipe> recipe_observe_physical_commit(
    const CheckedRecipeRecorder& recorder, std::string transaction_id,
    std::vector<values::RecipeStatement> statements);

// recipe_observe_physical_commit over the capture's own statement list without
// copying it. On success the recipe holds the statements and `statements` holds as
// many empty placeholders, so the list keeps its length (the capture's statement
// count); values::recipe_exchange_statements puts them back when the commit fails
// before anything else takes the recipe. On a refusal (the same errors in the same
// order) `statements` is unchanged.
base::Result<values::Recipe> recipe_take_physical_commit(
    const CheckedRecipeRecorder& recorder, std::string transaction_id,
    std::vector<values::RecipeStatement>& statements);

// A stepped, in-transaction, well-formed observation whose primary code replay
// reproduces (OK, ERROR, READONLY, CONSTRAINT, MISMATCH, RANGE).
bool observation_has_replayable_code(const values::ExecutionObservation& observation);

// The same shape of observation with primary code BUSY: the capture drops such a
// failed statement so that a busy attempt never reaches the recipe.
bool observation_is_busy(const values::ExecutionObservation& observation);

}  // namespace quorvel::capture
