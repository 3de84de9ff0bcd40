/*
 * Checks the guards that decide whether a call may enter a session, using one engine registered
 * under a handle. The tests put the engine into a state by writing its counters, flags and locks
 * directly, then enter through the handle and compare the result, error kind and message.
 * Connection and session calls raise a shared admission count, which a lease waits to see at zero,
 * while waiting calls wait for the lease to be returned. Several tests pin down where such a wait
 * could never end, above all inside a storage callback, and expect a refusal there.
 */
#include "runtime_abi/call_guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "quorvel/runtime_abi.h"
#include "runtime_abi_test_support.h"
#include "storage/host_errors.h"
#include "support/result_matchers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::placeholder_runtime;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each test gets a fresh engine that is shared with the registry, so a change made through
// `engine_` is what the next call through `handle_` sees.
class CallGuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<SessionEngine>(placeholder_runtime());
    auto key = engine_registry().register_entry(engine_);
    ASSERT_TRUE(key.has_value());
    handle_ = *key;
  }
  // Takes the entry out of the registry so that no engine outlives its test there. The result is
  // ignored because a failed removal has no bearing on what the test checked.
  void TearDown() override { (void)engine_registry().take(handle_); }

  // Marks a runtime lease held by `holder`, as the lease would under the lock.
  void hold_lease(std::uint64_t holder) {
    auto guard = engine_->lifecycle_mutex.lock();
    ASSERT_TRUE(guard.has_value());
    // Flag and holder change under one lock, so a thread that enters never sees a held lease with
    // a stale holder.
    engine_->local_operation_held = true;
    engine_->local_operation_holder = holder;
  }
  void return_lease() {
    {
      auto guard = engine_->lifecycle_mutex.lock();
      ASSERT_TRUE(guard.has_value());
      engine_->local_operation_held = false;
      engine_->local_operation_holder = 0;
    }
    // Waiters sleep on this condition until the lease is gone, so a return without the
    // notification could leave them asleep. Notifying after the inner block lets a woken thread
    // take the mutex at once.
    engine_->condition.notify_all();
  }
  std::uint64_t admitted() {
    // Ignoring poison keeps the count readable even in a test that has poisoned the lifecycle
    // lock.
    auto guard = engine_->lifecycle_mutex.lock_ignoring_poison();
    return engine_->admitted_calls;
  }

  SessionEngineRef engine_;
  // Zero is refused as a handle, so it can stand for "not registered yet".
  std::uint64_t handle_ = 0;
};

constexpr std::uint64_t kOtherThread = kMax - 7;  // never a live thread's identity

TEST_F(CallGuardsTest, AdmissionsCountPerThreadAndReleaseInPairs) {
  {
    auto first = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
    ASSERT_THAT(first, IsOk());
    auto second = ConnectionCallAdmission::enter(handle_, AdmissionForm::waiting);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(admitted(), 2u);
    ASSERT_EQ(engine_->admitted_callers.size(), 1u);
    // Both forms share one entry per thread: two admissions give a total of 2, and a single caller
    // entry with count 2 rather than two entries.
    EXPECT_EQ(engine_->admitted_callers[0].count, 2u);
    EXPECT_EQ(engine_->admitted_callers[0].thread, current_thread_identity());
    // Emptying the optional destroys the admission inside it, which gives back one count. The
    // second is given back at the end of the block.
    first->reset();
    EXPECT_EQ(admitted(), 1u);
    EXPECT_EQ(engine_->admitted_callers[0].count, 1u);
  }
  EXPECT_EQ(admitted(), 0u);
  // The caller entry is removed when its count reaches zero, not kept with a count of 0.
  EXPECT_TRUE(engine_->admitted_callers.empty());
}

TEST_F(CallGuardsTest, ClosedSessionRefusesExceptClosedAccepting) {
  engine_->closed = true;
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing),
              FailsWith(ErrorKind::ContractViolation, "session handle is closed"));
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::waiting),
              FailsWith(ErrorKind::ContractViolation, "session handle is closed"));
  auto accepted = ConnectionCallAdmission::enter(handle_, AdmissionForm::closed_accepting);
  ASSERT_THAT(accepted, IsOk());
  // Success here carries an empty optional: the closed session was accepted but nothing was
  // admitted. Callers of this form must therefore check the optional as well as the result.
  EXPECT_FALSE(accepted->has_value());
  EXPECT_EQ(admitted(), 0u);
}

TEST_F(CallGuardsTest, UnknownHandlesFailAsTheRegistrySays) {
  EXPECT_THAT(ConnectionCallAdmission::enter(0, AdmissionForm::refusing),
              FailsWith(ErrorKind::ContractViolation, "session handle must be nonzero"));
  // The largest value is nonzero but not registered, so it gets past the zero check and fails in
  // the lookup with a different message.
  EXPECT_THAT(enter_session_call(kMax),
              FailsWith(ErrorKind::ContractViolation, "session handle is invalid or released"));
}

TEST_F(CallGuardsTest, LeaseOfAnotherThreadMakesRefusingCallsBusy) {
  hold_lease(kOtherThread);
  auto refused = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
  ASSERT_THAT(refused, FailsWith(ErrorKind::Sqlite, "session handle has an active local operation"));
  // 5 is SQLite's SQLITE_BUSY. Primary and extended codes are both checked, as a caller may branch
  // on either.
  EXPECT_EQ(refused.error().sqlite_primary(), 5);
  EXPECT_EQ(refused.error().sqlite_extended(), 5);
  auto session_call = enter_session_call(handle_);
  ASSERT_THAT(session_call,
              FailsWith(ErrorKind::Sqlite, "session handle has an active local operation"));
  EXPECT_EQ(admitted(), 0u);
}

TEST_F(CallGuardsTest, WaitingFormRefusesWhereWaitingWouldNeverEnd) {
  // On the lease's own thread.
  hold_lease(current_thread_identity());
  // Only this thread could return the lease, so waiting would block it forever. That is a contract
  // violation, while a lease held elsewhere gives the SQLite busy error.
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::waiting),
              FailsWith(ErrorKind::ContractViolation,
                        "session handle has an active local operation"));
  return_lease();
  // On a thread that already has an admitted call, which the lease waits for.
  auto held = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
  ASSERT_THAT(held, IsOk());
  // The lease would wait for this thread's admission and this thread for the lease, so the waiting
  // form has to refuse. The earlier admission stays counted, hence 1 below.
  hold_lease(kOtherThread);
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::waiting),
              FailsWith(ErrorKind::Sqlite, "session handle has an active local operation"));
  EXPECT_EQ(admitted(), 1u);
}

TEST_F(CallGuardsTest, WaitingFormIsAdmittedOnceTheLeaseIsReturned) {
  hold_lease(kOtherThread);
  std::atomic<bool> admitted_in_thread{false};
  std::thread caller([&] {
    auto admission = ConnectionCallAdmission::enter(handle_, AdmissionForm::waiting);
    // Both layers are checked, since a successful result may hold no admission. The admission ends
    // with the lambda, so the count is back to 0 once the thread is joined.
    admitted_in_thread = admission.has_value() && admission->has_value();
  });
  // The caller may reach the guard before or after this point; it must end up admitted either way.
  return_lease();
  caller.join();
  EXPECT_TRUE(admitted_in_thread);
  EXPECT_EQ(admitted(), 0u);
}

TEST_F(CallGuardsTest, LastReleaseWakesTheLeaseWaitingForCalls) {
  auto first = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
  auto second = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::atomic<bool> drained{false};
  std::thread lease([&] {
    // The wait gives up the lifecycle lock while asleep, which lets the releases below go through.
    // The loop checks the count again after every wakeup, so waking at 1 does no harm.
    auto guard = engine_->lifecycle_mutex.lock();
    ASSERT_TRUE(guard.has_value());
    while (engine_->admitted_calls != 0) engine_->condition.wait(guard->unique_lock());
    drained = true;
  });
  first->reset();
  second->reset();
  lease.join();
  EXPECT_TRUE(drained);
}

TEST_F(CallGuardsTest, CountersRefuseOverflowAndChangeNothing) {
  {
    auto guard = engine_->lifecycle_mutex.lock();
    // With the total already at the maximum, one more admission would wrap it to 0 and make a busy
    // session look idle.
    engine_->admitted_calls = kMax;
  }
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing),
              FailsWith(ErrorKind::InternalFailure, "active connection-call counter overflowed"));
  EXPECT_EQ(admitted(), kMax);
  {
    auto guard = engine_->lifecycle_mutex.lock();
    engine_->admitted_calls = 1;
    // The total of 1 has room and only this thread's own count is full, so the second check is the
    // one that fails. The total must still be 1 afterwards: a refused call may not leave one
    // counter raised.
    engine_->admitted_callers.push_back({current_thread_identity(), kMax});
  }
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing),
              FailsWith(ErrorKind::InternalFailure, "caller connection-call counter overflowed"));
  EXPECT_EQ(admitted(), 1u);
  EXPECT_EQ(engine_->admitted_callers[0].count, kMax);
  // No admission object stands behind these made-up counts, so nothing else would bring them back
  // to zero.
  engine_->admitted_calls = 0;
  engine_->admitted_callers.clear();
}

TEST_F(CallGuardsTest, PoisonedLifecycleLockIsReportedByName) {
  engine_->lifecycle_mutex.mark_poisoned();
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing),
              FailsWith(ErrorKind::InternalFailure, "engine lifecycle lock is poisoned"));
  EXPECT_THAT(enter_session_call(handle_),
              FailsWith(ErrorKind::InternalFailure, "engine lifecycle lock is poisoned"));
  EXPECT_THAT(enter_session_status(handle_),
              FailsWith(ErrorKind::InternalFailure, "engine lifecycle lock is poisoned"));
}

TEST_F(CallGuardsTest, SessionCallsCheckClosedAndRuntimeSlot) {
  {
    // The hold lives in its own block because it keeps the statement lock, which the later calls
    // on this thread need as well.
    auto hold = enter_session_call(handle_);
    ASSERT_THAT(hold, IsOk());
    EXPECT_EQ(hold->engine, engine_);
  }
  engine_->runtime.reset();
  EXPECT_THAT(enter_session_call(handle_),
              FailsWith(ErrorKind::InternalFailure, "open engine has no session runtime"));
  EXPECT_THAT(enter_session_observation(handle_),
              FailsWith(ErrorKind::InternalFailure, "open engine has no session runtime"));
  // The runtime slot is still empty here, yet the error changes to the closed one, so the closed
  // check comes before the runtime check.
  engine_->closed = true;
  EXPECT_THAT(enter_session_call(handle_),
              FailsWith(ErrorKind::ContractViolation, "session handle is closed"));
  EXPECT_THAT(enter_session_observation(handle_),
              FailsWith(ErrorKind::ContractViolation, "session handle is closed"));
  // Status only looks: it answers for a closed session too.
  EXPECT_THAT(enter_session_status(handle_), IsOk());
}

// A session call keeps the statement lock and an admission, not the lifecycle lock:
// connection calls are admitted meanwhile, and a lease would wait for it.
TEST_F(CallGuardsTest, SessionCallsAreAdmittedWithoutHoldingTheLifecycleLock) {
  {
    auto entry = enter_session_call(handle_);
    ASSERT_THAT(entry, IsOk());
    EXPECT_EQ(entry->runtime, engine_->runtime);
    EXPECT_EQ(admitted(), 1u);
    EXPECT_THAT(engine_->lifecycle_mutex.try_lock(), IsOk());
    // The probe needs a second thread because this one already owns the lock, and trying a
    // standard mutex again from its owner is undefined. Joining at once keeps `entry` alive during
    // the probe.
    std::thread([&] {
      EXPECT_THAT(engine_->statement_mutex.try_lock(),
                  FailsWith(ErrorKind::Unavailable, "session statement lock is busy"));
    }).join();
    auto connection_call = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
    ASSERT_THAT(connection_call, IsOk());
    EXPECT_EQ(admitted(), 2u);
  }
  EXPECT_EQ(admitted(), 0u);
  EXPECT_THAT(engine_->statement_mutex.try_lock(), IsOk());

  engine_->statement_mutex.mark_poisoned();
  EXPECT_THAT(enter_session_call(handle_),
              FailsWith(ErrorKind::InternalFailure, "session statement lock is poisoned"));
  // The call that failed on the statement lock leaves no admission behind; a leftover one would
  // keep a lease waiting forever.
  EXPECT_EQ(admitted(), 0u);
}

TEST_F(CallGuardsTest, ObservationWaitsForALeaseButNotOnItsOwnThread) {
  hold_lease(current_thread_identity());
  EXPECT_THAT(enter_session_observation(handle_),
              FailsWith(ErrorKind::ContractViolation,
                        "session handle has an active local operation"));
  // Status does not wait for the lease, so it succeeds even on the holder's own thread.
  EXPECT_THAT(enter_session_status(handle_), IsOk());
  return_lease();

  hold_lease(kOtherThread);
  std::atomic<bool> observed{false};
  std::thread observer([&] { observed = enter_session_observation(handle_).has_value(); });
  return_lease();
  observer.join();
  EXPECT_TRUE(observed);
}

// Calls made from inside a host storage callback: the thread that holds the session
// may be waiting for the owner that runs this very callback, so nothing may wait.
TEST_F(CallGuardsTest, InsideAStorageCallbackNothingWaits) {
  storage::StorageCallbackScope callback;
  // No lease is held and no call is admitted, so the callback alone causes these refusals.
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing),
              FailsWith(ErrorKind::ContractViolation,
                        "recursive connection call from a storage callback is refused"));
  EXPECT_THAT(ConnectionCallAdmission::enter(handle_, AdmissionForm::waiting),
              FailsWith(ErrorKind::ContractViolation,
                        "recursive connection call from a storage callback is refused"));
  EXPECT_THAT(enter_session_call(handle_),
              FailsWith(ErrorKind::ContractViolation,
                        "recursive session call from a storage callback is refused"));
  // Takes no handle: the answer depends only on whether a callback is running.
  EXPECT_THAT(refuse_close_in_storage_callback(),
              FailsWith(ErrorKind::ContractViolation,
                        "recursive close from a storage callback is refused"));
  // Observation with the lock free and nothing admitted goes on.
  EXPECT_THAT(enter_session_observation(handle_), IsOk());
}

TEST_F(CallGuardsTest, ObservationInsideACallbackRefusesBusyOrAdmittedSessions) {
  // A connection call is in flight on another thread.
  std::optional<ConnectionCallAdmission> in_flight;
  std::thread other([&] {
    auto admission = ConnectionCallAdmission::enter(handle_, AdmissionForm::refusing);
    ASSERT_TRUE(admission.has_value());
    // Moving the admission out keeps it counted after the thread has ended, so the session still
    // looks busy below.
    in_flight.emplace(std::move(**admission));
  });
  other.join();
  {
    storage::StorageCallbackScope callback;
    EXPECT_THAT(enter_session_observation(handle_),
                FailsWith(ErrorKind::ContractViolation,
                          "recursive observation from a storage callback is refused"));
  }
  // Dropping the admission first leaves the held lock as the only reason for the next refusal.
  in_flight.reset();

  // The lifecycle lock is held by another thread: only tried, never waited for.
  auto held = engine_->lifecycle_mutex.lock();
  ASSERT_TRUE(held.has_value());
  std::thread callback_thread([&] {
    storage::StorageCallbackScope callback;
    EXPECT_THAT(enter_session_status(handle_),
                FailsWith(ErrorKind::ContractViolation,
                          "recursive observation from a storage callback is refused"));
  });
  // This thread keeps the lifecycle lock until the test ends, so the join would never return if
  // the status call waited for it.
  callback_thread.join();
}

TEST_F(CallGuardsTest, ObservationInsideACallbackRefusesAHeldLease) {
  // Outside a callback the same observation would wait for this lease; inside one it is refused at
  // once, with the callback's message instead of the lease's.
  hold_lease(kOtherThread);
  storage::StorageCallbackScope callback;
  EXPECT_THAT(enter_session_observation(handle_),
              FailsWith(ErrorKind::ContractViolation,
                        "recursive observation from a storage callback is refused"));
}

TEST(StorageCallbackActiveExport, FollowsNestedCallbacksAndUnwinding) {
  EXPECT_EQ(quorvel_internal_storage_callback_active_v1(), 0u);
  {
    storage::StorageCallbackScope outer;
    EXPECT_EQ(quorvel_internal_storage_callback_active_v1(), 1u);
    {
      storage::StorageCallbackScope inner;
      // The export is a flag, not a depth: two open scopes still give 1, and closing the inner one
      // must not clear it.
      EXPECT_EQ(quorvel_internal_storage_callback_active_v1(), 1u);
    }
    EXPECT_EQ(quorvel_internal_storage_callback_active_v1(), 1u);
  }
  EXPECT_EQ(quorvel_internal_storage_callback_active_v1(), 0u);
  try {
    // Unwinding destroys the scope before the handler runs, so a callback that throws does not
    // leave the flag set.
    storage::StorageCallbackScope unwinding;
    throw std::runtime_error("host callback failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(quorvel_internal_storage_callback_active_v1(), 0u);
}

TEST(ThreadIdentity, IsNonzeroAndDistinctPerThread) {
  const std::uint64_t mine = current_thread_identity();
  std::uint64_t theirs = 0;
  std::thread([&] { theirs = current_thread_identity(); }).join();
  // Zero is what a returned lease stores as its holder, so no thread may have it as its identity.
  EXPECT_NE(mine, 0u);
  EXPECT_NE(theirs, 0u);
  EXPECT_NE(mine, theirs);
  // The value must stay the same for a thread's whole life, because caller entries and lease
  // holders are matched by it.
  EXPECT_EQ(mine, current_thread_identity());
}

}  // namespace
}  // namespace quorvel::runtime_abi
