// The sync-policy exports through the C boundary: record checks, handle lookups,
// closed and poisoned sessions, and the status they report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/auto_sync_state.h"
#include "runtime_abi/session_engine.h"
#include "storage/host_errors.h"
#include "values/domain.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;

// These tests drive the C exports that set a session's sync policy and report its automatic-sync
// status. They register SessionEngine objects directly in the engine registry, so no real session
// is opened. A test usually reaches its starting state through the engine's auto_sync member, by
// starting and finishing steps, closing or poisoning locks. It then calls an export by handle and
// compares the return value, error code and message, or the status record. Engine and handle lead
// to the same state, so a change made through one shows through the other. Text buffers returned
// by the exports are copied and released on the way.
constexpr std::uint32_t kContractViolation = 18;
constexpr std::uint32_t kInternalFailure = 1;

// The explicit length keeps embedded zero bytes, which the pull details contain. An empty buffer
// returns before its data pointer is looked at.
std::string buffer_text(const RuntimeBuffer& buffer) {
  if (buffer.length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The buffer's text; releases it.
std::string take_buffer(RuntimeBuffer& buffer) {
  // The copy has to come before the release, because the bytes belong to the buffer's token.
  std::string text = buffer_text(buffer);
  // A zero token means there is nothing to release, so buffers of a reset record can be passed
  // here too.
  if (buffer.token != 0) {
    ErrorV1 error;
    EXPECT_EQ(quorvel_runtime_buffer_release_v1(buffer.token, &error), 0u);
  }
  // Clearing the record makes a second take return empty text instead of releasing the same token
  // twice.
  buffer = RuntimeBuffer{};
  return text;
}

// The result of one export call. The return value and the code in the error record are kept apart
// so that the matchers can check that they agree; the message is a copy that outlives its buffer.
struct Failure {
  std::uint32_t returned;
  std::uint32_t code;
  std::string message;
};

// GoogleTest uses this to print a mismatch, for example 18/18 "sync policy is null".
std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << failure.returned << "/" << failure.code << " \"" << failure.message << "\"";
}

// Both numbers must equal the expected code: a call that returns 18 but leaves 0 in its error
// record does not match. The message is compared whole, not as a substring.
MATCHER_P2(Fails, code, message, "") {
  return arg.returned == static_cast<std::uint32_t>(code) &&
         arg.code == static_cast<std::uint32_t>(code) && arg.message == message;
}
// Success also requires a zero code and an empty message, so a call that returns 0 but leaves old
// contents in the error record does not match.
MATCHER(Succeeds, "") { return arg.returned == 0 && arg.code == 0 && arg.message.empty(); }

// The mode is set explicitly so that tests using this record do not depend on the mode chosen by
// the init export, which has a test of its own.
SyncPolicyV1 default_record() {
  SyncPolicyV1 record;
  quorvel_runtime_sync_policy_init_v1(&record);
  record.mode = kSyncPolicyRecordAutomatic;
  return record;
}

// Gives a non-null pointer to a static int, not to a real runtime. It must not be dereferenced, so
// the tests can only use paths that leave the runtime alone. The empty deleter is needed because
// static storage must not be deleted.
std::shared_ptr<session::SessionRuntime> placeholder_runtime() {
  static int anchor = 0;
  return {reinterpret_cast<session::SessionRuntime*>(&anchor), [](session::SessionRuntime*) {}};
}

class SyncPolicyExportsTest : public ::testing::Test {
 protected:
  // The registry is not owned by the fixture, so each handle is taken out here. This also runs
  // after a failed ASSERT in the test body.
  void TearDown() override {
    for (const std::uint64_t handle : handles_) (void)engine_registry().take(handle);
  }

  // A registered session; `bound` as if it had an exchange.
  std::pair<SessionEngineRef, std::uint64_t> open_session(bool bound) {
    auto engine = std::make_shared<SessionEngine>(placeholder_runtime(), bound);
    auto handle = engine_registry().register_entry(engine);
    EXPECT_TRUE(handle.has_value());
    handles_.push_back(*handle);
    // The test gets the engine as well as the handle, so it can prepare or inspect the state that
    // the exports reach by handle.
    return {engine, *handle};
  }

  Failure set_policy(std::uint64_t session, const SyncPolicyV1* record) {
    ErrorV1 error;
    std::memset(&error, 0xAB, sizeof(error));  // the export resets it first
    const std::uint32_t returned =
        quorvel_runtime_session_set_sync_policy_v1(session, record, &error);
    return {returned, error.code, take_buffer(error.message)};
  }

  // On success the three text buffers in the output belong to the caller, which must pass them to
  // take_buffer or use read_status. The default size is that of the full record; tests pass
  // another to provoke the size check.
  Failure status(std::uint64_t session, AutoSyncStatusV1* out, std::uint32_t size = 304) {
    ErrorV1 error;
    const std::uint32_t returned =
        quorvel_runtime_session_auto_sync_status_v1(session, out, size, &error);
    return {returned, error.code, take_buffer(error.message)};
  }

  // The status of a session that must answer; releases its buffers.
  AutoSyncStatusV1 read_status(std::uint64_t session) {
    AutoSyncStatusV1 out;
    // This is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_THAT(status(session, &out), Succeeds());
    // The returned record has its buffers emptied, so only its plain fields are of use. A test
    // that needs the texts calls status instead.
    take_buffer(out.last_error_message);
    take_buffer(out.conflict_reason);
    take_buffer(out.pull_details);
    return out;
  }

  std::vector<std::uint64_t> handles_;
};

// ---------------------------------------------------------------------------
// Status

TEST_F(SyncPolicyExportsTest, StatusRefusesANullOrMisSizedOutput) {
  auto [engine, session] = open_session(false);
  EXPECT_THAT(status(session, nullptr),
              Fails(kContractViolation, "automatic-sync status output is null"));
  AutoSyncStatusV1 out;
  // The fill pattern makes a write visible: the first field still reads 0xCDCDCDCD after the
  // refused call.
  std::memset(&out, 0xCD, sizeof(out));
  EXPECT_THAT(
      status(session, &out, 303),
      Fails(kContractViolation, "automatic-sync status output has the wrong structure size"));
  // The size is checked before the record is touched.
  EXPECT_EQ(out.struct_size, 0xCDCDCDCDu);
  EXPECT_THAT(
      status(session, &out, 0),
      Fails(kContractViolation, "automatic-sync status output has the wrong structure size"));
}

// The record is reset after the size check but before the handle lookup, so even a failed lookup
// leaves a valid header and zeros in place of the fill.
TEST_F(SyncPolicyExportsTest, StatusOfAnUnknownSessionLeavesTheResetRecord) {
  AutoSyncStatusV1 out;
  std::memset(&out, 0xCD, sizeof(out));
  EXPECT_THAT(status(0, &out), Fails(kContractViolation, "session handle must be nonzero"));
  EXPECT_EQ(out.struct_size, 304u);
  EXPECT_EQ(out.abi_version, 1u);
  // The first 8 bytes are the two 32-bit header fields checked above; bytes 8 to 303 must be zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
  EXPECT_TRUE(std::all_of(bytes + 8, bytes + 304, [](unsigned char b) { return b == 0; }));
  // A nonzero handle that was not registered gets a different message from handle 0.
  EXPECT_THAT(status(std::numeric_limits<std::uint64_t>::max() - 3, &out),
              Fails(kContractViolation, "session handle is invalid or released"));
}

TEST_F(SyncPolicyExportsTest, StatusOfANewLocalSessionIsUnboundWithTheDefaults) {
  auto [engine, session] = open_session(false);
  const AutoSyncStatusV1 out = read_status(session);
  EXPECT_EQ(out.struct_size, 304u);
  EXPECT_EQ(out.abi_version, 1u);
  // Mode and state are separate: the default mode is automatic although a session without an
  // exchange has nothing to schedule.
  EXPECT_EQ(out.mode, 1u);  // automatic
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_UNBOUND_V1);
  EXPECT_EQ(out.next_step_scheduled, 0u);
  EXPECT_EQ(out.next_delay_ms, 0u);
  EXPECT_EQ(out.outbound_debounce_ms, 30u);
  EXPECT_EQ(out.active_pull_interval_ms, 200u);
  EXPECT_EQ(out.idle_pull_interval_ms, 1000u);
  EXPECT_EQ(out.initial_retry_interval_ms, 250u);
  EXPECT_EQ(out.maximum_retry_interval_ms, 30000u);
  EXPECT_EQ(out.steps_started, 0u);
  EXPECT_EQ(out.last_error_code, 0u);
  EXPECT_EQ(out.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_NONE_V1);
  EXPECT_EQ(out.has_conflict_revision, 0u);
  EXPECT_EQ(out.has_attempt_revision, 0u);
}

TEST_F(SyncPolicyExportsTest, StatusOfABoundSessionIsScheduledNow) {
  auto [engine, session] = open_session(true);
  const AutoSyncStatusV1 out = read_status(session);
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_SCHEDULED_V1);
  // The flag gives the delay its meaning. A delay of 0 with the flag set means due now, while the
  // unbound session above reports the same 0 with the flag clear.
  EXPECT_EQ(out.next_step_scheduled, 1u);
  EXPECT_EQ(out.next_delay_ms, 0u);
}

TEST_F(SyncPolicyExportsTest, StatusReportsErrorsConflictsAndPullDetails) {
  auto [engine, session] = open_session(true);
  // These 64 hex digits stand for 32 bytes of 0xbb, whose first and last bytes are checked below.
  const std::string revision(64, 'b');
  ASSERT_TRUE(engine->auto_sync
                  .with_state([&](AutoSyncState& state) {
                    // The failed step accounts for one started step and one retryable failure. The
                    // conflict recorded next replaces the backoff as the reported state, while
                    // those counters stay. An ASSERT in here leaves only the lambda; the outer one
                    // checks that with_state itself succeeded.
                    ASSERT_TRUE(auto_sync_start_step(state, 0));
                    auto_sync_finish_step(
                        state, AutoSyncRetryableFailure{ErrorKind::Unavailable, "remote is down"});
                    auto_sync_record_conflict(state, revision,
                                              "remote head is not the prepared base");
                    // The error is written after the conflict so that the status has to report
                    // both at once.
                    state.last_error_kind = ErrorKind::Unavailable;
                    state.last_error_message = "remote is down";
                  })
                  .has_value());
  // The outcome summary is kept apart from the state and has its own lock, so it is installed by a
  // separate call.
  AutoSyncOutcomeSummary summary;
  summary.pulled = {"t1", "t2"};
  summary.quarantined = {"t3"};
  summary.attempt_revision = values::digest_from_raw(values::DigestRaw{7});
  summary.outcome = AutoSyncOutcomeCode::Pulled;
  ASSERT_TRUE(engine->auto_sync.replace_outcome(summary).has_value());

  AutoSyncStatusV1 out;
  // Calls status directly because read_status would discard the three texts compared below.
  ASSERT_THAT(status(session, &out), Succeeds());
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_CONFLICT_V1);
  EXPECT_EQ(out.next_step_scheduled, 0u);
  EXPECT_EQ(out.steps_started, 1u);
  EXPECT_EQ(out.retryable_failures, 1u);
  EXPECT_EQ(out.conflicts, 1u);
  EXPECT_EQ(out.last_error_code, 7u);  // unavailable
  EXPECT_EQ(out.has_conflict_revision, 1u);
  EXPECT_EQ(out.conflict_revision[0], 0xbb);
  EXPECT_EQ(out.conflict_revision[31], 0xbb);
  EXPECT_EQ(take_buffer(out.last_error_message), "remote is down");
  EXPECT_EQ(take_buffer(out.conflict_reason), "remote head is not the prepared base");
  EXPECT_EQ(out.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  EXPECT_EQ(out.has_attempt_revision, 1u);
  EXPECT_EQ(out.attempt_revision[0], 7);
  EXPECT_EQ(out.pulled_count, 2u);
  EXPECT_EQ(out.quarantined_count, 1u);
  const std::string details = take_buffer(out.pull_details);
  // The details are a four-byte tag, then the pulled list and the quarantined list. Each list is
  // an 8-byte big-endian count followed by entries of an 8-byte big-endian length and the text, so
  // "t1" takes 10 bytes and the whole 4+8+10+10+8+10 = 50. The explicit lengths are needed because
  // a plain literal would end at its first zero byte.
  const std::string expected =
      std::string("TRA1") + std::string("\0\0\0\0\0\0\0\2", 8) +
      std::string("\0\0\0\0\0\0\0\2t1", 10) + std::string("\0\0\0\0\0\0\0\2t2", 10) +
      std::string("\0\0\0\0\0\0\0\1", 8) + std::string("\0\0\0\0\0\0\0\2t3", 10);
  EXPECT_EQ(details, expected);
}

TEST_F(SyncPolicyExportsTest, StatusOfAClosedSessionReportsClosed) {
  auto [engine, session] = open_session(true);
  {
    // The block releases the lifecycle lock before auto_sync is closed.
    auto guard = engine->lifecycle_mutex.lock();
    ASSERT_TRUE(guard.has_value());
    engine->closed = true;
  }
  ASSERT_TRUE(engine->auto_sync.close().has_value());
  const AutoSyncStatusV1 out = read_status(session);
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_CLOSED_V1);
  EXPECT_EQ(out.next_step_scheduled, 0u);
}

TEST_F(SyncPolicyExportsTest, StatusFailsOnEitherPoisonedLock) {
  auto [engine, session] = open_session(true);
  // With only the outcome lock poisoned, its message is reported. Once the state lock is poisoned
  // too, the state message wins, which fixes the order in which the two are checked.
  engine->auto_sync.outcome_mutex().mark_poisoned();
  AutoSyncStatusV1 out;
  EXPECT_THAT(status(session, &out),
              Fails(kInternalFailure, "automatic-sync outcome lock is poisoned"));
  engine->auto_sync.state_mutex().mark_poisoned();
  EXPECT_THAT(status(session, &out),
              Fails(kInternalFailure, "automatic-sync state lock is poisoned"));
}

TEST_F(SyncPolicyExportsTest, StatusTakesNoEngineLock) {
  auto [engine, session] = open_session(false);
  // The lock is both poisoned and held during the call. A status export that took it would fail or
  // block here instead of answering.
  engine->lifecycle_mutex.mark_poisoned();
  auto guard = engine->lifecycle_mutex.lock_ignoring_poison();
  const AutoSyncStatusV1 out = read_status(session);
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_UNBOUND_V1);
}

TEST_F(SyncPolicyExportsTest, NullErrorRecordIsAccepted) {
  auto [engine, session] = open_session(false);
  const SyncPolicyV1 record = default_record();
  // Without an error record the return value is the only report, and it must be the same code as
  // with one.
  EXPECT_EQ(quorvel_runtime_session_set_sync_policy_v1(session, &record, nullptr), 0u);
  EXPECT_EQ(quorvel_runtime_session_set_sync_policy_v1(session, nullptr, nullptr),
            kContractViolation);
  AutoSyncStatusV1 out;
  EXPECT_EQ(quorvel_runtime_session_auto_sync_status_v1(session, &out, 304, nullptr), 0u);
  EXPECT_EQ(quorvel_runtime_session_auto_sync_status_v1(session, nullptr, 304, nullptr),
            kContractViolation);
}

// ---------------------------------------------------------------------------
// Set policy

TEST_F(SyncPolicyExportsTest, SetPolicyRefusesBadRecordsAndChangesNothing) {
  // Each edit spoils one aspect of an otherwise valid record. Lambdas without captures convert to
  // the plain function pointer.
  struct Case {
    void (*edit)(SyncPolicyV1&);
    const char* message;
  };
  // The numbers sit just outside the rules: 86,400,001 is one above the upper bound and 0 one
  // below the lower. An idle interval of 100 is below the default active interval of 200, and a
  // maximum retry of 100 is below the initial 250. A maximum of 0 breaks both retry rules, so its
  // message also shows that the range is checked before the comparison.
  const Case cases[] = {
      {[](SyncPolicyV1& r) { r.struct_size = 55; }, "sync policy has the wrong structure size"},
      {[](SyncPolicyV1& r) { r.abi_version = 2; }, "sync policy has an unsupported ABI version"},
      {[](SyncPolicyV1& r) { r.reserved = 9; }, "sync policy reserved field must be zero"},
      {[](SyncPolicyV1& r) { r.mode = 0; }, "sync policy mode is unknown"},
      {[](SyncPolicyV1& r) { r.mode = 3; }, "sync policy mode is unknown"},
      {[](SyncPolicyV1& r) { r.active_pull_interval_ms = 86'400'001; },
       "sync active pull interval must be between 1 and 86400000 milliseconds"},
      {[](SyncPolicyV1& r) { r.maximum_retry_interval_ms = 0; },
       "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      {[](SyncPolicyV1& r) { r.idle_pull_interval_ms = 100; },
       "sync idle pull interval must be at least the active pull interval"},
      {[](SyncPolicyV1& r) { r.maximum_retry_interval_ms = 100; },
       "sync maximum retry interval must be at least the initial retry interval"},
  };
  auto [engine, session] = open_session(true);
  // Leave Backoff in place so that a refused call visibly keeps the error.
  ASSERT_TRUE(engine->auto_sync
                  .with_state([](AutoSyncState& state) {
                    ASSERT_TRUE(auto_sync_start_step(state, 0));
                    auto_sync_finish_step(
                        state, AutoSyncRetryableFailure{ErrorKind::Unavailable, "remote is down"});
                  })
                  .has_value());
  EXPECT_THAT(set_policy(session, nullptr), Fails(kContractViolation, "sync policy is null"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SyncPolicyV1 record = default_record();
    // Manual differs from the installed mode, so a record wrongly accepted would show in the final
    // status. The edit runs afterwards, so the two mode cases still take effect.
    record.mode = kSyncPolicyRecordManual;
    c.edit(record);
    EXPECT_THAT(set_policy(session, &record), Fails(kContractViolation, c.message));
  }
  // Record checks come before the handle lookup.
  SyncPolicyV1 bad = default_record();
  // Handle 0 is invalid as well, so the message tells which check ran first.
  bad.reserved = 1;
  EXPECT_THAT(set_policy(0, &bad),
              Fails(kContractViolation, "sync policy reserved field must be zero"));

  const AutoSyncStatusV1 out = read_status(session);
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_BACKOFF_V1);
  EXPECT_EQ(out.mode, 1u);
  // An accepted policy would have cleared the error and left the Backoff state, so these values
  // show that none of the refused calls touched it.
  EXPECT_EQ(out.consecutive_failures, 1u);
  EXPECT_EQ(out.last_error_code, 7u);
}

TEST_F(SyncPolicyExportsTest, SetPolicyRefusesUnknownAndClosedSessions) {
  const SyncPolicyV1 record = default_record();
  EXPECT_THAT(set_policy(0, &record), Fails(kContractViolation, "session handle must be nonzero"));
  EXPECT_THAT(set_policy(std::numeric_limits<std::uint64_t>::max() - 5, &record),
              Fails(kContractViolation, "session handle is invalid or released"));

  auto [engine, session] = open_session(true);
  {
    auto guard = engine->lifecycle_mutex.lock();
    ASSERT_TRUE(guard.has_value());
    // Only the engine's closed flag is set here, and that is enough for the policy export to
    // refuse.
    engine->closed = true;
  }
  SyncPolicyV1 manual = default_record();
  manual.mode = kSyncPolicyRecordManual;
  EXPECT_THAT(set_policy(session, &manual), Fails(kContractViolation, "session handle is closed"));
  // The handle is still registered, so the status answers and shows that the manual mode was not
  // installed.
  EXPECT_EQ(read_status(session).mode, 1u);
}

TEST_F(SyncPolicyExportsTest, SetPolicyFailsOnPoisonedLocks) {
  auto [engine, session] = open_session(true);
  const SyncPolicyV1 record = default_record();
  // The state lock's error is reported while the lifecycle lock is healthy. With both poisoned,
  // the lifecycle error comes first.
  engine->auto_sync.state_mutex().mark_poisoned();
  EXPECT_THAT(set_policy(session, &record),
              Fails(kInternalFailure, "automatic-sync state lock is poisoned"));
  engine->lifecycle_mutex.mark_poisoned();
  EXPECT_THAT(set_policy(session, &record),
              Fails(kInternalFailure, "engine lifecycle lock is poisoned"));
}

TEST_F(SyncPolicyExportsTest, SetPolicyInstallsTheModeAndTimers) {
  auto [engine, session] = open_session(true);
  SyncPolicyV1 record = default_record();
  record.mode = kSyncPolicyRecordManual;
  // Five different values reveal any swapped fields. They also keep the ordering rules: idle 7 is
  // at least active 6, and maximum retry 9 is at least initial 8.
  record.outbound_debounce_ms = 5;
  record.active_pull_interval_ms = 6;
  record.idle_pull_interval_ms = 7;
  record.initial_retry_interval_ms = 8;
  record.maximum_retry_interval_ms = 9;
  EXPECT_THAT(set_policy(session, &record), Succeeds());
  AutoSyncStatusV1 out = read_status(session);
  EXPECT_EQ(out.mode, 2u);
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_MANUAL_V1);
  EXPECT_EQ(out.next_step_scheduled, 0u);
  EXPECT_EQ(out.outbound_debounce_ms, 5u);
  EXPECT_EQ(out.active_pull_interval_ms, 6u);
  EXPECT_EQ(out.idle_pull_interval_ms, 7u);
  EXPECT_EQ(out.initial_retry_interval_ms, 8u);
  EXPECT_EQ(out.maximum_retry_interval_ms, 9u);

  // Going back to automatic makes a step due at once; it does not wait for any of the short timers
  // still in the record.
  record.mode = kSyncPolicyRecordAutomatic;
  EXPECT_THAT(set_policy(session, &record), Succeeds());
  out = read_status(session);
  EXPECT_EQ(out.mode, 1u);
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_SCHEDULED_V1);
  EXPECT_EQ(out.next_step_scheduled, 1u);
  EXPECT_EQ(out.next_delay_ms, 0u);
}

TEST_F(SyncPolicyExportsTest, InitRecordIsAcceptedAsAnAutomaticPolicy) {
  auto [engine, session] = open_session(true);
  SyncPolicyV1 record;
  quorvel_runtime_sync_policy_init_v1(&record);
  ASSERT_EQ(record.mode, 1u);
  EXPECT_THAT(set_policy(session, &record), Succeeds());
  EXPECT_EQ(read_status(session).mode, 1u);
}

TEST_F(SyncPolicyExportsTest, SetPolicyClearsAFailureAndMakesAStepDueNow) {
  auto [engine, session] = open_session(true);
  ASSERT_TRUE(engine->auto_sync
                  .with_state([](AutoSyncState& state) {
                    ASSERT_TRUE(auto_sync_start_step(state, 0));
                    auto_sync_finish_step(
                        state, AutoSyncFatalFailure{ErrorKind::Integrity, "manifest is corrupt"});
                  })
                  .has_value());
  // Confirms the starting point, so that the scheduled state below is known to come from the
  // policy call.
  ASSERT_EQ(read_status(session).state, QUORVEL_AUTO_SYNC_FAILED_V1);
  const SyncPolicyV1 record = default_record();
  EXPECT_THAT(set_policy(session, &record), Succeeds());
  const AutoSyncStatusV1 out = read_status(session);
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_SCHEDULED_V1);
  EXPECT_EQ(out.next_step_scheduled, 1u);
  EXPECT_EQ(out.next_delay_ms, 0u);
  EXPECT_EQ(out.last_error_code, 0u);
  // Only the current error is cleared; the running count of fatal failures is kept.
  EXPECT_EQ(out.fatal_failures, 1u);
}

TEST_F(SyncPolicyExportsTest, SetPolicyOnAnUnboundSessionStaysUnbound) {
  auto [engine, session] = open_session(false);
  SyncPolicyV1 record = default_record();
  record.mode = kSyncPolicyRecordManual;
  EXPECT_THAT(set_policy(session, &record), Succeeds());
  const AutoSyncStatusV1 out = read_status(session);
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_UNBOUND_V1);
  // The mode is stored even though the state remains unbound.
  EXPECT_EQ(out.mode, 2u);
}

TEST_F(SyncPolicyExportsTest, SetPolicyDuringAStepKeepsSynchronizing) {
  auto [engine, session] = open_session(true);
  // value_or(false) makes the assertion fail both when the call returns an error and when the step
  // is refused.
  ASSERT_TRUE(engine->auto_sync.start_step(0).value_or(false));
  SyncPolicyV1 record = default_record();
  record.mode = kSyncPolicyRecordManual;
  EXPECT_THAT(set_policy(session, &record), Succeeds());
  EXPECT_EQ(read_status(session).state, QUORVEL_AUTO_SYNC_SYNCHRONIZING_V1);
  // The state is worked out again when the step ends. The manual mode installed meanwhile now
  // applies, so no further step is scheduled, but the finished step still counts as a pull.
  ASSERT_TRUE(engine->auto_sync.finish_step(AutoSyncPulled{}).has_value());
  const AutoSyncStatusV1 out = read_status(session);
  EXPECT_EQ(out.state, QUORVEL_AUTO_SYNC_MANUAL_V1);
  EXPECT_EQ(out.next_step_scheduled, 0u);
  EXPECT_EQ(out.pulled_steps, 1u);
}

TEST_F(SyncPolicyExportsTest, InsideAStorageCallbackSetPolicyRefusesInsteadOfWaiting) {
  auto [engine, session] = open_session(true);
  std::promise<void> locked;
  std::promise<void> release;
  // The holder thread keeps the lifecycle lock until it is told to let go.
  std::thread holder([&] {
    auto guard = engine->lifecycle_mutex.lock();
    ASSERT_TRUE(guard.has_value());
    locked.set_value();
    release.get_future().wait();
  });
  // Waits until the lock is really held; without this the policy call could get in first and
  // succeed.
  locked.get_future().wait();
  SyncPolicyV1 record = default_record();
  record.mode = kSyncPolicyRecordManual;
  {
    // Inside this scope a busy lock is refused. Waiting would never end, because the holder is
    // released only further down by this same thread.
    storage::StorageCallbackScope callback;
    EXPECT_THAT(
        set_policy(session, &record),
        Fails(kContractViolation, "recursive observation from a storage callback is refused"));
  }
  release.set_value();
  // The join guarantees that the lock is free again before the last call, which has to succeed
  // under a callback scope.
  holder.join();
  EXPECT_EQ(read_status(session).mode, 1u);
  storage::StorageCallbackScope callback;  // with the lock free it goes through
  EXPECT_THAT(set_policy(session, &record), Succeeds());
}

// Two threads switch the mode while two others read the status and note local changes. Failures
// are gathered in an atomic flag and checked once after the join.
TEST_F(SyncPolicyExportsTest, ConcurrentCallersSeeConsistentStatus) {
  auto [engine, session] = open_session(true);
  constexpr int kRounds = 300;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      SyncPolicyV1 record = default_record();
      for (int i = 0; i < kRounds; ++i) {
        // Adding t makes the two setters ask for opposite modes in the same round.
        record.mode = (i + t) % 2 == 0 ? kSyncPolicyRecordAutomatic : kSyncPolicyRecordManual;
        ErrorV1 error;
        if (quorvel_runtime_session_set_sync_policy_v1(session, &record, &error) != 0)
          failed = true;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        AutoSyncStatusV1 out;
        ErrorV1 error;
        if (quorvel_runtime_session_auto_sync_status_v1(session, &out, 304, &error) != 0) {
          failed = true;
          continue;
        }
        // Manual exactly when the mode is manual: the pair is read under one lock.
        const bool manual_state = out.state == QUORVEL_AUTO_SYNC_MANUAL_V1;
        // No steps run here, so the bound session is either scheduled or manual. Any disagreement
        // with the mode would mean that the two fields came from different moments.
        if (manual_state != (out.mode == 2)) failed = true;
        if (note_local_change_for_auto_sync(session).has_value() == false) failed = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
  auto changes = engine->auto_sync.with_state([](AutoSyncState& s) { return s.local_changes; });
  ASSERT_TRUE(changes.has_value());
  // Two reader threads of 300 rounds each note one change per round, so a total below 600 would
  // mean lost updates.
  EXPECT_EQ(*changes, 2u * kRounds);
}

}  // namespace
}  // namespace quorvel::runtime_abi
