/*
 * Checks how upload policies are built, from option records or directly, and how their limits
 * steer a run. Most tests build a policy, hand it a CountingSource and a FaultBucket, and then
 * compare the outcome with the thread starts counted by a CountingSpawner and the puts counted by
 * the bucket. HostPolicy stands behind the C function table of a custom policy, while
 * ExclusivePolicy implements the C++ interface to detect overlapping runs. Thread starts are
 * compared exactly, but puts in flight only against an upper bound, since how many really overlap
 * depends on timing.
 */
#include "transfer/upload_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/result_matchers.h"
#include "transfer/transfer_test_support.h"
#include "transfer/upload_test_support.h"

namespace quorvel::transfer {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::CountingSource;

// A host concurrency policy table whose start and observe answers a test chooses;
// std::nullopt answers with a host error instead. Called under the upload policy's
// lock, one call at a time.
struct HostPolicy {
  std::optional<std::uint64_t> start_answer = 1;
  std::optional<std::uint64_t> observe_answer = 1;
  std::atomic<int> observes{0};

  // The table holds a bare pointer to this object, so the HostPolicy must stay in place and
  // outlive every policy built from the table.
  ConcurrencyPolicyV1 record() {
    ConcurrencyPolicyV1 r{};
    r.struct_size = 40;
    r.abi_version = 1;
    r.user_data = this;
    // Lambdas without captures convert to plain function pointers, which the table needs; the
    // object therefore comes back through the user pointer.
    r.start = [](void* user, std::uint64_t* limit, HostErrorV1*) -> std::uint32_t {
      return answer(static_cast<HostPolicy*>(user)->start_answer, limit);
    };
    r.observe = [](void* user, std::uint64_t* limit, HostErrorV1*, TransferObservationV1) -> std::uint32_t {
      auto& self = *static_cast<HostPolicy*>(user);
      // Counted before the answer is chosen, so a failing observe counts too.
      ++self.observes;
      return answer(self.observe_answer, limit);
    };
    // Reset answers 1 and succeeds whatever the test chose for start and observe.
    r.reset = [](void*, std::uint64_t* limit, HostErrorV1*) -> std::uint32_t {
      *limit = 1;
      return 0;
    };
    return r;
  }

  // A nonzero return means failure and leaves the limit unwritten; 0 means the limit was set.
  static std::uint32_t answer(const std::optional<std::uint64_t>& value, std::uint64_t* limit) {
    if (!value) return 7;  // the host reports itself unavailable
    *limit = *value;
    return 0;
  }
};

class UploadPolicyTest : public ::testing::Test {
 protected:
  // Pairs the real clock with the counting spawner. The spawner function points back at spawner_,
  // so a policy built with it must not outlive the test.
  PoolEnvironment environment() { return PoolEnvironment{platform::system_clock(), spawner_.spawner()}; }

  testing::BucketFixture fixture_;
  testing::CountingSpawner spawner_;
};

TEST_F(UploadPolicyTest, InitDefaultsGiveAFixedPolicyOfSixteen) {
  UploadOptionsV1 record;
  quorvel_runtime_upload_options_init_v1(&record);
  QV_ASSERT_OK_AND_ASSIGN(auto policy, upload_policy_from_record(&record, environment()));
  ASSERT_NE(policy, nullptr);
  // Forty objects leave work for all sixteen workers. A source with fewer objects than the limit
  // can start fewer threads, as the last case of the platform executor test shows.
  CountingSource source(40);
  ASSERT_THAT(policy->upload(source, fixture_.bucket), IsOk());
  EXPECT_EQ(spawner_.attempts(), 16);
  // No worker body is still running once upload has returned.
  EXPECT_EQ(spawner_.live(), 0);
}

// A null record is a success that carries a null policy, so callers have to check the pointer as
// well as the result.
TEST_F(UploadPolicyTest, NoRecordMeansNoUploadOptions) {
  QV_ASSERT_OK_AND_ASSIGN(auto policy, upload_policy_from_record(nullptr));
  EXPECT_EQ(policy, nullptr);
}

TEST_F(UploadPolicyTest, RecordRefusalsPassThrough) {
  UploadOptionsV1 record;
  quorvel_runtime_upload_options_init_v1(&record);
  // An adaptive value left in a fixed record is refused, not ignored.
  record.adaptive_sample_window = 4;
  EXPECT_THAT(upload_policy_from_record(&record),
              FailsWith(ErrorKind::ContractViolation, "fixed upload options contain non-fixed values"));
  // Filling the record again wipes the adaptive value, so the second refusal comes from the
  // missing custom policy.
  quorvel_runtime_upload_options_init_v1(&record);
  record.policy_kind = QUORVEL_UPLOAD_POLICY_CUSTOM_V1;
  record.fixed_limit = 0;
  EXPECT_THAT(upload_policy_from_record(&record),
              FailsWith(ErrorKind::ContractViolation, "concurrency policy is null"));
}

TEST_F(UploadPolicyTest, RefusesMaximaOutsideTheirRangeConcurrencyFirst) {
  struct Case {
    std::uint64_t concurrency, pending;
    const char* message;
  };
  // The first case breaks both ranges and must name concurrency, which proves the order of the
  // checks. The last shows that 128 is accepted for concurrency, because the refusal there is
  // about the pending maximum.
  const Case cases[] = {
      {0, 0, "upload concurrency maximum must be between 1 and 128"},
      {129, 1, "upload concurrency maximum must be between 1 and 128"},
      {1, 0, "upload pending-object maximum must be between 1 and 128"},
      {128, 129, "upload pending-object maximum must be between 1 and 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Create takes ownership of the policy, so each case needs a new one.
    auto fixed = FixedConcurrency::create(1);
    ASSERT_TRUE(fixed);
    EXPECT_THAT(UploadPolicy::create(std::move(*fixed), c.concurrency, c.pending),
                FailsWith(ErrorKind::ContractViolation, c.message));
  }
}

// Whatever a host policy answers or fails with, the run goes on: an error or 0 is a
// limit of 1, and a large answer is clamped to the concurrency maximum.
TEST_F(UploadPolicyTest, HostAnswersNeverFailTheRun) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> start, observe;
    std::uint32_t concurrency_maximum;
    int threads;
  };
  // The expected threads follow from the largest limit reached. A start of 4 has four workers
  // started even though the failed observe then means 1; a start of 1 followed by 10000 under a
  // maximum of 5 ends with five.
  const Case cases[] = {
      {"start and observe fail", std::nullopt, std::nullopt, 128, 1},
      {"observe fails after a start of 4", 4, std::nullopt, 128, 4},
      {"zero", 0, 0, 128, 1},
      {"ten thousand, clamped", 10000, 10000, 3, 3},
      {"observe raises to ten thousand, clamped", 1, 10000, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BucketFixture fixture;
    testing::CountingSpawner spawner;
    HostPolicy host;
    host.start_answer = c.start;
    host.observe_answer = c.observe;
    // The record points at this table and the table at host. Both are declared before the policy
    // and so are destroyed after it.
    const ConcurrencyPolicyV1 table = host.record();
    UploadOptionsV1 record;
    quorvel_runtime_upload_options_init_v1(&record);
    record.policy_kind = QUORVEL_UPLOAD_POLICY_CUSTOM_V1;
    record.fixed_limit = 0;
    record.custom_policy = &table;
    record.upload_concurrency_maximum = c.concurrency_maximum;
    QV_ASSERT_OK_AND_ASSIGN(auto policy, upload_policy_from_record(
                                             &record, PoolEnvironment{platform::system_clock(), spawner.spawner()}));
    CountingSource source(12, &fixture.bucket);
    ASSERT_THAT(policy->upload(source, fixture.bucket), IsOk());
    EXPECT_EQ(spawner.attempts(), c.threads);
    EXPECT_LE(fixture.bucket.max_puts_in_flight(), c.threads);
    // One observation per object, twelve in all, including the cases where observe fails.
    EXPECT_EQ(host.observes.load(), 12);
  }
}

TEST_F(UploadPolicyTest, AdaptiveRecordStartsEveryRunFromItsStartValue) {
  UploadOptionsV1 record;
  quorvel_runtime_upload_options_init_v1(&record);
  record.policy_kind = QUORVEL_UPLOAD_POLICY_ADAPTIVE_V1;
  record.fixed_limit = 0;
  record.adaptive_minimum_limit = 1;
  record.adaptive_base_limit = 3;
  record.adaptive_maximum_limit = 3;
  // The two runs upload 20 objects together, far below this window.
  record.adaptive_sample_window = 1000;
  // How many writes had returned when each worker was started.
  std::vector<std::uint64_t> returned_at_start;
  platform::ThreadSpawner counting = spawner_.spawner();
  PoolEnvironment watched{platform::system_clock(),
                          [&](const std::string& name, platform::ThreadBody body) {
                            // The count is taken just before the start is passed on, so it tells
                            // whether a write had already finished when this worker was asked for.
                            returned_at_start.push_back(fixture_.bucket.puts_returned());
                            return counting(name, std::move(body));
                          }};
  QV_ASSERT_OK_AND_ASSIGN(auto policy, upload_policy_from_record(&record, std::move(watched)));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    returned_at_start.clear();
    // The bucket's count carries over from run to run, so each run is measured from its own
    // baseline. In the first run the starts see 0 and then at least 1; in the second, 10 and then
    // at least 11.
    const std::uint64_t returned_before = fixture_.bucket.puts_returned();
    CountingSource source(10);
    ASSERT_THAT(policy->upload(source, fixture_.bucket), IsOk());
    // The warm-up starts one writer; only the first success raises the limit to 3.
    ASSERT_EQ(returned_at_start.size(), 3u);
    EXPECT_EQ(returned_at_start[0], returned_before);
    EXPECT_GT(returned_at_start[1], returned_before);
  }
}

// A policy that fails the test when two runs overlap.
class ExclusivePolicy final : public ConcurrencyPolicy {
 public:
  base::Result<std::uint64_t> start() override {
    // Exchange returns the old value, so true here means another run has started and not yet
    // reset.
    EXPECT_FALSE(active_.exchange(true));
    // A plain int is enough as long as runs do not overlap, and the test reads it after joining
    // the callers.
    ++runs_;
    return 2;
  }
  base::Result<std::uint64_t> observe(const TransferObservation&) override { return 2; }
  base::Result<std::uint64_t> reset() override {
    // Reset must find a run active, so a reset without a start before it fails the test as well.
    EXPECT_TRUE(active_.exchange(false));
    return 2;
  }
  int runs() const { return runs_; }

 private:
  std::atomic<bool> active_{false};
  int runs_ = 0;
};

TEST_F(UploadPolicyTest, RunsOfOnePolicyNeverOverlap) {
  auto owned = std::make_unique<ExclusivePolicy>();
  // The pointer is taken before ownership moves into the upload policy, and stays valid while that
  // policy lives.
  ExclusivePolicy* exclusive = owned.get();
  QV_ASSERT_OK_AND_ASSIGN(auto policy, UploadPolicy::create(std::move(owned), 8, 8, environment()));
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      for (int run = 0; run < 3; ++run) {
        // A source is used up by its run, so every run gets its own; three callers with three runs
        // each make the nine starts expected below.
        CountingSource source(6);
        EXPECT_THAT(policy->upload(source, fixture_.bucket), IsOk());
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(exclusive->runs(), 9);
}

TEST_F(UploadPolicyTest, APanicDuringARunPoisonsThePolicy) {
  QV_ASSERT_OK_AND_ASSIGN(auto fixed, FixedConcurrency::create(2));
  QV_ASSERT_OK_AND_ASSIGN(auto policy, UploadPolicy::create(std::move(fixed), 8, 8, environment()));
  CountingSource panicking(10);
  // The source throws on its first draw, before it has yielded an object, and the exception must
  // reach the caller of upload.
  panicking.panic_at = 0;
  EXPECT_THROW((void)policy->upload(panicking, fixture_.bucket), std::runtime_error);
  CountingSource untouched(10);
  EXPECT_THAT(policy->upload(untouched, fixture_.bucket),
              FailsWith(ErrorKind::Unavailable, "upload policy lock is poisoned"));
  // The refusal comes before the source is touched: not one draw is made.
  EXPECT_EQ(untouched.draws(), 0u);
}

TEST_F(UploadPolicyTest, PlatformExecutorUsesItsWriteConcurrency) {
  for (std::uint64_t concurrency : {0u, 129u}) {
    EXPECT_THAT(PlatformWriteExecutor::create(concurrency),
                FailsWith(ErrorKind::ContractViolation,
                          "immutable write concurrency must be between 1 and 128"));
  }
  struct Case {
    std::uint64_t concurrency;
    int threads;
  };
  // The thread count is the smaller of the concurrency and the six objects: 3 gives three threads,
  // 128 gives six.
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{128, 6}}) {
    SCOPED_TRACE(c.concurrency);
    testing::BucketFixture fixture;
    testing::CountingSpawner spawner;
    QV_ASSERT_OK_AND_ASSIGN(auto executor,
                            PlatformWriteExecutor::create(
                                c.concurrency, PoolEnvironment{platform::system_clock(), spawner.spawner()}));
    CountingSource source(6);
    ASSERT_THAT(executor->upload(source, fixture.bucket), IsOk());
    EXPECT_EQ(spawner.attempts(), c.threads);
    EXPECT_LE(fixture.bucket.max_puts_in_flight(), c.threads);
  }
}

}  // namespace
}  // namespace quorvel::transfer
