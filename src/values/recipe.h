// Recipes and local commits as in-memory values: the statements and connection
// settings that replay one transaction, the statement predicates of a checked
// recipe, and the validated local commit that the branch stores.
//
// The new_* constructors and recipe_set_settings are the only way to build a
// Recipe or LocalCommit; each checks its invariants in a fixed order and reports
// the first rule broken as a ValidationError. Values are plain owned data (deep
// copies, no shared state); any thread may build, copy or read them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "values/domain.h"
#include "values/statement_params.h"

namespace quorvel::values {

// One statement of a recipe: its SQL text and its encoded bindings.
struct RecipeStatement {
  std::string sql;
  StatementParams params;
  bool operator==(const RecipeStatement&) const = default;
};

// The expected outcome of one statement of a checked recipe.
struct StatementPredicate {
  // Stepped inside a transaction and ended with a reproducible result code.
  struct Observed {
    ExecutionObservation observation;
    bool operator==(const Observed&) const = default;
  };
  // Ended in a way replay cannot reproduce; `reason` explains it.
  struct NonReplayable {
    ExecutionObservation observation;
    std::string reason;
    bool operator==(const NonReplayable&) const = default;
  };
  // The statement whose execution committed the transaction.
  struct PhysicalCommit {
    bool operator==(const PhysicalCommit&) const = default;
  };

  std::variant<Observed, NonReplayable, PhysicalCommit> value;

  bool operator==(const StatementPredicate&) const = default;
};

// The predicate validity rule every outcome of a checked recipe must pass.
bool checked_outcome_is_replayable(const StatementPredicate& predicate);

// What is needed to replay one transaction. Plain when `outcomes()` is absent,
// checked when present (then one outcome per statement, the last PhysicalCommit).
//
// The statements (which carry the bindings, megabytes for a transaction of large
// blobs) are held once and shared by every copy of a recipe: the outbox, a frozen
// prefix, a publication plan and a revision hold the same list. They are never
// changed while shared (see recipe_exchange_statements), so copies stay values and
// any thread may read its own or a shared const one.
class Recipe {
 public:
  const std::string& transaction_id() const { return transaction_id_; }
  const std::vector<RecipeStatement>& statements() const;
  // Canonical connection-context pragmas, in the order they were recorded.
  const std::vector<std::string>& settings() const { return settings_; }
  const std::optional<std::vector<StatementPredicate>>& outcomes() const { return outcomes_; }
  // Present only on a checked recipe, and then non-empty.
  const std::optional<std::string>& context() const { return context_; }
  bool is_checked() const { return outcomes_.has_value(); }

  // Equal contents (shared statements compare equal without looking at them).
  bool operator==(const Recipe& other) const;

 private:
  Recipe() = default;
  friend ValidationResult<Recipe> new_recipe(std::string transaction_id,
                                             std::vector<RecipeStatement> statements);
  friend ValidationResult<Recipe> new_checked_recipe(std::string transaction_id,
                                                     std::vector<RecipeStatement> statements,
                                                     std::vector<StatementPredicate> outcomes,
                                                     std::optional<std::string> context);
  friend ValidationResult<Recipe> recipe_set_settings(Recipe recipe,
                                                      std::vector<std::string> settings);
  friend bool recipe_exchange_statements(Recipe& recipe, std::vector<RecipeStatement>& statements);

  std::string transaction_id_;
  std::shared_ptr<std::vector<RecipeStatement>> statements_ = std::make_shared<std::vector<RecipeStatement>>();
  std::vector<std::string> settings_;
  std::optional<std::vector<StatementPredicate>> outcomes_;
  std::optional<std::string> context_;
};

// A plain recipe: settings empty, outcomes and context absent.
ValidationResult<Recipe> new_recipe(std::string transaction_id,
                                    std::vector<RecipeStatement> statements);
// A checked recipe with one outcome per statement; settings empty.
ValidationResult<Recipe> new_checked_recipe(std::string transaction_id,
                                            std::vector<RecipeStatement> statements,
                                            std::vector<StatementPredicate> outcomes,
                                            std::optional<std::string> context);
// Replaces the settings after checking every one is a canonical context pragma
// and the recipe is checked (a plain recipe takes no settings).
ValidationResult<Recipe> recipe_set_settings(Recipe recipe, std::vector<std::string> settings);

// Exchanges the recipe's statements with `statements` when both lists hold the same
// number of statements, and answers true; otherwise changes nothing and answers false.
// Every rule of a recipe depends on its statements only through their number, so a
// recipe built and checked over placeholder statements can take the real ones this
// way without copying them, and give them back.
bool recipe_exchange_statements(Recipe& recipe, std::vector<RecipeStatement>& statements);

// The canonical text of a replayable connection-context pragma, e.g.
// "PRAGMA main.foreign_keys='ON'", or nothing when replay cannot reproduce it.
std::optional<std::string> canonical_context_pragma(std::string_view schema,
                                                    std::string_view name,
                                                    std::string_view value);

// The capture profile that produced a local commit (not the EngineProfile).
enum class CommitProfile : std::uint8_t { Rollback = 0, Wal = 1 };

// The new content of one changed piece of a commit.
struct AfterImage {
  std::uint64_t index = 0;
  Digest digest;
  bool operator==(const AfterImage&) const = default;
};

// One committed local transaction as the branch stores it.
class LocalCommit {
 public:
  std::uint64_t sequence() const { return sequence_; }
  const TransactionId& transaction_id() const { return transaction_id_; }
  CommitProfile profile() const { return profile_; }
  std::uint64_t previous_piece_count() const { return previous_piece_count_; }
  std::uint64_t piece_count() const { return piece_count_; }
  const Recipe& recipe() const { return recipe_; }
  // Strictly increasing by index, every index below piece_count().
  const std::vector<AfterImage>& after_images() const { return after_images_; }

  bool operator==(const LocalCommit&) const = default;

 private:
  LocalCommit(std::uint64_t sequence, TransactionId transaction_id, CommitProfile profile,
              std::uint64_t previous_piece_count, std::uint64_t piece_count, Recipe recipe,
              std::vector<AfterImage> after_images)
      : sequence_(sequence),
        transaction_id_(std::move(transaction_id)),
        profile_(profile),
        previous_piece_count_(previous_piece_count),
        piece_count_(piece_count),
        recipe_(std::move(recipe)),
        after_images_(std::move(after_images)) {}
  friend ValidationResult<LocalCommit> new_local_commit(
      std::uint64_t sequence, TransactionId transaction_id, CommitProfile profile,
      std::uint64_t previous_piece_count, std::uint64_t piece_count, Recipe recipe,
      std::vector<AfterImage> after_images);

  std::uint64_t sequence_;
  TransactionId transaction_id_;
  CommitProfile profile_;
  std::uint64_t previous_piece_count_;
  std::uint64_t piece_count_;
  Recipe recipe_;
  std::vector<AfterImage> after_images_;
};

ValidationResult<LocalCommit> new_local_commit(std::uint64_t sequence,
                                               TransactionId transaction_id,
                                               CommitProfile profile,
                                               std::uint64_t previous_piece_count,
                                               std::uint64_t piece_count, Recipe recipe,
                                               std::vector<AfterImage> after_images);

// The checks of new_local_commit, in the same order with the same errors, on fields
// the caller keeps: nothing is copied or moved.
ValidationResult<void> check_local_commit_fields(const TransactionId& transaction_id,
                                                 std::uint64_t previous_piece_count,
                                                 std::uint64_t piece_count, const Recipe& recipe,
                                                 const std::vector<AfterImage>& after_images);

// check_local_commit_fields on an existing commit: whether new_local_commit would
// accept its fields again, without building a copy.
ValidationResult<void> check_local_commit(const LocalCommit& commit);

}  // namespace quorvel::values
