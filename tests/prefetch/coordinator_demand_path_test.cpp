// The coordinator-backed demand path of a sparse capture over a real published
// remote: pages served by the coordinator are buffered and queue one drain job, a
// buffered page is served without a second read, pages the pinned generation does
// not cover fall back to the plain path, and the drain job takes the buffer out as
// one verified batch and reports the installation back.
#include "prefetch/coordinator_demand_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "prefetch/coordinator_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_must;
using quorvel::testing::IsOk;
using testing::make_settings;
using testing::PublishedRemote;
using testing::ScriptedInstaller;
using testing::SettingsOptions;
using testing::status_counter;
using testing::Watchdog;

// Each test drives a demand path directly and plays the drain job itself: the submission callback
// only counts, so nothing leaves the buffer until the test calls take_install_batch or discards
// the pages.
class CoordinatorDemandPathTest : public ::testing::Test {
 protected:
  // A demand path of `capacity` pages over a coordinator bound to the remote's
  // revision; `submitted` counts the drain jobs it queues.
  std::shared_ptr<CoordinatorDemandPath> make_path(std::uint64_t capacity = 8,
                                                   bool with_installer = true,
                                                   SettingsOptions options = {}) {
    exchange::RemoteReader reader = remote_.reader();
    std::shared_ptr<PrefetchInstaller> installer;
    // Without an installer the coordinator gets a null pointer, which lets a test reach the error
    // for a bound demand that has no cache generation.
    if (with_installer) installer = std::make_shared<ScriptedInstaller>();
    // Every call replaces coordinator_, so after a second make_path the member refers to the newer
    // path's coordinator only.
    coordinator_ = fixture_must(
        PrefetchCoordinator::install(reader, make_settings(std::move(options)), kToken, installer));
    auto path = fixture_must(CoordinatorDemandPath::create(
        coordinator_, remote_.reader(), capacity, [this]() -> base::Result<> {
          // The count goes up before the refusal check, so submitted_ counts attempts: one refused
          // and one accepted submission give 2.
          ++submitted_;
          if (refuse_submission_)
            return base::fail(ErrorKind::StorageUnavailable, "local owner is closed");
          return {};
        }));
    // The handle stays in a named local because `snapshot` is a reference obtained through it and
    // is used in the bind below.
    const PinnedGeneration generation = remote_.generation();
    const exchange::RetainedRevisionSnapshot& snapshot = *generation;
    // EXPECT is needed here, since the ASSERT macros return without a value and cannot be used in
    // a function that returns the path.
    EXPECT_THAT(path->bind_pinned_generation(snapshot, {}, 64 * kPrefetchPageSize), IsOk());
    return path;
  }

  // Asks for a page with the digest that belongs to its index. The result has three outcomes: an
  // error, an empty optional when the page is left to the plain path, or the bytes. Tests
  // therefore check both layers before dereferencing twice.
  base::Result<std::optional<base::Bytes>> demand(CoordinatorDemandPath& path,
                                                  std::uint64_t index) {
    return path.demand_page(index, remote_.digest(index));
  }

  static constexpr std::uint64_t kToken = 9;
  PublishedRemote remote_;
  Watchdog watchdog_;
  std::shared_ptr<PrefetchCoordinator> coordinator_;
  int submitted_ = 0;
  bool refuse_submission_ = false;
};

TEST_F(CoordinatorDemandPathTest, ABufferOfNoPageIsRefused) {
  exchange::RemoteReader reader = remote_.reader();
  auto coordinator =
      fixture_must(PrefetchCoordinator::install(reader, make_settings({}), kToken, nullptr));
  // The capacity of 0 is refused by create itself, before any generation is bound or page
  // demanded.
  EXPECT_THAT(CoordinatorDemandPath::create(coordinator, remote_.reader(), 0, nullptr),
              FailsWith(ErrorKind::ContractViolation,
                        "prefetch demand buffer must hold at least one page"));
}

TEST_F(CoordinatorDemandPathTest, TwoPagesStoredInARowQueueOneDrainJob) {
  auto path = make_path();
  // Page 1 is stored and queues the job; page 4 finds that job still scheduled and only joins the
  // buffer, so submitted_ stays at 1 with two pages held.
  for (std::uint64_t index : {1u, 4u}) {
    auto page = demand(*path, index);
    ASSERT_THAT(page, IsOk());
    ASSERT_TRUE(page->has_value());
    EXPECT_EQ(**page, remote_.page(index));
  }
  EXPECT_EQ(submitted_, 1);
  EXPECT_TRUE(path->install_job_scheduled());
  EXPECT_EQ(path->buffer().page_count(), 2u);

  // The drain job takes both pages as one batch of the bound generation.
  auto batch = fixture_must(path->take_install_batch());
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)->page_count(), 2u);
  // The batch key carries the base revision and the installer token, tying the pages to the
  // generation they were read for.
  EXPECT_EQ((*batch)->key().base_identity, remote_.revision().digest);
  EXPECT_EQ((*batch)->key().installer_token, kToken);
  // Taking the batch also clears the scheduled flag. If it stayed set, the page stored next would
  // queue no job and would wait in the buffer.
  EXPECT_FALSE(path->install_job_scheduled());
  EXPECT_EQ(path->buffer().page_count(), 0u);

  // The next stored page queues the next job.
  ASSERT_THAT(demand(*path, 2), IsOk());
  EXPECT_EQ(submitted_, 2);
}

TEST_F(CoordinatorDemandPathTest, AFailedQueuingIsRetriedByTheNextStoredPage) {
  auto path = make_path();
  refuse_submission_ = true;
  // The demand succeeds although the drain job was refused: queuing trouble must not fail the
  // read, and the flag stays clear so that a later page tries again.
  ASSERT_THAT(demand(*path, 0), IsOk());
  EXPECT_FALSE(path->install_job_scheduled());
  refuse_submission_ = false;
  ASSERT_THAT(demand(*path, 1), IsOk());
  EXPECT_TRUE(path->install_job_scheduled());
  EXPECT_EQ(submitted_, 2);
}

TEST_F(CoordinatorDemandPathTest, ABufferedPageIsServedWithoutASecondRead) {
  auto path = make_path();
  ASSERT_THAT(demand(*path, 3), IsOk());
  // Taken after the first demand, so the comparison below measures the second demand alone.
  const std::uint64_t reads = remote_.faults().piece_gets();
  auto again = demand(*path, 3);
  ASSERT_THAT(again, IsOk());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(**again, remote_.page(3));
  EXPECT_EQ(remote_.faults().piece_gets(), reads);
  // The repeat is answered from the buffer before admission, so the counter still shows only the
  // first demand.
  EXPECT_EQ(status_counter(*coordinator_, PrefetchCounter::DemandAdmitted), 1u);
}

// With a capacity of 2, one buffered page leaves the installation not due and the second makes it
// due.
TEST_F(CoordinatorDemandPathTest, ThePageThatFillsTheBufferMakesItsInstallationDue) {
  auto path = make_path(/*capacity=*/2);
  EXPECT_FALSE(path->install_due());
  ASSERT_THAT(demand(*path, 0), IsOk());
  EXPECT_FALSE(path->install_due());
  ASSERT_THAT(demand(*path, 1), IsOk());
  EXPECT_TRUE(path->install_due());
  // Taken out for installation: room again.
  QV_ASSERT_OK_AND_ASSIGN(std::optional<InstallBatchRef> batch, path->take_install_batch());
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)->pages().size(), 2u);
  EXPECT_FALSE(path->install_due());
}

TEST_F(CoordinatorDemandPathTest, AFullBufferStillServesThePage) {
  auto path = make_path(/*capacity=*/1);
  ASSERT_THAT(demand(*path, 0), IsOk());
  // Page 0 already occupies the single slot, so page 1 is read and returned without being kept,
  // and as nothing was stored no further job is queued.
  auto page = demand(*path, 1);
  ASSERT_THAT(page, IsOk());
  ASSERT_TRUE(page->has_value());
  EXPECT_EQ(**page, remote_.page(1));
  EXPECT_EQ(path->buffer().page_count(), 1u);
  EXPECT_EQ(submitted_, 1);
}

TEST_F(CoordinatorDemandPathTest, APageTheGenerationDoesNotCoverIsLeftToThePlainPath) {
  auto path = make_path();
  // Index and digest must agree with the bound generation: index 0 with the digest of page 1 is
  // not covered, and the answer is an empty optional, not an error.
  EXPECT_EQ(fixture_must(path->demand_page(0, remote_.digest(1))), std::nullopt);
  EXPECT_EQ(fixture_must(path->demand_page(6, remote_.digest(0))), std::nullopt);
  // Both mismatches are decided without fetching a piece from the remote.
  EXPECT_EQ(remote_.faults().piece_gets(), 0u);
  // After an invalidation nothing is covered any more.
  ASSERT_THAT(path->invalidate_pinned_generation(), IsOk());
  EXPECT_EQ(fixture_must(demand(*path, 0)), std::nullopt);
}

TEST_F(CoordinatorDemandPathTest, WithoutACacheViewTheBoundDemandFails) {
  auto path = make_path(8, /*with_installer=*/false);
  // A missing cache view is an error, unlike an uncovered page, which quietly falls back to the
  // plain path.
  EXPECT_THAT(demand(*path, 0), FailsWith(ErrorKind::InternalFailure,
                                          "bound prefetch demand has no cache generation"));
  auto closed = make_path();
  // This closes the coordinator behind `closed`, because the second make_path replaced the member.
  ASSERT_THAT(coordinator_->close(), IsOk());
  EXPECT_THAT(demand(*closed, 0), FailsWith(ErrorKind::InternalFailure,
                                            "bound prefetch demand has no cache generation"));
}

TEST_F(CoordinatorDemandPathTest, ANewGenerationDiscardsTheBufferedPages) {
  auto path = make_path();
  ASSERT_THAT(demand(*path, 0), IsOk());
  const PinnedGeneration generation = remote_.generation();
  const exchange::RetainedRevisionSnapshot& snapshot = *generation;
  // Binding again drops page 0 although the test published nothing new. Only page 1, demanded
  // afterwards, is counted below.
  ASSERT_THAT(path->bind_pinned_generation(snapshot, {}, 64 * kPrefetchPageSize), IsOk());
  ASSERT_THAT(demand(*path, 1), IsOk());
  EXPECT_EQ(path->buffer().page_count(), 1u);
  path->discard_buffered_pages();
  EXPECT_EQ(path->buffer().page_count(), 0u);
  // A drain job that runs after a discard finds no batch and still succeeds, so a job already
  // queued needs no cancelling.
  EXPECT_EQ(fixture_must(path->take_install_batch()), std::nullopt);
}

TEST_F(CoordinatorDemandPathTest, InstallationReportsReachTheCoordinator) {
  auto path = make_path(8, true, {.background = std::make_shared<testing::PolicyScript>()});
  // The pause makes the effect of the resume flag visible: the accepted report below must bring
  // the state to Idle.
  ASSERT_THAT(coordinator_->pause(), IsOk());
  ASSERT_THAT(demand(*path, 0), IsOk());
  auto batch = fixture_must(path->take_install_batch());
  ASSERT_TRUE(batch.has_value());

  // A report without the branch's residency is refused by the runtime.
  EXPECT_THAT(
      path->apply_demand_installation(InstallReport{(*batch)->key(), kInstallApplied, 1, 0, {}},
                                      true),
      FailsWith(ErrorKind::InternalFailure, "applied demand installation omitted local residency"));
  // The refused report did not use up the batch: the same key is accepted once the residency is
  // supplied.
  ASSERT_THAT(path->apply_demand_installation(InstallReport{(*batch)->key(), kInstallApplied, 1, 0,
                                                            Residency{remote_.digest(0)}},
                                              /*resume=*/true),
              IsOk());
  EXPECT_EQ(fixture_must(coordinator_->status()).state, BackgroundPrefetchState::Idle);

  // A failed installation drops the buffer and stops background prefetch.
  ASSERT_THAT(demand(*path, 1), IsOk());
  // The call itself succeeds, since it records a failure; the outcome shows in the emptied buffer,
  // the Failed state and the counter.
  ASSERT_THAT(path->fail_installation(), IsOk());
  EXPECT_EQ(path->buffer().page_count(), 0u);
  EXPECT_EQ(fixture_must(coordinator_->status()).state, BackgroundPrefetchState::Failed);
  EXPECT_EQ(status_counter(*coordinator_, PrefetchCounter::InstallationFailures), 1u);
}

TEST_F(CoordinatorDemandPathTest, StatementEndOffersTheWrittenResidency) {
  auto path = make_path();
  // A statement that wrote no residency passes nullopt, which is accepted while the coordinator is
  // open. The same call fails after close, so the last check depends on the runtime's state and
  // not on the argument.
  ASSERT_THAT(path->statement_end(std::nullopt), IsOk());
  ASSERT_THAT(
      path->statement_end(branch::ResidentPieces{remote_.revision().digest, {remote_.digest(2)}}),
      IsOk());
  ASSERT_THAT(coordinator_->close(), IsOk());
  EXPECT_THAT(path->statement_end(std::nullopt),
              FailsWith(ErrorKind::ContractViolation, "native prefetch runtime is closed"));
}

}  // namespace
}  // namespace quorvel::prefetch
