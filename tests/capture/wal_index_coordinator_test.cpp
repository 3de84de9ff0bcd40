/*
 * Checks the coordinator that grants WAL-index locks and hands out shared regions to several files
 * of one process. The fixture's helpers send a request, fail the test on an error result and
 * unwrap the answer, so test bodies compare plain outcomes, addresses and views. Table tests cover
 * lock compatibility and the argument checks that turn SQLite's raw integers into requests.
 * Further tests follow a file from its first granted lock or mapping, which makes it a
 * participant, to its release, where the last one out frees the regions. The closing tests inject
 * an exception, fail allocations one by one and run competing threads.
 */
#include "capture/wal_index_coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "sqlite3.h"
#include "support/allocation_faults.h"
#include "support/result_matchers.h"

namespace quorvel::capture {
namespace {

using base::ErrorKind;
using testing::FailsWith;
using testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// SQLite asks for WAL-index regions of 32 KiB. The coordinator holds all regions to one size, so a
// test that maps with another value should expect a refusal, as RegionSizeMismatches does.
constexpr std::uint32_t kRegionSize = 32768;

// Two stand-ins for main database file objects: only their addresses matter.
int file_a_object = 0;
int file_b_object = 0;
const WalIndexFileId kA = &file_a_object;
const WalIndexFileId kB = &file_b_object;

constexpr auto kLock = WalIndexLockAction::lock;
constexpr auto kUnlock = WalIndexLockAction::unlock;
constexpr auto kShared = WalIndexLockMode::shared;
constexpr auto kExclusive = WalIndexLockMode::exclusive;
constexpr auto kGranted = WalIndexLockOutcome::granted;
constexpr auto kBusy = WalIndexLockOutcome::busy;

// gtest builds a new fixture for every test, so each starts with a coordinator that has no locks,
// regions or participants. The helpers use non-fatal EXPECT checks because they must return a
// value.
class WalIndexCoordinatorTest : public ::testing::Test {
 protected:
  // Busy is an ordinary answer and not an error. An error result is reported here and then
  // returned as busy, so a step that expected a grant fails a second time, while one that expected
  // busy is caught by this check alone.
  WalIndexLockOutcome lock(WalIndexFileId file, int first, int count, WalIndexLockAction action,
                           WalIndexLockMode mode) {
    auto outcome = wal_index_lock(*coordinator_, file, WalIndexLockRequest{first, count, action, mode});
    EXPECT_THAT(outcome, IsOk());
    return outcome ? *outcome : kBusy;
  }
  // After an error the caller receives an empty view, which would satisfy the IsEmpty checks in
  // the tests. The expectation here is what keeps such a test from passing.
  WalIndexView view() {
    auto view = coordinator_->view();
    EXPECT_THAT(view, IsOk());
    return view ? *view : WalIndexView{};
  }
  // Null has two sources: a region that does not exist and was not to be created, which is a
  // normal answer, and an error, which the expectation has already reported.
  void* map(WalIndexFileId file, std::uint32_t index, bool extend) {
    auto address = wal_index_map_region(*coordinator_, file, index, kRegionSize, extend);
    EXPECT_THAT(address, IsOk());
    return address ? *address : nullptr;
  }

  std::shared_ptr<WalIndexCoordinator> coordinator_ = wal_index_coordinator_new();
};

// One step of a lock scenario: who asks for what, and the expected answer.
struct LockStep {
  WalIndexFileId file;
  // The request covers slots first to first + count - 1, so {3, 5} means slots 3 to 7.
  int first;
  int count;
  WalIndexLockAction action;
  WalIndexLockMode mode;
  WalIndexLockOutcome expected;
};

// Steps run in order on one coordinator, and each depends on the locks left by those before it.
// The name appears in the failure trace.
struct LockScenario {
  const char* name;
  std::vector<LockStep> steps;
};

// Replays each table row and compares every answer. In the range scenario A shares slot 7 and B
// asks for slots 3 to 7 exclusively, which is refused because of slot 7 alone. A then takes 3 to 6
// exclusively, which would be busy if the refused request had left B on any of them.
TEST_F(WalIndexCoordinatorTest, LockCompatibilityScenarios) {
  const std::vector<LockScenario> scenarios = {
      {"shared locks of two files coexist",
       {{kA, 3, 1, kLock, kShared, kGranted}, {kB, 3, 1, kLock, kShared, kGranted}}},
      {"exclusive refuses another file's shared lock",
       {{kA, 3, 1, kLock, kShared, kGranted}, {kB, 3, 1, kLock, kExclusive, kBusy}}},
      {"shared refuses another file's exclusive lock",
       {{kA, 0, 1, kLock, kExclusive, kGranted}, {kB, 0, 1, kLock, kShared, kBusy}}},
      {"exclusive refuses another file's exclusive lock",
       {{kA, 0, 1, kLock, kExclusive, kGranted}, {kB, 0, 1, kLock, kExclusive, kBusy}}},
      {"the only shared holder upgrades to exclusive, then the slot is free after unlock",
       {{kA, 3, 1, kLock, kShared, kGranted},
        {kB, 3, 1, kLock, kExclusive, kBusy},
        {kA, 3, 1, kLock, kExclusive, kGranted},
        {kB, 3, 1, kLock, kShared, kBusy},
        {kA, 3, 1, kUnlock, kExclusive, kGranted},
        {kB, 3, 1, kLock, kExclusive, kGranted}}},
      {"an upgrade is refused while another file also shares the slot",
       {{kA, 3, 1, kLock, kShared, kGranted},
        {kB, 3, 1, kLock, kShared, kGranted},
        {kA, 3, 1, kLock, kExclusive, kBusy}}},
      {"a file re-takes its own exclusive lock",
       {{kA, 1, 1, kLock, kExclusive, kGranted}, {kA, 1, 1, kLock, kExclusive, kGranted}}},
      {"locks of different slots never conflict",
       {{kA, 0, 1, kLock, kExclusive, kGranted}, {kB, 1, 1, kLock, kExclusive, kGranted}}},
      {"a range conflicting only on its last slot is refused",
       {{kA, 7, 1, kLock, kShared, kGranted},
        {kB, 3, 5, kLock, kExclusive, kBusy},
        {kA, 3, 4, kLock, kExclusive, kGranted}}},
      {"shared unlock frees the slot for another file's exclusive lock",
       {{kA, 2, 3, kLock, kShared, kGranted},
        {kA, 2, 3, kUnlock, kShared, kGranted},
        {kB, 2, 3, kLock, kExclusive, kGranted}}},
      {"unlocking what a file does not hold is granted and keeps the holder",
       {{kA, 4, 1, kLock, kExclusive, kGranted},
        {kB, 4, 1, kUnlock, kExclusive, kGranted},
        {kB, 4, 1, kUnlock, kShared, kGranted},
        {kB, 4, 1, kLock, kShared, kBusy}}},
  };
  for (const LockScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // The scenarios reuse the same two file ids and overlapping slots, so locks left by one row
    // would change the answers of the next.
    coordinator_ = wal_index_coordinator_new();
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const LockStep& step = scenario.steps[i];
      EXPECT_EQ(lock(step.file, step.first, step.count, step.action, step.mode), step.expected)
          << "step " << i;
    }
  }
}

// After the upgrade A must appear once, as the exclusive holder. A stale shared entry could
// outlast the exclusive unlock and keep other files out.
TEST_F(WalIndexCoordinatorTest, UpgradeLeavesTheSharedSet) {
  ASSERT_EQ(lock(kA, 3, 1, kLock, kShared), kGranted);
  ASSERT_EQ(lock(kA, 3, 1, kLock, kExclusive), kGranted);
  const WalIndexView state = view();
  EXPECT_EQ(state.slots[3].exclusive, kA);
  EXPECT_THAT(state.slots[3].shared, IsEmpty());
}

// A range is granted whole or not at all. B asks for slots 3 to 7 while A holds 7 exclusively, so
// slots 3 to 6 must show no trace of B even though they were free.
TEST_F(WalIndexCoordinatorTest, RefusedRangeChangesNothing) {
  ASSERT_EQ(lock(kA, 7, 1, kLock, kExclusive), kGranted);
  ASSERT_EQ(lock(kB, 3, 5, kLock, kShared), kBusy);
  const WalIndexView state = view();
  for (int slot = 3; slot < 7; ++slot) {
    EXPECT_THAT(state.slots[slot].shared, IsEmpty()) << slot;
    EXPECT_FALSE(state.slots[slot].exclusive.has_value()) << slot;
  }
  // A refused lock does not enlist the file either. Otherwise B would count as a participant and
  // hold the regions alive without owning anything.
  EXPECT_THAT(state.participants, ElementsAre(kA));
}

// Slots run from 0 to 7, and 6 + 3 reaches one past the end. The request goes straight to
// wal_index_lock, so the coordinator has to check the range itself and not rely on
// check_wal_index_lock_request. The refusal must come before the file is enlisted.
TEST_F(WalIndexCoordinatorTest, RequestPastTheLastSlotIsRefused) {
  EXPECT_THAT(wal_index_lock(*coordinator_, kA, WalIndexLockRequest{6, 3, kLock, kShared}),
              FailsWith(ErrorKind::ContractViolation, "SQLite requested an invalid WAL-index lock"));
  EXPECT_THAT(view().participants, IsEmpty());
}

// Raw integers as SQLite passes them to its shared-memory lock method, with the expected result of
// checking them.
struct LockArgumentCase {
  std::int32_t first;
  std::int32_t count;
  std::int32_t flags;
  // A valid row yields a request, a silent row succeeds but carries no request, and an invalid row
  // fails with a contract violation.
  enum { valid, silent, invalid } verdict;
  // Compared for valid rows only; the others leave it at its default.
  WalIndexLockRequest request;
};

// SQLite's flags are unlock 1, lock 2, shared 4 and exclusive 8, and a request needs exactly one
// action and one mode. That leaves 5, 6, 9 and 10. The refused values break this in different
// ways: 3 has two actions and no mode, 7 two actions, 12 two modes and no action, 14 two modes,
// and 22 an unknown bit beside a valid pair.
TEST(WalIndexLockArguments, CheckTable) {
  const int lock_shared = SQLITE_SHM_LOCK | SQLITE_SHM_SHARED;
  // The row {1, 0x7fffffff} guards the range check against overflow: first + count does not fit in
  // a signed 32-bit integer, so a plain sum could wrap to a negative number and seem to lie below
  // the slot limit. Negative first slots and counts of zero or less are the silent rows.
  const std::vector<LockArgumentCase> cases = {
      {0, 1, lock_shared, LockArgumentCase::valid, {0, 1, kLock, kShared}},
      {3, 5, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE, LockArgumentCase::valid,
       {3, 5, kLock, kExclusive}},
      {0, 8, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED, LockArgumentCase::valid,
       {0, 8, kUnlock, kShared}},
      {7, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE, LockArgumentCase::valid,
       {7, 1, kUnlock, kExclusive}},
      {-1, 1, lock_shared, LockArgumentCase::silent, {}},
      {0, 0, lock_shared, LockArgumentCase::silent, {}},
      {0, -2, lock_shared, LockArgumentCase::silent, {}},
      {6, 3, lock_shared, LockArgumentCase::invalid, {}},
      {1, 0x7fffffff, lock_shared, LockArgumentCase::invalid, {}},
      {0, 1, 3, LockArgumentCase::invalid, {}},
      {0, 1, 7, LockArgumentCase::invalid, {}},
      {0, 1, 12, LockArgumentCase::invalid, {}},
      {0, 1, 14, LockArgumentCase::invalid, {}},
      {0, 1, 16 | lock_shared, LockArgumentCase::invalid, {}},
      // Stray high bits make a negative value that "not above 15" alone would pass.
      {0, 1, static_cast<std::int32_t>(0x80000000u | 6u), LockArgumentCase::invalid, {}},
  };
  for (const LockArgumentCase& c : cases) {
    // Rows have no names, so the trace prints the raw arguments to identify the failing one.
    SCOPED_TRACE(::testing::Message() << c.first << " " << c.count << " " << c.flags);
    auto checked = check_wal_index_lock_request(c.first, c.count, c.flags);
    switch (c.verdict) {
      case LockArgumentCase::valid:
        ASSERT_THAT(checked, IsOk());
        // An empty optional compares unequal to a request, so this also fails when a valid row is
        // silently ignored.
        EXPECT_EQ(*checked, c.request);
        break;
      case LockArgumentCase::silent:
        ASSERT_THAT(checked, IsOk());
        EXPECT_FALSE(checked->has_value());
        break;
      case LockArgumentCase::invalid:
        EXPECT_THAT(checked, FailsWith(ErrorKind::ContractViolation,
                                       "SQLite requested an invalid WAL-index lock"));
        break;
    }
  }
}

// The index must not be negative and the size must be positive. A size of 1 passes here, since
// agreement with the existing regions is tested when mapping, where the coordinator's state is
// known.
TEST(WalIndexRegionArguments, CheckTable) {
  EXPECT_THAT(check_wal_index_region_request(0, 1), IsOk());
  EXPECT_THAT(check_wal_index_region_request(5, 32768), IsOk());
  for (auto [region, size] : std::vector<std::pair<int, int>>{{-1, 32768}, {0, 0}, {0, -5}}) {
    EXPECT_THAT(check_wal_index_region_request(region, size),
                FailsWith(ErrorKind::ContractViolation,
                          "SQLite requested an invalid WAL-index region"));
  }
}

// Asking for an absent region without extending succeeds with a null address, which is how SQLite
// learns that no WAL-index exists yet. The file gets nothing, so it must not become a participant.
TEST_F(WalIndexCoordinatorTest, MappingWithoutExtendOnAFreshCoordinatorReturnsNull) {
  EXPECT_EQ(map(kA, 0, false), nullptr);
  EXPECT_THAT(view().participants, IsEmpty());
  EXPECT_THAT(coordinator_->region_count(), ::testing::Optional(0u));
}

// Extending to index 2 on an empty coordinator has to create regions 0, 1 and 2, because the list
// has no gaps.
TEST_F(WalIndexCoordinatorTest, ExtendingCreatesZeroFilledRegionsUpToTheIndex) {
  auto* region2 = static_cast<unsigned char*>(map(kA, 2, true));
  ASSERT_NE(region2, nullptr);
  EXPECT_THAT(view().region_sizes, ElementsAre(kRegionSize, kRegionSize, kRegionSize));
  EXPECT_THAT(view().participants, ElementsAre(kA));
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto* block = static_cast<unsigned char*>(map(kA, i, false));
    ASSERT_NE(block, nullptr);
    // All 32768 bytes must be zero, since SQLite takes a new WAL-index region to start cleared.
    EXPECT_EQ(std::count(block, block + kRegionSize, 0), static_cast<long>(kRegionSize)) << i;
  }
  // Index 3 is one past the list, so reading back the three regions must not have added a fourth.
  EXPECT_EQ(map(kA, 3, false), nullptr);
}

// Both files must see the same memory, not copies. The test writes bytes 0 to 15 through A's
// address and reads byte 15 through B's.
TEST_F(WalIndexCoordinatorTest, TwoConnectionsShareRegionsAndAddressesStayFixed) {
  auto* a0 = static_cast<unsigned char*>(map(kA, 0, true));
  ASSERT_NE(a0, nullptr);
  std::memset(a0, 0x5a, 16);
  void* b0 = map(kB, 0, false);
  EXPECT_EQ(b0, a0);
  EXPECT_EQ(static_cast<unsigned char*>(b0)[15], 0x5a);
  // Growing the list never moves a region SQLite already holds.
  for (std::uint32_t i = 1; i < 40; ++i) ASSERT_NE(map(kB, i, true), nullptr);
  // Passing extend for a region that already exists returns it unchanged. After B has grown the
  // list to 40 regions, region 0 must still be at its first address.
  EXPECT_EQ(map(kA, 0, true), a0);
  EXPECT_THAT(view().participants, ::testing::UnorderedElementsAre(kA, kB));
}

// The two refusals have different causes. Region 0 exists with 32768 bytes, so asking for it with
// 4096 changes its size; region 1 does not exist, and creating it with 4096 would make it differ
// from region 0.
TEST_F(WalIndexCoordinatorTest, RegionSizeMismatches) {
  ASSERT_NE(map(kA, 0, true), nullptr);
  EXPECT_THAT(wal_index_map_region(*coordinator_, kB, 0, 4096, true),
              FailsWith(ErrorKind::ContractViolation, "SQLite changed the WAL-index region size"));
  EXPECT_THAT(wal_index_map_region(*coordinator_, kB, 1, 4096, true),
              FailsWith(ErrorKind::ContractViolation, "WAL-index regions have inconsistent sizes"));
  // The refused requests neither grew the list nor enlisted the file.
  EXPECT_THAT(view().region_sizes, ElementsAre(kRegionSize));
  EXPECT_THAT(view().participants, ElementsAre(kA));
}

// A holds slot 0 exclusively and shares 3 and 4, while B shares 3 and maps a region. Releasing A
// must remove A from all three slots and leave B's share of slot 3 in place.
TEST_F(WalIndexCoordinatorTest, ReleasingAFileDropsItsLocksAndTheLastFreesRegions) {
  ASSERT_NE(map(kA, 1, true), nullptr);
  ASSERT_NE(map(kB, 0, false), nullptr);
  ASSERT_EQ(lock(kA, 0, 1, kLock, kExclusive), kGranted);
  ASSERT_EQ(lock(kA, 3, 2, kLock, kShared), kGranted);
  ASSERT_EQ(lock(kB, 3, 1, kLock, kShared), kGranted);

  ASSERT_THAT(wal_index_release_file(*coordinator_, kA), IsOk());
  WalIndexView state = view();
  EXPECT_FALSE(state.slots[0].exclusive.has_value());
  EXPECT_THAT(state.slots[3].shared, ElementsAre(kB));
  EXPECT_THAT(state.slots[4].shared, IsEmpty());
  EXPECT_THAT(state.participants, ElementsAre(kB));
  // Both regions created by A's mapping of index 1 survive A, because B is still a participant.
  EXPECT_EQ(state.region_sizes.size(), 2u);
  EXPECT_EQ(lock(kB, 0, 1, kLock, kExclusive), kGranted);

  // With B gone nobody can hold a region address, so the regions go along with the last locks.
  ASSERT_THAT(wal_index_release_file(*coordinator_, kB), IsOk());
  state = view();
  EXPECT_THAT(state.participants, IsEmpty());
  EXPECT_THAT(state.region_sizes, IsEmpty());
  for (const WalIndexLockSlot& slot : state.slots) {
    EXPECT_FALSE(slot.exclusive.has_value());
    EXPECT_THAT(slot.shared, IsEmpty());
  }
  // A later mapping starts again from zero-filled regions.
  auto* fresh = static_cast<unsigned char*>(map(kA, 0, true));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(std::count(fresh, fresh + kRegionSize, 0), static_cast<long>(kRegionSize));
}

// B never maps anything, yet its shared lock alone must keep the region alive after A is released.
// The region goes when B is released too.
TEST_F(WalIndexCoordinatorTest, AFileHoldingOnlyALockIsAParticipant) {
  ASSERT_NE(map(kA, 0, true), nullptr);
  ASSERT_EQ(lock(kB, 2, 1, kLock, kShared), kGranted);
  ASSERT_THAT(wal_index_release_file(*coordinator_, kA), IsOk());
  EXPECT_EQ(view().region_sizes.size(), 1u);
  ASSERT_THAT(wal_index_release_file(*coordinator_, kB), IsOk());
  EXPECT_THAT(view().region_sizes, IsEmpty());
}

// Releasing regions succeeds without effect while a participant remains, since freeing them would
// leave A with a dangling address. It also succeeds when there is nothing left to free.
TEST_F(WalIndexCoordinatorTest, ReleasingRegionsWaitsForTheLastParticipant) {
  void* a0 = map(kA, 0, true);
  ASSERT_NE(a0, nullptr);
  // Deleting the WAL file while A still maps the region keeps it.
  ASSERT_THAT(wal_index_release_regions(*coordinator_), IsOk());
  EXPECT_EQ(map(kA, 0, false), a0);
  ASSERT_THAT(wal_index_release_file(*coordinator_, kA), IsOk());
  EXPECT_THAT(coordinator_->region_count(), ::testing::Optional(0u));
  ASSERT_THAT(wal_index_release_regions(*coordinator_), IsOk());
}

// An exception at the sync point leaves the coordinator's state in doubt, so it reaches the caller
// as an error result, and every later operation on that coordinator gets the same refusal.
TEST_F(WalIndexCoordinatorTest, AnInternalFailureInsideTheLockPoisonsEveryOperation) {
  base::SyncPoints::instance().set_callback("wal-index-coordinator:locked",
                                            [] { throw std::runtime_error("injected"); });
  base::SyncPoints::instance().enable();
  const auto poisoned = FailsWith(ErrorKind::InternalFailure, "WAL-index coordinator was poisoned");
  EXPECT_THAT(wal_index_lock(*coordinator_, kA, WalIndexLockRequest{0, 1, kLock, kShared}),
              poisoned);
  // The callback must be gone before the next calls, so that their failures come from the
  // remembered poisoning and not from a second throw. The sync points are also shared by the whole
  // process, and a callback left behind would reach later tests.
  base::SyncPoints::instance().reset();

  EXPECT_THAT(wal_index_map_region(*coordinator_, kA, 0, kRegionSize, true), poisoned);
  EXPECT_THAT(wal_index_lock(*coordinator_, kA, WalIndexLockRequest{0, 1, kUnlock, kShared}),
              poisoned);
  EXPECT_THAT(wal_index_release_file(*coordinator_, kA), poisoned);
  EXPECT_THAT(wal_index_release_regions(*coordinator_), poisoned);
  EXPECT_THAT(coordinator_->region_count(), poisoned);
  // Other coordinators are unaffected.
  auto other = wal_index_coordinator_new();
  EXPECT_THAT(wal_index_lock(*other, kA, WalIndexLockRequest{0, 1, kLock, kShared}),
              ::testing::Optional(kGranted));
}

// What a call did to the coordinator, compared whole.
std::string describe(const WalIndexView& view) {
  // A slot held exclusively by A becomes "xA|", one shared by B alone "x-sB|" and a free one
  // "x-|"; a region adds " r32768". Ids other than kA print as B, so the text suits only these two
  // files. Holders keep the order of the view, so a reordering counts as a change.
  std::string text;
  for (const WalIndexLockSlot& slot : view.slots) {
    text += slot.exclusive ? (*slot.exclusive == kA ? "xA" : "xB") : "x-";
    for (WalIndexFileId holder : slot.shared) text += holder == kA ? "sA" : "sB";
    text += '|';
  }
  for (WalIndexFileId file : view.participants) text += file == kA ? "pA" : "pB";
  for (std::uint32_t size : view.region_sizes) text += " r" + std::to_string(size);
  return text;
}

// Every allocation a locked call makes fails once: the call answers out of memory,
// leaves the coordinator as it was, and the same call then succeeds. A failed
// allocation never poisons the coordinator for the other connections.
TEST(WalIndexCoordinatorAllocationFailure, AFailedAllocationIsTheCallsOutOfMemoryOnly) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  struct Case {
    const char* name;
    std::function<base::Result<void>(WalIndexCoordinator&)> call;
  };
  // Builds a lock call for file A that passes errors on and expects a grant. The inner lambda
  // copies mode, first and count because it outlives this call's parameters.
  auto lock_call = [](WalIndexLockMode mode, int first, int count) {
    return [=](WalIndexCoordinator& coordinator) -> base::Result<void> {
      auto outcome = wal_index_lock(coordinator, kA, WalIndexLockRequest{first, count, kLock, mode});
      if (!outcome) return base::fail(outcome.error());
      EXPECT_EQ(*outcome, kGranted);
      return {};
    };
  };
  // Together with the setup below, the rows reach different paths: slots that B shares, slots A
  // partly holds, untouched slots 6 and 7, the existing region 0, and growth from one region to
  // four.
  const std::vector<Case> cases = {
      {"shared over slots B shares", lock_call(kShared, 0, kWalIndexLockSlots)},
      {"shared over slots A holds", lock_call(kShared, 2, 3)},
      {"exclusive", lock_call(kExclusive, 6, 2)},
      {"map existing region",
       [](WalIndexCoordinator& coordinator) -> base::Result<void> {
         auto mapped = wal_index_map_region(coordinator, kA, 0, kRegionSize, false);
         if (!mapped) return base::fail(mapped.error());
         EXPECT_NE(*mapped, nullptr);
         return {};
       }},
      {"extend regions",
       [](WalIndexCoordinator& coordinator) -> base::Result<void> {
         auto mapped = wal_index_map_region(coordinator, kA, 3, kRegionSize, true);
         if (!mapped) return base::fail(mapped.error());
         EXPECT_NE(*mapped, nullptr);
         return {};
       }},
  };
  // Poisoning has the same error kind, so the message is what tells running out of memory from a
  // poisoned coordinator.
  const auto out_of_memory = FailsWith(ErrorKind::InternalFailure, std::string(base::kOutOfMemoryMessage));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool fired = true;
    // Each pass fails a later allocation. If a call allocates three times, passes 1 to 3 fail one
    // allocation each, and pass 4 finds none left to fail and ends the sweep. The limit of 200
    // stops a call that never gets that far.
    for (std::uint64_t nth = 1; fired && nth < 200; ++nth) {
      SCOPED_TRACE(nth);
      // Every pass needs the same starting state, or the nth allocation would not fall at the same
      // point of the call.
      auto coordinator = wal_index_coordinator_new();
      // B shares slots 1 and 3 and maps one region; A already shares slot 3.
      ASSERT_THAT(wal_index_map_region(*coordinator, kB, 0, kRegionSize, true), IsOk());
      ASSERT_THAT(wal_index_lock(*coordinator, kB, WalIndexLockRequest{1, 1, kLock, kShared}), IsOk());
      ASSERT_THAT(wal_index_lock(*coordinator, kB, WalIndexLockRequest{3, 1, kLock, kShared}), IsOk());
      ASSERT_THAT(wal_index_lock(*coordinator, kA, WalIndexLockRequest{3, 1, kLock, kShared}), IsOk());
      auto before = coordinator->view();
      ASSERT_THAT(before, IsOk());
      base::Result<void> result;
      {
        // The block confines the injected failure to the call under test, since the checks
        // afterwards allocate as well. Whether it fired must be read before the object goes away.
        quorvel::testing::FailingAllocation failing(nth);
        result = c.call(*coordinator);
        fired = failing.fired();
      }
      if (!fired) {
        EXPECT_THAT(result, IsOk());
        break;
      }
      if (result) continue;  // The failed allocation was not the coordinator's.
      EXPECT_THAT(result, out_of_memory);
      auto after = coordinator->view();
      ASSERT_THAT(after, IsOk());
      EXPECT_EQ(describe(*after), describe(*before));
      // The retry shows that the failure was temporary, and the two releases that follow would be
      // refused if the coordinator had been poisoned.
      EXPECT_THAT(c.call(*coordinator), IsOk());
      EXPECT_THAT(wal_index_release_file(*coordinator, kA), IsOk());
      EXPECT_THAT(wal_index_release_file(*coordinator, kB), IsOk());
    }
    // Still true when the pass limit was reached, which means later allocations of the call went
    // untested.
    EXPECT_FALSE(fired) << "the sweep did not reach the end of the call";
  }
}

// Threads standing in for connections take and release locks on the same
// coordinator. An exclusive holder of slot 0 increments a plain counter kept in the
// shared region, and holders of slot 1 check that no other file holds it
// exclusively while they hold it shared: lost increments or a data race (under
// ThreadSanitizer) show a lock granted to two files at once.
TEST(WalIndexCoordinatorConcurrency, ThreadsTakeAndReleaseLocks) {
  auto coordinator = wal_index_coordinator_new();
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  // The elements serve as file ids through their addresses, so the vector gets its full size up
  // front and must not grow.
  std::vector<int> files(kThreads);
  int observer = 0;  // keeps the region alive until the counter is checked
  std::atomic<int> slot1_exclusive{0};
  std::atomic<int> slot1_shared{0};
  // Threads count problems here, and the main thread checks the total after joining them.
  std::atomic<int> errors{0};

  // The counter is the first eight bytes of region 0 and needs no initialisation, because new
  // regions are zero-filled.
  auto* counter = [&]() -> std::uint64_t* {
    auto region = wal_index_map_region(*coordinator, &observer, 0, kRegionSize, true);
    return region ? static_cast<std::uint64_t*>(*region) : nullptr;
  }();
  ASSERT_NE(counter, nullptr);

  // Retries while the lock is busy. An error is counted and ends the wait, so a broken coordinator
  // makes the test fail instead of hang.
  auto take = [&](WalIndexFileId file, WalIndexLockRequest request) {
    while (true) {
      auto outcome = wal_index_lock(*coordinator, file, request);
      if (!outcome) {
        errors.fetch_add(1);
        return;
      }
      if (*outcome == kGranted) return;
      std::this_thread::yield();
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const WalIndexFileId file = &files[t];
      // The observer has already created the region, so mapping without extending must give every
      // thread the same address.
      auto mapped = wal_index_map_region(*coordinator, file, 0, kRegionSize, false);
      if (!mapped || *mapped != counter) errors.fetch_add(1);
      for (int round = 0; round < kRounds; ++round) {
        take(file, {0, 1, kLock, kExclusive});
        // The increment is neither atomic nor guarded by anything but the exclusive lock on slot
        // 0; the barriers bracket it as SQLite does around its WAL-index accesses.
        wal_index_barrier();
        *counter += 1;
        wal_index_barrier();
        if (!wal_index_lock(*coordinator, file, {0, 1, kUnlock, kExclusive})) errors.fetch_add(1);

        // Mixes the modes within a round: in round 0 threads 0 and 3 go exclusive while 1 and 2
        // share, and each thread changes roles as rounds pass.
        const bool exclusive = (round + t) % 3 == 0;
        take(file, {1, 2, kLock, exclusive ? kExclusive : kShared});
        if (exclusive) {
          if (slot1_exclusive.fetch_add(1) != 0 || slot1_shared.load() != 0) errors.fetch_add(1);
          // Withdrawn before the unlock, so the next holder cannot see a count from a lock that
          // has already ended.
          slot1_exclusive.fetch_sub(1);
        } else {
          // Each side announces itself before looking for the other. With sequentially consistent
          // atomics, two overlapping holders cannot both miss each other while both are still
          // counted.
          slot1_shared.fetch_add(1);
          if (slot1_exclusive.load() != 0) errors.fetch_add(1);
          slot1_shared.fetch_sub(1);
        }
        if (!wal_index_lock(*coordinator, file, {1, 2, kUnlock, exclusive ? kExclusive : kShared})) {
          errors.fetch_add(1);
        }
      }
      if (!wal_index_release_file(*coordinator, file)) errors.fetch_add(1);
    });
  }
  // The counter is read without a lock below, which is only sound once all threads have finished.
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(errors.load(), 0);
  // Four threads times 400 rounds gives 1600; a smaller number means two holders overlapped and
  // lost an increment.
  EXPECT_EQ(*counter, std::uint64_t{kThreads} * kRounds);
  ASSERT_THAT(wal_index_release_file(*coordinator, &observer), IsOk());
  EXPECT_THAT(coordinator->region_count(), ::testing::Optional(0u));
}

}  // namespace
}  // namespace quorvel::capture
