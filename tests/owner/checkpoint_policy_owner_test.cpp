#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "owner/checkpoint_policy.h"
#include "checkpoint_policy_fake_host.h"
#include "owner/local_owner.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using base::Result;
using base::SyncPoints;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using checkpoint_fakes::FakeHost;
using checkpoint_fakes::kForced;
using checkpoint_fakes::kSoft;

// Soft jobs on a real owner's maintenance lane.

// A connection owner's state for these tests: the scripted host, whose soft jobs
// go to the owner's maintenance lane, and the queued-but-not-run soft jobs by
// generation.
struct PolicyOwnerState {
  std::unique_ptr<FakeHost> host = std::make_unique<FakeHost>();
  std::map<std::uint64_t, int> pending_by_generation;
  bool two_pending_of_one_generation = false;
};
using PolicyOwner = LocalOwner<PolicyOwnerState>;

class CheckpointOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PolicyOwner::SpawnParams params;
    params.thread_name = kConnectionOwnerThreadName;
    params.construct = [] { return Result<PolicyOwnerState>(PolicyOwnerState{}); };
    auto spawned = PolicyOwner::spawn(std::move(params));
    ASSERT_TRUE(spawned.has_value());
    owner_ = std::move(*spawned);
    PolicyOwner* owner = owner_.get();
    std::counting_semaphore<>* done = &soft_jobs_done_;
    auto wire = [owner, done](PolicyOwnerState& state) -> Result<> {
      FakeHost* host = state.host.get();
      host->submit = [owner, done, &state, host](std::uint64_t generation) -> Result<> {
        host->submitted.push_back(generation);
        // Only the current generation may be scheduled here, and none of it may wait.
        if (state.pending_by_generation[generation]++ > 0) state.two_pending_of_one_generation = true;
        return owner->submit_maintenance([generation, done](PolicyOwnerState& s) {
          s.pending_by_generation[generation]--;
          run_soft_checkpoint_job(*s.host, generation);
          done->release();
        });
      };
      return {};
    };
    ASSERT_THAT(owner_->run(Lane::kCaller, wire), IsOk());
  }
  void TearDown() override {
    SyncPoints::instance().reset();
    owner_.reset();
  }

  // A statement job that grows the WAL to `metric` with a local commit.
  Result<> commit_statement(std::uint64_t metric) {
    return owner_->run(Lane::kCaller, [metric](PolicyOwnerState& state) -> Result<> {
      state.host->metric = metric;
      return owner_schedule_soft_checkpoint(*state.host, true);
    });
  }
  Result<CheckpointFrames> manual_checkpoint() {
    return owner_->run(Lane::kCaller, [](PolicyOwnerState& state) { return owner_manual_checkpoint(*state.host); });
  }
  Result<PolicyOwnerState*> state() {
    return owner_->run(Lane::kCaller, [](PolicyOwnerState& state) -> Result<PolicyOwnerState*> { return &state; });
  }
  Result<CheckpointPolicy> policy() {
    return owner_->run(Lane::kCaller, [](PolicyOwnerState& state) -> Result<CheckpointPolicy> { return *state.host->policy; });
  }

  std::shared_ptr<PolicyOwner> owner_;
  std::counting_semaphore<> soft_jobs_done_{0};
};

TEST_F(CheckpointOwnerTest, SoftJobRunsWhenNoCallerWaitsAndCheckpoints) {
  ASSERT_THAT(commit_statement(kSoft), IsOk());
  soft_jobs_done_.acquire();
  QV_ASSERT_OK_AND_ASSIGN(CheckpointPolicy after, policy());
  EXPECT_EQ(after.counters.soft_scheduled, 1u);
  EXPECT_EQ(after.counters.completed, 1u);
  EXPECT_EQ(after.counters.reclaimed_bytes, kSoft);
  EXPECT_EQ(after.counters.stale_commands, 0u);
  EXPECT_EQ(after.state, (CheckpointPolicyState{0, false, SoftSubmission::kIdle}));
}

TEST_F(CheckpointOwnerTest, CallerJobQueuedBeforeTheSoftJobRunsFirstAndMakesItStale) {
  // The statement job holds the owner, after queuing its soft job, until a manual
  // checkpoint has been queued on the caller lane; the owner then serves the manual
  // checkpoint first and the soft job finds its generation outdated.
  std::latch soft_queued(1), manual_queued(1);
  SyncPoints::instance().set_callback("CheckpointPolicy::soft:submitted", [&] {
    soft_queued.count_down();
    manual_queued.wait();
  });
  SyncPoints::instance().enable();
  std::thread statement([this] { EXPECT_THAT(commit_statement(kSoft), IsOk()); });
  soft_queued.wait();
  // The statement's caller may pass its own push point late, so only this
  // thread's push of the manual checkpoint opens the latch.
  const std::thread::id self = std::this_thread::get_id();
  SyncPoints::instance().set_callback("LocalOwner::push:after-lock", [&manual_queued, self] {
    if (std::this_thread::get_id() == self) manual_queued.count_down();
  });
  EXPECT_THAT(manual_checkpoint(), IsOk());
  SyncPoints::instance().reset();
  statement.join();
  soft_jobs_done_.acquire();
  QV_ASSERT_OK_AND_ASSIGN(CheckpointPolicy after, policy());
  EXPECT_EQ(after.counters.soft_scheduled, 1u);
  EXPECT_EQ(after.counters.manual, 1u);
  EXPECT_EQ(after.counters.completed, 1u);  // the manual checkpoint only
  EXPECT_EQ(after.counters.stale_commands, 1u);
  EXPECT_EQ(after.state.generation, 1u);
}

TEST_F(CheckpointOwnerTest, ConcurrentCommitsNeverQueueTwoJobsOfOneGeneration) {
  constexpr int kThreads = 4;
  constexpr int kStatements = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kStatements; ++i) {
        EXPECT_THAT(commit_statement(kSoft + static_cast<std::uint64_t>(i)), IsOk());
        if (t == 0 && i % 10 == 0) {
          EXPECT_THAT(manual_checkpoint(), IsOk());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every statement is done, so no further soft job is queued: wait for those queued.
  QV_ASSERT_OK_AND_ASSIGN(std::size_t submitted, owner_->run(Lane::kCaller, [](PolicyOwnerState& s) -> Result<std::size_t> {
    return s.host->submitted.size();
  }));
  for (std::size_t i = 0; i < submitted; ++i) soft_jobs_done_.acquire();
  QV_ASSERT_OK_AND_ASSIGN(CheckpointPolicy after, policy());
  QV_ASSERT_OK_AND_ASSIGN(bool doubled, owner_->run(Lane::kCaller, [](PolicyOwnerState& s) -> Result<bool> {
    return s.two_pending_of_one_generation;
  }));
  EXPECT_FALSE(doubled);
  EXPECT_GE(submitted, 1u);
  EXPECT_EQ(after.counters.soft_scheduled, submitted);
  EXPECT_EQ(after.counters.manual, 5u);
  EXPECT_EQ(after.counters.completed, after.counters.manual + submitted - after.counters.stale_commands);
  EXPECT_EQ(after.counters.failures, 0u);
}

TEST_F(CheckpointOwnerTest, SchedulingOffTheOwnerThreadIsRefusedAndCounted) {
  QV_ASSERT_OK_AND_ASSIGN(PolicyOwnerState * raw, state());
  // The host submits through submit_maintenance, which refuses any thread but the
  // owner's. The owner is idle now (its last reply was received), so the test
  // thread may touch the state for this one call.
  raw->host->metric = kSoft;
  EXPECT_THAT(owner_schedule_soft_checkpoint(*raw->host, true),
              FailsWith(ErrorKind::ContractViolation, "internal maintenance submission requires the local owner"));
  EXPECT_EQ(raw->host->policy->counters.failures, 1u);
  EXPECT_EQ(raw->host->policy->state.submission, SoftSubmission::kIdle);
  EXPECT_TRUE(raw->host->policy->state.due);
}

TEST_F(CheckpointOwnerTest, SoftJobsQueuedAtCloseAreDropped) {
  std::latch scheduled(1), closing(1);
  SyncPoints::instance().set_callback("CheckpointPolicy::soft:submitted", [&] {
    scheduled.count_down();
    closing.wait();
  });
  SyncPoints::instance().set_callback("LocalOwner::close:after-stop", [&] { closing.count_down(); });
  SyncPoints::instance().enable();
  std::thread statement([this] { EXPECT_THAT(commit_statement(kSoft), IsOk()); });
  scheduled.wait();
  EXPECT_THAT(owner_->close(), IsOk());
  statement.join();
  EXPECT_FALSE(soft_jobs_done_.try_acquire());
}

}  // namespace
}  // namespace quorvel::owner
