/*
 * Checks the recorder that pairs checked SQL statements with the predicate describing how they
 * ended, and the physical commit that turns a recorder plus a statement list into a Recipe.
 * Recording opens an empty slot, completing fills that slot, and dropping removes the last one, so
 * the slot list has to keep pace with the statement list the caller holds. At commit the last slot
 * must still be pending, and the recipe gets a PhysicalCommit predicate in its place. A recorder
 * that never opened a slot yields a plain recipe without predicates. Refusals are tested by
 * copying the recorder beforehand and comparing it afterwards, since a refused call must leave it
 * unchanged.
 */
#include "capture/recipe_recording.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result_matchers.h"
#include "values/recipe_records.h"
#include "values/sql_codec.h"

namespace quorvel::capture {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using values::ExecutionObservation;
using values::ExecutionPhase;
using values::Recipe;
using values::RecipeStatement;
using values::StatementPredicate;

// Refusals in these tests are expected with this kind, so the message text is what tells one
// refusal from another.
constexpr ErrorKind kContract = ErrorKind::ContractViolation;

// An observation that passes the structural checks: the step was entered, a read-only verdict of
// false exists, and the statement ran inside a transaction. With those fixed, the two result codes
// alone decide the outcome, and tests that need another fault change one field of the result.
ExecutionObservation stepped(std::int32_t primary, std::int32_t extended) {
  return ExecutionObservation{ExecutionPhase::Step, primary, extended, true, false, true};
}

StatementPredicate observed(ExecutionObservation observation) {
  return StatementPredicate{StatementPredicate::Observed{observation}};
}

StatementPredicate non_replayable(ExecutionObservation observation, std::string reason) {
  return StatementPredicate{StatementPredicate::NonReplayable{observation, std::move(reason)}};
}

StatementPredicate physical_commit() {
  return StatementPredicate{StatementPredicate::PhysicalCommit{}};
}

// The value is bound as a single positional parameter, so two statements with the same SQL still
// differ when their values do.
RecipeStatement statement(std::string sql, std::int64_t value) {
  auto params = values::encode_sql_bindings(
      values::SqlBindings::positional({values::SqlValue{value}}));
  // ASSERT macros need a void function, so this helper records a failure with EXPECT and carries
  // on with empty bytes instead of reading a missing value.
  EXPECT_TRUE(params.has_value());
  return RecipeStatement{std::move(sql), params.value_or(base::Bytes{})};
}

// The index is bound into the statement, so a recipe that loses, repeats or reorders statements no
// longer matches. Two calls with the same count give equal lists, which lets tests compare a list
// with a freshly built one after it was passed to a call.
std::vector<RecipeStatement> statements(std::size_t count) {
  std::vector<RecipeStatement> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(statement("INSERT INTO t VALUES (?)", static_cast<std::int64_t>(i)));
  }
  return out;
}

// Encodes the recipe as a list of one, viewing the argument in place through a span. As in
// statement(), a failure is reported without ending the test and empty bytes are returned.
base::Bytes encoded(const Recipe& recipe) {
  auto bytes = values::encode_recipe_list(std::span<const Recipe>(&recipe, 1));
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(base::Bytes{});
}

// Expected recipes are built through the values layer's own constructors.
base::Result<Recipe> runtime(values::ValidationResult<Recipe> result) {
  // A failure to build the expected value surfaces as InternalFailure, so it can't be confused
  // with the ContractViolation that the code under test returns.
  return values::validation_to_runtime(std::move(result), ErrorKind::InternalFailure);
}

const std::vector<std::string> kSettings = {"PRAGMA main.foreign_keys='ON'"};

// ---------------------------------------------------------------------------
// Completion predicates

struct CompletionCase {
  const char* name;
  StatementPredicate predicate;
  bool accepted;
};

// An Observed predicate is held to stricter rules than a NonReplayable one. The first must have
// finished a step inside a transaction with a replayable code, while the second may stop at an
// earlier phase or run outside a transaction, but needs a reason and consistent fields.
TEST(RecipeRecordingTest, CompletionAcceptsOnlyReplayableOutcomes) {
  const ExecutionObservation bind{ExecutionPhase::Bind, 0, 0, false, std::nullopt, true};
  const ExecutionObservation prepare{ExecutionPhase::Prepare, 1, 1, false, std::nullopt, false};
  // These three variants start from an observation that is accepted as it stands and spoil a
  // single field, so a refusal can be put down to that field.
  ExecutionObservation outside = stepped(0, 0);
  outside.in_transaction = false;
  ExecutionObservation no_verdict = stepped(0, 0);
  no_verdict.readonly.reset();
  ExecutionObservation not_entered = stepped(0, 0);
  not_entered.step_entered = false;
  // SQLite keeps the primary code in the low byte of the extended one: 2067 = 8 * 256 + 19 fits
  // primary 19, while 2068 has low byte 20 and doesn't. The negative rows are built to pass a
  // plain mask, as -1 & 255 is 255 and -255 & 255 is 1, so they prove that the sign is checked as
  // well. For 256 the low byte is 0, which can't equal the primary.
  const std::vector<CompletionCase> cases = {
      {"constraint unique", observed(stepped(19, 2067)), true},
      {"extended low byte differs", observed(stepped(19, 2068)), false},
      {"ok", observed(stepped(0, 0)), true},
      {"error", observed(stepped(1, 1)), true},
      {"readonly", observed(stepped(8, 8)), true},
      {"mismatch", observed(stepped(20, 20)), true},
      {"range", observed(stepped(25, 25)), true},
      {"busy", observed(stepped(5, 5)), false},
      {"full", observed(stepped(13, 13)), false},
      {"primary above 255", observed(stepped(256, 256)), false},
      {"negative primary", observed(stepped(-1, 255)), false},
      {"negative extended", observed(stepped(1, -255)), false},
      {"observed needs step", observed(bind), false},
      {"observed needs transaction", observed(outside), false},
      {"observed needs verdict", observed(no_verdict), false},
      {"observed needs step entered", observed(not_entered), false},
      {"non-replayable at prepare", non_replayable(prepare, "schema changed"), true},
      {"non-replayable outside transaction", non_replayable(outside, "autocommit"), true},
      {"non-replayable busy", non_replayable(stepped(5, 5), "busy"), true},
      {"non-replayable empty reason", non_replayable(prepare, ""), false},
      {"non-replayable step without verdict", non_replayable(no_verdict, "x"), false},
      {"non-replayable bind but entered",
       non_replayable(ExecutionObservation{ExecutionPhase::Bind, 0, 0, true, false, true}, "x"),
       false},
      {"non-replayable bad codes", non_replayable(stepped(19, 2068), "x"), false},
      {"physical commit is not a completion", physical_commit(), false},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedRecipeRecorder recorder;
    ASSERT_THAT(recipe_record_checked_statement(recorder, 0, std::nullopt, {}), IsOk());
    // Copied after the slot was opened, so the comparison in the refused branch also proves that
    // the slot is still pending and could be completed later.
    const CheckedRecipeRecorder before = recorder;
    const auto result = recipe_complete_checked_statement(recorder, c.predicate);
    if (c.accepted) {
      ASSERT_THAT(result, IsOk());
      ASSERT_EQ(recorder.slots()->size(), 1u);
      EXPECT_EQ(recorder.slots()->back(), std::optional<StatementPredicate>(c.predicate));
      // One event for the record and one for the completion.
      EXPECT_EQ(recorder.events(), 2u);
    } else {
      EXPECT_THAT(result, FailsWith(kContract, "invalid statement completion"));
      EXPECT_EQ(recorder, before);
    }
  }
}

// The two classifiers are checked side by side because they must not overlap: a busy result is
// never replayable here. Both can be false, as for a busy code seen outside a transaction.
TEST(RecipeRecordingTest, ObservationClassification) {
  struct Case {
    const char* name;
    ExecutionObservation observation;
    bool replayable;
    bool busy;
  };
  ExecutionObservation busy_outside = stepped(5, 5);
  busy_outside.in_transaction = false;
  ExecutionObservation busy_no_verdict = stepped(5, 5);
  busy_no_verdict.readonly.reset();
  // Both classifiers accept extended codes whose low byte matches the primary: 1555 = 6 * 256 + 19
  // counts as a constraint and 517 = 2 * 256 + 5 as busy. With (5, 6) the low byte is 6, so the
  // pair is inconsistent and not busy either. A busy code also has to come from a step with a
  // verdict inside a transaction.
  const std::vector<Case> cases = {
      {"ok", stepped(0, 0), true, false},
      {"constraint primary key", stepped(19, 1555), true, false},
      {"readonly", stepped(8, 8), true, false},
      {"busy", stepped(5, 5), false, true},
      {"busy snapshot", stepped(5, 517), false, true},
      {"busy with wrong low byte", stepped(5, 6), false, false},
      {"busy outside transaction", busy_outside, false, false},
      {"busy without verdict", busy_no_verdict, false, false},
      {"busy at prepare",
       ExecutionObservation{ExecutionPhase::Prepare, 5, 5, false, std::nullopt, true}, false,
       false},
      {"locked", stepped(6, 6), false, false},
      {"ioerr", stepped(10, 10), false, false},
      {"primary 32", stepped(32, 32), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(observation_has_replayable_code(c.observation), c.replayable);
    EXPECT_EQ(observation_is_busy(c.observation), c.busy);
  }
}

// ---------------------------------------------------------------------------
// Recording order

TEST(RecipeRecordingTest, FirstCheckedStatementTakesSettingsAndContext) {
  CheckedRecipeRecorder recorder;
  // Absent slots and an empty slot list are different states. Absent means no checked statement
  // was ever recorded, and the commit then builds a plain recipe.
  EXPECT_FALSE(recorder.slots().has_value());
  ASSERT_THAT(recipe_record_checked_statement(recorder, 0, "ctx-1", kSettings), IsOk());
  ASSERT_TRUE(recorder.slots().has_value());
  // An empty optional marks a slot that is pending, waiting for its completion.
  EXPECT_EQ(*recorder.slots(), std::vector<RecipeSlot>{std::nullopt});
  EXPECT_EQ(recorder.settings(), kSettings);
  EXPECT_EQ(recorder.context(), std::optional<std::string>("ctx-1"));
  EXPECT_EQ(recorder.events(), 1u);

  // Without this completion the next record would be refused, because a pending slot may not be
  // followed by another.
  ASSERT_THAT(recipe_complete_checked_statement(recorder, observed(stepped(0, 0))), IsOk());
  // Later settings are discarded and the first context stays.
  ASSERT_THAT(recipe_record_checked_statement(recorder, 1, "ctx-2",
                                              {"PRAGMA main.query_only='ON'"}),
              IsOk());
  EXPECT_EQ(recorder.settings(), kSettings);
  EXPECT_EQ(recorder.context(), std::optional<std::string>("ctx-1"));
  EXPECT_EQ(recorder.slots()->size(), 2u);
  // Record, complete, record. The discarded settings and context don't add an event or take one
  // away.
  EXPECT_EQ(recorder.events(), 3u);
}

// Context and settings follow different rules. Settings are fixed by the first checked statement
// even when it passes none, whereas the context stays open until some statement supplies one.
TEST(RecipeRecordingTest, LaterStatementTakesFirstReportedContext) {
  CheckedRecipeRecorder recorder;
  ASSERT_THAT(recipe_record_checked_statement(recorder, 0, std::nullopt, {}), IsOk());
  ASSERT_THAT(recipe_complete_checked_statement(recorder, observed(stepped(0, 0))), IsOk());
  ASSERT_THAT(recipe_record_checked_statement(recorder, 1, "late", {}), IsOk());
  EXPECT_EQ(recorder.context(), std::optional<std::string>("late"));
}

// Setup and call are separate so that the copy can be taken between them: only the refused call is
// covered by the comparison, not the steps that lead up to it.
TEST(RecipeRecordingTest, RefusedCallsChangeNothing) {
  struct Case {
    const char* name;
    // Brings a fresh recorder into the state under test.
    void (*setup)(CheckedRecipeRecorder&);
    // The refused call.
    base::Result<> (*call)(CheckedRecipeRecorder&);
    const char* message;
  };
  // These lambdas capture nothing, which is what lets them convert to the plain function pointers
  // in Case. An ASSERT inside one returns from the lambda only and doesn't stop the test that
  // called it.
  const auto record_first = [](CheckedRecipeRecorder& r) {
    ASSERT_THAT(recipe_record_checked_statement(r, 0, "ctx", kSettings), IsOk());
  };
  const auto record_and_complete = [](CheckedRecipeRecorder& r) {
    ASSERT_THAT(recipe_record_checked_statement(r, 0, std::nullopt, {}), IsOk());
    ASSERT_THAT(recipe_complete_checked_statement(r, observed(stepped(0, 0))), IsOk());
  };
  // Leaves a slot list that is present but empty, a different state from a fresh recorder, though
  // completing is refused with the same message in both.
  const auto record_and_drop = [](CheckedRecipeRecorder& r) {
    ASSERT_THAT(recipe_record_checked_statement(r, 0, std::nullopt, {}), IsOk());
    recipe_drop_last_statement(r);
  };
  // The index passed to a record call is the number of statements already in the list. Index 2 on
  // a recorder without slots therefore means two plain statements came first, and the capture
  // can't become checked halfway. Completing twice finds a last slot that is already filled, so it
  // is reported as an invalid completion and not as a missing slot.
  const std::vector<Case> cases = {
      {"checked after plain statements", [](CheckedRecipeRecorder&) {},
       [](CheckedRecipeRecorder& r) {
         return recipe_record_checked_statement(r, 2, "ctx", kSettings);
       },
       "checked capture cannot follow legacy statements"},
      {"second record while pending", record_first,
       [](CheckedRecipeRecorder& r) {
         return recipe_record_checked_statement(r, 1, "other", {"PRAGMA main.query_only='ON'"});
       },
       "preceding statement is incomplete"},
      {"complete without slots", [](CheckedRecipeRecorder&) {},
       [](CheckedRecipeRecorder& r) {
         return recipe_complete_checked_statement(r, observed(stepped(0, 0)));
       },
       "no checked statement is pending"},
      {"complete after the only slot was dropped", record_and_drop,
       [](CheckedRecipeRecorder& r) {
         return recipe_complete_checked_statement(r, observed(stepped(0, 0)));
       },
       "no checked statement is pending"},
      {"complete twice", record_and_complete,
       [](CheckedRecipeRecorder& r) {
         return recipe_complete_checked_statement(r, observed(stepped(0, 0)));
       },
       "invalid statement completion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedRecipeRecorder recorder;
    c.setup(recorder);
    const CheckedRecipeRecorder before = recorder;
    EXPECT_THAT(c.call(recorder), FailsWith(kContract, c.message));
    EXPECT_EQ(recorder, before);
  }
}

TEST(RecipeRecordingTest, DropRemovesLastSlotAndAlwaysCountsAnEvent) {
  CheckedRecipeRecorder recorder;
  // Dropping with no slots is allowed. It counts as an event but must not create a slot list, or
  // the recorder would turn from plain to checked.
  recipe_drop_last_statement(recorder);
  EXPECT_FALSE(recorder.slots().has_value());
  EXPECT_EQ(recorder.events(), 1u);

  ASSERT_THAT(recipe_record_checked_statement(recorder, 0, std::nullopt, kSettings), IsOk());
  ASSERT_THAT(recipe_complete_checked_statement(recorder, observed(stepped(0, 0))), IsOk());
  ASSERT_THAT(recipe_record_checked_statement(recorder, 1, std::nullopt, {}), IsOk());
  recipe_drop_last_statement(recorder);  // the pending one
  // The earlier completed slot becomes the last one again and keeps its predicate.
  EXPECT_EQ(*recorder.slots(), std::vector<RecipeSlot>{observed(stepped(0, 0))});
  recipe_drop_last_statement(recorder);  // a completed one
  EXPECT_TRUE(recorder.slots().has_value());
  // The list stays present after its last slot is gone, so the recorder still counts as checked.
  // CommitRefusals shows that a commit in this state is refused instead of falling back to a plain
  // recipe.
  EXPECT_TRUE(recorder.slots()->empty());
  recipe_drop_last_statement(recorder);  // nothing left
  EXPECT_TRUE(recorder.slots()->empty());
  EXPECT_EQ(recorder.settings(), kSettings);
  // One drop at the start, then record, complete and record, then three drops, the last of which
  // had nothing to remove.
  EXPECT_EQ(recorder.events(), 7u);

  // Slots stay present, so a new first statement keeps the original settings.
  ASSERT_THAT(recipe_record_checked_statement(recorder, 0, std::nullopt, {}), IsOk());
  EXPECT_EQ(recorder.settings(), kSettings);
}

// ---------------------------------------------------------------------------
// Physical commit

TEST(RecipeRecordingTest, PlainCommitBuildsPlainRecipe) {
  // A const recorder is enough, because observing a commit reads the recorder and doesn't change
  // it.
  const CheckedRecipeRecorder recorder;
  QV_ASSERT_OK_AND_ASSIGN(const Recipe recipe,
                          recipe_observe_physical_commit(recorder, "tx-1", statements(2)));
  QV_ASSERT_OK_AND_ASSIGN(const Recipe expected, runtime(values::new_recipe("tx-1", statements(2))));
  EXPECT_FALSE(recipe.is_checked());
  EXPECT_TRUE(recipe.settings().empty());
  EXPECT_FALSE(recipe.context().has_value());
  // The encoded form is compared as well as the objects, so a difference in what would be written
  // out shows up by itself.
  EXPECT_EQ(encoded(recipe), encoded(expected));
  EXPECT_EQ(recipe, expected);
}

// Three statements with two completed slots and one pending. The commit supplies the third
// predicate itself, the context comes from the second statement because the first had none, and
// the third statement's context comes too late to count.
TEST(RecipeRecordingTest, CheckedCommitEndsWithPhysicalCommit) {
  CheckedRecipeRecorder recorder;
  const StatementPredicate first = observed(stepped(19, 2067));
  const StatementPredicate second = non_replayable(
      ExecutionObservation{ExecutionPhase::Prepare, 1, 1, false, std::nullopt, true},
      "reads the clock");
  ASSERT_THAT(recipe_record_checked_statement(recorder, 0, std::nullopt, kSettings), IsOk());
  ASSERT_THAT(recipe_complete_checked_statement(recorder, first), IsOk());
  ASSERT_THAT(recipe_record_checked_statement(recorder, 1, "uses random()", {}), IsOk());
  ASSERT_THAT(recipe_complete_checked_statement(recorder, second), IsOk());
  ASSERT_THAT(recipe_record_checked_statement(recorder, 2, "ignored", {}), IsOk());
  const CheckedRecipeRecorder before = recorder;

  QV_ASSERT_OK_AND_ASSIGN(const Recipe recipe,
                          recipe_observe_physical_commit(recorder, "tx-7", statements(3)));
  QV_ASSERT_OK_AND_ASSIGN(Recipe expected,
                          runtime(values::new_checked_recipe("tx-7", statements(3),
                                                             {first, second, physical_commit()},
                                                             "uses random()")));
  // Settings are not an argument of the checked constructor, so they are added in a second step
  // that takes the recipe by move and hands back the result.
  QV_ASSERT_OK_AND_ASSIGN(expected, runtime(values::recipe_set_settings(std::move(expected), kSettings)));
  EXPECT_EQ(encoded(recipe), encoded(expected));
  EXPECT_EQ(recipe, expected);
  // The PhysicalCommit predicate goes into the recipe alone. The recorder's own last slot is still
  // pending afterwards, so observing the same commit again would start from the same state.
  EXPECT_EQ(recorder, before);
}

// The smallest checked commit: the single slot is both first and terminal, so no completion is
// ever called and PhysicalCommit is the only predicate.
TEST(RecipeRecordingTest, SingleStatementCheckedCommit) {
  CheckedRecipeRecorder recorder;
  ASSERT_THAT(recipe_record_checked_statement(recorder, 0, std::nullopt, {}), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(const Recipe recipe,
                          recipe_observe_physical_commit(recorder, "tx-1", statements(1)));
  QV_ASSERT_OK_AND_ASSIGN(const Recipe expected,
                          runtime(values::new_checked_recipe("tx-1", statements(1),
                                                             {physical_commit()}, std::nullopt)));
  EXPECT_EQ(encoded(recipe), encoded(expected));
  EXPECT_TRUE(recipe.settings().empty());
}

TEST(RecipeRecordingTest, CommitRefusals) {
  struct Case {
    const char* name;
    // Records into a fresh recorder; returns nothing.
    void (*setup)(CheckedRecipeRecorder&);
    std::string transaction_id;
    std::size_t statement_count;
    const char* message;
  };
  // One completed and one pending slot, which is a valid state for exactly two statements. The
  // cases with three and one statements break only the count, and the last case, with a count of
  // 2, breaks only the transaction id.
  const auto pending_pair = [](CheckedRecipeRecorder& r) {
    ASSERT_THAT(recipe_record_checked_statement(r, 0, std::nullopt, {}), IsOk());
    ASSERT_THAT(recipe_complete_checked_statement(r, observed(stepped(0, 0))), IsOk());
    ASSERT_THAT(recipe_record_checked_statement(r, 1, std::nullopt, {}), IsOk());
  };
  // The loop index doubles as the statement count, so it matches the slots already present on each
  // pass.
  const auto three_completed = [](CheckedRecipeRecorder& r) {
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_THAT(recipe_record_checked_statement(r, i, std::nullopt, {}), IsOk());
      ASSERT_THAT(recipe_complete_checked_statement(r, observed(stepped(0, 0))), IsOk());
    }
  };
  const auto dropped_only = [](CheckedRecipeRecorder& r) {
    ASSERT_THAT(recipe_record_checked_statement(r, 0, std::nullopt, {}), IsOk());
    recipe_drop_last_statement(r);
  };
  // Recording takes the settings without checking their form; the refusal comes at commit, when
  // the recipe is built. The empty context below behaves in the same way.
  const auto bad_settings = [](CheckedRecipeRecorder& r) {
    ASSERT_THAT(recipe_record_checked_statement(r, 0, std::nullopt, {"PRAGMA journal_mode=WAL"}),
                IsOk());
  };
  const auto empty_context = [](CheckedRecipeRecorder& r) {
    ASSERT_THAT(recipe_record_checked_statement(r, 0, "", {}), IsOk());
  };
  // For "no slots left" the counts agree, zero slots and zero statements, yet the commit is
  // refused for lack of a terminal slot. The message differs from that of the plain case without
  // statements, which shows that the recorder is still treated as checked.
  const std::vector<Case> cases = {
      {"plain without statements", [](CheckedRecipeRecorder&) {}, "tx-1", 0,
       "recipe statements cannot be empty"},
      {"plain without transaction id", [](CheckedRecipeRecorder&) {}, "", 1,
       "transaction_id must be a non-empty string"},
      {"three statements two slots", pending_pair, "tx-1", 3,
       "physical commit requires one pending terminal event"},
      {"one statement two slots", pending_pair, "tx-1", 1,
       "physical commit requires one pending terminal event"},
      {"terminal slot completed", three_completed, "tx-1", 3,
       "physical commit requires one pending terminal event"},
      {"no slots left", dropped_only, "tx-1", 0,
       "physical commit requires one pending terminal event"},
      {"settings not canonical", bad_settings, "tx-1", 1, "invalid recipe connection settings"},
      {"empty context", empty_context, "tx-1", 1, "invalid checked recipe predicates"},
      {"checked without transaction id", pending_pair, "", 2,
       "transaction_id must be a non-empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedRecipeRecorder recorder;
    c.setup(recorder);
    const CheckedRecipeRecorder before = recorder;
    EXPECT_THAT(recipe_observe_physical_commit(recorder, c.transaction_id,
                                               statements(c.statement_count)),
                FailsWith(kContract, c.message));
    // Taking refuses the same way and leaves the capture's list as it was.
    std::vector<RecipeStatement> list = statements(c.statement_count);
    EXPECT_THAT(recipe_take_physical_commit(recorder, c.transaction_id, list),
                FailsWith(kContract, c.message));
    // Taking moves statements out of the caller's list on success, so a refusal has to leave them
    // there or put them back. A capture whose commit was refused still needs them.
    EXPECT_EQ(list, statements(c.statement_count));
    EXPECT_EQ(recorder, before);
  }
}

// Observing and taking must produce the same recipe. The difference is in the list: taking empties
// its entries in place but keeps its length, and the exchange afterwards can hand the statements
// back.
TEST(RecipeRecordingTest, TakingBuildsTheObservedRecipeAndLeavesPlaceholders) {
  const auto plain = [](CheckedRecipeRecorder&) {};
  const auto checked = [](CheckedRecipeRecorder& r) {
    ASSERT_THAT(recipe_record_checked_statement(r, 0, "uses random()", kSettings), IsOk());
    ASSERT_THAT(recipe_complete_checked_statement(r, non_replayable(stepped(1, 1), "reads the clock")),
                IsOk());
    ASSERT_THAT(recipe_record_checked_statement(r, 1, std::nullopt, {}), IsOk());
    ASSERT_THAT(recipe_complete_checked_statement(r, observed(stepped(19, 2067))), IsOk());
    ASSERT_THAT(recipe_record_checked_statement(r, 2, std::nullopt, {}), IsOk());
  };
  struct Case {
    const char* name;
    void (*setup)(CheckedRecipeRecorder&);
    std::size_t statement_count;
  };
  const std::vector<Case> cases = {{"plain", plain, 1}, {"plain several", plain, 3}, {"checked", checked, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedRecipeRecorder recorder;
    c.setup(recorder);
    const CheckedRecipeRecorder before = recorder;
    // The observed recipe serves as the reference and gets a list of its own, so the later take
    // can't disturb it.
    QV_ASSERT_OK_AND_ASSIGN(const Recipe expected,
                            recipe_observe_physical_commit(recorder, "tx-3", statements(c.statement_count)));
    std::vector<RecipeStatement> list = statements(c.statement_count);
    QV_ASSERT_OK_AND_ASSIGN(Recipe recipe, recipe_take_physical_commit(recorder, "tx-3", list));
    EXPECT_EQ(recipe, expected);
    EXPECT_EQ(encoded(recipe), encoded(expected));
    // Default-constructed statements, one for each statement taken. The unchanged length is what
    // allows the exchange below to match entry for entry.
    EXPECT_EQ(list, std::vector<RecipeStatement>(c.statement_count));
    EXPECT_EQ(recorder, before);
    // The exchange gives the statements back, and refuses a list of another length.
    ASSERT_TRUE(values::recipe_exchange_statements(recipe, list));
    EXPECT_EQ(list, statements(c.statement_count));
    std::vector<RecipeStatement> longer = statements(c.statement_count + 1);
    EXPECT_FALSE(values::recipe_exchange_statements(recipe, longer));
    EXPECT_EQ(longer, statements(c.statement_count + 1));
    // After the successful exchange the recipe holds the placeholders. The refused one must not
    // have moved anything in either direction, so they are still there.
    EXPECT_EQ(recipe.statements(), std::vector<RecipeStatement>(c.statement_count));
  }
}

}  // namespace
}  // namespace quorvel::capture
