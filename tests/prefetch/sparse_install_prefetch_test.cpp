// sparse_install_prefetch over a real published remote: the SparseRemote it builds
// is bound to the branch's pinned base and serves missing pages through the
// coordinator; a session starting paused pauses it; an unreachable base leaves it
// unbound with reads on the plain path; a base that disagrees with the remote
// fails and leaves no worker running.
#include "prefetch/sparse_install_prefetch.h"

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
using testing::CountingSpawner;
using testing::make_settings;
using testing::PublishedRemote;
using testing::ScriptedInstaller;
using testing::SettingsOptions;
using testing::Watchdog;

// Runs sparse_install_prefetch end to end over one PublishedRemote. A test takes a context(),
// alters it if needed, passes it to install(), and then fetches pages through the returned
// SparseRemote with read(). Because install() hands back the raw Result, a test can match a
// refusal as easily as a success. The drain callback captures the fixture and counts into
// drain_jobs_, so an installation must not outlive the test body.
class SparseInstallPrefetchTest : public ::testing::Test {
 protected:
  // The read context of a branch pinned to the remote's revision holding no piece.
  branch::SparseReadContext context() const {
    // These initializers are positional, so their order must follow SparseReadContext. The empty
    // braces are the set of held pieces: with nothing resident, every page has to come from the
    // remote.
    return branch::SparseReadContext{
        remote_.revision().piece_digests, remote_.revision().digest, {}, 64 * kPrefetchPageSize};
  }

  base::Result<SparsePrefetchInstallation> install(exchange::RemoteReader reader,
                                                   const branch::SparseReadContext& read_context,
                                                   bool start_paused = false,
                                                   SettingsOptions options = {},
                                                   PrefetchWorkerEnvironment environment = {}) {
    return sparse_install_prefetch(
        std::move(reader), make_settings(std::move(options)), kToken,
        std::make_shared<ScriptedInstaller>(),
        [this]() -> base::Result<> {
          // The job only counts and installs nothing, so demanded pages stay in the buffer where a
          // test can count them.
          ++drain_jobs_;
          return {};
        },
        read_context, start_paused, std::move(environment));
  }

  // The expected digests come from remote_ and not from the context given to install(), so
  // altering a context affects the bind but not what a read asks for.
  base::Result<SparsePage> read(SparseRemote& remote, std::uint64_t index) {
    const auto& digests = remote_.revision().piece_digests;
    return sparse_read_pinned_page(remote, remote_.revision().digest, digests, digests.size(), index,
                                   remote_.digest(index));
  }

  static constexpr std::uint64_t kToken = 5;
  PublishedRemote remote_;
  Watchdog watchdog_;
  int drain_jobs_ = 0;
};

TEST_F(SparseInstallPrefetchTest, MissingPagesAreServedThroughTheCoordinator) {
  auto installed = fixture_must(install(remote_.reader(), context()));
  ASSERT_TRUE(installed.remote->bound());
  EXPECT_EQ(installed.remote->demand_path(), installed.demand_path);
  for (std::uint64_t index : {2u, 5u}) {
    auto page = read(*installed.remote, index);
    ASSERT_THAT(page, IsOk());
    EXPECT_TRUE(page->served_by_prefetch);
    EXPECT_EQ(page->bytes, remote_.page(index));
  }
  // Pages 2 and 5 are both still buffered, yet one drain job was requested for the two of them,
  // not one per page.
  EXPECT_EQ(installed.demand_path->buffer().page_count(), 2u);
  EXPECT_EQ(drain_jobs_, 1);
  auto view = fixture_must(installed.coordinator->cache_view());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->installer_token, kToken);
}

TEST_F(SparseInstallPrefetchTest, ASessionStartingPausedPausesBackgroundPrefetch) {
  for (bool start_paused : {false, true}) {
    SCOPED_TRACE(start_paused);
    // Each pass makes its own installation, so the paused state of one cannot leak into the other.
    auto installed =
        fixture_must(install(remote_.reader(), context(), start_paused,
                             {.background = std::make_shared<testing::PolicyScript>()}));
    EXPECT_EQ(fixture_must(installed.coordinator->status()).state,
              start_paused ? BackgroundPrefetchState::Paused : BackgroundPrefetchState::Idle);
  }
}

TEST_F(SparseInstallPrefetchTest, AnUnreachableBaseLeavesTheRemoteUnboundOnThePlainPath) {
  auto failing = std::make_shared<exchange::testing::FailingBucket>(remote_.fixture().bucket());
  // The failure is keyed by the revision object's get and stays in force until cleared, so it hits
  // the bind during install and the first read alike.
  failing->failures.emplace("get:" + remote_.fixture().revision_key(0).str(),
                            base::make_error(ErrorKind::Unavailable, "bucket is unreachable"));
  auto installed = fixture_must(install(
      std::move(exchange::testing::counted_reader(remote_.fixture(), failing).reader), context()));
  EXPECT_FALSE(installed.remote->bound());
  EXPECT_EQ(fixture_must(installed.coordinator->status()).state, BackgroundPrefetchState::Failed);
  EXPECT_THAT(read(*installed.remote, 1),
              FailsWith(ErrorKind::Unavailable, "bucket is unreachable"));

  // Clearing the failure does not bind the remote again: the next read succeeds, but on the plain
  // path.
  failing->failures.clear();
  auto page = read(*installed.remote, 1);
  ASSERT_THAT(page, IsOk());
  EXPECT_FALSE(page->served_by_prefetch);
  EXPECT_EQ(page->bytes, remote_.page(1));
}

TEST_F(SparseInstallPrefetchTest, ABaseThatDisagreesWithTheRemoteFailsAndStopsTheWorkers) {
  branch::SparseReadContext swapped = context();
  // A swap keeps the revision, the page count and the set of digests, so only a comparison by
  // position can notice it.
  std::swap(swapped.base_digests[0], swapped.base_digests[1]);
  CountingSpawner threads;
  EXPECT_THAT(
      install(remote_.reader(), swapped, false, {.concurrency = 3}, {.spawner = threads.spawner()}),
      FailsWith(ErrorKind::Integrity,
                "local base manifest disagrees with its authenticated remote revision"));
  // Both counters are read without waiting, so the three workers must have ended by the time the
  // failed install returns.
  EXPECT_EQ(threads.started->load(), 3u);
  EXPECT_EQ(threads.ended->load(), 3u);
}

TEST_F(SparseInstallPrefetchTest, ABranchWithoutABaseStaysUnbound) {
  branch::SparseReadContext no_base = context();
  no_base.base_revision.reset();
  auto installed = fixture_must(install(remote_.reader(), no_base));
  EXPECT_FALSE(installed.remote->bound());
}

TEST_F(SparseInstallPrefetchTest, SettingsErrorsAreAnswered) {
  PrefetchSettings settings = make_settings({});
  settings.pending_page_maximum = 0;
  // The call bypasses install(), which builds its own settings. The null installer and drain job
  // do not matter, since the settings error is the one answered.
  EXPECT_THAT(sparse_install_prefetch(remote_.reader(), std::move(settings), kToken, nullptr,
                                      nullptr, context(), false),
              FailsWith(ErrorKind::ContractViolation,
                        "prefetch scheduler pending-page maximum is outside safe bounds"));
}

TEST(DemandBufferCapacityTest, IsTheSmallerOfThePendingMaximumAndTheWholeBudgetPages) {
  struct Case {
    std::uint64_t pending, budget, capacity;
  };
  // Partial pages are dropped: a budget one byte short of four pages gives 3, and one byte short
  // of a single page gives 0 despite 64 allowed pending pages.
  for (const Case& c : {Case{16, 4 * kPrefetchPageSize, 4}, Case{2, 16 * kPrefetchPageSize, 2},
                        Case{64, 3 * kPrefetchPageSize + kPrefetchPageSize - 1, 3},
                        Case{64, kPrefetchPageSize - 1, 0}}) {
    PrefetchSettings settings;
    settings.pending_page_maximum = c.pending;
    settings.memory_budget = c.budget;
    EXPECT_EQ(demand_buffer_capacity(settings), c.capacity) << c.pending << " " << c.budget;
  }
}

}  // namespace
}  // namespace quorvel::prefetch
