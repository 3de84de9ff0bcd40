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
// Beside the two sides, a third fresh process measures the floor quorvel's open is
// held to: one sequential read of every byte of the session's container files,
// and SHA-256 of as many bytes as the branch holds in pieces, one digest per
// 65,536-byte piece, all on one thread. The bytes digested are taken from the
// bytes read (a digest costs the same whatever the bytes are), so the floor needs
// nothing of the container's format. quorvel's open + first query meets its target
// when it takes at most twice that floor. The three processes take turns, and each
// figure is the median of its runs.
//
// Usage: local_road_open [--out FILE.json]       build, measure, print, write JSON
//        local_road_open --measure sqlite|quorvel PATH ID   (the child's mode)
//        local_road_open --measure floor ROOT PIECE_BYTES   (the floor's child)
// The JSON has the shape of Google Benchmark's output, so the results script
// reads it as it reads the benchmark programs'.
#include <fcntl.h>
#include <openssl/evp.h>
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
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "local_road_support.h"

extern char** environ;

namespace {

using namespace quorvel::bench;

constexpr std::uint64_t kBudget = 64ull << 30;
constexpr std::uint64_t kBlobBytes = 1 << 20;
constexpr std::uint64_t kBlobsPerTransaction = 16;
constexpr int kProcesses = 3;
constexpr double kFloorFactor = 2.0;  // quorvel's open + first query may take this many floors
constexpr std::uint64_t kPieceBytes = 65536;
constexpr std::uint64_t kReadChunk = 1 << 20;
constexpr std::string_view kContainerFileName = "quorvel_runtime-local-v1.bin";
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

// The session's container files under `root`, in a stable order.
std::vector<std::filesystem::path> container_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() == kContainerFileName) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The floor's child: reads every container file under `root` front to back in
// 1 MiB reads and digests `piece_bytes` of the bytes read, 65,536 at a time, each
// piece its own SHA-256; prints the read time, the digest time, the bytes read and
// a fold of the digests' first bytes (so that no digest can be skipped).
int measure_floor(const std::string& root, std::uint64_t piece_bytes) {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  try {
    if (sha256 == nullptr || context == nullptr) throw BenchError("no SHA-256 in OpenSSL");
    const std::vector<std::filesystem::path> files = container_files(root);
    if (files.empty()) throw BenchError("no container file under " + root);
    std::vector<unsigned char> buffer(kReadChunk);
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::uint64_t bytes_read = 0, digested = 0, sink = 0;
    double read_seconds = 0, digest_seconds = 0;
    for (const auto& file : files) {
      auto start = Clock::now();
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw BenchError("cannot open " + file.string());
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      read_seconds += seconds_since(start);
      for (;;) {
        start = Clock::now();
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        read_seconds += seconds_since(start);
        if (n < 0) {
          ::close(fd);
          throw BenchError("cannot read " + file.string());
        }
        if (n == 0) break;
        bytes_read += static_cast<std::uint64_t>(n);
        start = Clock::now();
        for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(n) && digested < piece_bytes;) {
          const std::uint64_t length =
              std::min({kPieceBytes, static_cast<std::uint64_t>(n) - at, piece_bytes - digested});
          unsigned int size = 0;
          if (EVP_DigestInit_ex(context, sha256, nullptr) != 1 ||
              EVP_DigestUpdate(context, buffer.data() + at, length) != 1 ||
              EVP_DigestFinal_ex(context, digest, &size) != 1) {
            ::close(fd);
            throw BenchError("SHA-256 failed");
          }
          sink += digest[0];
          at += length;
          digested += length;
        }
        digest_seconds += seconds_since(start);
      }
      ::close(fd);
    }
    if (digested < piece_bytes) throw BenchError("the container files hold fewer bytes than the pieces");
    std::printf("%.9f %.9f %llu %llu\n", read_seconds, digest_seconds,
                static_cast<unsigned long long>(bytes_read), static_cast<unsigned long long>(sink));
    EVP_MD_CTX_free(context);
    EVP_MD_free(sha256);
    return 0;
  } catch (const std::exception& error) {
    EVP_MD_CTX_free(context);
    EVP_MD_free(sha256);
    std::fprintf(stderr, "measure floor: %s\n", error.what());
    return 1;
  }
}

// What a measuring process printed, and how long the whole process took.
struct ChildOutput {
  std::vector<double> values;
  double process = 0;
};

// Starts this program as `--measure <args>` and reads the numbers it prints.
ChildOutput run_child(const std::vector<std::string>& args, std::size_t expected) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw BenchError("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--measure")};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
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
  ChildOutput result;
  result.process = seconds_since(start);
  std::istringstream numbers(output);
  for (double value; numbers >> value;) result.values.push_back(value);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.values.size() != expected) {
    throw BenchError("the " + args.front() + " measuring process failed");
  }
  return result;
}

// One side's open, first query and close in a fresh process.
Times run_side(const std::string& side, const std::string& path, std::int64_t id) {
  const ChildOutput output = run_child({side, path, std::to_string(id)}, 3);
  return {output.values[0], output.values[1], output.values[2], output.process};
}

// The floor in a fresh process.
struct Floor {
  double read = 0, digest = 0, bytes_read = 0;
  double total() const { return read + digest; }
};

Floor run_floor(const std::string& root, std::uint64_t piece_bytes) {
  const ChildOutput output = run_child({"floor", root, std::to_string(piece_bytes)}, 4);
  return {output.values[0], output.values[1], output.values[2]};
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Times median(std::vector<Times> runs) {
  auto pick = [&](double Times::*field) {
    std::vector<double> values;
    for (const Times& t : runs) values.push_back(t.*field);
    return median_of(values);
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
  std::uint64_t piece_bytes = 0;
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
    piece_bytes = status.resident_piece_bytes;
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

  // Alternate the sides and the floor so none always runs on a page cache another
  // warmed; the ratio is the median of the runs' ratios.
  Payload ids(7);
  std::vector<Times> plain_runs, quorvel_runs;
  std::vector<Floor> floor_runs;
  std::vector<double> ratios;
  for (int i = 0; i < kProcesses; ++i) {
    const auto id = static_cast<std::int64_t>(ids.next(blobs) + 1);
    plain_runs.push_back(run_side("sqlite", plain_file, id));
    quorvel_runs.push_back(run_side("quorvel", quorvel_root, id));
    floor_runs.push_back(run_floor(quorvel_root, piece_bytes));
    ratios.push_back((plain_runs.back().open + plain_runs.back().first_query) /
                     (quorvel_runs.back().open + quorvel_runs.back().first_query));
  }
  const Times plain = median(plain_runs);
  const Times quorvel = median(quorvel_runs);
  auto floor_median = [&](auto field) {
    std::vector<double> values;
    for (const Floor& f : floor_runs) values.push_back(field(f));
    return median_of(values);
  };
  const double floor_total = floor_median([](const Floor& f) { return f.total(); });
  const double plain_total = plain.open + plain.first_query;
  const double quorvel_total = quorvel.open + quorvel.first_query;
  counters["sqlite_per_s"] = 1 / plain_total;
  counters["quorvel_per_s"] = 1 / quorvel_total;
  counters["ratio"] = median_of(ratios);
  counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  counters["runs"] = kProcesses;
  counters["target"] = 0;
  counters["floor_s"] = floor_total;
  counters["floor_read_s"] = floor_median([](const Floor& f) { return f.read; });
  counters["floor_digest_s"] = floor_median([](const Floor& f) { return f.digest; });
  counters["floor_read_mb"] = floor_runs.front().bytes_read / 1e6;
  counters["floor_digest_mb"] = static_cast<double>(piece_bytes) / 1e6;
  counters["floor_factor"] = kFloorFactor;
  counters["target_max_s"] = kFloorFactor * floor_total;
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
  std::printf("ratio (SQLite open+query time / quorvel's, median of the runs): %.3f\n", counters["ratio"]);
  std::printf("floor: read %.0f MB of container files %.2f s + SHA-256 of %.0f MB of pieces %.2f s = %.2f s\n",
              counters["floor_read_mb"], counters["floor_read_s"], counters["floor_digest_mb"],
              counters["floor_digest_s"], floor_total);
  std::printf("target: open + first query <= %g x floor = %.2f s: %s\n", kFloorFactor,
              kFloorFactor * floor_total, quorvel_total <= kFloorFactor * floor_total ? "met" : "missed");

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
    if (std::strcmp(argv[2], "floor") == 0) {
      return measure_floor(argv[3], std::strtoull(argv[4], nullptr, 10));
    }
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
