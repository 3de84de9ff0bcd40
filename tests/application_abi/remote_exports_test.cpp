// The Remote exports over filesystem buckets and an in-memory host bucket: the
// refusals of both opens in their order, the life of a Remote (open, closed,
// released) with its status, the borrows of the Databases and Snapshots opened on
// it, and collection and recovery with their reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "object_exports_test_support.h"
#include "quorvel/application_abi_v1.h"
#include "storage/host_errors.h"
#include "support/remote_memory_bucket.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::object_test {
namespace {

// The remediation for option records whose size field is wrong, shared by the tests of both opens.
constexpr std::string_view kInitialize = "Initialize the structure with the matching Application ABI function.";

// Starts from the initialized defaults, so that a test changes just the one field it is about and
// a refusal can be traced to that field.
QuorvelRemoteOptionsV1 remote_options() {
  QuorvelRemoteOptionsV1 options;
  quorvel_remote_options_init_v1(&options);
  return options;
}

// Sets only the two bounds and leaves the reserved field as the initializer wrote it, since a
// nonzero value there is refused.
QuorvelRetentionPolicyV1 retention(std::uint64_t keep_last, std::uint64_t collect_at) {
  QuorvelRetentionPolicyV1 policy;
  quorvel_retention_policy_init_v1(&policy);
  policy.keep_last = keep_last;
  policy.collect_at = collect_at;
  return policy;
}

// Reads the status into memory filled with 0xAB beforehand. A byte that the export fails to write
// keeps that pattern and is caught when a caller compares the whole record.
QuorvelRemoteStatusV1 remote_status_of(std::uint64_t remote) {
  QuorvelRemoteStatusV1 status;
  std::memset(&status, 0xAB, sizeof status);
  EXPECT_TRUE(succeeds([&](QuorvelErrorV1* error) { return quorvel_remote_status_v1(remote, &status, 32, error); }));
  return status;
}

// Compares all bytes with a freshly initialized report. A failed collection must leave its output
// in exactly this state, so that no stale numbers can be taken for a result.
bool is_cleared(const QuorvelCollectionReportV1& report) {
  QuorvelCollectionReportV1 cleared;
  quorvel_collection_report_init_v1(&cleared);
  return std::memcmp(&report, &cleared, sizeof report) == 0;
}

TEST(RemoteExports, StatusRecordInitAndSize) {
  QuorvelRemoteStatusV1 status;
  // Starts from 0xFF so that a field the initializer skips cannot pass for zero.
  std::memset(&status, 0xFF, sizeof status);
  quorvel_remote_status_init_v1(&status);
  // A null pointer must be accepted and do nothing.
  quorvel_remote_status_init_v1(nullptr);
  EXPECT_EQ(quorvel_remote_status_size_v1(), 32u);
  QuorvelRemoteStatusV1 expected{};
  expected.struct_size = 32;
  // Apart from the size of 32, the initialized record is zero throughout.
  EXPECT_EQ(std::memcmp(&status, &expected, sizeof status), 0);
}

// Each case breaks the argument it names and often a later one as well. The reported error then
// shows which check ran first: the path is judged before the options, and within the path null
// data comes before encoding and emptiness.
TEST(RemoteExports, DirectoryOpenRefusalsInTheirOrderLeaveTheOutputAtZero) {
  ::quorvel::testing::TempDir dir;
  const std::string bucket = dir.file("bucket");
  // The byte 0xFF does not occur in valid UTF-8, so this path fails whatever surrounds it.
  const std::string not_utf8 = "bucket\xff";
  QuorvelRemoteOptionsV1 wrong_size = remote_options();
  // The size must match exactly: 39 is refused here and 41 in the storage test.
  wrong_size.struct_size = 39;
  QuorvelRemoteOptionsV1 unknown_flags = remote_options();
  unknown_flags.flags = 2;
  QuorvelRemoteOptionsV1 no_readers = remote_options();
  // One below the lowest allowed value, since read concurrency runs from 1 to 256.
  no_readers.read_concurrency = 0;
  struct Case {
    const char* label;
    const char* path;
    std::uint64_t path_len;
    const QuorvelRemoteOptionsV1* options;
    ErrorTexts expected;
  };
  // The first three cases also pass options of the wrong size, and yet get the error about the
  // path. Null data with length 0 counts as an empty path, while null data with length 4 is a null
  // slice.
  const Case cases[] = {
      {"null path data", nullptr, 4, &wrong_size,
       invalid_argument_texts("remote directory path data is null for a nonempty slice",
                              "Pass readable bytes and retry.")},
      {"path not UTF-8", not_utf8.data(), not_utf8.size(), &wrong_size,
       invalid_argument_texts("remote directory path is not valid UTF-8", "Pass valid UTF-8 and retry.")},
      {"empty path before the options", nullptr, 0, &wrong_size,
       invalid_argument_texts("remote directory path is empty", "Pass a nonempty directory path and retry.")},
      {"options of the wrong size", bucket.data(), bucket.size(), &wrong_size,
       invalid_argument_texts("remote options has the wrong structure size", std::string(kInitialize))},
      {"unknown flags", bucket.data(), bucket.size(), &unknown_flags,
       invalid_argument_texts("remote options contain unknown flags", "Set only documented option flags and retry.")},
      {"concurrency out of bounds", bucket.data(), bucket.size(), &no_readers,
       invalid_argument_texts("remote concurrency is outside the supported bounds",
                              "Use read concurrency 1..=256 and write concurrency 1..=128.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A nonzero start proves that the export itself wrote the zero. The value is set again for
    // each case, so one case cannot lend its result to the next.
    std::uint64_t remote = 77;
    // The macro supplies the error variable named in the call.
    QV_EXPECT_FAILS(c.expected, quorvel_remote_from_directory_v1(c.path, c.path_len, c.options, &remote, error));
    EXPECT_EQ(remote, 0u);
  }
  // Here the output is null, the path is empty and the options have the wrong size. The null
  // output is reported, so it is checked before the rest.
  QV_EXPECT_FAILS(invalid_argument_texts("remote output is null", "Pass a writable remote output and retry."),
                  quorvel_remote_from_directory_v1(nullptr, 0, &wrong_size, nullptr, error));
}

TEST(RemoteExports, StorageOpenChecksTheAdapterHeaderBeforeTheOptions) {
  ::quorvel::testing::MemoryBucket bucket;
  BucketAdapterV1 adapter = bucket.record();
  QuorvelRemoteOptionsV1 wrong_size = remote_options();
  wrong_size.struct_size = 41;
  const ErrorTexts null_arguments = invalid_argument_texts("storage adapter or remote output is null",
                                                           "Pass a readable adapter and writable output, then retry.");
  std::uint64_t remote = 77;
  // A null adapter and a null output share one message, so a caller cannot tell from the text
  // which of the two was missing.
  QV_EXPECT_FAILS(null_arguments, quorvel_remote_from_storage_v1(nullptr, nullptr, &remote, error));
  QV_EXPECT_FAILS(null_arguments, quorvel_remote_from_storage_v1(&adapter, nullptr, nullptr, error));

  const ErrorTexts incompatible = invalid_argument_texts("storage adapter has an incompatible Runtime ABI layout",
                                                         "Initialize the adapter with the bundled Runtime header.");
  BucketAdapterV1 wrong_version = adapter;
  // The options passed with this adapter are wrong too, so the layout error shows that the header
  // is read first.
  wrong_version.abi_version = 2;
  // The earlier calls may have changed the variable, so it is set to a nonzero value again before
  // the check for zero.
  remote = 77;
  QV_EXPECT_FAILS(incompatible, quorvel_remote_from_storage_v1(&wrong_version, &wrong_size, &remote, error));
  EXPECT_EQ(remote, 0u);
  BucketAdapterV1 short_record = adapter;
  // The version is right here, so it is the size field alone that makes the record incompatible.
  short_record.struct_size = 96;
  QV_EXPECT_FAILS(incompatible, quorvel_remote_from_storage_v1(&short_record, &wrong_size, &remote, error));
  // With a sound adapter the same options are now refused, which confirms that they were wrong in
  // the two calls above as well.
  QV_EXPECT_FAILS(invalid_argument_texts("remote options has the wrong structure size", std::string(kInitialize)),
                  quorvel_remote_from_storage_v1(&adapter, &wrong_size, &remote, error));

  // The record is copied: the caller's may go away once the call returned.
  {
    // A second record over the same bucket, made only to be wiped. The bucket itself is declared
    // outside the block and stays alive until the Remote is released.
    BucketAdapterV1 transient = bucket.record();
    // Null options are accepted, unlike a null adapter.
    QV_ASSERT_OK(quorvel_remote_from_storage_v1(&transient, nullptr, &remote, error));
    // Wiped while the Remote is still open, so the status, close and release below run without the
    // caller's record.
    std::memset(&transient, 0, sizeof transient);
  }
  ASSERT_NE(remote, 0u);
  const QuorvelRemoteStatusV1 status = remote_status_of(remote);
  EXPECT_EQ(status.closed, 0u);
  // Closing has to come before releasing, because an open Remote refuses its release.
  QV_EXPECT_OK(quorvel_remote_close_v1(remote, error));
  QV_EXPECT_OK(quorvel_remote_release_v1(remote, error));
}

// Walks one Remote through its states in order. Close may be repeated, release may not, and status
// keeps answering until the release.
TEST(RemoteExports, CloseTwiceReleaseOnceAndStatusAfterClose) {
  ObjectSet objects;
  const std::uint64_t remote = objects.remote();
  ASSERT_NE(remote, 0u);
  const QuorvelRemoteStatusV1 open = remote_status_of(remote);
  EXPECT_EQ(open.struct_size, 32u);
  EXPECT_EQ(open.closed, 0u);
  EXPECT_EQ(open.maintenance_failures, 0u);

  const ErrorTexts unreleasable = invalid_state_texts("remote must be closed and unborrowed before release",
                                                      "Close dependent owners and the Remote, then retry.");
  // Nothing has borrowed this Remote, so it is only its being open that refuses the release.
  QV_EXPECT_FAILS(unreleasable, quorvel_remote_release_v1(remote, error));
  EXPECT_EQ(remote_status_of(remote).closed, 0u);  // still usable

  QV_EXPECT_OK(quorvel_remote_close_v1(remote, error));
  // The second close succeeds without doing anything, which lets cleanup code call it without
  // knowing the state.
  QV_EXPECT_OK(quorvel_remote_close_v1(remote, error));
  // The whole record is compared, so with the 0xAB fill in the helper each byte has to be written
  // even when the Remote is closed.
  QuorvelRemoteStatusV1 closed_status{};
  closed_status.struct_size = 32;
  closed_status.closed = 1;
  const QuorvelRemoteStatusV1 closed = remote_status_of(remote);
  EXPECT_EQ(std::memcmp(&closed, &closed_status, sizeof closed), 0);

  // The smallest bounds that are valid, so the refusal below comes from the closed Remote and not
  // from the policy.
  const QuorvelRetentionPolicyV1 policy = retention(1, 2);
  QuorvelCollectionReportV1 report;
  const ErrorTexts remote_closed{1, "remote_closed", "remote is closed", "Open a new Remote and retry."};
  QV_EXPECT_FAILS(remote_closed, quorvel_remote_collect_v1(remote, &policy, &report, sizeof report, error));
  // The report had no set content before the call, so the refused collection must have cleared it.
  EXPECT_TRUE(is_cleared(report));
  QV_EXPECT_FAILS(remote_closed, quorvel_remote_recover_abandoned_collection_v1(remote, &report, sizeof report, error));

  QV_EXPECT_OK(quorvel_remote_release_v1(remote, error));
  // After the release the handle is unknown, and a second release is an error where a second close
  // was not.
  QV_EXPECT_FAILS(unknown_handle("remote"), quorvel_remote_release_v1(remote, error));
  QuorvelRemoteStatusV1 status;
  QV_EXPECT_FAILS(unknown_handle("remote"), quorvel_remote_status_v1(remote, &status, sizeof status, error));
  // Zero has a message of its own, apart from the one for a released handle.
  QV_EXPECT_FAILS(zero_handle("remote"), quorvel_remote_release_v1(0, error));
  QV_EXPECT_FAILS(zero_handle("remote"), quorvel_remote_close_v1(0, error));
}

// The calls with a bad output or policy all pass handle 0, which is itself invalid. Since the
// error names the output or the policy, those were checked first.
TEST(RemoteExports, OutputsAndThePolicyAreCheckedBeforeTheHandle) {
  QuorvelRemoteStatusV1 status;
  QV_EXPECT_FAILS(invalid_argument_texts("remote status output is null", "Pass a writable output structure and retry."),
                  quorvel_remote_status_v1(0, nullptr, 32, error));
  // One byte less than the 32 of the record; the size must match exactly.
  QV_EXPECT_FAILS(invalid_argument_texts("remote status output has the wrong structure size",
                                         "Use the matching Application ABI header and retry."),
                  quorvel_remote_status_v1(0, &status, 31, error));

  const QuorvelRetentionPolicyV1 policy = retention(1, 2);
  QuorvelCollectionReportV1 report;
  // The policy is valid and the handle is zero, so the size of 103 instead of 104 is what decides.
  QV_EXPECT_FAILS(invalid_argument_texts("collection report output has the wrong structure size",
                                         "Use the matching Application ABI header and retry."),
                  quorvel_remote_collect_v1(0, &policy, &report, 103, error));
  QV_EXPECT_FAILS(
      invalid_argument_texts("collection report output is null", "Pass a writable output structure and retry."),
      quorvel_remote_recover_abandoned_collection_v1(0, nullptr, 104, error));

  struct Case {
    const char* label;
    const QuorvelRetentionPolicyV1* policy;
    ErrorTexts expected;
  };
  // Its bounds are valid, so only the reserved field can cause the refusal.
  QuorvelRetentionPolicyV1 reserved = retention(1, 2);
  reserved.reserved = 1;
  // The upper bound must be strictly greater: 10 and 10 fail, while 1 and 2 pass.
  const QuorvelRetentionPolicyV1 equal_bounds = retention(10, 10);
  // 2 is greater than 0, so this policy breaks only the rule that at least one revision is kept.
  const QuorvelRetentionPolicyV1 keep_none = retention(0, 2);
  const Case cases[] = {
      {"null policy", nullptr,
       invalid_argument_texts("retention policy is null", "Pass an initialized retention policy and retry.")},
      {"reserved field", &reserved,
       invalid_argument_texts("retention policy reserved field must be zero",
                              "Initialize the policy before setting documented fields.")},
      {"collect_at not above keep_last", &equal_bounds,
       invalid_argument_texts("retention keep_last must be positive and collect_at must be greater",
                              "Correct the retention bounds and retry.")},
      {"keep_last 0", &keep_none,
       invalid_argument_texts("retention keep_last must be positive and collect_at must be greater",
                              "Correct the retention bounds and retry.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Filled anew for each case, so the cleared report is the work of this call and not left over
    // from the one before.
    std::memset(&report, 0xAB, sizeof report);
    QV_EXPECT_FAILS(c.expected, quorvel_remote_collect_v1(0, c.policy, &report, sizeof report, error));
    EXPECT_TRUE(is_cleared(report));
  }
  // With output and policy in order, the zero handle is reported at last.
  QV_EXPECT_FAILS(zero_handle("remote"), quorvel_remote_collect_v1(0, &policy, &report, sizeof report, error));
}

// Follows the number of borrowers: the Database makes it 1 and the Snapshot 2, and each takes its
// own share back when it closes. The Remote can be closed only at 0.
TEST(RemoteExports, DatabasesAndSnapshotsBorrowTheRemoteUntilTheyClose) {
  ObjectSet objects;
  const std::uint64_t remote = objects.remote();
  const std::uint64_t database = objects.database("db", remote);
  ASSERT_NE(database, 0u);
  execute(database, "CREATE TABLE t(x)");
  // The Snapshot opens a published revision, so the publish has to come before it.
  const Revision revision = publish(database);
  const std::uint64_t snapshot = objects.snapshot("snap", revision, remote);
  ASSERT_NE(snapshot, 0u);

  const ErrorTexts borrowed = invalid_state_texts("remote still has open databases or snapshots",
                                                  "Close those owners before closing the Remote.");
  const ErrorTexts unreleasable = invalid_state_texts("remote must be closed and unborrowed before release",
                                                      "Close dependent owners and the Remote, then retry.");
  // Refused with both borrowers open, and the Remote stays usable for them.
  QV_EXPECT_FAILS(borrowed, quorvel_remote_close_v1(remote, error));
  QV_EXPECT_OK(quorvel_database_close_v1(database, error));
  QV_EXPECT_OK(quorvel_database_close_v1(database, error));  // the borrow goes back once
  // If the repeated Database close had returned a second borrow, the count would be 0 and this
  // close would succeed while the Snapshot is still open.
  QV_EXPECT_FAILS(borrowed, quorvel_remote_close_v1(remote, error));
  // A release is no way round the borrowers: it is refused as well and leaves the Remote open.
  QV_EXPECT_FAILS(unreleasable, quorvel_remote_release_v1(remote, error));
  EXPECT_EQ(remote_status_of(remote).closed, 0u);

  // The last borrower goes and the count reaches 0, so the close that was refused twice now
  // succeeds.
  QV_EXPECT_OK(quorvel_snapshot_close_v1(snapshot, error));
  QV_EXPECT_OK(quorvel_remote_close_v1(remote, error));
  // Releasing the borrowers' handles is not needed for the Remote's release.
  QV_EXPECT_OK(quorvel_remote_release_v1(remote, error));
}

TEST(RemoteExports, CloseInsideAStorageCallbackIsRefusedBeforeTheLookup) {
  ObjectSet objects;
  const std::uint64_t remote = objects.remote();
  {
    // Makes the thread count as being inside a storage callback for as long as the object lives,
    // so no real callback is needed.
    storage::StorageCallbackScope scope;
    const ErrorTexts recursive = invalid_state_texts("recursive close from a storage callback is refused",
                                                     "Close the owner after the storage callback returns.");
    QV_EXPECT_FAILS(recursive, quorvel_remote_close_v1(remote, error));
    // Handle 0 would normally give the error about a nonzero handle. The recursion error comes
    // instead, so the scope is checked before the handle is looked at.
    QV_EXPECT_FAILS(recursive, quorvel_remote_close_v1(0, error));
  }
  // The refused close changed nothing, and once the scope has ended the same call succeeds.
  EXPECT_EQ(remote_status_of(remote).closed, 0u);
  QV_EXPECT_OK(quorvel_remote_close_v1(remote, error));
}

TEST(RemoteExports, CollectKeepsTheNewestRevisionsAndReportsTheFloors) {
  ObjectSet objects;
  QuorvelRemoteOptionsV1 unbounded = remote_options();
  // A collection started by the Remote itself could move the floor before the explicit call and
  // spoil the values expected below.
  unbounded.flags = 0;  // no collection behind the test's back
  const std::uint64_t remote = objects.remote("bucket", &unbounded);
  const std::uint64_t database = objects.database("db", remote);
  ASSERT_NE(database, 0u);
  execute(database, "CREATE TABLE t(x)");
  std::vector<Revision> revisions;
  // Publishes after each insert, so the vector holds four revisions from oldest to newest.
  for (int i = 0; i < 4; ++i) {
    execute(database, "INSERT INTO t VALUES (" + std::to_string(i) + ")");
    revisions.push_back(publish(database));
  }

  // Four revisions reach the bound of 3, so collection runs and keeps the newest two. These are
  // the ones at index 2 and 3, and the older of them, index 2, becomes the floor.
  const QuorvelRetentionPolicyV1 policy = retention(2, 3);
  QuorvelCollectionReportV1 report;
  QV_ASSERT_OK(quorvel_remote_collect_v1(remote, &policy, &report, sizeof report, error));
  EXPECT_EQ(report.struct_size, 104u);
  EXPECT_EQ(report.has_floor_after, 1u);
  EXPECT_EQ(std::memcmp(report.floor_after, revisions[2].data(), 32), 0);
  EXPECT_EQ(report.deferred, 0u);
  // Either answer is allowed for the floor before the first collection. If there was none, its
  // bytes must be zero; if there was one, it must differ from the new floor.
  if (report.has_floor_before == 0) {
    EXPECT_EQ(std::memcmp(report.floor_before, Revision{}.data(), 32), 0);
  } else {
    EXPECT_NE(std::memcmp(report.floor_before, report.floor_after, 32), 0);
  }

  // A second collection finds the floor where the first left it.
  QuorvelCollectionReportV1 again;
  QV_ASSERT_OK(quorvel_remote_collect_v1(remote, &policy, &again, sizeof again, error));
  // Only the second report can insist on an earlier floor, since the first collection has set one
  // by then. Before and after are both index 2, so repeating the call does not move it.
  EXPECT_EQ(again.has_floor_before, 1u);
  EXPECT_EQ(std::memcmp(again.floor_before, revisions[2].data(), 32), 0);
  EXPECT_EQ(std::memcmp(again.floor_after, revisions[2].data(), 32), 0);

  // Nothing was abandoned: recovery reports without moving the floor.
  QuorvelCollectionReportV1 recovered;
  QV_ASSERT_OK(quorvel_remote_recover_abandoned_collection_v1(remote, &recovered, sizeof recovered, error));
  EXPECT_EQ(recovered.struct_size, 104u);
  // The report may leave out the floor; when it gives one, it must be the floor of the collections
  // above.
  if (recovered.has_floor_after == 1) {
    EXPECT_EQ(std::memcmp(recovered.floor_after, revisions[2].data(), 32), 0);
  }

  // The collected revision no longer opens as a Snapshot.
  const std::string gone = objects.path("gone");
  const QuorvelOpenOptionsV1 options = manual_open_options();
  // Starts at zero and is not used afterwards, because the open is expected to fail.
  std::uint64_t snapshot = 0;
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  // Calls the export directly instead of through the macro, because only the error code is
  // compared and not the full texts. Index 0 lies below the floor at index 2, so the revision is
  // retired.
  EXPECT_EQ(
      quorvel_open_revision_v1(bytes_of(gone), gone.size(), revisions[0].data(), remote, &options, &snapshot, &error),
      1u);
  EXPECT_EQ(test::take_error(error).code, "revision_retired");
}

// Threads read the status of one Remote while another closes and releases it:
// every status call either answers (open or closed) or fails as a dead handle.
TEST(RemoteExports, StatusRacesCloseAndRelease) {
  ObjectSet objects;
  const std::uint64_t remote = objects.remote();
  ASSERT_NE(remote, 0u);
  // Both texts are valid during the race: the first when a reader found the entry before its
  // removal and then saw the flag, the second when the handle was already gone.
  const std::vector<ErrorTexts> dead = {invalid_argument_texts("remote is released", std::string(kLiveHandle)),
                                        unknown_handle("remote")};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // The threads use the locals of the test by reference, so they must be joined before it
    // returns.
    readers.emplace_back([&] {
      while (!stop.load()) {
        QuorvelRemoteStatusV1 status;
        QuorvelErrorV1 error;
        quorvel_error_init_v1(&error);
        if (quorvel_remote_status_v1(remote, &status, sizeof status, &error) == 0) {
          EXPECT_EQ(status.struct_size, 32u);
          // An answer, whether open or closed, proves nothing final, so the reader goes on.
          continue;
        }
        const ErrorTexts texts = test::take_error(error);
        EXPECT_THAT(dead, ::testing::Contains(texts));
        // An unknown handle does not come back, so the reader can stop. The released flag is seen
        // only in passing, and after it the loop tries again.
        if (texts == unknown_handle("remote")) return;
      }
    });
  }
  // Status calls do not borrow the Remote, so neither the close nor the release may be refused
  // because of the readers.
  QV_EXPECT_OK(quorvel_remote_close_v1(remote, error));
  QV_EXPECT_OK(quorvel_remote_release_v1(remote, error));
  // Ends the readers that have not yet met the dead handle; without it the end would rest on their
  // seeing one.
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
}  // namespace quorvel::application_abi::object_test
