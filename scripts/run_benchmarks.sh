#!/usr/bin/env bash
# Runs every benchmark program of a build and writes bench-results/results.md:
# first a summary of the local road beside plain SQLite (one row per workload of
# the targets table: each side's median throughput over at least three
# interleaved runs, the median quorvel/SQLite ratio, the target and whether it
# was met), then one table per program, with the machine's core count and the
# disk the benchmarks wrote to. Usage: scripts/run_benchmarks.sh [build-dir]
#
# The programs are bench/*_bench (Google Benchmark) and the driver
# bench/local_road_open (open time of a 1 GB database in fresh processes, beside
# the floor of reading its container files and digesting its pieces).
# QV_BENCH_SCALE (default 1) scales the local-road workloads, e.g. 0.05 for a
# quick look; QV_BENCH_DIR chooses where their files go. QV_BENCH_REPORT_ONLY=1
# rewrites results.md from the JSON files of the last run without running anything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
out="$root/bench-results"
mkdir -p "$out"
export QV_BENCH_DIR="${QV_BENCH_DIR:-$root/$build/bench-tmp}"
mkdir -p "$QV_BENCH_DIR"

report="$out/results.md"
load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
results=()

for program in "$root/$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  name="$(basename "$program")"
  if [ -z "${QV_BENCH_REPORT_ONLY:-}" ]; then
    echo "running $name"
    "$program" --benchmark_out="$out/$name.json" --benchmark_out_format=json --benchmark_min_time=0.5 > /dev/null
  fi
  [ -f "$out/$name.json" ] && results+=("$out/$name.json")
done

driver="$root/$build/bench/local_road_open"
if [ -x "$driver" ]; then
  if [ -z "${QV_BENCH_REPORT_ONLY:-}" ]; then
    echo "running local_road_open"
    if ! "$driver" --out "$out/local_road_open.json"; then
      echo "local_road_open failed" >&2
      rm -f "$out/local_road_open.json"
    fi
  fi
  [ -f "$out/local_road_open.json" ] && results+=("$out/local_road_open.json")
fi

{
  echo "# quorvel benchmark results"
  echo
  if [ -n "${QV_BENCH_REPORT_ONLY:-}" ]; then
    echo "- date: figures of the last run, report rewritten $(date -u +%Y-%m-%dT%H:%MZ)"
  else
    echo "- date: $(date -u +%Y-%m-%dT%H:%MZ)"
  fi
  echo "- cores: $(nproc) ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
  echo "- memory: $(free -g | awk '/^Mem:/ {print $2 " GiB"}')"
  echo "- disk under test: $(df -h "$QV_BENCH_DIR" | awk 'NR==2 {print $1 " (" $2 ", " $4 " free)"}'), $(findmnt -no FSTYPE -T "$QV_BENCH_DIR" 2>/dev/null || echo '?')"
  echo "- build: $build ($(grep -m1 CMAKE_BUILD_TYPE "$root/$build/CMakeCache.txt" | cut -d= -f2))"
  [ -n "${QV_BENCH_REPORT_ONLY:-}" ] || echo "- load average when the run started: $load_at_start (other work on the machine disturbs the disk-bound figures)"
  echo "- workload scale: ${QV_BENCH_SCALE:-1}"
  echo
} > "$report"

python3 - "${results[@]}" >> "$report" <<'PY'
import json, os, sys

def si(value):
    for factor, suffix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if abs(value) >= factor:
            return f"{value / factor:.3g}{suffix}"
    return f"{value:.3g}"

def fmt(value, unit):
    if unit == "us":
        return f"{value:.0f} us" if value < 1000 else f"{value / 1000:.2f} ms"
    if unit == "ms":
        return f"{value:.3g} ms" if value < 1000 else f"{value / 1000:.3g} s"
    if unit == "B":
        text = si(value)
        return f"{text}B" if text[-1].isalpha() else f"{text} B"
    return f"{value:,.0f} {unit}"

def base_name(name):
    return name.split("/iterations:")[0].split("/manual_time")[0]

# The local road beside plain SQLite, in the order of the summary: the workload's
# title (formatted with its counters) and the counter pairs worth showing beside
# the throughputs. The rows with a target form the summary table; the others
# follow it in a table of their own.
WORKLOADS = {
    "LocalRoad/SingleRowCommit": ("single-row INSERT commits ({commits:,.0f} per run, one after another)", [
        ("p50", "sqlite_p50_us", "quorvel_p50_us", "us"),
        ("p99", "sqlite_p99_us", "quorvel_p99_us", "us"),
        ("growth per commit", "sqlite_bytes_per_commit", "quorvel_store_bytes_per_commit", "B")]),
    "LocalRoad/BulkLoad/OneTransaction/0": ("{rows:,.0f} rows in one transaction", [
        ("growth per commit", "sqlite_bytes_per_commit", "quorvel_store_bytes_per_commit", "B")]),
    "LocalRoad/BulkLoad/Batches1000/1000": ("{rows:,.0f} rows in batches of 1,000", [
        ("growth per commit", "sqlite_bytes_per_commit", "quorvel_store_bytes_per_commit", "B")]),
    "LocalRoad/PointSelect/Warm": ("warm point SELECT ({rows:,.0f} rows, {table_mb:,.0f} MB)", [
        ("per lookup", "sqlite_us_per_lookup", "quorvel_us_per_lookup", "us")]),
    "LocalRoad/PointSelect/WarmLoaded": ("warm point SELECT, loaded: {busy_threads:,.0f} busy threads (one per core) beside it", [
        ("per lookup", "sqlite_us_per_lookup", "quorvel_us_per_lookup", "us")]),
    "LocalRoad/RangeScan": ("range scan of {rows:,.0f} rows", []),
    "LocalRoad/Open1GB": ("open + first query, {data_mb:,.0f} MB of blobs, {quorvel_resident_piece_mb:,.0f} MB of pieces (fresh process)", [
        ("open", "sqlite_open_ms", "quorvel_open_ms", "ms"),
        ("first query", "sqlite_first_query_ms", "quorvel_first_query_ms", "ms"),
        ("files", "sqlite_files_mb", "quorvel_store_mb", "MB")]),
    "LocalRoad/PointSelect/Cold": ("point SELECT by key, cold: reopen before each batch of 200", [
        ("reopen", "sqlite_reopen_ms", "quorvel_reopen_ms", "ms")]),
}
# The rows of the targets table; each must appear in the summary, measured or not.
TARGETED = [key for key in WORKLOADS if key != "LocalRoad/PointSelect/Cold"]

runs = []
for path in sys.argv[1:]:
    data = json.load(open(path))
    runs.append((os.path.basename(path).removesuffix(".json"), data))

def ratio_text(ratio):
    return f"{ratio:.3f}" if ratio >= 0.01 else f"{ratio:.2g}"

def summary_row(key, b):
    title, extras = WORKLOADS[key]
    try:
        title = title.format(**b)
    except (KeyError, ValueError):
        title = key
    if b.get("error_occurred"):
        met = "**no**" if key in TARGETED else ""
        return f'| {title} | | | | | {met} | error: {b.get("error_message", "")} |'
    unit = b.get("label", "")
    ratio = b.get("ratio", 0)
    notes = []
    if "target_max_s" in b:
        # A time bound: quorvel's open + first query against a multiple of the floor
        # measured in the same run.
        limit = b["target_max_s"]
        target = f'≤ {b["floor_factor"]:g} × floor = {fmt(limit * 1e3, "ms")}'
        met = "yes" if b["quorvel_s"] <= limit else "**no**"
        notes.append(f'quorvel {fmt(b["quorvel_s"] * 1e3, "ms")} = {b["quorvel_s"] / b["floor_s"]:.2f} × floor; '
                     f'floor {fmt(b["floor_s"] * 1e3, "ms")} = read {fmt(b["floor_read_mb"] * 1e6, "B")} of '
                     f'container files {fmt(b["floor_read_s"] * 1e3, "ms")} + SHA-256 of '
                     f'{fmt(b["floor_digest_mb"] * 1e6, "B")} of pieces {fmt(b["floor_digest_s"] * 1e3, "ms")}, one thread')
    elif b.get("target", 0):
        goal = b["target"]
        if "idle_ratio" in b:
            target = f'≥ ½ × idle {ratio_text(b["idle_ratio"])} = {goal:.3g}'
        else:
            target = f"≥ {goal:g}"
        met = "yes" if ratio >= goal else "**no**"
    else:
        target, met = "-", "(no target)"
    if b.get("runs", 1) > 1:
        notes.append(f'{b["runs"]:.0f} runs, ratios {ratio_text(b["ratio_min"])}–{ratio_text(b["ratio_max"])}')
    notes += [f'{label} {fmt(b[s], u)} vs {fmt(b[q], u)}' for label, s, q, u in extras if s in b and q in b]
    if unit == "opens/s":
        # One open is clearer as a time than as a rate.
        sides = [fmt(1e3 / b[k], "ms") + " per open" if b[k] else "-" for k in ("sqlite_per_s", "quorvel_per_s")]
    else:
        sides = [f'{si(b[k])} {unit}' for k in ("sqlite_per_s", "quorvel_per_s")]
    return f'| {title} | {sides[0]} | {sides[1]} | {ratio_text(ratio)} | {target} | {met} | {"; ".join(notes)} |'

found = {}
for _, data in runs:
    for b in data["benchmarks"]:
        key = base_name(b["name"])
        if b.get("run_type") != "aggregate" and key in WORKLOADS:
            found[key] = b

if found:
    print("## Summary: the local road beside plain SQLite\n")
    print("Same amalgamation and flags, page size 65536, WAL, synchronous FULL, same disk, one run of the bench. "
          "Each workload runs at least three times with the sides taking turns; a side's figure is its median "
          "over the runs and ratio is the median of the runs' ratios of quorvel's throughput to SQLite's "
          "(1.0 = parity, higher is better; for the open, SQLite's time over quorvel's). "
          "The open's target is a time: at most twice the floor measured in the same run, one sequential read "
          "of every byte of quorvel's container files plus SHA-256 of every piece byte, on one thread. "
          "The loaded row runs the warm lookups beside one spinning thread per core, both sides under the same "
          "load; its target is half the idle row's ratio. Notes read SQLite vs quorvel; quorvel's growth per "
          "commit is its local store (the container file under the session root) after each commit of a session "
          "that never synchronises.\n")
    print("| workload | SQLite | quorvel | ratio | target | met? | notes |")
    print("|---|---|---|---|---|---|---|")
    for key in TARGETED:
        if key in found:
            print(summary_row(key, found[key]))
        else:
            print(f"| {key} | | | | | **no** | not measured in this run |")
    print()
    others = [key for key in WORKLOADS if key not in TARGETED and key in found]
    if others:
        print("Also measured, without a target:\n")
        print("| workload | SQLite | quorvel | ratio | target | met? | notes |")
        print("|---|---|---|---|---|---|---|")
        for key in others:
            print(summary_row(key, found[key]))
        print()

# The Application ABI's figures (application_abi_bench) beside their counterparts
# one level down: measured in the same program where it runs both sides, else the
# runtime-level program of the same run.
def find(program, prefix):
    for name, data in runs:
        if name != program:
            continue
        for b in data["benchmarks"]:
            if b.get("run_type") != "aggregate" and b["name"].startswith(prefix) and not b.get("error_occurred"):
                return b
    return None

def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * scale

app_rows = []
def app_row(title, figure, target, met, counterpart, versus, note=""):
    app_rows.append(f"| {title} | {figure} | {target} | {met} | {counterpart} | {versus} | {note} |")

def within(ratio):
    return f"{ratio:.2f}" + ("" if ratio >= 0.9 else " (gap explained in the README)")

for store, label, runtime_store in ((0, "tmpfs, no fsync cost", "0"), (1, "durable directory", "1")):
    b = find("application_abi_bench", f"AppAbi/Publish/{store}/")
    if b is None:
        continue
    runtime, limit = find("publication_bench", f"BM_Publish/0/{runtime_store}/"), find("publication_bench", "BM_Limit/0/")
    counterpart, versus = "-", "-"
    if runtime and limit and "bytes_per_second" in runtime:
        # Throughputs compared; each side's limit is measured on its own pages.
        runtime_mib_s = runtime["bytes_per_second"] / (1 << 20)
        counterpart = (f"runtime publication {runtime_mib_s:.0f} MiB/s = {ms(limit) / ms(runtime):.2f} of its "
                       f"limit ({limit['bytes_per_second'] / (1 << 20):.0f} MiB/s)")
        versus = within(b["publish_mib_s"] / runtime_mib_s)
    app_row(f"publish {b['pages']:,.0f} pages ({label}) against the zstd + SHA-256 limit on 16 threads",
            f"{b['publish_mib_s']:.0f} MiB/s = {b['ratio']:.2f} of the limit ({b['limit_mib_s']:.0f} MiB/s)",
            "≥ 0.7", "yes" if b["ratio"] >= 0.7 else "**no**", counterpart, versus)

for arg, label in ((0, "prefetch off"), (1, "default options")):
    b = find("application_abi_bench", f"AppAbi/ColdSnapshot/{arg}/")
    if b is None:
        continue
    first = b["app_first_row_ms"]
    app_row(f"cold Snapshot on a {b['remote_mib']:,.0f} MiB remote, time to first row ({label})",
            f"{first:.1f} ms (open {b['app_open_ms']:.1f} + query {b['app_query_ms']:.1f}); "
            f"pieces fetched {b['app_pages_fetched']:.0f}, pages touched {b['app_pages_touched']:.0f}",
            "< 50 ms", "yes" if first < 50 else "**no**",
            f"sparse runtime session {b['runtime_first_row_ms']:.1f} ms (open {b['runtime_open_ms']:.1f} + query "
            f"{b['runtime_query_ms']:.1f}); fetched {b['runtime_pages_fetched']:.0f}, touched {b['runtime_pages_touched']:.0f}",
            within(b["ratio"]))

b = find("application_abi_bench", "AppAbi/DuckDbAggregate")
if b is not None:
    runtime = find("duckdb_bench", "DuckDb/GroupBy/4/")
    counterpart, versus = "-", "-"
    if runtime:
        counterpart = f"Runtime ABI, 4 readers: {runtime['ratio']:.2f} times ({runtime['duckdb_s']:.2f} s vs {runtime['sqlite_s']:.2f} s)"
        versus = within(b["ratio"] / runtime["ratio"])
    app_row(f"GROUP BY aggregate of {b['rows']:,.0f} rows, DuckDB against SQLite",
            f"{b['ratio']:.2f} times faster ({b['duckdb_s']:.2f} s vs {b['sqlite_s']:.2f} s; runs {b['ratio_min']:.2f}–{b['ratio_max']:.2f})",
            f'≥ {b.get("target", 5):g}', "yes" if b["ratio"] >= b.get("target", 5) else "**no**", counterpart, versus)

b = find("application_abi_bench", "AppAbi/PointQuery")
if b is not None:
    app_row("point query per call (query, one value, release)", f"{b['app_us']:.1f} us",
            "within 10 % of the Runtime ABI", "yes" if b["ratio"] >= 0.9 else "**no**",
            f"Runtime ABI {b['runtime_us']:.1f} us; plain SQLite {b['sqlite_us']:.1f} us", within(b["ratio"]))
b = find("application_abi_bench", "AppAbi/RowsValue")
if b is not None:
    app_row("`quorvel_rows_value_v1` per value (10,000 rows x 2 columns)",
            f"{b['app_ns_per_value']:.0f} ns; whole query with every value read {b['app_query_us'] / 1000:.2f} ms",
            "within 10 % of the Runtime ABI", "yes" if b["ratio"] >= 0.9 else "**no**",
            f"Runtime ABI: one TRR2 value {b['runtime_ns_per_value']:.0f} ns, whole query {b['runtime_query_us'] / 1000:.2f} ms; "
            f"plain SQLite {b['sqlite_ns_per_value']:.0f} ns a value with its step",
            within(b["ratio"]))

# The Application ABI point query beside a prepared plain SQLite statement, idle
# and beside one busy thread per core (AppAbi/PointQueryPlain), and the per-value
# read: figure, baseline, ratio, target, met.
point_rows = []
idle = find("application_abi_bench", "AppAbi/PointQueryPlain/Idle")
loaded = find("application_abi_bench", "AppAbi/PointQueryPlain/Loaded")
for b, label in ((idle, "idle"), (loaded, f"loaded: {loaded['busy_threads']:.0f} busy threads" if loaded else "")):
    if b is None:
        continue
    title = f"point query by key, {b['rows']:,.0f} rows, read {b['values']:.0f} values + release ({label})"
    goal = b["target"]
    target = f"≥ {goal:.3g}" if label == "idle" else f"≥ ½ × idle {b['idle_ratio']:.3f} = {goal:.3g}"
    point_rows.append(f"| {title} | {si(b['quorvel_per_s'])} lookups/s (p50 {b['quorvel_p50_us']:.1f} us) | "
                      f"{si(b['sqlite_per_s'])} lookups/s (p50 {b['sqlite_p50_us']:.1f} us) | {ratio_text(b['ratio'])} | "
                      f"{target} | {'yes' if b['ratio'] >= goal else '**no**'} | "
                      f"runs {ratio_text(b['ratio_min'])}–{ratio_text(b['ratio_max'])} |")
    if label == "idle":
        factor = b["quorvel_p99_us"] / b["sqlite_p99_us"] if b["sqlite_p99_us"] else float("inf")
        point_rows.append(f"| p99 of the same (idle) | {b['quorvel_p99_us']:.1f} us | {b['sqlite_p99_us']:.1f} us | "
                          f"{factor:.2f} × | ≤ 5 × | {'yes' if factor <= b['target_p99_factor'] else '**no**'} | |")
b = find("application_abi_bench", "AppAbi/RowsValue")
if b is not None:
    point_rows.append(f"| `quorvel_rows_value_v1` per value (10,000 rows x 2 columns) | {b['app_ns_per_value']:.0f} ns | "
                      f"plain SQLite {b['sqlite_ns_per_value']:.0f} ns a value with its step | "
                      f"{b['sqlite_ns_per_value'] / b['app_ns_per_value']:.2f} | ≤ 63 ns (a quarter of the 252 ns "
                      f"measured before) | {'yes' if b['app_ns_per_value'] <= 63 else '**no**'} | "
                      f"timed figures move with the machine's load; instructions a value 480 before, 160 after the "
                      f"registry change, plus 258 a value copied at the query before SQLite results were read from "
                      f"their kept encoding: 169 in all now (docs/performance-hotpath.md) |")
if point_rows:
    print("## Summary: the Application ABI point query beside plain SQLite\n")
    print("quorvel_database_query_v1 with the key bound, every value of the row read with quorvel_rows_value_v1, "
          "then quorvel_rows_release_v1, against a prepared plain SQLite statement (same amalgamation and flags, "
          "page size 65536, WAL, synchronous FULL, SQLite's default cache), random keys, the same keys on both "
          "sides, the sides taking turns in chunks, three runs; ratio = quorvel lookups/s over SQLite's (median of "
          "the runs). The loaded row runs beside one spinning thread per core; its target is half the idle ratio.\n")
    print("| workload | quorvel | plain SQLite | ratio | target | met? | notes |")
    print("|---|---|---|---|---|---|---|")
    for row in point_rows:
        print(row)
    print()

if app_rows:
    print("## Summary: the Application ABI beside its counterparts\n")
    print("Each figure through the Application ABI (the `quorvel_*_v1` exports, as an application calls them) with "
          "its target, then the same work one level down and the ratio of the two (1.0 = parity; publication "
          "compares throughputs, DuckDB the speed-ups, the other rows times, Runtime ABI over Application ABI). "
          "The cold Snapshot, the point query and the rows measure both sides in one program, in turns; "
          "publication and DuckDB compare with the runtime-level programs of the same run.\n")
    print("| workload | Application ABI | target | met? | counterpart | ratio to it | notes |")
    print("|---|---|---|---|---|---|---|")
    for row in app_rows:
        print(row)
    print()

# Analytics: the DuckDB engine of a Database (application_abi_bench) against the
# SQLite engine of the same Database and against plain DuckDB on a native table,
# all measured in the same program, in turns.
b = find("application_abi_bench", "AppAbi/DuckDbAggregate")
if b is not None and "native_s" in b:
    runtime = find("duckdb_bench", "DuckDb/GroupBy/4/")
    print("## Summary: analytics, the DuckDB engine of a Database\n")
    print("`SELECT grp, count(*), sum(val), min(val), max(val) FROM t GROUP BY grp` over "
          f"{b['rows']:,.0f} rows through `quorvel_database_query_with_engine_v1`. Baselines from the same run, "
          "in turns: the SQLite engine of the same Database, and plain DuckDB (the same `libduckdb.so`, default "
          "settings, one thread per core) over a native in-memory table of the same rows. Ratio = baseline time / "
          "quorvel time (higher is better); medians of three runs.\n")
    print("| workload | quorvel | baseline | ratio | target | met? | notes |")
    print("|---|---|---|---|---|---|---|")
    sqlite_target, native_target = b.get("target", 10), b.get("native_target", 0.15)
    print(f"| GROUP BY, DuckDB engine against the SQLite engine | {b['duckdb_s']:.3f} s | {b['sqlite_s']:.3f} s | "
          f"{b['ratio']:.2f} | ≥ {sqlite_target:g} | {'yes' if b['ratio'] >= sqlite_target else '**no**'} | "
          f"runs {b['ratio_min']:.2f}–{b['ratio_max']:.2f}"
          + (f"; CPU per query {b['duckdb_cpu_s']:.2f} s vs {b['sqlite_cpu_s']:.2f} s (plain DuckDB {b['native_cpu_s']:.2f} s)"
             if "duckdb_cpu_s" in b else "") + " |")
    note = f"runs {b['native_ratio_min']:.3f}–{b['native_ratio_max']:.3f}"
    if runtime and "duckdb_cpu_s" in runtime:
        note += (f"; Runtime ABI, 4 readers: {runtime['duckdb_s']:.3f} s, CPU {runtime['duckdb_cpu_s']:.2f} s per query "
                 f"(SQLite {runtime['sqlite_cpu_s']:.2f} s)")
    print(f"| GROUP BY, DuckDB engine against plain DuckDB on a native table | {b['duckdb_s']:.3f} s | "
          f"{b['native_s']:.3f} s | {b['native_ratio']:.3f} | ≥ {native_target:g} | "
          f"{'yes' if b['native_ratio'] >= native_target else '**no**'} | {note} |")
    print()

# Sparse reads (sparse_read_bench): the cold scan without prefetch against the same
# scan fully local, and the second scan of a prefetching session against its first.
sparse_rows = []
b = find("sparse_read_bench", "BM_ColdScanVsLocal")
if b is not None:
    sparse_rows.append(
        f"| cold full scan without prefetch (0 ms per get), {b['pages_fetched']:,.0f} pages | "
        f"{b['sparse_mib_s']:.0f} MiB/s | fully local scan {b['local_mib_s']:.0f} MiB/s | {ratio_text(b['ratio'])} | "
        f"≥ {b['target']:g} | {'yes' if b['met'] else '**no**'} | "
        f"{b['runs']:.0f} rounds in turns, ratios {ratio_text(b['ratio_min'])}–{ratio_text(b['ratio_max'])}; "
        f"peak RSS {b['sparse_peak_rss_mib']:.0f} MiB (local {b['local_peak_rss_mib']:.0f} MiB) |")
for latency in (0, 2):
    b = find("sparse_read_bench", f"BM_PrefetchSecondScan/{latency}/")
    if b is None:
        continue
    first = b["first_piece_gets"]
    sparse_rows.append(
        f"| second full scan with prefetch ({latency} ms per get): piece gets of pieces the first scan fetched | "
        f"{b['second_refetches']:.0f} ({b['second_piece_gets']:.0f} piece gets in all) | first scan {first:.0f} piece gets | "
        f"{ratio_text(b['second_refetches'] / first) if first else '-'} | 0 | {'yes' if b['met'] else '**no**'} | "
        f"first {b['first_ms']:.0f} ms, second {b['second_ms']:.0f} ms; {b['resident_after_first']:.0f} pages local after the first; "
        f"peak RSS {b['peak_rss_mib']:.0f} MiB |")
if sparse_rows:
    print("## Summary: sparse reads\n")
    print("A sparse session on an empty directory reads a published database from a filesystem bucket "
          "(sparse_read_bench; `QV_SPARSE_BENCH_PAGES` pages of one row each). The cold scan and the fully local "
          "scan run in turns in one program; ratio = sparse throughput / local throughput, the median of the rounds. "
          "The prefetch row counts the second scan's gets of pieces the first scan already fetched (the local "
          "budget holds the database). Peak RSS is the process's VmHWM during the case.\n")
    print("| workload | figure | baseline | ratio | target | met? | notes |")
    print("|---|---|---|---|---|---|---|")
    for row in sparse_rows:
        print(row)
    print()

# The remote paths (remote_paths_bench): publication, pull and Snapshot open beside
# their floors measured in the same run, with the peak resident memory of each step.
remote_rows = []
for label, prefix in (("blob parameters (large recipes)", "RemotePaths/BlobParams"),
                      ("rows made in SQL (small recipes)", "RemotePaths/SmallRecipes")):
    b = find("remote_paths_bench", prefix)
    if b is None:
        continue
    record = b["record_mib"]
    def memory(peak):
        copies = f", {peak / record:.1f} × the record" if record >= 1 else ""
        return f"peak {peak:,.0f} MiB above the start{copies}"
    pages = f'{b["pages_mib"]:,.0f} MiB of pages, record {record:,.1f} MiB, {b["threads"]:.0f} threads'
    remote_rows.append(
        f'| publish, {label} | {b["publish_s"]:.2f} s | zstd-3 + SHA-256 of the pages {b["publish_floor_s"]:.2f} s | '
        f'{b["publish_ratio"]:.3f} | ≥ {b["publish_target"]:g} | {"yes" if b["publish_ratio"] >= b["publish_target"] else "**no**"} | '
        f'{memory(b["publish_peak_mib"])}; {pages} |')
    remote_rows.append(
        f'| pull, {label} | {b["pull_s"]:.2f} s | read + zstd-decompress of the bucket {b["pull_floor_s"]:.2f} s | '
        f'{b["pull_ratio"]:.3f} | ≥ {b["pull_target"]:g} | {"yes" if b["pull_ratio"] >= b["pull_target"] else "**no**"} | '
        f'{memory(b["pull_peak_mib"])}; {b["pull_resident_mib"]:,.0f} MiB resident after |')
    multiple = b["snapshot_floor_multiple"]
    remote_rows.append(
        f'| Snapshot of the older revision to first row, {label} | {b["snapshot_s"] * 1e3:,.0f} ms | '
        f'get + SHA-256 of the {b["snapshot_gets"]:.0f} objects fetched {b["snapshot_floor_s"] * 1e3:,.1f} ms | '
        f'{multiple:.2f} × | ≤ 2 × | {"yes" if multiple <= 2 else "**no**"} | {memory(b["snapshot_peak_mib"])} |')
b = find("remote_paths_bench", "RemotePaths/Snapshot1GiB")
if b is not None:
    remote_rows.append(
        f'| Snapshot to first row, 1 GiB remote of small recipes, {b["get_delay_ms"]:g} ms per get | '
        f'{b["first_row_ms"]:,.1f} ms ({b["gets"]:.0f} gets) | get + SHA-256 of those objects {b["floor_ms"]:,.1f} ms | '
        f'{b["floor_multiple"]:.2f} × | < {b["target_max_ms"]:g} ms | {"yes" if b["first_row_ms"] < b["target_max_ms"] else "**no**"} | '
        f'peak {b["peak_mib"]:,.0f} MiB above the start |')
if remote_rows:
    print("## Summary: the remote paths beside their floors\n")
    print("Through the Application ABI, one run; each floor measured in the same run on the same number of threads "
          "(the machine's cores; the Snapshot floor on one thread, one get after another). Publication and pull: "
          "ratio = floor time / quorvel's time (1.0 = at the floor). Snapshot: quorvel's time as a multiple of the "
          "floor. Peak memory: the step's peak resident memory above the resident memory before it.\n")
    print("| step | quorvel | floor | ratio | target | met? | notes |")
    print("|---|---|---|---|---|---|---|")
    for row in remote_rows:
        print(row)
    print()

for name, data in runs:
    print(f"## {name}\n")
    print("| benchmark | time per iteration | throughput | counters |")
    print("|---|---|---|---|")
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        if b.get("error_occurred"):
            print(f'| {b["name"]} | error: {b.get("error_message", "")} | | |')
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
echo "wrote $report"
