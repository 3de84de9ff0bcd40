// The records that own string lists and buffers: a sync result of each outcome and
// a conflict resolution, what their release gives back, the clean-up of a
// conversion that fails part way, and the bridge to the application's observer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "application_abi/registries.h"
#include "application_abi/sync_result_record.h"
#include "application_abi_test_support.h"

namespace quorvel::application_abi {
namespace {

using test::FailsWithError;

// Gives all bytes the same value, so that a test can check the copy at whichever index it likes.
sdk::Revision revision_of(std::uint8_t byte) {
  sdk::Revision revision;
  revision.fill(byte);
  return revision;
}

// Returns a copy of the registered strings, with handle 0 read as the empty list. An unknown
// handle is recorded as a test failure and also gives an empty list, so the caller's comparison
// goes on without dereferencing a failed lookup.
StringList list_of(std::uint64_t handle) {
  if (handle == 0) return {};
  auto list = string_list_registry_lookup(handle);
  EXPECT_TRUE(list.has_value()) << handle;
  return list ? **list : StringList{};
}

// The tests take this number before they start and compare against it later, so lists registered
// elsewhere do not disturb them.
std::size_t registered_lists() { return string_list_registry().size().value(); }

// Places the handle counter so that exactly `draws` more handles can be drawn,
// and puts it back afterwards.
class CounterNearTheEnd {
 public:
  // A counter at the maximum can give no further handle. With draws 1 it is set to the maximum
  // minus one, so one list registers and the next fails; with draws 0 the first one already fails.
  explicit CounterNearTheEnd(std::uint64_t draws) : saved_(application_handle_counter_for_testing()) {
    set_application_handle_counter_for_testing(std::numeric_limits<std::uint64_t>::max() - draws);
  }
  // Instances live in an inner block, so the old value is back before the checks that follow the
  // block.
  ~CounterNearTheEnd() { set_application_handle_counter_for_testing(saved_); }

 private:
  std::uint64_t saved_;
};

TEST(SyncResultRecord, UnchangedAndPublishedCarryTheirRevision) {
  QuorvelSyncResultV1 unchanged = sync_result_record(sdk::SyncUnchanged{}).value();
  // Sizes are written as literals, here and for the nested error, so that a change of the record's
  // layout fails the test even when both sides are rebuilt together.
  EXPECT_EQ(unchanged.struct_size, 184u);
  EXPECT_EQ(unchanged.outcome, QUORVEL_SYNC_UNCHANGED_V1);
  // An unchanged sync may have no revision to name; the flag, not the revision bytes, tells the
  // caller so.
  EXPECT_EQ(unchanged.has_revision, 0u);
  EXPECT_EQ(unchanged.error.struct_size, 96u);
  EXPECT_EQ(unchanged.error.abi_version, 1u);

  unchanged = sync_result_record(sdk::SyncUnchanged{revision_of(3)}).value();
  EXPECT_EQ(unchanged.has_revision, 1u);
  // Looks far into the array here and at its first byte below, so a copy that stops short is
  // noticed.
  EXPECT_EQ(unchanged.revision[31], 3);

  QuorvelSyncResultV1 published = sync_result_record(sdk::SyncPublished{revision_of(7)}).value();
  EXPECT_EQ(published.outcome, QUORVEL_SYNC_PUBLISHED_V1);
  EXPECT_EQ(published.has_revision, 1u);
  EXPECT_EQ(published.revision[0], 7);
  EXPECT_EQ(published.replayed_list, 0u);
  EXPECT_EQ(quorvel_sync_result_release_v1(&published), 0u);
}

TEST(SyncResultRecord, PulledListsAreRegisteredUntilTheRelease) {
  const std::size_t lists = registered_lists();
  QuorvelSyncResultV1 pulled = sync_result_record(sdk::SyncPulled{{"tx-1", "tx-2"}, {}, revision_of(9)}).value();
  EXPECT_EQ(pulled.outcome, QUORVEL_SYNC_PULLED_V1);
  EXPECT_EQ(pulled.has_revision, 1u);
  EXPECT_EQ(list_of(pulled.replayed_list), (StringList{"tx-1", "tx-2"}));
  EXPECT_EQ(pulled.quarantined_list, 0u);  // an empty list is handle 0
  EXPECT_EQ(registered_lists(), lists + 1);

  // Kept aside because the release sets the record's field to 0, and the lookup below needs the
  // old handle.
  const std::uint64_t replayed = pulled.replayed_list;
  EXPECT_EQ(quorvel_sync_result_release_v1(&pulled), 0u);
  EXPECT_EQ(pulled.replayed_list, 0u);
  EXPECT_EQ(registered_lists(), lists);
  EXPECT_FALSE(string_list_registry_lookup(replayed).has_value());
  // A second release finds only zero handles left and succeeds, so releasing the same record twice
  // is harmless.
  EXPECT_EQ(quorvel_sync_result_release_v1(&pulled), 0u);
}

TEST(SyncResultRecord, ConflictDetailsAndFailedErrorAreBuffersTheReleaseGivesBack) {
  // Baseline for both halves: a conflict adds one buffer, its details, and a failure adds three,
  // the error's code, message and remediation. The conflict is released first, so the two are not
  // added up.
  const std::size_t buffers = test::registered_buffers();
  QuorvelSyncResultV1 conflict = sync_result_record(sdk::SyncConflict{"head moved", revision_of(2)}).value();
  EXPECT_EQ(conflict.outcome, QUORVEL_SYNC_CONFLICT_V1);
  EXPECT_EQ(test::buffer_text(conflict.details), "head moved");
  EXPECT_EQ(conflict.has_revision, 1u);
  EXPECT_EQ(test::registered_buffers(), buffers + 1);
  EXPECT_EQ(quorvel_sync_result_release_v1(&conflict), 0u);

  QuorvelSyncResultV1 failed =
      sync_result_record(sdk::SyncFailed{sdk::sdk_error(sdk::error_code::kDatabaseBusy, "locked")}).value();
  EXPECT_EQ(failed.outcome, QUORVEL_SYNC_FAILED_V1);
  EXPECT_EQ(failed.error.category, 2u);
  EXPECT_EQ(test::buffer_text(failed.error.code), "database_busy");
  EXPECT_EQ(test::buffer_text(failed.error.message), "locked");
  EXPECT_EQ(test::buffer_text(failed.error.remediation), "Retry after the competing transaction ends.");
  EXPECT_EQ(test::registered_buffers(), buffers + 3);
  EXPECT_EQ(quorvel_sync_result_release_v1(&failed), 0u);
  EXPECT_EQ(test::registered_buffers(), buffers);

  QuorvelSyncResultV1 init;
  quorvel_sync_result_init_v1(&init);
  // Compares the raw bytes with a fresh record, so a field that the release forgets to reset shows
  // up even though no check names it.
  EXPECT_EQ(std::memcmp(&failed, &init, sizeof init), 0);
}

TEST(SyncResultRecord, MalformedDetailsBufferIsReportedByTheRelease) {
  static const std::uint8_t byte = 1;
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  // A data pointer whose two neighbouring fields are zero is no buffer that the library handed
  // out. The release must report it with status 1 and still clear the pointer.
  result.details = QuorvelBuffer{0, &byte, 0};
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 1u);
  EXPECT_EQ(result.details.data, nullptr);
}

TEST(SyncResultRecord, ConversionFailingOnTheSecondListLeavesNothingRegistered) {
  const std::size_t lists = registered_lists();
  {
    // The list holding "a" takes the last handle and the one holding "b" gets none, so the
    // conversion has to remove the first list again before it returns the error.
    CounterNearTheEnd counter(1);
    EXPECT_THAT(sync_result_record(sdk::SyncPulled{{"a"}, {"b"}, revision_of(1)}),
                FailsWithError(test::internal_failure_texts("string list handle space is exhausted")));
  }
  EXPECT_EQ(registered_lists(), lists);
}

TEST(ConflictResolutionRecord, FourListsInOrderAndOneRelease) {
  const std::size_t lists = registered_lists();
  // The lists are published, replayed, quarantined and kept, in that order. Different contents
  // make a swap of two fields visible, and the empty third one must become handle 0, which leaves
  // three registrations.
  sdk::ConflictResolution resolution{{"p"}, {"r1", "r2"}, {}, {"k"}, revision_of(4)};
  QuorvelConflictResolutionV1 record = conflict_resolution_record(resolution).value();
  EXPECT_EQ(record.struct_size, 72u);
  EXPECT_EQ(record.revision[5], 4);
  EXPECT_EQ(list_of(record.published_list), StringList{"p"});
  EXPECT_EQ(list_of(record.replayed_list), (StringList{"r1", "r2"}));
  EXPECT_EQ(record.quarantined_list, 0u);
  EXPECT_EQ(list_of(record.kept_list), StringList{"k"});
  EXPECT_EQ(registered_lists(), lists + 3);

  // A plain struct copy duplicates the handles but not the lists behind them. Only the first
  // release finds them; the second returns 1 and still zeroes its own fields.
  QuorvelConflictResolutionV1 copy = record;
  EXPECT_EQ(quorvel_conflict_resolution_release_v1(&record), 0u);
  EXPECT_EQ(registered_lists(), lists);
  EXPECT_EQ(record.published_list, 0u);
  // The copy names lists that are gone.
  EXPECT_EQ(quorvel_conflict_resolution_release_v1(&copy), 1u);
  EXPECT_EQ(copy.kept_list, 0u);

  {
    // The lists "p" and "r1", "r2" use up both handles, the empty list draws none, and "k" fails,
    // so two registered lists must be withdrawn.
    CounterNearTheEnd counter(2);
    EXPECT_THAT(conflict_resolution_record(resolution),
                FailsWithError(test::internal_failure_texts("string list handle space is exhausted")));
  }
  EXPECT_EQ(registered_lists(), lists);
}

// Keeps the records as they arrive, so the test can inspect and release them after the observer
// has returned.
struct Observed {
  std::vector<QuorvelSyncResultV1> results;
};

// The record comes by value together with the handles in it, so releasing them falls to the
// receiver; the test does that for the pulled record below.
void record_result(void* user_data, QuorvelSyncResultV1 result) {
  static_cast<Observed*>(user_data)->results.push_back(result);
}

TEST(SyncObserverBridge, ObserverReceivesTheRecordOrTheConversionsFailure) {
  Observed observed;
  // A null callback gives an empty observer that tests false, not a wrapper that would call
  // through null.
  EXPECT_FALSE(wrap_application_sync_observer(nullptr, &observed));
  const sdk::SyncObserver observer = wrap_application_sync_observer(&record_result, &observed);
  ASSERT_TRUE(observer);

  observer(sdk::SyncPulled{{"tx"}, {}, revision_of(6)});
  {
    // With no handle left the list "tx" cannot be registered. The observer has no return value to
    // carry that error, so the callback is still invoked, with a failed outcome that holds the
    // conversion's error.
    CounterNearTheEnd counter(0);
    observer(sdk::SyncPulled{{"tx"}, {}, revision_of(6)});
  }
  ASSERT_EQ(observed.results.size(), 2u);

  // A reference, because the release writes to the record it is given.
  QuorvelSyncResultV1& pulled = observed.results[0];
  EXPECT_EQ(pulled.outcome, QUORVEL_SYNC_PULLED_V1);
  EXPECT_EQ(list_of(pulled.replayed_list), StringList{"tx"});
  EXPECT_EQ(quorvel_sync_result_release_v1(&pulled), 0u);

  QuorvelSyncResultV1& failed = observed.results[1];
  EXPECT_EQ(failed.outcome, QUORVEL_SYNC_FAILED_V1);
  EXPECT_EQ(failed.has_revision, 0u);
  EXPECT_EQ(failed.replayed_list, 0u);
  EXPECT_EQ(failed.details.token, 0u);
  EXPECT_EQ(test::take_error(failed.error),
            test::internal_failure_texts("string list handle space is exhausted"));
}

}  // namespace
}  // namespace quorvel::application_abi
