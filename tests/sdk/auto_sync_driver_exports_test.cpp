// The automatic-sync driver exports through the C boundary with the real runtime:
// the status record's init and size, the SDK version, the error record reset and
// filled by every export, and the start refusals for real sessions that cannot be
// driven (no session, a local unbound session, a manual policy, a closed session).
#include <cstring>
#include <limits>
#include <string>

#include "sdk/auto_sync_driver_test_support.h"
#include "support/temp_dir.h"

namespace quorvel::sdk::test {
namespace {

// What one export call answered; the message buffer already given back.
struct Answer {
  // The return value and the code in the error record are kept apart, so that the matchers can
  // require both to agree.
  std::uint32_t returned = 0;
  std::uint32_t code = 0;
  std::string message;
};

// Runs one export with an error record full of junk and returns a plain copy of its answer, so a
// test can compare it without owning a runtime buffer. The record checks in here therefore cover
// each export that a test passes through.
template <class Call>
Answer call(Call&& export_call) {
  ErrorV1 error;
  std::memset(&error, 0xAB, sizeof error);  // every export resets it first
  Answer answer;
  answer.returned = export_call(&error);
  // An export that left the record alone would show 0xABABABAB here, so 48 and 1 prove the reset
  // after a success as well as after a refusal.
  EXPECT_EQ(error.struct_size, 48u);
  EXPECT_EQ(error.abi_version, 1u);
  answer.code = error.code;
  // The text is copied before the token is released below, because the data pointer must not be
  // read after that.
  if (error.message.length != 0) {
    answer.message.assign(reinterpret_cast<const char*>(error.message.data), error.message.length);
  }
  if (error.message.token != 0) {
    ErrorV1 released;
    EXPECT_EQ(quorvel_runtime_buffer_release_v1(error.message.token, &released), 0u);
  }
  return answer;
}

// Needs the same code by both routes and the exact message, so a changed wording fails the test
// too.
MATCHER_P2(Fails, code, message, "") {
  return arg.returned == static_cast<std::uint32_t>(code) && arg.code == static_cast<std::uint32_t>(code) &&
         arg.message == message;
}
// A success must also leave the message empty, not just the code zero.
MATCHER(AnswerSucceeds, "") { return arg.returned == 0 && arg.code == 0 && arg.message.empty(); }

// Lets gtest print a mismatch readably, for example 18/18 "session handle must be nonzero".
std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << answer.returned << "/" << answer.code << " \"" << answer.message << "\"";
}

// A local session opened through the exports; closed and released at the end.
class LocalSession {
 public:
  // The options only point into root and client, so both strings have to live until the open call
  // below has returned. The init call comes before the fields are set, so that nothing it writes
  // can undo them.
  LocalSession() {
    const std::string root = dir_.path() + "/local";
    const std::string client = "driver-client";
    OpenOptionsV1 options;
    quorvel_runtime_open_options_init_v1(&options);
    options.root = reinterpret_cast<const std::uint8_t*>(root.data());
    options.root_len = root.size();
    options.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    options.client_id_len = client.size();
    EXPECT_THAT(call([&](ErrorV1* error) { return quorvel_runtime_session_open_v1(&options, &handle_, error); }),
                AnswerSucceeds());
  }
  // Closes first if the test has not done so, then releases. The members go after this body, so
  // the directory outlives the session's use of it.
  ~LocalSession() {
    if (!closed_) close();
    EXPECT_THAT(call([&](ErrorV1* error) { return quorvel_runtime_session_release_v1(handle_, error); }),
                AnswerSucceeds());
  }
  void close() {
    EXPECT_THAT(call([&](ErrorV1* error) { return quorvel_runtime_session_close_v1(handle_, error); }),
                AnswerSucceeds());
    // Keeps the destructor from closing a second time; the handle itself stays valid until the
    // release there.
    closed_ = true;
  }
  std::uint64_t handle() const { return handle_; }

 private:
  testing::TempDir dir_;
  std::uint64_t handle_ = 0;
  bool closed_ = false;
};

Answer start(std::uint64_t session, std::uint64_t* out) {
  return call([&](ErrorV1* error) { return quorvel_auto_sync_driver_start_v1(session, out, error); });
}

TEST(AutoSyncDriverExportsTest, StatusRecordInitSizeAndVersions) {
  EXPECT_EQ(quorvel_auto_sync_driver_status_size_v1(), 64u);
  EXPECT_EQ(quorvel_c_sdk_version_v1(), 1u);
  quorvel_auto_sync_driver_status_init_v1(nullptr);  // ignored
  QuorvelAutoSyncDriverStatusV1 record;
  std::memset(&record, 0xEE, sizeof record);
  quorvel_auto_sync_driver_status_init_v1(&record);
  EXPECT_EQ(record.struct_size, 64u);
  EXPECT_EQ(record.abi_version, 1u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  // The first 8 bytes are the two fields checked above; the other 56 must have lost their 0xEE
  // filling.
  EXPECT_TRUE(std::all_of(bytes + 8, bytes + 64, [](unsigned char b) { return b == 0; }));
}

TEST(AutoSyncDriverExportsTest, EveryExportResetsTheErrorRecordAndReportsItsCode) {
  const std::string nonzero = "automatic-sync driver handle must be nonzero";
  EXPECT_THAT(call([](ErrorV1* e) { return quorvel_auto_sync_driver_pause_v1(0, e); }), Fails(18, nonzero));
  EXPECT_THAT(call([](ErrorV1* e) { return quorvel_auto_sync_driver_resume_v1(0, e); }), Fails(18, nonzero));
  EXPECT_THAT(call([](ErrorV1* e) { return quorvel_auto_sync_driver_wake_v1(0, e); }), Fails(18, nonzero));
  EXPECT_THAT(call([](ErrorV1* e) { return quorvel_auto_sync_driver_stop_v1(0, e); }), Fails(18, nonzero));
  EXPECT_THAT(call([](ErrorV1* e) { return quorvel_auto_sync_driver_release_v1(0, e); }), Fails(18, nonzero));
  QuorvelAutoSyncDriverStatusV1 record;
  EXPECT_THAT(call([&](ErrorV1* e) { return quorvel_auto_sync_driver_status_v1(0, &record, 64, e); }),
              Fails(18, nonzero));
  // The handle is nonzero but no driver was started here, so this message shows that the output
  // pointer is checked before the handle is looked up.
  EXPECT_THAT(call([&](ErrorV1* e) { return quorvel_auto_sync_driver_status_v1(5, nullptr, 64, e); }),
              Fails(18, "automatic-sync driver status output is null"));
  EXPECT_THAT(
      call([](ErrorV1* e) {
        return quorvel_auto_sync_driver_start_observed_v1(1, nullptr, nullptr, nullptr, e);
      }),
      Fails(18, "automatic-sync driver output is null"));
  // A null error record is allowed: the code still comes back.
  EXPECT_EQ(quorvel_auto_sync_driver_wake_v1(0, nullptr), 18u);
  // The SDK's direct calls answer exactly as the exports.
  EXPECT_THAT(call([](ErrorV1* e) { return auto_sync_driver_wake_call(0, e); }), Fails(18, nonzero));
  EXPECT_THAT(call([](ErrorV1* e) { return auto_sync_driver_start_call(1, nullptr, nullptr, nullptr, e); }),
              Fails(18, "automatic-sync driver output is null"));
}

TEST(AutoSyncDriverExportsTest, StartPassesTheRuntimesRefusalOfAnUnknownSessionOn) {
  // A nonzero start value, so that the zero expected afterwards must have been written by the
  // refused start.
  std::uint64_t driver = 77;
  EXPECT_THAT(start(0, &driver), Fails(18, "session handle must be nonzero"));
  EXPECT_EQ(driver, 0u);
  driver = 77;
  // Nonzero and far above any handle in use, so it passes the zero check and fails in the lookup.
  EXPECT_THAT(start(std::numeric_limits<std::uint64_t>::max() - 5, &driver),
              Fails(18, "session handle is invalid or released"));
  EXPECT_EQ(driver, 0u);
}

TEST(AutoSyncDriverExportsTest, StartRefusesRealSessionsThatCannotBeDriven) {
  Watchdog watchdog;
  LocalSession session;
  std::uint64_t driver = 77;
  EXPECT_THAT(start(session.handle(), &driver), Fails(18, "automatic-sync driver requires a remote-bound session"));
  EXPECT_EQ(driver, 0u);

  // The session is still unbound, yet the next refusal names the policy: the policy is checked
  // before the binding.
  SyncPolicyV1 manual;
  quorvel_runtime_sync_policy_init_v1(&manual);
  manual.mode = 2;
  ASSERT_THAT(call([&](ErrorV1* e) { return quorvel_runtime_session_set_sync_policy_v1(session.handle(), &manual, e); }),
              AnswerSucceeds());
  EXPECT_THAT(start(session.handle(), &driver), Fails(18, "automatic-sync driver requires automatic sync policy"));

  // The record as init leaves it selects the automatic mode again, so the policy refusal cannot
  // hide the one for the closed session.
  SyncPolicyV1 automatic;
  quorvel_runtime_sync_policy_init_v1(&automatic);
  ASSERT_THAT(
      call([&](ErrorV1* e) { return quorvel_runtime_session_set_sync_policy_v1(session.handle(), &automatic, e); }),
      AnswerSucceeds());
  // Closed but not released, so the start still finds the handle and reports the closed state, not
  // an invalid handle.
  session.close();
  EXPECT_THAT(start(session.handle(), &driver), Fails(18, "automatic-sync driver requires an open session"));
  EXPECT_EQ(driver, 0u);
}

}  // namespace
}  // namespace quorvel::sdk::test
