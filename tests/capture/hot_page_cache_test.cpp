// The hot pages of a database: kept by digest, least recently used dropped first
// beyond the capacity, shared entries outliving their eviction.
#include "capture/hot_page_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  EXPECT_LE(cache.capacity_bytes(), HotPageCache::kMaxDefaultCapacityBytes);
}

}  // namespace
}  // namespace quorvel::capture::test
