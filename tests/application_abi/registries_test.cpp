// The seven registries, their one handle counter, the entry locks and the state
// checks of the gates, the counters kept in entries, and the release step. The
// entries here hold no SDK objects: the frame never looks into them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "application_abi_test_support.h"

namespace quorvel::application_abi {
namespace {

using test::ErrorTexts;
using test::FailsWithError;
using test::internal_failure_texts;
using test::invalid_argument_texts;
using test::invalid_state_texts;

using test::kLiveHandle;

// Restores the application handle counter when a test moved it.
class CounterRestore {
 public:
  // Saves the counter as it stands at construction, so a test must build this object before it
  // moves the counter. The destructor puts the value back even when a failed ASSERT leaves the
  // test early.
  CounterRestore() : saved_(application_handle_counter_for_testing()) {}
  ~CounterRestore() { set_application_handle_counter_for_testing(saved_); }

 private:
  std::uint64_t saved_;
};

// One registry kind as the table below drives it.
struct Kind {
  // Opens the kind's messages: "rows" gives "rows handle must be nonzero" and "rows handle space
  // is exhausted".
  std::string_view word;
  std::function<sdk::SdkResult<std::uint64_t>()> insert;
  std::function<sdk::SdkResult<void>(std::uint64_t)> lookup;
  // One text serves both the zero handle and the unknown handle of a kind.
  std::string_view remediation;
};

// Wraps a typed lookup so that kinds with different entry types fit one table. A failure comes
// through with its error, while a found entry is dropped and only the success is reported.
template <class Entry>
std::function<sdk::SdkResult<void>(std::uint64_t)> lookup_of(sdk::SdkResult<Entry> (*lookup)(std::uint64_t)) {
  return [lookup](std::uint64_t handle) -> sdk::SdkResult<void> {
    QV_TRY(lookup(handle));
    return {};
  };
}

// Lists the kinds that share the same insert and lookup rules. String lists are left out because
// their lookup has no message for zero and their empty value takes no handle, so the tests below
// cover them by hand.
std::vector<Kind> kinds() {
  return {
      {"database", [] { return database_registry_insert(nullptr, nullptr); }, lookup_of(&database_registry_lookup),
       kLiveHandle},
      {"connection", [] { return connection_registry_insert(nullptr, nullptr); },
       lookup_of(&connection_registry_lookup), kLiveHandle},
      {"transaction", [] { return transaction_registry_insert(std::shared_ptr<DatabaseEntry>()); },
       lookup_of(&transaction_registry_lookup), kLiveHandle},
      {"snapshot", [] { return snapshot_registry_insert(nullptr, nullptr); }, lookup_of(&snapshot_registry_lookup),
       kLiveHandle},
      {"remote", [] { return remote_registry_insert(nullptr); }, lookup_of(&remote_registry_lookup), kLiveHandle},
      {"rows", [] { return rows_registry_insert(sdk::SdkRows{}); }, lookup_of(&rows_registry_lookup),
       "Pass a live rows handle and retry."},
  };
}

TEST(Registries, ZeroUnknownAndRemovedHandlesFailWithTheKindsMessages) {
  for (const Kind& kind : kinds()) {
    const std::string word(kind.word);
    const std::string remediation(kind.remediation);
    // Zero is refused with a message of its own, before any entry of this round exists.
    EXPECT_THAT(kind.lookup(0), FailsWithError(invalid_argument_texts(word + " handle must be nonzero", remediation)));
    auto handle = kind.insert();
    ASSERT_TRUE(handle.has_value()) << word;
    EXPECT_TRUE(kind.lookup(*handle).has_value()) << word;
    // This value stands for a handle that was not handed out: the counter would have to climb
    // almost to its limit to reach it.
    EXPECT_THAT(kind.lookup(std::numeric_limits<std::uint64_t>::max() - 1),
                FailsWithError(invalid_argument_texts(word + " handle is invalid or released", remediation)));
  }
  // The string-list lookup has no zero test; its remediation is its own.
  const ErrorTexts unknown_list = invalid_argument_texts("string-list handle is invalid or released",
                                                         "Use the list only until its owning result is released.");
  // Zero gets the same text as an unknown handle here, although inserting an empty list returns
  // zero. Callers must treat zero as the empty list themselves and not look it up.
  EXPECT_THAT(string_list_registry_lookup(0), FailsWithError(unknown_list));
  EXPECT_THAT(string_list_registry_lookup(std::numeric_limits<std::uint64_t>::max() - 1), FailsWithError(unknown_list));
}

// The set outlives the rounds and is shared by the kinds, so a repeat within one registry and a
// clash between two registries both fail. Separate counters per registry would already clash in
// the first round.
TEST(Registries, EveryKindDrawsFromOneCounterAndNoHandleRepeats) {
  std::set<std::uint64_t> seen;
  for (int round = 0; round < 3; ++round) {
    for (const Kind& kind : kinds()) {
      auto handle = kind.insert();
      ASSERT_TRUE(handle.has_value());
      EXPECT_NE(*handle, 0u);
      // The second member of the insert result is false when the value was already in the set.
      EXPECT_TRUE(seen.insert(*handle).second) << *handle;
    }
    // The list needs an element, because an empty one returns zero without drawing from the
    // counter.
    auto list = string_list_registry_insert({"a"});
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(seen.insert(*list).second);
  }
}

// Checks that drawing a handle is atomic across threads and across registries, not only within one
// registry lock.
TEST(Registries, ThreadsCreatingObjectsAtOnceGetDistinctHandles) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Sized before the threads start, so the outer vector does not reallocate while they run. Each
  // thread appends only to its own inner vector, which is why no lock is needed.
  std::vector<std::vector<std::uint64_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Alternates between two registries so that callers holding different registry locks
        // compete for the one counter.
        auto handle = (i % 2 == 0) ? remote_registry_insert(nullptr) : rows_registry_insert(sdk::SdkRows{});
        // A failed insert is not recorded, so it shows up below as a list shorter than 200.
        if (handle) handles[t].push_back(*handle);
      }
    });
  }
  // Joining comes first, since the lists may only be read once their writers are done.
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : handles) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kPerThread));
    all.insert(list.begin(), list.end());
  }
  // 8 threads with 200 handles each must give 1600 distinct values; one duplicate would leave the
  // set at 1599.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// With the counter at its maximum an insert must refuse instead of wrapping round to zero, which
// is reserved, or to handles that are still live.
TEST(Registries, ExhaustedCounterRefusesEveryInsertWithTheKindsNoun) {
  // Without the restore, later tests in the same process could not insert anything.
  CounterRestore restore;
  set_application_handle_counter_for_testing(std::numeric_limits<std::uint64_t>::max());
  for (const Kind& kind : kinds()) {
    EXPECT_THAT(kind.insert(), FailsWithError(internal_failure_texts(std::string(kind.word) +
                                                                     " handle space is exhausted")));
  }
  EXPECT_THAT(string_list_registry_insert({"a"}),
              FailsWithError(internal_failure_texts("string list handle space is exhausted")));
  // The empty list needs no handle.
  EXPECT_EQ(string_list_registry_insert({}).value(), 0u);
  // The refused inserts left the counter where it was, so the exhausted state is permanent and
  // does not wrap on a later try.
  EXPECT_EQ(application_handle_counter_for_testing(), std::numeric_limits<std::uint64_t>::max());
}

// Forces a handle to be drawn twice. The counter holds the next value to hand out, so setting it
// back to the first handle makes the following insert draw that same handle: if the first was 41,
// the second insert also gets 41.
TEST(Registries, CollisionKeepsTheRegisteredEntry) {
  auto first = remote_registry_insert(nullptr);
  ASSERT_TRUE(first.has_value());
  auto registered = remote_registry_lookup(*first);
  ASSERT_TRUE(registered.has_value());
  {
    // The inner scope moves the counter forward again before the test ends, so that later inserts
    // do not run into handles already registered.
    CounterRestore restore;
    set_application_handle_counter_for_testing(*first);
    EXPECT_THAT(remote_registry_insert(nullptr), FailsWithError(internal_failure_texts("remote handle collision")));
  }
  auto still = remote_registry_lookup(*first);
  ASSERT_TRUE(still.has_value());
  // Comparing addresses shows that the failed insert did not put its own new entry in place of the
  // old one.
  EXPECT_EQ(still->get(), registered->get());
}

// Uses a registry of its own, because poisoning a shared one would make later tests in the process
// fail.
TEST(Registries, PoisonedRegistryLockFailsEveryOperation) {
  ApplicationRegistry<std::shared_ptr<const StringList>> registry(string_list_registry_names());
  // Inserted before the poisoning, so the lookup and the removal below fail because of the lock
  // and not because the handle is unknown.
  auto handle = registry.insert(std::make_shared<const StringList>(StringList{"x"}));
  ASSERT_TRUE(handle.has_value());
  registry.mutex_for_testing().mark_poisoned();
  const ErrorTexts poisoned = internal_failure_texts("string-list registry lock is poisoned");
  EXPECT_THAT(registry.lookup(*handle), FailsWithError(poisoned));
  EXPECT_THAT(registry.remove(*handle), FailsWithError(poisoned));
  EXPECT_THAT(registry.insert(std::make_shared<const StringList>()), FailsWithError(poisoned));
}

// Removing zero reports success because the empty list has no entry to miss. For other handles the
// result tells whether an entry was there, so the second removal of the same handle returns false.
TEST(StringLists, EmptyListIsHandleZeroAndRemovalReportsWhatItFound) {
  EXPECT_EQ(string_list_registry_insert({}).value(), 0u);
  EXPECT_TRUE(string_list_registry_remove(0));
  auto handle = string_list_registry_insert({"tx-1", "tx-2"});
  ASSERT_TRUE(handle.has_value());
  // Holds shared ownership of the list, which is what keeps the strings alive after the registry
  // drops its entry.
  auto held = string_list_registry_lookup(*handle);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(string_list_registry_remove(*handle));
  EXPECT_FALSE(string_list_registry_remove(*handle));
  // A reader that looked the list up keeps it readable.
  EXPECT_EQ(**held, (StringList{"tx-1", "tx-2"}));
}

// Removal and lookup share the message for a dead handle but differ in the remediation, so a
// caller who releases twice gets other advice than one who reads too late.
TEST(Rows, ReleaseOfZeroUnknownOrReleasedHandlesNamesItsOwnRemediation) {
  const ErrorTexts dead = invalid_argument_texts("rows handle is invalid or released",
                                                 "Release each live rows handle exactly once.");
  // Removal has no separate text for zero; it counts as one more handle that is not registered.
  EXPECT_THAT(rows_registry_remove(0), FailsWithError(dead));
  auto handle = rows_registry_insert(sdk::SdkRows{});
  ASSERT_TRUE(handle.has_value());
  // Taken before the release, so the rows remain readable through it at the end.
  auto reader = rows_registry_lookup(*handle);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(rows_registry_remove(*handle).has_value());
  EXPECT_THAT(rows_registry_remove(*handle), FailsWithError(dead));
  EXPECT_THAT(rows_registry_lookup(*handle),
              FailsWithError(invalid_argument_texts("rows handle is invalid or released",
                                                    "Pass a live rows handle and retry.")));
  EXPECT_TRUE((*reader)->rows.empty());
}

// Piles up the three states without clearing any. Each new state must win over those set before
// it, which fixes the order as released, then closed, then active transaction.
TEST(Gates, ReleasedClosedAndActiveTransactionInThatOrder) {
  auto handle = database_registry_insert(nullptr, nullptr);
  ASSERT_TRUE(handle.has_value());
  auto entry = database_registry_lookup(*handle).value();
  EXPECT_TRUE(gate_database(*handle).has_value());

  // The lock is a temporary that ends with this statement. Keeping it in a variable would leave
  // the entry locked when the gate below wants it.
  lock_entry(entry).value()->active_transaction.set(77);
  EXPECT_THAT(gate_database(*handle),
              FailsWithError(invalid_state_texts("database has an active transaction",
                                                 "Finish or release the transaction before this operation.")));
  // Refuses only a released entry, so a transaction does not stop it.
  EXPECT_TRUE(lock_live_database(*handle).has_value());  // status still answers

  lock_entry(entry).value()->closed = true;
  EXPECT_THAT(gate_database(*handle), FailsWithError(ErrorTexts{1, "database_closed", "database is closed",
                                                                "Open the database again before using it."}));

  // The entry is still registered, so the handle is found and it is the flag that gives "database
  // is released" instead of the unknown handle message.
  lock_entry(entry).value()->released = true;
  EXPECT_THAT(gate_database(*handle), FailsWithError(invalid_argument_texts("database is released", std::string(kLiveHandle))));
  EXPECT_THAT(lock_live_database(*handle),
              FailsWithError(invalid_argument_texts("database is released", std::string(kLiveHandle))));
}

// Each kind reports its own code and remediation for the closed state, so the texts cannot be
// built from the kind's noun alone.
TEST(Gates, ClosedErrorsOfEachKind) {
  auto connection = connection_registry_insert(nullptr, nullptr).value();
  lock_entry(connection_registry_lookup(connection).value()).value()->closed = true;
  EXPECT_THAT(gate_connection(connection), FailsWithError(ErrorTexts{1, "connection_closed", "connection is closed",
                                                                     "Open another connection and retry."}));
  auto snapshot = snapshot_registry_insert(nullptr, nullptr).value();
  lock_entry(snapshot_registry_lookup(snapshot).value()).value()->closed = true;
  EXPECT_THAT(gate_snapshot(snapshot), FailsWithError(ErrorTexts{1, "snapshot_closed", "snapshot is closed",
                                                                 "Open the revision again before querying it."}));
  auto remote = remote_registry_insert(nullptr).value();
  auto remote_entry = remote_registry_lookup(remote).value();
  lock_entry(remote_entry).value()->closed = true;
  const ErrorTexts closed{1, "remote_closed", "remote is closed", "Open a new Remote and retry."};
  EXPECT_THAT(gate_remote(remote), FailsWithError(closed));
  // The noun passed in replaces "remote" in the message only; the code and the remediation stay
  // the same.
  EXPECT_THAT(require_open(*lock_entry(remote_entry).value(), "target remote"),
              FailsWithError(ErrorTexts{1, "remote_closed", "target remote is closed", "Open a new Remote and retry."}));
  EXPECT_THAT(require_no_active_transaction(ActiveTransactionSlot{true, 5}, "connection"),
              FailsWithError(invalid_state_texts("connection has an active transaction",
                                                 "Finish or release the transaction before this operation.")));
}

// Slot and caller must agree on the number: 9 against 9 passes, 8 against 9 fails, and so does an
// empty slot. A mismatch is an internal failure because it means that the entries contradict each
// other, not that an argument was bad.
TEST(Gates, TransactionOwnershipMustNameTheTransaction) {
  EXPECT_TRUE(require_owned_by(ActiveTransactionSlot{true, 9}, 9, "database").has_value());
  EXPECT_THAT(require_owned_by(ActiveTransactionSlot{true, 8}, 9, "database"),
              FailsWithError(internal_failure_texts("database transaction ownership disagrees")));
  EXPECT_THAT(require_owned_by(ActiveTransactionSlot{}, 9, "connection"),
              FailsWithError(internal_failure_texts("connection transaction ownership disagrees")));
}

TEST(Release, RequiresTheCheckAndMakesTheHandleDeadForEveryLaterLookup) {
  auto handle = remote_registry_insert(nullptr).value();
  // Keeps the entry alive beyond its release, so that the flag can be read at the end.
  auto holder = remote_registry_lookup(handle).value();
  // The caller supplies the condition for a release and its error. It must hold in full, so the
  // test fails first one half and then the other.
  auto must_be_closed = [](const RemoteFields& fields) -> sdk::SdkResult<void> {
    if (fields.closed && fields.borrowers == 0) return {};
    return std::unexpected(invalid_state("remote must be closed and unborrowed before release",
                                         "Close dependent owners and the Remote, then retry."));
  };
  const ErrorTexts refused = invalid_state_texts("remote must be closed and unborrowed before release",
                                                 "Close dependent owners and the Remote, then retry.");
  // Refused because the remote is still open. The lookup after it shows that a refusal leaves the
  // handle registered.
  EXPECT_THAT(release_registered(remote_registry(), handle, must_be_closed), FailsWithError(refused));
  EXPECT_TRUE(remote_registry_lookup(handle).has_value());

  {
    // The block ends the lock before the release runs, since that needs the fields of the same
    // entry.
    auto locked = lock_entry(holder).value();
    locked->closed = true;
    locked->borrowers = 1;
  }
  // Now closed but with one borrower, so the second half of the condition refuses.
  EXPECT_THAT(release_registered(remote_registry(), handle, must_be_closed), FailsWithError(refused));
  lock_entry(holder).value()->borrowers = 0;

  EXPECT_TRUE(release_registered(remote_registry(), handle, must_be_closed).has_value());
  EXPECT_THAT(remote_registry_lookup(handle),
              FailsWithError(invalid_argument_texts("remote handle is invalid or released", std::string(kLiveHandle))));
  EXPECT_THAT(release_registered(remote_registry(), handle, must_be_closed),
              FailsWithError(invalid_argument_texts("remote handle is invalid or released", std::string(kLiveHandle))));
  EXPECT_THAT(release_registered(remote_registry(), 0, must_be_closed),
              FailsWithError(invalid_argument_texts("remote handle must be nonzero", std::string(kLiveHandle))));
  // A holder from before the release sees the released flag.
  EXPECT_THAT(require_not_released(*lock_entry(holder).value()),
              FailsWithError(invalid_argument_texts("remote is released", std::string(kLiveHandle))));
}

// An unchecked step would wrap: the maximum plus one gives 0, and 0 minus one gives the maximum.
// The count must therefore be tested before it is changed, and a refusal must leave it alone.
TEST(Counters, OverflowAndUnderflowLeaveTheCountAndNameIt) {
  std::uint64_t count = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THAT(raise_counter(count, kRemoteBorrowerOverflow),
              FailsWithError(internal_failure_texts("remote borrower count overflow")));
  EXPECT_EQ(count, std::numeric_limits<std::uint64_t>::max());
  count = 0;
  for (const std::string_view message : {kRemoteBorrowerUnderflowClosingDatabase,
                                         kRemoteBorrowerUnderflowClosingSnapshot, kDatabaseConnectionUnderflow}) {
    // The message given by the caller becomes the error text, which lets one helper tell apart the
    // places where a count went wrong.
    EXPECT_THAT(lower_counter(count, message), FailsWithError(internal_failure_texts(std::string(message))));
    EXPECT_EQ(count, 0u);
  }
  // The ordinary path goes from 0 to 1 and back to 0.
  EXPECT_TRUE(raise_counter(count, kDatabaseConnectionOverflow).has_value());
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(lower_counter(count, kDatabaseConnectionUnderflow).has_value());
  EXPECT_EQ(count, 0u);
}

TEST(Counters, UndoOfARaiseStopsAtZeroAndSkipsAPoisonedEntry) {
  // Starts with one borrower: the first undo takes the count to 0 and the second finds nothing to
  // take and leaves it there.
  auto remote = std::make_shared<RemoteEntry>(RemoteFields{nullptr, 1, false, false});
  return_remote_borrow(remote);
  return_remote_borrow(remote);
  EXPECT_EQ(lock_entry(remote).value()->borrowers, 0u);

  auto database = std::make_shared<DatabaseEntry>(DatabaseFields{});
  lock_entry(database).value()->explicit_connections = 2;
  QuorvelErrorV1 error;
  // The exception passes through the held lock before the guard catches it, and that unwinding is
  // what poisons the entry. The lock has to be a named local to be still held at the throw.
  guard_export(&error, [&]() -> sdk::SdkResult<void> {
    auto locked = lock_entry(database);
    throw std::runtime_error("poison");
  });
  test::take_error(error);
  return_database_connection(database);  // poisoned: the count stays as it is
  // A poisoned entry cannot be locked again, so the count of 2 cannot be read back here.
  EXPECT_THAT(lock_entry(database), FailsWithError(internal_failure_texts("database lock is poisoned")));
}

// A release racing lookups and locks from other threads: each caller either finds
// the handle dead or sees the released flag; none touches a freed entry.
TEST(Release, RacingUseSeesEitherADeadHandleOrTheReleasedFlag) {
  constexpr int kRounds = 50;
  // Each round needs a new handle, because a handle can be released only once and the race lasts
  // just for that moment.
  for (int round = 0; round < kRounds; ++round) {
    auto handle = remote_registry_insert(nullptr).value();
    lock_entry(remote_registry_lookup(handle).value()).value()->closed = true;
    std::atomic<int> outcomes[3] = {0, 0, 0};  // live, released flag, dead handle
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
      // Captures by reference are valid because the threads are joined inside the same round.
      users.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          // The lock is dropped at the end of each pass, so the release gets its turn between the
          // attempts.
          auto locked = lock_live_remote(handle);
          if (locked) {
            ++outcomes[0];
          } else if (locked.error().message == "remote is released") {
            // Reached when the thread found the entry before its removal but locked it after the
            // flag was set.
            ++outcomes[1];
          } else {
            EXPECT_EQ(locked.error().message, "remote handle is invalid or released");
            ++outcomes[2];
          }
        }
      });
    }
    // This check accepts any state, so the release cannot be refused and the race is only about
    // the handle.
    EXPECT_TRUE(release_registered(remote_registry(), handle, [](const RemoteFields&) -> sdk::SdkResult<void> {
                  return {};
                }).has_value());
    for (std::thread& user : users) user.join();
    // 4 threads with 20 attempts each make 80, so each attempt ended in exactly one of the three
    // outcomes.
    EXPECT_EQ(outcomes[0] + outcomes[1] + outcomes[2], 80);
  }
}

}  // namespace
}  // namespace quorvel::application_abi
