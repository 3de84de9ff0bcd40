// The bridge from automatic-sync statuses to the application's sync observer: one
// synchronisation result per outcome kind (a table of statuses), none for kinds 0
// and 6, and a real Database on a Remote whose observer hears its automatic
// publication.
#include "sdk/open_sync_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "open_test_support.h"

namespace quorvel::sdk::open_test {
namespace {

// Every byte gets the same value, so revisions made from different bytes never compare equal and a
// result carrying the wrong one fails its comparison.
Revision revision_of(std::uint8_t byte) {
  Revision revision{};
  revision.fill(byte);
  return revision;
}

// Everything but the outcome keeps its default, so a revision, error or conflict detail is absent
// unless a test sets it.
AutoSyncStatus status_with(std::uint32_t outcome) {
  AutoSyncStatus status;
  status.last_outcome = outcome;
  return status;
}

// Comparing whole optional variants checks both the alternative chosen and its fields.
TEST(SyncEvent, EachOutcomeKindBecomesItsSyncResult) {
  // Kind 1 is valid with or without a revision, unlike kinds 2 and 3, which turn into failures
  // when it is absent.
  AutoSyncStatus unchanged = status_with(1);
  EXPECT_EQ(sync_event_result(unchanged), std::optional<SyncResult>(SyncUnchanged{}));
  unchanged.attempt_revision = revision_of(1);
  EXPECT_EQ(sync_event_result(unchanged), std::optional<SyncResult>(SyncUnchanged{revision_of(1)}));

  AutoSyncStatus published = status_with(2);
  published.attempt_revision = revision_of(2);
  EXPECT_EQ(sync_event_result(published), std::optional<SyncResult>(SyncPublished{revision_of(2)}));

  AutoSyncStatus pulled = status_with(3);
  pulled.attempt_revision = revision_of(3);
  // The two lists hold different ids, so swapping pulled and quarantined on the way into
  // SyncPulled would fail the comparison.
  pulled.pull_details.pulled = {"tx-1", "tx-2"};
  pulled.pull_details.quarantined = {"tx-3"};
  EXPECT_EQ(sync_event_result(pulled),
            std::optional<SyncResult>(SyncPulled{{"tx-1", "tx-2"}, {"tx-3"}, revision_of(3)}));

  // A conflict takes its revision from conflict_revision, not from attempt_revision, and is still
  // reported when both reason and revision are absent.
  AutoSyncStatus conflict = status_with(4);
  EXPECT_EQ(sync_event_result(conflict), std::optional<SyncResult>(SyncConflict{}));
  conflict.conflict_reason = "head moved";
  conflict.conflict_revision = revision_of(4);
  EXPECT_EQ(sync_event_result(conflict), std::optional<SyncResult>(SyncConflict{"head moved", revision_of(4)}));

  EXPECT_EQ(sync_event_result(status_with(0)), std::nullopt);
  EXPECT_EQ(sync_event_result(status_with(6)), std::nullopt);
}

TEST(SyncEvent, PublishedOrPulledWithoutARevisionIsAFailedResult) {
  for (const auto& [outcome, message] : {std::pair{2u, "published synchronization omitted its revision"},
                                         std::pair{3u, "pulled synchronization omitted its revision"}}) {
    const std::optional<SyncResult> result = sync_event_result(status_with(outcome));
    // The assertion has to stop the test here: the next line dereferences the optional and takes
    // the SyncFailed alternative.
    ASSERT_TRUE(result && std::holds_alternative<SyncFailed>(*result));
    const SdkError& error = std::get<SyncFailed>(*result).error;
    EXPECT_EQ(error.code, "invalid_state");
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.remediation, "Report this runtime failure.");
    EXPECT_EQ(error.category, ErrorCategory::Caller);
  }
}

TEST(SyncEvent, FailedOutcomeMapsTheLastErrorAsASynchronisationEvent) {
  struct Case {
    std::optional<AutoSyncLastError> last_error;
    std::string_view code;
    std::string_view message;
  };
  // Some codes are translated and others pass through: "unavailable" becomes
  // "temporarily_unavailable", while "sqlite_error" stays as it is. The message is carried over
  // unchanged. The last row shows that kind 5 without a recorded error still yields a failure,
  // with an empty message.
  const Case cases[] = {
      {AutoSyncLastError{"unavailable", "bucket is busy"}, "temporarily_unavailable", "bucket is busy"},
      {AutoSyncLastError{"sqlite_error", "database is locked"}, "sqlite_error", "database is locked"},
      {AutoSyncLastError{"integrity_error", "bad digest"}, "integrity_failure", "bad digest"},
      {AutoSyncLastError{"history_retired", "retired"}, "revision_retired", "retired"},
      {std::nullopt, "internal_failure", ""},
  };
  for (const Case& c : cases) {
    AutoSyncStatus failed = status_with(5);
    failed.last_error = c.last_error;
    const std::optional<SyncResult> result = sync_event_result(failed);
    ASSERT_TRUE(result && std::holds_alternative<SyncFailed>(*result));
    EXPECT_EQ(std::get<SyncFailed>(*result).error.code, c.code);
    EXPECT_EQ(std::get<SyncFailed>(*result).error.message, c.message);
  }
}

TEST(SyncEvent, ObserverIsCalledOnlyForReportedOutcomesAndMayThrow) {
  int calls = 0;
  const SyncObserver observer = [&](const SyncResult&) {
    // Counted before the throw, so the call is recorded although the exception is swallowed. An
    // int is thrown, which a handler for std::exception alone would let escape.
    ++calls;
    throw 7;  // ignored
  };
  deliver_sync_event(observer, status_with(0));
  deliver_sync_event(observer, status_with(6));
  EXPECT_EQ(calls, 0);
  deliver_sync_event(observer, status_with(1));
  EXPECT_EQ(calls, 1);
  // An empty observer has to be skipped rather than called, and wrapping one gives an empty
  // observer again, so a bool test still tells that nobody listens.
  deliver_sync_event(SyncObserver{}, status_with(1));
  EXPECT_FALSE(static_cast<bool>(wrap_sync_observer(SyncObserver{})));
}

TEST(SyncEvent, AutomaticPublicationOfARemoteBoundDatabaseReachesItsObserver) {
  // Declared before the database because the observer captures them by reference: locals are
  // destroyed in reverse order, so they outlive it even when an assertion returns early.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SyncResult> results;
  TestRemote remote;
  ::quorvel::testing::TempDir dir;
  OpenOptions options = manual_options();
  // Nothing below asks for a synchronisation, so the publication must come from the automatic
  // mode.
  options.sync_policy = SdkSyncPolicy{SyncMode::Automatic, 1, 20, 20, 10, 100};
  options.sync_observer = [&](const SyncResult& result) {
    std::lock_guard lock(mutex);
    results.push_back(result);
    changed.notify_all();
  };
  QV_OPEN_OK(std::shared_ptr<Database> database, open_database(dir.file("db"), remote.remote.get(), options));
  ASSERT_THAT(execute(*database, "CREATE TABLE t(x)"), SdkOk());
  {
    // The wait releases the mutex, which lets the observer append its result. The block ends
    // before the close, so a result delivered during the close would not block on this lock.
    std::unique_lock lock(mutex);
    // A watchdog, not a timing assertion: the driver publishes within milliseconds.
    const bool published = changed.wait_for(lock, std::chrono::seconds(60), [&] {
      // The whole list is searched because other results may come before the publication. The
      // predicate also runs before the first wait, so a publication already delivered is not
      // missed.
      for (const SyncResult& result : results) {
        if (std::holds_alternative<SyncPublished>(result)) return true;
      }
      return false;
    });
    EXPECT_TRUE(published);
  }
  ASSERT_THAT(database_close(*database), SdkOk());
  auto head = read_current_revision(*remote.remote->exchange());
  ASSERT_TRUE(head.has_value()) << head.error().message;
  std::lock_guard lock(mutex);
  bool head_reported = false;
  for (const SyncResult& result : results) {
    // Several publications may have been reported, and one match is enough: with r1 then r2
    // reported and the head at r2, the flag goes from false to true and |= keeps it.
    if (const auto* published = std::get_if<SyncPublished>(&result)) head_reported |= published->revision == *head;
  }
  EXPECT_TRUE(head_reported);
}

}  // namespace
}  // namespace quorvel::sdk::open_test
