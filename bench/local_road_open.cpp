// Open time of a large database, quorvel beside plain SQLite, seen as a whole
// process. The driver builds, once, a table of 1 MiB random blobs holding 1 GB
// (times $QV_BENCH_SCALE) on both sides: through a quorvel session with a large
// local budget (so every piece stays local) and through plain SQLite (page size
// 65536, WAL, synchronous FULL). It times closing the building connections, then
// starts fresh processes of itself that each open the database, run one point
// query and close, and report the three times; quorvel verifies its pieces at open,
// and the fresh process makes sure nothing of the build is still in memory but the
// operating system's page cache.
//
// Usage: local_road_open [--out FILE.json]       build, measure, print, write JSON
//        local_road_open --measure sqlite|quorvel PATH ID   (the child's mode)
// The JSON has the shape of Google Benchmark's output, so the results script
// reads it as it reads the benchmark programs'.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local_road_support.h"

extern char** environ;

namespace {

using namespace quorvel::bench;

constexpr std::uint64_t kBudget = 64ull << 30;
constexpr std::uint64_t kBlobBytes = 1 << 20;
constexpr std::uint64_t kBlobsPerTransaction = 16;
constexpr int kProcesses = 3;
constexpr const char* kTable = "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)";
constexpr const char* kInsert = "INSERT INTO t (id, v) VALUES (?, ?)";
constexpr const char* kQuery = "SELECT length(v) FROM t WHERE id = ?";

struct Times {
  double open = 0, first_query = 0, close = 0, process = 0;
};

// The child: open, one point query, close; prints the three times in seconds.
int measure(const std::string& side, const std::string& path, std::int64_t id) {
  try {
    Times t;
    auto start = Clock::now();
    if (side == "sqlite") {
      PlainDb db(path);
      t.open = seconds_since(start);
      start = Clock::now();
      {
        PlainStatement query(db.get(), kQuery);
        query.bind_int(1, id);
        if (query.run().checksum != kBlobBytes) throw BenchError("sqlite query missed");
      }
      t.first_query = seconds_since(start);
      // Every statement is finalized by now, so the close is a real one (a
      // checkpoint and removal of the WAL), not a deferred zombie close.
      start = Clock::now();
      db.close();
      t.close = seconds_since(start);
    } else {
      QuorvelDb db(path, kBudget);
      t.open = seconds_since(start);
      start = Clock::now();
      Trb1 bindings;
      bindings.integer(id);
      if (db.execute(kQuery, &bindings).checksum != kBlobBytes) throw BenchError("quorvel query missed");
      t.first_query = seconds_since(start);
      start = Clock::now();
      db.close();
      t.close = seconds_since(start);
    }
    std::printf("%.9f %.9f %.9f\n", t.open, t.first_query, t.close);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "measure %s: %s\n", side.c_str(), error.what());
    return 1;
  }
}

// Starts this program in --measure mode and reads its times.
Times run_child(const std::string& side, const std::string& path, std::int64_t id) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw BenchError("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string id_text = std::to_string(id);
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--measure"),
                             const_cast<char*>(side.c_str()), const_cast<char*>(path.c_str()),
                             const_cast<char*>(id_text.c_str()), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw BenchError("posix_spawn failed");
  }
  std::string output;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Times t;
  t.process = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(output.c_str(), "%lf %lf %lf", &t.open, &t.first_query, &t.close) != 3) {
    throw BenchError("the " + side + " measuring process failed");
  }
  return t;
}

Times median(std::vector<Times> runs) {
  auto pick = [&](double Times::*field) {
    std::vector<double> values;
    for (const Times& t : runs) values.push_back(t.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {pick(&Times::open), pick(&Times::first_query), pick(&Times::close), pick(&Times::process)};
}

int drive(const std::string& out_path) {
  const std::uint64_t blobs = scaled(1024, 16);
  ScratchDir dir("open");
  const std::string plain_file = (dir.path() / "plain.db").string();
  const std::string quorvel_root = (dir.path() / "root").string();
  std::map<std::string, double> counters;

  // Build both sides from the same blobs.
  Payload payload(20261216);
  std::vector<std::string> values(kBlobsPerTransaction);
  std::vector<Trb1> bindings(kBlobsPerTransaction);
  std::vector<StatementCallV1> calls;
  double plain_build = 0, quorvel_build = 0;
  {
    PlainDb plain(plain_file);
    QuorvelDb quorvel(quorvel_root, kBudget);
    plain.exec(kTable);
    quorvel.execute(kTable);
    auto insert = std::make_unique<PlainStatement>(plain.get(), kInsert);
    for (std::uint64_t done = 0; done < blobs;) {
      const std::uint64_t n = std::min(kBlobsPerTransaction, blobs - done);
      for (std::uint64_t i = 0; i < n; ++i) payload.fill(values[i], kBlobBytes);
      auto start = Clock::now();
      plain.exec("BEGIN IMMEDIATE");
      for (std::uint64_t i = 0; i < n; ++i) {
        insert->bind_int(1, static_cast<std::int64_t>(done + i + 1));
        insert->bind_blob(2, values[i]);
        insert->run();
      }
      plain.exec("COMMIT");
      plain_build += seconds_since(start);
      start = Clock::now();
      calls.clear();
      for (std::uint64_t i = 0; i < n; ++i) {
        bindings[i].clear();
        bindings[i].integer(static_cast<std::int64_t>(done + i + 1)).blob(values[i]);
        calls.push_back(QuorvelDb::call(kInsert, bindings[i]));
      }
      quorvel.transact(calls);
      quorvel_build += seconds_since(start);
      done += n;
    }
    const BranchStatusV1 status = quorvel.branch_status();
    counters["quorvel_database_pages"] = static_cast<double>(status.database_pages);
    counters["quorvel_resident_piece_mb"] = static_cast<double>(status.resident_piece_bytes) / 1e6;
    counters["quorvel_outbox_commits"] = static_cast<double>(status.pending_transactions);
    insert.reset();  // finalized first, so the close below really closes
    auto start = Clock::now();
    plain.close();
    counters["sqlite_close_after_build_ms"] = seconds_since(start) * 1e3;
    start = Clock::now();
    quorvel.close();
    counters["quorvel_close_after_build_ms"] = seconds_since(start) * 1e3;
  }
  counters["data_mb"] = static_cast<double>(blobs * kBlobBytes) / 1e6;
  counters["sqlite_build_s"] = plain_build;
  counters["quorvel_build_s"] = quorvel_build;
  counters["sqlite_files_mb"] = static_cast<double>(tree_bytes(plain_file) + tree_bytes(plain_file + "-wal")) / 1e6;
  counters["quorvel_store_mb"] = static_cast<double>(tree_bytes(quorvel_root)) / 1e6;

  // Alternate the sides so neither always runs on a page cache the other warmed.
  Payload ids(7);
  std::vector<Times> plain_runs, quorvel_runs;
  for (int i = 0; i < kProcesses; ++i) {
    const auto id = static_cast<std::int64_t>(ids.next(blobs) + 1);
    plain_runs.push_back(run_child("sqlite", plain_file, id));
    quorvel_runs.push_back(run_child("quorvel", quorvel_root, id));
  }
  const Times plain = median(plain_runs);
  const Times quorvel = median(quorvel_runs);
  const double plain_total = plain.open + plain.first_query;
  const double quorvel_total = quorvel.open + quorvel.first_query;
  counters["sqlite_per_s"] = 1 / plain_total;
  counters["quorvel_per_s"] = 1 / quorvel_total;
  counters["ratio"] = plain_total / quorvel_total;
  counters["target"] = 0;
  counters["sqlite_open_ms"] = plain.open * 1e3;
  counters["quorvel_open_ms"] = quorvel.open * 1e3;
  counters["sqlite_first_query_ms"] = plain.first_query * 1e3;
  counters["quorvel_first_query_ms"] = quorvel.first_query * 1e3;
  counters["sqlite_close_ms"] = plain.close * 1e3;
  counters["quorvel_close_ms"] = quorvel.close * 1e3;
  counters["sqlite_process_ms"] = plain.process * 1e3;
  counters["quorvel_process_ms"] = quorvel.process * 1e3;
  counters["sqlite_s"] = plain_total;
  counters["quorvel_s"] = quorvel_total;

  std::printf("open of a database holding %.0f MB of blobs (%d fresh processes per side, median)\n",
              static_cast<double>(blobs * kBlobBytes) / 1e6, kProcesses);
  std::printf("%-34s %14s %14s\n", "", "SQLite", "quorvel");
  std::printf("%-34s %14.1f %14.1f\n", "build (s)", plain_build, quorvel_build);
  std::printf("%-34s %14.1f %14.1f\n", "files after build (MB)", counters["sqlite_files_mb"],
              counters["quorvel_store_mb"]);
  std::printf("%-34s %14.1f %14.1f\n", "close after build (ms)", counters["sqlite_close_after_build_ms"],
              counters["quorvel_close_after_build_ms"]);
  std::printf("%-34s %14.2f %14.2f\n", "open (ms)", plain.open * 1e3, quorvel.open * 1e3);
  std::printf("%-34s %14.2f %14.2f\n", "first query (ms)", plain.first_query * 1e3, quorvel.first_query * 1e3);
  std::printf("%-34s %14.2f %14.2f\n", "close (ms)", plain.close * 1e3, quorvel.close * 1e3);
  std::printf("%-34s %14.2f %14.2f\n", "whole process (ms)", plain.process * 1e3, quorvel.process * 1e3);
  std::printf("ratio (SQLite open+query time / quorvel's): %.3f\n", plain_total / quorvel_total);

  if (!out_path.empty()) {
    std::ofstream out(out_path);
    out << "{\n  \"context\": {\"machine\": \"" << machine_description() << "\"},\n"
        << "  \"benchmarks\": [\n    {\"name\": \"LocalRoad/Open1GB\", \"run_type\": \"iteration\", "
        << "\"iterations\": 1, \"real_time\": " << quorvel_total * 1e3
        << ", \"cpu_time\": 0, \"time_unit\": \"ms\", \"label\": \"opens/s\"";
    for (const auto& [name, value] : counters) out << ", \"" << name << "\": " << value;
    out << "}\n  ]\n}\n";
    if (!out) throw BenchError("cannot write " + out_path);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--measure") == 0) {
    return measure(argv[2], argv[3], std::strtoll(argv[4], nullptr, 10));
  }
  std::string out_path;
  if (argc == 3 && std::strcmp(argv[1], "--out") == 0) {
    out_path = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--out FILE.json]\n", argv[0]);
    return 2;
  }
  try {
    return drive(out_path);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "local_road_open: %s\n", error.what());
    return 1;
  }
}
