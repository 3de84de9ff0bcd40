// The hot pages of a database: kept by digest, least recently used dropped first
// beyond the capacity, shared entries outliving their eviction.
#include "capture/hot_page_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory_limits.h"
#include "support/allocation_faults.h"
#include "values/domain.h"

namespace quorvel::capture::test {
namespace {

SharedPage shared_page_of(std::uint8_t fill, std::size_t size = 100) {
  return std::make_shared<const base::Bytes>(size, fill);
}

values::Digest digest_of(std::uint8_t fill) {
  const base::Bytes bytes(1, fill);
  return values::digest_of_bytes(bytes);
}

TEST(HotPageCacheTest, KeepsPagesByDigestAndDropsTheLeastRecentlyUsedBeyondItsCapacity) {
  HotPageCache cache(300);
  cache.insert(digest_of(1), shared_page_of(1));
  cache.insert(digest_of(2), shared_page_of(2));
  cache.insert(digest_of(3), shared_page_of(3));
  EXPECT_EQ(cache.size_bytes(), 300u);
  // Page 1 becomes the most recently used, so page 2 goes when page 4 comes.
  ASSERT_NE(cache.find(digest_of(1)), nullptr);
  cache.insert(digest_of(4), shared_page_of(4));
  EXPECT_EQ(cache.find(digest_of(2)), nullptr);
  for (std::uint8_t kept : {1, 3, 4}) {
    const SharedPage found = cache.find(digest_of(kept));
    ASSERT_NE(found, nullptr) << int(kept);
    EXPECT_EQ(*found, *shared_page_of(kept));
  }
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.size_bytes(), 300u);
}

// A failed allocation while a page is inserted (a SQLite read of the capture VFS
// then fails with out of memory) leaves the cache as it was or with the page kept,
// its counts agreeing with its entries, and later inserts evict as ever.
TEST(HotPageCacheTest, AFailedAllocationWhileInsertingLeavesTheCountsRight) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "no allocation faults in this build";
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    HotPageCache cache(300);
    cache.insert(digest_of(1), shared_page_of(1));
    cache.insert(digest_of(2), shared_page_of(2));
    const values::Digest third = digest_of(3);
    SharedPage page = shared_page_of(3);
    bool fired = false;
    {
      quorvel::testing::FailingAllocation fault(nth);
      try {
        cache.insert(third, std::move(page));
      } catch (const std::bad_alloc&) {
      }
      fired = fault.fired();
    }
    const bool kept = cache.find(third) != nullptr;
    EXPECT_EQ(cache.entry_count(), kept ? 3u : 2u);
    EXPECT_EQ(cache.size_bytes(), kept ? 300u : 200u);
    for (std::uint8_t fill : {4, 5, 6, 7}) cache.insert(digest_of(fill), shared_page_of(fill));
    EXPECT_EQ(cache.entry_count(), 3u);
    EXPECT_EQ(cache.size_bytes(), 300u);
    if (!fired) {
      EXPECT_TRUE(kept);
      break;
    }
  }
}

TEST(HotPageCacheTest, AKeptDigestKeepsItsFirstPageAndOversizedOrNullPagesAreNotKept) {
  HotPageCache cache(150);
  cache.insert(digest_of(1), shared_page_of(1));
  cache.insert(digest_of(1), shared_page_of(9));
  EXPECT_EQ(*cache.find(digest_of(1)), *shared_page_of(1));
  cache.insert(digest_of(2), shared_page_of(2, 151));
  cache.insert(digest_of(3), nullptr);
  EXPECT_EQ(cache.find(digest_of(2)), nullptr);
  EXPECT_EQ(cache.find(digest_of(3)), nullptr);
  EXPECT_EQ(cache.size_bytes(), 100u);
}

TEST(HotPageCacheTest, APageHandedOutOutlivesItsEviction) {
  HotPageCache cache(100);
  cache.insert(digest_of(1), shared_page_of(1));
  const SharedPage held = cache.find(digest_of(1));
  cache.insert(digest_of(2), shared_page_of(2));
  EXPECT_EQ(cache.find(digest_of(1)), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, *shared_page_of(1));
}

// Connections of one database read on their own owner threads at once: every page
// found is the one kept under its digest, and the capacity holds throughout.
TEST(HotPageCacheTest, ConcurrentReadersAndKeepersSeeWholePages) {
  HotPageCache cache(800);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto fill = static_cast<std::uint8_t>((i * 7 + t) % 16);
        if (const SharedPage found = cache.find(digest_of(fill))) {
          EXPECT_EQ(*found, *shared_page_of(fill));
        } else {
          cache.insert(digest_of(fill), shared_page_of(fill));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.size_bytes(), 800u);
  EXPECT_EQ(cache.size_bytes(), cache.entry_count() * 100);
}

TEST(HotPageCacheTest, TheDefaultCapacityIsAtMostOneGibibyte) {
  const HotPageCache cache;
  EXPECT_GT(cache.capacity_bytes(), 0u);
  EXPECT_LE(cache.capacity_bytes(), HotPageBudget::kMaxDefaultCapacityBytes);
}

// Every open database has a cache of its own; by default they all draw on the one
// budget of the process, so more databases never hold more page bytes.
TEST(HotPageCacheTest, CachesOfSeveralDatabasesShareTheProcessBudget) {
  const HotPageCache first;
  const HotPageCache second;
  EXPECT_EQ(first.budget(), HotPageBudget::process());
  EXPECT_EQ(second.budget(), HotPageBudget::process());
  EXPECT_EQ(first.capacity_bytes(), HotPageBudget::process()->capacity_bytes());
}

TEST(HotPageCacheTest, ASharedBudgetDropsTheLeastRecentlyUsedPageOfWhicheverCacheHoldsIt) {
  const auto budget = std::make_shared<HotPageBudget>(300);
  HotPageCache first(budget);
  {
    HotPageCache second(budget);
    first.insert(digest_of(1), shared_page_of(1));
    second.insert(digest_of(2), shared_page_of(2));
    first.insert(digest_of(3), shared_page_of(3));
    ASSERT_NE(first.find(digest_of(1)), nullptr);
    // Page 2 of the second cache is now the least recently used of the budget.
    first.insert(digest_of(4), shared_page_of(4));
    EXPECT_EQ(second.find(digest_of(2)), nullptr);
    EXPECT_EQ(second.size_bytes(), 0u);
    EXPECT_EQ(first.size_bytes(), 300u);
    EXPECT_EQ(budget->size_bytes(), 300u);
    // The second cache's page pushes out the first cache's least recently used.
    second.insert(digest_of(5), shared_page_of(5));
    EXPECT_EQ(first.find(digest_of(3)), nullptr);
    EXPECT_EQ(first.entry_count(), 2u);
    EXPECT_EQ(second.entry_count(), 1u);
    EXPECT_EQ(budget->size_bytes(), 300u);
    // The same digest in two caches is two entries: the second cache's copy pushes
    // out the first cache's, now the least recently used.
    second.insert(digest_of(1), shared_page_of(1));
    EXPECT_EQ(first.find(digest_of(1)), nullptr);
    EXPECT_NE(second.find(digest_of(1)), nullptr);
    EXPECT_EQ(budget->size_bytes(), 300u);
  }
  // A cache that goes gives its bytes back.
  EXPECT_EQ(first.size_bytes(), 100u);
  EXPECT_EQ(budget->size_bytes(), 100u);
  first.insert(digest_of(6), shared_page_of(6));
  first.insert(digest_of(7), shared_page_of(7));
  EXPECT_EQ(budget->size_bytes(), 300u);
  EXPECT_EQ(first.entry_count(), 3u);
}

TEST(HotPageCacheTest, ConcurrentCachesOfOneBudgetStayWithinIt) {
  const auto budget = std::make_shared<HotPageBudget>(800);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&budget, t] {
      for (int round = 0; round < 20; ++round) {
        HotPageCache cache(budget);
        for (int i = 0; i < 50; ++i) {
          const auto fill = static_cast<std::uint8_t>((i * 5 + t) % 16);
          if (const SharedPage found = cache.find(digest_of(fill))) {
            EXPECT_EQ(*found, *shared_page_of(fill));
          } else {
            cache.insert(digest_of(fill), shared_page_of(fill));
          }
          EXPECT_LE(cache.size_bytes(), 800u);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(budget->size_bytes(), 0u);
}

// The budget follows the least memory the process may use, whichever limit that is.
TEST(HotPageBudgetTest, TheDefaultCapacityIsAnEighthOfTheLeastLimitAndAtMostOneGibibyte) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    const char* name;
    platform::ProcessMemoryLimits limits;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"nothing known", {}, HotPageBudget::kMaxDefaultCapacityBytes},
      {"large machine", {.physical = 64 * kGiB}, HotPageBudget::kMaxDefaultCapacityBytes},
      {"small machine", {.physical = 2 * kGiB}, kGiB / 4},
      {"container limit", {.physical = 64 * kGiB, .control_group = 512ull << 20}, 64ull << 20},
      {"address-space limit", {.physical = 64 * kGiB, .control_group = 8 * kGiB, .address_space = kGiB}, kGiB / 8},
      {"data limit", {.physical = 64 * kGiB, .address_space = 4 * kGiB, .data = 256ull << 20}, 32ull << 20},
      {"limits above the machine", {.physical = kGiB, .control_group = 4 * kGiB, .data = 8 * kGiB}, kGiB / 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HotPageBudget::default_capacity_bytes(c.limits), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::capture::test
