// The publication lock: drain, registry snapshot, barrier and idle check, and the
// guard states it shares with session close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>

#include "owner/owner_statement_calls.h"
#include "runtime_abi/session_engine.h"
#include "session/publication_lock.h"
#include "session/session_connections.h"
#include "session_test_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::session::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;

// Takes and gives back the publication lock on a live session, under the rollback and the WAL
// profile. Each test reaches the SessionRuntime behind the fixture's handle and calls the lock,
// the call guard and the held-publication step on it directly, while connections are opened and
// the session is closed through the C exports. Open transactions, a closed session and a poisoned
// mutex must each make acquisition fail with a fixed error kind and message. Tests that leave the
// session open rely on TearDown to close and release it.
class PublicationLockTest : public SessionTest {
 protected:
  SessionRuntime& runtime() {
    auto engine = runtime_abi::lookup_session_handle(session_);
    EXPECT_TRUE(engine.has_value());
    // Kept in the fixture so that the runtime reference returned below does not depend on the
    // local lookup result.
    engine_ = *engine;
    return *engine_->runtime;
  }

  // A further connection through the connect export; returns its record.
  ConnectionRecordRef open_connection() {
    AttachmentOptionsV1 attachment = attachment_options(GetParam());
    std::uint64_t handle = 0;
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_connect_v1(session_, &attachment, nullptr, &handle, error);
                }),
                Succeeds());
    // Recorded for TearDown, because the tests here do not release their connections themselves.
    handles_.push_back(handle);
    auto record = connection_registry().lookup(handle);
    EXPECT_TRUE(record.has_value());
    return *record;
  }

  void TearDown() override {
    // Zero means the test has already closed and released the session, so a second close must not
    // be tried.
    if (session_ == 0) return;
    EXPECT_THAT(close_session(session_), Succeeds());
    // These entries leave the registry directly, after the session close and without the
    // connection close or release exports.
    for (std::uint64_t handle : handles_) (void)connection_registry().take(handle);
    EXPECT_THAT(release_session(session_), Succeeds());
    session_ = 0;
  }

  runtime_abi::SessionEngineRef engine_;
  std::vector<std::uint64_t> handles_;
};

TEST_P(PublicationLockTest, AcquiresWithoutConnectionsAndHoldsOffNewCallsUntilReleased) {
  SessionRuntime& session_runtime = runtime();
  auto lock = publication_lock_acquire(session_runtime);
  ASSERT_TRUE(lock.has_value()) << base::to_string(lock.error());
  // Nothing was held for publication and no connection was opened, so nothing was applied and the
  // snapshot is empty.
  EXPECT_FALSE(lock->applied_held());
  EXPECT_TRUE(lock->connections().empty());

  // An entry waits behind the hold; it is admitted once the hold is released.
  std::promise<void> entered;
  std::future<void> entered_future = entered.get_future();
  std::thread caller([&] {
    auto token = session_call_enter(session_runtime.call_guard());
    EXPECT_TRUE(token.has_value());
    // Set only after session_call_enter has returned, so the future becomes ready once the entry
    // has been decided.
    entered.set_value();
  });
  lock->release();
  entered_future.wait();
  caller.join();

  // The first lock object is still in scope, so this depends on release() and not on its
  // destructor. The caller's token went away with its lambda, which leaves no call to drain.
  auto again = publication_lock_acquire(session_runtime);
  EXPECT_TRUE(again.has_value());
}

TEST_P(PublicationLockTest, AConnectionInsideATransactionRefusesTheLock) {
  SessionRuntime& session_runtime = runtime();
  ConnectionRecordRef record = open_connection();
  ASSERT_TRUE(record->runtime.has_value());
  owner::ConnectionOwner& connection = *record->runtime->owner;
  ASSERT_TRUE(owner::owner_submit_statement_execute(connection, "CREATE TABLE t(x)", {}).has_value());
  {
    // The inner scope ends the hold before BEGIN is submitted.
    auto lock = publication_lock_acquire(session_runtime);
    ASSERT_TRUE(lock.has_value()) << base::to_string(lock.error());
    EXPECT_EQ(lock->connections().size(), 1u);
  }
  // No statement is running after this returns, but autocommit stays off until COMMIT, and that
  // alone refuses the lock.
  auto begun = owner::owner_submit_statement_execute(connection, "BEGIN", {});
  ASSERT_TRUE(begun.has_value()) << base::to_string(begun.error());
  EXPECT_THAT(publication_lock_acquire(session_runtime),
              FailsWith(ErrorKind::ContractViolation, "local synchronization requires SQLite autocommit mode"));
  // The failed acquisition gave the hold back: calls run again.
  ASSERT_TRUE(owner::owner_submit_statement_execute(connection, "COMMIT", {}).has_value());
  EXPECT_TRUE(publication_lock_acquire(session_runtime).has_value());
}

TEST_P(PublicationLockTest, AfterCloseAcquisitionAndEntriesFail) {
  SessionRuntime& session_runtime = runtime();
  // Shares ownership of the runtime, so session_runtime stays valid after the session is released.
  std::shared_ptr<SessionRuntime> keep = engine_->runtime;
  ASSERT_THAT(close_session(session_), Succeeds());
  ASSERT_THAT(release_session(session_), Succeeds());
  session_ = 0;
  EXPECT_THAT(publication_lock_acquire(session_runtime),
              FailsWith(ErrorKind::StorageUnavailable, "quorvel session is closed"));
  EXPECT_THAT(session_call_enter(session_runtime.call_guard()),
              FailsWith(ErrorKind::StorageUnavailable, "quorvel session is closed"));
  // Closing the runtime a second time succeeds, unlike new acquisitions and entries.
  EXPECT_TRUE(session_close(session_runtime).has_value());
  EXPECT_THAT(session_runtime.reader_pool()->take(3),
              FailsWith(ErrorKind::StorageUnavailable, "quorvel session is closed"));
}

TEST_P(PublicationLockTest, EmptyHeldPublicationAppliesNothing) {
  SessionRuntime& session_runtime = runtime();
  auto applied = apply_held_publication(session_runtime);
  ASSERT_TRUE(applied.has_value());
  // The outer result says the call worked; the inner false says there was nothing to apply.
  EXPECT_FALSE(*applied);
  session_runtime.held_publication_mutex().mark_poisoned();
  EXPECT_THAT(apply_held_publication(session_runtime),
              FailsWith(ErrorKind::InternalFailure, "held publication lock was poisoned"));
  // Acquisition reports the same error as the direct call. TearDown still expects this session to
  // close and release normally, poisoned mutex included.
  EXPECT_THAT(publication_lock_acquire(session_runtime),
              FailsWith(ErrorKind::InternalFailure, "held publication lock was poisoned"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, PublicationLockTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
