// The sync operation's state machine on its own: the steps of an empty operation
// (no prepared sync), every refusal with its exact message, retries after a failed
// step, idempotent completion, release, outcome equality and the identifier
// counter. The prepared path and the exports are in sync_operation_exports_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "exchange_abi/sync_operation.h"
#include "support/result_matchers.h"
#include "values/domain.h"

namespace quorvel::exchange_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// Checks the state machine by direct calls, with no session or bucket behind it. Each step is a
// pair: a begin call checks the request and marks the work as running, and a finish call takes
// that work back with its result. Only a successful finish moves the phase; a failed one clears
// the mark so that the step can begin again. Small drivers bring an operation to the phase a test
// needs, and separate tests cover comparing outcomes and handing out identifiers from a counter
// that outlives each test.
values::Digest digest_of(char fill) {
  auto digest = values::parse_digest(std::string(64, fill));
  EXPECT_TRUE(digest.has_value());
  return *digest;
}

// Fixed contents, so two calls with the same id give equal outcomes. Passing another id changes
// two of the digests and nothing else.
branch::Published published(char id = 'a') {
  return branch::Published{{}, digest_of(id), digest_of(id), digest_of('b'), 3, nullptr};
}

// The counterpart for a publication that did not happen. The id changes one digest; the reason and
// the other values stay fixed.
branch::NotPublished not_published(char id = 'a') {
  return branch::NotPublished{4, "remote head is not the prepared base", digest_of(id), digest_of('b'),
                              digest_of('c')};
}

// Each call allocates a new object, so two equal outcomes never share a pointer and a comparison
// by address would fail the equality test.
OutcomeRef ref(branch::PublicationOutcome outcome) {
  return std::make_shared<const branch::PublicationOutcome>(std::move(outcome));
}

// The null argument is what makes the operation empty. The default id 7 matters to the refusal
// table: work built by hand with 7 belongs to this operation, work with 8 does not.
std::shared_ptr<SyncOperation> empty_operation(std::uint64_t id = 7) {
  return std::make_shared<SyncOperation>(id, nullptr);
}

// The view is refused after a release. The failure is recorded first, and the fallback value then
// avoids reading a result that holds an error.
SyncPhase phase_of(const SyncOperation& operation) {
  auto view = operation.view();
  EXPECT_TRUE(view.has_value());
  return view ? view->phase : SyncPhase::awaiting_exchange;
}

// Drives an empty operation to the exchanged phase.
void exchange(SyncOperation& operation) {
  auto work = operation.begin_exchange(operation.request());
  // A failed ASSERT leaves only this helper; the calling test goes on with the operation in
  // whatever phase it reached.
  ASSERT_THAT(work, IsOk());
  // A null outcome with token 0 is the only successful result an empty operation accepts.
  ASSERT_THAT(operation.finish_exchange(*work, OutcomeRef{}, 0), IsOk());
}

// Drives an empty operation to complete.
void complete(SyncOperation& operation) {
  exchange(operation);
  auto start = operation.begin_completion(operation.request());
  ASSERT_THAT(start, IsOk());
  // begin_completion answers either work to do or AlreadyComplete. Just after an exchange it is
  // work; with the other alternative std::get would throw.
  ASSERT_THAT(operation.finish_completion(std::get<CompletionWork>(*start), {}), IsOk());
}

TEST(SyncOperationTest, AnEmptyOperationGoesThroughItsThreePhases) {
  auto operation = empty_operation();
  EXPECT_EQ(phase_of(*operation), SyncPhase::awaiting_exchange);
  auto work = operation->begin_exchange(operation->request());
  ASSERT_THAT(work, IsOk());
  EXPECT_EQ(work->operation_id, 7u);
  // Null here tells whoever runs the step that there is nothing to publish.
  EXPECT_EQ(work->prepared, nullptr);
  EXPECT_EQ(phase_of(*operation), SyncPhase::awaiting_exchange);  // running, still state 1
  ASSERT_THAT(operation->finish_exchange(*work, OutcomeRef{}, 0), IsOk());
  EXPECT_EQ(phase_of(*operation), SyncPhase::exchanged);

  auto start = operation->begin_completion(operation->request());
  ASSERT_THAT(start, IsOk());
  ASSERT_TRUE(std::holds_alternative<CompletionWork>(*start));
  ASSERT_THAT(operation->finish_completion(std::get<CompletionWork>(*start), {}), IsOk());
  EXPECT_EQ(phase_of(*operation), SyncPhase::complete);

  // Completion is idempotent: a second one reports the stored (empty) outcome.
  auto again = operation->begin_completion(operation->request());
  ASSERT_THAT(again, IsOk());
  // No work is handed out this time, so there is nothing to finish and the phase stays complete.
  ASSERT_TRUE(std::holds_alternative<AlreadyComplete>(*again));
  EXPECT_EQ(std::get<AlreadyComplete>(*again).outcome, nullptr);
}

// One refusal: the phase to reach first, then the step that is refused.
struct Refusal {
  std::string name;
  // Runs on a new operation and must itself succeed; its ASSERTs report a setup that did not reach
  // the phase.
  std::function<void(SyncOperation&)> setup;
  // Returns a result without a value, so steps with different result types fit into one table.
  std::function<base::Result<>(SyncOperation&)> step;
  std::string message;
};

base::Result<> begin_exchange_step(SyncOperation& operation) {
  // QV_TRY passes a refusal on to the caller. On success the work is dropped without a finish,
  // which leaves the exchange running; the entries that need active work rely on this.
  QV_TRY(operation.begin_exchange(operation.request()));
  return {};
}
base::Result<> begin_completion_step(SyncOperation& operation) {
  // Dropping the work has the same effect here: the completion stays active.
  QV_TRY(operation.begin_completion(operation.request()));
  return {};
}
void begin_exchange_only(SyncOperation& operation) { ASSERT_THAT(begin_exchange_step(operation), IsOk()); }
void nothing(SyncOperation&) {}

TEST(SyncOperationTest, EveryRefusalOfTheStateMachine) {
  // Entries that make the same call from different phases pin down the order of the checks.
  // Finishing with work for id 7 reports no active exchange on a new operation, but not awaiting
  // an exchange once one is done, although none is active then either. So the phase is checked
  // before the running mark, and finish_completion behaves alike.
  const std::vector<Refusal> refusals = {
      {"request of another operation", nothing,
       [](SyncOperation& op) -> base::Result<> {
         // The operation has id 7, so a request made for 8 must be turned away before it marks
         // anything as running.
         QV_TRY(op.begin_exchange(SyncRequest{nullptr, 8}));
         return {};
       },
       "sync request belongs to another operation"},
      {"second exchange while one runs", begin_exchange_only, begin_exchange_step,
       "sync operation already has an active exchange"},
      {"exchange after an exchange", exchange, begin_exchange_step, "sync operation already has an exchange outcome"},
      {"exchange after completion", complete, begin_exchange_step, "sync operation already is complete"},
      {"finish of another operation's exchange", begin_exchange_only,
       [](SyncOperation& op) { return op.finish_exchange(ExchangeWork{nullptr, 8}, OutcomeRef{}, 0); },
       "exchange work belongs to another sync operation"},
      {"finish without a running exchange", nothing,
       [](SyncOperation& op) { return op.finish_exchange(ExchangeWork{nullptr, 7}, OutcomeRef{}, 0); },
       "sync operation has no active exchange"},
      {"finish when exchanged", exchange,
       [](SyncOperation& op) { return op.finish_exchange(ExchangeWork{nullptr, 7}, OutcomeRef{}, 0); },
       "sync operation is not awaiting an exchange"},
      {"an outcome for an empty operation", begin_exchange_only,
       [](SyncOperation& op) { return op.finish_exchange(ExchangeWork{nullptr, 7}, ref(published()), 0); },
       "empty sync operation requires an empty outcome"},
      {"completion before the exchange", nothing, begin_completion_step, "sync operation has no completed exchange"},
      {"completion request of another operation", exchange,
       [](SyncOperation& op) -> base::Result<> {
         // The exchange is already done here, so the foreign id 9 is the only thing wrong with
         // this request.
         QV_TRY(op.begin_completion(SyncRequest{nullptr, 9}));
         return {};
       },
       "sync request belongs to another operation"},
      {"second completion while one runs",
       [](SyncOperation& op) {
         exchange(op);
         ASSERT_THAT(begin_completion_step(op), IsOk());
       },
       begin_completion_step, "sync operation already has an active completion"},
      {"finish of another operation's completion", exchange,
       [](SyncOperation& op) {
         // The completion is begun first so that one really is active; the id 8 in the work is
         // then the sole cause of the refusal.
         EXPECT_THAT(begin_completion_step(op), IsOk());
         return op.finish_completion(CompletionWork{nullptr, 8}, {});
       },
       "completion work belongs to another sync operation"},
      {"finish completion while awaiting the exchange", nothing,
       [](SyncOperation& op) { return op.finish_completion(CompletionWork{nullptr, 7}, {}); },
       "sync operation is not awaiting completion"},
      {"finish completion without a running one", exchange,
       [](SyncOperation& op) { return op.finish_completion(CompletionWork{nullptr, 7}, {}); },
       "sync operation has no active completion"},
      {"release during an exchange", begin_exchange_only,
       [](SyncOperation& op) -> base::Result<> {
         // The tokens that release would return are dropped; the table only looks at the error.
         QV_TRY(op.release());
         return {};
       },
       "sync operation has active work"},
      {"release during a completion",
       [](SyncOperation& op) {
         exchange(op);
         ASSERT_THAT(begin_completion_step(op), IsOk());
       },
       [](SyncOperation& op) -> base::Result<> {
         QV_TRY(op.release());
         return {};
       },
       "sync operation has active work"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // A new operation for each entry, so no refusal can depend on what an earlier entry left
    // behind.
    auto operation = empty_operation();
    refusal.setup(*operation);
    EXPECT_THAT(refusal.step(*operation), FailsWith(ErrorKind::ContractViolation, refusal.message));
  }
}

TEST(SyncOperationTest, AFailedExchangeLeavesTheOperationAwaitingAndMayBeRetried) {
  auto operation = empty_operation();
  auto work = operation->begin_exchange(operation->request());
  ASSERT_THAT(work, IsOk());
  // Finishing with an error hands back that same error, so the caller sees the cause of the failed
  // step and not a message of the state machine.
  EXPECT_THAT(operation->finish_exchange(
                  *work, base::fail(ErrorKind::SyncDeferred, "scheduled retention maintenance was deferred"), 0),
              FailsWith(ErrorKind::SyncDeferred, "scheduled retention maintenance was deferred"));
  EXPECT_EQ(phase_of(*operation), SyncPhase::awaiting_exchange);
  // The refused outcome of an empty operation clears the flag too.
  work = operation->begin_exchange(operation->request());
  // Beginning succeeds again, which proves that the failed finish cleared the running mark;
  // otherwise this would be refused as already active.
  ASSERT_THAT(work, IsOk());
  // An empty operation refuses even an outcome that says nothing was published, and the token 5
  // given with it is not accepted either.
  EXPECT_THAT(operation->finish_exchange(*work, ref(not_published()), 5),
              FailsWith(ErrorKind::ContractViolation, "empty sync operation requires an empty outcome"));
  work = operation->begin_exchange(operation->request());
  ASSERT_THAT(work, IsOk());
  EXPECT_THAT(operation->finish_exchange(*work, OutcomeRef{}, 0), IsOk());
  // Two failed attempts leave no trace: the third reaches the same phase as a first attempt would.
  EXPECT_EQ(phase_of(*operation), SyncPhase::exchanged);
}

TEST(SyncOperationTest, AFailedCompletionLeavesTheOperationExchangedAndMayBeRetried) {
  auto operation = empty_operation();
  exchange(*operation);
  auto start = operation->begin_completion(operation->request());
  ASSERT_THAT(start, IsOk());
  EXPECT_THAT(operation->finish_completion(std::get<CompletionWork>(*start),
                                           base::fail(ErrorKind::ContractViolation, "session handle is closed")),
              FailsWith(ErrorKind::ContractViolation, "session handle is closed"));
  // Back to exchanged, not to awaiting: the exchange is kept and only the completion has to be
  // repeated.
  EXPECT_EQ(phase_of(*operation), SyncPhase::exchanged);
  start = operation->begin_completion(operation->request());
  ASSERT_THAT(start, IsOk());
  // std::get holds because the failed attempt was not recorded as complete; the second begin hands
  // out work again.
  EXPECT_THAT(operation->finish_completion(std::get<CompletionWork>(*start), {}), IsOk());
  EXPECT_EQ(phase_of(*operation), SyncPhase::complete);
}

TEST(SyncOperationTest, ReleaseTakesBothTokensOutAndEveryLaterStepIsRefused) {
  auto operation = empty_operation();
  // Binds session handle 11 and prepared-sync token 12, two different values so that a mix-up of
  // the two would show.
  ASSERT_THAT(operation->bind_registration(11, 12), IsOk());
  auto session = operation->session();
  ASSERT_THAT(session, IsOk());
  EXPECT_EQ(*session, 11u);
  auto tokens = operation->release();
  ASSERT_THAT(tokens, IsOk());
  EXPECT_EQ(tokens->prepared_sync_token, 12u);
  // No exchange has run, so there is no outcome token to give up and 0 stands for none.
  EXPECT_EQ(tokens->outcome_token, 0u);
  constexpr const char* kReleased = "sync-operation handle is released";
  EXPECT_THAT(begin_exchange_step(*operation), FailsWith(ErrorKind::ContractViolation, kReleased));
  EXPECT_THAT(begin_completion_step(*operation), FailsWith(ErrorKind::ContractViolation, kReleased));
  EXPECT_THAT(operation->view(), FailsWith(ErrorKind::ContractViolation, kReleased));
  // A second release is refused too, so the tokens are given out once and cannot be dropped twice
  // by the caller.
  EXPECT_THAT(operation->release(), FailsWith(ErrorKind::ContractViolation, kReleased));
}

TEST(SyncOperationTest, OutcomeEquality) {
  branch::Published other_epoch = published();
  other_epoch.epoch = 9;
  branch::Published no_base = published();
  // The base is optional, and an absent one must not compare equal to a present one.
  no_base.base.reset();
  branch::Published other_plan = published();
  other_plan.plan = nullptr;  // the plan is not compared
  branch::NotPublished other_reason = not_published();
  other_reason.reason = "publication retry limit was exhausted";
  branch::NotPublished no_remote = not_published();
  // Revision and epoch are cleared together, to stand for a remote without a head.
  no_remote.remote_revision.reset();
  no_remote.remote_epoch.reset();

  struct Case {
    const char* name;
    OutcomeRef a, b;
    bool equal;
  };
  // Every entry but the two with absent outcomes builds separate objects, so a true result there
  // comes from comparing contents. Each unequal pair differs in one respect, for example epoch 3
  // against 9, so a field left out of the comparison would show up under its own name.
  const std::vector<Case> cases = {
      {"both absent", nullptr, nullptr, true},
      {"one absent", ref(published()), nullptr, false},
      {"equal published", ref(published()), ref(published()), true},
      {"published, plan aside", ref(published()), ref(other_plan), true},
      {"another epoch", ref(published()), ref(other_epoch), false},
      {"base absent on one side", ref(published()), ref(no_base), false},
      {"another identifier", ref(published('a')), ref(published('d')), false},
      {"published against not published", ref(published()), ref(not_published()), false},
      {"equal not published", ref(not_published()), ref(not_published()), true},
      {"another reason", ref(not_published()), ref(other_reason), false},
      {"remote head absent on one side", ref(not_published()), ref(no_remote), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_sync_outcome(c.a, c.b), c.equal);
    // Compared in both directions, because a check that looks at only one side's optional values
    // could pass in one order and fail in the other.
    EXPECT_EQ(same_sync_outcome(c.b, c.a), c.equal);
  }
}

TEST(SyncOperationTest, IdentifiersAscendAndTheExhaustedCounterStaysPut) {
  // The counter is shared by the process, so its value is kept to restore it at the end.
  const std::uint64_t saved = sync_operation_id_counter_for_testing();
  auto first = next_sync_operation_id();
  auto second = next_sync_operation_id();
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, *first + 1);

  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // One below the maximum is the last identifier that can be handed out. Taking it moves the
  // counter to the maximum, which is never given out itself.
  set_sync_operation_id_counter_for_testing(kLast - 1);
  auto last = next_sync_operation_id();
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(*last, kLast - 1);
  // Tried twice because a counter that still advanced on failure would wrap to 0 and start handing
  // out old identifiers on the next call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT(next_sync_operation_id(),
                FailsWith(ErrorKind::InternalFailure, "sync-operation identifier space is exhausted"));
    EXPECT_EQ(sync_operation_id_counter_for_testing(), kLast);
  }
  // Two identifiers were taken above before the jump. With saved = 5 they were 5 and 6, so the
  // counter resumes at 7 and neither is handed out again.
  set_sync_operation_id_counter_for_testing(saved + 2);
}

}  // namespace
}  // namespace quorvel::exchange_abi
