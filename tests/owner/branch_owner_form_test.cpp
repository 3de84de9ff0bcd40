/*
 * Checks that the branch front functions work the same when the branch lives on another thread
 * behind a local owner. `spawn` starts an owner that opens a real branch in a temporary directory,
 * and `branch_access_through_owner` wraps it in a `BranchAccess`. Each front call then becomes a
 * job on the owner's thread, where `local_branch` notes the thread it ran on. The tests compare
 * that thread with their own and check that the owner's refusals come back unchanged.
 */
#include "owner/branch_owner_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "branch/branch_open.h"
#include "branch/local_commit.h"
#include "storage/filesystem_local_storage.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

// A database owner's state as far as the front needs it: the branch, and the thread
// it runs on so the tests can see where each operation ran.
struct BranchHolder {
  std::unique_ptr<branch::LocalBranch> branch;
  std::thread::id thread;
  // Overwrites the recorded thread on each use, so it names the latest one. The tests read it back
  // through a job on the owner, which keeps the write and the read on one thread without a lock.
  branch::LocalBranch& local_branch() {
    thread = std::this_thread::get_id();
    return *branch;
  }
};
using BranchOwner = LocalOwner<BranchHolder>;

class BranchOwnerFormTest : public ::testing::Test {
 protected:
  // On failure this records a test failure and returns null, so each caller must check the pointer
  // before using it.
  std::shared_ptr<BranchOwner> spawn() {
    BranchOwner::SpawnParams params;
    params.thread_name = kDatabaseOwnerThreadName;
    // The path is captured by value, so the callback does not reach back into the fixture.
    params.construct = [path = dir_.path()]() -> base::Result<BranchHolder> {
      QV_ASSIGN_OR_RETURN(auto store, storage::FilesystemLocalStorage::open(path, 1 << 20));
      auto client = values::parse_client_id("client-1");
      branch::BranchOpenOptions options{std::move(*client), 1 << 24, 0, 8, std::nullopt,
                                        values::EngineProfile::WalExclusiveV1};
      QV_ASSIGN_OR_RETURN(auto opened, branch::branch_open(std::move(store), options));
      return BranchHolder{std::make_unique<branch::LocalBranch>(std::move(opened)), {}};
    };
    auto owner = BranchOwner::spawn(std::move(params));
    EXPECT_TRUE(owner.has_value()) << base::to_string(owner.error());
    return owner ? *owner : nullptr;
  }

  // The ID, recipe and page are fixed, so two calls describe the same transaction; the
  // repeated-commit check rests on that. It has a single page, at index 0, which gives the page
  // count of 1 expected later.
  static branch::CapturedTransaction one_page_transaction() {
    auto id = values::parse_transaction_id("tx-1");
    auto recipe = values::new_recipe("tx-1", {{"INSERT INTO t VALUES (1)", {}}});
    EXPECT_TRUE(recipe.has_value());
    branch::AfterImageBytes pages;
    pages.emplace(0, base::Bytes(branch::kPieceSize, 7));
    return {std::move(*id), std::move(*recipe), std::move(pages), 1};
  }

  // The owners are locals of the test bodies, so the tests drop their references before this
  // directory is removed.
  quorvel::testing::TempDir dir_;
};

TEST_F(BranchOwnerFormTest, OperationsRunAsJobsOnTheDatabaseOwner) {
  auto owner = spawn();
  ASSERT_NE(owner, nullptr);
  auto access = branch_access_through_owner(owner);
  // This form holds no branch directly. Null here means that the calls below have to go through
  // the owner.
  EXPECT_EQ(access.held_branch(), nullptr);

  EXPECT_THAT(branch::branch_front_commit_local(access, one_page_transaction()),
              ::testing::Optional(true));
  EXPECT_THAT(branch::branch_front_outbox_length(access), ::testing::Optional(1u));
  EXPECT_THAT(branch::branch_front_page_count(access), ::testing::Optional(1u));
  EXPECT_THAT(branch::branch_front_engine_profile(access),
              ::testing::Optional(values::EngineProfile::WalExclusiveV1));
  // The same commit again is recognised, not stored twice.
  EXPECT_THAT(branch::branch_front_commit_local(access, one_page_transaction()),
              ::testing::Optional(false));

  // The recorded ID belongs to the owner's state, so it is fetched by a job, which does not call
  // `local_branch` and so leaves the value from the front calls in place.
  auto ran_on = owner->run(Lane::kCaller, [](BranchHolder& holder) -> base::Result<std::thread::id> {
    return holder.thread;
  });
  ASSERT_THAT(ran_on, IsOk());
  EXPECT_NE(*ran_on, std::this_thread::get_id());
}

TEST_F(BranchOwnerFormTest, TheOwnersRefusalsPassThroughUnchanged) {
  auto owner = spawn();
  ASSERT_NE(owner, nullptr);
  auto access = branch_access_through_owner(owner);

  // On the database owner's own thread the submission is refused, not deadlocked.
  auto inner = owner->run(Lane::kCaller, [&access](BranchHolder&) -> base::Result<std::uint64_t> {
    return branch::branch_front_page_count(access);
  });
  EXPECT_THAT(inner, FailsWith(ErrorKind::ContractViolation, "recursive local-owner entry is refused"));

  // The access outlives the close and stays usable, but it now answers with the owner's error.
  ASSERT_THAT(owner->close(), IsOk());
  EXPECT_THAT(branch::branch_front_page_count(access),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
}

TEST_F(BranchOwnerFormTest, AnEmptyOwnerFormAnswersLikeAReleasedBranch) {
  // A null owner gives an error result instead of a dereference.
  auto access = branch::BranchAccess::owned(nullptr);
  EXPECT_THAT(branch::branch_front_page_count(access),
              FailsWith(ErrorKind::InternalFailure, "capture has released its local branch"));
}

}  // namespace
}  // namespace quorvel::owner
