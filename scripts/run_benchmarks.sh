#!/usr/bin/env bash
# Runs every benchmark program of a build and writes bench-results/results.md:
# one table per program, with the machine's core count and the disk the
# benchmarks wrote to. Usage: scripts/run_benchmarks.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
out="$root/bench-results"
mkdir -p "$out"
export QV_BENCH_DIR="${QV_BENCH_DIR:-$root/$build/bench-tmp}"
mkdir -p "$QV_BENCH_DIR"

report="$out/results.md"
{
  echo "# quorvel benchmark results"
  echo
  echo "- date: $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "- cores: $(nproc)"
  echo "- disk under test: $(df -h "$QV_BENCH_DIR" | awk 'NR==2 {print $1 " (" $2 ", " $4 " free)"}')"
  echo "- build: $build ($(grep -m1 CMAKE_BUILD_TYPE "$root/$build/CMakeCache.txt" | cut -d= -f2))"
  echo
} > "$report"

for program in "$root/$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  name="$(basename "$program")"
  echo "running $name"
  "$program" --benchmark_out="$out/$name.json" --benchmark_out_format=json --benchmark_min_time=0.5 > /dev/null
  python3 - "$out/$name.json" "$name" >> "$report" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
print(f"## {sys.argv[2]}\n")
print("| benchmark | time per iteration | throughput | counters |")
print("|---|---|---|---|")
for b in data["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    unit = b.get("time_unit", "ns")
    rate = ""
    if "bytes_per_second" in b:
        rate = f'{b["bytes_per_second"] / 1e6:.1f} MB/s'
    elif "items_per_second" in b:
        rate = f'{b["items_per_second"]:.0f} items/s'
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
            "real_time", "cpu_time", "time_unit", "bytes_per_second", "items_per_second", "family_index",
            "per_family_instance_index", "label"}
    counters = ", ".join(f"{k}={v:.3g}" for k, v in b.items() if k not in skip and isinstance(v, (int, float)))
    print(f'| {b["name"]} | {b["real_time"]:.0f} {unit} | {rate} | {counters} |')
print()
PY
done
echo "wrote $report"
