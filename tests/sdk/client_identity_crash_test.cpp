// Processes and the durable client identity of a first open.
//
// Crash sweep: a child process opens a new database directory and is killed with
// SIGKILL at one step of that first open (each step of the identity file's write,
// then after the identity and after the runtime session), or after a delay while
// it opens. The parent then opens the directory again: every reopen succeeds with
// one identity, the identity file is complete, no temporary file is left, and the
// identity never disagrees with what the runtime recorded.
//
// Race: two processes open one new directory at the same moment: one wins, the
// other gets temporarily_unavailable "local directory is already open by another
// database or snapshot", and the identity file is complete.
//
// Short by default; QV_LONG_TESTS=1 runs more timed kills and race rounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/sync_point.h"
#include "open_test_support.h"
#include "sdk/client_identity.h"

namespace quorvel::sdk::open_test {
namespace {

bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

// The steps of a first open, in order.
constexpr const char* kSteps[] = {
    "client_identity:temp-created", "client_identity:temp-written",  "client_identity:temp-synced",
    "client_identity:linked",       "client_identity:temp-removed",  "client_identity:directory-synced",
    "open_database:identity-resolved", "open_database:session-opened",
};

OpenOptions options_with(const std::optional<std::string>& client_id) {
  OpenOptions options = manual_options();
  options.client_id = client_id;
  return options;
}

// Forks a child that opens `db` and kills itself at the step `point` (or, with a
// null point, opens and exits 0). Returns the child's wait status.
int run_child_killed_at(const std::string& db, const char* point, const std::optional<std::string>& client_id) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (point != nullptr) {
      base::SyncPoints& points = base::SyncPoints::instance();
      points.set_callback(point, [] { ::kill(::getpid(), SIGKILL); });
      points.enable();
    }
    auto opened = open_database(db, nullptr, options_with(client_id));
    ::_exit(opened ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Forks a child that opens `db` and is killed by the parent after `delay`.
void run_child_killed_after(const std::string& db, std::chrono::microseconds delay) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto opened = open_database(db, nullptr, manual_options());
    if (!opened) ::_exit(1);
    for (;;) ::pause();  // killed by the parent
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Reopens `db` (as the client `client_id` when given) and checks the identity
// invariants; returns the identity.
std::string check_reopen(const std::string& db, const std::optional<std::string>& client_id) {
  auto database = open_database(db, nullptr, options_with(client_id));
  EXPECT_THAT(database, SdkOk());
  if (!database) return {};
  EXPECT_THAT(database_close(**database), SdkOk());
  const std::string content = read_file(db + "/.quorvel-client-id");
  EXPECT_TRUE(content.ends_with("\n")) << content;
  const std::string identity = content.substr(0, content.size() - 1);
  EXPECT_TRUE(is_portable_identity(identity)) << identity;
  if (client_id) {
    EXPECT_EQ(identity, *client_id);
  }
  // The identity the file holds is the one the runtime recorded.
  auto again = open_database(db, nullptr, options_with(identity));
  EXPECT_THAT(again, SdkOk());
  if (again) {
    EXPECT_THAT(database_close(**again), SdkOk());
  }
  for (const auto& entry : std::filesystem::directory_iterator(db)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(kClientIdentityTempPrefix)) << entry.path();
  }
  return identity;
}

TEST(ClientIdentityCrash, KilledAtEachStepOfAFirstOpenTheDirectoryReopensWithOneIdentity) {
  for (const bool with_client_id : {false, true}) {
    const std::optional<std::string> client_id =
        with_client_id ? std::optional<std::string>("device-7") : std::nullopt;
    for (const char* step : kSteps) {
      SCOPED_TRACE(::testing::Message() << step << (with_client_id ? " with client_id" : ""));
      ::quorvel::testing::TempDir dir;
      const std::string db = dir.file("db");
      const int status = run_child_killed_at(db, step, client_id);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was not reached: " << status;
      const std::string first = check_reopen(db, client_id);
      EXPECT_EQ(check_reopen(db, std::nullopt), first);
    }
  }
}

TEST(ClientIdentityCrash, KilledAfterADelayWhileOpeningTheDirectoryReopensWithOneIdentity) {
  const int rounds = long_tests() ? 60 : 8;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ::quorvel::testing::TempDir dir;
    const std::string db = dir.file("db");
    run_child_killed_after(db, std::chrono::microseconds(round * (long_tests() ? 500 : 2500)));
    const std::string first = check_reopen(db, std::nullopt);
    EXPECT_EQ(check_reopen(db, std::nullopt), first);
  }
}

// What a racing child reports to the parent.
struct RaceReport {
  std::uint32_t opened = 0;
  char code[40] = {};
  char message[160] = {};
};

// Waits for the go byte, opens `db`, reports, keeps the Database open until the
// parent's release byte, then closes it.
[[noreturn]] void race_child(const std::string& db, int go_fd, int report_fd, int release_fd) {
  char byte = 0;
  if (::read(go_fd, &byte, 1) != 1) ::_exit(2);
  auto database = open_database(db, nullptr, manual_options());
  RaceReport report;
  report.opened = database ? 1 : 0;
  if (!database) {
    std::strncpy(report.code, std::string(database.error().code).c_str(), sizeof report.code - 1);
    std::strncpy(report.message, database.error().message.c_str(), sizeof report.message - 1);
  }
  if (::write(report_fd, &report, sizeof report) != sizeof report) ::_exit(3);
  if (::read(release_fd, &byte, 1) != 1) ::_exit(4);
  if (database) (void)database_close(**database);
  ::_exit(0);
}

TEST(ClientIdentityCrash, TwoProcessesOpeningOneNewDirectoryOneWinsTheOtherIsTemporarilyUnavailable) {
  const int rounds = long_tests() ? 40 : 6;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ::quorvel::testing::TempDir dir;
    const std::string db = dir.file("db");
    int go[2], report[2], release[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      if (child == 0) race_child(db, go[0], report[1], release[0]);
    }
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    int opened = 0;
    for (int i = 0; i < 2; ++i) {
      RaceReport got;
      ASSERT_EQ(::read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
      if (got.opened != 0) {
        ++opened;
      } else {
        EXPECT_STREQ(got.code, "temporarily_unavailable");
        EXPECT_EQ(std::string(got.message), kDirectoryAlreadyOpen);
      }
    }
    EXPECT_EQ(opened, 1);
    ASSERT_EQ(::write(release[1], "rr", 2), 2);
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int fd : {go[0], go[1], report[0], report[1], release[0], release[1]}) ::close(fd);
    const std::string identity = check_reopen(db, std::nullopt);
    EXPECT_EQ(read_file(db + "/.quorvel-client-id"), identity + "\n");
  }
}

}  // namespace
}  // namespace quorvel::sdk::open_test
