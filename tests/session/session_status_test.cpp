// Session status, branch status and quarantine clearing through the C exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "session_statement_support.h"
#include "session_test_fixture.h"

namespace quorvel::session::test {
namespace {

using SessionStatusTest = SessionTest;

// Size defaults to the true record size, so a test passes it only to provoke the size check, such
// as 159 against 160. Because out is a reference, this helper cannot pass null; null-output cases
// call the export directly.
CallOutcome branch_status(std::uint64_t session, BranchStatusV1& out, std::uint32_t size = sizeof(BranchStatusV1)) {
  return call_export(
      [&](ErrorV1* error) { return quorvel_runtime_session_branch_status_v1(session, &out, size, error); });
}

TEST_P(SessionStatusTest, SessionStatusReportsOpenThenClosed) {
  SessionStatusV1 status;
  // The 0xab fill makes any field the export leaves unwritten show up as a nonzero value, so the
  // zero checks below prove that the call really stored those zeros.
  std::memset(&status, 0xab, sizeof status);
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_status_v1(session_, &status, sizeof status, error);
              }),
              Succeeds());
  EXPECT_EQ(status.struct_size, 24u);
  EXPECT_EQ(status.abi_version, 1u);
  EXPECT_EQ(status.open, 1u);
  EXPECT_EQ(status.exact_revision, 0u);
  EXPECT_EQ(status.closed, 0u);
  EXPECT_EQ(status.reserved, 0u);

  ASSERT_THAT(close_session(session_), Succeeds());
  // A closed handle can still be queried for session status: the call succeeds and the reused
  // record flips from open 1, closed 0 to open 0, closed 1. Branch status, by contrast, refuses
  // the same handle.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_status_v1(session_, &status, sizeof status, error);
              }),
              Succeeds());
  EXPECT_EQ(status.open, 0u);
  EXPECT_EQ(status.closed, 1u);
  BranchStatusV1 branch;
  EXPECT_THAT(branch_status(session_, branch), FailsWithCode(kContractViolationCode, "session handle is closed"));
  // Even on this failure the record is filled in: the header carries its size and everything after
  // the header is zero, so a caller never reads stale bytes.
  EXPECT_EQ(branch.struct_size, 160u);
  EXPECT_TRUE(all_zero_after_header(&branch, sizeof branch));
}

TEST_P(SessionStatusTest, OutputRecordsAreCheckedBeforeTheSessionIsLookedUp) {
  SessionStatusV1 status;
  std::memset(&status, 0xab, sizeof status);
  // Two arguments are wrong at once, handle 0 and a size of 23 where 24 is expected. The message
  // names the size, which shows that the output check comes first.
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_session_status_v1(0, &status, 23, error); }),
              FailsWithCode(kContractViolationCode, "session status output has the wrong structure size"));
  // With a wrong size the export must not write at all, since the caller's record may be shorter
  // than assumed. The fill pattern is still intact.
  EXPECT_EQ(status.struct_size, 0xababababu);
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_session_status_v1(0, nullptr, 24, error); }),
              FailsWithCode(kContractViolationCode, "session status output is null"));
  BranchStatusV1 branch;
  std::memset(&branch, 0xab, sizeof branch);
  EXPECT_THAT(branch_status(0, branch, 159),
              FailsWithCode(kContractViolationCode, "status output has the wrong structure size"));
  EXPECT_EQ(branch.struct_size, 0xababababu);
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_session_branch_status_v1(0, nullptr, 160, error); }),
              FailsWithCode(kContractViolationCode, "status output is null"));
  // Once the output pointer and size are valid, the same zero handle is finally reported.
  EXPECT_THAT(branch_status(0, branch), FailsWithCode(kContractViolationCode, "session handle must be nonzero"));
}

TEST_P(SessionStatusTest, FreshBranchHasNoBaseAndNothingPending) {
  BranchStatusV1 status;
  ASSERT_THAT(branch_status(session_, status), Succeeds());
  EXPECT_EQ(status.struct_size, 160u);
  EXPECT_EQ(status.engine_profile, GetParam());
  EXPECT_EQ(status.rebase_phase, 0u);
  EXPECT_EQ(status.has_base_revision, 0u);
  EXPECT_EQ(status.has_frozen_prefix, 0u);
  EXPECT_EQ(status.pending_transactions, 0u);
  EXPECT_EQ(status.replay_queue_length, 0u);
  EXPECT_EQ(status.quarantine_records, 0u);
  const std::uint8_t zeros[32] = {};
  // With has_base_revision at 0, all 32 revision bytes must be zero too.
  EXPECT_EQ(std::memcmp(status.base_revision, zeros, 32), 0);
  EXPECT_GT(status.local_budget_bytes, 0u);
}

TEST_P(SessionStatusTest, LocalCommitsWaitInTheOutbox) {
  execute_ok(session_, "CREATE TABLE t(x)");
  BranchStatusV1 status;
  ASSERT_THAT(branch_status(session_, status), Succeeds());
  // The count is taken after CREATE TABLE, so the test does not depend on how many transactions
  // that statement leaves pending.
  const std::uint64_t before = status.pending_transactions;
  for (int i = 0; i < 3; ++i) execute_ok(session_, "INSERT INTO t VALUES (1)");
  execute_ok(session_, "SELECT * FROM t");
  ASSERT_THAT(branch_status(session_, status), Succeeds());
  // Each INSERT adds one pending transaction and the SELECT adds none, so three inserts and one
  // read raise the count by exactly 3.
  EXPECT_EQ(status.pending_transactions, before + 3);
  EXPECT_GT(status.database_pages, 0u);
}

// Branch status waits for a local operation held by another thread instead of
// failing, and answers once it is given back.
TEST_P(SessionStatusTest, BranchStatusWaitsForAHeldLocalOperation) {
  BranchStatusV1 status;
  // The optional lets the test give the operation back at a chosen point rather than at the end of
  // the scope.
  std::optional<HeldLocalOperation> held;
  held.emplace(session_);
  std::thread observer([&] { EXPECT_THAT(branch_status(session_, status), Succeeds()); });
  // This must come before the join: an observer waiting for the held operation could not finish
  // otherwise, and the join would hang. The status record is read only after the join, when the
  // observer no longer writes it.
  held.reset();
  observer.join();
  EXPECT_EQ(status.struct_size, 160u);
  EXPECT_EQ(status.engine_profile, GetParam());
}

TEST_P(SessionStatusTest, ClearQuarantinesWithNoneClearsNothing) {
  std::uint64_t cleared = 9;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_clear_quarantines_v1(session_, &cleared, error);
              }),
              Succeeds());
  EXPECT_EQ(cleared, 0u);
  // The publication lock is free again: statements still run.
  execute_ok(session_, "SELECT 1");
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_clear_quarantines_v1(session_, nullptr, error);
              }),
              FailsWithCode(kContractViolationCode, "cleared-quarantine output is null"));
  ASSERT_THAT(close_session(session_), Succeeds());
  // Set back to 9 so that the final zero check shows the failing call also resets the count.
  cleared = 9;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_clear_quarantines_v1(session_, &cleared, error);
              }),
              FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_EQ(cleared, 0u);
}

TEST_P(SessionStatusTest, TakingUnnamedQuarantinesWithNoneGivesTheEmptyBuffer) {
  // The nonzero token and length prove that the call overwrites them when there is nothing to
  // take.
  RuntimeBuffer unnamed{7, nullptr, 7};
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_take_unnamed_quarantines_v1(session_, &unnamed, error);
              }),
              Succeeds());
  EXPECT_EQ(unnamed.token, 0u);
  EXPECT_EQ(unnamed.data, nullptr);
  EXPECT_EQ(unnamed.length, 0u);
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_take_unnamed_quarantines_v1(session_, nullptr, error);
              }),
              FailsWithCode(kContractViolationCode, "unnamed-quarantine output is null"));
  ASSERT_THAT(close_session(session_), Succeeds());
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_take_unnamed_quarantines_v1(session_, &unnamed, error);
              }),
              FailsWithCode(kContractViolationCode, "session handle is closed"));
}

// Every test runs once per profile, and GetParam supplies the value compared with engine_profile.
INSTANTIATE_TEST_SUITE_P(Profiles, SessionStatusTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
