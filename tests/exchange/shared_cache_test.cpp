// Readers on several threads share one retained-history cache while a publisher
// moves the head: every resolution must still be a consistent chain from the head it
// observed down to the floor, and every page read must be the published page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchange/exchange_test_support.h"
#include "exchange/history_resolution.h"
#include "exchange/history_values.h"
#include "exchange/piece_reads.h"
#include "exchange/retained_reads.h"
#include "support/result_matchers.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::fixture_key;
using testing::fixture_must;
using testing::make_fixture;

// QV_EXCHANGE_STRESS_ROUNDS raises the rounds of each reader for long runs.
int rounds() {
  if (const char* text = std::getenv("QV_EXCHANGE_STRESS_ROUNDS")) return std::max(1, std::atoi(text));
  return 12;
}

// A failure worth reporting from a reader thread; the cells may legitimately keep
// moving while the publisher runs.
bool tolerated(const base::RuntimeError& error) {
  return error.kind == ErrorKind::SyncDeferred || error.kind == ErrorKind::Unavailable;
}

std::string check_history(const ResolvedHistory& resolved) {
  if (!resolved.history) return "no history";
  const auto& revisions = resolved.history->revisions();
  if (revisions.front()->digest != resolved.observation.head->revision) return "history does not start at head";
  for (std::size_t i = 0; i + 1 < revisions.size(); ++i) {
    if (revisions[i]->revision.parent() != revisions[i + 1]->digest) return "history is not a parent chain";
  }
  if (revisions.back()->digest != *resolved.observation.floor) return "history does not end at the floor";
  return "";
}

TEST(SharedCacheTest, ReadersOnSeveralThreadsShareOneCache) {
  auto fixture = make_fixture({.revisions = 4, .pages = 3, .key = fixture_key(6), .floor = 1});
  const auto key = fixture->options().key;
  const auto profile = fixture->options().engine_profile;
  auto cache = std::make_shared<RetainedHistoryCache>(fixture->bucket(), profile, key);
  // Pages of the revisions published before the readers start, which stay retained.
  const auto before = fixture->revisions();

  constexpr int kReaders = 4;
  std::atomic<int> resolutions{0};
  std::vector<std::string> problems(kReaders);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      auto reader = RemoteReader::with_cache(fixture->bucket(), profile, key,
                                             std::make_shared<transfer::TransferPool>(2), cache);
      if (!reader) {
        problems[t] = base::to_string(reader.error());
        return;
      }
      for (int round = 0; round < rounds() && problems[t].empty(); ++round) {
        auto resolved = resolve_retained_history(*reader);
        if (resolved) {
          ++resolutions;
          problems[t] = check_history(*resolved);
          auto recipes = cache->decoded_recipes_for(*resolved->history->revisions().front());
          if (!recipes) problems[t] = base::to_string(recipes.error());
        } else if (!tolerated(resolved.error())) {
          problems[t] = base::to_string(resolved.error());
        }
        const auto& published = before[1 + (round + t) % (before.size() - 1)];
        const std::uint64_t page = static_cast<std::uint64_t>(round % 3);
        auto bytes = read_retained_piece(*reader, published.digest, page, published.piece_digests[page]);
        if (!bytes) {
          problems[t] = base::to_string(bytes.error());
        } else if (*bytes != published.pages[page]) {
          problems[t] = "page bytes differ";
        }
        if (t == 0 && round % 4 == 3) {
          auto invalidated = cache->invalidate_retained_history_cache();
          if (!invalidated) problems[t] = base::to_string(invalidated.error());
        }
      }
    });
  }
  // The publisher: the fixture is used from this thread only.
  for (int i = 0; i < 3; ++i) fixture_must(fixture->publish());
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(problems[t], "") << "reader " << t;
  EXPECT_GT(resolutions.load(), 0);

  // Settled cells resolve to the final history and are then served from the cache.
  auto reader = RemoteReader::with_cache(fixture->bucket(), profile, key,
                                         std::make_shared<transfer::TransferPool>(2), cache);
  ASSERT_TRUE(reader);
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory settled, resolve_retained_history(*reader));
  EXPECT_EQ(testing::digests(settled.history->revisions()), testing::retained_digests(*fixture));
}

}  // namespace
}  // namespace quorvel::exchange
