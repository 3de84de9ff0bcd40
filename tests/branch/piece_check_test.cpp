#include "branch/piece_check.h"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_branch_fixture.h"
#include "support/allocation_faults.h"
#include "support/child_process.h"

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

// Submits `pieces` pieces of which piece 5 disagrees and answers the verdict as text.
std::string verdict_of(PieceCheck& check, std::size_t pieces) {
  for (std::size_t i = 0; i < pieces; ++i) check.submit(i, page(i == 5 ? 2 : 1), page_digest(1));
  const std::optional<std::size_t> first = check.finish();
  return first ? std::to_string(*first) : "none";
}

// Each allocation of the construction fails once in turn (the second thread's
// start among them): the construction fails before any thread started (its queue
// has no memory), or the check runs with fewer threads and the same verdict. In a
// child: a joinable thread dropped while the construction unwinds would end the
// process.
TEST(PieceCheckTest, AFailedAllocationWhileStartingThreadsLeavesFewerThreads) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core starts no thread";
  const std::string found = quorvel::testing::run_in_child([]() -> std::string {
    for (std::uint64_t nth = 1; nth < 100; ++nth) {
      std::optional<PieceCheck> check;
      bool fired = false;
      try {
        quorvel::testing::FailingAllocation fault(nth);
        check.emplace(32);
        fired = fault.fired();
      } catch (const std::bad_alloc&) {
        continue;
      }
      if (const std::string verdict = verdict_of(*check, 32); verdict != "5") {
        return "allocation " + std::to_string(nth) + ": verdict " + verdict;
      }
      if (!fired) return {};
    }
    return "the construction never stopped allocating";
  });
  EXPECT_EQ(found, "");
}

// A worker whose hash runs out of memory: finish() joins every worker and then
// rethrows the failure (in a child: an exception escaping a thread ends the process).
TEST(PieceCheckTest, AWorkerOutOfMemoryReachesFinish) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core starts no thread";
  const std::string found = quorvel::testing::run_in_child([]() -> std::string {
    PieceCheck check(32);
    if (check.threads() == 0) return "no worker started";
    quorvel::testing::FailingAllocationOnOtherThreads fault(1);
    try {
      (void)verdict_of(check, 32);
    } catch (const std::bad_alloc&) {
      return fault.fired() ? "" : "threw without a failed allocation";
    }
    return "finish() answered without the worker's failure";
  });
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace quorvel::branch
