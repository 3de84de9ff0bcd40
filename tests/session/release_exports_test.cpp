// Releasing connection and session handles while calls are in flight. A release
// from inside a host storage callback is refused at once: the call that runs the
// callback holds the handle's lifecycle lock and waits for the callback, so the
// release could never get it. Releasing a busy connection waits for that connection
// alone and holds no lock that calls on other handles need meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>

#include "base/sync_point.h"
#include "connection_test_support.h"
#include "host_local_adapter_fixture.h"
#include "quorvel/runtime_abi.h"
#include "session_statement_support.h"
#include "session_test_fixture.h"
#include "storage/host_errors.h"

namespace quorvel::session::test {
namespace {

using base::SyncPoints;

constexpr const char* kRecursiveConnectionCall = "recursive connection call from a storage callback is refused";
constexpr const char* kRecursiveSessionCall = "recursive session call from a storage callback is refused";

using ReleaseTest = SessionTest;

TEST_P(ReleaseTest, ReleasesInsideAStorageCallbackAreRefusedBeforeTheHandleIsLookedAt) {
  const std::uint64_t connection = connect(session_, GetParam());
  ASSERT_THAT(close_connection(connection), Succeeds());
  {
    storage::StorageCallbackScope callback;
    EXPECT_THAT(release_connection(0), FailsWithCode(kContractViolationCode, kRecursiveConnectionCall));
    // Closed, so outside a callback this release would succeed.
    EXPECT_THAT(release_connection(connection), FailsWithCode(kContractViolationCode, kRecursiveConnectionCall));
    EXPECT_THAT(release_session(0), FailsWithCode(kContractViolationCode, kRecursiveSessionCall));
    EXPECT_THAT(release_session(session_), FailsWithCode(kContractViolationCode, kRecursiveSessionCall));
  }
  EXPECT_THAT(release_connection(connection), Succeeds());
}

// While one connection's call is held with the connection's lifecycle lock taken,
// another thread releases that connection. The release must wait for that
// connection only: a call on a connection of another session, which looks its
// handle up in the same registry, goes through meanwhile.
TEST_P(ReleaseTest, ReleasingABusyConnectionHoldsUpNoOtherSession) {
  quorvel::testing::TempDir other_dir;
  const std::uint64_t other_session = open_session(other_dir.path(), GetParam());
  const std::uint64_t busy = connect(session_, GetParam());
  const std::uint64_t unrelated = connect(other_session, GetParam());

  std::latch busy_call_locked(1);
  std::latch release_waiting(1);
  std::latch unrelated_done(1);
  std::atomic<bool> first_call{true};
  SyncPoints::instance().set_callback("connection_call:locked", [&] {
    if (!first_call.exchange(false)) return;
    busy_call_locked.count_down();
    unrelated_done.wait();
  });
  SyncPoints::instance().set_callback("connection_release:before-lifecycle-lock",
                                      [&] { release_waiting.count_down(); });
  SyncPoints::instance().enable();

  std::thread caller([&] { EXPECT_EQ(connection_query_integer(busy, "SELECT 7"), 7); });
  busy_call_locked.wait();
  CallOutcome released;
  std::thread releaser([&] { released = release_connection(busy); });
  release_waiting.wait();
  EXPECT_EQ(connection_query_integer(unrelated, "SELECT 1"), 1);
  unrelated_done.count_down();
  caller.join();
  releaser.join();
  SyncPoints::instance().reset();

  // The release came after the call had finished, on a connection still open.
  EXPECT_THAT(released, FailsWithCode(kContractViolationCode, "connection handle must be closed before release"));
  EXPECT_THAT(close_connection(busy), Succeeds());
  EXPECT_THAT(release_connection(busy), Succeeds());
  EXPECT_THAT(close_connection(unrelated), Succeeds());
  EXPECT_THAT(release_connection(unrelated), Succeeds());
  EXPECT_THAT(close_session(other_session), Succeeds());
  EXPECT_THAT(release_session(other_session), Succeeds());
}

// A host whose local adapter releases a handle from inside a callback, once, while
// the probe is armed.
struct ReleaseProbe {
  std::uint64_t session = 0;
  std::uint64_t connection = 0;  // 0: release the session instead
  bool armed = false;
  int calls = 0;
  CallOutcome release;
};

void release_from_callback(void* context) {
  auto* probe = static_cast<ReleaseProbe*>(context);
  if (!probe->armed || probe->calls > 0) return;
  probe->calls += 1;
  probe->release = probe->connection != 0 ? release_connection(probe->connection) : release_session(probe->session);
}

class HostAdapterReleaseTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    store_ = test_local_store_new();
    LocalAdapterV1 adapter;
    test_local_store_adapter(store_, &adapter);
    OpenOptions options(dir_.path(), GetParam());
    ASSERT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_open_with_local_v1(&options.record, &adapter, &session_, error);
                }),
                Succeeds());
    probe_.session = session_;
    store_->hook = release_from_callback;
    store_->hook_context = &probe_;
  }
  void TearDown() override {
    store_->hook = nullptr;
    if (session_ != 0) {
      EXPECT_THAT(close_session(session_), Succeeds());
      EXPECT_THAT(release_session(session_), Succeeds());
    }
    test_local_store_free(store_);
  }

  // Runs `statement` with the probe armed; the host's callback ran during it.
  template <class Statement>
  void run_armed(Statement statement) {
    probe_.calls = 0;
    probe_.armed = true;
    statement();
    probe_.armed = false;
    EXPECT_EQ(probe_.calls, 1);
  }

  quorvel::testing::TempDir dir_;
  TestLocalStore* store_ = nullptr;
  std::uint64_t session_ = 0;
  ReleaseProbe probe_;
};

TEST_P(HostAdapterReleaseTest, ReleasesFromInsideACallbackOfTheirOwnCallAreRefused) {
  execute_ok(session_, "CREATE TABLE t(x)");
  const std::uint64_t connection = connect(session_, GetParam());

  // The callback runs while the connection's INSERT holds the connection.
  probe_.connection = connection;
  run_armed([&] { connection_execute_ok(connection, "INSERT INTO t VALUES (1)"); });
  EXPECT_THAT(probe_.release, FailsWithCode(kContractViolationCode, kRecursiveConnectionCall));

  // The callback runs while a session-level INSERT holds the session.
  probe_.connection = 0;
  run_armed([&] { execute_ok(session_, "INSERT INTO t VALUES (2)"); });
  EXPECT_THAT(probe_.release, FailsWithCode(kContractViolationCode, kRecursiveSessionCall));

  EXPECT_EQ(connection_query_integer(connection, "SELECT count(*) FROM t"), 2);
  EXPECT_THAT(close_connection(connection), Succeeds());
  EXPECT_THAT(release_connection(connection), Succeeds());
}

INSTANTIATE_TEST_SUITE_P(Profiles, ReleaseTest, ::testing::Values(kRollbackProfile, kWalProfile), profile_test_name);
INSTANTIATE_TEST_SUITE_P(Profiles, HostAdapterReleaseTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
