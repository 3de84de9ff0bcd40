// Prefetch installation on a connection owner: the two hooks' refusals, the install
// and drain jobs over a real captured attachment whose prefetch runtime is scripted,
// and the ambiguity flag a failed installation leaves behind.
#include "owner/prefetch_install_jobs.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attachment_test_fixture.h"
#include "support/fake_prefetch_runtime.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::FakePrefetchRuntime;
using quorvel::testing::IsOk;
using test::AttachmentFixture;
using test::kAmbiguous;
using test::no_bindings;
using values::EngineProfile;

// Follows prefetched pages into a connection. An install job answers through a completion, a drain
// job takes the batch gathered for a statement, and both consult an ambiguity flag on the
// attachment. The hook tests use a bare OwnerShared and inspect its queue, so queued jobs stay
// unrun there, while the parameterised tests call the jobs directly on a materialized attachment.
// FakePrefetchRuntime returns scripted answers and records calls, and the recorded list shows how
// far a job went before it stopped. The remote reader fails when asked, so a test that needs a
// remote page shows an error.
class RefusingReader : public capture::SparseRemoteReader {
 public:
  base::Result<capture::SparsePage> read_pinned_page(branch::BranchAccess&, const branch::BasePiece&,
                                                     std::uint64_t, const values::Digest&) override {
    return base::fail(ErrorKind::InternalFailure, "no remote in this test");
  }
};

// Batches differ in revision alone; the rest of the binding and the single piece, at index 0, are
// the same for each call.
branch::SharedPrefetchBatch batch_of(std::string revision) {
  auto batch = std::make_shared<branch::PrefetchBatch>();
  batch->binding = branch::PrefetchBinding{std::move(revision), 7, 1, 0};
  batch->pieces.emplace(0, base::Bytes(65536, 1));
  return batch;
}

// What an install job handed its completion, and whether it was called at all.
struct CompletionProbe {
  // Two layers are needed: an empty optional means the completion was not called, while a filled
  // one holds the result it got, success or error. It is shared because the completion is moved
  // into a job that may outlive the call.
  std::shared_ptr<std::optional<capture::PrefetchInstallResult>> seen =
      std::make_shared<std::optional<capture::PrefetchInstallResult>>();
  capture::PrefetchInstallCompletion completion() {
    // The lambda holds its own reference to seen, so the use count shows whether the completion
    // still exists somewhere.
    return [seen = seen](capture::PrefetchInstallResult result) { seen->emplace(std::move(result)); };
  }
};

// A materialized attachment of either profile whose capture has a scripted runtime.
class PrefetchJobsTest : public ::testing::TestWithParam<EngineProfile> {
 protected:
  PrefetchJobsTest() : fixture_(GetParam()), attachment_(fixture_.attachment()) {}
  // Runs before the members are destroyed, so the attachment is closed while the fixture that made
  // it still exists. The result is dropped because a destructor has no way to return it.
  ~PrefetchJobsTest() override { (void)attachment_close(attachment_); }

  void SetUp() override {
    // Has to come first: a pending attachment has no capture yet, and the prefetch binding is
    // installed on the capture.
    ASSERT_THAT(materialize_attachment(attachment_), IsOk());
    // Stands in for the real installation and puts the scripted runtime into the binding. The
    // pointer is shared with the fixture, so a test can change the runtime's answers after SetUp.
    SparseInstallPrefetch install = [runtime = runtime_](SparseInstallRequest request) -> base::Result<SparseState> {
      SparseState state;
      state.reader = request.reader;
      state.runtime = runtime;
      state.deferral = capture::PrefetchDeferral::idle;
      return state;
    };
    ASSERT_THAT(attachment_install_sparse_prefetch(attachment_.capture, std::make_shared<RefusingReader>(),
                                                   PrefetchOptions{}, fixture_.owner(), false, install),
                IsOk());
  }

  // The two profiles keep the binding in different places, a field for WAL and an accessor for
  // rollback. A reference is returned so that tests can edit the pending pages in place.
  std::optional<capture::SparseBinding>& sparse() {
    if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment_.capture)) return wal->context().capture().sparse;
    return std::get<capture::RegisteredRollbackVfs>(attachment_.capture).context().capture().sparse_binding();
  }

  // Must stay ahead of attachment_, which the constructor obtains from it; members are initialised
  // in declaration order.
  AttachmentFixture fixture_;
  CapturedAttachment attachment_;
  std::shared_ptr<FakePrefetchRuntime> runtime_ = std::make_shared<FakePrefetchRuntime>();
};

TEST(PrefetchInstallHookTest, AClosedOwnerRefusesAtOnceAndNeverCallsTheCompletion) {
  auto owner = std::make_shared<OwnerShared>();
  owner->open = false;
  PrefetchMaintenancePoster poster(std::make_shared<PrefetchOwnerHost>(owner));
  CompletionProbe probe;
  EXPECT_THAT(prefetch_install_hook(poster, batch_of("r"), probe.completion()),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  EXPECT_FALSE(probe.seen->has_value());
  EXPECT_EQ(probe.seen.use_count(), 1);  // the refused job went with its completion
  // Refusal happens before queueing, so no job is left behind that could call the completion
  // later.
  EXPECT_TRUE(owner->maintenance_queue.empty());
}

TEST(PrefetchInstallHookTest, TheOwnerThreadIsRefusedAndNothingIsQueued) {
  auto owner = std::make_shared<OwnerShared>();
  // Makes the calling thread pose as the owner thread, so the refusal can be tested without
  // starting one.
  owner->owner_thread_id = current_thread_identity();
  PrefetchMaintenancePoster poster(std::make_shared<PrefetchOwnerHost>(owner));
  CompletionProbe probe;
  EXPECT_THAT(prefetch_install_hook(poster, batch_of("r"), probe.completion()),
              FailsWith(ErrorKind::ContractViolation, "recursive local-owner entry is refused"));
  EXPECT_TRUE(owner->maintenance_queue.empty());
  EXPECT_FALSE(probe.seen->has_value());

  // The drain hook is the owner thread's own: elsewhere it is refused.
  auto other = std::make_shared<OwnerShared>();
  PrefetchMaintenanceSubmitter submitter(std::make_shared<PrefetchOwnerHost>(other));
  EXPECT_THAT(prefetch_drain_hook(submitter), FailsWith(ErrorKind::ContractViolation,
                                                        "internal maintenance submission requires the local owner"));
  // The submitter is the same as before; changing the owner's thread identity alone turns the
  // refusal into success.
  other->owner_thread_id = current_thread_identity();
  EXPECT_THAT(prefetch_drain_hook(submitter), IsOk());
  EXPECT_EQ(other->maintenance_queue.size(), 1u);
  // From another thread the install hook queues one job.
  EXPECT_THAT(prefetch_install_hook(PrefetchMaintenancePoster(std::make_shared<PrefetchOwnerHost>(
                                        std::make_shared<OwnerShared>())),
                                    batch_of("r"), probe.completion()),
              IsOk());
}

TEST(PrefetchDrainJobTest, AConnectionWithoutACaptureDoesNothing) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  CapturedAttachment pending = fixture.attachment();
  // The job returns nothing, so the checks that follow look at what it left untouched: the flag
  // stays clear and the attachment is not materialized as a side effect.
  run_prefetch_drain_job(pending);
  EXPECT_FALSE(pending.prefetch_install_ambiguous);
  EXPECT_EQ(pending.state(), MaterializationState::pending);
}

TEST_P(PrefetchJobsTest, WithoutACacheViewAnInstallationIsEmpty) {
  CompletionProbe probe;
  run_prefetch_install_job(attachment_, batch_of("r"), probe.completion());
  ASSERT_TRUE(probe.seen->has_value());
  ASSERT_THAT(**probe.seen, IsOk());
  // An empty answer inside a successful result: nothing was installed, but nothing failed either,
  // so the ambiguity flag stays clear.
  EXPECT_FALSE((**probe.seen)->has_value());
  EXPECT_FALSE(attachment_.prefetch_install_ambiguous);
  EXPECT_EQ(runtime_->calls, (std::vector<std::string>{"cache_view"}));
}

TEST_P(PrefetchJobsTest, OneFailedInstallationMakesEveryLaterOneAmbiguous) {
  runtime_->view = base::fail(ErrorKind::InternalFailure, "native prefetch coordination lock is poisoned");
  CompletionProbe first;
  run_prefetch_install_job(attachment_, batch_of("r"), first.completion());
  ASSERT_TRUE(first.seen->has_value());
  // The first caller receives the original error; the general ambiguity message is for those who
  // come after it.
  EXPECT_THAT(**first.seen, FailsWith(ErrorKind::InternalFailure, "native prefetch coordination lock is poisoned"));
  EXPECT_TRUE(attachment_.prefetch_install_ambiguous);

  // Later installations answer the ambiguity without asking the runtime.
  runtime_->view = std::optional<branch::PrefetchBinding>();
  // Cleared after the view is repaired, so the empty list checked below proves that the job did
  // not even ask the now healthy runtime.
  runtime_->calls.clear();
  CompletionProbe later;
  run_prefetch_install_job(attachment_, batch_of("r"), later.completion());
  ASSERT_TRUE(later.seen->has_value());
  EXPECT_THAT(**later.seen, FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
  EXPECT_TRUE(runtime_->calls.empty());

  // A drain discards the buffered pages and retires the statement state.
  sparse()->pending_pages = {0};
  runtime_->demand_batch = std::optional<branch::SharedPrefetchBatch>(batch_of("r"));
  run_prefetch_drain_job(attachment_);
  // The batch is taken out of the runtime and dropped; no cache_view or apply call follows, so
  // nothing from it is installed.
  EXPECT_EQ(runtime_->calls, (std::vector<std::string>{"take_demand_batch"}));
  EXPECT_TRUE(sparse()->pending_pages.empty());

  // Statements and managed transactions refuse before doing anything.
  EXPECT_THAT(attachment_execute_captured(attachment_, "SELECT 1", no_bindings()),
              FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
  EXPECT_THAT(attachment_managed_transaction(attachment_, {}, 0, sqlite::TransactionMode::Deferred),
              FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
}

// The failure comes while taking the batch, before any installation begins, so the state of the
// cache is not in doubt. The pending pages are still cleared and statements keep working.
TEST_P(PrefetchJobsTest, ADrainWhoseBatchFailsVerificationLeavesTheFlagClear) {
  sparse()->pending_pages = {0};
  runtime_->demand_batch = base::fail(ErrorKind::Integrity, "prefetch install piece failed its immutable identity");
  run_prefetch_drain_job(attachment_);
  EXPECT_FALSE(attachment_.prefetch_install_ambiguous);
  EXPECT_TRUE(sparse()->pending_pages.empty());
  EXPECT_EQ(runtime_->calls, (std::vector<std::string>{"take_demand_batch"}));
  EXPECT_THAT(attachment_execute_captured(attachment_, "SELECT 1", no_bindings()), IsOk());
}

TEST_P(PrefetchJobsTest, ADrainReportsTheOutcomeWithTheResumeAFlushPutOff) {
  // A statement read a page prefetch served; its flush keeps background paused.
  ASSERT_THAT(attachment_prefetch_wake(attachment_.capture), IsOk());
  sparse()->pending_pages = {0};
  ASSERT_THAT(attachment_prefetch_flush(attachment_.capture), IsOk());
  // The flush records that a resume is owed instead of giving it, and the drain below has to pay
  // it.
  EXPECT_EQ(sparse()->deferral, capture::PrefetchDeferral::advance_deferred);

  // The batch belongs to a revision that is not the branch's base: the branch
  // answers stale, and the runtime is told so with the put-off resume.
  runtime_->view = std::optional<branch::PrefetchBinding>(batch_of("another revision")->binding);
  runtime_->demand_batch = std::optional<branch::SharedPrefetchBatch>(batch_of("another revision"));
  runtime_->calls.clear();
  run_prefetch_drain_job(attachment_);
  EXPECT_FALSE(attachment_.prefetch_install_ambiguous);
  // The recorded "resume" shows that the owed resume travels with the reported outcome.
  EXPECT_EQ(runtime_->calls, (std::vector<std::string>{"take_demand_batch", "cache_view",
                                                       "apply_demand_installation resume"}));
  ASSERT_EQ(runtime_->demand_outcomes.size(), 1u);
  ASSERT_TRUE(runtime_->demand_outcomes[0].has_value());
  // Stale is a successful outcome and not an error, which is why the flag stays clear above.
  EXPECT_TRUE(std::holds_alternative<branch::PrefetchStale>(*runtime_->demand_outcomes[0]));
  EXPECT_TRUE(sparse()->pending_pages.empty());
  // Back to idle, so the resume is not given a second time by the next drain.
  EXPECT_EQ(sparse()->deferral, capture::PrefetchDeferral::idle);

  // Nothing buffered and nothing put off: the drain stops.
  runtime_->calls.clear();
  run_prefetch_drain_job(attachment_);
  EXPECT_EQ(runtime_->calls, (std::vector<std::string>{"take_demand_batch"}));
}

TEST_P(PrefetchJobsTest, AFailedDemandInstallationSetsTheFlagAndStopsBackgroundPrefetch) {
  runtime_->view = base::fail(ErrorKind::InternalFailure, "native prefetch coordination lock is poisoned");
  runtime_->demand_batch = std::optional<branch::SharedPrefetchBatch>(batch_of("r"));
  run_prefetch_drain_job(attachment_);
  EXPECT_TRUE(attachment_.prefetch_install_ambiguous);
  // Here the batch had already been taken when the view failed, so the job calls fail_installation
  // in place of apply_demand_installation. Compare the verification failure above, which stops
  // after the first call and leaves the flag clear.
  EXPECT_EQ(runtime_->calls, (std::vector<std::string>{"take_demand_batch", "cache_view", "fail_installation"}));
  EXPECT_THAT(attachment_execute_captured(attachment_, "SELECT 1", no_bindings()),
              FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
}

TEST_P(PrefetchJobsTest, AnInstallationThatFailedInsideAReadMakesTheConnectionAmbiguous) {
  // The capture installed a full demand buffer itself, inside a read, and failed.
  sparse()->installation_ambiguous = true;
  EXPECT_THAT(attachment_execute_captured(attachment_, "SELECT 1", no_bindings()),
              FailsWith(ErrorKind::StorageUnavailable, kAmbiguous));
  // The statement call carried the mark from the capture's binding over to the attachment, where
  // the jobs and later statements look for it.
  EXPECT_TRUE(attachment_.prefetch_install_ambiguous);
  // A drain then discards what is buffered instead of installing it.
  runtime_->calls.clear();
  runtime_->demand_batch = std::optional<branch::SharedPrefetchBatch>(batch_of("r"));
  run_prefetch_drain_job(attachment_);
  EXPECT_EQ(runtime_->calls, (std::vector<std::string>{"take_demand_batch"}));
}

// Runs each TEST_P above once per profile, since the capture and its binding differ between the
// two.
INSTANTIATE_TEST_SUITE_P(Profiles, PrefetchJobsTest,
                         ::testing::Values(EngineProfile::WalExclusiveV1, EngineProfile::RollbackV1),
                         test::profile_name);

}  // namespace
}  // namespace quorvel::owner
