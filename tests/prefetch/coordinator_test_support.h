// A published remote behind a PieceFaultBucket, a reader over it, prefetch settings,
// a scripted installer and a watchdog, for the tests of the prefetch coordinator,
// its demand path and sparse_install_prefetch.
#pragma once

#include "support/watchdog.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "exchange/retained_reads.h"
#include "prefetch/prefetch_coordinator.h"
#include "prefetch/prefetch_runtime_test_support.h"
#include "prefetch/prefetch_settings.h"
#include "support/remote_piece_faults.h"
#include "transfer/concurrency_policies.h"

namespace quorvel::prefetch::testing {

// The suite's watchdog, naming what it waits for in its message.
class Watchdog : public quorvel::testing::Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(120))
      : quorvel::testing::Watchdog(limit, "a reader or a worker") {}
};

// Polls `condition` until it holds (under a Watchdog).
inline void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Takes or refuses background batches; keeps each completion for the test to call.
class ScriptedInstaller final : public PrefetchInstaller {
 public:
  base::Result<> install(InstallBatchRef batch, Completion completion) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (refuse) return base::fail(base::ErrorKind::Unavailable, "installer refused the batch");
    batches_.push_back(std::move(batch));
    completions_.push_back(std::move(completion));
    return {};
  }

  std::size_t batch_count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return batches_.size();
  }
  InstallBatchRef batch(std::size_t index) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return batches_.at(index);
  }
  Completion take_completion(std::size_t index) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::move(completions_.at(index));
  }

  std::atomic<bool> refuse{false};

 private:
  mutable std::mutex mutex_;
  std::vector<InstallBatchRef> batches_;
  std::vector<Completion> completions_;
};

struct SettingsOptions {
  std::uint64_t concurrency = 2;
  std::uint64_t pending_pages = 16;
  std::uint64_t memory_pages = 16;
  std::unique_ptr<storage::ConcurrencyPolicy> policy;  // null: fixed at `concurrency`
  std::shared_ptr<PolicyScript> background;            // null: no background policy
};

inline PrefetchSettings make_settings(SettingsOptions options) {
  std::unique_ptr<storage::ConcurrencyPolicy> policy = std::move(options.policy);
  if (!policy) policy = std::move(*transfer::FixedConcurrency::create(options.concurrency));
  std::unique_ptr<BackgroundPrefetchPolicy> background;
  if (options.background)
    background = std::make_unique<ScriptedBackgroundPolicy>(options.background);
  return std::move(*prefetch_settings_new(std::move(policy), nullptr, std::move(background), 0,
                                          options.memory_pages * kPrefetchPageSize,
                                          std::max<std::uint64_t>(options.concurrency, 8),
                                          options.pending_pages));
}

// Counts the worker threads a coordinator starts and how many of them ended.
struct CountingSpawner {
  std::shared_ptr<std::atomic<std::uint64_t>> started =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> ended =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Starts fail from this attempt on (counted from 1); 0 never.
  std::uint64_t fail_from = 0;

  platform::ThreadSpawner spawner() const {
    auto attempts = std::make_shared<std::atomic<std::uint64_t>>(0);
    return
        [started = started, ended = ended, fail_from = fail_from, attempts](
            const std::string& name, platform::ThreadBody body) -> platform::IoResult<std::thread> {
          const std::uint64_t attempt = ++*attempts;
          if (fail_from != 0 && attempt >= fail_from) {
            return std::unexpected(platform::IoError{11, "Resource temporarily unavailable"});
          }
          ++*started;
          return platform::start_named_thread(name, [body = std::move(body), ended]() mutable {
            body();
            ++*ended;
          });
        };
  }
};

// A published remote of one revision whose piece gets go through a PieceFaultBucket,
// a reader over it and the authenticated snapshot of that revision.
class PublishedRemote {
 public:
  explicit PublishedRemote(std::size_t pages = 6) {
    fixture_ = exchange::testing::make_fixture({.revisions = 1, .pages = pages});
    faults_ = std::make_shared<quorvel::testing::PieceFaultBucket>(fixture_->bucket());
  }

  exchange::RemoteReader reader() {
    return std::move(exchange::testing::counted_reader(*fixture_, faults_).reader);
  }
  PinnedGeneration generation() {
    exchange::RemoteReader r = reader();
    return std::make_shared<const exchange::RetainedRevisionSnapshot>(
        quorvel::testing::fixture_must(
            exchange::read_retained_revision_snapshot(r, revision().digest)));
  }
  const quorvel::testing::PublishedRevision& revision() const { return fixture_->head_revision(); }
  const base::Bytes& page(std::size_t index) const { return revision().pages.at(index); }
  const values::Digest& digest(std::size_t index) const {
    return revision().piece_digests.at(index);
  }
  std::string piece_key(std::size_t index) const {
    return std::string(
        values::bucket_object_key(values::BucketObjectKind::Piece, digest(index)).text());
  }
  quorvel::testing::RemoteFixture& fixture() { return *fixture_; }
  quorvel::testing::PieceFaultBucket& faults() { return *faults_; }

 private:
  std::unique_ptr<quorvel::testing::RemoteFixture> fixture_;
  std::shared_ptr<quorvel::testing::PieceFaultBucket> faults_;
};

inline std::uint64_t status_counter(PrefetchCoordinator& coordinator, PrefetchCounter which) {
  return quorvel::testing::fixture_must(coordinator.status())
      .scheduler.counters[static_cast<std::size_t>(which)];
}

}  // namespace quorvel::prefetch::testing
