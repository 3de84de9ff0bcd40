// The connect and connection-count exports and the session's connection registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "runtime_abi/session_engine.h"
#include "session/session_connections.h"
#include "session_test_fixture.h"

namespace quorvel::session::test {
namespace {

using SessionConnectionsTest = SessionTest;

CallOutcome connect(std::uint64_t session, const AttachmentOptionsV1* attachment, const PrefetchOptionsV1* prefetch,
                    std::uint64_t* out) {
  return call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_connect_v1(session, attachment, prefetch, out, error);
  });
}

CallOutcome count(std::uint64_t session, std::uint64_t* out) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_session_connection_count_v1(session, out, error); });
}

// Closes and releases a connection handle the way the connection exports will.
void close_and_release_connection(std::uint64_t handle) {
  auto record = connection_registry().take(handle);
  ASSERT_TRUE(record.has_value());
  if ((*record)->runtime) {
    EXPECT_TRUE(close_connection_runtime(*(*record)->runtime).has_value());
  }
}

TEST_P(SessionConnectionsTest, RefusalsLeaveTheOutputAtZero) {
  AttachmentOptionsV1 attachment = attachment_options(GetParam());
  EXPECT_THAT(connect(session_, &attachment, nullptr, nullptr),
              FailsWithCode(kContractViolationCode, "connection handle output is null"));
  std::uint64_t handle = 77;
  EXPECT_THAT(connect(session_, nullptr, nullptr, &handle),
              FailsWithCode(kContractViolationCode, "attachment options are null"));
  EXPECT_EQ(handle, 0u);

  PrefetchOptionsV1 prefetch;
  quorvel_runtime_prefetch_options_init_v1(&prefetch);
  handle = 77;
  EXPECT_THAT(connect(session_, &attachment, &prefetch, &handle),
              FailsWithCode(kContractViolationCode, "prefetch requires a sparse remote source"));
  EXPECT_EQ(handle, 0u);

  AttachmentOptionsV1 with_policy;
  quorvel_runtime_attachment_options_init_v1(&with_policy);
  with_policy.flags = 1;
  with_policy.checkpoint_soft_limit = 1 << 20;
  with_policy.forced_checkpoint_threshold = 1 << 21;
  handle = 77;
  const CallOutcome outcome = connect(session_, &with_policy, nullptr, &handle);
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
  std::thread a([&] { first_outcome = connect(session_, &attachment, nullptr, &first); });
  std::thread b([&] { second_outcome = connect(session_, &attachment, nullptr, &second); });
  a.join();
  b.join();
  ASSERT_THAT(first_outcome, Succeeds());
  ASSERT_THAT(second_outcome, Succeeds());
  EXPECT_NE(first, second);
  ASSERT_THAT(count(session_, &n), Succeeds());
  EXPECT_EQ(n, 2u);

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
  ASSERT_THAT(connect(session_, &attachment, nullptr, &handle), Succeeds());
  ASSERT_THAT(close_session(session_), Succeeds());

  std::uint64_t other = 77;
  EXPECT_THAT(connect(session_, &attachment, nullptr, &other), FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_EQ(other, 0u);
  std::uint64_t n = 77;
  EXPECT_THAT(count(session_, &n), FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_THAT(release_session(session_),
              FailsWithCode(kContractViolationCode, "connection handles must be released before session handle"));
  // The session close closed the connection's owner: closing it again does no work.
  close_and_release_connection(handle);
  EXPECT_THAT(release_session(session_), Succeeds());
  session_ = 0;
}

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
  auto guard = registry.mutex.lock();
  ASSERT_TRUE(guard.has_value());
  const std::uint64_t saved = registry.next_identity;
  registry.next_identity = ~std::uint64_t{0};
  auto inserted = session_connection_registry_insert(registry, nullptr, 0);
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().kind, base::ErrorKind::InternalFailure);
  EXPECT_EQ(inserted.error().message, "session connection identity space is exhausted");
  registry.next_identity = saved;
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionConnectionsTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
