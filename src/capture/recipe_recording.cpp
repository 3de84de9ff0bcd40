#include "capture/recipe_recording.h"

#include <utility>
#include <variant>

#include "base/checked.h"

namespace quorvel::capture {
namespace {

using values::ExecutionObservation;
using values::ExecutionPhase;
using values::StatementPredicate;

constexpr std::string_view kEventsCounter = "recipe recording events";

// Primary result codes whose outcome replay reproduces: OK, ERROR, READONLY,
// CONSTRAINT, MISMATCH and RANGE, as a bit set over the primary code.
constexpr std::uint32_t kReplayablePrimaryCodes =
    (1u << 0) | (1u << 1) | (1u << 8) | (1u << 19) | (1u << 20) | (1u << 25);
static_assert(kReplayablePrimaryCodes == 0x2180103);
constexpr std::int32_t kBusyPrimaryCode = 5;

base::RuntimeError contract_violation(std::string message) {
  return base::make_error(base::ErrorKind::ContractViolation, std::move(message));
}

// Codes consistent (primary 0..=255, extended not negative, its low byte the
// primary), the statement stepped with a read-only verdict, inside a transaction.
bool is_stepped_in_transaction(const ExecutionObservation& o) {
  return o.primary >= 0 && o.primary <= 255 && o.extended >= 0 &&
         (o.extended & 0xff) == o.primary && o.phase == ExecutionPhase::Step && o.step_entered &&
         o.readonly.has_value() && o.in_transaction;
}

}  // namespace

base::Result<> recipe_record_checked_statement(CheckedRecipeRecorder& recorder,
                                               std::size_t recorded_statements,
                                               std::optional<std::string> context,
                                               std::vector<std::string> settings) {
  const bool first_checked = !recorder.slots_.has_value();
  if (first_checked && recorded_statements != 0) {
    return base::fail(contract_violation("checked capture cannot follow legacy statements"));
  }
  if (!first_checked && !recorder.slots_->empty() && !recorder.slots_->back().has_value()) {
    return base::fail(contract_violation("preceding statement is incomplete"));
  }
  // Checked before anything changes, so an overflow leaves the recorder intact.
  QV_ASSIGN_OR_RETURN(const std::uint64_t events,
                      base::checked_add<std::uint64_t>(recorder.events_, 1, kEventsCounter));
  if (first_checked) {
    recorder.slots_.emplace();
    recorder.settings_ = std::move(settings);
  }
  recorder.slots_->emplace_back(std::nullopt);
  if (!recorder.context_.has_value()) recorder.context_ = std::move(context);
  recorder.events_ = events;
  return {};
}

base::Result<> recipe_complete_checked_statement(CheckedRecipeRecorder& recorder,
                                                 StatementPredicate predicate) {
  if (!recorder.slots_.has_value() || recorder.slots_->empty()) {
    return base::fail(contract_violation("no checked statement is pending"));
  }
  // PhysicalCommit belongs only to the terminal statement, which the physical commit
  // itself marks; a slot completed with it could never close into a valid recipe, so
  // it is refused here instead of failing the commit later.
  const bool is_commit = std::holds_alternative<StatementPredicate::PhysicalCommit>(predicate.value);
  if (recorder.slots_->back().has_value() || is_commit ||
      !values::checked_outcome_is_replayable(predicate)) {
    return base::fail(contract_violation("invalid statement completion"));
  }
  QV_ASSIGN_OR_RETURN(const std::uint64_t events,
                      base::checked_add<std::uint64_t>(recorder.events_, 1, kEventsCounter));
  recorder.slots_->back() = std::move(predicate);
  recorder.events_ = events;
  return {};
}

void recipe_drop_last_statement(CheckedRecipeRecorder& recorder) {
  if (recorder.slots_.has_value() && !recorder.slots_->empty()) recorder.slots_->pop_back();
  // The count only needs to move on each event; at 2^64 - 1 it stays put rather
  // than wrap back to an earlier value.
  if (recorder.events_ != UINT64_MAX) ++recorder.events_;
}

base::Result<values::Recipe> recipe_observe_physical_commit(
    const CheckedRecipeRecorder& recorder, std::string transaction_id,
    std::vector<values::RecipeStatement> statements) {
  const std::optional<std::vector<RecipeSlot>>& slots = recorder.slots();
  if (!slots.has_value()) {
    return values::validation_to_runtime(
        values::new_recipe(std::move(transaction_id), std::move(statements)),
        base::ErrorKind::ContractViolation);
  }
  if (slots->size() != statements.size() || slots->empty() || slots->back().has_value()) {
    return base::fail(contract_violation("physical commit requires one pending terminal event"));
  }
  std::vector<StatementPredicate> predicates;
  predicates.reserve(slots->size());
  for (std::size_t i = 0; i + 1 < slots->size(); ++i) {
    const RecipeSlot& slot = (*slots)[i];
    if (!slot.has_value()) {
      return base::fail(contract_violation("physical commit has an incomplete prefix"));
    }
    predicates.push_back(*slot);
  }
  predicates.push_back(StatementPredicate{StatementPredicate::PhysicalCommit{}});
  QV_ASSIGN_OR_RETURN(
      values::Recipe recipe,
      values::validation_to_runtime(
          values::new_checked_recipe(std::move(transaction_id), std::move(statements),
                                     std::move(predicates), recorder.context()),
          base::ErrorKind::ContractViolation));
  return values::validation_to_runtime(
      values::recipe_set_settings(std::move(recipe), recorder.settings()),
      base::ErrorKind::ContractViolation);
}

base::Result<values::Recipe> recipe_take_physical_commit(
    const CheckedRecipeRecorder& recorder, std::string transaction_id,
    std::vector<values::RecipeStatement>& statements) {
  // The recipe is built and checked over placeholders: its rules see only how many
  // statements there are. The real statements then move in by exchange.
  QV_ASSIGN_OR_RETURN(values::Recipe recipe,
                      recipe_observe_physical_commit(
                          recorder, std::move(transaction_id),
                          std::vector<values::RecipeStatement>(statements.size())));
  if (!values::recipe_exchange_statements(recipe, statements)) {
    return base::fail(base::ErrorKind::InternalFailure, "recipe statement count changed");
  }
  return recipe;
}

bool observation_has_replayable_code(const ExecutionObservation& observation) {
  return is_stepped_in_transaction(observation) && observation.primary < 32 &&
         ((kReplayablePrimaryCodes >> observation.primary) & 1u) != 0;
}

bool observation_is_busy(const ExecutionObservation& observation) {
  return is_stepped_in_transaction(observation) && observation.primary == kBusyPrimaryCode;
}

}  // namespace quorvel::capture
