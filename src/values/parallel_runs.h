// Work on large records split across threads: the revision record's recipes are
// written and read a run at a time on several threads, so that one thread does not
// spend most of a large publication or pull on them alone.
//
// run_parallel starts its helper threads for the one call and joins them before it
// returns or throws; the caller's thread works too. Bodies must not share mutable state
// without their own synchronisation. Any thread may call it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "values/canonical_json.h"
#include "values/wire_error.h"

namespace quorvel::values {

// The number of threads large record work uses: the machine's cores, 1 to 16.
std::size_t record_worker_count();

// Calls body(i) once for every i in [0, count), on up to `workers` threads
// (the calling thread included); returns when every call has returned. Indexes are
// handed out in increasing order, so early ones start first. When the system
// refuses a thread, the threads already running (at least the caller) do its share.
// A body that throws (std::bad_alloc above all) stops the handing out of further
// indexes; once every helper has been joined, the first exception thrown, on
// whichever thread, is rethrown on the caller. No helper outlives the call.
void run_parallel(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& body);

// read_one(i) for every element span of a record, in order, as a vector of the
// results; the first failure in element order is the result, as a read one element
// after another would report it. Elements of large texts are read in runs of
// consecutive elements on several threads (runs after an earlier failure stop early).
template <class T, class ReadOne>
WireResult<std::vector<T>> read_elements_in_runs(std::span<const JsonSpan> elements, ReadOne read_one) {
  // Below this many bytes the elements are read on the calling thread alone.
  constexpr std::size_t kParallelReadBytes = std::size_t{4} << 20;
  constexpr std::size_t kMinRunBytes = std::size_t{256} << 10;
  std::size_t total = 0;
  for (const JsonSpan& element : elements) total += element.size;
  const std::size_t workers = record_worker_count();
  if (total < kParallelReadBytes || workers <= 1) {
    std::vector<T> out;
    out.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      WireResult<T> one = read_one(i);
      if (!one) return wire_fail(std::move(one).error());
      out.push_back(std::move(*one));
    }
    return out;
  }

  // Runs of consecutive elements of about an eighth of a thread's share each.
  const std::size_t run_bytes = std::max(kMinRunBytes, total / (workers * 8));
  std::vector<std::size_t> run_starts;
  std::size_t bytes_in_run = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i == 0 || bytes_in_run >= run_bytes) {
      run_starts.push_back(i);
      bytes_in_run = 0;
    }
    bytes_in_run += elements[i].size;
  }
  run_starts.push_back(elements.size());

  std::vector<std::optional<T>> slots(elements.size());
  // Each run's first failure.
  std::vector<std::optional<WireError>> failures(run_starts.size() - 1);
  std::atomic<std::size_t> first_failing_run{failures.size()};
  run_parallel(failures.size(), workers, [&](std::size_t run) {
    for (std::size_t i = run_starts[run]; i < run_starts[run + 1]; ++i) {
      if (first_failing_run.load(std::memory_order_relaxed) < run) return;
      WireResult<T> one = read_one(i);
      if (!one) {
        failures[run] = std::move(one).error();
        std::size_t seen = first_failing_run.load();
        while (run < seen && !first_failing_run.compare_exchange_weak(seen, run)) {
        }
        return;
      }
      slots[i].emplace(std::move(*one));
    }
  });
  for (std::optional<WireError>& failure : failures) {
    if (failure) return wire_fail(std::move(*failure));
  }
  std::vector<T> out;
  out.reserve(slots.size());
  for (std::optional<T>& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace quorvel::values
