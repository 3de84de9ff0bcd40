// quorvel_open_v1 and quorvel_open_revision_v1: the order of their checks with the
// exact failures, the registration of the new object, and the Remote's borrower
// count - raised once per object opened on the Remote, untouched by every failed
// open, given back when the registration itself fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application_abi/handle_counter.h"
#include "application_abi_test_support.h"
#include "open_rows_test_support.h"
#include "support/allocation_faults.h"

namespace quorvel::application_abi::open_rows_test {
namespace {

using test::internal_failure_texts;
using test::invalid_argument_texts;

using test::kLiveHandle;
constexpr std::string_view kNonemptyPath = "Pass a nonempty local path and retry.";
const ErrorTexts kRemoteClosed{1, "remote_closed", "remote is closed", "Open a new Remote and retry."};

// Places the application handle counter at its last value for one scope, so the
// next registration fails as exhausted; restores it afterwards.
class ExhaustedHandles {
 public:
  // The Database and the Snapshot registrations below both fail from this one counter, so an
  // instance should surround just the open under test: a helper that registers something in the
  // same scope would fail too.
  ExhaustedHandles() : saved_(application_handle_counter_for_testing()) {
    set_application_handle_counter_for_testing(std::numeric_limits<std::uint64_t>::max());
  }
  // Goes back to the saved value rather than to a fixed start, so that numbers already given to
  // live handles do not come round again.
  ~ExhaustedHandles() { set_application_handle_counter_for_testing(saved_); }

 private:
  std::uint64_t saved_;
};

// Passes the string's pointer and length through unchanged, bytes that are not UTF-8 included. A
// string cannot stand for null path data, so those cases call the export directly.
std::uint32_t open_database(const std::string& path, std::uint64_t remote, const QuorvelOpenOptionsV1* options,
                            std::uint64_t* out, QuorvelErrorV1* error) {
  return quorvel_open_v1(bytes_of(path), path.size(), remote, options, out, error);
}

// Takes the revision by reference, so the case of a null revision has to call the export directly
// as well.
std::uint32_t open_revision(const std::string& path, const sdk::Revision& revision, std::uint64_t remote,
                            const QuorvelOpenOptionsV1* options, std::uint64_t* out, QuorvelErrorV1* error) {
  return quorvel_open_revision_v1(bytes_of(path), path.size(), revision.data(), remote, options, out, error);
}

TEST(OpenDatabase, LocalOpenRegistersAnOpenDatabaseWithoutRemote) {
  ::quorvel::testing::TempDir dir;
  const QuorvelOpenOptionsV1 options = manual_open_options();
  for (int round = 0; round < 2; ++round) {  // the second round reopens what the first closed
    // Out parameters start at 77 here and in most tests below, so that a handle or a 0 found
    // afterwards must have been written by the call.
    std::uint64_t handle = 77;
    QuorvelErrorV1 error{};
    // The first round passes options, the second a null pointer, which must be accepted as well.
    ASSERT_EQ(open_database(dir.file("db"), 0, round == 0 ? &options : nullptr, &handle, &error), 0u);
    EXPECT_TRUE(test::is_reset(error));
    ASSERT_NE(handle, 0u);
    auto entry = database_registry_lookup(handle);
    ASSERT_TRUE(entry.has_value());
    {
      // The entry is locked only inside this block, so the lock is gone before close_database
      // works on the same entry.
      auto locked = lock_entry(*entry);
      ASSERT_TRUE(locked.has_value());
      EXPECT_EQ((*locked)->remote, nullptr);
      EXPECT_FALSE((*locked)->closed);
      EXPECT_EQ((*locked)->explicit_connections, 0u);
      EXPECT_FALSE((*locked)->active_transaction.active);
      // Only in the first round: the directory is kept between the rounds, and creating the table
      // a second time would fail.
      if (round == 0) execute(*(*locked)->database, "CREATE TABLE t(x)");
    }
    close_database(handle);
  }
}

// Most cases break one argument and expect its exact texts. The order shows where two are wrong at
// once: with a bad options size and an unknown Remote, the expected failure names the options, so
// those are checked first. quorvel_open_revision_v1 has these two the other way round, as its own
// test below shows.
TEST(OpenDatabase, RefusalsInTheOrderOfTheChecks) {
  RegisteredRemote remote;
  ::quorvel::testing::TempDir dir;
  const std::string path = dir.file("db");
  const QuorvelOpenOptionsV1 good = manual_open_options();
  QuorvelOpenOptionsV1 wrong_size = good;
  wrong_size.struct_size = 200;
  // 18446744073709551608, far above the handles a test run gives out, so the lookup finds nothing.
  // It is nonzero because 0 means a local Database here.
  const std::uint64_t unknown_remote = std::numeric_limits<std::uint64_t>::max() - 7;

  struct Case {
    const char* name;
    std::function<std::uint32_t(std::uint64_t*, QuorvelErrorV1*)> call;
    ErrorTexts expected;
  };
  const std::vector<Case> cases = {
      {"no output", [&](std::uint64_t*, QuorvelErrorV1* e) { return open_database(path, 0, &good, nullptr, e); },
       invalid_argument_texts("database output is null", "Pass a writable database output and retry.")},
      {"empty path with null data",
       [&](std::uint64_t* out, QuorvelErrorV1* e) { return quorvel_open_v1(nullptr, 0, 0, &good, out, e); },
       invalid_argument_texts("database path is empty", std::string(kNonemptyPath))},
      {"null data",
       [&](std::uint64_t* out, QuorvelErrorV1* e) { return quorvel_open_v1(nullptr, 3, 0, &good, out, e); },
       invalid_argument_texts("database path data is null for a nonempty slice", "Pass readable bytes and retry.")},
      {"path not UTF-8",
       [&](std::uint64_t* out, QuorvelErrorV1* e) { return open_database("\xff/db", 0, &good, out, e); },
       invalid_argument_texts("database path is not valid UTF-8", "Pass valid UTF-8 and retry.")},
      {"options before the Remote",
       [&](std::uint64_t* out, QuorvelErrorV1* e) { return open_database(path, unknown_remote, &wrong_size, out, e); },
       invalid_argument_texts("open options has the wrong structure size",
                              "Initialize the structure with the matching Application ABI function.")},
      {"unknown Remote",
       [&](std::uint64_t* out, QuorvelErrorV1* e) { return open_database(path, unknown_remote, &good, out, e); },
       invalid_argument_texts("remote handle is invalid or released", std::string(kLiveHandle))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t out = 77;
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return c.call(&out, e); }), c.expected);
    // The case without an output passes null instead of &out, so `out` keeps its 77 there. In the
    // other cases the failed call must have set it to 0.
    if (std::string_view(c.name) != "no output") {
      EXPECT_EQ(out, 0u);
    }
  }
  EXPECT_EQ(remote.borrowers(), 0u);

  // A released entry still held by a caller, then a closed Remote: neither borrows.
  RegisteredRemote released;
  // The entry can still be found under its number but is marked released, which gives "remote is
  // released" instead of the "invalid or released" of a number that is not found.
  released.mark_released();
  std::uint64_t out = 77;
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return open_database(path, released.handle, &good, &out, e); }),
            invalid_argument_texts("remote is released", std::string(kLiveHandle)));
  // Closing does not unregister the Remote: its handle is still found, and the open fails with the
  // remote_closed code rather than as an invalid argument.
  remote.close();
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return open_database(path, remote.handle, &good, &out, e); }),
            kRemoteClosed);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(remote.borrowers(), 0u);
}

TEST(OpenDatabase, EachDatabaseOnARemoteIsOneBorrowerAndAFailedOpenIsNone) {
  RegisteredRemote remote;
  ::quorvel::testing::TempDir dir;
  const QuorvelOpenOptionsV1 options = manual_open_options();
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // The error record is null in this and several later opens, which a successful call has to
  // accept.
  ASSERT_EQ(open_database(dir.file("a"), remote.handle, &options, &first, nullptr), 0u);
  ASSERT_EQ(open_database(dir.file("b"), remote.handle, &options, &second, nullptr), 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(remote.borrowers(), 2u);
  {
    auto entry = database_registry_lookup(first);
    ASSERT_TRUE(entry.has_value());
    auto locked = lock_entry(*entry);
    ASSERT_TRUE(locked.has_value());
    // The Database's entry refers to the very entry of the Remote, not to an equal one; this is
    // the Remote whose count goes down when the Database closes.
    EXPECT_EQ((*locked)->remote, remote.entry);
  }

  // The directory is held by the first Database: the SDK open fails, nothing is
  // borrowed or registered.
  std::uint64_t out = 77;
  const ErrorTexts busy =
      failure_of([&](QuorvelErrorV1* e) { return open_database(dir.file("a"), remote.handle, &options, &out, e); });
  EXPECT_EQ(busy.message, "local directory is already open by another database or snapshot");
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(remote.borrowers(), 2u);

  // Each close gives back one borrow, so the count falls from 2 to 0.
  close_database(first);
  close_database(second);
  EXPECT_EQ(remote.borrowers(), 0u);
}

TEST(OpenDatabase, FailedRegistrationGivesTheBorrowBackAndDropsTheDatabase) {
  RegisteredRemote remote;
  ::quorvel::testing::TempDir dir;
  const QuorvelOpenOptionsV1 options = manual_open_options();
  // Handle 0 makes a local Database, which has no borrow to return; the second turn has one. Both
  // use the same directory, so the second also needs the first to have let go of it.
  for (const std::uint64_t remote_handle : {std::uint64_t{0}, remote.handle}) {
    std::uint64_t out = 77;
    {
      // The open itself gets through, and only the registration at its end fails. The scope ends
      // before the directory is opened again, since that open needs a fresh handle number.
      ExhaustedHandles exhausted;
      EXPECT_EQ(failure_of(
                    [&](QuorvelErrorV1* e) { return open_database(dir.file("db"), remote_handle, &options, &out, e); }),
                internal_failure_texts("database handle space is exhausted"));
    }
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(remote.borrowers(), 0u);
    // The dropped Database let go of its directory: it opens again at once.
    ASSERT_EQ(open_database(dir.file("db"), remote_handle, &options, &out, nullptr), 0u);
    close_database(out);
  }
}

TEST(OpenDatabase, ThreadsOpeningOnOneRemoteEachBorrowOnce) {
  RegisteredRemote remote;
  ::quorvel::testing::TempDir dir;
  const QuorvelOpenOptionsV1 options = manual_open_options();
  constexpr int kThreads = 4;
  std::vector<std::uint64_t> handles(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it. The vector has its full size
    // from the start and each thread writes only its own element, so the handles need no lock; the
    // directories differ too, leaving the Remote as what the threads share.
    threads.emplace_back([&, i] {
      EXPECT_EQ(open_database(dir.file("db" + std::to_string(i)), remote.handle, &options, &handles[i], nullptr), 0u);
    });
  }
  for (auto& thread : threads) thread.join();
  // A repeated handle makes the set smaller: if two opens had failed and left their 0, the four
  // handles would give at most three values.
  EXPECT_EQ(std::set<std::uint64_t>(handles.begin(), handles.end()).size(), std::size_t{kThreads});
  // Read after all threads have joined. An increment lost between two threads would leave the
  // count below 4.
  EXPECT_EQ(remote.borrowers(), std::uint64_t{kThreads});
  for (const std::uint64_t handle : handles) close_database(handle);
  EXPECT_EQ(remote.borrowers(), 0u);
}

TEST(OpenRevision, SnapshotOfAPublishedRevisionReadsItsRowsAndBorrowsTheRemote) {
  RegisteredRemote remote;
  ::quorvel::testing::TempDir dir;
  // The writer behind this revision no longer borrows when the helper returns: the count of 2
  // further down is the Database and the Snapshot alone.
  const sdk::Revision revision = publish_rows(remote, dir.file("writer"));
  const QuorvelOpenOptionsV1 options = manual_open_options();
  std::uint64_t database = 0;
  ASSERT_EQ(open_database(dir.file("db"), remote.handle, &options, &database, nullptr), 0u);

  std::uint64_t snapshot = 77;
  QuorvelErrorV1 error{};
  ASSERT_EQ(open_revision(dir.file("snap"), revision, remote.handle, nullptr, &snapshot, &error), 0u);
  EXPECT_TRUE(test::is_reset(error));
  ASSERT_NE(snapshot, 0u);
  EXPECT_EQ(remote.borrowers(), 2u);
  auto opened = snapshot_of(snapshot);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->revision(), revision);
  EXPECT_EQ(snapshot_integers(*opened, "SELECT x FROM t ORDER BY x"), (std::vector<std::int64_t>{1, 2}));
  // Drops the test's own reference first, so that close_snapshot does not work on a Snapshot the
  // test still holds.
  opened.reset();

  close_snapshot(snapshot);
  // Down from 2 to 1: closing the Snapshot gives back its own borrow and leaves the one of the
  // Database.
  EXPECT_EQ(remote.borrowers(), 1u);
  close_database(database);
  EXPECT_EQ(remote.borrowers(), 0u);
}

TEST(OpenRevision, RefusalsInTheOrderOfTheChecks) {
  RegisteredRemote remote;
  ::quorvel::testing::TempDir dir;
  const std::string path = dir.file("snap");
  const sdk::Revision revision{};
  const QuorvelOpenOptionsV1 good = manual_open_options();
  QuorvelOpenOptionsV1 bad_flags = good;
  bad_flags.flags = 16;
  const std::uint64_t unknown_remote = std::numeric_limits<std::uint64_t>::max() - 7;
  // A missing revision and a missing output share one failure, so its text does not tell which of
  // them was null.
  const ErrorTexts null_arguments = invalid_argument_texts("revision or snapshot output is null",
                                                           "Pass a readable revision and writable output, then retry.");
  const ErrorTexts unknown_flags =
      invalid_argument_texts("open options contain unknown flags", "Set only documented option flags and retry.");

  struct Case {
    const char* name;
    std::function<std::uint32_t(std::uint64_t*, QuorvelErrorV1*)> call;
    ErrorTexts expected;
  };
  // The last two cases use the same bad flags. With an unknown Remote the failure names the
  // Remote; with a usable one it names the flags. Together they show that the Remote is checked
  // first and that the flags are indeed refused. Remote 0 is an error here, since a Snapshot
  // cannot be local.
  const std::vector<Case> cases = {
      {"no output",
       [&](std::uint64_t*, QuorvelErrorV1* e) {
         return open_revision(path, revision, remote.handle, &good, nullptr, e);
       },
       null_arguments},
      {"no revision",
       [&](std::uint64_t* out, QuorvelErrorV1* e) {
         return quorvel_open_revision_v1(bytes_of(path), path.size(), nullptr, remote.handle, &good, out, e);
       },
       null_arguments},
      {"empty path",
       [&](std::uint64_t* out, QuorvelErrorV1* e) {
         return quorvel_open_revision_v1(nullptr, 0, revision.data(), remote.handle, &good, out, e);
       },
       invalid_argument_texts("snapshot path is empty", std::string(kNonemptyPath))},
      {"Remote 0",
       [&](std::uint64_t* out, QuorvelErrorV1* e) { return open_revision(path, revision, 0, &good, out, e); },
       invalid_argument_texts("remote handle must be nonzero", std::string(kLiveHandle))},
      {"the Remote before the options",
       [&](std::uint64_t* out, QuorvelErrorV1* e) {
         return open_revision(path, revision, unknown_remote, &bad_flags, out, e);
       },
       invalid_argument_texts("remote handle is invalid or released", std::string(kLiveHandle))},
      {"options of a usable Remote",
       [&](std::uint64_t* out, QuorvelErrorV1* e) {
         return open_revision(path, revision, remote.handle, &bad_flags, out, e);
       },
       unknown_flags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t out = 77;
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) { return c.call(&out, e); }), c.expected);
    // Both cases fail with the shared null-argument texts. Without an output there is nothing to
    // look at, and for a missing revision the test leaves open what becomes of `out`.
    if (std::string_view(c.name) != "no output" && std::string_view(c.name) != "no revision") {
      EXPECT_EQ(out, 0u);
    }
  }

  // A closed Remote is refused before its options are looked at.
  remote.close();
  std::uint64_t out = 77;
  // The flags are bad here as well, so getting remote_closed shows the order and not merely the
  // refusal.
  EXPECT_EQ(
      failure_of([&](QuorvelErrorV1* e) { return open_revision(path, revision, remote.handle, &bad_flags, &out, e); }),
      kRemoteClosed);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(remote.borrowers(), 0u);
}

TEST(OpenRevision, FailedOpenOrRegistrationLeavesTheBorrowerCount) {
  RegisteredRemote remote;
  ::quorvel::testing::TempDir dir;
  const sdk::Revision revision = publish_rows(remote, dir.file("writer"));
  std::uint64_t out = 77;

  // A revision the bucket never had: the SDK open fails.
  sdk::Revision missing{};
  missing.fill(0x5a);
  // The texts are kept to compare with the next attempt. Only a nonzero category is required of
  // them, as the wording comes from the SDK.
  const ErrorTexts refused = failure_of(
      [&](QuorvelErrorV1* e) { return open_revision(dir.file("missing"), missing, remote.handle, nullptr, &out, e); });
  EXPECT_NE(refused.category, 0u);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(remote.borrowers(), 0u);
  // No directory the failed open made is left, however the path names it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  // Here the path ends in a slash and its parent does not exist either. The failure must be the
  // same, and `slash` itself must be gone afterwards, not just `snap` inside it.
  EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) {
              return open_revision(dir.file("slash/snap/"), missing, remote.handle, nullptr, &out, e);
            }),
            refused);
  EXPECT_FALSE(std::filesystem::exists(dir.file("slash")));

  {
    ExhaustedHandles exhausted;
    // This revision was published, so the SDK open succeeds and the directory is made before the
    // registration fails. The cleanup checked below is thus that of an opened Snapshot, not of a
    // failed open.
    EXPECT_EQ(failure_of([&](QuorvelErrorV1* e) {
                return open_revision(dir.file("snap"), revision, remote.handle, nullptr, &out, e);
              }),
              internal_failure_texts("snapshot handle space is exhausted"));
  }
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(remote.borrowers(), 0u);
  // The Snapshot that could not be registered was closed, which removed its directory.
  EXPECT_FALSE(std::filesystem::exists(dir.file("snap")));
}

// Every allocation of the calling thread in an open on a Remote fails once, the
// registration's included: a failed open answers out of memory and gives the
// Remote's borrow back, so the borrower count is as it was after every trial.
TEST(OpenAllocationFailure, AFailedOpenOnARemoteGivesTheBorrowBack) {
  if (!::quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  RegisteredRemote remote;
  ::quorvel::testing::TempDir dir;
  const sdk::Revision revision = publish_rows(remote, dir.file("writer"));
  const QuorvelOpenOptionsV1 options = manual_open_options();
  // Pairs each open with the close for its kind of handle, so the same sweep can run over both.
  struct Case {
    const char* name;
    std::function<std::uint32_t(const std::string&, std::uint64_t*, QuorvelErrorV1*)> open;
    std::function<void(std::uint64_t)> close;
  };
  const std::vector<Case> cases = {
      {"database",
       [&](const std::string& path, std::uint64_t* out, QuorvelErrorV1* e) {
         return open_database(path, remote.handle, &options, out, e);
       },
       [](std::uint64_t handle) { close_database(handle); }},
      {"snapshot",
       [&](const std::string& path, std::uint64_t* out, QuorvelErrorV1* e) {
         return open_revision(path, revision, remote.handle, &options, out, e);
       },
       [](std::uint64_t handle) { close_snapshot(handle); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool fired = true;
    // Trial n fails the n-th allocation. If an open made 3, trials 1 to 3 would fire and trial 4
    // would not, which ends the loop with every allocation covered. The bound stops a sweep that
    // never gets there; `fired` is then still true and the check after the loop fails.
    for (std::uint64_t nth = 1; fired && nth < 20000; ++nth) {
      SCOPED_TRACE(nth);
      // Each trial has its own directory, so nothing an earlier one left on disk changes the
      // allocations of the next.
      const std::string path = dir.file(std::string(c.name) + "-" + std::to_string(nth));
      std::uint64_t out = 0;
      QuorvelErrorV1 error{};
      std::uint32_t status = 0;
      {
        ::quorvel::testing::FailingAllocation failing(nth);
        // Only the open runs under the fault. Building the path, reading the error and closing are
        // outside the block, where a failing allocation would upset the test itself.
        status = c.open(path, &out, &error);
        fired = failing.fired();
      }
      // The status decides, not `fired`: an open may get over a failed allocation and still
      // succeed. Its handle must then be closed, or the count below would not be 0.
      if (status == 0) {
        c.close(out);
      } else {
        EXPECT_EQ(test::take_error(error).message, "out of memory in the quorvel Application ABI");
        EXPECT_EQ(out, 0u);
      }
      // An ASSERT, because a borrow left over from one trial would make the count wrong in all
      // later ones; stopping here keeps the trace on the allocation that caused it.
      ASSERT_EQ(remote.borrowers(), 0u);
    }
    EXPECT_FALSE(fired) << "the sweep did not reach the end of the open";
  }
}

}  // namespace
}  // namespace quorvel::application_abi::open_rows_test
