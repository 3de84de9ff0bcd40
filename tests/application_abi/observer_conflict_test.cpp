// A conflict met by automatic sync, as an application meets it: the sync observer
// is told, resolving from inside the observer is refused with a remediation that
// says where to do it instead, and a thread the observer wakes resolves it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "application_abi_test_support.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace quorvel::application_abi::observer_conflict_test {
namespace {

using test::ErrorTexts;

// The open export takes a path as raw bytes and a length. The pointer only looks into `text`, so
// the string has to outlive the call it is passed to.
const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// The ASSERT leaves only this helper when a statement fails: the calling test runs on, marked as
// failed, with the SQL and the error texts in its output.
void execute(std::uint64_t database, const std::string& sql) {
  QuorvelErrorV1 error;
  QuorvelExecuteResultV1 result;
  ASSERT_EQ(quorvel_database_execute_v1(database, sql.data(), sql.size(), nullptr, &result, sizeof result, &error), 0u)
      << sql << ": " << test::take_error(error);
}

// One manual sync step. A failed call is recorded as a test failure and answers 0; otherwise the
// outcome is copied out before the release, which is given the whole result record.
std::uint32_t sync_outcome(std::uint64_t database) {
  QuorvelErrorV1 error;
  QuorvelSyncResultV1 result;
  if (quorvel_database_sync_v1(database, &result, sizeof result, &error) != 0) {
    ADD_FAILURE() << test::take_error(error);
    return 0;
  }
  const std::uint32_t outcome = result.outcome;
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  return outcome;
}

// What the observer saw and what its own resolve call answered.
struct Observed {
  // Written by the test once Bob's open has returned, without the mutex. That must come before the
  // automatic policy is set, because the observer reads it as soon as it meets a conflict.
  std::uint64_t database = 0;
  std::mutex mutex;
  std::condition_variable changed;
  // What the waiting test looks for. It is set last, under the mutex, so whoever sees it true also
  // finds the two resolve fields filled.
  bool conflict = false;
  // Starts at 9, neither success (0) nor the refusal the test expects (1), so a value that was
  // never stored cannot pass for an answer.
  std::uint32_t resolve_result = 9;
  ErrorTexts resolve_error;
};

// Each result handed in is released here, whatever its outcome, before the function decides
// whether to go on; only a conflict reaches the shared state.
void observe(void* user_data, QuorvelSyncResultV1 result) {
  auto* observed = static_cast<Observed*>(user_data);
  const bool conflict = result.outcome == QUORVEL_SYNC_CONFLICT_V1;
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  if (!conflict) return;
  std::lock_guard lock(observed->mutex);
  // Only the first conflict is answered. A later one, such as a retry before the test has resolved
  // it, leaves the recorded answer alone.
  if (observed->conflict) return;
  QuorvelErrorV1 error;
  QuorvelConflictResolutionV1 resolution;
  // Called with the mutex held, so the test cannot wake to half-written fields.
  observed->resolve_result =
      quorvel_database_resolve_conflict_v1(observed->database, &resolution, sizeof resolution, &error);
  if (observed->resolve_result != 0) observed->resolve_error = test::take_error(error);
  observed->conflict = true;
  observed->changed.notify_all();
}

TEST(ObserverConflict, ResolvingInsideTheObserverIsRefusedAndAThreadItWakesResolves) {
  ::quorvel::testing::Watchdog watchdog(std::chrono::seconds(120), "a conflict reported to a sync observer");
  ::quorvel::testing::TempDir dir;
  const std::string bucket = dir.file("bucket");
  QuorvelErrorV1 error;
  std::uint64_t alice_remote = 0;
  std::uint64_t bob_remote = 0;
  // Two Remotes on the same bucket directory: what Alice publishes through hers is what Bob meets
  // through his.
  ASSERT_EQ(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), nullptr, &alice_remote, &error), 0u)
      << test::take_error(error);
  ASSERT_EQ(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), nullptr, &bob_remote, &error), 0u)
      << test::take_error(error);

  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  const std::string alice_dir = dir.file("alice");
  std::uint64_t alice = 0;
  ASSERT_EQ(quorvel_open_v1(bytes(alice_dir), alice_dir.size(), alice_remote, &options, &alice, &error), 0u)
      << test::take_error(error);
  execute(alice, "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT)");
  // Has to be published before Bob opens: he never creates `notes` himself nor syncs by hand, yet
  // inserts into it below.
  ASSERT_EQ(sync_outcome(alice), QUORVEL_SYNC_PUBLISHED_V1);

  // Bob starts manual, observed; the observer learns his handle before any automatic step.
  Observed observed;
  // Alice is already open with the same options record, so only Bob gets the observer. `observed`
  // is handed over as a bare pointer and must stay alive until Bob is closed.
  options.sync_observer = observe;
  options.observer_user_data = &observed;
  const std::string bob_dir = dir.file("bob");
  std::uint64_t bob = 0;
  ASSERT_EQ(quorvel_open_v1(bytes(bob_dir), bob_dir.size(), bob_remote, &options, &bob, &error), 0u)
      << test::take_error(error);
  observed.database = bob;

  // Both write; Alice publishes first, so Bob's first automatic step meets a conflict.
  execute(alice, "INSERT INTO notes VALUES ('alice-1', 'milk')");
  execute(bob, "INSERT INTO notes VALUES ('bob-1', 'bread')");
  ASSERT_EQ(sync_outcome(alice), QUORVEL_SYNC_PUBLISHED_V1);
  QuorvelSyncPolicyV1 automatic;
  quorvel_sync_policy_init_v1(&automatic);
  QuorvelDatabaseStatusV1 status;
  ASSERT_EQ(quorvel_database_set_sync_policy_v1(bob, &automatic, &status, sizeof status, &error), 0u)
      << test::take_error(error);

  {
    // The predicate also covers a conflict reported before the wait began. The 60 seconds end well
    // before the watchdog's 120, so a missing conflict fails with its own message. The block gives
    // the mutex up before the resolve below; a further conflict report could otherwise block in
    // the observer while the resolve waits for the driver.
    std::unique_lock lock(observed.mutex);
    ASSERT_TRUE(observed.changed.wait_for(lock, std::chrono::seconds(60), [&] { return observed.conflict; }))
        << "the observer never saw the conflict";
    EXPECT_EQ(observed.resolve_result, 1u);
    const ErrorTexts refused{1, "invalid_state", "automatic-sync driver cannot be paused or stopped from its own thread",
                             "Resolve the conflict, sync, switch to manual sync or close the database from "
                             "another thread, one the sync observer wakes, not from inside the observer."};
    EXPECT_EQ(observed.resolve_error, refused);
  }

  // This thread, woken by the observer, resolves: Bob's insert is replayed on Alice's revision.
  QuorvelConflictResolutionV1 resolution;
  ASSERT_EQ(quorvel_database_resolve_conflict_v1(bob, &resolution, sizeof resolution, &error), 0u)
      << test::take_error(error);
  std::uint64_t replayed = 0;
  // The list belongs to the resolution, so it is counted before the release. Bob made one change
  // since opening, hence 1.
  ASSERT_EQ(quorvel_string_list_count_v1(resolution.replayed_list, &replayed, &error), 0u) << test::take_error(error);
  EXPECT_EQ(replayed, 1u);
  EXPECT_EQ(quorvel_conflict_resolution_release_v1(&resolution), 0u);

  // Databases go before the Remotes they were opened on, and each handle is closed before it is
  // released.
  for (const std::uint64_t database : {bob, alice}) {
    ASSERT_EQ(quorvel_database_close_v1(database, &error), 0u) << test::take_error(error);
    ASSERT_EQ(quorvel_database_release_v1(database, &error), 0u) << test::take_error(error);
  }
  for (const std::uint64_t remote : {alice_remote, bob_remote}) {
    ASSERT_EQ(quorvel_remote_close_v1(remote, &error), 0u) << test::take_error(error);
    ASSERT_EQ(quorvel_remote_release_v1(remote, &error), 0u) << test::take_error(error);
  }
}

}  // namespace
}  // namespace quorvel::application_abi::observer_conflict_test
