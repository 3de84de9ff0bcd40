// DuckDbAnalyticalRuntime is what stands behind one DuckDB analytical handle: an
// in-memory DuckDB database of its own with one connection, the quorvel_scan table
// function and the replacement scan registered on them, and the active-query slot
// through which those callbacks find the query that is running.
//
// One analytical query runs at a time per runtime: it occupies the slot from before
// DuckDB prepares it until its result has been read, and its ActiveAnalyticalQuery
// (the query's reader pool and scan metrics) is shared with the scan callbacks,
// which DuckDB runs on up to reader-count threads of its own while the calling
// thread waits inside DuckDB.
//
// Ownership: the handle owns its runtime; the runtime shares its library and slot
// with the registrations it made on DuckDB. Threads: a runtime is used by one
// thread at a time (the handle's lifecycle lock); the slot and the metrics are
// safe from any thread. The slot's mutex ("DuckDB active-query state"), the
// metrics' readers-used mutex ("DuckDB scanner reader metrics") and the scanner's
// partition-queue mutex are never nested, and none is held across a DuckDB call.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "analytics/analytical_result.h"
#include "analytics/duckdb_api.h"
#include "analytics/duckdb_library.h"
#include "analytics/readers/analytical_reader_pool.h"
#include "base/mutex.h"
#include "base/result.h"
#include "values/sql_codec.h"

namespace quorvel::analytics {

// Takes a named analytics mutex; poisoned: execution_engine "{name} was poisoned".
base::Result<base::PoisonGuard> lock_analytics_mutex(base::PoisonableMutex& mutex);

// The scan counters of one query; the scanner updates them, the query path reads them.
struct ScanMetrics {
  base::PoisonableMutex readers_used_mutex{"DuckDB scanner reader metrics"};
  std::set<std::uint64_t> readers_used;  // guarded by readers_used_mutex
  std::atomic<std::uint64_t> scans{0};
  std::atomic<std::uint64_t> partitions{0};
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak{0};

  // scans, partitions, readers used (0 when its mutex is poisoned), batches, rows, peak.
  ScanMetricsSnapshot snapshot();
};

// The query that is running on a runtime, shared with the scan callbacks. Its
// reader pool is shut down when the last reference goes.
struct ActiveAnalyticalQuery {
  explicit ActiveAnalyticalQuery(AnalyticalReaderPoolRef pool) : readers(std::move(pool)) {}
  const AnalyticalReaderPoolRef readers;  // never null
  ScanMetrics metrics;
};

struct ActiveQuerySlot {
  base::PoisonableMutex mutex{"DuckDB active-query state"};
  std::shared_ptr<ActiveAnalyticalQuery> query;  // guarded by mutex

  // The running query, or "DuckDB scanner has no active quorvel query".
  base::Result<std::shared_ptr<ActiveAnalyticalQuery>> current();
};

class DuckDbAnalyticalRuntime {
 public:
  DuckDbAnalyticalRuntime(std::string library_version, std::shared_ptr<DuckDbLibrary> library,
                          std::shared_ptr<ActiveQuerySlot> slot, duckdb_database database,
                          duckdb_connection connection, std::uint64_t reader_count)
      : library_version(std::move(library_version)), library(std::move(library)), slot(std::move(slot)),
        database(database), connection(connection), reader_count(reader_count), open(true) {}
  DuckDbAnalyticalRuntime(const DuckDbAnalyticalRuntime&) = delete;
  DuckDbAnalyticalRuntime& operator=(const DuckDbAnalyticalRuntime&) = delete;
  // Closes the runtime; if that fails (a query is active), closes the connection
  // and database all the same.
  ~DuckDbAnalyticalRuntime();

  std::string library_version;
  std::shared_ptr<DuckDbLibrary> library;
  std::shared_ptr<ActiveQuerySlot> slot;
  duckdb_database database = nullptr;
  duckdb_connection connection = nullptr;
  std::uint64_t reader_count = 0;  // 1 to 64: readers per query and DuckDB's threads
  bool open = false;
};

// Opens an in-memory DuckDB database with `reader_count` threads; read-only also
// disables external access and locks the configuration. Every failure is
// execution_engine with the message of the failing step.
base::Result<duckdb_database> open_analytical_database(const DuckDbLibrary& library,
                                                       std::uint64_t reader_count, bool read_only);

// The whole runtime for a handle: activates the library at `library_path`, reads
// its version, opens the database, installs the replacement scan, connects and
// registers quorvel_scan. Nothing stays open after a failure.
base::Result<std::unique_ptr<DuckDbAnalyticalRuntime>> open_duckdb_analytical_runtime(
    std::string_view library_path, std::uint64_t reader_count, bool read_only);

// Disconnects and closes the database; "DuckDB analytical runtime cannot close
// during a query" while one is active. A closed runtime succeeds at once.
base::Result<> close_analytical_runtime(DuckDbAnalyticalRuntime& runtime);

// A failed analytical query: its message, and whether the caller is at fault
// (only the admission refusal is).
struct AnalyticalQueryError {
  std::string message;
  bool caller_error = false;
};

// Runs one query over `readers` (moved in, released once the call and every scan
// callback have let go of it) and reads its whole result. With `read_only` only
// SELECT and EXPLAIN without ANALYZE are admitted.
std::expected<AnalyticalResult, AnalyticalQueryError> run_analytical_query(DuckDbAnalyticalRuntime& runtime,
                                                                         AnalyticalReaderPoolRef readers,
                                                                         std::string_view sql,
                                                                         const values::SqlBindings& bindings,
                                                                         bool read_only);

// Binds one value at a 1-based position: Null, Boolean as BIGINT 0 or 1, Integer,
// Real, Text, Blob. "DuckDB refused the binding at position {position}".
base::Result<> bind_analytical_value(const DuckDbLibrary& library, duckdb_prepared_statement statement,
                                     std::uint64_t position, const values::SqlValue& value);

// Each named binding's key with one leading "$", ":", "?" or "@" taken off, in the
// byte order of the keys. "named binding {key} is supplied with and without its
// prefix" names the later of two keys that become the same name.
struct NamedBindingEntry {
  const std::string* key;   // as supplied
  std::string name;         // without its prefix
  const values::SqlValue* value;
};
base::Result<std::vector<NamedBindingEntry>> strip_binding_prefixes(const values::SqlNamedBindings& bindings);

// The message of the binding count check: "the analytical query takes {expected}
// {binding|bindings}, {supplied} supplied".
std::string binding_count_message(std::uint64_t expected, std::uint64_t supplied);

}  // namespace quorvel::analytics
