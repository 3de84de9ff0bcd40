// Opening and closing the in-memory DuckDB database behind an analytical handle.
#include "analytics/analytical_runtime.h"

#include <string>
#include <utility>

#include "analytics/engine_errors.h"
#include "analytics/scan_function.h"
#include "runtime_abi/option_records.h"

namespace quorvel::analytics {
namespace {

// Destroys a DuckDB configuration on every way out of the database open.
class ConfigHolder {
 public:
  explicit ConfigHolder(const DuckDbApi& api) : api_(api) {}
  ConfigHolder(const ConfigHolder&) = delete;
  ConfigHolder& operator=(const ConfigHolder&) = delete;
  // Opening a database does not take over the configuration, so it is destroyed after a successful
  // open too.
  ~ConfigHolder() { api_.duckdb_destroy_config(&config_); }
  duckdb_config* out() { return &config_; }
  duckdb_config get() const { return config_; }

 private:
  const DuckDbApi& api_;
  duckdb_config config_ = nullptr;
};

}  // namespace

base::Result<base::PoisonGuard> lock_analytics_mutex(base::PoisonableMutex& mutex) {
  auto guard = mutex.lock();
  // The mutex's own name leads the message, as in "DuckDB active-query state was poisoned".
  if (!guard) return engine_error(std::string(mutex.name()) + " was poisoned");
  return std::move(*guard);
}

// Each counter is loaded on its own, so the numbers belong together once the scans have stopped,
// not while they run.
ScanMetricsSnapshot ScanMetrics::snapshot() {
  ScanMetricsSnapshot out;
  out.scans = scans.load();
  out.partitions = partitions.load();
  // The guard lives for this statement alone; a poisoned mutex leaves the field at its initial 0
  // instead of failing the snapshot.
  if (auto guard = readers_used_mutex.lock()) out.readers_used = readers_used.size();
  out.batches = batches.load();
  out.rows = rows.load();
  out.peak = peak.load();
  return out;
}

// Hands out a shared reference, so a callback can go on using the query after the mutex is
// released, even if the slot is emptied meanwhile.
base::Result<std::shared_ptr<ActiveAnalyticalQuery>> ActiveQuerySlot::current() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_analytics_mutex(mutex));
  if (!query) return engine_error("DuckDB scanner has no active quorvel query");
  return query;
}

DuckDbAnalyticalRuntime::~DuckDbAnalyticalRuntime() {
  // Also the way out for a runtime that was closed earlier, which leaves no handle to release
  // twice.
  if (close_analytical_runtime(*this)) return;
  open = false;
  // Reached when a query still fills the slot or its mutex is poisoned. The library member is
  // released after this body, so its function table is still usable here.
  library->api().duckdb_disconnect(&connection);
  library->api().duckdb_close(&database);
}

// The returned handle is raw: the caller must pass it to duckdb_close.
base::Result<duckdb_database> open_analytical_database(const DuckDbLibrary& library, std::uint64_t reader_count,
                                                       bool read_only) {
  const DuckDbApi& api = library.api();
  ConfigHolder config(api);
  if (api.duckdb_create_config(config.out()) != DuckDBSuccess || config.get() == nullptr) {
    return engine_error("DuckDB could not create its in-memory database configuration");
  }
  const std::string threads = std::to_string(reader_count);
  if (api.duckdb_set_config(config.get(), "threads", threads.c_str()) != DuckDBSuccess) {
    return engine_error("DuckDB could not configure " + threads + " analytical workers");
  }
  if (read_only) {
    if (api.duckdb_set_config(config.get(), "enable_external_access", "false") != DuckDBSuccess) {
      return engine_error("DuckDB could not disable external access on its read-only analytical database");
    }
    // Once the configuration is locked, SQL run later cannot change settings with SET.
    if (api.duckdb_set_config(config.get(), "lock_configuration", "true") != DuckDBSuccess) {
      return engine_error("DuckDB could not lock the configuration of its read-only analytical database");
    }
  }
  duckdb_database database = nullptr;
  char* error_text = nullptr;
  // A null path asks DuckDB for an in-memory database.
  const duckdb_state state = api.duckdb_open_ext(nullptr, &database, config.get(), &error_text);
  std::string error;
  if (error_text != nullptr) {
    // The text is DuckDB's allocation: it is copied first, then given back through duckdb_free,
    // whatever the state says.
    error = error_text;
    api.duckdb_free(error_text);
  }
  if (state != DuckDBSuccess || database == nullptr) {
    api.duckdb_close(&database);
    if (error.empty()) return engine_error("DuckDB could not open its in-memory database");
    return engine_error("DuckDB could not open its in-memory database: " + error);
  }
  return database;
}

base::Result<std::unique_ptr<DuckDbAnalyticalRuntime>> open_duckdb_analytical_runtime(
    std::string_view library_path, std::uint64_t reader_count, bool read_only) {
  // Checked before the library is activated, so a count of 0 is refused with nothing to undo.
  if (reader_count < 1 || reader_count > runtime_abi::kMaxDuckDbReaders) {
    return engine_error("DuckDB analytical reader count must be between 1 and 64");
  }
  QV_ASSIGN_OR_RETURN(std::shared_ptr<DuckDbLibrary> library, activate_duckdb_library(library_path));
  const DuckDbApi& api = library->api();
  QV_ASSIGN_OR_RETURN(std::string version, read_duckdb_text(api.duckdb_library_version(), "DuckDB version"));
  // From here until the runtime object exists, each failure has to close the raw handles by hand.
  QV_ASSIGN_OR_RETURN(duckdb_database database, open_analytical_database(*library, reader_count, read_only));
  auto slot = std::make_shared<ActiveQuerySlot>();
  // The replacement scan belongs to the database and the scan function to a connection, hence one
  // before connecting and one after. Both get the same slot that the runtime keeps, which is how
  // their callbacks see its current query.
  install_replacement_scan(*library, database, slot);
  duckdb_connection connection = nullptr;
  if (api.duckdb_connect(database, &connection) != DuckDBSuccess || connection == nullptr) {
    api.duckdb_disconnect(&connection);
    api.duckdb_close(&database);
    return engine_error("DuckDB could not open an analytical connection");
  }
  if (base::Result<> registered = register_scan_function(*library, connection, slot); !registered) {
    api.duckdb_disconnect(&connection);
    api.duckdb_close(&database);
    return std::unexpected(std::move(registered).error());
  }
  // The runtime now owns both handles, and its destructor closes them.
  return std::make_unique<DuckDbAnalyticalRuntime>(std::move(version), std::move(library), std::move(slot),
                                                   database, connection, reader_count);
}

base::Result<> close_analytical_runtime(DuckDbAnalyticalRuntime& runtime) {
  if (!runtime.open) return {};
  {
    // A poisoned mutex ends the close here with the runtime still open. The inner block releases
    // the guard before the DuckDB calls below.
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_analytics_mutex(runtime.slot->mutex));
    if (runtime.slot->query) return engine_error("DuckDB analytical runtime cannot close during a query");
  }
  runtime.open = false;
  const DuckDbApi& api = runtime.library->api();
  // The connection goes before the database it was opened on.
  api.duckdb_disconnect(&runtime.connection);
  api.duckdb_close(&runtime.database);
  return {};
}

}  // namespace quorvel::analytics
