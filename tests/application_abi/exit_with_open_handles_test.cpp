// A program that returns from main with its Database and Remote open never
// crashes and loses nothing it was told was committed.
//
// Each round starts exit_with_open_handles_host (a plain C program against
// libquorvel.so) on one database directory bound to one bucket directory, with
// automatic synchronisation and an encryption key; its writer thread inserts rows
// and prints "ack <seq>" after each INSERT returned success, and once enough are
// acknowledged main returns while the writer is in the middle of its next INSERT
// and an automatic synchronisation may be hashing and sealing pieces. Every round
// must end with main's exit status 0, never a signal. Every round writes its own
// range of sequence numbers, so each round reopens what the exits before it left.
//
// Afterwards the directory is opened again through the exports: every
// acknowledged row is there exactly once. QV_LONG_TESTS=1 runs many more rounds.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "application_abi_test_support.h"
#include "quorvel/application_abi_v1.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi {
namespace {

using test::bytes_of;
using test::error_message;

bool exit_test_long_run() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

struct HostRun {
  int status = 0;
  std::vector<std::int64_t> acknowledged;
  std::string other_output;
};

// The host's environment: the test's own, with the sanitizers' leak reports off
// (LeakSanitizer's, and ThreadSanitizer's for threads never joined), since a
// program that exits with its handles open leaves them allocated and its threads
// running by design. ThreadSanitizer still reports every race.
std::vector<std::string> host_environment() {
  std::vector<std::string> environment;
  std::string asan_options = "ASAN_OPTIONS=detect_leaks=0";
  std::string tsan_options = "TSAN_OPTIONS=report_thread_leaks=0";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan_options = text + ":detect_leaks=0";
    } else if (text.rfind("TSAN_OPTIONS=", 0) == 0) {
      tsan_options = text + ":report_thread_leaks=0";
    } else {
      environment.push_back(text);
    }
  }
  environment.push_back(asan_options);
  environment.push_back(tsan_options);
  return environment;
}

// Runs the host to its end and gathers what it printed.
HostRun run_host(const std::vector<std::string>& args) {
  // Everything the host needs is built before it is started.
  const std::vector<std::string> environment = host_environment();
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(QV_EXIT_WITH_OPEN_HANDLES_PROGRAM));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // posix_spawn runs no fork handlers in the parent's image (a library loaded here,
  // such as DuckDB's allocator, may have registered some), so the host starts the
  // same way whatever this process has loaded.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, QV_EXIT_WITH_OPEN_HANDLES_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn");
  ::close(fds[1]);
  HostRun run;
  std::FILE* out = ::fdopen(fds[0], "r");
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    const std::string line(buffer);
    if (line.rfind("ack ", 0) == 0) {
      run.acknowledged.push_back(std::stoll(line.substr(4)));
    } else {
      run.other_output += line;
    }
  }
  std::fclose(out);
  ::waitpid(pid, &run.status, 0);
  return run;
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "ended with status " + std::to_string(status);
}

// How many times each sequence number is in w, read through the exports.
std::map<std::int64_t, std::int64_t> stored_counts(const std::string& database_dir, const std::string& bucket) {
  std::map<std::int64_t, std::int64_t> counts;
  QuorvelErrorV1 error;
  std::uint64_t remote = 0;
  std::uint64_t database = 0;
  EXPECT_EQ(quorvel_remote_from_directory_v1(bucket.c_str(), bucket.size(), nullptr, &remote, &error), 0u)
      << error_message(error);
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
  for (std::size_t i = 0; i < sizeof options.encryption_key; ++i)
    options.encryption_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  EXPECT_EQ(quorvel_open_v1(bytes_of(database_dir), database_dir.size(), remote, &options, &database, &error), 0u)
      << error_message(error);
  const std::string sql = "SELECT seq, count(*) FROM w GROUP BY seq";
  std::uint64_t rows = 0;
  EXPECT_EQ(quorvel_database_query_v1(database, sql.data(), sql.size(), nullptr, &rows, &error), 0u)
      << error_message(error);
  std::uint64_t count = 0;
  EXPECT_EQ(quorvel_rows_row_count_v1(rows, &count, &error), 0u) << error_message(error);
  for (std::uint64_t row = 0; row < count; ++row) {
    QuorvelValueV1 seq, copies;
    quorvel_value_init_v1(&seq);
    quorvel_value_init_v1(&copies);
    EXPECT_EQ(quorvel_rows_value_v1(rows, row, 0, &seq, sizeof seq, &error), 0u) << error_message(error);
    EXPECT_EQ(quorvel_rows_value_v1(rows, row, 1, &copies, sizeof copies, &error), 0u) << error_message(error);
    counts[seq.integer_value] = copies.integer_value;
  }
  EXPECT_EQ(quorvel_rows_release_v1(rows, &error), 0u) << error_message(error);
  EXPECT_EQ(quorvel_database_close_v1(database, &error), 0u) << error_message(error);
  EXPECT_EQ(quorvel_database_release_v1(database, &error), 0u) << error_message(error);
  EXPECT_EQ(quorvel_remote_close_v1(remote, &error), 0u) << error_message(error);
  EXPECT_EQ(quorvel_remote_release_v1(remote, &error), 0u) << error_message(error);
  return counts;
}

TEST(ExitWithOpenHandlesTest, AProgramThatExitsWithItsHandlesOpenNeverCrashesAndKeepsItsCommits) {
  ::quorvel::testing::TempDir dir;
  const std::string database_dir = dir.path() + "/db";
  const std::string bucket = dir.path() + "/bucket";
  const int rounds = exit_test_long_run() ? 200 : 6;
  constexpr std::int64_t kRangePerRound = 1'000'000;
  constexpr int kAcknowledgedBeforeExit = 12;
  std::vector<std::int64_t> acknowledged;
  for (int round = 0; round < rounds; ++round) {
    const HostRun run = run_host({database_dir, bucket, std::to_string(round * kRangePerRound),
                                  std::to_string(kAcknowledgedBeforeExit)});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "round " << round << ": " << describe_status(run.status) << "\n" << run.other_output;
    EXPECT_GE(run.acknowledged.size(), static_cast<std::size_t>(kAcknowledgedBeforeExit)) << "round " << round;
    acknowledged.insert(acknowledged.end(), run.acknowledged.begin(), run.acknowledged.end());
  }
  const std::map<std::int64_t, std::int64_t> stored = stored_counts(database_dir, bucket);
  for (std::int64_t seq : acknowledged) {
    const auto found = stored.find(seq);
    EXPECT_TRUE(found != stored.end() && found->second == 1)
        << "acknowledged row " << seq << " is there " << (found == stored.end() ? 0 : found->second) << " times";
  }
  for (const auto& [seq, copies] : stored) EXPECT_EQ(copies, 1) << "row " << seq;
}

}  // namespace
}  // namespace quorvel::application_abi
