// The prefetch coordinator over a real published remote: demand reads served by its
// workers (also to several readers of one page at once), readers waiting for room,
// sticky failures, close while readers wait, background batches handed to an
// installer, bucket outages and damage, and the life of the worker pool.
#include "prefetch/prefetch_coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "prefetch/coordinator_test_support.h"
#include "prefetch/prefetch_executor.h"
#include "support/result_matchers.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::fixture_must;
using quorvel::testing::IsOk;
using testing::CountingSpawner;
using testing::make_settings;
using testing::PublishedRemote;
using testing::ScriptedInstaller;
using testing::SettingsOptions;
using testing::status_counter;
using testing::wait_until;
using testing::Watchdog;

constexpr const char* kRuntimeClosed = "native prefetch runtime is closed";

class PrefetchCoordinatorTest : public ::testing::Test {
 protected:
  // A coordinator over the remote, bound to its revision with nothing resident.
  std::shared_ptr<PrefetchCoordinator> install(
      SettingsOptions options = {}, std::shared_ptr<PrefetchInstaller> installer = nullptr,
      PrefetchWorkerEnvironment environment = {}) {
    exchange::RemoteReader reader = remote_.reader();
    auto coordinator =
        fixture_must(PrefetchCoordinator::install(reader, make_settings(std::move(options)), kToken,
                                                  std::move(installer), std::move(environment)));
    EXPECT_THAT(coordinator->bind_generation(remote_.generation(), {}, 64 * kPrefetchPageSize),
                IsOk());
    return coordinator;
  }

  base::Result<base::Bytes> demand(PrefetchCoordinator& coordinator, std::uint64_t index) {
    exchange::RemoteReader reader = remote_.reader();
    return coordinator.read_demand(index, remote_.digest(index), reader);
  }

  static constexpr std::uint64_t kToken = 41;
  PublishedRemote remote_;
  Watchdog watchdog_;
};

TEST_F(PrefetchCoordinatorTest, DemandReadsServeThePinnedPages) {
  auto coordinator = install();
  for (std::uint64_t index : {0u, 3u, 5u}) {
    auto page = demand(*coordinator, index);
    ASSERT_THAT(page, IsOk());
    EXPECT_EQ(*page, remote_.page(index));
  }
  EXPECT_EQ(status_counter(*coordinator, PrefetchCounter::DemandAdmitted), 3u);
  // A page outside the pinned revision is refused by the read preparation.
  exchange::RemoteReader reader = remote_.reader();
  EXPECT_THAT(
      coordinator->read_demand(0, remote_.digest(1), reader),
      FailsWith(ErrorKind::ContractViolation, "piece digest disagrees with the pinned revision"));
  EXPECT_THAT(coordinator->close(), IsOk());
}

// Every reader that joined an in-flight request receives the page; none is left
// waiting for a result another reader took.
TEST_F(PrefetchCoordinatorTest, EveryReaderJoiningOneRequestReceivesThePage) {
  for (int readers : {2, 3}) {
    SCOPED_TRACE(readers);
    auto coordinator = install();
    remote_.faults().close_gate();
    std::vector<std::optional<base::Result<base::Bytes>>> results(readers);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = demand(*coordinator, 2); });
    remote_.faults().await_waiting(1);
    for (int i = 1; i < readers; ++i) {
      threads.emplace_back([&, i] { results[i] = demand(*coordinator, 2); });
      wait_until([&] {
        return status_counter(*coordinator, PrefetchCounter::DemandJoined) == std::uint64_t(i);
      });
    }
    remote_.faults().open_gate();
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : results) {
      ASSERT_TRUE(result.has_value());
      ASSERT_THAT(*result, IsOk());
      EXPECT_EQ(**result, remote_.page(2));
    }
    EXPECT_EQ(status_counter(*coordinator, PrefetchCounter::DemandAdmitted), 1u);
    EXPECT_THAT(coordinator->close(), IsOk());
  }
}

// With one pending page allowed, a second reader is not admitted while the first
// read is in flight: it waits, counted, and is admitted after the completion.
TEST_F(PrefetchCoordinatorTest, ReadersWithoutRoomWaitCountedUntilACompletion) {
  auto coordinator = install({.concurrency = 1, .pending_pages = 1, .memory_pages = 1});
  remote_.faults().close_gate();
  std::optional<base::Result<base::Bytes>> first, second;
  std::thread a([&] { first = demand(*coordinator, 0); });
  remote_.faults().await_waiting(1);
  std::thread b([&] { second = demand(*coordinator, 1); });
  wait_until([&] { return fixture_must(coordinator->waiting_readers()) == 1; });
  remote_.faults().open_gate();
  a.join();
  b.join();
  ASSERT_THAT(*first, IsOk());
  ASSERT_THAT(*second, IsOk());
  EXPECT_EQ(**first, remote_.page(0));
  EXPECT_EQ(**second, remote_.page(1));
  EXPECT_EQ(fixture_must(coordinator->waiting_readers()), 0u);
}

// Close wakes a reader waiting for its read and one waiting for room; both answer
// "native prefetch runtime is closed", and the queued read still runs before the
// workers are joined.
TEST_F(PrefetchCoordinatorTest, CloseWakesEveryWaitingReader) {
  auto coordinator = install({.concurrency = 1, .pending_pages = 1, .memory_pages = 1});
  remote_.faults().close_gate();
  std::optional<base::Result<base::Bytes>> in_flight, without_room;
  std::thread a([&] { in_flight = demand(*coordinator, 0); });
  remote_.faults().await_waiting(1);
  std::thread b([&] { without_room = demand(*coordinator, 1); });
  wait_until([&] { return fixture_must(coordinator->waiting_readers()) == 1; });
  std::optional<base::Result<>> closed;
  std::thread closer([&] { closed = coordinator->close(); });
  a.join();
  b.join();
  EXPECT_THAT(*in_flight, FailsWith(ErrorKind::ContractViolation, kRuntimeClosed));
  EXPECT_THAT(*without_room, FailsWith(ErrorKind::ContractViolation, kRuntimeClosed));
  remote_.faults().open_gate();
  closer.join();
  EXPECT_THAT(*closed, IsOk());
}

TEST_F(PrefetchCoordinatorTest, AfterCloseGuardedHooksRefuseAndLockOnlyHooksAnswer) {
  auto coordinator = install();
  ASSERT_THAT(coordinator->close(), IsOk());
  EXPECT_THAT(coordinator->close(), IsOk());
  EXPECT_THAT(coordinator->pause(), FailsWith(ErrorKind::ContractViolation, kRuntimeClosed));
  EXPECT_THAT(coordinator->resume(), FailsWith(ErrorKind::ContractViolation, kRuntimeClosed));
  EXPECT_THAT(coordinator->begin_statement({}), FailsWith(ErrorKind::ContractViolation, kRuntimeClosed));
  EXPECT_THAT(coordinator->bind_generation(remote_.generation(), {}, 0),
              FailsWith(ErrorKind::ContractViolation, kRuntimeClosed));
  EXPECT_THAT(demand(*coordinator, 0), FailsWith(ErrorKind::ContractViolation, kRuntimeClosed));
  auto status = fixture_must(coordinator->status());
  EXPECT_EQ(status.state, BackgroundPrefetchState::Closed);
  EXPECT_EQ(status.state_code(), 8u);
  EXPECT_EQ(fixture_must(coordinator->cache_view()), std::nullopt);
  EXPECT_THAT(coordinator->fail_installation(), IsOk());
}

// A failure recorded by a worker (here: a panic inside its bucket read) is answered
// by the reader that waited for that read and by every guarded hook after it,
// while status, cache view and page match keep answering; shutdown reports the
// panic.
TEST_F(PrefetchCoordinatorTest, AWorkerFailureBecomesStickyForEveryGuardedHook) {
  auto installer = std::make_shared<ScriptedInstaller>();
  auto coordinator = install({}, installer);
  remote_.faults().throw_next();
  const auto panicked = FailsWith(ErrorKind::InternalFailure, "native prefetch worker panicked");
  EXPECT_THAT(demand(*coordinator, 1), panicked);
  EXPECT_THAT(coordinator->begin_statement({}), panicked);
  EXPECT_THAT(coordinator->bind_generation(remote_.generation(), {}, 0), panicked);
  EXPECT_THAT(coordinator->resume(), panicked);
  EXPECT_THAT(coordinator->pause(), panicked);
  EXPECT_THAT(demand(*coordinator, 2), panicked);
  EXPECT_THAT(coordinator->status(), IsOk());
  auto view = fixture_must(coordinator->cache_view());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->installer_token, kToken);
  EXPECT_TRUE(fixture_must(coordinator->pinned_page_matches(1, remote_.digest(1))));
  // A later failure does not replace the first.
  coordinator->record_failure(base::make_error(ErrorKind::Unavailable, "later"));
  EXPECT_THAT(coordinator->resume(), panicked);
  EXPECT_THAT(coordinator->close(), FailsWith(ErrorKind::InternalFailure,
                                              "native prefetch worker panicked during shutdown"));
  EXPECT_THAT(coordinator->close(), IsOk());
}

TEST_F(PrefetchCoordinatorTest, ARecordedFailureWakesAReaderWaitingForItsRead) {
  auto coordinator = install();
  remote_.faults().close_gate();
  std::optional<base::Result<base::Bytes>> result;
  std::thread reader([&] { result = demand(*coordinator, 4); });
  remote_.faults().await_waiting(1);
  coordinator->record_failure(base::make_error(ErrorKind::Unavailable, "recorded failure"));
  reader.join();
  EXPECT_THAT(*result, FailsWith(ErrorKind::Unavailable, "recorded failure"));
  remote_.faults().open_gate();
  EXPECT_THAT(coordinator->close(), IsOk());
}

// Unavailable answers halve the adaptive limit; every demand read still gets its
// answer, the failed ones the bucket's error, the others their page.
TEST_F(PrefetchCoordinatorTest, BurstsOfUnavailableHalveTheLimitWhileDemandReadsComplete) {
  SettingsOptions options;
  options.policy = fixture_must(transfer::AdaptiveConcurrency::create(1, 4, 8, 4, 8));
  options.concurrency = 8;
  auto coordinator = install(std::move(options));
  EXPECT_EQ(fixture_must(coordinator->status()).scheduler.concurrency_limit, 8u);
  remote_.faults().fail_next_unavailable(2);
  EXPECT_THAT(demand(*coordinator, 0), FailsWith(ErrorKind::Unavailable, "injected bucket outage"));
  EXPECT_THAT(demand(*coordinator, 1), FailsWith(ErrorKind::Unavailable, "injected bucket outage"));
  auto status = fixture_must(coordinator->status());
  EXPECT_EQ(status.scheduler.concurrency_limit, 2u);
  EXPECT_EQ(
      status.scheduler.counters[static_cast<std::size_t>(PrefetchCounter::ConcurrencyDecreases)],
      2u);
  auto page = demand(*coordinator, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(*page, remote_.page(0));
  EXPECT_EQ(coordinator->worker_count(), 8u);  // the pool never shrinks
}

TEST_F(PrefetchCoordinatorTest, ADamagedPieceIsRefusedAndNothingIsServed) {
  auto coordinator = install();
  remote_.faults().damage(remote_.piece_key(3));
  // The piece codec refuses the bytes: a plain piece whose content no longer hashes
  // to its name is reported like a page opened with the wrong key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT(demand(*coordinator, 3),
                FailsWith(ErrorKind::WrongKeyOrCorrupt, "piece plaintext digest is incorrect"));
  }
  EXPECT_EQ(fixture_must(coordinator->status()).scheduler.pages_held, 0u);
}

TEST_F(PrefetchCoordinatorTest, AMissingPieceIsReadAgainAndClassified) {
  auto coordinator = install();
  ASSERT_THAT(remote_.fixture().delete_object(
                  values::bucket_object_key(values::BucketObjectKind::Piece, remote_.digest(2))),
              IsOk());
  EXPECT_THAT(demand(*coordinator, 2),
              FailsWith(ErrorKind::Integrity, "retained revision piece is missing"));
}

// Background pages reach the installer as one verified batch; a refused batch
// leaves background prefetch Failed, an accepted one is applied by its completion,
// and a completion after close changes nothing.
TEST_F(PrefetchCoordinatorTest, BackgroundBatchesGoToTheInstaller) {
  auto script = std::make_shared<testing::PolicyScript>();
  script->background_plan = {0, 1, 2};
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "taken");
    auto installer = std::make_shared<ScriptedInstaller>();
    installer->refuse = refuse;
    auto coordinator = install({.background = script}, installer);
    if (refuse) {
      wait_until([&] {
        return fixture_must(coordinator->status()).state == BackgroundPrefetchState::Failed;
      });
      EXPECT_EQ(status_counter(*coordinator, PrefetchCounter::InstallationFailures), 1u);
      EXPECT_EQ(installer->batch_count(), 0u);
      continue;
    }
    wait_until([&] { return installer->batch_count() == 1; });
    InstallBatchRef batch = installer->batch(0);
    EXPECT_EQ(batch->page_count(), 3u);
    EXPECT_EQ(batch->key().installer_token, kToken);
    EXPECT_EQ(batch->key().base_identity, remote_.revision().digest);
    wait_until(
        [&] { return status_counter(*coordinator, PrefetchCounter::InstallationsStarted) == 1; });
    // A demand read of a page of the pending batch is served from memory.
    ASSERT_THAT(demand(*coordinator, 1), IsOk());
    EXPECT_EQ(status_counter(*coordinator, PrefetchCounter::MemoryHits), 1u);

    script->background_plan = {};
    InstallReport report{batch->key(), kInstallApplied, 3, 0,
                         Residency{remote_.digest(0), remote_.digest(1), remote_.digest(2)}};
    installer->take_completion(0)(std::move(report));
    auto status = fixture_must(coordinator->status());
    EXPECT_EQ(status.scheduler.counters[static_cast<std::size_t>(PrefetchCounter::InstalledPages)],
              3u);

    // A completion arriving after close does nothing.
    script->background_plan = {3, 4};
    ASSERT_THAT(coordinator->resume(), IsOk());
    wait_until([&] { return installer->batch_count() == 2; });
    ASSERT_THAT(coordinator->close(), IsOk());
    installer->take_completion(1)(base::fail(ErrorKind::Unavailable, "late"));
    EXPECT_EQ(fixture_must(coordinator->status()).state, BackgroundPrefetchState::Closed);
    EXPECT_EQ(status_counter(*coordinator, PrefetchCounter::InstallationFailures), 0u);
  }
}

TEST_F(PrefetchCoordinatorTest, ACompletionAfterTheCoordinatorIsGoneDoesNothing) {
  auto script = std::make_shared<testing::PolicyScript>();
  script->background_plan = {0};
  auto installer = std::make_shared<ScriptedInstaller>();
  auto coordinator = install({.background = script}, installer);
  wait_until([&] { return installer->batch_count() == 1; });
  PrefetchInstaller::Completion completion = installer->take_completion(0);
  // A live coordinator would answer this failure by planning the next batch.
  script->background_plan = {1, 2};
  const std::weak_ptr<PrefetchCoordinator> weak = coordinator;
  coordinator.reset();
  // The completion the installer still holds keeps nothing of the coordinator alive.
  EXPECT_TRUE(weak.expired());
  const std::uint64_t gets = remote_.faults().piece_gets();
  completion(base::fail(ErrorKind::Unavailable, "late"));
  // Nothing was scheduled, fetched or handed to the installer.
  EXPECT_EQ(installer->batch_count(), 1u);
  EXPECT_EQ(remote_.faults().piece_gets(), gets);
}

TEST_F(PrefetchCoordinatorTest, TheCacheViewCarriesTheBoundGeneration) {
  auto without_installer = install();
  EXPECT_EQ(fixture_must(without_installer->cache_view()), std::nullopt);

  auto coordinator = install({}, std::make_shared<ScriptedInstaller>());
  auto view = fixture_must(coordinator->cache_view());
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(view->generation);
  EXPECT_EQ(view->generation->revision, remote_.revision().digest);
  auto key = view->batch_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->installer_token, kToken);
  EXPECT_EQ(key->cache_generation, view->cache_generation);

  ASSERT_THAT(coordinator->invalidate(), IsOk());
  view = fixture_must(coordinator->cache_view());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->generation, nullptr);
  EXPECT_EQ(view->batch_key(), std::nullopt);
  EXPECT_FALSE(fixture_must(coordinator->pinned_page_matches(0, remote_.digest(0))));
}

TEST_F(PrefetchCoordinatorTest, StatusReportsTheAllowanceInPlaceOfThePendingCount) {
  auto coordinator = install({.background = std::make_shared<testing::PolicyScript>()});
  auto status = fixture_must(coordinator->status());
  // Six distinct pages bound the 64-page allowance.
  EXPECT_EQ(status.background_allowance_bytes, 6 * kPrefetchPageSize);
  auto values = status.values();
  EXPECT_EQ(values[0], status.scheduler.concurrency_limit);
  EXPECT_EQ(values[5], 6 * kPrefetchPageSize);
  EXPECT_EQ(values[6 + static_cast<std::size_t>(PrefetchCounter::DemandAdmitted)],
            status.scheduler.counters[0]);
  ASSERT_THAT(coordinator->pause(), IsOk());
  EXPECT_EQ(fixture_must(coordinator->status()).state, BackgroundPrefetchState::Paused);
  ASSERT_THAT(coordinator->resume(), IsOk());
  EXPECT_NE(fixture_must(coordinator->status()).state, BackgroundPrefetchState::Paused);
}

// ---------------------------------------------------------------------------
// The worker pool.

TEST_F(PrefetchCoordinatorTest, ShutdownJoinsEveryWorkerAfterTheQueuedReads) {
  CountingSpawner threads;
  auto coordinator = install({.concurrency = 4}, nullptr, {.spawner = threads.spawner()});
  EXPECT_EQ(threads.started->load(), 4u);
  for (std::uint64_t index = 0; index < 6; ++index)
    ASSERT_THAT(demand(*coordinator, index), IsOk());
  ASSERT_THAT(coordinator->close(), IsOk());
  EXPECT_EQ(threads.ended->load(), 4u);
  // Dropping the handle after close joins nothing more.
  coordinator.reset();
  EXPECT_EQ(threads.ended->load(), 4u);
}

TEST_F(PrefetchCoordinatorTest, DroppingTheLastHandleClosesAndJoins) {
  CountingSpawner threads;
  auto coordinator = install({.concurrency = 3}, nullptr, {.spawner = threads.spawner()});
  ASSERT_THAT(demand(*coordinator, 0), IsOk());
  coordinator.reset();
  EXPECT_EQ(threads.ended->load(), threads.started->load());
}

TEST_F(PrefetchCoordinatorTest, InstallFailsWhenNoWorkerStarts) {
  CountingSpawner refusing{.fail_from = 1};
  exchange::RemoteReader reader = remote_.reader();
  EXPECT_THAT(
      PrefetchCoordinator::install(reader, make_settings({}), kToken, nullptr,
                                   {.spawner = refusing.spawner()}),
      FailsWith(ErrorKind::Unavailable,
                "native prefetch worker could not start: Resource temporarily unavailable"));

  // A later failed start leaves the pool smaller.
  CountingSpawner one_only{.fail_from = 2};
  auto coordinator = install({.concurrency = 4}, nullptr, {.spawner = one_only.spawner()});
  EXPECT_EQ(coordinator->worker_count(), 1u);
  for (std::uint64_t index = 0; index < 3; ++index)
    ASSERT_THAT(demand(*coordinator, index), IsOk());
}

TEST_F(PrefetchCoordinatorTest, SettingsOutsideTheSchedulerBoundsAreRefused) {
  PrefetchSettings settings = make_settings({});
  settings.concurrency_maximum = 0;
  exchange::RemoteReader reader = remote_.reader();
  EXPECT_THAT(PrefetchCoordinator::install(reader, std::move(settings), kToken, nullptr),
              FailsWith(ErrorKind::ContractViolation,
                        "prefetch scheduler concurrency is outside safe bounds"));
}

TEST(PrefetchExecutorTest, AnEmptySubmissionStartsNoWorkerAndShutdownRefusesLaterWork) {
  CountingSpawner threads;
  auto state = std::make_shared<PrefetchCoordinatorState>(
      testing::make_runtime({}, std::make_shared<testing::PolicyScript>()));
  auto executor = std::make_shared<PrefetchExecutor>(PrefetchExecutor::Config{
      .bucket = nullptr,
      .key = std::nullopt,
      .coordinator = state,
      .clock = nullptr,
      .spawner = threads.spawner(),
      .installer = nullptr,
      .installer_token = 0,
  });
  EXPECT_THAT(executor->submit({}, 4), IsOk());
  EXPECT_EQ(threads.started->load(), 0u);
  EXPECT_THAT(executor->ensure_workers(0), IsOk());
  EXPECT_EQ(threads.started->load(), 1u);
  EXPECT_THAT(executor->shutdown(), IsOk());
  EXPECT_THAT(executor->shutdown(), IsOk());
  EXPECT_EQ(threads.ended->load(), 1u);
  EXPECT_THAT(executor->ensure_workers(1),
              FailsWith(ErrorKind::ContractViolation, "native prefetch executor is closed"));
}

}  // namespace
}  // namespace quorvel::prefetch
