// A host local store that misbehaves once, seen through the session exports: a list
// callback that emits from several threads of its own, a listing of the outbox that
// comes back empty once, and a commit callback that applies its group and then
// reports an error. Each costs the call it happens in and nothing else: the open is
// refused or the statement fails with an error that says what happened, and an
// honest reopen finds every acknowledged row exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_local_adapter_fixture.h"
#include "session_statement_support.h"
#include "session_sync_support.h"
#include "session_test_fixture.h"
#include "support/threaded_emission.h"

namespace quorvel::session::test {
namespace {

using quorvel::testing::emit_from_threads;
using quorvel::testing::kEmitThreads;
using quorvel::testing::ListThreads;
constexpr std::string_view kOutboxPrefix = "branch/outbox/";

// The fixture's store behind callbacks that can misbehave. The library calls them
// on its database-owner thread; the threads a list starts are joined before it
// returns.
struct MisbehavingHost {
  quorvel::testing::TempDir root;
  TestLocalStore* store = test_local_store_new();
  ListThreads list_threads = ListThreads::None;
  bool empty_outbox_once = false;   // the next list of the outbox answers no names
  std::uint64_t fail_after_apply_at = 0;  // that commit (1-based) applies, then fails
  std::uint64_t commits = 0;

  MisbehavingHost() = default;
  MisbehavingHost(const MisbehavingHost&) = delete;
  MisbehavingHost& operator=(const MisbehavingHost&) = delete;
  ~MisbehavingHost() { test_local_store_free(store); }

  LocalAdapterV1 record() {
    LocalAdapterV1 adapter;
    test_local_store_adapter(store, &adapter);
    adapter.user_data = this;
    adapter.read = [](void* user, const uint8_t* name, uint64_t len, HostEmitV1 emit, void* context,
                      HostErrorV1* error) {
      return test_local_read(self(user).store, name, len, emit, context, error);
    };
    adapter.list = &list;
    adapter.commit = &commit;
    adapter.close = [](void* user, HostErrorV1* error) { return test_local_close(self(user).store, error); };
    adapter.counters = [](void* user, LocalCounterSnapshotV1* snapshot) {
      test_local_counters(self(user).store, snapshot);
    };
    adapter.destroy = [](void* user) { test_local_destroy(self(user).store); };
    return adapter;
  }

  static MisbehavingHost& self(void* user) { return *static_cast<MisbehavingHost*>(user); }

  static uint32_t list(void* user, const uint8_t* prefix, uint64_t prefix_len, HostEmitV1 emit, void* context,
                       HostErrorV1* error) {
    MisbehavingHost& host = self(user);
    const std::string_view wanted(reinterpret_cast<const char*>(prefix), prefix_len);
    if (host.empty_outbox_once && wanted == kOutboxPrefix) {
      host.empty_outbox_once = false;
      return 0;
    }
    if (host.list_threads == ListThreads::None) {
      return test_local_list(host.store, prefix, prefix_len, emit, context, error);
    }
    // The names first, through a collecting emission of our own.
    std::vector<std::string> names;
    const HostEmitV1 collect = [](void* into, const uint8_t* bytes, uint64_t len) -> uint32_t {
      static_cast<std::vector<std::string>*>(into)->emplace_back(reinterpret_cast<const char*>(bytes), len);
      return 0;
    };
    const uint32_t code = test_local_list(host.store, prefix, prefix_len, collect, &names, error);
    if (code != 0) return code;
    return emit_from_threads(host.list_threads, names, emit, context);
  }

  static uint32_t commit(void* user, const uint8_t* group, uint64_t group_len, const LocalOperationV1* operations,
                         uint64_t count, uint32_t* applied, HostErrorV1* error) {
    MisbehavingHost& host = self(user);
    const uint32_t code = test_local_commit(host.store, group, group_len, operations, count, applied, error);
    if (code != 0 || ++host.commits != host.fail_after_apply_at) return code;
    // Applied, but the answer is lost on its way back.
    static constexpr char kLost[] = "host commit answer was lost";
    error->message = reinterpret_cast<const uint8_t*>(kLost);
    error->message_len = std::strlen(kLost);
    return 4;  // storage_unavailable
  }
};

CallOutcome open_with(MisbehavingHost& host, std::uint32_t profile, std::uint64_t* session) {
  OpenOptions options(host.root.path(), profile);
  LocalAdapterV1 adapter = host.record();
  return call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_open_with_local_v1(&options.record, &adapter, session, error);
  });
}

std::uint64_t open_ok(MisbehavingHost& host, std::uint32_t profile) {
  std::uint64_t session = 0;
  EXPECT_THAT(open_with(host, profile, &session), Succeeds());
  return session;
}

void close_ok(std::uint64_t session) {
  EXPECT_THAT(close_session(session), Succeeds());
  EXPECT_THAT(release_session(session), Succeeds());
}

CallOutcome execute(std::uint64_t session, std::string_view sql) {
  RuntimeBuffer rows{};
  const CallOutcome outcome = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_execute_v1(session, text_bytes(sql), sql.size(), nullptr, 0, &rows, error);
  });
  release_buffer(rows);
  return outcome;
}

// A store holding `rows` rows of table t, each written by its own statement.
void populate(MisbehavingHost& host, std::uint32_t profile, int rows) {
  const std::uint64_t session = open_ok(host, profile);
  execute_ok(session, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 1; i <= rows; ++i) execute_ok(session, "INSERT INTO t (v) VALUES ('row " + std::to_string(i) + "')");
  close_ok(session);
}

// The names and values the store holds, to show that a refused open wrote nothing.
std::vector<std::string> store_contents(const TestLocalStore& store) {
  std::vector<std::string> contents;
  for (std::uint64_t i = 0; i < store.count; ++i) {
    const TestLocalEntry& entry = store.entries[i];
    contents.emplace_back(reinterpret_cast<const char*>(entry.name), entry.name_len);
    contents.emplace_back(reinterpret_cast<const char*>(entry.value), entry.value_len);
  }
  return contents;
}

class HostLocalFaultsTest : public ::testing::TestWithParam<std::uint32_t> {};

// ---------------------------------------------------------------------------
// Emission from the host's own threads.

TEST_P(HostLocalFaultsTest, AListEmittingFromFourThreadsInTurnsOpensThePopulatedStore) {
  MisbehavingHost host;
  populate(host, GetParam(), 8);
  host.list_threads = ListThreads::Turns;
  const std::uint64_t session = open_ok(host, GetParam());
  EXPECT_EQ(query_integer(session, "SELECT count(*) FROM t"), 8);
  close_ok(session);
}

// Four threads emitting at once land one emission at a time; their names then
// repeat, which the order check refuses as it refuses any list out of order. The
// store is untouched and opens again.
TEST_P(HostLocalFaultsTest, AListEmittingFromFourThreadsAtOnceIsRefusedAsOutOfOrder) {
  MisbehavingHost host;
  populate(host, GetParam(), 8);
  const std::vector<std::string> before = store_contents(*host.store);
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    host.list_threads = ListThreads::Concurrent;
    std::uint64_t session = 77;
    EXPECT_THAT(open_with(host, GetParam(), &session),
                FailsWithCode(kContractViolationCode, "host local list must emit matching names in strict lexical order"));
    EXPECT_EQ(session, 0u);
  }
  EXPECT_EQ(store_contents(*host.store), before);
  host.list_threads = ListThreads::None;
  const std::uint64_t session = open_ok(host, GetParam());
  EXPECT_EQ(query_integer(session, "SELECT count(*) FROM t"), 8);
  close_ok(session);
}

// ---------------------------------------------------------------------------
// An outbox listing that comes back empty.

// Eight acknowledged rows and no base: the clock counts the commits that only the
// outbox holds, so a listing without them is refused before anything is written
// over it, and the next honest open has every row.
TEST_P(HostLocalFaultsTest, AnEmptyOutboxListingAgainstTheClockRefusesTheOpen) {
  MisbehavingHost host;
  populate(host, GetParam(), 8);
  const std::vector<std::string> before = store_contents(*host.store);
  const std::uint64_t commits_before = host.store->commits;

  host.empty_outbox_once = true;
  std::uint64_t session = 77;
  const CallOutcome refused = open_with(host, GetParam(), &session);
  EXPECT_FALSE(host.empty_outbox_once);
  EXPECT_EQ(refused.returned, kIntegrityErrorCode) << refused;
  EXPECT_EQ(refused.code, kIntegrityErrorCode);
  EXPECT_THAT(refused.message, ::testing::MatchesRegex(
                                   "outbox listing is empty but the durable clock counts [0-9]+ commits on a "
                                   "branch without a base"));
  EXPECT_EQ(session, 0u);
  EXPECT_EQ(host.store->commits, commits_before);
  EXPECT_EQ(store_contents(*host.store), before);

  session = open_ok(host, GetParam());
  EXPECT_EQ(query_integer(session, "SELECT count(*) FROM t"), 8);
  EXPECT_EQ(query_integer(session, "SELECT count(*) FROM t WHERE v = 'row 8'"), 1);
  execute_ok(session, "INSERT INTO t (v) VALUES ('row 9')");
  close_ok(session);
  session = open_ok(host, GetParam());
  EXPECT_EQ(query_integer(session, "SELECT count(*) FROM t"), 9);
  close_ok(session);
}

// Publishes every pending commit of the session (the Published outcome a bucket
// that took the prefix would answer) and applies it.
void publish_pending(std::uint64_t session) {
  const PrepareOutcome prepared = prepare_sync(session);
  ASSERT_THAT(prepared.call, Succeeds());
  ASSERT_NE(prepared.token, 0u);
  const ApplyOutcome applied = apply_sync(session, register_outcome(session, published_without_bucket(prepared.token)));
  ASSERT_THAT(applied.call, Succeeds());
  EXPECT_EQ(applied.applied, 1u);
  release_prepared(prepared.token);
  EXPECT_EQ(read_branch_status(session).pending_transactions, 0u);
}

// Published once, then three acknowledged statements: the base names the revision
// that holds the first commits, and the outbox floor written with it says the three
// are still pending, so a listing without them is refused before anything is
// written. The honest open has every row and publishes them; then the outbox is
// empty for real, and an empty listing of it opens.
TEST_P(HostLocalFaultsTest, AnEmptyOutboxListingOnABranchWithABaseRefusesTheOpen) {
  MisbehavingHost host;
  std::uint64_t session = open_ok(host, GetParam());
  execute_ok(session, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  publish_pending(session);
  for (int i = 1; i <= 3; ++i) execute_ok(session, "INSERT INTO t (v) VALUES ('row " + std::to_string(i) + "')");
  close_ok(session);
  const std::vector<std::string> before = store_contents(*host.store);
  const std::uint64_t commits_before = host.store->commits;

  host.empty_outbox_once = true;
  session = 77;
  const CallOutcome refused = open_with(host, GetParam(), &session);
  EXPECT_FALSE(host.empty_outbox_once);
  EXPECT_EQ(refused.returned, kIntegrityErrorCode) << refused;
  EXPECT_EQ(refused.code, kIntegrityErrorCode);
  EXPECT_THAT(refused.message, ::testing::MatchesRegex(
                                   "outbox listing is empty but unpublished commits run from sequence [0-9]+ up to "
                                   "the durable clock's [0-9]+; nothing was written"));
  EXPECT_EQ(session, 0u);
  EXPECT_EQ(host.store->commits, commits_before);
  EXPECT_EQ(store_contents(*host.store), before);

  session = open_ok(host, GetParam());
  EXPECT_EQ(query_integer(session, "SELECT count(*) FROM t"), 3);
  EXPECT_EQ(read_branch_status(session).pending_transactions, 3u);
  publish_pending(session);
  close_ok(session);

  host.empty_outbox_once = true;
  session = open_ok(host, GetParam());
  EXPECT_FALSE(host.empty_outbox_once);
  EXPECT_EQ(query_integer(session, "SELECT count(*) FROM t"), 3);
  execute_ok(session, "INSERT INTO t (v) VALUES ('row 4')");
  close_ok(session);
  session = open_ok(host, GetParam());
  EXPECT_EQ(query_integer(session, "SELECT count(*) FROM t"), 4);
  EXPECT_EQ(read_branch_status(session).pending_transactions, 1u);
  close_ok(session);
}

// ---------------------------------------------------------------------------
// A commit whose answer was lost after it applied.

// Every host commit a statement's local commit makes (the rollback profile prepares,
// then promotes) in turn applies its group and loses the answer: the statement's own
// error says the commit may be durable, the session refuses further writes, and the
// reopen shows the row at most once; once the commit itself was kept, exactly once.
TEST_P(HostLocalFaultsTest, ALostCommitAnswerSaysTheCommitMayBeDurable) {
  bool kept = false;
  for (std::uint64_t lost_at = 1; !kept; ++lost_at) {
    SCOPED_TRACE(lost_at);
    ASSERT_LE(lost_at, 4u) << "the statement's commit was never kept";
    MisbehavingHost host;
    populate(host, GetParam(), 1);
    std::uint64_t session = open_ok(host, GetParam());
    host.fail_after_apply_at = host.commits + lost_at;
    const CallOutcome lost = execute(session, "INSERT INTO t (v) VALUES ('lost answer')");
    if (host.commits < host.fail_after_apply_at) {
      // The statement made fewer host commits than that: nothing was lost.
      EXPECT_THAT(lost, Succeeds());
      close_ok(session);
      break;
    }
    EXPECT_THAT(lost, FailsWithCode(kStorageUnavailableCode,
                                    "host commit answer was lost; the local commit may be durable: close and "
                                    "reopen the session to learn its outcome"));
    // The session refuses every later write until it is reopened.
    const CallOutcome retry = execute(session, "INSERT INTO t (v) VALUES ('lost answer')");
    EXPECT_EQ(retry.code, kStorageUnavailableCode) << retry;
    EXPECT_THAT(retry.message, ::testing::HasSubstr("ambiguous local commit requires close and reopen"));
    close_ok(session);

    session = open_ok(host, GetParam());
    const std::int64_t rows = query_integer(session, "SELECT count(*) FROM t WHERE v = 'lost answer'");
    EXPECT_LE(rows, 1);
    kept = rows == 1;
    close_ok(session);
  }
  EXPECT_TRUE(kept);
}

INSTANTIATE_TEST_SUITE_P(Profiles, HostLocalFaultsTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test
