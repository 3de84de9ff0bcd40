// A C host killed with SIGKILL while it executes and while it synchronises.
//
// Each round starts c_host_kill_host (a plain C program against libquorvel.so) on
// one database directory bound to one bucket directory, reads the rows it
// acknowledges ("ack <seq>", printed after each INSERT returned success) and kills
// it: in even rounds after a few acknowledgements, so the kill lands in the middle
// of the next execute, in odd rounds right after it announced a synchronisation,
// so the kill lands in the middle of the publication. Every round writes its own
// range of sequence numbers on the same directory, so each reopening recovers what
// the kills before it left behind.
//
// Afterwards the directory is opened again through the exports: every acknowledged
// row is there exactly once, no row is there twice, and PRAGMA integrity_check says
// "ok". The reopened database then publishes until nothing is pending, and a
// second client opened on the bucket sees the same rows once each.
// QV_LONG_TESTS=1 runs many more rounds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application_abi_test_support.h"
#include "quorvel/application_abi_v1.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi {
namespace {

using test::bytes_of;
using test::error_message;

bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

// The host's output lines until it ends: read from a pipe by the parent.
class Host {
 public:
  Host(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(QV_C_HOST_KILL_PROGRAM));
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(QV_C_HOST_KILL_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Host() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }

  // The next line, without its newline; false at the end of the output.
  bool next_line(std::string& line) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, out_) == nullptr) return false;
    line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
  }

  int kill_and_wait() {
    ::kill(pid_, SIGKILL);
    return wait();
  }

 private:
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

// The acknowledged sequence numbers of one line, if it is an acknowledgement.
bool parse_ack(const std::string& line, std::int64_t& seq) {
  if (line.rfind("ack ", 0) != 0) return false;
  seq = std::stoll(line.substr(4));
  return true;
}

// ---- The checks, through the exports ----

struct Opened {
  std::uint64_t remote = 0;
  std::uint64_t database = 0;
};

Opened open(const std::string& database_dir, const std::string& bucket, const char* client) {
  Opened opened;
  QuorvelErrorV1 error;
  EXPECT_EQ(quorvel_remote_from_directory_v1(bucket.c_str(), bucket.size(), nullptr, &opened.remote, &error), 0u)
      << error_message(error);
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.flags = QUORVEL_OPEN_CLIENT_ID_V1;
  options.client_id = reinterpret_cast<const std::uint8_t*>(client);
  options.client_id_length = std::strlen(client);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  EXPECT_EQ(quorvel_open_v1(bytes_of(database_dir), database_dir.size(), opened.remote, &options, &opened.database, &error),
            0u)
      << error_message(error);
  return opened;
}

void close(const Opened& opened) {
  QuorvelErrorV1 error;
  EXPECT_EQ(quorvel_database_close_v1(opened.database, &error), 0u) << error_message(error);
  EXPECT_EQ(quorvel_database_release_v1(opened.database, &error), 0u) << error_message(error);
  EXPECT_EQ(quorvel_remote_close_v1(opened.remote, &error), 0u) << error_message(error);
  EXPECT_EQ(quorvel_remote_release_v1(opened.remote, &error), 0u) << error_message(error);
}

// The value of each row's first column, as text (integers in decimal).
std::vector<std::string> column(std::uint64_t database, const std::string& sql) {
  std::vector<std::string> values;
  QuorvelErrorV1 error;
  std::uint64_t rows = 0;
  if (quorvel_database_query_v1(database, sql.c_str(), sql.size(), nullptr, &rows, &error) != 0) {
    ADD_FAILURE() << sql << ": " << error_message(error);
    return values;
  }
  std::uint64_t count = 0;
  EXPECT_EQ(quorvel_rows_row_count_v1(rows, &count, &error), 0u);
  for (std::uint64_t row = 0; row < count; ++row) {
    QuorvelValueV1 value;
    EXPECT_EQ(quorvel_rows_value_v1(rows, row, 0, &value, sizeof value, &error), 0u);
    if (value.kind == QUORVEL_VALUE_INTEGER_V1)
      values.push_back(std::to_string(value.integer_value));
    else if (value.kind == QUORVEL_VALUE_TEXT_V1)
      values.emplace_back(reinterpret_cast<const char*>(value.data), value.length);
  }
  EXPECT_EQ(quorvel_rows_release_v1(rows, &error), 0u);
  return values;
}

std::uint32_t sync(std::uint64_t database) {
  QuorvelErrorV1 error;
  QuorvelSyncResultV1 result;
  EXPECT_EQ(quorvel_database_sync_v1(database, &result, sizeof result, &error), 0u) << error_message(error);
  const std::uint32_t outcome = result.outcome;
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  return outcome;
}

std::uint64_t pending_commits(std::uint64_t database) {
  QuorvelErrorV1 error;
  QuorvelDatabaseStatusV1 status;
  EXPECT_EQ(quorvel_database_status_v1(database, &status, sizeof status, &error), 0u) << error_message(error);
  return status.pending_commit_count;
}

// Every acknowledged row once, and no row twice.
void expect_rows(std::uint64_t database, const std::set<std::int64_t>& acknowledged) {
  EXPECT_THAT(column(database, "SELECT seq FROM w GROUP BY seq HAVING count(*) > 1"), ::testing::IsEmpty());
  std::set<std::int64_t> present;
  for (const std::string& seq : column(database, "SELECT seq FROM w")) present.insert(std::stoll(seq));
  for (std::int64_t seq : acknowledged) EXPECT_EQ(present.count(seq), 1u) << "acknowledged row " << seq << " is missing";
  EXPECT_THAT(column(database, "PRAGMA integrity_check"), ::testing::ElementsAre("ok"));
}

TEST(CHostKill, AcknowledgedWritesSurviveKillsDuringExecuteAndSyncOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a process killed mid-call says nothing about threads; the normal and ASan builds run it";
#endif
  ::quorvel::testing::TempDir dir;
  const std::string database_dir = dir.path() + "/host";
  const std::string bucket = dir.path() + "/bucket";
  const int rounds = long_tests() ? 24 : 4;
  std::mt19937_64 random(20240611);
  std::set<std::int64_t> acknowledged;
  int killed_in_sync = 0;

  for (int round = 0; round < rounds; ++round) {
    const bool during_sync = round % 2 == 1;
    const std::int64_t first = std::int64_t{round} * 1'000'000;
    // Syncs every 3 rows; the kill comes after 2 to 9 acknowledgements, or right
    // after the first or second announced synchronisation.
    Host host({database_dir, bucket, "kill-host", std::to_string(first), "100000", "3"});
    const int kill_after = during_sync ? 1 + static_cast<int>(random() % 2) : 2 + static_cast<int>(random() % 8);
    int acks = 0, syncs = 0;
    std::string line;
    while (host.next_line(line)) {
      std::int64_t seq = 0;
      if (parse_ack(line, seq)) {
        acknowledged.insert(seq);
        if (!during_sync && ++acks == kill_after) break;
      } else if (line == "sync-begin" && during_sync && ++syncs == kill_after) {
        // Somewhere inside the publication: up to a few milliseconds in.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ++killed_in_sync;
        break;
      }
    }
    const int status = host.kill_and_wait();
    // What the host printed before it died is acknowledged too.
    while (host.next_line(line)) {
      std::int64_t seq = 0;
      if (parse_ack(line, seq)) acknowledged.insert(seq);
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << ": status " << status;
  }
  EXPECT_EQ(killed_in_sync, rounds / 2);
  ASSERT_FALSE(acknowledged.empty());

  const Opened host = open(database_dir, bucket, "kill-host");
  expect_rows(host.database, acknowledged);
  // A publication killed midway left its frozen prefix behind: the next sync
  // publishes that prefix first, and the commits after it on a later sync.
  int syncs = 0;
  while (pending_commits(host.database) > 0 && syncs < 4) {
    EXPECT_EQ(sync(host.database), QUORVEL_SYNC_PUBLISHED_V1);
    ++syncs;
  }
  EXPECT_EQ(pending_commits(host.database), 0u);
  EXPECT_EQ(sync(host.database), QUORVEL_SYNC_UNCHANGED_V1);
  const std::vector<std::string> rows = column(host.database, "SELECT seq FROM w ORDER BY seq");

  const Opened reader = open(dir.path() + "/reader", bucket, "reader");
  // A Database opened on a Remote starts from the bucket's head; a pull finds nothing newer.
  const std::uint32_t pulled = sync(reader.database);
  EXPECT_TRUE(pulled == QUORVEL_SYNC_PULLED_V1 || pulled == QUORVEL_SYNC_UNCHANGED_V1) << pulled;
  expect_rows(reader.database, acknowledged);
  EXPECT_EQ(column(reader.database, "SELECT seq FROM w ORDER BY seq"), rows);
  close(reader);
  close(host);
}

}  // namespace
}  // namespace quorvel::application_abi
