// The connect and connection-count exports and the session's connection registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/sync_point.h"
#include "connection_test_support.h"
#include "owner/connection_owner.h"
#include "runtime_abi/session_engine.h"
#include "session/session_connections.h"
#include "session_test_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::session::test {
namespace {

using SessionConnectionsTest = SessionTest;

// Hands all pointers on unchanged, so a test can pass null for any of them and see how the export
// itself answers. call_export supplies the error record, and the outcome it returns is what
// Succeeds and FailsWithCode match against.
CallOutcome connect_call(std::uint64_t session, const AttachmentOptionsV1* attachment,
                         const PrefetchOptionsV1* prefetch, std::uint64_t* out) {
  return call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_connect_v1(session, attachment, prefetch, out, error);
  });
}

// Like connect_call, this lets `out` be null. Callers preset their variable to 77, so a 0 read
// afterwards must have been written by the export.
CallOutcome count(std::uint64_t session, std::uint64_t* out) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_session_connection_count_v1(session, out, error); });
}

// Closes and releases a connection handle the way the connection exports will.
void close_and_release_connection(std::uint64_t handle) {
  // Taking the record out of the registry is the release half, and closing the runtime is the
  // other half. A handle can go through here only once, because a second take finds no record and
  // the assertion ends the helper.
  auto record = connection_registry().take(handle);
  ASSERT_TRUE(record.has_value());
  // A record without a runtime has nothing to close. Where there is one, the close must succeed
  // even if the session's own close got there first, which the test of closed sessions below
  // relies on.
  if ((*record)->runtime) {
    EXPECT_TRUE(close_connection_runtime(*(*record)->runtime).has_value());
  }
}

// The handle is set back to 77 before each refused call, so the 0 seen afterwards proves that the
// export cleared the output on that very path and that it isn't left over from the call before.
TEST_P(SessionConnectionsTest, RefusalsLeaveTheOutputAtZero) {
  AttachmentOptionsV1 attachment = attachment_options(GetParam());
  // The attachment is valid here, so the missing output is the only thing that can be refused.
  EXPECT_THAT(connect_call(session_, &attachment, nullptr, nullptr),
              FailsWithCode(kContractViolationCode, "connection handle output is null"));
  std::uint64_t handle = 77;
  EXPECT_THAT(connect_call(session_, nullptr, nullptr, &handle),
              FailsWithCode(kContractViolationCode, "attachment options are null"));
  EXPECT_EQ(handle, 0u);

  // Default prefetch options are enough to be refused: passing the record at all asks for
  // prefetch, and this session has no sparse remote source.
  PrefetchOptionsV1 prefetch;
  quorvel_runtime_prefetch_options_init_v1(&prefetch);
  handle = 77;
  EXPECT_THAT(connect_call(session_, &attachment, &prefetch, &handle),
              FailsWithCode(kContractViolationCode, "prefetch requires a sparse remote source"));
  EXPECT_EQ(handle, 0u);

  AttachmentOptionsV1 with_policy;
  quorvel_runtime_attachment_options_init_v1(&with_policy);
  with_policy.flags = 1;
  // The soft limit is 1 << 20 = 1048576 and the forced threshold 1 << 21 = 2097152, so the soft
  // limit lies below the forced one and the WAL profile accepts the pair.
  with_policy.checkpoint_soft_limit = 1 << 20;
  with_policy.forced_checkpoint_threshold = 1 << 21;
  handle = 77;
  const CallOutcome outcome = connect_call(session_, &with_policy, nullptr, &handle);
  // One set of options has two right answers. Under the WAL profile the connect succeeds and
  // yields a live handle, which has to be released here because a session can't be released while
  // it has connection handles. Under the rollback profile the policy is refused and the handle
  // stays 0.
  if (wal()) {
    EXPECT_THAT(outcome, Succeeds());
    EXPECT_NE(handle, 0u);
    close_and_release_connection(handle);
  } else {
    EXPECT_THAT(outcome, FailsWithCode(kContractViolationCode,
                                       "checkpointing is available only for the WAL engine profile"));
    EXPECT_EQ(handle, 0u);
  }
  EXPECT_THAT(count(session_, nullptr), FailsWithCode(kContractViolationCode, "connection-count output is null"));
}

TEST_P(SessionConnectionsTest, CountFollowsOpensFromTwoThreadsAndClosedConnections) {
  std::uint64_t n = 77;
  ASSERT_THAT(count(session_, &n), Succeeds());
  EXPECT_EQ(n, 0u);

  AttachmentOptionsV1 attachment = attachment_options(GetParam());
  std::uint64_t first = 0, second = 0;
  CallOutcome first_outcome, second_outcome;
  // Each thread writes only its own handle and outcome and shares just the attachment, which is
  // passed as pointer to const. The joins come before the first read of the results, so the test
  // needs no lock of its own.
  std::thread a([&] { first_outcome = connect_call(session_, &attachment, nullptr, &first); });
  std::thread b([&] { second_outcome = connect_call(session_, &attachment, nullptr, &second); });
  a.join();
  b.join();
  ASSERT_THAT(first_outcome, Succeeds());
  ASSERT_THAT(second_outcome, Succeeds());
  EXPECT_NE(first, second);
  ASSERT_THAT(count(session_, &n), Succeeds());
  EXPECT_EQ(n, 2u);

  // The count drops from 2 to 1 to 0 with no call on the session in between: closing a
  // connection's runtime is enough for the session to stop counting it.
  close_and_release_connection(first);
  ASSERT_THAT(count(session_, &n), Succeeds());
  EXPECT_EQ(n, 1u);
  close_and_release_connection(second);
  ASSERT_THAT(count(session_, &n), Succeeds());
  EXPECT_EQ(n, 0u);
}

TEST_P(SessionConnectionsTest, AfterCloseConnectAndCountAreRefusedAndConnectionsClosed) {
  AttachmentOptionsV1 attachment = attachment_options(GetParam());
  std::uint64_t handle = 0;
  ASSERT_THAT(connect_call(session_, &attachment, nullptr, &handle), Succeeds());
  // The session is closed while `handle` is still registered. That gives the state the rest of the
  // test needs: a closed session that can't be released yet.
  ASSERT_THAT(close_session(session_), Succeeds());

  std::uint64_t other = 77;
  EXPECT_THAT(connect_call(session_, &attachment, nullptr, &other),
              FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_EQ(other, 0u);
  std::uint64_t n = 77;
  EXPECT_THAT(count(session_, &n), FailsWithCode(kContractViolationCode, "session handle is closed"));
  // Closing the session closes its connections but doesn't release their handles. The release is
  // therefore refused here and succeeds below, once the connection handle has been taken out.
  EXPECT_THAT(release_session(session_),
              FailsWithCode(kContractViolationCode, "connection handles must be released before session handle"));
  // The session close closed the connection's owner: closing it again does no work.
  close_and_release_connection(handle);
  EXPECT_THAT(release_session(session_), Succeeds());
  // The handle has been released, so the fixture's member must not go on naming it.
  session_ = 0;
}

// The refused release must have no side effect, which the count afterwards shows: it still
// succeeds and reports no connections.
TEST_P(SessionConnectionsTest, ReleaseOfAnOpenSessionIsRefusedAndLeavesItUsable) {
  EXPECT_THAT(release_session(session_),
              FailsWithCode(kContractViolationCode, "session handle must be closed before release"));
  std::uint64_t n = 77;
  EXPECT_THAT(count(session_, &n), Succeeds());
  EXPECT_EQ(n, 0u);
}

TEST_P(SessionConnectionsTest, ConnectionRegistryIdentitiesAreNeverReusedAndExhaustionIsReported) {
  auto engine = runtime_abi::lookup_session_handle(session_);
  ASSERT_TRUE(engine.has_value());
  SessionConnectionRegistry& registry = (*engine)->runtime->connections();
  // The guard stays held to the end of the test, so the changed next_identity, the insert and the
  // restore form one step that no other user of the registry's mutex can see.
  auto guard = registry.mutex.lock();
  ASSERT_TRUE(guard.has_value());
  const std::uint64_t saved = registry.next_identity;
  // This is the largest 64-bit value, 18446744073709551615. Counting on from it would wrap to 0
  // and start handing out old identities again, so the insert has to fail instead. The null entry
  // does no harm, as it is never stored.
  registry.next_identity = ~std::uint64_t{0};
  auto inserted = session_connection_registry_insert(registry, nullptr, 0);
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().kind, base::ErrorKind::InternalFailure);
  EXPECT_EQ(inserted.error().message, "session connection identity space is exhausted");
  // Puts the counter back before the guard is dropped, so that later inserts into this session's
  // registry work again.
  registry.next_identity = saved;
}

// Holds the first job that a connection owner starts once armed, until released.
class ConnectionOwnerHold {
 public:
  // The callback captures `this`, so the sync points must be reset before the object is destroyed.
  ConnectionOwnerHold() {
    base::SyncPoints::instance().set_callback("LocalOwner::serve:before-job", [this] {
      // Other kinds of owner pass the same sync point on their own threads, and the thread name
      // lets those through without a wait.
      if (owner::current_thread_name() != owner::kConnectionOwnerThreadName) return;
      std::unique_lock lock(mutex_);
      if (!armed_) return;
      // Disarming under the lock makes the hold work once: later jobs find armed_ false and run
      // straight on.
      armed_ = false;
      held_ = true;
      changed_.notify_all();
      // The wait gives up the mutex, which lets release() take it. The predicate also covers a
      // release that comes before the wait.
      changed_.wait(lock, [this] { return released_; });
    });
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // held_ is never set back, so this returns at once if the job was already caught.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

// Counting asks each owner whether it is still open by reading its state: a count
// taken while the connection's statement is in progress queues no job on it (a job
// per probe would pile up behind the statement for as long as it runs).
TEST_P(SessionConnectionsTest, CountingWhileAStatementIsInProgressQueuesNoJob) {
  AttachmentOptionsV1 attachment = attachment_options(GetParam());
  std::uint64_t handle = 0;
  ASSERT_THAT(connect_call(session_, &attachment, nullptr, &handle), Succeeds());

  // The statement's own thread pushes a job too. Filtering by thread id leaves only pushes made by
  // the counting calls.
  const std::thread::id counting_thread = std::this_thread::get_id();
  std::atomic<std::uint64_t> pushed{0};
  ConnectionOwnerHold hold;
  base::SyncPoints::instance().set_callback("LocalOwner::push:before-lock", [&] {
    if (std::this_thread::get_id() == counting_thread) pushed.fetch_add(1);
  });
  base::SyncPoints::instance().enable();
  // Armed only after the connect has finished and before the statement starts, so the job that
  // gets caught is the statement's.
  hold.arm();
  std::thread statement([&] { EXPECT_EQ(connection_query_integer(handle, "SELECT 7"), 7); });
  // Without this wait the counts could run before the statement's job has started, and the test
  // would prove nothing.
  hold.wait_until_held();
  for (int round = 0; round < 50; ++round) {
    std::uint64_t n = 77;
    ASSERT_THAT(count(session_, &n), Succeeds());
    EXPECT_EQ(n, 1u);
  }
  EXPECT_EQ(pushed.load(), 0u);
  // The order matters: the statement can't finish until it is released, and the callbacks refer to
  // `hold` and `pushed`, so they are reset only after the join and before those locals go away.
  hold.release();
  statement.join();
  base::SyncPoints::instance().reset();

  EXPECT_THAT(close_connection(handle), Succeeds());
  EXPECT_THAT(release_connection(handle), Succeeds());
}

// Ends the connection's owner by a job that throws, and waits until it has closed.
void panic_connection_owner(std::uint64_t handle) {
  auto record = connection_registry().lookup(handle);
  ASSERT_TRUE(record.has_value());
  // A shared pointer of its own keeps the owner alive through the run and the polling below.
  std::shared_ptr<owner::ConnectionOwner> connection_owner = (*record)->runtime->owner;
  EXPECT_THAT(connection_owner->run(owner::Lane::kCaller,
                                    [](owner::ConnectionOwnerState&) -> base::Result<> {
                                      throw std::runtime_error("boom");
                                    }),
              quorvel::testing::FailsWith(base::ErrorKind::InternalFailure, "local owner operation panicked"));
  // The panic's reply reaches the caller just before the owner closes itself.
  while (connection_owner->accepts_jobs()) std::this_thread::yield();
}

// A connection whose owner ended by a panic is no longer counted, and closing it
// reports the panic, whether the session is still open or closed meanwhile. The
// session goes on working, and a second close of the connection does no work.
TEST_P(SessionConnectionsTest, ClosingAConnectionWhoseOwnerPanickedReportsThePanic) {
  AttachmentOptionsV1 attachment = attachment_options(GetParam());
  std::uint64_t open_session_connection = 0;
  std::uint64_t closed_session_connection = 0;
  ASSERT_THAT(connect_call(session_, &attachment, nullptr, &open_session_connection), Succeeds());
  ASSERT_THAT(connect_call(session_, &attachment, nullptr, &closed_session_connection), Succeeds());
  panic_connection_owner(open_session_connection);
  panic_connection_owner(closed_session_connection);
  // Both handles are still registered at this point, so the 0 shows that the count goes by open
  // owners and not by handles.
  std::uint64_t n = 77;
  ASSERT_THAT(count(session_, &n), Succeeds());
  EXPECT_EQ(n, 0u);

  const auto panic_reported =
      FailsWithCode(kInternalFailureCode, "local owner terminated after an internal panic");
  // The panic is reported by the first close only. The second close succeeds, and so does the
  // release after it.
  EXPECT_THAT(close_connection(open_session_connection), panic_reported);
  EXPECT_THAT(close_connection(open_session_connection), Succeeds());
  EXPECT_THAT(release_connection(open_session_connection), Succeeds());
  EXPECT_EQ(query_integer(session_, "SELECT 3"), 3);

  // The session close succeeds although one of its connections panicked. The panic is kept for
  // that connection's own close, which still reports it afterwards.
  ASSERT_THAT(close_session(session_), Succeeds());
  EXPECT_THAT(close_connection(closed_session_connection), panic_reported);
  EXPECT_THAT(release_connection(closed_session_connection), Succeeds());
  EXPECT_THAT(release_session(session_), Succeeds());
  session_ = 0;
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionConnectionsTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
