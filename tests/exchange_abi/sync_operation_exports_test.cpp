// The sync-operation exports end to end: sessions opened through the session
// exports publish into a filesystem bucket through start, exchange, complete and
// release, on both engine profiles. Poll follows the three states; the refusals
// carry their exact codes and messages; an outcome reaches only the session whose
// prefix it published.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/sync_point.h"
#include "exchange_abi/sync_operation.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/token_registries.h"
#include "session/session_sync_support.h"
#include "storage/host_errors.h"
#include "support/temp_dir.h"
#include "sync_operation_support.h"

namespace quorvel::exchange_abi::test {
namespace {

using session::test::execute_ok;
using session::test::FailsWithCode;
using session::test::kContractViolationCode;
using session::test::kInternalFailureCode;
using session::test::read_branch_status;
using session::test::Succeeds;

// Runs the sync-operation exports against a session and a filesystem bucket, under two profiles. A
// start freezes the session's pending transactions behind an operation handle, the exchange
// publishes them and leaves an outcome on the operation, the completion applies that outcome to
// the session, and the release ends the handle. Polling reports the progress as state 1, 2 or 3.
// The fixture gives each test its own bucket and exchange, while the sync points and the
// identifier counter are shared by the process, so a test that changes them has to put them back.
class SyncOperationExportsTest : public session::test::SessionTest {
 protected:
  // The base fixture goes first and the exchange second; TearDown undoes this in reverse, so the
  // exchange is closed before the base fixture takes down its own state.
  void SetUp() override {
    SessionTest::SetUp();
    exchange_ = open_exchange(bucket_dir_.path());
  }
  void TearDown() override {
    // open_exchange answers 0 when the open failed, so 0 means there is nothing to close and the
    // failure already recorded is not followed by a close of handle 0.
    if (exchange_ != 0) drop_exchange(exchange_);
    SessionTest::TearDown();
  }

  // Writes the table and `rows` rows; answers the pending transaction count (the
  // WAL profile commits its bootstrap as well).
  std::uint64_t write(std::uint64_t session, int rows) {
    // IF NOT EXISTS lets a test call this more than once on one session without the second call
    // failing.
    execute_ok(session, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)");
    for (int i = 0; i < rows; ++i) execute_ok(session, "INSERT INTO t (v) VALUES ('row " + std::to_string(i) + "')");
    // The count is read back instead of computed from rows: with rows = 2 the statements are one
    // CREATE and two INSERTs, but the total also depends on the profile. Tests compare against
    // this value for that reason.
    return read_branch_status(session).pending_transactions;
  }

  // Uses EXPECT because an ASSERT cannot return from a function with a result. After a failed
  // start the test runs on with handle 0, and its later steps then fail too.
  std::uint64_t start(std::uint64_t session) {
    StartResult started = start_sync(session);
    EXPECT_THAT(started.call, Succeeds());
    EXPECT_NE(started.operation, 0u);
    return started.operation;
  }

  // A member, so it is destroyed only after TearDown has run; the exchange is dropped while this
  // object still exists.
  quorvel::testing::TempDir bucket_dir_;
  std::uint64_t exchange_ = 0;
};

TEST_P(SyncOperationExportsTest, PollFollowsAPublicationThroughItsThreeStates) {
  // Kept from before the start, because completion brings the live count down to 0 and the
  // published count must match what was pending here.
  const std::uint64_t pending = write(session_, 2);
  const std::uint64_t operation = start(session_);
  PollResult polled = poll_sync(operation);
  ASSERT_THAT(polled.call, Succeeds());
  EXPECT_EQ(polled.status.struct_size, 32u);
  EXPECT_EQ(polled.status.state, 1u);
  EXPECT_EQ(polled.status.has_prepared_sync, 1u);
  EXPECT_NE(polled.status.prepared_sync_token, 0u);
  EXPECT_EQ(polled.status.sync_outcome_token, 0u);
  // Saved now because the token can no longer be polled after the release, and the end of the test
  // has to show that it left the registry.
  const std::uint64_t prepared_token = polled.status.prepared_sync_token;
  ASSERT_TRUE(runtime_abi::prepared_sync_registry().lookup(prepared_token).has_value());

  OutcomeResult exchanged = exchange_sync(operation, exchange_);
  ASSERT_THAT(exchanged.call, Succeeds());
  EXPECT_EQ(exchanged.record.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  // The whole frozen prefix is published in one exchange, since start was called without a limit.
  EXPECT_EQ(exchanged.record.published_transaction_count, pending);
  EXPECT_EQ(exchanged.record.has_base_revision, 0u);            // a first publication
  EXPECT_NE(exchanged.record.outcome_token, 0u);
  polled = poll_sync(operation);
  EXPECT_EQ(polled.status.state, 2u);
  // The record and the status must name the same registered outcome, so a caller that lost the
  // record can still get the token by polling.
  EXPECT_EQ(polled.status.sync_outcome_token, exchanged.record.outcome_token);
  EXPECT_EQ(read_branch_status(session_).pending_transactions, pending);  // nothing applied yet

  OutcomeResult completed = complete_sync(operation);
  ASSERT_THAT(completed.call, Succeeds());
  // The byte comparison includes outcome_token, so completion has to report the outcome the
  // exchange registered and may not register a second one.
  EXPECT_EQ(std::memcmp(&completed.record, &exchanged.record, sizeof(SyncOutcomeV1)), 0);
  EXPECT_EQ(poll_sync(operation).status.state, 3u);
  const BranchStatusV1 branch = read_branch_status(session_);
  EXPECT_EQ(branch.pending_transactions, 0u);
  EXPECT_EQ(branch.has_base_revision, 1u);
  // Completion makes the published revision the session's new base. The pair of checks matters: a
  // base that moved without clearing the pending count would offer the same transactions again.
  EXPECT_EQ(std::memcmp(branch.base_revision, exchanged.record.published_revision, 32), 0);

  // Complete again: the same record, nothing changes.
  OutcomeResult again = complete_sync(operation);
  ASSERT_THAT(again.call, Succeeds());
  EXPECT_EQ(std::memcmp(&again.record, &completed.record, sizeof(SyncOutcomeV1)), 0);

  // Release has three effects, checked in turn: the handle stops resolving, and both the prepared
  // token and the outcome token leave their registries.
  ASSERT_THAT(release_sync(operation), Succeeds());
  EXPECT_THAT(poll_sync(operation).call,
              FailsWithCode(kContractViolationCode, "sync-operation handle is invalid or released"));
  EXPECT_FALSE(runtime_abi::prepared_sync_registry().lookup(prepared_token).has_value());
  EXPECT_FALSE(runtime_abi::sync_outcome_registry().lookup(exchanged.record.outcome_token).has_value());
}

// No write comes before the start, so there is no prefix to prepare. The operation still has to go
// through all three states, with both tokens at 0 throughout.
TEST_P(SyncOperationExportsTest, AnEmptySyncOperationChecksTheRemoteAndPublishesNothing) {
  const std::uint64_t operation = start(session_);
  PollResult polled = poll_sync(operation);
  EXPECT_EQ(polled.status.state, 1u);
  EXPECT_EQ(polled.status.has_prepared_sync, 0u);
  EXPECT_EQ(polled.status.prepared_sync_token, 0u);

  SyncOutcomeV1 zero;
  // The expected record comes from the init export. The variable has no initializer, so the
  // comparisons below count on that export to write every byte of it.
  quorvel_runtime_sync_outcome_init_v1(&zero);
  OutcomeResult exchanged = exchange_sync(operation, exchange_);
  ASSERT_THAT(exchanged.call, Succeeds());
  EXPECT_EQ(std::memcmp(&exchanged.record, &zero, sizeof zero), 0);
  polled = poll_sync(operation);
  // The state moves to 2 although the outcome token stays 0. Whether an exchange has finished must
  // therefore be read from the state, not from the token.
  EXPECT_EQ(polled.status.state, 2u);
  EXPECT_EQ(polled.status.sync_outcome_token, 0u);

  OutcomeResult completed = complete_sync(operation);
  ASSERT_THAT(completed.call, Succeeds());
  EXPECT_EQ(std::memcmp(&completed.record, &zero, sizeof zero), 0);
  EXPECT_EQ(poll_sync(operation).status.state, 3u);
  EXPECT_THAT(release_sync(operation), Succeeds());
}

TEST_P(SyncOperationExportsTest, StepsOutOfOrderAreRefusedAndAFailedExchangeMayBeRetried) {
  write(session_, 1);
  const std::uint64_t operation = start(session_);
  // Completion in state 1 is refused and changes nothing: the exchange further down still starts
  // from state 1 and succeeds.
  EXPECT_THAT(complete_sync(operation).call,
              FailsWithCode(kContractViolationCode, "sync operation has no completed exchange"));

  // An exchange handle that names nothing fails the step; the operation stays at 1.
  OutcomeResult failed = exchange_sync(operation, exchange_ + 1000);
  EXPECT_THAT(failed.call, FailsWithCode(kContractViolationCode, "exchange handle is invalid or released"));
  // The helper passes in a zeroed record, so a size of 216 shows that the export initialises the
  // output even when the step fails. Kind 0 tells the caller that no outcome was written.
  EXPECT_EQ(failed.record.struct_size, 216u);
  EXPECT_EQ(failed.record.kind, 0u);
  EXPECT_EQ(poll_sync(operation).status.state, 1u);

  OutcomeResult exchanged = exchange_sync(operation, exchange_);
  ASSERT_THAT(exchanged.call, Succeeds());
  // A second exchange must not replace the first outcome. The poll after it still shows the token
  // of the first record, which is the one completion will apply.
  OutcomeResult twice = exchange_sync(operation, exchange_);
  EXPECT_THAT(twice.call, FailsWithCode(kContractViolationCode, "sync operation already has an exchange outcome"));
  EXPECT_EQ(poll_sync(operation).status.sync_outcome_token, exchanged.record.outcome_token);
  ASSERT_THAT(complete_sync(operation).call, Succeeds());
  // The same call now meets a different refusal than before completion: the message follows the
  // state, with an outcome present in state 2 and the operation complete in state 3.
  EXPECT_THAT(exchange_sync(operation, exchange_).call,
              FailsWithCode(kContractViolationCode, "sync operation already is complete"));
  EXPECT_THAT(release_sync(operation), Succeeds());
}

TEST_P(SyncOperationExportsTest, OutputsAreCheckedBeforeTheHandleIsLookedUp) {
  struct Case {
    const char* name;
    CallOutcome call;
    const char* message;
  };
  // The size and null cases pass handle 0, which is itself refused. Getting the output's message
  // instead proves that the output is checked first. Sizes 215 and 217 sit on either side of the
  // accepted 216, so neither a shorter nor a longer record passes. The calls run while this array
  // is built; the loop only compares their results.
  const Case cases[] = {
      {"exchange 215", exchange_sync(0, exchange_, 215).call,
       "sync-operation outcome output has the wrong structure size"},
      {"exchange 217", exchange_sync(0, exchange_, 217).call,
       "sync-operation outcome output has the wrong structure size"},
      {"complete 215", complete_sync(0, 215).call, "sync-operation outcome output has the wrong structure size"},
      {"exchange null", call_export([&](ErrorV1* error) {
         // Null is passed with the correct size 216, so the size check cannot be what refuses the
         // call.
         return quorvel_runtime_sync_operation_exchange_v1(0, exchange_, nullptr, 216, error);
       }),
       "sync-operation outcome output is null"},
      {"complete null",
       call_export([](ErrorV1* error) { return quorvel_runtime_sync_operation_complete_v1(0, nullptr, 216, error); }),
       "sync-operation outcome output is null"},
      {"poll 31", poll_sync(0, 31).call, "sync-operation status output has the wrong structure size"},
      {"poll null",
       call_export([](ErrorV1* error) { return quorvel_runtime_sync_operation_poll_v1(0, nullptr, 32, error); }),
       "sync-operation status output is null"},
      {"exchange of handle 0", exchange_sync(0, exchange_).call, "sync-operation handle must be nonzero"},
      {"poll of handle 0", poll_sync(0).call, "sync-operation handle must be nonzero"},
      {"release of handle 0", release_sync(0), "sync-operation handle must be nonzero"},
      {"start without output", call_export([&](ErrorV1* error) {
         // Here the session handle is valid, which leaves the null output as the only reason for
         // the refusal.
         return quorvel_runtime_session_start_sync_v1(session_, QUORVEL_SYNC_LIMIT_NONE_V1, nullptr, error);
       }),
       "sync-operation output is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.call, FailsWithCode(kContractViolationCode, c.message));
  }
}

TEST_P(SyncOperationExportsTest, ReleaseDuringAnExchangeOnAnotherThreadIsRefused) {
  write(session_, 1);
  const std::uint64_t operation = start(session_);
  base::SyncPoints& points = base::SyncPoints::instance();
  // Each pair makes the second point wait for the first. The exchange thread passes
  // exchange-begun, which lets this thread through test:release; it then stops at exchange-step
  // until this thread passes test:released. All the calls between the two test points therefore
  // meet an exchange that has begun and cannot finish.
  points.load_dependencies({{"sync-operation:exchange-begun", "test:release"},
                            {"test:released", "sync-operation:exchange-step"}});
  points.enable();
  // Written by the other thread and read only after the join, so it needs no lock.
  OutcomeResult exchanged;
  std::thread exchanger([&] { exchanged = exchange_sync(operation, exchange_); });
  points.process("test:release");
  EXPECT_THAT(release_sync(operation), FailsWithCode(kContractViolationCode, "sync operation has active work"));
  PollResult polled = poll_sync(operation);
  EXPECT_THAT(polled.call, Succeeds());
  // A running exchange is not a state of its own: polling is allowed meanwhile and still answers
  // 1.
  EXPECT_EQ(polled.status.state, 1u);
  // The refusal has to come at once. If this call went on to the exchange step, it would wait for
  // a point that this same thread passes only afterwards, and the test would hang.
  EXPECT_THAT(exchange_sync(operation, exchange_).call,
              FailsWithCode(kContractViolationCode, "sync operation already has an active exchange"));
  // Must come before the join, because the exchange thread is held until this point has been
  // passed.
  points.process("test:released");
  exchanger.join();
  // Reset only after the join, when no thread can still be waiting on these points, and before the
  // test ends so that later tests do not inherit the dependencies.
  points.reset();
  EXPECT_THAT(exchanged.call, Succeeds());
  EXPECT_EQ(exchanged.record.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  // Release is accepted in state 2. Only active work blocks it; an outcome that was never
  // completed does not.
  EXPECT_THAT(release_sync(operation), Succeeds());
}

// A panic inside a step is caught at the step, reported as its own internal failure,
// and leaves the operation where it was: the step can be run again.
TEST_P(SyncOperationExportsTest, APanicInAStepFailsThatStepOnly) {
  write(session_, 1);
  const std::uint64_t operation = start(session_);
  base::SyncPoints& points = base::SyncPoints::instance();
  // The callback throws from within the step, after the operation has marked the exchange as
  // running. That mark must be cleared on the way out, or the retry would be refused as a second
  // active exchange.
  points.set_callback("sync-operation:exchange-step", [] { throw std::runtime_error("injected"); });
  points.set_callback("sync-operation:completion-step", [] { throw std::runtime_error("injected"); });
  points.enable();
  EXPECT_THAT(exchange_sync(operation, exchange_).call,
              FailsWithCode(kInternalFailureCode, "sync-operation exchange panicked"));
  EXPECT_EQ(poll_sync(operation).status.state, 1u);
  // Removes the throwing callback; without this the retry would fail in the same way.
  points.reset();
  ASSERT_THAT(exchange_sync(operation, exchange_).call, Succeeds());

  // Installed again because the reset above dropped the callbacks and switched the points off.
  points.set_callback("sync-operation:completion-step", [] { throw std::runtime_error("injected"); });
  points.enable();
  EXPECT_THAT(complete_sync(operation).call,
              FailsWithCode(kInternalFailureCode, "sync-operation completion panicked"));
  // The outcome survives the failed completion, so the retry applies it without another exchange.
  EXPECT_EQ(poll_sync(operation).status.state, 2u);
  points.reset();
  ASSERT_THAT(complete_sync(operation).call, Succeeds());
  EXPECT_EQ(poll_sync(operation).status.state, 3u);
  EXPECT_THAT(release_sync(operation), Succeeds());
}

// A failed allocation inside a step is no panic: the step fails with the Runtime
// ABI's out-of-memory error and can be run again.
TEST_P(SyncOperationExportsTest, AFailedAllocationInAStepIsOutOfMemory) {
  write(session_, 1);
  const std::uint64_t operation = start(session_);
  base::SyncPoints& points = base::SyncPoints::instance();
  // Both kinds of failure carry kInternalFailureCode, so the message is what separates an
  // allocation failure from a panic.
  points.set_callback("sync-operation:exchange-step", [] { throw std::bad_alloc(); });
  points.enable();
  EXPECT_THAT(exchange_sync(operation, exchange_).call,
              FailsWithCode(kInternalFailureCode, runtime_abi::kOutOfMemoryMessage));
  EXPECT_EQ(poll_sync(operation).status.state, 1u);
  points.reset();
  ASSERT_THAT(exchange_sync(operation, exchange_).call, Succeeds());

  points.set_callback("sync-operation:completion-step", [] { throw std::bad_alloc(); });
  points.enable();
  EXPECT_THAT(complete_sync(operation).call, FailsWithCode(kInternalFailureCode, runtime_abi::kOutOfMemoryMessage));
  // Still 2: running out of memory while applying costs neither the outcome nor the right to
  // complete later.
  EXPECT_EQ(poll_sync(operation).status.state, 2u);
  points.reset();
  ASSERT_THAT(complete_sync(operation).call, Succeeds());
  EXPECT_EQ(poll_sync(operation).status.state, 3u);
  EXPECT_THAT(release_sync(operation), Succeeds());
}

TEST_P(SyncOperationExportsTest, AnOutcomeIsAppliedOnlyToTheSessionItWasProducedFor) {
  quorvel::testing::TempDir other_dir;
  const std::uint64_t other = session::test::open_session(other_dir.path(), GetParam());
  write(session_, 1);
  // The second session writes too, so its own pending count would show it if the first session's
  // completion touched the wrong session.
  const std::uint64_t other_pending = write(other, 2);
  const std::uint64_t operation = start(session_);
  OutcomeResult exchanged = exchange_sync(operation, exchange_);
  ASSERT_THAT(exchanged.call, Succeeds());
  // The registered outcome belongs to the operation's session.
  EXPECT_THAT(session::test::apply_sync(other, exchanged.record.outcome_token).call,
              FailsWithCode(kContractViolationCode, "sync outcome belongs to another session handle"));
  ASSERT_THAT(complete_sync(operation).call, Succeeds());
  EXPECT_EQ(read_branch_status(session_).pending_transactions, 0u);
  // Read after the first session has completed: the count is as it was and there is still no base
  // revision.
  const BranchStatusV1 untouched = read_branch_status(other);
  EXPECT_EQ(untouched.pending_transactions, other_pending);
  EXPECT_EQ(untouched.has_base_revision, 0u);
  EXPECT_THAT(release_sync(operation), Succeeds());

  // The other session publishes its own prefix second and meets a moved head.
  const std::uint64_t second = start(other);
  OutcomeResult conflict = exchange_sync(second, exchange_);
  // A lost race is an outcome and not an error: the call succeeds, and the caller has to look at
  // the record's kind. This session has no base, yet the bucket already has the first session's
  // revision as its head.
  ASSERT_THAT(conflict.call, Succeeds());
  EXPECT_EQ(conflict.record.kind, QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1);
  EXPECT_EQ(conflict.reason, "remote head is not the prepared base");
  EXPECT_EQ(conflict.record.has_conflict_revision, 1u);
  EXPECT_EQ(std::memcmp(conflict.record.conflict_revision, exchanged.record.published_revision, 32), 0);
  OutcomeResult completed = complete_sync(second);
  ASSERT_THAT(completed.call, Succeeds());
  EXPECT_EQ(completed.record.kind, QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1);
  // The texts are compared, not the record bytes, because each record carries its own reason
  // buffer, which the helper copies out and releases.
  EXPECT_EQ(completed.reason, conflict.reason);
  EXPECT_EQ(read_branch_status(other).pending_transactions, other_pending);  // nothing applied
  EXPECT_THAT(release_sync(second), Succeeds());
  // The fixture knows nothing of this session, so the test closes and releases it itself, after
  // the operation that uses it is gone.
  EXPECT_THAT(session::test::close_session(other), Succeeds());
  EXPECT_THAT(session::test::release_session(other), Succeeds());
}

TEST_P(SyncOperationExportsTest, StepsOnAClosedSessionAreRefusedAndReleaseStillWorks) {
  write(session_, 1);
  const std::uint64_t operation = start(session_);
  ASSERT_THAT(session::test::close_session(session_), Succeeds());
  EXPECT_THAT(exchange_sync(operation, exchange_).call,
              FailsWithCode(kContractViolationCode, "session handle is closed"));
  // No exchange has run, so this call could also be refused for that. The message shows that the
  // closed session is noticed before the operation's state. Poll and release do not need an open
  // session.
  EXPECT_THAT(complete_sync(operation).call, FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_EQ(poll_sync(operation).status.state, 1u);
  EXPECT_THAT(release_sync(operation), Succeeds());
}

TEST_P(SyncOperationExportsTest, EveryStepIsRefusedAtOnceInsideAStorageCallback) {
  // Started before the scope opens, since a start inside it is refused as well.
  const std::uint64_t operation = start(session_);
  constexpr const char* kInCallback = "recursive exchange call from a storage callback is refused";
  {
    storage::StorageCallbackScope callback;
    EXPECT_THAT(exchange_sync(operation, exchange_).call, FailsWithCode(kContractViolationCode, kInCallback));
    // Completion is out of order here too, yet the callback refusal is the one reported, so that
    // check runs before the operation is examined.
    EXPECT_THAT(complete_sync(operation).call, FailsWithCode(kContractViolationCode, kInCallback));
    EXPECT_THAT(poll_sync(operation).call, FailsWithCode(kContractViolationCode, kInCallback));
    EXPECT_THAT(release_sync(operation), FailsWithCode(kContractViolationCode, kInCallback));
    // Start is an export of the session and so answers with the session's wording, unlike the four
    // calls above.
    EXPECT_THAT(start_sync(session_).call,
                FailsWithCode(kContractViolationCode, "recursive session call from a storage callback is refused"));
  }
  // Succeeds as soon as the scope has ended, so the refused release inside it left the handle
  // valid.
  EXPECT_THAT(release_sync(operation), Succeeds());
}

TEST_P(SyncOperationExportsTest, AnExhaustedIdentifierSpaceFailsTheStartAndTheFrozenPrefixIsReused) {
  const std::uint64_t pending = write(session_, 2);
  const std::uint64_t saved = sync_operation_id_counter_for_testing();
  // A counter at the maximum counts as used up, so the start fails when it asks for an identifier.
  set_sync_operation_id_counter_for_testing(std::numeric_limits<std::uint64_t>::max());
  StartResult refused = start_sync(session_);
  // Restored before anything is checked, because the second start below needs an identifier.
  set_sync_operation_id_counter_for_testing(saved);
  EXPECT_THAT(refused.call, FailsWithCode(kInternalFailureCode, "sync-operation identifier space is exhausted"));
  // The helper presets the handle to 99, so 0 shows that the export cleared it on failure.
  EXPECT_EQ(refused.operation, 0u);
  // The prefix stayed frozen; a limit of its own count reuses it.
  StartResult started = start_sync(session_, pending);
  ASSERT_THAT(started.call, Succeeds());
  ASSERT_THAT(exchange_sync(started.operation, exchange_).call, Succeeds());
  ASSERT_THAT(complete_sync(started.operation).call, Succeeds());
  // Zero pending shows that the reused prefix covered everything written before the failed start.
  EXPECT_EQ(read_branch_status(session_).pending_transactions, 0u);
  EXPECT_THAT(release_sync(started.operation), Succeeds());
}

TEST_P(SyncOperationExportsTest, ExchangeWithUploadsChecksItsOptionsAndANullRecordIsThePlainExchange) {
  write(session_, 1);
  const std::uint64_t operation = start(session_);
  UploadOptionsV1 options;
  quorvel_runtime_upload_options_init_v1(&options);
  // One byte off the size set by the init export, which is enough to have the options refused.
  options.struct_size = 55;
  SyncOutcomeV1 record;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_sync_operation_exchange_with_uploads_v1(operation, exchange_, &options, &record,
                                                                               sizeof record, error);
              }),
              FailsWithCode(kContractViolationCode, "upload options have the wrong structure size"));
  // Options are refused without using up the exchange, so the same operation can run it next.
  EXPECT_EQ(poll_sync(operation).status.state, 1u);
  ASSERT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_sync_operation_exchange_with_uploads_v1(operation, exchange_, nullptr, &record,
                                                                               sizeof record, error);
              }),
              Succeeds());
  EXPECT_EQ(record.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  EXPECT_THAT(release_sync(operation), Succeeds());
}

// Each test runs once per profile. GetParam hands the same profile to the second session that one
// test opens, so both sessions there run alike.
INSTANTIATE_TEST_SUITE_P(Profiles, SyncOperationExportsTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::exchange_abi::test
