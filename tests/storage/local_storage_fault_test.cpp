// Fault injection through the platform seam: every file-system call of a commit,
// compaction, read or open is failed in turn (countdown), with ENOSPC and EIO. Each
// failure must carry the exact error, and after reopening the store must hold every
// acknowledged group, plus at most the one group whose commit failed, whole or not
// at all.
#include <cerrno>
#include <cstring>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_storage_test_helpers.h"
#include "storage/filesystem_local_storage.h"
#include "support/fault_injection_fs.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::storage {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::FaultInjectionFs;
using quorvel::testing::FaultPlan;
using quorvel::testing::IsOk;
using namespace quorvel::storage::test;

std::vector<LocalOperation> fault_group(int i) {
  const std::string n = std::to_string(i);
  return {put("k/" + std::to_string(i % 3), "value-" + n + std::string(200, 'x')),
          put("g/" + n, "v" + n), append("log", n + ";")};
}

// The exact error of a failed call with this errno and label.
base::RuntimeError expected_error(int code, const std::string& label) {
  if (code == ENOSPC) {
    return base::make_error(ErrorKind::StorageFull, "local storage is full during " + label);
  }
  return base::make_error(ErrorKind::StorageUnavailable,
                          "local storage failed during " + label + ": " + std::strerror(code));
}

// Checks the reopened store against the acknowledged groups and the one group that
// failed ambiguously (number `failed`, 0 for none).
void check_reopened(FilesystemLocalStorage& store, int acknowledged, int failed) {
  std::string log;
  std::map<std::string, std::string> k;
  for (int i = 1; i <= acknowledged; ++i) {
    ASSERT_THAT(store.read(name("g/" + std::to_string(i))),
                ::testing::Optional(bytes("v" + std::to_string(i))));
    log += std::to_string(i) + ";";
  }
  if (failed != 0) {
    // Settle the ambiguous attempt by committing it again.
    auto g = store.read(name("g/" + std::to_string(failed)));
    auto settled = store.commit(gid("n" + std::to_string(failed)), fault_group(failed));
    ASSERT_THAT(settled, IsOk());
    EXPECT_EQ(*settled, !g.has_value()) << "receipt and values agree";
    log += std::to_string(failed) + ";";
  }
  EXPECT_THAT(store.read(name("log")), ::testing::Optional(bytes(log)));
  for (int i = 1; i <= acknowledged; ++i) {
    ASSERT_THAT(store.commit(gid("n" + std::to_string(i)), fault_group(i)),
                ::testing::Optional(false));
  }
}

struct SweepCase {
  const char* label;
  std::uint32_t ops;
  int code;
  bool torn_write;
};

// Commits groups with a fault armed at the Nth call; sweeps N until the fault no
// longer fires. The small threshold makes compactions part of the sweep.
TEST(LocalStorageFaultTest, CommitSweep) {
  const std::vector<SweepCase> cases = {
      // Every open, write, fsync, truncate, rename, remove and directory fsync in turn.
      {"any mutating call ENOSPC", quorvel::testing::kFaultMutating, ENOSPC, false},
      {"any mutating call EIO, writes torn", quorvel::testing::kFaultMutating, EIO, true},
  };
  constexpr int kGroups = 14;
  constexpr std::uint64_t kThreshold = 2048;
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.label);
    int fired = 0;
    for (std::uint64_t nth = 1; nth < 400; ++nth) {
      SCOPED_TRACE(nth);
      quorvel::testing::TempDir dir;
      auto fs = std::make_shared<FaultInjectionFs>();
      fs->set_real_syncs(false);  // the sweep checks logic, not the disk
      auto opened = FilesystemLocalStorage::open(dir.path(), kThreshold, fs);
      ASSERT_THAT(opened, IsOk());
      auto store = std::move(*opened);
      fs->arm(FaultPlan{c.ops, nth, c.code, /*persistent=*/false, c.torn_write});
      int acknowledged = 0;
      int failed = 0;
      for (int i = 1; i <= kGroups; ++i) {
        auto applied = store->commit(gid("n" + std::to_string(i)), fault_group(i));
        if (applied) {
          ASSERT_TRUE(*applied);
          acknowledged = i;
          continue;
        }
        failed = i;
        EXPECT_EQ(applied.error(), expected_error(c.code, "group commit"));
        EXPECT_THAT(store->commit(gid("x"), std::vector{put("x", "1")}),
                    FailsWith(ErrorKind::StorageUnavailable,
                              "local storage must be reopened after failure"));
        EXPECT_THAT(store->read(name("log")),
                    FailsWith(ErrorKind::StorageUnavailable,
                              "local storage must be reopened after failure"));
        break;
      }
      const bool did_fire = fs->fired();
      ASSERT_THAT(store->close(), IsOk());
      store.reset();
      fs->disarm();
      if (!did_fire) break;
      ++fired;
      // A fault that does not fail the commit hit a call whose failure is ignored
      // (removing the compaction file after its rename); every group was applied.
      if (failed == 0) {
        EXPECT_EQ(acknowledged, kGroups);
      }
      auto reopened = FilesystemLocalStorage::open(dir.path(), kThreshold, fs);
      ASSERT_THAT(reopened, IsOk());
      check_reopened(**reopened, acknowledged, failed);
    }
    EXPECT_GT(fired, 0);
  }
}

TEST(LocalStorageFaultTest, ReadFailureFailsTheStore) {
  quorvel::testing::TempDir dir;
  auto fs = std::make_shared<FaultInjectionFs>();
  auto store = FilesystemLocalStorage::open(dir.path(), 1ull << 30, fs);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT((*store)->commit(gid("g"), std::vector{put("a", "value")}), IsOk());
  fs->arm(FaultPlan{quorvel::testing::kFaultRead, 1, EIO});
  EXPECT_EQ((*store)->read(name("a")).error(), expected_error(EIO, "read"));
  fs->disarm();
  EXPECT_THAT((*store)->read(name("a")),
              FailsWith(ErrorKind::StorageUnavailable, "local storage must be reopened after failure"));
  EXPECT_THAT((*store)->close(), IsOk());
  auto reopened = FilesystemLocalStorage::open(dir.path(), 1ull << 30, fs);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_THAT((*reopened)->read(name("a")), ::testing::Optional(bytes("value")));
}

// Open and recovery with a fault at every call: the error is an I/O error with one of
// the documented labels, the lock is released, and a clean reopen finds everything.
TEST(LocalStorageFaultTest, OpenSweepWithTornTail) {
  const std::vector<std::string> labels = {
      "open root", "inspect root", "inspect local path", "acquire owner lock",
      "remove interrupted compaction", "open container", "inspect container",
      "inspect recovery log", "read recovery log", "tail recovery"};
  int fired = 0;
  for (std::uint64_t nth = 1; nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    quorvel::testing::TempDir dir;
    {
      auto store = FilesystemLocalStorage::open(dir.path(), 1ull << 30);
      ASSERT_THAT(store, IsOk());
      for (int i = 1; i <= 3; ++i) {
        ASSERT_THAT((*store)->commit(gid("n" + std::to_string(i)), fault_group(i)), IsOk());
      }
    }
    // A torn fourth record for recovery to cut.
    const std::string path = dir.file("quorvel_runtime-local-v1.bin");
    write_file(path, read_file(path) + "GRP1\x00\x00");
    write_file(dir.file("quorvel_runtime-local-v1.compact.tmp"), "leftover");

    auto fs = std::make_shared<FaultInjectionFs>();
    fs->set_real_syncs(false);
    fs->arm(FaultPlan{quorvel::testing::kFaultAll & ~quorvel::testing::kFaultSyncDirectory, nth, EIO});
    auto store = FilesystemLocalStorage::open(dir.path(), 1ull << 30, fs);
    const bool did_fire = fs->fired();
    fs->disarm();
    if (!did_fire) {
      ASSERT_THAT(store, IsOk());
      break;
    }
    ++fired;
    if (!store) {
      const std::string& message = store.error().message;
      bool labelled = false;
      for (const std::string& label : labels) {
        labelled |= store.error() == expected_error(EIO, label);
      }
      EXPECT_TRUE(labelled) << message;
    }
    store = {};
    auto reopened = FilesystemLocalStorage::open(dir.path(), 1ull << 30, fs);
    ASSERT_THAT(reopened, IsOk());
    check_reopened(**reopened, 3, 0);
  }
  EXPECT_GT(fired, 5);
}

}  // namespace
}  // namespace quorvel::storage
