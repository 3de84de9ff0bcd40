// The application error table and the mapping of runtime failures: every runtime
// code (SQLite failures by their primary code) to its application code, category
// and remediation, with the runtime's message kept; the pragma-inspection and
// synchronisation-event variants; and the errors the SDK raises itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "sdk/error_mapping.h"
#include "sdk/runtime_call_matchers.h"
#include "sdk/runtime_client.h"
#include "sdk/sdk_error.h"

namespace quorvel::sdk {
namespace {

using C = ErrorCategory;

// These texts are spelled out here rather than read from the SDK, so a reworded remediation in the
// mapping fails these tests until both sides agree. Each constant serves several runtime codes:
// this one is expected for 0, 1, 6, 22, 26 and 99.
constexpr std::string_view kInternal = "Preserve the error details and report this failure.";
// Expected for codes 4, 7 and 14 with an ordinary message; for 4 and 7 certain messages replace it
// with advice to reopen, as a later test shows.
constexpr std::string_view kUnavailable = "Retry after storage is available.";
constexpr std::string_view kMissing = "Restore the missing retained data or open another revision.";
constexpr std::string_view kIntegrity = "Preserve the data and investigate the reported identity.";
// Codes 17 and 18 share this advice, unless the failure brings a remediation of its own.
constexpr std::string_view kState = "Finish the active operation or use matching options, then retry.";
constexpr std::string_view kCorrectSql = "Correct the SQL or bindings and retry.";

// One row of the table: the first two fields are the input, the other three the expected result.
// The message is not a field because the loop makes it from the code. The views point at string
// literals, so a row owns nothing.
struct MappingCase {
  std::uint32_t runtime_code;
  std::uint32_t sqlite_primary;
  std::string_view code;
  ErrorCategory category;
  std::string_view remediation;
};

TEST(ErrorMapping, EveryRuntimeCodeMapsToItsApplicationCode) {
  // Rows cover codes 0 to 26, plus 99 for a number outside that run, which must fall back to
  // internal_failure. Only code 20 depends on the second column: primary 5 and 6 become
  // database_busy, 19 sqlite_constraint, 7 internal_failure with memory advice, and the others
  // listed stay sqlite_error. A new runtime code needs a row here.
  const MappingCase cases[] = {
      {0, 0, "internal_failure", C::Internal, kInternal},
      {1, 0, "internal_failure", C::Internal, kInternal},
      {2, 0, "data_missing", C::Data, kMissing},
      {3, 0, "local_storage_full", C::Retry,
       "Free local space or raise the local budget, then close and reopen the database and retry."},
      {4, 0, "temporarily_unavailable", C::Retry, kUnavailable},
      {5, 0, "integrity_failure", C::Data, kIntegrity},
      {6, 0, "internal_failure", C::Internal, kInternal},
      {7, 0, "temporarily_unavailable", C::Retry, kUnavailable},
      {8, 0, "unsupported_format", C::Data, "Use a quorvel version that supports this data format."},
      {9, 0, "encryption_key_required", C::Caller, "Supply the database encryption key in OpenOptions."},
      {10, 0, "wrong_key_or_corrupt", C::Data, "Verify the encryption key and remote data before retrying."},
      {11, 0, "data_missing", C::Data, kMissing},
      {12, 0, "read_only_snapshot", C::Caller, "Run the mutation on a writable Database."},
      {13, 0, "revision_retired", C::Data,
       "Open a revision that is still retained; for a database, synchronize, then retry the statement."},
      {14, 0, "temporarily_unavailable", C::Retry, kUnavailable},
      {15, 0, "local_budget_exceeded", C::Caller, "Raise the local budget or synchronize pending writes."},
      {16, 0, "local_budget_too_small", C::Caller, "Raise OpenOptions.local_budget_bytes."},
      {17, 0, "invalid_state", C::Caller, kState},
      {18, 0, "invalid_state", C::Caller, kState},
      {19, 0, "integrity_failure", C::Data, kIntegrity},
      {20, 5, "database_busy", C::Retry, "Retry after the competing transaction ends."},
      {20, 6, "database_busy", C::Retry, "Retry after the competing transaction ends."},
      {20, 19, "sqlite_constraint", C::Caller,
       "Inspect the transaction state and correct the constraint violation before retrying."},
      {20, 1, "sqlite_error", C::Caller, kCorrectSql},
      {20, 0, "sqlite_error", C::Caller, kCorrectSql},
      {20, 11, "sqlite_error", C::Caller, kCorrectSql},
      // SQLite's allocator failed: out of memory, whatever the SQL.
      {20, 7, "internal_failure", C::Internal, "Free memory or make the request smaller, then retry."},
      {21, 0, "analytical_engine_error", C::Caller, kCorrectSql},
      {22, 0, "internal_failure", C::Internal, kInternal},
      {23, 0, "unsupported_storage", C::Data,
       "Place the database on a store that enforces conditional writes, such as one the before-production page "
       "lists."},
      {24, 0, "bucket_not_found", C::Data,
       "Create the bucket or container, or correct the name the remote was configured with."},
      {25, 0, "invalid_argument", C::Caller, "Correct the argument and retry."},
      {26, 0, "internal_failure", C::Internal, kInternal},
      {99, 0, "internal_failure", C::Internal, kInternal},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "runtime code " << c.runtime_code << ", sqlite " << c.sqlite_primary);
    // The text differs per code and must come back unchanged. It also matches none of the special
    // messages tested further down, so codes 4, 7 and 13 get their ordinary remediation here.
    const std::string message = "runtime message " + std::to_string(c.runtime_code);
    const SdkError mapped = map_runtime_error(RuntimeCallError{message, c.runtime_code, c.sqlite_primary, 0});
    // Comparing whole errors checks message, code, remediation and category together. SdkError
    // takes the remediation before the category, while a MappingCase row has them the other way
    // round.
    EXPECT_EQ(mapped, (SdkError{message, c.code, c.remediation, c.category}));
  }
}

// Code 13 has two remediations, and only the message tells them apart. The application code stays
// revision_retired either way, so a caller that branches on the code sees no difference.
TEST(ErrorMapping, AHistoryThatCannotBeDecidedNamesTheNewDirectoryAsItsMessageDoes) {
  constexpr std::string_view kNewDirectory =
      "Copy the rows still needed into a database opened on a new local directory, which starts from the current "
      "head.";
  constexpr std::string_view kRetained =
      "Open a revision that is still retained; for a database, synchronize, then retry the statement.";
  // This suffix is appended to a reason, giving messages such as "integrity; the local rows stay
  // readable: ...". The choice of remediation rests on this wording, so a change to the message
  // has to be made together with the mapping.
  const std::string way_out =
      "; the local rows stay readable: copy the ones still needed into a database opened on a new local directory, "
      "which starts from the current head";
  // The message is an owning std::string because rows build it by concatenation at run time. There
  // is no category column: all four rows expect Data.
  const struct {
    std::uint32_t runtime_code;
    std::string message;
    std::string_view code;
    std::string_view remediation;
  } cases[] = {
      {13, "frozen publication left retained history before it was acknowledged" + way_out, "revision_retired",
       kNewDirectory},
      {13, "cannot tell whether remote head h descends from the local base revision b" + way_out, "revision_retired",
       kNewDirectory},
      {13, "requested revision is not retained", "revision_retired", kRetained},
      // Only history_retired carries the way out.
      {5, "integrity" + way_out, "integrity_failure", kIntegrity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(map_runtime_error(RuntimeCallError{c.message, c.runtime_code, 0, 0}),
              (SdkError{c.message, c.code, c.remediation, C::Data}));
    // The synchronisation-event path gets only a code and a message, and must reach the same
    // result as the runtime-call path above.
    EXPECT_EQ(map_sync_event_error(c.runtime_code, c.message), (SdkError{c.message, c.code, c.remediation, C::Data}));
  }
}

TEST(ErrorMapping, AFailureOnlyAReopenMendsSaysToReopen) {
  // An ended owner thread or a local store stopped after a failure stays so until
  // the Database is opened again: the code stays, the advice is to reopen.
  constexpr std::string_view kReopen = "Close the database and open it again, then retry.";
  // Both rows use codes whose usual answer is Retry. With "runtime message 7" code 7 gives the
  // retry advice; with the text below it gives the reopen advice.
  const struct {
    std::uint32_t runtime_code;
    std::string message;
  } cases[] = {
      {4, "local owner is closed"},
      {7, "local storage must be reopened after failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The category changes to Caller along with the remediation, while the code stays
    // temporarily_unavailable: repeating the call alone cannot succeed until the database has been
    // reopened.
    const SdkError expected{c.message, "temporarily_unavailable", kReopen, C::Caller};
    EXPECT_EQ(map_runtime_error(RuntimeCallError{c.message, c.runtime_code, 0, 0}), expected);
    EXPECT_EQ(map_sync_event_error(c.runtime_code, c.message), expected);
  }
  // Other unavailable failures still ask for a retry.
  EXPECT_EQ(map_runtime_error(RuntimeCallError{"bucket is busy", 7, 0, 0}),
            (SdkError{"bucket is busy", "temporarily_unavailable", kUnavailable, C::Retry}));
}

TEST(ErrorMapping, AnEmptyRuntimeMessageKeepsTheTextTheFrameMade) {
  // The record is used as created, with no runtime call filling it in, so it brings no message of
  // its own.
  ErrorV1 record = fresh_error_record();
  auto failed = check_runtime_call(14, record);
  // This must be an ASSERT, since the next line reads error(), which exists only when the check
  // failed.
  ASSERT_FALSE(failed.has_value());
  const SdkError mapped = map_runtime_error(failed.error());
  EXPECT_EQ(mapped.code, "temporarily_unavailable");
  // The numeric code passed to the check, 14, ends up in the fallback text, so the failure can
  // still be identified without a runtime message.
  EXPECT_EQ(mapped.message, "quorvel Runtime operation failed with code 14");
}

TEST(ErrorMapping, PragmaInspectionIgnoresSqliteFailuresOtherThanBusyAndLocked) {
  // An empty result means the inspection has no error to report. SQLite failures with primary 1 or
  // 19 give that, although map_runtime_error would turn both into an error.
  EXPECT_EQ(map_pragma_inspection_error(RuntimeCallError{"no such table", 20, 1, 1}), std::nullopt);
  // The decision goes by the primary code 19; 2067 carries the same 19 in its low byte, as 8 * 256
  // + 19.
  EXPECT_EQ(map_pragma_inspection_error(RuntimeCallError{"constraint", 20, 19, 2067}), std::nullopt);
  const std::optional<SdkError> busy = map_pragma_inspection_error(RuntimeCallError{"database is locked", 20, 5, 5});
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->code, "database_busy");
  EXPECT_EQ(busy->message, "database is locked");
  // The filter applies to SQLite failures only: a runtime failure such as code 4 is still
  // reported.
  const std::optional<SdkError> closed = map_pragma_inspection_error(RuntimeCallError{"local owner is closed", 4, 0, 0});
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, "temporarily_unavailable");
}

TEST(ErrorMapping, AnSdkRefusalWithItsOwnRemediationKeepsItAndTheCodesCategory) {
  RuntimeCallError refusal{"automatic-sync driver cannot be paused or stopped from its own thread", 18, 0, 0};
  // Set after construction because the other cases leave this field at its default, which lets the
  // remediation belonging to the code apply.
  refusal.remediation = "Do it from another thread.";
  // Code 18 still decides the code and category, invalid_state and Caller; only its usual advice
  // is replaced.
  EXPECT_EQ(map_runtime_error(refusal),
            (SdkError{refusal.message, "invalid_state", "Do it from another thread.", ErrorCategory::Caller}));
}

TEST(ErrorMapping, SyncEventsCarryOnlyTheRuntimeCode) {
  // The word "busy" in the message does not help: without primary 5 the failure stays the general
  // sqlite_error, where map_runtime_error would give database_busy.
  EXPECT_EQ(map_sync_event_error(20, "busy").code, "sqlite_error");  // no SQLite code to refine it
  // A missing code and code 0 both end as internal_failure, so an event without a usable code
  // still yields an error.
  EXPECT_EQ(map_sync_event_error(std::nullopt, "lost").code, "internal_failure");
  EXPECT_EQ(map_sync_event_error(0, "lost").code, "internal_failure");
  const SdkError deferred = map_sync_event_error(14, "sync deferred");
  EXPECT_EQ(deferred, (SdkError{"sync deferred", "temporarily_unavailable", kUnavailable, C::Retry}));
  // An automatic step that ran out of memory reads as the SDK's own out-of-memory failure.
  EXPECT_EQ(map_sync_event_error(1, std::string(base::kOutOfMemoryMessage)), out_of_memory_error());
  EXPECT_EQ(map_sync_event_error(1, "out of memory").code, "internal_failure");
}

TEST(SdkErrors, TheErrorsTheSdkRaisesItself) {
  // Pairs the error a function returns with its full expected value, braced in the order message,
  // code, remediation, category.
  struct Case {
    SdkError error;
    SdkError expected;
  };
  // The two remote_required errors share code and message and differ only in the remediation,
  // synchronizing or resolving conflicts. The row limit appears in its message as plain digits:
  // 1000000 gives "more than 1000000 rows".
  const Case cases[] = {
      {connection_closed_error(),
       {"connection is closed", "connection_closed", "Open another connection and retry.", C::Caller}},
      {database_closed_error(),
       {"database is closed", "database_closed", "Open the database again before using it.", C::Caller}},
      {snapshot_closed_error(),
       {"snapshot is closed", "snapshot_closed", "Open the revision again before querying it.", C::Caller}},
      {remote_closed_error(), {"remote is closed", "remote_closed", "Open a new Remote and retry.", C::Caller}},
      {remote_required_for_sync_error(),
       {"database has no remote", "remote_required", "Open the database with a Remote before synchronizing.",
        C::Caller}},
      {remote_required_for_resolve_error(),
       {"database has no remote", "remote_required",
        "Open the database with a Remote before resolving conflicts.", C::Caller}},
      {transaction_control_sql_error(),
       {"query and execute do not accept transaction-control SQL", "transaction_control_sql",
        "Use transaction() so quorvel can manage commit and rollback.", C::Caller}},
      {write_in_query_error(),
       {"query accepts only read-only SQL", "write_in_query", "Use execute for this statement.", C::Caller}},
      {read_in_execute_error(),
       {"execute accepts only mutating SQL", "read_in_execute", "Use query for this statement.", C::Caller}},
      {result_limit_exceeded_error(1000000),
       {"query returned more than 1000000 rows", "result_limit_exceeded",
        "Add a SQL LIMIT or raise ConnectionOptions.maximum_rows.", C::Caller}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected);

  // The library is missing from the platform: a data problem, not the caller's.
  const SdkError unavailable = analytical_engine_unavailable_error();
  // Checked field by field because the remediation is matched only in part: it must mention
  // analytical_engine and end as a sentence.
  EXPECT_EQ(unavailable.code, "analytical_engine_unavailable");
  EXPECT_EQ(unavailable.message, "no analytical engine is available");
  EXPECT_EQ(unavailable.category, C::Data);
  EXPECT_THAT(std::string(unavailable.remediation), ::testing::HasSubstr("analytical_engine"));
  EXPECT_EQ(unavailable.remediation.back(), '.');
}

TEST(SdkErrors, CategoriesAreCarriedPlusOneAndUnknownCodesBecomeInternal) {
  // The carried numbers run from 1 to 4, leaving 0 for no category. They are written as literals
  // so that reordering the enum shows up here.
  EXPECT_EQ(application_error_category(C::Caller), 1u);
  EXPECT_EQ(application_error_category(C::Retry), 2u);
  EXPECT_EQ(application_error_category(C::Data), 3u);
  EXPECT_EQ(application_error_category(C::Internal), 4u);
  // With only a code and a message, the rest is looked up from the code; an unknown code is
  // replaced by internal_failure rather than passed on.
  EXPECT_EQ(sdk_error("no_such_code", "x").code, "internal_failure");
  // The longer form supplies its own remediation in place of the code's usual "Correct the
  // argument and retry.", and the code itself is kept.
  const SdkError custom = sdk_error(error_code::kInvalidArgument, "busy timeout is too long",
                                    "Use a busy timeout of at most one day.", C::Caller);
  EXPECT_EQ(custom.remediation, "Use a busy timeout of at most one day.");
  EXPECT_EQ(custom.code, "invalid_argument");
}

}  // namespace
}  // namespace quorvel::sdk
