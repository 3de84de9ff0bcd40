// The in-memory WAL of the WAL capture: building a WAL frame by frame the way SQLite
// writes it (the 24-byte frame header, then the 65,536-byte page, as two writes), and
// saving a WAL's bytes for undo when a bracket deletes it, each with the segmented
// WalBuffer beside the flat byte array it replaced (resize with zeros, memcpy; undo by
// copying). Figures are bytes of WAL per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "capture/wal_buffer.h"

namespace {

using quorvel::base::Bytes;
using quorvel::capture::WalBuffer;

constexpr std::uint64_t kHeaderSize = 32;
constexpr std::uint64_t kFrameHeaderSize = 24;
constexpr std::uint64_t kPageSize = 65536;
constexpr std::uint64_t kFrameSize = kFrameHeaderSize + kPageSize;

const Bytes& page() {
  static const Bytes bytes(kPageSize, 0x5a);
  return bytes;
}
const Bytes& frame_header() {
  static const Bytes bytes(kFrameHeaderSize, 0x11);
  return bytes;
}

// The flat array as the capture kept it.
void flat_write(Bytes& wal, std::uint64_t offset, const Bytes& bytes) {
  const std::uint64_t end = offset + bytes.size();
  if (end > wal.size()) wal.resize(end, 0);
  std::memcpy(wal.data() + offset, bytes.data(), bytes.size());
}

template <class Write>
void write_frames(std::int64_t frames, Write&& write) {
  write(0, Bytes(kHeaderSize, 0x01));
  for (std::int64_t i = 0; i < frames; ++i) {
    const std::uint64_t offset = kHeaderSize + static_cast<std::uint64_t>(i) * kFrameSize;
    write(offset, frame_header());
    write(offset + kFrameHeaderSize, page());
  }
}

void BM_FlatArrayBuildWal(benchmark::State& state) {
  for (auto _ : state) {
    Bytes wal;
    write_frames(state.range(0), [&](std::uint64_t offset, const Bytes& b) { flat_write(wal, offset, b); });
    benchmark::DoNotOptimize(wal);
    benchmark::ClobberMemory();
    Bytes().swap(wal);  // the capture released an emptied WAL
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(kFrameSize));
}

void BM_WalBufferBuildWal(benchmark::State& state) {
  for (auto _ : state) {
    WalBuffer wal;
    write_frames(state.range(0), [&](std::uint64_t offset, const Bytes& b) { wal.write(offset, b); });
    benchmark::DoNotOptimize(wal);
    benchmark::ClobberMemory();
    wal.clear();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(kFrameSize));
}

// One single-page commit appended to a WAL that already holds range(0) frames.
void BM_FlatArrayAppendCommit(benchmark::State& state) {
  Bytes wal;
  write_frames(state.range(0), [&](std::uint64_t offset, const Bytes& b) { flat_write(wal, offset, b); });
  const std::uint64_t end = wal.size();
  for (auto _ : state) {
    flat_write(wal, end, frame_header());
    flat_write(wal, end + kFrameHeaderSize, page());
    benchmark::DoNotOptimize(wal);
    benchmark::ClobberMemory();
    state.PauseTiming();
    wal.resize(end);  // capacity stays: this is the flat array's best case
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameSize));
}

void BM_WalBufferAppendCommit(benchmark::State& state) {
  WalBuffer wal;
  write_frames(state.range(0), [&](std::uint64_t offset, const Bytes& b) { wal.write(offset, b); });
  const std::uint64_t end = wal.size();
  for (auto _ : state) {
    wal.write(end, frame_header());
    wal.write(end + kFrameHeaderSize, page());
    benchmark::DoNotOptimize(wal);
    benchmark::ClobberMemory();
    state.PauseTiming();
    wal.resize(end);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameSize));
}

// A bracket deletes the WAL: its bytes are saved for undo, then put back.
void BM_FlatArrayDeleteAndUndo(benchmark::State& state) {
  Bytes wal;
  write_frames(state.range(0), [&](std::uint64_t offset, const Bytes& b) { flat_write(wal, offset, b); });
  for (auto _ : state) {
    Bytes saved(wal.begin(), wal.end());
    wal.clear();
    wal.resize(saved.size(), 0);
    std::memcpy(wal.data(), saved.data(), saved.size());
    benchmark::DoNotOptimize(wal.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wal.size()));
}

void BM_WalBufferDeleteAndUndo(benchmark::State& state) {
  WalBuffer wal;
  write_frames(state.range(0), [&](std::uint64_t offset, const Bytes& b) { wal.write(offset, b); });
  const std::uint64_t size = wal.size();
  for (auto _ : state) {
    std::optional<quorvel::capture::WalBufferTail> saved = wal.split_off(0, size);
    wal.resize(0);
    benchmark::DoNotOptimize(wal.append(std::move(*saved)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_FlatArrayBuildWal)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalBufferBuildWal)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatArrayAppendCommit)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalBufferAppendCommit)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlatArrayDeleteAndUndo)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalBufferDeleteAndUndo)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
