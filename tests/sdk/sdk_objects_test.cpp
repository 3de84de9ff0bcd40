// The SDK objects' operation frame (lock, closed check, settling an abandoned
// transaction, the pending busy timeout) over a recording statement target and
// over real sessions, and what the objects give back when they close or end.
#include "sdk/sdk_objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "sdk/error_mapping.h"
#include "session_calls_test_support.h"

namespace quorvel::sdk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The whole SdkError is compared with ==, so a wrong remediation or category fails a test just as
// a wrong code does. It works on anything shaped like std::expected with an SdkError error.
MATCHER_P4(SdkFailsWith, code, message, remediation, category, "fails with the given SdkError") {
  // The success case has to leave first, because reading error() from an expected that holds a
  // value is undefined behaviour.
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  const SdkError expected{std::string(message), code, remediation, category};
  if (arg.error() == expected) return true;
  *result_listener << "failed with " << to_string(arg.error()) << " / " << arg.error().remediation;
  return false;
}

// A statement target that records the calls the frame makes and answers as told.
class RecordingTarget final : public StatementTarget {
 public:
  // Kept in call order, and each entry is pushed before the failure check, so a call that fails
  // still shows up. Tests compare the full list, which pins both the order of the steps and the
  // absence of extra ones.
  std::vector<std::string> calls;
  bool in_transaction = false;
  // A failure set here is not used up by one call: it answers each matching call until the field
  // is reset or the target is replaced.
  std::optional<RuntimeCallError> state_failure;
  std::optional<RuntimeCallError> execute_failure;
  std::optional<RuntimeCallError> timeout_failure;

  RuntimeCallResult<void> initialize_busy_timeout(std::uint64_t timeout_ms) override {
    calls.push_back("timeout " + std::to_string(timeout_ms));
    if (timeout_failure) return std::unexpected(*timeout_failure);
    return {};
  }
  RuntimeCallResult<bool> transaction_state() override {
    calls.push_back("state");
    if (state_failure) return std::unexpected(*state_failure);
    return in_transaction;
  }
  RuntimeCallResult<DecodedRows> execute(std::string_view sql, const SdkBindings&) override {
    calls.push_back("execute " + std::string(sql));
    if (execute_failure) return std::unexpected(*execute_failure);
    // Any statement that succeeds ends the pretend transaction, without parsing the SQL; ROLLBACK
    // is the one statement these tests expect. A failed execute returned earlier, so the
    // transaction stays open as it would after a failed rollback.
    in_transaction = false;
    return DecodedRows();
  }
  RuntimeCallResult<MutationResult> execute_mutation(std::string_view, const SdkBindings&) override {
    return unexpected_call();
  }
  RuntimeCallResult<bool> statement_readonly(std::string_view) override { return unexpected_call(); }
  RuntimeCallResult<StatementInfo> statement_info(std::string_view) override { return unexpected_call(); }
  RuntimeCallResult<std::optional<StatementPragma>> statement_pragma(std::string_view) override {
    return unexpected_call();
  }
  RuntimeCallResult<StatementMetadata> statement_metadata(std::string_view) override { return unexpected_call(); }

 private:
  // ADD_FAILURE marks the test as failed but does not stop it, so an error is still returned to
  // let the caller unwind normally.
  std::unexpected<RuntimeCallError> unexpected_call() {
    ADD_FAILURE() << "the frame ran a statement operation of its own";
    return std::unexpected(sdk_contract_error("unexpected"));
  }
};

const RuntimeCallError kBusy{"database is locked", 20, 5, 5};

// With both kinds of work pending, the order is fixed: ask for the transaction state, roll back if
// one is open, then set the timeout. For 250 the log reads state, execute ROLLBACK, timeout 250.
TEST(SdkObjectsTest, TheFrameRollsBackAnAbandonedTransactionThenAppliesTheBusyTimeout) {
  OperationFrame frame(250);
  frame.rollback_pending = true;
  RecordingTarget target;
  target.in_transaction = true;
  ASSERT_TRUE(enter_operation(frame, target, &database_closed_error).has_value());
  EXPECT_THAT(target.calls, ElementsAre("state", "execute ROLLBACK", "timeout 250"));
  EXPECT_FALSE(frame.rollback_pending);
  EXPECT_EQ(frame.busy_timeout.pending(), std::nullopt);

  // Emptying the log isolates the second entry. Both pending items were used up by the first, so
  // the frame has no reason to call the target at all, not even for the state.
  target.calls.clear();
  ASSERT_TRUE(enter_operation(frame, target, &database_closed_error).has_value());
  EXPECT_THAT(target.calls, IsEmpty());
}

// The pending flag only says that a transaction may have been abandoned. The target reports none
// open, so ROLLBACK is skipped, yet the flag is still cleared. No timeout call appears because a
// default frame has none pending.
TEST(SdkObjectsTest, ATransactionThatAlreadyEndedIsNotRolledBack) {
  OperationFrame frame;
  ASSERT_TRUE(mark_rollback_pending(frame).has_value());
  EXPECT_TRUE(frame.rollback_pending);
  RecordingTarget target;
  ASSERT_TRUE(enter_operation(frame, target, &connection_closed_error).has_value());
  EXPECT_THAT(target.calls, ElementsAre("state"));
  EXPECT_FALSE(frame.rollback_pending);
}

TEST(SdkObjectsTest, FailuresOfTheFrameAreMappedAndTriedAgainByTheNextOperation) {
  struct Case {
    const char* name;
    bool state_fails, execute_fails, timeout_fails;
    std::vector<std::string> calls;
    // What must remain pending after the failed entry: work is dropped only once its own step has
    // succeeded.
    bool rollback_still_pending, timeout_still_pending;
  };
  // The first failing step ends the sequence. In the state and rollback rows nothing was settled,
  // so both items remain. In the timeout row the rollback had already gone through, so its flag is
  // false and only the timeout of 9 is left.
  const Case cases[] = {
      {"state", true, false, false, {"state"}, true, true},
      {"rollback", false, true, false, {"state", "execute ROLLBACK"}, true, true},
      {"timeout", false, false, true, {"state", "execute ROLLBACK", "timeout 9"}, false, true},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    OperationFrame frame(9);
    frame.rollback_pending = true;
    RecordingTarget target;
    target.in_transaction = true;
    if (test_case.state_fails) target.state_failure = kBusy;
    if (test_case.execute_fails) target.execute_failure = kBusy;
    if (test_case.timeout_fails) target.timeout_failure = kBusy;
    // All three steps are given the same runtime error, so the mapping must come out the same
    // wherever the frame stopped.
    EXPECT_THAT(enter_operation(frame, target, &database_closed_error),
                SdkFailsWith(error_code::kDatabaseBusy, "database is locked",
                             "Retry after the competing transaction ends.", ErrorCategory::Retry));
    EXPECT_EQ(target.calls, test_case.calls);
    EXPECT_EQ(frame.rollback_pending.load(), test_case.rollback_still_pending);
    EXPECT_EQ(frame.busy_timeout.pending().has_value(), test_case.timeout_still_pending);
    // The lock was released on the way out, and the next operation settles it.
    target = RecordingTarget{};
    target.in_transaction = true;
    ASSERT_TRUE(enter_operation(frame, target, &database_closed_error).has_value());
    EXPECT_FALSE(frame.rollback_pending);
    EXPECT_EQ(frame.busy_timeout.pending(), std::nullopt);
  }
}

TEST(SdkObjectsTest, AClosedObjectFailsBeforeTouchingTheRuntime) {
  OperationFrame frame(5);
  // Together with the timeout of 5 this gives the frame two things to settle, so a closed check
  // placed after either one would leave a call in the target's log.
  frame.rollback_pending = true;
  frame.closed = true;
  RecordingTarget target;
  // The closed error comes from the function passed as the last argument, which is how one frame
  // serves databases and connections with different messages.
  EXPECT_THAT(enter_operation(frame, target, &connection_closed_error),
              SdkFailsWith(error_code::kConnectionClosed, "connection is closed", "Open another connection and retry.",
                           ErrorCategory::Caller));
  EXPECT_THAT(target.calls, IsEmpty());
  EXPECT_TRUE(frame.rollback_pending);
}

TEST(SdkObjectsTest, APanicInsideAnOperationPoisonsItsLockForEveryLaterOperation) {
  OperationFrame frame;
  RecordingTarget target;
  // The exception has to leave the scope while the guard is alive: the guard is then destroyed
  // during unwinding, and that is what poisons the lock.
  EXPECT_THROW(
      {
        auto guard = lock_operation(frame);
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("panic inside an operation");
      },
      std::runtime_error);
  // Two attempts show that reporting the poison does not clear it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT(enter_operation(frame, target, &database_closed_error),
                SdkFailsWith(error_code::kInternalFailure, "quorvel operation lock is poisoned",
                             "Preserve the error details and report this failure.", ErrorCategory::Internal));
  }
  // Marking a rollback goes through the same lock, so it fails with the same error instead of
  // setting the flag.
  EXPECT_THAT(mark_rollback_pending(frame),
              SdkFailsWith(error_code::kInternalFailure, "quorvel operation lock is poisoned",
                           "Preserve the error details and report this failure.", ErrorCategory::Internal));
  EXPECT_THAT(target.calls, IsEmpty());
}

// ---- Over real sessions ----

TEST(SdkObjectsTest, ABusyTimeoutTheRuntimeRefusesStaysPendingForTheNextOperation) {
  TestSession session(nullptr, "client-a");
  // The session accepts its first timeout, 100, which is what makes the frame's 200 a refusal
  // below.
  ASSERT_THAT(session.target->initialize_busy_timeout(100), CallSucceeds());
  OperationFrame frame(200);
  auto refused = enter_operation(frame, *session.target, &database_closed_error);
  ASSERT_FALSE(refused.has_value());
  // Asking the runtime directly yields its raw error, so the frame's result can be checked against
  // the mapping without spelling out the runtime's message.
  const RuntimeCallResult<void> direct = session.target->initialize_busy_timeout(200);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(refused.error(), map_runtime_error(direct.error()));
  EXPECT_EQ(frame.busy_timeout.pending(), std::optional<std::uint64_t>(200));
  // The refusal repeats on each entry, and the value stays pending rather than being dropped after
  // one try.
  EXPECT_FALSE(enter_operation(frame, *session.target, &database_closed_error).has_value());
  EXPECT_EQ(frame.busy_timeout.pending(), std::optional<std::uint64_t>(200));
}

TEST(SdkObjectsTest, AnAbandonedRuntimeTransactionIsRolledBackByTheNextOperation) {
  TestSession session(nullptr, "client-a");
  session.execute("CREATE TABLE t(x INTEGER)");
  // The table was created before this BEGIN, so it outlives the rollback and the count at the end
  // reads 0 instead of failing on a missing table.
  ASSERT_THAT(session.target->execute("BEGIN", SdkBindings{}), CallSucceeds());
  session.execute("INSERT INTO t VALUES (1)");
  OperationFrame frame(1000);
  ASSERT_TRUE(mark_rollback_pending(frame).has_value());
  ASSERT_TRUE(enter_operation(frame, *session.target, &database_closed_error).has_value());
  EXPECT_THAT(session.target->transaction_state(), ::testing::Optional(false));
  EXPECT_EQ(session.integer("SELECT count(*) FROM t"), 0);
}

TEST(SdkObjectsTest, ADatabaseClosesItsSessionBeforeGivingTheRemoteBack) {
  ::quorvel::testing::TempDir bucket_dir;
  ::quorvel::testing::TempDir database_dir;
  auto exchange = open_directory_exchange(bucket_dir.path() + "/bucket", RemoteSettings{});
  ASSERT_THAT(exchange, CallSucceeds());
  Remote remote(*exchange, RemoteSettings{});
  // Drops the test's own reference, leaving the Remote as sole owner, so the use counts below
  // measure only the Remote and the Database: 2 while borrowed, 1 after the close.
  exchange->reset();
  auto borrowed = remote.borrow_exchange();
  ASSERT_TRUE(borrowed.has_value());
  auto session = open_sparse_session(database_dir.path(), "client-a", std::nullopt, open_settings(), **borrowed);
  ASSERT_THAT(session, CallSucceeds());
  auto engine = std::make_shared<const AnalyticalEnginePath>(AnalyticalEnginePath{"libduckdb.so", "libduckdb.so"});
  Database database(std::move(*session), std::move(*borrowed), engine, ConnectionOptions{});
  EXPECT_EQ(database.session_state(), DatabaseSessionState::RemoteBound);
  // Construction only records the default timeout; it stays pending until a first operation enters
  // the frame.
  EXPECT_EQ(database.frame().busy_timeout.pending(), std::optional<std::uint64_t>(5000));
  EXPECT_EQ(remote.exchange().use_count(), 2);
  const std::shared_ptr<SessionHolder> holder = database.session();
  ASSERT_NE(holder, nullptr);
  // The raw handle is saved now because the holder reports 0 once closed, and the check against
  // the runtime needs the old number.
  const std::uint64_t runtime_session = holder->session();

  // Closing: the status is captured, the session closed and released, the Remote
  // borrow given back.
  auto captured = read_database_status(*holder);
  ASSERT_THAT(captured, CallSucceeds());
  ASSERT_THAT(close_runtime_session(*holder), CallSucceeds());
  // The status is passed in because it had to be read while the session was still open. Afterwards
  // the Database keeps that copy and lets go of its session and exchange.
  database.finish_close(*captured);
  EXPECT_EQ(holder->session(), 0u);
  EXPECT_EQ(database.session_state(), DatabaseSessionState::Closed);
  EXPECT_TRUE(database.closed());
  EXPECT_EQ(database.session(), nullptr);
  EXPECT_EQ(database.remote_exchange(), nullptr);
  EXPECT_EQ(database.last_status(), *captured);
  EXPECT_EQ(remote.exchange().use_count(), 1);
  SessionStatusV1 status = headed_record<SessionStatusV1>();
  ErrorV1 error = fresh_error_record();
  EXPECT_THAT(check_runtime_call(quorvel_runtime_session_status_v1(runtime_session, &status, 24, &error), error),
              CallFailsWith(18, "session handle is invalid or released"));
  // No session reads from the exchange any more, so the Remote closes.
  EXPECT_THAT(close_exchange(*remote.exchange()), CallSucceeds());
  remote.mark_closed();
  EXPECT_THAT(remote.borrow_exchange(), SdkFailsWith(error_code::kRemoteClosed, "remote is closed",
                                                     "Open a new Remote and retry.", ErrorCategory::Caller));
}

TEST(SdkObjectsTest, ADroppedDatabaseEndsItsSessionBeforeItsExchangeReference) {
  ::quorvel::testing::TempDir bucket_dir;
  ::quorvel::testing::TempDir database_dir;
  auto exchange = open_directory_exchange(bucket_dir.path() + "/bucket", RemoteSettings{});
  ASSERT_THAT(exchange, CallSucceeds());
  // A weak reference observes the exchange without keeping it alive, so it expires exactly when
  // the last owner is gone.
  std::weak_ptr<ExchangeHolder> watched = *exchange;
  auto session = open_sparse_session(database_dir.path(), "client-a", std::nullopt, open_settings(), **exchange);
  ASSERT_THAT(session, CallSucceeds());
  const std::uint64_t runtime_exchange = (*exchange)->exchange();
  // The exchange is moved in, not copied, which makes the Database its last owner.
  auto database = std::make_unique<Database>(std::move(*session), std::move(*exchange), nullptr, ConnectionOptions{});
  database.reset();
  // The exchange's last reference went with the Database; its close succeeded,
  // which it could not have while the sparse session was still attached.
  EXPECT_TRUE(watched.expired());
  // Expiry shows only that the C++ holder is gone; the runtime refusing the saved handle shows
  // that the exchange itself was released.
  ErrorV1 error = fresh_error_record();
  EXPECT_THAT(check_runtime_call(quorvel_runtime_exchange_close_v1(runtime_exchange, &error), error),
              CallFailsWith(18, "exchange handle is invalid or released"));
}

TEST(SdkObjectsTest, AConnectionAppliesItsOwnBusyTimeoutThroughItsRuntimeConnection) {
  TestSession session(nullptr, "client-a");
  ConnectionOptions options;
  options.busy_timeout_ms = 1234;
  options.maximum_rows = 7;
  auto target = connect_runtime_connection(session.holder, ConnectionSettings{});
  ASSERT_THAT(target, CallSucceeds());
  Connection connection(*target, options, nullptr);
  EXPECT_EQ(connection.runtime_session(), session.holder->session());
  EXPECT_EQ(connection.maximum_rows(), 7u);
  // The timeout of 1234 waits in the connection's own frame until this first operation sends it to
  // the connection's target.
  ASSERT_TRUE(enter_operation(connection.frame(), connection.target(), &connection_closed_error).has_value());
  EXPECT_EQ(connection.frame().busy_timeout.pending(), std::nullopt);
  // The runtime keeps the first value: the same one is accepted, another refused.
  EXPECT_THAT(connection.target().initialize_busy_timeout(1234), CallSucceeds());
  EXPECT_FALSE(connection.target().initialize_busy_timeout(1235).has_value());
}

// Status reads look at the flags without the operation lock while a close changes
// them (ThreadSanitizer checks that this is no data race).
TEST(SdkObjectsTest, FlagsAreReadWithoutTheLockWhileACloseChangesThem) {
  TestSession session(nullptr, "client-a");
  Database database(session.holder, nullptr, nullptr, ConnectionOptions{});
  std::atomic<bool> stop{false};
  // The values read are ignored, since either side of the close is a valid answer. The loop exists
  // only to overlap these reads with finish_close.
  std::thread reader([&] {
    while (!stop.load()) {
      (void)database.closed();
      (void)database.session_state();
      (void)database.frame().rollback_pending.load();
      (void)database.session();
    }
  });
  {
    // The lock is held for the whole change while the reader keeps going without it.
    auto guard = lock_operation(database.frame());
    ASSERT_TRUE(guard.has_value());
    database.finish_close(std::nullopt);
  }
  // Must come before join, as the reader leaves its loop only when it sees this flag.
  stop = true;
  reader.join();
  EXPECT_TRUE(database.closed());
  EXPECT_EQ(database.last_status(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::sdk::test
