// The local session-open exports: pointer and record checks, the database name,
// the engine profile of an existing branch, the container's owner lock, and the
// take-over of a host local adapter (record reset, destroy exactly once, a record
// left untouched when the open fails before the take-over).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "host_local_adapter_fixture.h"
#include "session_test_fixture.h"

namespace quorvel::session::test {
namespace {

// Calls the session-open exports with usable and refused arguments, then checks the error, the
// output handle and what the call left on disk or in the host's store. Tests that expect a refusal
// preset the handle to 77, so a zero afterwards shows that the export wrote it. The host adapter
// tests build on the same fixture and add a store whose counters tell which callbacks ran, and a
// hook through which a callback calls back into the library. That hook shows which calls are
// refused while a connect or a close is in progress.
class SessionOpenTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  // GoogleTest builds a new fixture object for each test and parameter, so a branch or an owner
  // lock left by one run cannot affect the next.
  quorvel::testing::TempDir dir_;
};

// Takes raw pointers, so that a test can pass null for either argument; call_export supplies the
// error record and returns the outcome as a value.
CallOutcome open_plain(const OpenOptionsV1* options, std::uint64_t* handle) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_session_open_v1(options, handle, error); });
}

TEST_P(SessionOpenTest, PointerChecksComeFirstAndLeaveTheHandleZero) {
  OpenOptions options(dir_.path(), GetParam());
  AttachmentOptionsV1 attachment;
  quorvel_runtime_attachment_options_init_v1(&attachment);
  // The options are valid here, which leaves the null output as the only reason to fail.
  EXPECT_THAT(open_plain(&options.record, nullptr),
              FailsWithCode(kContractViolationCode, "open handle output is null"));
  std::uint64_t handle = 77;
  EXPECT_THAT(open_plain(nullptr, &handle), FailsWithCode(kContractViolationCode, "open options are null"));
  EXPECT_EQ(handle, 0u);
  // The previous call zeroed the handle, so it is set again; otherwise the next zero would prove
  // nothing.
  handle = 77;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_open_configured_v1(&options.record, nullptr, &handle, error);
              }),
              FailsWithCode(kContractViolationCode, "attachment options are null"));
  EXPECT_EQ(handle, 0u);
  handle = 77;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_open_with_local_v1(&options.record, nullptr, &handle, error);
              }),
              FailsWithCode(kContractViolationCode, "local adapter is null"));
  EXPECT_EQ(handle, 0u);
}

TEST_P(SessionOpenTest, DatabaseNamesThatCannotBeCapturedAreRefused) {
  struct Case {
    std::string database_path;
    const char* message;
  };
  // The second name is built with an explicit length of 8 to keep its NUL: four characters of
  // "main", the NUL, and three of ".db". Built from the literal alone it would end after "main"
  // and be an ordinary name.
  const Case cases[] = {
      {":memory:", "captured session requires a filesystem database name"},
      // Refused with the other path arguments, before anything is created.
      {std::string("main\0.db", 8), "database_path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    OpenOptions options(dir_.path(), GetParam(), c.database_path);
    std::uint64_t handle = 77;
    EXPECT_THAT(open_plain(&options.record, &handle), FailsWithCode(kContractViolationCode, c.message));
    EXPECT_EQ(handle, 0u);
  }
}

// A root, client_id or database_path length beyond its limit fails the open with
// the limit's error before the text is copied, in every open form: the texts are
// short whatever the lengths say. Nothing is created on disk.
TEST_P(SessionOpenTest, OversizeTextLengthsFailWithTheirLimit) {
  constexpr std::uint64_t k256MiB = std::uint64_t{1} << 28;
  struct Case {
    const char* name;
    // Changes one length field and leaves the pointer and the text alone, so the error can be
    // traced to that field. The lambdas capture nothing, which is what lets them convert to a
    // plain function pointer.
    void (*mutate)(OpenOptionsV1&);
    const char* message;
  };
  const Case cases[] = {
      {"root", [](OpenOptionsV1& r) { r.root_len = k256MiB; }, "root is too long"},
      {"client_id", [](OpenOptionsV1& r) { r.client_id_len = k256MiB; },
       "client_id: client_id is not a portable non-empty token"},
      {"database_path", [](OpenOptionsV1& r) { r.database_path_len = UINT64_MAX; }, "database_path is too long"},
  };
  // The database path is placed under the same absent root, so the single existence check after
  // the loop covers both paths for all the cases.
  const std::string root = dir_.path() + "/never-created";
  for (const Case& c : cases) {
    OpenOptions options(root, GetParam(), root + "/db");
    c.mutate(options.record);
    const AttachmentOptionsV1 attachment = attachment_options(GetParam());
    std::uint64_t handle = 77;
    EXPECT_THAT(open_plain(&options.record, &handle), FailsWithCode(kContractViolationCode, c.message)) << c.name;
    EXPECT_EQ(handle, 0u);
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_open_configured_v1(&options.record, &attachment, &handle, error);
                }),
                FailsWithCode(kContractViolationCode, c.message))
        << c.name;
  }
  // Checked after the last case, because one open that created the directory would be enough to
  // fail the test.
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_P(SessionOpenTest, ReopeningWithTheOtherProfileNamesTheRequestedProfile) {
  const std::uint64_t first = open_session(dir_.path(), GetParam());
  ASSERT_NE(first, 0u);
  // The first session has to be closed and released before the second open. Otherwise that open
  // could fail because the root is still held, and the profile check would not be what is tested.
  ASSERT_THAT(close_session(first), Succeeds());
  ASSERT_THAT(release_session(first), Succeeds());

  const std::uint32_t other = GetParam() == kWalProfile ? kRollbackProfile : kWalProfile;
  OpenOptions options(dir_.path(), other);
  std::uint64_t handle = 77;
  // The text names the profile asked for, not the one the branch has: after a first open with
  // kWalProfile, other is kRollbackProfile and the message must say "rollback-v1".
  const std::string expected = std::string("captured session requires the ") +
                               (other == kWalProfile ? "wal-exclusive-v1" : "rollback-v1") + " engine profile";
  EXPECT_THAT(open_plain(&options.record, &handle), FailsWithCode(kContractViolationCode, expected));
  EXPECT_EQ(handle, 0u);

  // The same profile opens again.
  const std::uint64_t again = open_session(dir_.path(), GetParam());
  // Also proves that the refused open neither kept the root locked nor changed the branch's
  // profile, since either would make this open fail.
  ASSERT_NE(again, 0u);
  EXPECT_THAT(close_session(again), Succeeds());
  EXPECT_THAT(release_session(again), Succeeds());
}

TEST_P(SessionOpenTest, ASecondOpenOfTheSameRootFailsWhileTheFirstHoldsIt) {
  const std::uint64_t first = open_session(dir_.path(), GetParam());
  ASSERT_NE(first, 0u);
  OpenOptions options(dir_.path(), GetParam());
  std::uint64_t handle = 77;
  const CallOutcome second = open_plain(&options.record, &handle);
  // Only a failure is required, with no fixed code or message; the outcome is streamed so that a
  // wrong result can be read in the log.
  EXPECT_NE(second.returned, 0u) << second;
  EXPECT_EQ(handle, 0u);
  // The first session must still close and release normally, so the refused open did not disturb
  // its holder.
  EXPECT_THAT(close_session(first), Succeeds());
  EXPECT_THAT(release_session(first), Succeeds());
}

TEST_P(SessionOpenTest, AnEmptyDatabasePathUsesTheDefaultFileUnderTheRoot) {
  const std::uint64_t session = open_session(dir_.path(), GetParam());
  ASSERT_NE(session, 0u);
  AttachmentOptionsV1 attachment = attachment_options(GetParam());
  std::uint64_t connection = 0;
  ASSERT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_connect_v1(session, &attachment, nullptr, &connection, error);
              }),
              Succeeds());
  // Looked up after a successful connect. The test gives open_session no database name, so the
  // file name comes from the library's default.
  EXPECT_TRUE(std::filesystem::exists(dir_.file("quorvel_runtime-engine")));
  // An outstanding connection handle does not stop the close; only the release is refused because
  // of it.
  EXPECT_THAT(close_session(session), Succeeds());
  // The connection handle must go first; its release belongs to the connection
  // exports, so the test leaves the session registered.
  EXPECT_THAT(release_session(session),
              FailsWithCode(kContractViolationCode, "connection handles must be released before session handle"));
}

// ---------------------------------------------------------------------------
// Host local adapter.

class HostAdapterOpenTest : public SessionOpenTest {
 protected:
  void SetUp() override {
    store_ = test_local_store_new();
    test_local_store_adapter(store_, &adapter_);
  }
  // The tests read the counters after the adapter has been destroyed, so the store must outlive
  // the adapter. It belongs to the fixture and is freed only here, after the test body.
  void TearDown() override { test_local_store_free(store_); }

  CallOutcome open_with_local(const OpenOptionsV1* options, std::uint64_t* handle) {
    return call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_open_with_local_v1(options, &adapter_, handle, error);
    });
  }
  // Compares the whole record byte by byte with one that the init export has just filled, so a
  // callback or context pointer left behind shows up as a difference.
  bool adapter_is_reset() const {
    LocalAdapterV1 reset;
    quorvel_runtime_local_adapter_init_v1(&reset);
    return std::memcmp(&reset, &adapter_, sizeof reset) == 0;
  }

  TestLocalStore* store_ = nullptr;
  LocalAdapterV1 adapter_{};
};

TEST_P(HostAdapterOpenTest, TakesTheAdapterOverAndDestroysItOnceAtClose) {
  OpenOptions options(dir_.path(), GetParam());
  std::uint64_t handle = 0;
  ASSERT_THAT(open_with_local(&options.record, &handle), Succeeds());
  EXPECT_NE(handle, 0u);
  EXPECT_TRUE(adapter_is_reset());
  // The sum shows that the open really used the host's store, without fixing whether it listed or
  // committed first.
  EXPECT_GT(store_->commits + store_->lists, 0u);
  // While the session is open it still needs the adapter, so destroy must not have run yet.
  EXPECT_EQ(store_->destroys, 0u);
  EXPECT_THAT(close_session(handle), Succeeds());
  EXPECT_EQ(store_->destroys, 1u);
  EXPECT_EQ(store_->closes, 1u);
  EXPECT_THAT(release_session(handle), Succeeds());
  // Close has already destroyed the adapter; the count staying at 1 shows that release does not do
  // it a second time.
  EXPECT_EQ(store_->destroys, 1u);
}

TEST_P(HostAdapterOpenTest, InvalidOptionsLeaveTheRecordWithTheHost) {
  OpenOptions options(dir_.path(), GetParam());
  options.record.engine_profile = 7;
  // A byte copy taken before the call, as the record must come back unchanged and not merely still
  // usable.
  const LocalAdapterV1 before = adapter_;
  std::uint64_t handle = 77;
  EXPECT_THAT(open_with_local(&options.record, &handle), FailsWithCode(kContractViolationCode, "engine_profile is invalid"));
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(std::memcmp(&before, &adapter_, sizeof before), 0);
  EXPECT_EQ(store_->destroys, 0u);
  // The counters are added together, so a zero means that no read, list or commit callback ran
  // before the options were refused.
  EXPECT_EQ(store_->reads + store_->lists + store_->commits, 0u);
}

TEST_P(HostAdapterOpenTest, AFailureAfterTheTakeOverDestroysTheAdapterOnce) {
  // The open reaches its first list call only after it has taken the record over. The library
  // therefore has to destroy the adapter itself, although the host gets no handle it could close.
  store_->fail_list_at = 1;
  OpenOptions options(dir_.path(), GetParam());
  std::uint64_t handle = 77;
  const CallOutcome outcome = open_with_local(&options.record, &handle);
  EXPECT_EQ(outcome.returned, kStorageUnavailableCode) << outcome;
  EXPECT_THAT(outcome.message, ::testing::HasSubstr("injected local storage fault"));
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(adapter_is_reset());
  EXPECT_EQ(store_->destroys, 1u);
}

// A host that calls back into the library from inside its storage callback is
// refused at once instead of waiting for the session that runs the callback.
struct ReentryProbe {
  std::uint64_t session = 0;
  // While this is false the hook returns at once, so callbacks outside the phase under test leave
  // the probe alone.
  bool armed = false;
  CallOutcome close;
  CallOutcome count;
  int calls = 0;
};

// Installed as the store's hook and run from inside its callbacks. It stores the outcomes without
// judging them, and the test checks them after the outer call has returned.
void reenter(void* context) {
  auto* probe = static_cast<ReentryProbe*>(context);
  // One connect or close may run several callbacks; a second pass would overwrite the outcomes of
  // the first.
  if (!probe->armed || probe->calls > 0) return;
  // Raised before the calls below, so a callback they might trigger would return above instead of
  // recursing.
  probe->calls += 1;
  probe->close = close_session(probe->session);
  std::uint64_t count = 0;
  probe->count = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_connection_count_v1(probe->session, &count, error);
  });
}

// The WAL attachment of a new connection writes its bootstrap commit through the
// database owner, so the host's commit callback runs while the connect export
// holds the session.
class WalHostAdapterOpenTest : public HostAdapterOpenTest {};

TEST_P(WalHostAdapterOpenTest, CallsFromInsideAStorageCallbackDuringConnectAreRefused) {
  OpenOptions options(dir_.path(), GetParam());
  std::uint64_t handle = 0;
  ASSERT_THAT(open_with_local(&options.record, &handle), Succeeds());
  ReentryProbe probe;
  probe.session = handle;
  // Set after the open has succeeded, so the callbacks of the open itself do not use up the single
  // pass.
  store_->hook = reenter;
  store_->hook_context = &probe;
  probe.armed = true;
  AttachmentOptionsV1 attachment = attachment_options(GetParam());
  std::uint64_t connection = 0;
  const CallOutcome connect = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_connect_v1(handle, &attachment, nullptr, &connection, error);
  });
  probe.armed = false;
  // The probe is a local of this test while the store lives until TearDown, so the hook is removed
  // before the close below runs more callbacks.
  store_->hook = nullptr;
  // Must be an assertion: had the hook never run, the outcomes below would be default values and
  // say nothing about refusals.
  ASSERT_EQ(probe.calls, 1);
  // The refused inner calls must not harm the connect that was in progress.
  EXPECT_THAT(connect, Succeeds());
  EXPECT_THAT(probe.close, FailsWithCode(kContractViolationCode, "recursive close from a storage callback is refused"));
  EXPECT_THAT(probe.count,
              FailsWithCode(kContractViolationCode, "recursive observation from a storage callback is refused"));
  EXPECT_THAT(close_session(handle), Succeeds());
  EXPECT_EQ(store_->destroys, 1u);
}

// The close of the local storage runs the host's close callback on the database
// owner while the close export waits for it: a close from there is refused and the
// outer close completes.
TEST_P(HostAdapterOpenTest, ACloseFromInsideTheStorageCloseCallbackIsRefused) {
  OpenOptions options(dir_.path(), GetParam());
  std::uint64_t handle = 0;
  ASSERT_THAT(open_with_local(&options.record, &handle), Succeeds());
  ReentryProbe probe;
  probe.session = handle;
  probe.armed = true;
  store_->hook = reenter;
  store_->hook_context = &probe;
  EXPECT_THAT(close_session(handle), Succeeds());
  store_->hook = nullptr;
  ASSERT_EQ(probe.calls, 1);
  EXPECT_THAT(probe.close, FailsWithCode(kContractViolationCode, "recursive close from a storage callback is refused"));
  // Here the count is refused because the handle is closed, not as a recursive call as during the
  // connect: the session is already marked closed when the storage's close callback runs.
  EXPECT_THAT(probe.count, FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_EQ(store_->destroys, 1u);
  EXPECT_THAT(release_session(handle), Succeeds());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionOpenTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);
// Tests defined with TEST_P belong to the suite they name and are not inherited, so the derived
// fixture needs its own instantiation and does not repeat the base tests.
INSTANTIATE_TEST_SUITE_P(Profiles, HostAdapterOpenTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);
INSTANTIATE_TEST_SUITE_P(Profiles, WalHostAdapterOpenTest, ::testing::Values(kWalProfile), profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
