// Commit group identifiers and the replay write and prepare gates.
#include "branch/replay_gates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "branch_record_test_support.h"
#include "local_branch_fixture.h"
#include "support/result_matchers.h"
#include "values/crypto.h"

namespace quorvel::branch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::plain_recipe;
using values::RecipeStatement;
using values::StatementPredicate;

// Only the phase varies. The identifier matters as well: the replaying group ID hashes it, so the
// expected value in the identifier test is made from the same digest_of("rebase").
RebaseState state(values::RebasePhase phase) {
  return RebaseState{.identifier = test::digest_of("rebase"),
                     .kind = values::RebaseKind::Resync,
                     .phase = phase,
                     .sync_identifier = std::nullopt,
                     .previous_base = std::nullopt,
                     .remote_revision = test::digest_of("remote"),
                     .remote_epoch = 1,
                     .attempt_nonce = *values::parse_transaction_id("nonce"),
                     .remote_piece_digests = {},
                     .remote_recipes = {}};
}

// Bindings are given as text and stored as bytes, so a case can change the bindings alone: "INSERT
// 1" with "b" and with "x" are different statements.
RecipeStatement statement(std::string sql, std::string params = "") {
  return RecipeStatement{std::move(sql), base::to_bytes(params)};
}

// Sets primary and extended to the same code and fixes the other fields, so two of these
// predicates differ only by the code passed in.
StatementPredicate observed_code(std::int32_t code) {
  values::ExecutionObservation o;
  o.phase = values::ExecutionPhase::Step;
  o.primary = code;
  o.extended = code;
  o.step_entered = true;
  o.readonly = false;
  o.in_transaction = true;
  return StatementPredicate{StatementPredicate::Observed{o}};
}

// Each call to checked() in this file ends its outcomes with this predicate, prefixes included,
// even where the head has an observed code at that position.
StatementPredicate physical_commit() { return StatementPredicate{StatementPredicate::PhysicalCommit{}}; }

// The outcomes match the statements one to one, so a shorter prefix needs a shorter outcome list
// too. Leaving out the context makes a recipe with none, which is not the same as one with a
// different context.
values::Recipe checked(std::string id, std::vector<RecipeStatement> statements,
                       std::vector<StatementPredicate> outcomes,
                       std::optional<std::string> context = std::nullopt) {
  auto recipe = values::new_checked_recipe(std::move(id), std::move(statements),
                                           std::move(outcomes), std::move(context));
  EXPECT_TRUE(recipe.has_value());
  return std::move(*recipe);
}

// Checks that only the Replaying phase changes the form of the identifier; a staged rebase gives
// the same result as no rebase at all.
TEST(CommitGroupIdTest, PlainAndReplayingIdentifiers) {
  const auto staged = std::optional(state(values::RebasePhase::Staged));
  const auto replaying = std::optional(state(values::RebasePhase::Replaying));

  // Without a replaying rebase the identifier is prefix ":" transaction ID.
  for (const auto& rebase : {std::optional<RebaseState>(), staged}) {
    EXPECT_EQ(branch_commit_group_id(rebase, "txn", "tx-1")->str(), "txn:tx-1");
    EXPECT_EQ(branch_commit_group_id(rebase, "commit", "tx-1")->str(), "commit:tx-1");
  }

  // Replaying: "replay-" prefix ":" hex SHA-256 of prefix 0 identifier 0 ID.
  const std::string input = std::string("txn") + '\0' + test::digest_of("rebase").str() + '\0' + "tx-1";
  // The separators in the hashed input are appended as characters. Written as the string literal
  // "\0" they would add nothing, and the hash would be taken over the three parts run together.
  const std::string expected =
      "replay-txn:" + base::hex_lower(values::sha256(base::as_bytes(input)));
  QV_ASSERT_OK_AND_ASSIGN(auto id, branch_commit_group_id(replaying, "txn", "tx-1"));
  EXPECT_EQ(id.str(), expected);
  // "replay-txn:" has 11 characters and a SHA-256 digest in hex has 64, so the identifier has 75
  // whatever the length of the transaction ID.
  EXPECT_EQ(id.size(), 11u + 64u);
  // The prefix stands in the visible part and in the hashed input, so the two kinds of group for
  // one transaction never share this identifier.
  EXPECT_NE(branch_commit_group_id(replaying, "commit", "tx-1")->str(), expected);
}

// Tests both sides of the limit: "txn:" adds 4 characters, so 124 makes 128, which is accepted,
// and 125 makes 129, which is refused.
TEST(CommitGroupIdTest, IdentifierMustBeAPortableToken) {
  EXPECT_THAT(branch_commit_group_id(std::nullopt, "txn", std::string(125, 'a')),
              FailsWith(ErrorKind::InternalFailure, "local group_id is not a portable token"));
  EXPECT_THAT(branch_commit_group_id(std::nullopt, "txn", std::string(124, 'a')), IsOk());
}

// One call of a gate: run() builds the rebase state and the queue from `phase` and `queue_empty`,
// then passes the ID and the recipe as separate arguments, so the two can disagree.
struct GateCase {
  std::string label;
  std::optional<values::RebasePhase> phase;  // none: no rebase state
  bool queue_empty;
  std::string transaction_id;
  values::Recipe recipe;
  // Empty means that the gate must let the call through.
  std::optional<std::pair<ErrorKind, std::string>> error;
};

// The mismatch cases of the write gate share this message, so the case label is what tells which
// condition was broken.
constexpr const char* kWriteRefused = "only the next durable replay recipe may write";
constexpr const char* kPrepareRefused = "only the next checked replay prefix may prepare";
// Paired with ErrorKind::Integrity and not ContractViolation: a replay with an empty queue is a
// fault in the branch's state, not in the caller's request.
constexpr const char* kNoQueued = "active replay has no queued transaction";

// Runs a table against one of the two gates. They take the same arguments, so `write_gate` is all
// that selects between them.
void run(const std::vector<GateCase>& cases, const values::Recipe& head, bool write_gate) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<RebaseState> rebase;
    if (c.phase) rebase = state(*c.phase);
    ReplayQueueView queue;
    // The view is given the address of the head, which belongs to the calling test and must stay
    // alive until the gate returns. With queue_empty set, the view stays default-made.
    if (!c.queue_empty) queue = ReplayQueueView{&head, 2};
    auto result = write_gate ? check_replay_write_gate(rebase, queue, c.transaction_id, c.recipe)
                             : check_replay_prepare_gate(rebase, queue, c.transaction_id, c.recipe);
    if (c.error) {
      EXPECT_THAT(result, FailsWith(c.error->first, c.error->second));
    } else {
      EXPECT_THAT(result, IsOk());
    }
  }
}

// The write gate wants the whole head recipe, unlike the prepare gate, which accepts a prefix.
TEST(ReplayWriteGateTest, OnlyTheQueueHeadMayWrite) {
  using values::RebasePhase;
  const auto head = plain_recipe("t1", {statement("INSERT 1")});
  const auto refused = std::pair{ErrorKind::ContractViolation, std::string(kWriteRefused)};
  // The first two cases pass with an empty queue and an unrelated transaction, so the gate must
  // look at the phase before the queue. In the last case the recipe equals the head and only the
  // ID argument differs, which must be enough to refuse.
  const std::vector<GateCase> cases = {
      {"no rebase", std::nullopt, true, "t9", plain_recipe("t9", {statement("X")}), std::nullopt},
      {"staged rebase", RebasePhase::Staged, true, "t9", plain_recipe("t9", {statement("X")}),
       std::nullopt},
      {"empty queue", RebasePhase::Replaying, true, "t1", head,
       std::pair{ErrorKind::Integrity, std::string(kNoQueued)}},
      {"the head", RebasePhase::Replaying, false, "t1", head, std::nullopt},
      {"another transaction", RebasePhase::Replaying, false, "t2",
       plain_recipe("t2", {statement("INSERT 1")}), refused},
      {"same ID, other recipe", RebasePhase::Replaying, false, "t1",
       plain_recipe("t1", {statement("INSERT 2")}), refused},
      {"same recipe, other ID argument", RebasePhase::Replaying, false, "t2", head, refused},
  };
  run(cases, head, /*write_gate=*/true);
}

// Allows a recipe whose statements and bindings begin the head's list, under the same ID and
// context. The predicates must agree too, except the last one of the prefix.
TEST(ReplayPrepareGateTest, OnlyACheckedPrefixOfTheHeadMayPrepare) {
  using values::RebasePhase;
  const auto s0 = statement("INSERT 0", "a");
  const auto s1 = statement("INSERT 1", "b");
  const auto s2 = statement("INSERT 2", "c");
  const auto head = checked("t1", {s0, s1, s2}, {observed_code(0), observed_code(0), physical_commit()}, "ctx");
  const auto refused = std::pair{ErrorKind::ContractViolation, std::string(kPrepareRefused)};
  // With {s0, s1}, the predicate at position 1 is the commit where the head has code 0, and the
  // gate accepts it because it is the prefix's last. At position 0, code 19 against the head's 0
  // is refused, since another predicate follows it.
  const std::vector<GateCase> cases = {
      {"no rebase", std::nullopt, true, "t9", plain_recipe("t9", {s0}), std::nullopt},
      {"staged rebase", RebasePhase::Staged, false, "t9", plain_recipe("t9", {s0}), std::nullopt},
      {"empty queue", RebasePhase::Replaying, true, "t1", head,
       std::pair{ErrorKind::Integrity, std::string(kNoQueued)}},
      {"the whole head", RebasePhase::Replaying, false, "t1", head, std::nullopt},
      {"a prefix whose last predicate differs", RebasePhase::Replaying, false, "t1",
       checked("t1", {s0, s1}, {observed_code(0), physical_commit()}, "ctx"), std::nullopt},
      {"first statement only", RebasePhase::Replaying, false, "t1",
       checked("t1", {s0}, {physical_commit()}, "ctx"), std::nullopt},
      {"an earlier predicate differs", RebasePhase::Replaying, false, "t1",
       checked("t1", {s0, s1}, {observed_code(19), physical_commit()}, "ctx"), refused},
      {"other bindings", RebasePhase::Replaying, false, "t1",
       checked("t1", {s0, statement("INSERT 1", "x")}, {observed_code(0), physical_commit()}, "ctx"), refused},
      {"other SQL", RebasePhase::Replaying, false, "t1",
       checked("t1", {s0, statement("INSERT 9", "b")}, {observed_code(0), physical_commit()}, "ctx"), refused},
      {"more statements than the head", RebasePhase::Replaying, false, "t1",
       checked("t1", {s0, s1, s2, s2},
               {observed_code(0), observed_code(0), observed_code(0), physical_commit()}, "ctx"),
       refused},
      {"other context", RebasePhase::Replaying, false, "t1",
       checked("t1", {s0, s1}, {observed_code(0), physical_commit()}, "other"), refused},
      {"context absent on one side", RebasePhase::Replaying, false, "t1",
       checked("t1", {s0, s1}, {observed_code(0), physical_commit()}), refused},
      {"plain against checked", RebasePhase::Replaying, false, "t1", plain_recipe("t1", {s0, s1}),
       refused},
      {"another transaction", RebasePhase::Replaying, false, "t2",
       checked("t2", {s0}, {physical_commit()}, "ctx"), refused},
  };
  run(cases, head, /*write_gate=*/false);
}

// Plain recipes have no predicates, so statements alone decide. "A" begins the head {A, B} and
// passes; "B" is in the head but not at its start and is refused.
TEST(ReplayPrepareGateTest, PlainPrefixOfAPlainHead) {
  const auto head = plain_recipe("t1", {statement("A"), statement("B")});
  const auto replaying = std::optional(state(values::RebasePhase::Replaying));
  const ReplayQueueView queue{&head, 1};
  EXPECT_THAT(check_replay_prepare_gate(replaying, queue, "t1", plain_recipe("t1", {statement("A")})),
              IsOk());
  EXPECT_THAT(check_replay_prepare_gate(replaying, queue, "t1", plain_recipe("t1", {statement("B")})),
              FailsWith(ErrorKind::ContractViolation, kPrepareRefused));
}

// The two predicates that make up the head in the prepare test are replayable. Code 5 sits in a
// predicate of the same shape, so the result depends on the code and not just on the kind of
// predicate.
TEST(ReplayableOutcomeTest, ValidityRuleOfPredicates) {
  EXPECT_TRUE(values::checked_outcome_is_replayable(observed_code(0)));
  EXPECT_TRUE(values::checked_outcome_is_replayable(physical_commit()));
  EXPECT_FALSE(values::checked_outcome_is_replayable(observed_code(5)));  // SQLITE_BUSY
}

}  // namespace
}  // namespace quorvel::branch
