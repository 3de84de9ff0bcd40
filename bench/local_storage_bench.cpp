// Group-commit throughput and latency of the filesystem local store beside a plain
// write + fsync loop on the same disk, so the store's overhead over the physical
// limit of one fsync per commit is visible. Files go under $QV_BENCH_DIR, or /tmp.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/filesystem_local_storage.h"

namespace {

using namespace quorvel;

std::string bench_dir(const char* name) {
  const char* base = std::getenv("QV_BENCH_DIR");
  std::string dir = std::string(base ? base : "/tmp") + "/qv_local_storage_bench_" +
                    std::to_string(::getpid()) + "_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

values::LocalName local_name(std::string text) { return *values::parse_local_name(std::move(text)); }

// One Put per group, under a rotating set of names so the live state stays small
// and compaction (default threshold) stays out of the picture.
void BM_GroupCommit(benchmark::State& state) {
  const std::size_t value_size = static_cast<std::size_t>(state.range(0));
  const std::string dir = bench_dir("store");
  auto store = storage::FilesystemLocalStorage::open(dir, storage::kDefaultLocalCompactionBytes);
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  const base::Bytes value(value_size, 0x5a);
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string n = std::to_string(i);
    std::vector<storage::LocalOperation> ops{
        storage::LocalOperation::put(local_name("bench/" + std::to_string(i % 64)), value)};
    auto applied = (*store)->commit(*values::parse_group_id("g" + n), ops);
    if (!applied) {
      state.SkipWithError(base::to_string(applied.error()).c_str());
      break;
    }
    ++i;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value_size));
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GroupCommit)->Arg(16)->Arg(64 << 10)->UseRealTime();

// The physical limit: append the same bytes and fsync, nothing else.
void BM_RawWriteFsync(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string dir = bench_dir("raw");
  const int fd = ::open((dir + "/raw.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string data(size, 'z');
  off_t at = 0;
  for (auto _ : state) {
    if (::pwrite(fd, data.data(), data.size(), at) != static_cast<ssize_t>(data.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write or fsync failed");
      break;
    }
    at += static_cast<off_t>(data.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteFsync)->Arg(16 + 16 + 40)->Arg((64 << 10) + 16 + 40)->UseRealTime();

}  // namespace
