#include "branch/piece_check.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "local_branch_fixture.h"

namespace quorvel::branch {
namespace {

using test::page;
using test::page_digest;

// The verdict is the lowest failing index, with threads or without, however the
// failures are spread over the queue.
TEST(PieceCheckTest, ReportsTheLowestFailingIndex) {
  struct Case {
    std::size_t pieces;
    std::set<std::size_t> failing;
  };
  const std::vector<Case> cases = {
      {64, {}}, {64, {63}}, {64, {0}}, {64, {7, 8, 50}}, {64, {33, 2}}, {3, {}}, {3, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    PieceCheck check(c.pieces);
    if (c.pieces < PieceCheck::kMinPiecesForThreads || std::thread::hardware_concurrency() < 2) {
      EXPECT_EQ(check.threads(), 0u);
    } else {
      EXPECT_GE(check.threads(), 1u);
      EXPECT_LE(check.threads(), PieceCheck::kMaxThreads);
    }
    for (std::size_t i = 0; i < c.pieces; ++i) {
      const auto seed = static_cast<std::uint8_t>(i % 5);
      // A failing piece carries the bytes of another seed than its digest names.
      base::Bytes bytes = page(c.failing.contains(i) ? static_cast<std::uint8_t>(seed + 1) : seed);
      check.submit(i, std::move(bytes), page_digest(seed));
    }
    const std::optional<std::size_t> first = check.finish();
    if (c.failing.empty()) {
      EXPECT_FALSE(first.has_value());
    } else {
      EXPECT_EQ(first, *c.failing.begin());
      EXPECT_TRUE(check.failed_below(*c.failing.begin() + 1));
      EXPECT_FALSE(check.failed_below(*c.failing.begin()));
    }
  }
}

// Dropped without finish(): the destructor drains and joins.
TEST(PieceCheckTest, DestructorJoinsWithWorkQueued) {
  PieceCheck check(32);
  for (std::size_t i = 0; i < 32; ++i) check.submit(i, page(1), page_digest(1));
}

}  // namespace
}  // namespace quorvel::branch
