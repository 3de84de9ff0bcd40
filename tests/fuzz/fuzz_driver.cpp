// A small stand-in for libFuzzer's driver, so every fuzz target also runs in the
// ordinary and sanitizer builds: it feeds the seeds of a corpus folder, then a
// deterministic stream of mutations of them (bit flips, byte edits, insertions,
// deletions, truncations, splices and length-field stress), for QV_FUZZ_SECONDS
// seconds (default 5) or QV_FUZZ_RUNS inputs, whichever ends first. A crash or
// sanitizer report fails the run; a clean finish prints a summary and exits 0.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

std::vector<Input> load_corpus(const char* folder) {
  std::vector<Input> seeds;
  if (folder == nullptr || !std::filesystem::is_directory(folder)) return seeds;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

void mutate(Input& input, const std::vector<Input>& pool, std::mt19937_64& rng) {
  auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(rng() % bound); };
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 8) {
      case 0:
        if (!input.empty()) input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!input.empty()) input[pick(input.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                     static_cast<std::uint8_t>(rng()));
        break;
      case 3:
        if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size())));
        break;
      case 4:
        input.resize(pick(input.size() + 1));
        break;
      case 5: {
        const Input& other = pool[pick(pool.size())];
        if (other.empty()) break;
        std::size_t from = pick(other.size());
        std::size_t len = 1 + pick(other.size() - from);
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + len));
        break;
      }
      case 6:  // stress a length field: write 0xff.. or 0x00.. over 4 or 8 bytes
        if (input.size() >= 8) {
          std::size_t at = pick(input.size() - 7);
          std::uint8_t fill = (rng() & 1) ? 0xff : 0x00;
          std::size_t width = (rng() & 1) ? 8 : 4;
          for (std::size_t i = 0; i < width; ++i) input[at + i] = fill;
          if (rng() & 1) input[at + width - 1] = static_cast<std::uint8_t>(rng());
        }
        break;
      default: {
        static const char* kTokens[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", "null", "-",
                                        "0",  "9223372036854775808", "\\u0000", "\xc3\xa9", "\xff"};
        std::string token = kTokens[pick(sizeof kTokens / sizeof kTokens[0])];
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), token.begin(),
                     token.end());
        break;
      }
    }
  }
  if (input.size() > (1u << 20)) input.resize(1u << 20);
}

}  // namespace

int main(int argc, char** argv) {
  const char* seconds_text = std::getenv("QV_FUZZ_SECONDS");
  const char* runs_text = std::getenv("QV_FUZZ_RUNS");
  double seconds = (seconds_text && *seconds_text) ? std::atof(seconds_text) : 5.0;
  std::uint64_t max_runs = (runs_text && *runs_text) ? std::strtoull(runs_text, nullptr, 10) : UINT64_MAX;

  std::vector<Input> pool = load_corpus(argc > 1 ? argv[1] : nullptr);
  pool.push_back({});
  for (const Input& seed : pool) LLVMFuzzerTestOneInput(seed.data(), seed.size());

  std::mt19937_64 rng(0x71756f7276656cULL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (runs < max_runs && std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 256 && runs < max_runs; ++batch, ++runs) {
      Input input = pool[rng() % pool.size()];
      mutate(input, pool, rng);
      LLVMFuzzerTestOneInput(input.data(), input.size());
      // Keep a few mutants as further starting points.
      if ((rng() % 64) == 0 && pool.size() < 4096) pool.push_back(std::move(input));
    }
  }
  std::printf("fuzz: %llu mutated inputs, %zu in pool, no failure\n",
              static_cast<unsigned long long>(runs), pool.size());
  return 0;
}
