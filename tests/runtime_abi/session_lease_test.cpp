// The runtime lease: it takes the runtime out of its slot and holds the session's
// local operation until it is returned, refusing or waiting for the other calls.
#include "runtime_abi/session_lease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "runtime_abi/call_guards.h"
#include "runtime_abi_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::placeholder_runtime;

// Registers an engine whose runtime slot is filled, so each test can lease through the handle as a
// caller would, then look at the engine directly to see the flag and the slot.
class SessionLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = placeholder_runtime();
    engine_ = std::make_shared<SessionEngine>(runtime_);
    auto key = engine_registry().register_entry(engine_);
    ASSERT_TRUE(key.has_value());
    handle_ = *key;
  }
  // Takes the engine out of the process-wide registry, so its handle does not outlive the test.
  void TearDown() override { (void)engine_registry().take(handle_); }

  // Reads the flag under the lifecycle lock because one test polls it while another thread sets
  // it. The caller must not already hold that lock.
  bool held() {
    auto guard = engine_->lifecycle_mutex.lock_ignoring_poison();
    return engine_->local_operation_held;
  }
  // Gives a copy of the slot's pointer, which is null while the runtime is out on a lease.
  std::shared_ptr<session::SessionRuntime> slot() {
    auto guard = engine_->lifecycle_mutex.lock_ignoring_poison();
    return engine_->runtime;
  }

  std::shared_ptr<session::SessionRuntime> runtime_;
  SessionEngineRef engine_;
  std::uint64_t handle_ = 0;
};

TEST_F(SessionLeaseTest, TheLeaseHoldsTheRuntimeAndItsReturnAdmitsCallsAtOnce) {
  {
    // The lease lives until the inner scope closes, and the checks after that scope rely on its
    // destructor to put the runtime back and clear the flag.
    QV_ASSERT_OK_AND_ASSIGN(SessionRuntimeLease lease, lease_session_runtime(handle_));
    EXPECT_EQ(lease.runtime(), runtime_);
    EXPECT_EQ(slot(), nullptr);
    EXPECT_TRUE(held());
    QV_ASSERT_OK_AND_ASSIGN(session::SessionRuntime * leased, session_runtime_lease_empty_error(lease));
    EXPECT_EQ(leased, runtime_.get());

    // The holder's own connection call is refused as a contract violation, another
    // thread's as SQLite busy.
    EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing),
                FailsWith(ErrorKind::ContractViolation, "session handle has an active local operation"));
    // The same call gets another error kind here because the refusal depends on which thread asks,
    // so this part needs a real second thread.
    std::thread other([&] {
      auto refused = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
      EXPECT_THAT(refused, FailsWith(ErrorKind::Sqlite, "session handle has an active local operation"));
      // A second lease from another thread is refused the same way.
      EXPECT_THAT(lease_session_runtime(handle_),
                  FailsWith(ErrorKind::Sqlite, "session handle has an active local operation"));
    });
    other.join();
    EXPECT_THAT(lease_session_runtime(handle_),
                FailsWith(ErrorKind::ContractViolation, "session handle has an active local operation"));
  }
  EXPECT_FALSE(held());
  EXPECT_EQ(slot(), runtime_);
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing), IsOk());
}

// The admission stays alive on this thread during the lease attempt. Waiting for admitted calls to
// end would mean waiting for itself, so the lease has to refuse instead.
TEST_F(SessionLeaseTest, ACallerInsideAnAdmittedConnectionCallIsRefusedAndTheFlagStaysClear) {
  auto admission = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
  ASSERT_THAT(admission, IsOk());
  EXPECT_THAT(lease_session_runtime(handle_),
              FailsWith(ErrorKind::ContractViolation, "recursive Runtime Interface entry is refused"));
  EXPECT_FALSE(held());
  EXPECT_EQ(slot(), runtime_);
}

TEST_F(SessionLeaseTest, TheLeaseWaitsForTheAdmittedCallsOfOtherThreads) {
  // Declared outside the thread so that the admitted call outlives the thread that entered it and
  // this thread decides when it ends.
  std::optional<ConnectionCallAdmission> admission;
  std::thread caller([&] {
    auto admitted = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
    ASSERT_THAT(admitted, IsOk());
    admission.emplace(std::move(**admitted));
  });
  // Joined before the leaser starts, so the admission is certainly in place when the lease is
  // requested.
  caller.join();

  std::atomic<bool> leased{false};
  std::thread leaser([&] {
    auto lease = lease_session_runtime(handle_);
    EXPECT_THAT(lease, IsOk());
    // Set while the lease is still in scope; it is returned when the lambda ends, so after the
    // join the flag is clear and the slot filled again.
    leased = true;
  });
  // The lease sets the flag first, then waits for the admitted call to end.
  while (!held()) std::this_thread::yield();
  EXPECT_FALSE(leased);
  // The runtime stays in its slot during the wait, although the flag is already set.
  EXPECT_EQ(slot(), runtime_);
  // Ends the admitted call, which lets the waiting lease go ahead; joining the leaser before this
  // would hang.
  admission.reset();
  leaser.join();
  EXPECT_TRUE(leased);
  EXPECT_FALSE(held());
  EXPECT_EQ(slot(), runtime_);
}

TEST_F(SessionLeaseTest, RefusalsOfAClosedSessionAndOfAnEmptySlot) {
  {
    // The inner scope drops the lock before the lease call and `held()`, which need it themselves.
    auto guard = engine_->lifecycle_mutex.lock();
    engine_->runtime.reset();
  }
  EXPECT_THAT(lease_session_runtime(handle_),
              FailsWith(ErrorKind::InternalFailure, "open engine has no session runtime"));
  EXPECT_FALSE(held());
  // An empty slot stops a lease but not this lock, which is refused only once the session is
  // closed.
  EXPECT_THAT(lock_session_for_sync_operation(handle_), IsOk());
  {
    auto guard = engine_->lifecycle_mutex.lock();
    engine_->closed = true;
  }
  // The slot is still empty here, so this also shows that a closed session is reported ahead of a
  // missing runtime.
  EXPECT_THAT(lease_session_runtime(handle_), FailsWith(ErrorKind::ContractViolation, "session handle is closed"));
  EXPECT_THAT(lock_session_for_sync_operation(handle_),
              FailsWith(ErrorKind::ContractViolation, "session handle is closed"));
  EXPECT_THAT(lease_session_runtime(0), FailsWith(ErrorKind::ContractViolation, "session handle must be nonzero"));
}

TEST_F(SessionLeaseTest, ALeaseWhoseRuntimeWasTakenOutStillReleasesTheSession) {
  {
    QV_ASSERT_OK_AND_ASSIGN(SessionRuntimeLease lease, lease_session_runtime(handle_));
    // Once the runtime is taken out, the lease has nothing to put back: its end clears the flag
    // but leaves the slot null.
    EXPECT_EQ(lease.take_runtime(), runtime_);
    EXPECT_THAT(session_runtime_lease_empty_error(lease),
                FailsWith(ErrorKind::InternalFailure, "session-runtime lease is empty"));
  }
  EXPECT_FALSE(held());
  EXPECT_EQ(slot(), nullptr);
}

// Closing is the caller's mistake and so a contract violation, while a poisoned lock counts as an
// internal failure.
TEST(ExchangeErrorsTest, MessagesAndKinds) {
  const base::RuntimeError poisoned = exchange_lifecycle_lock_poisoned_error();
  EXPECT_EQ(poisoned.kind, ErrorKind::InternalFailure);
  EXPECT_EQ(poisoned.message, "exchange lifecycle lock is poisoned");
  const base::RuntimeError closed = exchange_closed_error();
  EXPECT_EQ(closed.kind, ErrorKind::ContractViolation);
  EXPECT_EQ(closed.message, "exchange handle is closed");
}

}  // namespace
}  // namespace quorvel::runtime_abi
