/*
 * These tests open a captured session on a temporary directory and drive its branch through the
 * owner_submit functions, which pass their work to the database owner and hand back its answer.
 * The first half checks what a fresh, a committed and a closed branch answer. The second half
 * checks the owner underneath: refusals for nested or late calls, many threads queueing at once, a
 * close racing submissions, and a job that throws. Those concurrent tests use sync points to fix
 * the order of events instead of sleeping.
 */
#include "owner/owner_branch_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sync_point.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using values::EngineProfile;

// Builds a transaction that writes a single piece, index 0, with every byte set to fill, so a
// reader can tell which transaction's bytes it got back. The id serves both the transaction and
// its recipe and must be valid for both, since both results are dereferenced.
branch::CapturedTransaction page_transaction(const std::string& id, std::uint8_t fill) {
  auto transaction_id = values::parse_transaction_id(id);
  auto recipe = values::new_recipe(id, {{"INSERT INTO t VALUES (1)", {}}});
  EXPECT_TRUE(recipe.has_value());
  branch::AfterImageBytes pages;
  pages.emplace(0, base::Bytes(branch::kPieceSize, fill));
  return {std::move(*transaction_id), std::move(*recipe), std::move(pages), 1};
}

class OwnerBranchOperationsTest : public ::testing::Test {
 protected:
  // Gives each test a new branch in its own directory. A failed open is a fatal failure here, and
  // gtest then skips the test body, so the tests can use owner_ without checking it.
  void SetUp() override {
    auto client = values::parse_client_id("client-1");
    branch::BranchOpenOptions settings{std::move(*client), 1 << 24, 0, 8, std::nullopt, EngineProfile::WalExclusiveV1};
    auto session = open_captured_session(FilesystemStorageSpec{dir_.path(), settings, 1 << 20, nullptr},
                                         SqliteTarget{dir_.file("main.db"), std::nullopt},
                                         EngineProfile::WalExclusiveV1, std::nullopt);
    ASSERT_THAT(session, IsOk());
    // The session itself goes away when SetUp returns; the tests work through this owner reference
    // alone.
    owner_ = session->database_owner;
  }
  // The sync points are one process-wide instance, so what a test installed there must be cleared
  // before the next test runs.
  void TearDown() override { base::SyncPoints::instance().reset(); }

  // Declared before owner_ so that it is destroyed after it: the owner reference is dropped while
  // the directory still exists.
  quorvel::testing::TempDir dir_;
  DatabaseOwnerRef owner_;
};

TEST_F(OwnerBranchOperationsTest, ReadsOfAFreshBranch) {
  EXPECT_THAT(owner_submit_branch_is_initial(owner_), ::testing::Optional(true));
  EXPECT_THAT(owner_submit_page_list_empty(owner_), ::testing::Optional(true));
  EXPECT_THAT(owner_submit_outbox_length(owner_), ::testing::Optional(0u));
  EXPECT_THAT(owner_submit_outbox_contains(owner_, "tx-1"), ::testing::Optional(false));
  // Optional(nullopt) means the call succeeded and its value is empty, which is different from a
  // failed call.
  EXPECT_THAT(owner_submit_replay_head(owner_), ::testing::Optional(std::nullopt));
  EXPECT_THAT(owner_submit_rebase_state(owner_), ::testing::Optional(std::nullopt));
  EXPECT_THAT(owner_submit_rebase_replaying(owner_), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_replay_pending(owner_), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_replay_under_way(owner_), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_engine_is_wal(owner_), ::testing::Optional(true));
  EXPECT_THAT(owner_submit_aux_access(owner_, "vfs/rollback-journal"), IsOk());
  // Deleting keys that were not there is not an error; it answers false.
  EXPECT_THAT(owner_submit_aux_delete(owner_, {"vfs/wal", "vfs/wal-cursor"}), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_clear_quarantines(owner_), ::testing::Optional(0u));
  // The next three reads need pages or a base that a fresh branch does not have, so they fail,
  // each with its own error kind.
  EXPECT_THAT(owner_submit_sparse_base(owner_),
              FailsWith(ErrorKind::Integrity, "missing local page has no pinned remote base"));
  EXPECT_THAT(owner_submit_prefetch_piece_map(owner_),
              FailsWith(ErrorKind::InternalFailure, "bound prefetch statement has no local base"));
  EXPECT_THAT(owner_submit_read_page_piece(owner_, 0), FailsWith(ErrorKind::Missing, "piece index 0"));
}

TEST_F(OwnerBranchOperationsTest, ACommitLeavesTheInitialState) {
  EXPECT_THAT(owner_submit_branch_commit(owner_, page_transaction("tx-1", 1)), ::testing::Optional(true));
  // Committing the same transaction again is accepted but answers false, so a caller can repeat a
  // commit without getting an error.
  EXPECT_THAT(owner_submit_branch_commit(owner_, page_transaction("tx-1", 1)), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_branch_is_initial(owner_), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_page_list_empty(owner_), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_outbox_contains(owner_, "tx-1"), ::testing::Optional(true));
  // A prefix of the stored id must not match: the outbox compares whole ids.
  EXPECT_THAT(owner_submit_outbox_contains(owner_, "tx-"), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_page_count(owner_), ::testing::Optional(1u));
  auto page = owner_submit_read_page_piece(owner_, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(*page, base::Bytes(branch::kPieceSize, 1));
  QV_ASSERT_OK_AND_ASSIGN(branch::SharedDigests digests, owner_submit_manifest_digests(owner_));
  ASSERT_EQ(digests->size(), 1u);
  // The outer Optional says the read succeeded, the inner one that the piece is resident; the
  // bytes are the fill value 1 from the commit above.
  EXPECT_THAT(owner_read_resident_piece(owner_, (*digests)[0]),
              ::testing::Optional(::testing::Optional(base::Bytes(branch::kPieceSize, 1))));
}

TEST_F(OwnerBranchOperationsTest, AClosedBranchRefusesAllButTheWalPieceUpdates) {
  // Closes the branch from inside a job and leaves the owner running, so the refusals below come
  // from the branch and say "local branch is closed", not "local owner is closed".
  ASSERT_THAT(owner_->run(Lane::kCaller, [](DatabaseOwnerState& state) { return database_owner_close_branch(state); }),
              IsOk());
  const auto closed = FailsWith(ErrorKind::StorageUnavailable, "local branch is closed");
  EXPECT_THAT(owner_submit_branch_is_initial(owner_), closed);
  EXPECT_THAT(owner_submit_page_list_empty(owner_), closed);
  EXPECT_THAT(owner_submit_outbox_length(owner_), closed);
  EXPECT_THAT(owner_submit_outbox_contains(owner_, "tx-1"), closed);
  EXPECT_THAT(owner_submit_replay_head(owner_), closed);
  EXPECT_THAT(owner_submit_rebase_state(owner_), closed);
  EXPECT_THAT(owner_submit_rebase_replaying(owner_), closed);
  EXPECT_THAT(owner_submit_replay_pending(owner_), closed);
  EXPECT_THAT(owner_submit_replay_under_way(owner_), closed);
  EXPECT_THAT(owner_submit_page_count(owner_), closed);
  EXPECT_THAT(owner_submit_engine_is_wal(owner_), closed);
  EXPECT_THAT(owner_submit_manifest_digests(owner_), closed);
  EXPECT_THAT(owner_submit_read_page_piece(owner_, 0), closed);
  EXPECT_THAT(owner_submit_branch_commit(owner_, page_transaction("tx-2", 2)), closed);
  EXPECT_THAT(owner_submit_clear_quarantines(owner_), closed);
  // These two do not need an open branch and still succeed after the close.
  EXPECT_THAT(owner_submit_set_wal_pieces(owner_, branch::CapturePins{std::nullopt}), IsOk());
  EXPECT_THAT(owner_submit_clear_wal_pieces(owner_), IsOk());
  // The final job finds the branch closed already and succeeds.
  EXPECT_THAT(owner_->close(), IsOk());
}

TEST_F(OwnerBranchOperationsTest, RefusalsOfTheOwnerPassThrough) {
  // The inner call is made on the owner's own thread. Waiting there for a queued job would block
  // the one thread able to run it, so it is refused, and that refusal travels out as the outer
  // job's result.
  auto inner = owner_->run(Lane::kCaller, [this](DatabaseOwnerState&) { return owner_submit_page_count(owner_); });
  EXPECT_THAT(inner, FailsWith(ErrorKind::ContractViolation, "recursive local-owner entry is refused"));
  ASSERT_THAT(owner_->close(), IsOk());
  EXPECT_THAT(owner_submit_outbox_length(owner_), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
}

// Many threads commit through one owner while its first job holds the thread: every
// submission is queued behind it (counted at the push sync point), then all run in
// turn and every commit reaches the outbox.
TEST_F(OwnerBranchOperationsTest, ManyThreadsSubmitToOneOwner) {
  constexpr int kThreads = 8;
  // Guards pushed and release; the one condition variable announces changes to either.
  std::mutex mutex;
  std::condition_variable changed;
  int pushed = 0;
  bool release = false;
  // Runs on whichever thread is pushing, so the count needs the mutex.
  base::SyncPoints::instance().set_callback("LocalOwner::push:after-lock", [&] {
    std::lock_guard lock(mutex);
    ++pushed;
    changed.notify_all();
  });
  base::SyncPoints::instance().enable();

  std::thread blocker([&] {
    auto held = owner_->run(Lane::kCaller, [&](DatabaseOwnerState&) -> base::Result<> {
      std::unique_lock lock(mutex);
      // The wait gives up the mutex while it sleeps; without that the callback could not count the
      // pushes this test waits for.
      changed.wait(lock, [&] { return release; });
      return {};
    });
    EXPECT_THAT(held, IsOk());
  });
  {
    std::unique_lock lock(mutex);
    // The blocking job must be queued before any submitter starts, or a commit could run ahead of
    // it.
    changed.wait(lock, [&] { return pushed == 1; });
  }
  std::vector<std::thread> submitters;
  for (int i = 0; i < kThreads; ++i) {
    submitters.emplace_back([this, i] {
      // Different ids make each commit a new one, hence true for all of them; the fill runs from 1
      // for tx-0 to 8 for tx-7.
      EXPECT_THAT(owner_submit_branch_commit(owner_, page_transaction("tx-" + std::to_string(i),
                                                                      static_cast<std::uint8_t>(i + 1))),
                  ::testing::Optional(true));
    });
  }
  {
    std::unique_lock lock(mutex);
    // The blocker's push plus eight commits make 9. Releasing earlier would let some commits run
    // before the others were queued.
    changed.wait(lock, [&] { return pushed == kThreads + 1; });
    release = true;
    changed.notify_all();
  }
  blocker.join();
  for (auto& thread : submitters) thread.join();
  // The callback refers to this test's local variables, so it is removed before they go out of
  // scope; TearDown would be too late for that.
  base::SyncPoints::instance().reset();
  EXPECT_THAT(owner_submit_outbox_length(owner_), ::testing::Optional(static_cast<std::uint64_t>(kThreads)));
}

// A close racing submissions: each submission either ran before the final job or
// was refused as closed; none hangs, and the branch was closed exactly at the end.
TEST_F(OwnerBranchOperationsTest, CloseRacingSubmissionsNeverHangs) {
  constexpr int kThreads = 6;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  // Holds close at its after-stop point until the last submitter has started, so the submissions
  // overlap a close already under way.
  base::SyncPoints::instance().load_dependencies({{"test:submitters-started", "LocalOwner::close:after-stop"}});
  base::SyncPoints::instance().enable();
  std::vector<std::thread> submitters;
  // Each thread writes its own element, so no lock is needed, and the values are read after the
  // joins. A -1 left over would mean a submission that got no answer.
  std::vector<int> outcome(kThreads, -1);
  for (int i = 0; i < kThreads; ++i) {
    submitters.emplace_back([&, i] {
      {
        std::lock_guard lock(mutex);
        // The sixth thread alone passes this point, once all the others have counted themselves.
        if (++started == kThreads) QV_SYNC_POINT("test:submitters-started");
      }
      auto length = owner_submit_outbox_length(owner_);
      if (length) {
        outcome[i] = 1;
      } else {
        EXPECT_EQ(length.error().message, "local owner is closed");
        outcome[i] = 0;
      }
    });
  }
  EXPECT_THAT(owner_->close(), IsOk());
  for (auto& thread : submitters) thread.join();
  for (int value : outcome) EXPECT_NE(value, -1);
  EXPECT_THAT(owner_submit_outbox_length(owner_), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
}

// A panicking job answers its caller, ends the owner and drops the queued jobs;
// the next close reports the panic.
TEST_F(OwnerBranchOperationsTest, APanickingJobEndsTheOwnerCleanly) {
  std::mutex mutex;
  std::condition_variable changed;
  int pushed = 0;
  bool release = false;
  base::SyncPoints::instance().set_callback("LocalOwner::push:after-lock", [&] {
    std::lock_guard lock(mutex);
    ++pushed;
    changed.notify_all();
  });
  base::SyncPoints::instance().enable();
  std::thread panicking([&] {
    auto result = owner_->run(Lane::kCaller, [&](DatabaseOwnerState&) -> base::Result<> {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return release; });
      // Unwinding releases the mutex on the way out, so the waits and callbacks in other threads
      // can go on.
      throw std::runtime_error("boom");
    });
    EXPECT_THAT(result, FailsWith(ErrorKind::InternalFailure, "local owner operation panicked"));
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return pushed == 1; });
  }
  std::thread queued([&] {
    EXPECT_THAT(owner_submit_outbox_length(owner_),
                FailsWith(ErrorKind::StorageUnavailable,
                          "local owner stopped before completing the submitted operation"));
  });
  {
    std::unique_lock lock(mutex);
    // The second job must be in the queue before the first one throws. Submitted after the owner
    // had ended, it would be refused as closed instead of being dropped with the "stopped before
    // completing" message.
    changed.wait(lock, [&] { return pushed == 2; });
    release = true;
    changed.notify_all();
  }
  panicking.join();
  queued.join();
  base::SyncPoints::instance().reset();
  EXPECT_THAT(owner_submit_outbox_length(owner_), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  // The panic is reported by one close; the close after it succeeds.
  EXPECT_THAT(owner_->close(), FailsWith(ErrorKind::InternalFailure, "local owner terminated after an internal panic"));
  EXPECT_THAT(owner_->close(), IsOk());
}

}  // namespace
}  // namespace quorvel::owner
