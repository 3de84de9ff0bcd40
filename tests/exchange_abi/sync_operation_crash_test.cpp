// A host killed in the middle of a publication: a child process opens a session and
// an exchange through the Runtime ABI, freezes its commits with start-sync, reports
// the sync identifier through a pipe and runs the exchange; the parent kills it
// with SIGKILL at a random moment, then opens the same database and bucket itself.
// Starting again must reuse the frozen prefix (same identifier), and the exchange
// must leave the bucket with exactly one revision, the head naming it, whether the
// child's publication got nowhere, stopped halfway or finished.
//
// QV_SYNC_CRASH_ROUNDS sets the number of rounds (default 4, or 40 with
// QV_LONG_TESTS=1).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <random>
#include <string>
#include <thread>

#include "exchange_abi/sync_operation.h"
#include "session/session_sync_support.h"
#include "sync_operation_support.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/temp_dir.h"
#include "values/domain.h"

namespace quorvel::exchange_abi::test {
namespace {

using session::test::Succeeds;

constexpr std::size_t kIdentifierSize = 64;

int rounds() {
  const char* text = std::getenv("QV_SYNC_CRASH_ROUNDS");
  const int value = text == nullptr ? 0 : std::atoi(text);
  if (value > 0) return value;
  const char* long_tests = std::getenv("QV_LONG_TESTS");
  return long_tests != nullptr && std::string_view(long_tests) == "1" ? 40 : 4;
}

std::uint32_t execute(std::uint64_t session, const std::string& sql) {
  RuntimeBuffer rows{};
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  const std::uint32_t code = quorvel_runtime_session_execute_v1(
      session, reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size(), nullptr, 0, &rows, &error);
  if (rows.token != 0) quorvel_runtime_buffer_release_v1(rows.token, &error);
  return code;
}

std::uint64_t open_exchange_quietly(const std::string& root) {
  ExchangeOptionsV1 options;
  quorvel_runtime_exchange_options_init_v1(&options);
  std::uint64_t handle = 0;
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  quorvel_runtime_exchange_open_filesystem_v1(&options, reinterpret_cast<const std::uint8_t*>(root.data()),
                                              root.size(), &handle, &error);
  return handle;
}

// The sync identifier of a started operation, as 64 hexadecimal characters.
std::string identifier_of(std::uint64_t operation) {
  auto found = sync_operation_registry().lookup(operation);
  if (!found || !(*found)->request().prepared) return {};
  return (*found)->request().prepared->identifier().str();
}

// The child: writes a few multi-page transactions, freezes them, reports the
// identifier and publishes; it never closes anything (the parent kills it).
[[noreturn]] void child(int report_fd, const std::string& root, const std::string& bucket) {
  session::test::OpenOptions options(root, session::test::kWalProfile);
  std::uint64_t session = 0;
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  if (quorvel_runtime_session_open_v1(&options.record, &session, &error) != 0) _exit(1);
  if (execute(session, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)") != 0) _exit(1);
  for (int row = 0; row < 10; ++row) {
    if (execute(session, "INSERT INTO t (v) VALUES (randomblob(300000))") != 0) _exit(1);
  }
  const std::uint64_t exchange = open_exchange_quietly(bucket);
  std::uint64_t operation = 0;
  if (exchange == 0 || quorvel_runtime_session_start_sync_v1(session, QUORVEL_SYNC_LIMIT_NONE_V1, &operation,
                                                             &error) != 0) {
    _exit(1);
  }
  const std::string identifier = identifier_of(operation);
  if (identifier.size() != kIdentifierSize) _exit(1);
  if (write(report_fd, identifier.data(), identifier.size()) != static_cast<ssize_t>(identifier.size())) _exit(1);
  SyncOutcomeV1 outcome;
  quorvel_runtime_sync_operation_exchange_v1(operation, exchange, &outcome, sizeof outcome, &error);
  pause();
  _exit(0);
}

// The revision objects in the bucket, listed through a second adapter.
std::size_t revision_objects(const std::string& bucket) {
  auto adapter = storage::filesystem_bucket_open(bucket);
  EXPECT_TRUE(adapter.has_value());
  auto prefix = values::parse_bucket_key_prefix(std::string_view("revisions/"));
  EXPECT_TRUE(prefix.has_value());
  if (!adapter || !prefix) return 0;
  auto keys = (*adapter)->list(*prefix);
  EXPECT_TRUE(keys.has_value());
  const std::size_t count = keys ? keys->size() : 0;
  EXPECT_TRUE((*adapter)->close().has_value());
  return count;
}

TEST(SyncOperationCrashTest, AKilledPublicationIsFinishedOnceByTheNextStart) {
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    quorvel::testing::TempDir dir;
    const std::string root = dir.path() + "/db";
    const std::string bucket = dir.path() + "/bucket";
    std::filesystem::create_directories(root);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child(fds[1], root, bucket);
    }
    close(fds[1]);
    std::string frozen(kIdentifierSize, '\0');
    const bool reported = read(fds[0], frozen.data(), frozen.size()) == static_cast<ssize_t>(frozen.size());
    // Up to 100 ms: before the first upload, among the pieces, or after the swap.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 100000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(fds[0]);
    ASSERT_TRUE(reported) << "the child failed before its exchange";

    const std::uint64_t session = session::test::open_session(root, session::test::kWalProfile);
    const std::uint64_t exchange = open_exchange(bucket);
    StartResult started = start_sync(session);
    ASSERT_THAT(started.call, Succeeds());
    EXPECT_EQ(identifier_of(started.operation), frozen);  // the frozen prefix, reused
    OutcomeResult exchanged = exchange_sync(started.operation, exchange);
    ASSERT_THAT(exchanged.call, Succeeds());
    ASSERT_EQ(exchanged.record.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
    auto frozen_digest = values::parse_digest(frozen);
    ASSERT_TRUE(frozen_digest.has_value());
    const values::DigestRaw raw = values::digest_to_raw(*frozen_digest);
    EXPECT_EQ(std::memcmp(exchanged.record.published_revision, raw.data(), raw.size()), 0);
    ASSERT_THAT(complete_sync(started.operation).call, Succeeds());
    EXPECT_EQ(session::test::read_branch_status(session).pending_transactions, 0u);
    EXPECT_EQ(revision_objects(bucket), 1u);

    std::uint8_t head[32];
    std::uint32_t has_head = 0;
    ASSERT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_exchange_current_revision_v1(exchange, head, &has_head, error);
                }),
                Succeeds());
    EXPECT_EQ(has_head, 1u);
    EXPECT_EQ(std::memcmp(head, raw.data(), raw.size()), 0);

    EXPECT_THAT(release_sync(started.operation), Succeeds());
    drop_exchange(exchange);
    EXPECT_THAT(session::test::close_session(session), Succeeds());
    EXPECT_THAT(session::test::release_session(session), Succeeds());
  }
}

}  // namespace
}  // namespace quorvel::exchange_abi::test
