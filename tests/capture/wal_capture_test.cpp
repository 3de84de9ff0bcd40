// WAL capture state: attach, close, connection identities, the shared main manifest,
// the mutation ownership between connections and the transaction identity.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/sync_point.h"
#include "branch/branch_mutation.h"
#include "capture/wal_capture.h"
#include "wal_test_support.h"

namespace quorvel::capture::test {
namespace {

using base::ErrorKind;

TEST_F(WalCaptureTest, AttachRefusesTheRollbackProfileAndRegistersNothing) {
  CaptureBranchFixture rollback(values::EngineProfile::RollbackV1);
  EXPECT_THAT(wal_capture_attach(rollback.open_access(), true, state_),
              FailsWith(ErrorKind::ContractViolation,
                        "WAL capture requires the wal-exclusive-v1 engine profile"));
  // A refused attach must leave nothing behind: no connection counted and no main manifest set.
  EXPECT_EQ(state_->snapshot().connection_count, 0u);
  EXPECT_EQ(state_->snapshot().manifest, nullptr);
}

TEST_F(WalCaptureTest, AttachDeletesStaleWalNames) {
  CaptureBranchFixture fixture(values::EngineProfile::WalExclusiveV1);
  {
    // This access ends with its scope, before the fixture opens the branch again for the attach.
    branch::BranchAccess access = fixture.open_access();
    auto name = values::parse_local_name("vfs/wal");
    std::vector<storage::LocalOperation> ops{storage::LocalOperation::put(*name, {1, 2, 3})};
    ASSERT_THAT(access.held_branch()->storage->commit(*values::parse_group_id("stale"), ops), IsOk());
  }
  branch::BranchAccess access = fixture.open_access();
  // Without this check the last expectation could pass because the name was never stored.
  ASSERT_THAT(branch::branch_aux_exists(*access.held_branch(), "vfs/wal"), ::testing::Optional(true));
  QV_ASSERT_OK_AND_ASSIGN(auto capture, wal_capture_attach(std::move(access), true, state_));
  EXPECT_THAT(branch::branch_aux_exists(*capture->branch.held_branch(), "vfs/wal"),
              ::testing::Optional(false));
}

TEST_F(WalCaptureTest, IdentitiesCountUpAndTheFirstManifestIsShared) {
  auto first = attach();
  auto second = attach();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->connection_identity, 1u);
  EXPECT_EQ(second->connection_identity, 2u);
  SharedMainManifest manifest = state_->snapshot().manifest;
  EXPECT_EQ(state_->snapshot().connection_count, 2u);

  // The manifest stays while another connection is attached and goes with the last one.
  ASSERT_THAT(wal_capture_close(*first), IsOk());
  EXPECT_EQ(state_->snapshot().manifest, manifest);
  ASSERT_THAT(wal_capture_close(*second), IsOk());
  EXPECT_EQ(state_->snapshot().manifest, nullptr);
  EXPECT_EQ(state_->snapshot().connection_count, 0u);

  auto third = attach();
  ASSERT_NE(third, nullptr);
  // Identities are not reused, even after the count has fallen to zero, and the new first
  // connection brings in a manifest of its own.
  EXPECT_EQ(third->connection_identity, 3u);
  EXPECT_NE(state_->snapshot().manifest, manifest);
}

TEST_F(WalCaptureTest, ClosingTheLastCaptureEmptiesTheWal) {
  auto first = attach();
  auto second = attach();
  begin_with_statement(*first);
  ASSERT_THAT(wal_capture_wal_write(*first, 0, WalBuilder().header()), IsOk());
  // The bracket wrote but never synced, so reporting a commit is refused. The next bracket then
  // starts the WAL over at offset 0 and follows the order a commit needs: write, sync, end.
  ASSERT_THAT(first->end_bracket(true), FailsWith(ErrorKind::ContractViolation,
                                                  "engine reported commit without a valid WAL sync"));
  begin_with_statement(*first);
  WalBuilder builder;
  ASSERT_THAT(wal_capture_wal_write(*first, 0, builder.header()), IsOk());
  ASSERT_THAT(wal_capture_wal_write(*first, 32, builder.frame(1, 1, test_page(1))), IsOk());
  ASSERT_THAT(wal_capture_wal_sync(*first), IsOk());
  ASSERT_THAT(first->end_bracket(true), IsOk());

  // One connection remains, so the committed WAL stays at 65,592 bytes, the header and one frame;
  // only the last close empties it and drops the committed state.
  ASSERT_THAT(wal_capture_close(*second), IsOk());
  EXPECT_EQ(state_->wal_length(), frame_offset(1));
  ASSERT_THAT(wal_capture_close(*first), IsOk());
  EXPECT_EQ(state_->wal_length(), 0u);
  EXPECT_FALSE(state_->snapshot().committed.has_value());
  // Closing twice does nothing.
  EXPECT_THAT(wal_capture_close(*first), IsOk());
  EXPECT_THAT(wal_capture_wal_size(*first), FailsWith(ErrorKind::StorageUnavailable, "WAL capture is closed"));
}

// A close whose unpin fails once lowers the connection count once: the retry repeats
// only the unpin. A second decrement would count out a connection that attached in
// between and empty the WAL under it.
TEST_F(WalCaptureTest, RetriedCloseLowersTheConnectionCountOnce) {
  auto first = attach();
  ASSERT_NE(first, nullptr);
  // Taking the local branch out of the capture makes the unpin fail; putting it back below lets
  // the retry succeed.
  std::unique_ptr<branch::LocalBranch> held = first->branch.release();
  EXPECT_THAT(wal_capture_close(*first),
              FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));
  // The count has already dropped, yet the capture is not closed: this flag must stay false, or
  // the retry would return early like a repeated close and leave the unpin undone.
  EXPECT_FALSE(first->closed);
  EXPECT_EQ(state_->snapshot().connection_count, 0u);

  // Another connection attaches and writes before the retry.
  auto second = attach();
  ASSERT_NE(second, nullptr);
  begin_with_statement(*second);
  WalBuilder builder;
  ASSERT_THAT(wal_capture_wal_write(*second, 0, builder.header()), IsOk());
  ASSERT_THAT(wal_capture_wal_write(*second, 32, builder.frame(1, 1, test_page(1))), IsOk());
  ASSERT_THAT(wal_capture_wal_sync(*second), IsOk());
  ASSERT_THAT(second->end_bracket(true), IsOk());
  const auto second_pins = second->branch.held_branch()->capture_pins;
  ASSERT_TRUE(second_pins.has_value());

  first->branch = branch::BranchAccess::held(std::move(held));
  EXPECT_THAT(wal_capture_close(*first), IsOk());
  EXPECT_TRUE(first->closed);
  EXPECT_EQ(state_->snapshot().connection_count, 1u);
  EXPECT_EQ(state_->wal_length(), frame_offset(1));
  EXPECT_NE(state_->snapshot().manifest, nullptr);
  EXPECT_THAT(wal_capture_main_size(*second), IsOk());
}

TEST_F(WalCaptureTest, RetriedCloseOfTheLastCaptureClearsItsPins) {
  auto capture = attach();
  ASSERT_NE(capture, nullptr);
  std::unique_ptr<branch::LocalBranch> held = capture->branch.release();
  ASSERT_TRUE(held->capture_pins.has_value());
  EXPECT_THAT(wal_capture_close(*capture),
              FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));
  // This flag outlasts the failed close and falls only when the retry has finished, so it marks
  // work still to be undone, separately from the connection count.
  EXPECT_TRUE(capture->registered);
  capture->branch = branch::BranchAccess::held(std::move(held));
  EXPECT_THAT(wal_capture_close(*capture), IsOk());
  EXPECT_FALSE(capture->registered);
  EXPECT_EQ(state_->snapshot().connection_count, 0u);
}

TEST_F(WalCaptureTest, CloseRestoresAnAbandonedBracket) {
  auto first = attach();
  // The second connection stays attached, so the empty WAL at the end comes from undoing the
  // bracket, not from the close of a last capture.
  auto second = attach();
  begin_with_statement(*first);
  ASSERT_THAT(wal_capture_wal_write(*first, 0, WalBuilder().header()), IsOk());
  // Ownership is recorded as the connection identity, here 1 for the first attach, and has to be
  // given up by the close.
  EXPECT_EQ(state_->mutation_owner(), std::optional<std::uint64_t>(1));
  ASSERT_THAT(wal_capture_close(*first), IsOk());
  EXPECT_EQ(state_->wal_length(), 0u);
  EXPECT_EQ(state_->mutation_owner(), std::nullopt);
}

TEST_F(WalCaptureTest, TransactionIdsAreArmedOrDrawn) {
  auto capture = attach();
  ASSERT_THAT(capture->arm_replay_transaction_id("replayed-1"), IsOk());
  begin_with_statement(*capture);
  // Beginning a bracket does not yet give it an identity; the first WAL write does, from the armed
  // id if there is one and otherwise by drawing 32 lowercase hex digits. The counter goes up in
  // both cases.
  EXPECT_EQ(capture->transaction_id, std::nullopt);
  ASSERT_THAT(wal_capture_wal_write(*capture, 0, WalBuilder().header()), IsOk());
  EXPECT_EQ(capture->transaction_id, std::optional<std::string>("replayed-1"));
  EXPECT_EQ(capture->counters.transaction_id, 1u);
  ASSERT_THAT(capture->end_bracket(false), IsOk());
  // Ending the bracket uses up the armed id even without a commit, so the next transaction cannot
  // take it again.
  EXPECT_EQ(capture->armed_transaction_id, std::nullopt);

  begin_with_statement(*capture);
  ASSERT_THAT(wal_capture_wal_write(*capture, 0, WalBuilder().header()), IsOk());
  ASSERT_TRUE(capture->transaction_id.has_value());
  EXPECT_EQ(capture->transaction_id->size(), 32u);
  EXPECT_EQ(capture->transaction_id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(capture->counters.transaction_id, 2u);
}

TEST_F(WalCaptureTest, ACounterAtItsLimitRefusesTheOperation) {
  auto capture = attach();
  begin_with_statement(*capture);
  // At the largest 64-bit value one more increment would wrap to 0. The write is refused before it
  // changes the WAL, and the ownership is not left held, which would block other writers.
  capture->counters.wal_write = ~std::uint64_t{0};
  EXPECT_THAT(wal_capture_wal_write(*capture, 0, WalBuilder().header()),
              FailsWith(ErrorKind::InternalFailure, "WAL write counter overflowed"));
  EXPECT_EQ(state_->wal_length(), 0u);
  EXPECT_FALSE(capture->ownership_held);
}

// Two connections write in overlapping brackets: the second one's first WAL write
// waits until the first one's bracket ends.
TEST_F(WalCaptureTest, ASecondWriterWaitsForTheMutationOwnership) {
  auto first = attach();
  auto second = attach();
  begin_with_statement(*first);
  // Both brackets can be open at once; it is the first WAL write that claims the ownership.
  begin_with_statement(*second);
  ASSERT_THAT(wal_capture_wal_write(*first, 0, WalBuilder().header()), IsOk());

  auto& points = base::SyncPoints::instance();
  // The second point waits for the first: the main thread stops at test:first_ends_bracket until
  // the writer thread has reached its wait. Without this order the first bracket could end before
  // the writer asks, and no waiting would be tested.
  points.load_dependencies({{"wal_capture:ownership_wait", "test:first_ends_bracket"}});
  points.enable();
  std::mutex events_mutex;
  std::vector<std::string> events;
  auto note = [&](std::string event) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
  };

  std::thread writer([&] {
    // Blocks until the first connection's bracket ends.
    auto written = wal_capture_wal_write(*second, 0, WalBuilder(true, 9, 9).header());
    note(written ? "second wrote" : "second failed");
    note(second->end_bracket(false) ? "second ended" : "second end failed");
  });
  QV_SYNC_POINT("test:first_ends_bracket");
  EXPECT_EQ(state_->mutation_owner(), std::optional<std::uint64_t>(1));
  // Noted before the bracket ends, because ending it frees the writer, which could otherwise note
  // its write first.
  note("first ends");
  EXPECT_THAT(first->end_bracket(false), IsOk());
  writer.join();
  points.reset();

  EXPECT_EQ(events, (std::vector<std::string>{"first ends", "second wrote", "second ended"}));
  EXPECT_EQ(state_->mutation_owner(), std::nullopt);
  // Both brackets ended without a commit, so neither header remains.
  EXPECT_EQ(state_->wal_length(), 0u);
}

}  // namespace
}  // namespace quorvel::capture::test
