// Busy timeout, prefetch status, manual checkpoint and checkpoint status of a
// session's default connection through the C exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "session_statement_support.h"
#include "session_test_fixture.h"

namespace quorvel::session::test {
namespace {

using SessionCheckpointTest = SessionTest;

// Checks the errors these session exports report and what they leave in the caller's output
// record. Small wrappers turn an export call into a CallOutcome, and those for the two checkpoint
// records also take the size, so a test can pass a wrong one. Size and null checks come before the
// handle is looked at and leave the record alone; a failure after them still leaves a valid header
// followed by zeros. Checkpoint counting is tested by reading the status before and after a call,
// on sessions with and without a checkpoint policy.
CallOutcome busy_timeout(std::uint64_t session, std::uint64_t milliseconds) {
  return call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_initialize_busy_timeout_v1(session, milliseconds, error);
  });
}

// The default of 16 is the one size the tests expect to be accepted; it is a literal and not
// sizeof, so the test itself fixes the record's size.
CallOutcome checkpoint(std::uint64_t session, CheckpointResultV1& out, std::uint32_t size = 16) {
  return call_export([&](ErrorV1* error) { return quorvel_runtime_session_checkpoint_v1(session, &out, size, error); });
}

// As above, with 112 as the accepted size; 111 and 113 must be refused.
CallOutcome checkpoint_status(std::uint64_t session, CheckpointStatusV1& out, std::uint32_t size = 112) {
  return call_export(
      [&](ErrorV1* error) { return quorvel_runtime_session_checkpoint_status_v1(session, &out, size, error); });
}

TEST_P(SessionCheckpointTest, BusyTimeoutIsFixedOnceAndLimitedToOneDay) {
  // One day is 24 * 60 * 60 * 1000 = 86,400,000 ms, so this is one over. The handle is 0, yet the
  // limit is the error reported: the value is checked before the handle.
  EXPECT_THAT(busy_timeout(0, 86'400'001),
              FailsWithCode(kContractViolationCode, "owned busy timeout exceeds one day"));
  EXPECT_THAT(busy_timeout(session_, 5'000), Succeeds());
  // Repeating the same value is accepted; only a different one is refused.
  EXPECT_THAT(busy_timeout(session_, 5'000), Succeeds());
  EXPECT_THAT(busy_timeout(session_, 6'000),
              FailsWithCode(kContractViolationCode, "connection already has a different owned busy timeout"));
  // Both ends of the range are valid, zero included. Each needs a fresh session, since the
  // fixture's session is already fixed at 5,000.
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{86'400'000}}) {
    quorvel::testing::TempDir dir;
    const std::uint64_t other = open_session(dir.path(), GetParam());
    EXPECT_THAT(busy_timeout(other, limit), Succeeds());
    EXPECT_THAT(close_session(other), Succeeds());
    EXPECT_THAT(release_session(other), Succeeds());
  }
}

TEST_P(SessionCheckpointTest, PrefetchStatusIsUnavailableOnALocalSession) {
  PrefetchStatusV1 status;
  // The fill pattern tells an untouched record from one the export has written or zeroed.
  std::memset(&status, 0xab, sizeof status);
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_prefetch_status_v1(session_, &status, 191, error);
              }),
              FailsWithCode(kContractViolationCode, "prefetch status output has the wrong structure size"));
  // Still four 0xab bytes: with size 191 instead of 192 the export writes nothing, not even the
  // header.
  EXPECT_EQ(status.struct_size, 0xababababu);
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_prefetch_status_v1(session_, nullptr, 192, error);
              }),
              FailsWithCode(kContractViolationCode, "prefetch status output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_prefetch_status_v1(session_, &status, 192, error);
              }),
              Succeeds());
  // A session without prefetch is no error: the call succeeds with a filled header and zeros after
  // it.
  EXPECT_EQ(status.struct_size, 192u);
  EXPECT_EQ(status.abi_version, 1u);
  EXPECT_TRUE(all_zero_after_header(&status, sizeof status));
}

TEST_P(SessionCheckpointTest, ManualCheckpointCountsOnTheDefaultPolicy) {
  execute_ok(session_, "CREATE TABLE t(x)");
  // A blob of 100,000 bytes puts data in the WAL, so the checkpoint below has something to
  // reclaim.
  execute_ok(session_, "INSERT INTO t VALUES (randomblob(100000))");
  CheckpointStatusV1 before;
  ASSERT_THAT(checkpoint_status(session_, before), Succeeds());
  CheckpointResultV1 result;
  // In rollback mode the checkpoint is refused but the status call succeeds, with present at 0.
  // The refused call still fills in the result's header.
  if (!wal()) {
    EXPECT_THAT(checkpoint(session_, result),
                FailsWithCode(kContractViolationCode, "checkpoint is available only in WAL mode"));
    EXPECT_EQ(result.struct_size, 16u);
    EXPECT_TRUE(all_zero_after_header(&result, sizeof result));
    EXPECT_EQ(before.present, 0u);
    EXPECT_TRUE(all_zero_after_header(&before, sizeof before));
    return;
  }
  EXPECT_EQ(before.present, 1u);
  EXPECT_GT(before.wal_bytes, 0u);
  ASSERT_THAT(checkpoint(session_, result), Succeeds());
  EXPECT_EQ(result.struct_size, 16u);
  EXPECT_EQ(result.log_frames, 0u) << "TRUNCATE empties the WAL";
  CheckpointStatusV1 after;
  ASSERT_THAT(checkpoint_status(session_, after), Succeeds());
  // Counters are compared with the earlier reading, so the test does not assume they start at
  // zero.
  EXPECT_EQ(after.manual_count, before.manual_count + 1);
  EXPECT_EQ(after.completed_count, before.completed_count + 1);
  EXPECT_EQ(after.failure_count, before.failure_count);
  EXPECT_EQ(after.soft_scheduled, 0u);
  EXPECT_EQ(after.reserved, 0u);
  // 64 * 1024 * 1024, and the forced threshold is twice that.
  EXPECT_EQ(after.soft_limit, 67'108'864u);
  EXPECT_EQ(after.forced_threshold, 134'217'728u);
  EXPECT_EQ(after.wal_bytes, 0u);
  // The whole WAL counts as reclaimed: if it held 110,000 bytes before and 0 after, the total
  // grows by 110,000. This holds because nothing writes between the first status reading and the
  // checkpoint.
  EXPECT_EQ(after.reclaimed_byte_count, before.reclaimed_byte_count + before.wal_bytes);
  // The row is still readable after the WAL was emptied.
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), 1);
}

TEST_P(SessionCheckpointTest, CheckpointInsideATransactionIsRefusedUncounted) {
  if (!wal()) GTEST_SKIP() << "only the WAL profile checkpoints";
  // BEGIN alone is enough for the refusal; no statement has to follow it.
  execute_ok(session_, "BEGIN");
  CheckpointStatusV1 before;
  ASSERT_THAT(checkpoint_status(session_, before), Succeeds());
  CheckpointResultV1 result;
  EXPECT_THAT(checkpoint(session_, result),
              FailsWithCode(kContractViolationCode, "checkpoint requires no open transaction"));
  CheckpointStatusV1 after;
  ASSERT_THAT(checkpoint_status(session_, after), Succeeds());
  // The refusal comes before the attempt is counted as a manual checkpoint.
  EXPECT_EQ(after.manual_count, before.manual_count);
  execute_ok(session_, "COMMIT");
  // The same call goes through once the transaction has ended, so the refusal leaves nothing
  // behind.
  EXPECT_THAT(checkpoint(session_, result), Succeeds());
}

// A configured open without the checkpoint flag: the checkpoint runs but nothing
// counts, and the status has no policy.
TEST_P(SessionCheckpointTest, ConfiguredOpenWithoutPolicyCheckpointsUncounted) {
  if (!wal()) GTEST_SKIP() << "only the WAL profile checkpoints";
  quorvel::testing::TempDir dir;
  OpenOptions options(dir.path(), kWalProfile);
  AttachmentOptionsV1 attachment = attachment_options(kWalProfile);
  // Clears the flags that attachment_options set, which leaves the session without a checkpoint
  // policy.
  attachment.flags = 0;
  std::uint64_t other = 0;
  ASSERT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_open_configured_v1(&options.record, &attachment, &other, error);
              }),
              Succeeds());
  execute_ok(other, "CREATE TABLE t(x)");
  CheckpointResultV1 result;
  EXPECT_THAT(checkpoint(other, result), Succeeds());
  CheckpointStatusV1 status;
  EXPECT_THAT(checkpoint_status(other, status), Succeeds());
  // The status looks as it does in rollback mode, although this session is in WAL mode and has
  // just run a checkpoint.
  EXPECT_EQ(status.present, 0u);
  EXPECT_TRUE(all_zero_after_header(&status, sizeof status));
  EXPECT_THAT(close_session(other), Succeeds());
  EXPECT_THAT(release_session(other), Succeeds());
}

TEST_P(SessionCheckpointTest, RecordsAreCheckedFirstAndKeepHeaderAndZerosOnFailure) {
  CheckpointResultV1 result;
  CheckpointStatusV1 status;
  // One below and one above the accepted 16. Handle 0 is not valid either, so getting the size
  // error shows which check runs first.
  for (const std::uint32_t size : {15u, 17u}) {
    std::memset(&result, 0xab, sizeof result);
    EXPECT_THAT(checkpoint(0, result, size),
                FailsWithCode(kContractViolationCode, "checkpoint result output has the wrong structure size"));
    EXPECT_EQ(result.struct_size, 0xababababu);
  }
  for (const std::uint32_t size : {111u, 113u}) {
    std::memset(&status, 0xab, sizeof status);
    EXPECT_THAT(checkpoint_status(0, status, size),
                FailsWithCode(kContractViolationCode, "checkpoint status output has the wrong structure size"));
    EXPECT_EQ(status.struct_size, 0xababababu);
  }
  // The size is right here and the handle is still 0, so the null output is reported ahead of the
  // handle.
  EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_session_checkpoint_v1(0, nullptr, 16, error); }),
              FailsWithCode(kContractViolationCode, "checkpoint result output is null"));
  EXPECT_THAT(
      call_export([&](ErrorV1* error) { return quorvel_runtime_session_checkpoint_status_v1(0, nullptr, 112, error); }),
      FailsWithCode(kContractViolationCode, "checkpoint status output is null"));

  // Closed but not released: the handle is still recognised and gives the closed error.
  ASSERT_THAT(close_session(session_), Succeeds());
  std::memset(&status, 0xab, sizeof status);
  EXPECT_THAT(checkpoint_status(session_, status), FailsWithCode(kContractViolationCode, "session handle is closed"));
  // Size and pointer are now right, so the export writes the header and clears the rest even
  // though the handle then fails. The 0xab fill proves that these zeros were written by the call.
  EXPECT_EQ(status.struct_size, 112u);
  EXPECT_TRUE(all_zero_after_header(&status, sizeof status));
  std::memset(&result, 0xab, sizeof result);
  EXPECT_THAT(checkpoint(session_, result), FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_TRUE(all_zero_after_header(&result, sizeof result));
  // 10 is within the limit, so the call gets past the range check and reaches the handle.
  EXPECT_THAT(busy_timeout(session_, 10), FailsWithCode(kContractViolationCode, "session handle is closed"));
}

TEST_P(SessionCheckpointTest, HeldSessionsAreRefusedAtOnce) {
  // Holds the session's local operation until the test body ends, so it is gone again before the
  // fixture's teardown.
  HeldLocalOperation held(session_);
  CheckpointStatusV1 status;
  // The calls run on the thread that has the hold, so waiting for it would never end; they must
  // return the busy error instead.
  EXPECT_THAT(checkpoint_status(session_, status), FailsBusyWith("session handle has an active local operation"));
  EXPECT_THAT(busy_timeout(session_, 10), FailsBusyWith("session handle has an active local operation"));
}

// Under the rollback profile the tests that need a WAL skip themselves.
INSTANTIATE_TEST_SUITE_P(Profiles, SessionCheckpointTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
