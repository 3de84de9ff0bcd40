// The open path of a Database: the option checks and what is derived from the
// options, then real opens on local directories and on a Remote: the identity the
// directory keeps, the owner lock between two opens of one directory, a closed
// Remote, and the analytical engine path a Database keeps.
#include "sdk/open_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "open_test_support.h"
#include "sdk/client_identity.h"
#include "sdk/open_options.h"

namespace quorvel::sdk::open_test {
namespace {

// Each case breaks its options in a fresh copy of manual_options() and must fail identically
// twice: from check_open_option_bounds alone, and from open_database. Comparing code, message,
// remediation and category in both places shows that the open passes the check's error on
// unchanged.
TEST(OpenOptionBounds, EachBoundIsRefusedWithItsMessageBeforeTheDirectoryIsCreated) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; a case
    // that needs to capture a value would not compile here.
    void (*change)(OpenOptions&);
    std::string_view message;
    std::string_view remediation;
  };
  const Case cases[] = {
      {"timeout", [](OpenOptions& o) { o.connection.busy_timeout_ms = 86'400'001; },
       "connection timeout or result limit is outside the supported bounds",
       "Use a timeout up to one day and a positive maximum_rows."},
      {"maximum_rows", [](OpenOptions& o) { o.connection.maximum_rows = 0; },
       "connection timeout or result limit is outside the supported bounds",
       "Use a timeout up to one day and a positive maximum_rows."},
      {"budget", [](OpenOptions& o) { o.local_budget_bytes = o.minimum_local_budget_bytes - 1; },
       "local_budget_bytes must be at least minimum_local_budget_bytes",
       "Raise the local budget or lower the minimum and retry."},
      {"compaction", [](OpenOptions& o) { o.local_compaction_bytes = 0; }, "local_compaction_bytes must be positive",
       "Raise the compaction threshold and retry."},
      // The first failing check wins.
      {"timeout before budget",
       [](OpenOptions& o) {
         // Two bounds are broken at once, the row limit and the compaction threshold. The expected
         // message is the connection's, so that check has to run ahead of the compaction one.
         o.connection.maximum_rows = 0;
         o.local_compaction_bytes = 0;
       },
       "connection timeout or result limit is outside the supported bounds",
       "Use a timeout up to one day and a positive maximum_rows."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::quorvel::testing::TempDir dir;
    // This only names a path inside the temporary directory. Nothing may create it before the
    // open, or the exists check at the end of the loop would fail for a reason unrelated to the
    // open.
    const std::string db = dir.file("db");
    OpenOptions options = manual_options();
    c.change(options);
    EXPECT_THAT(check_open_option_bounds(options),
                SdkFailsFully("invalid_argument", c.message, c.remediation, ErrorCategory::Caller));
    EXPECT_THAT(open_database(db, nullptr, options),
                SdkFailsFully("invalid_argument", c.message, c.remediation, ErrorCategory::Caller));
    EXPECT_FALSE(std::filesystem::exists(db));
  }
  // The accepted side of each limit: 86'400'000 ms is one below the refused 86'400'001, one row is
  // one above the refused 0, a budget equal to its minimum passes where minimum - 1 failed, and a
  // compaction threshold of 1 is the smallest positive value.
  OpenOptions edge = manual_options();
  edge.connection.busy_timeout_ms = 86'400'000;
  edge.connection.maximum_rows = 1;
  edge.local_budget_bytes = edge.minimum_local_budget_bytes;
  edge.local_compaction_bytes = 1;
  EXPECT_THAT(check_open_option_bounds(edge), SdkOk());
}

// Pins three rules and their order: the range of the timers first, then idle against active pull,
// then retry maximum against retry initial. A caller with several bad timers therefore gets a
// predictable message.
TEST(OpenOptionBounds, SyncTimersAreCheckedInOrder) {
  struct Case {
    std::array<std::uint64_t, 5> timers;  // debounce, active, idle, retry initial, retry max
    std::string_view message;             // empty: accepted
  };
  // The first row shows that equal values satisfy both pair rules. {0, 200, 199, 250, 249} breaks
  // all three rules and reports the range; with the debounce raised to 30, the same row still
  // breaks two and reports the idle interval, since 199 < 200 is tested before 249 < 250.
  const Case cases[] = {
      {{1, 1, 1, 1, 1}, ""},
      {{86'400'000, 5, 86'400'000, 7, 86'400'000}, ""},
      {{0, 200, 1000, 250, 30000}, "sync timers must be from 1 through 86400000 milliseconds"},
      {{30, 200, 1000, 250, 86'400'001}, "sync timers must be from 1 through 86400000 milliseconds"},
      {{30, 200, 199, 250, 30000}, "idle_pull_interval_ms must be at least active_pull_interval_ms"},
      {{30, 200, 1000, 250, 249}, "retry_max_ms must be at least retry_initial_ms"},
      {{0, 200, 199, 250, 249}, "sync timers must be from 1 through 86400000 milliseconds"},
      {{30, 200, 199, 250, 249}, "idle_pull_interval_ms must be at least active_pull_interval_ms"},
  };
  for (const Case& c : cases) {
    const auto& t = c.timers;
    // The array order is the argument order, so a reordered parameter list would have to be
    // followed here and in the expected policy below.
    auto policy = validate_sync_timers(t[0], t[1], t[2], t[3], t[4]);
    if (c.message.empty()) {
      // Accepted timers come back unchanged in a policy whose mode is Automatic; the function
      // neither clamps nor rounds them.
      EXPECT_THAT(policy, ::testing::Optional(SdkSyncPolicy{SyncMode::Automatic, t[0], t[1], t[2], t[3], t[4]}));
    } else {
      EXPECT_THAT(policy, SdkFailsFully("invalid_argument", c.message, "Correct the timer values and retry.",
                                        ErrorCategory::Caller));
    }
  }
}

// Builds the session settings three times from one options object: unbound, bound, and bound with
// prefetch and observer turned off. The second argument tells whether a Remote is bound.
TEST(OpenOptions, SessionSettingsPrefetchAndObserveOnlyWhenBoundToARemote) {
  OpenOptions options = manual_options(kRollbackProfile);
  // The two budgets and the compaction threshold all differ (123 MiB, 11 MiB, 77 bytes), so a
  // field copied from the wrong source shows up as a mismatch.
  options.local_budget_bytes = 123 << 20;
  options.minimum_local_budget_bytes = 11 << 20;
  options.local_compaction_bytes = 77;
  options.encryption_key = EncryptionKey{};
  options.encryption_key->fill(7);
  options.connection.checkpoint = CheckpointPolicy{true, 5, 9};
  options.connection.prefetch_target_bytes = 4096;
  options.connection.prefetch_memory_budget_bytes = 8192;
  options.sync_observer = [](const SyncResult&) {};

  // Without a Remote, the prefetch request and the observer are dropped even though the options
  // carry both; the other settings checked here still pass through.
  const OpenSettings local = build_session_options(options, false);
  EXPECT_EQ(local.local_budget_bytes, 123u << 20);
  EXPECT_EQ(local.minimum_local_budget_bytes, 11u << 20);
  EXPECT_EQ(local.local_compaction_bytes, 77u);
  EXPECT_EQ(local.engine_profile, kRollbackProfile);
  EXPECT_EQ(local.encryption_key, options.encryption_key);
  EXPECT_EQ(local.sync_policy, options.sync_policy);
  EXPECT_EQ(local.connection.checkpoint, (CheckpointPolicy{true, 5, 9}));
  EXPECT_FALSE(local.connection.prefetch.has_value());
  EXPECT_FALSE(static_cast<bool>(local.observer));
  EXPECT_FALSE(local.database_path.has_value());

  const OpenSettings bound = build_session_options(options, true);
  EXPECT_EQ(bound.connection.prefetch, (PrefetchRequest{4096, 8192}));
  EXPECT_TRUE(static_cast<bool>(bound.observer));

  // The byte targets stay set and the Remote stays bound, so the flag alone must suppress the
  // prefetch request.
  options.connection.automatic_prefetch = false;
  options.sync_observer = nullptr;
  const OpenSettings quiet = build_session_options(options, true);
  EXPECT_FALSE(quiet.connection.prefetch.has_value());
  EXPECT_FALSE(static_cast<bool>(quiet.observer));
}

// A bare file name stays as it is, because the dynamic loader searches its library path only for
// names without a slash. A relative path with a slash is tied to the current directory at this
// moment, so a later chdir cannot change what it refers to.
TEST(OpenOptions, AnalyticalEnginePathIsMadeAbsoluteOnlyForRelativePathsOfSeveralComponents) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string given;
    std::string resolved;
  };
  // Single dots and doubled slashes are dropped, as in a/./b//libduckdb.so, but ".." is kept:
  // folding it textually could name another file when the component before it is a symbolic link.
  const Case cases[] = {
      {"libduckdb.so", "libduckdb.so"},
      {"/opt/duckdb/libduckdb.so", "/opt/duckdb/libduckdb.so"},
      {"lib/libduckdb.so", here + "/lib/libduckdb.so"},
      {"./libduckdb.so", here + "/libduckdb.so"},
      {"a/./b//libduckdb.so", here + "/a/b/libduckdb.so"},
      {"../lib/libduckdb.so", here + "/../lib/libduckdb.so"},
  };
  for (const Case& c : cases) {
    const AnalyticalEnginePath path = resolve_analytical_engine_path(c.given);
    EXPECT_EQ(path.given, c.given);
    EXPECT_EQ(path.resolved, c.resolved) << c.given;
  }
}

// The cleanup error adds only its message, in parentheses after the name of the failed step. Its
// kInternalFailure code is discarded, so callers that branch on the busy code still work.
TEST(OpenOptions, FailureNoteKeepsTheFirstErrorsCodeAndRemediation) {
  const SdkError first = sdk_error(error_code::kDatabaseBusy, "database is locked");
  const SdkError cleanup = sdk_error(error_code::kInternalFailure, "close failed");
  const SdkError noted = append_failure_note(first, "snapshot initialization close", cleanup);
  EXPECT_EQ(noted.message, "database is locked (snapshot initialization close also failed: close failed)");
  EXPECT_EQ(noted.code, first.code);
  EXPECT_EQ(noted.remediation, first.remediation);
  EXPECT_EQ(noted.category, first.category);
}

TEST(OpenDatabase, EmptyPathIsRefused) {
  EXPECT_THAT(open_database("", nullptr, manual_options()),
              SdkFailsFully("invalid_argument", "database path is empty", "Pass a nonempty local path and retry.",
                            ErrorCategory::Caller));
}

TEST(OpenDatabase, LocalDatabaseKeepsItsIdentityAcrossOpens) {
  ::quorvel::testing::TempDir dir;
  const std::string db = dir.file("db");
  std::string identity;
  {
    QV_OPEN_OK(std::shared_ptr<Database> database, open_database(db, nullptr, manual_options()));
    EXPECT_EQ(database->session_state(), DatabaseSessionState::Local);
    EXPECT_EQ(database->remote_exchange(), nullptr);
    EXPECT_THAT(execute(*database, "CREATE TABLE t(x INTEGER)"), SdkOk());
    EXPECT_THAT(execute(*database, "INSERT INTO t VALUES (1), (2)"), SdkOk());
    EXPECT_THAT(database_close(*database), SdkOk());
    identity = read_file(db + "/.quorvel-client-id");
    ASSERT_EQ(identity.size(), 40u);
    // The last of the file's 40 bytes is not part of the identity; the remaining 39 are what a
    // caller passes as client_id in the reopen below.
    identity.pop_back();
  }
  OpenOptions same = manual_options();
  same.client_id = identity;
  QV_OPEN_OK(std::shared_ptr<Database> reopened, open_database(db, nullptr, same));
  QV_OPEN_OK(SdkRows rows, database_query(*reopened, "SELECT x FROM t ORDER BY x", SdkBindings{}, QueryEngine::Sqlite));
  EXPECT_EQ(first_column(rows), (std::vector<std::int64_t>{1, 2}));
  EXPECT_THAT(database_close(*reopened), SdkOk());

  // The reopened session is already closed, so this refusal comes from the identity and not from
  // the directory still being owned.
  OpenOptions other = manual_options();
  other.client_id = "someone-else";
  EXPECT_THAT(open_database(db, nullptr, other),
              SdkFails("invalid_argument", "client_id disagrees with the durable database identity"));
}

TEST(OpenDatabase, SecondOpenOfOneDirectoryIsTemporarilyUnavailable) {
  ::quorvel::testing::TempDir dir;
  const std::string db = dir.file("db");
  QV_OPEN_OK(std::shared_ptr<Database> first, open_database(db, nullptr, manual_options()));
  EXPECT_THAT(open_database(db, nullptr, manual_options()),
              SdkFails("temporarily_unavailable", kDirectoryAlreadyOpen));
  // The explicit close is what frees the directory: the first handle is still in scope when the
  // second open succeeds.
  EXPECT_THAT(database_close(*first), SdkOk());
  QV_OPEN_OK(std::shared_ptr<Database> second, open_database(db, nullptr, manual_options()));
  EXPECT_THAT(database_close(*second), SdkOk());
}

TEST(OpenDatabase, RemoteBoundDatabaseBorrowsTheExchangeUntilItCloses) {
  TestRemote remote;
  ::quorvel::testing::TempDir dir;
  // The Remote's own references count too, so the test compares with this baseline instead of a
  // fixed number.
  const long before = remote.remote->exchange().use_count();
  QV_OPEN_OK(std::shared_ptr<Database> database, open_database(dir.file("db"), remote.remote.get(), manual_options()));
  EXPECT_EQ(database->session_state(), DatabaseSessionState::RemoteBound);
  EXPECT_EQ(database->remote_exchange(), remote.remote->exchange());
  EXPECT_EQ(remote.remote->exchange().use_count(), before + 1);
  EXPECT_THAT(execute(*database, "CREATE TABLE t(x)"), SdkOk());
  EXPECT_TRUE(publish(*database).has_value());
  EXPECT_THAT(database_close(*database), SdkOk());
  // The handle is still alive here, which shows that the close itself gives the borrow back
  // without waiting for the destructor.
  EXPECT_EQ(remote.remote->exchange().use_count(), before);
}

// The Remote object still exists after its close, so the open has to look at its state; a valid
// pointer is not enough.
TEST(OpenDatabase, ClosedRemoteIsRefusedBeforeTheDirectoryIsTouched) {
  TestRemote remote;
  ASSERT_THAT(remote_close(*remote.remote), SdkOk());
  ::quorvel::testing::TempDir dir;
  EXPECT_THAT(open_database(dir.file("db"), remote.remote.get(), manual_options()),
              SdkFailsFully("remote_closed", "remote is closed", "Open a new Remote and retry.",
                            ErrorCategory::Caller));
  EXPECT_FALSE(std::filesystem::exists(dir.file("db")));
}

TEST(OpenDatabase, FailedSessionOpenDropsTheRemoteBorrow) {
  TestRemote remote;
  ::quorvel::testing::TempDir dir;
  // A borrow left behind by a failed open would keep the exchange alive with no Database to close,
  // so the count must return to this value.
  const long before = remote.remote->exchange().use_count();
  OpenOptions options = manual_options();
  options.connection.checkpoint = CheckpointPolicy{true, 0, 0};  // refused by the session settings
  EXPECT_THAT(open_database(dir.file("db"), remote.remote.get(), options),
              SdkFails("invalid_state", "checkpoint soft limit must be positive"));
  EXPECT_EQ(remote.remote->exchange().use_count(), before);
}

TEST(OpenDatabase, AnalyticalEnginePathIsKeptAsGivenAndResolved) {
  ::quorvel::testing::TempDir dir;
  OpenOptions options = manual_options();
  options.analytical_engine = "lib/libduckdb.so";
  QV_OPEN_OK(std::shared_ptr<Database> database, open_database(dir.file("db"), nullptr, options));
  ASSERT_NE(database->analytical_engine(), nullptr);
  EXPECT_EQ(database->analytical_engine()->given, "lib/libduckdb.so");
  // The middle of the path depends on where the test runs, so only its root and its ending are
  // compared.
  EXPECT_TRUE(database->analytical_engine()->resolved.starts_with("/"));
  EXPECT_TRUE(database->analytical_engine()->resolved.ends_with("/lib/libduckdb.so"));
  EXPECT_THAT(database_close(*database), SdkOk());

  // With no engine configured the accessor returns null, so callers must test the pointer before
  // reading either path.
  QV_OPEN_OK(std::shared_ptr<Database> plain, open_database(dir.file("db2"), nullptr, manual_options()));
  EXPECT_EQ(plain->analytical_engine(), nullptr);
  EXPECT_THAT(database_close(*plain), SdkOk());
}

}  // namespace
}  // namespace quorvel::sdk::open_test
