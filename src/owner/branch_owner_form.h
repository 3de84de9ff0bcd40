// The owner form of the branch access front: a BranchOwner over the database
// owner's LocalOwner handle, so that a capture or an attachment on a connection
// owner reaches the branch by running each front operation as a caller job on the
// database owner and waiting for its reply.
//
// The owner's state type exposes its branch as `branch::LocalBranch& local_branch()`.
// Each access holds one reference to the owner handle. Any thread but the database
// owner's own may call (the owner refuses recursive entry instead of deadlocking).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/sync_point.h"
#include "branch/branch_access.h"
#include "owner/local_owner.h"

namespace quorvel::owner {

template <class State>
class LocalOwnerBranchRunner final : public branch::BranchOwner {
 public:
  explicit LocalOwnerBranchRunner(std::shared_ptr<LocalOwner<State>> owner)
      : owner_(std::move(owner)) {}

  base::Result<> run_branch_job(
      std::move_only_function<void(branch::LocalBranch&)> job) override {
    return owner_->run(Lane::kCaller, [&job](State& state) -> base::Result<> {
      QV_SYNC_POINT("LocalOwnerBranchRunner::job");
      job(state.local_branch());
      return {};
    });
  }
  void expect_job() override { owner_->expect_job(); }

 private:
  std::shared_ptr<LocalOwner<State>> owner_;
};

// A branch access in the owner form over `owner`.
template <class State>
branch::BranchAccess branch_access_through_owner(std::shared_ptr<LocalOwner<State>> owner) {
  return branch::BranchAccess::owned(
      std::make_shared<LocalOwnerBranchRunner<State>>(std::move(owner)));
}

}  // namespace quorvel::owner
