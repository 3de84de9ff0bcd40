// Work on large records split across threads: the revision record's recipes are
// written and read a run at a time on several threads, so that one thread does not
// spend most of a large publication or pull on them alone.
//
// run_parallel starts its helper threads for the one call and joins them before it
// returns; the caller's thread works too. Bodies must not share mutable state
// without their own synchronisation. Any thread may call it.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvel::values {

// The number of threads large record work uses: the machine's cores, 1 to 16.
std::size_t record_worker_count();

// Calls body(i) once for every i in [0, count), on up to `workers` threads
// (the calling thread included); returns when every call has returned. Indexes are
// handed out in increasing order, so early ones start first. When the system
// refuses a thread, the threads already running (at least the caller) do its share.
void run_parallel(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& body);

}  // namespace quorvel::values
