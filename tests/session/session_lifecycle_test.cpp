// Session close and release through the C exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/session_runtime.h"
#include "session_test_fixture.h"

namespace quorvel::session::test {
namespace {

using SessionLifecycleTest = SessionTest;

// Takes one session handle through close, close, release, release and close, once for each engine
// profile: a repeated close succeeds while the handle is registered, and after the release both
// calls fail with the same error.
TEST_P(SessionLifecycleTest, CloseTwiceThenReleaseThenReleaseAgain) {
  EXPECT_THAT(close_session(session_), Succeeds());
  EXPECT_THAT(close_session(session_), Succeeds());
  EXPECT_THAT(release_session(session_), Succeeds());
  EXPECT_THAT(release_session(session_), FailsWithCode(kContractViolationCode, "session handle is invalid or released"));
  EXPECT_THAT(close_session(session_), FailsWithCode(kContractViolationCode, "session handle is invalid or released"));
  // The handle is gone, so the fixture must not keep its old value.
  session_ = 0;
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionLifecycleTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
