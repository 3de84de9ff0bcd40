// The quorvel_scan registration and its bind, init, scan and replacement-scan
// callbacks.
#include "analytics/scan_function.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "analytics/engine_errors.h"
#include "analytics/scan_schema.h"
#include "analytics/scan_vectors.h"
#include "base/sync_point.h"

namespace quorvel::analytics {
namespace {

// Upper limit on the rows asked for in one batch; scan_chunk takes the smaller of this and
// DuckDB's vector size, so a vector size of 2048 gives batches of at most 2048.
constexpr idx_t kMaxScanBatch = 65'536;

// DuckDB passes the bind data and the init state between its threads (bind, init,
// the scan calls and the destroys may each run on another thread) through
// synchronisation of its own, which ThreadSanitizer cannot see in an uninstrumented
// libduckdb. Each handover is stated to it: the thread that is done with an object
// hands it over, the thread that goes on takes it over. Without ThreadSanitizer
// both are nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void handed_over(void* object) { __tsan_release(object); }
void taken_over(void* object) { __tsan_acquire(object); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// What bind leaves for init: the schema seen at bind time, the slot, and the query
// that was running then.
struct ScanBindData {
  // Its partitions hold for the snapshot of `query` only; its columns and rowid alias are what a
  // later query's table is compared with.
  ScanTableSchema schema;
  std::shared_ptr<ActiveQuerySlot> slot;
  // Weak, so a prepared statement does not keep a finished query and its readers alive. Once that
  // query is gone, lock() gives null and init_scan inspects the table again.
  std::weak_ptr<ActiveAnalyticalQuery> query;
};

// One partition's share of a scan. Its cursor, once opened, is closed quietly when
// the task goes (exhausted, failed or abandoned by DuckDB).
struct ScanTask {
  std::optional<RowidPartition> bounds;  // none: the whole table
  // One text shared by the tasks of a scan; a task's own range reaches it as bindings.
  std::shared_ptr<const std::string> sql;
  std::uint64_t reader = 0;
  // Empty until a scan call first takes the task, then kept across calls, whichever thread makes
  // them.
  std::optional<AnalyticalCursor> cursor;
  // The buffer of the batch this task consumed last, handed back to the reader for
  // a later batch, so a partition's batches reuse two buffers (the one the caller
  // fills DuckDB's vectors from, the one the reader reads ahead into).
  sqlite::ColumnBatch spare;
};

// The state all scan calls of one table reference share.
struct ScanInitState {
  // In the order DuckDB asked for. The same list builds the SQL and fills the output vectors,
  // which keeps the two in step.
  std::vector<ScanColumn> projected;
  std::shared_ptr<ActiveAnalyticalQuery> query;
  base::PoisonableMutex queue_mutex{"DuckDB scanner partition queue"};
  // Guarded by queue_mutex. Declared after `query`, so the cursors of abandoned
  // tasks are closed before the reference that keeps their readers alive goes.
  std::deque<ScanTask> tasks;
};

// A callback's hold on the bind data or the init state: taken over when the
// callback starts using it, handed over when the callback ends.
class ObjectHold {
 public:
  // Does not own the object, which has to outlive the hold.
  explicit ObjectHold(void* object) : object_(object) { taken_over(object_); }
  ObjectHold(const ObjectHold&) = delete;
  ObjectHold& operator=(const ObjectHold&) = delete;
  ~ObjectHold() { handed_over(object_); }

 private:
  void* object_;
};

// Counts one scan callback in flight for its whole run and keeps the peak.
class InFlight {
 public:
  explicit InFlight(ScanMetrics& metrics) : metrics_(metrics) {
    // fetch_add returns the count before this callback, hence the + 1. With two already running
    // `now` is 3, and a peak of 2 is raised to 3. A failed exchange reloads `peak`, so the loop
    // ends as soon as another thread has stored 3 or more.
    const std::uint64_t now = metrics_.in_flight.fetch_add(1) + 1;
    std::uint64_t peak = metrics_.peak.load();
    while (peak < now && !metrics_.peak.compare_exchange_weak(peak, now)) {
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { metrics_.in_flight.fetch_sub(1); }

 private:
  ScanMetrics& metrics_;
};

// Runs a callback's work; every failure and every exception becomes the text that
// `set_error` hands to DuckDB. Nothing escapes.
template <class SetError, class Work>
void run_guarded(SetError set_error, Work&& work) noexcept {
  std::string message;
  try {
    base::Result<> result = std::forward<Work>(work)();
    if (result) return;
    message = std::move(result).error().message;
  } catch (const std::exception& error) {
    try {
      // Building the text can itself throw, for instance when memory is short. The message then
      // stays empty, and set_error is still called.
      message = std::string("quorvel DuckDB callback panicked: ") + error.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      message = "quorvel DuckDB callback panicked: non-string panic payload";
    } catch (...) {
    }
  }
  try {
    const std::string text = report_callback_error(message);
    set_error(text.c_str());
  } catch (...) {
    // A literal needs no allocation, so this report still works when preparing the real message
    // threw.
    set_error("quorvel DuckDB callback panicked: non-string panic payload");
  }
}

void destroy_bind_data(void* data) noexcept {
  try {
    taken_over(data);
    delete static_cast<ScanBindData*>(data);
  } catch (...) {
  }
}

// Also the end of a scan that stopped early: tasks still queued go with the state, and their open
// cursors close here.
void destroy_init_state(void* data) noexcept {
  try {
    taken_over(data);
    delete static_cast<ScanInitState*>(data);
  } catch (...) {
  }
}

// Borrows the heap-allocated shared_ptr that register_scan_function attached; release_scan_context
// is what deletes it.
const std::shared_ptr<ActiveQuerySlot>* slot_of(void* extra_data) {
  return static_cast<const std::shared_ptr<ActiveQuerySlot>*>(extra_data);
}

base::Result<std::string> bound_table_name(const DuckDbApi& api, duckdb_bind_info info) {
  duckdb_value value = api.duckdb_bind_get_parameter(info, 0);
  if (value == nullptr) return scan_error("DuckDB scanner table name is null");
  char* text = api.duckdb_get_varchar(value);
  // The parameter value and its text are separate DuckDB allocations: the value goes as soon as
  // the text has been requested, the text once it is copied, whether or not the copy succeeded.
  api.duckdb_destroy_value(&value);
  if (text == nullptr) return scan_error("DuckDB scanner table name is not a string");
  base::Result<std::string> name = read_duckdb_text(text, "DuckDB scanner table name");
  api.duckdb_free(text);
  return name;
}

// Declares the table's columns to DuckDB and leaves a ScanBindData for init_scan. No cursor is
// opened here, since DuckDB may bind a statement without running it.
base::Result<> bind_scan(const DuckDbApi& api, duckdb_bind_info info) {
  if (api.duckdb_bind_get_parameter_count(info) != 1) {
    return scan_error("quorvel_scan requires exactly one table-name argument");
  }
  const auto* slot = slot_of(api.duckdb_bind_get_extra_info(info));
  if (slot == nullptr || *slot == nullptr) return scan_error("DuckDB scanner context is unavailable");
  QV_ASSIGN_OR_RETURN(const std::string table_name, bound_table_name(api, info));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<ActiveAnalyticalQuery> query, (*slot)->current());
  QV_ASSIGN_OR_RETURN(ScanTableSchema schema, inspect_sqlite_table(*query->readers, table_name));
  for (const ScanColumn& column : schema.columns) {
    // The name crosses as a C string and would end at the NUL: a column "a", NUL, "b" would be
    // declared as "a".
    if (column.name.find('\0') != std::string::npos) {
      return scan_error("SQLite column name contains an interior NUL byte");
    }
    duckdb_logical_type type = api.duckdb_create_logical_type(static_cast<duckdb_type>(duckdb_type_of(column.kind)));
    if (type == nullptr) return scan_error("DuckDB could not create the type for quorvel column " + column.name);
    // The order of these calls fixes the column numbers that init_scan later receives, so it has
    // to follow schema.columns.
    api.duckdb_bind_add_result_column(info, column.name.c_str(), type);
    api.duckdb_destroy_logical_type(&type);
  }
  auto data = std::make_unique<ScanBindData>(ScanBindData{std::move(schema), *slot, query});
  // Has to come before the call below, after which DuckDB owns the object and may use it on
  // another thread. Until release(), an early return frees it through the unique_ptr.
  handed_over(data.get());
  api.duckdb_bind_set_bind_data(info, data.release(), destroy_bind_data);
  return {};
}

// Leaves the partitions out on purpose of the comparison: rows may come and go between two runs of
// a prepared statement, and only a change of columns or rowid alias makes the bound plan wrong.
bool same_shape(const ScanTableSchema& a, const ScanTableSchema& b) {
  return a.columns == b.columns && a.rowid_alias == b.rowid_alias;
}

// Builds the queue of partition tasks for one run of the scan. Cursors are left to scan_chunk, so
// a partition that is never taken costs no open cursor.
base::Result<> init_scan(const DuckDbApi& api, duckdb_init_info info) {
  auto* bind = static_cast<ScanBindData*>(api.duckdb_init_get_bind_data(info));
  if (bind == nullptr) return scan_error("DuckDB scanner bind state is unavailable");
  const ObjectHold hold(bind);
  QV_ASSIGN_OR_RETURN(std::shared_ptr<ActiveAnalyticalQuery> query, bind->slot->current());
  std::vector<RowidPartition> partitions;
  // The bind-time partitions are reused only when this is still the very query that bound them.
  if (bind->query.lock() == query) {
    partitions = bind->schema.partitions;
  } else {
    // Prepared under an earlier query: the table is read in this query's snapshot.
    QV_ASSIGN_OR_RETURN(ScanTableSchema current, inspect_sqlite_table(*query->readers, bind->schema.table));
    if (!same_shape(current, bind->schema)) {
      return scan_error("quorvel table " + bind->schema.table +
                        " changed schema after DuckDB prepared the query; prepare it again");
    }
    // Only the partitions are taken from the new inspection. The columns and alias used below come
    // from the bind data, which same_shape has just found equal.
    partitions = std::move(current.partitions);
  }
  query->metrics.scans.fetch_add(1);
  query->metrics.partitions.fetch_add(partitions.size());

  auto state = std::make_unique<ScanInitState>();
  const idx_t projected_count = api.duckdb_init_get_column_count(info);
  for (idx_t i = 0; i < projected_count; ++i) {
    // Maps DuckDB's column numbers back to bind order: for a table a, b, c and a query needing c
    // and then a, the indexes are 2 and 0 and `projected` becomes c, a.
    const idx_t index = api.duckdb_init_get_column_index(info, i);
    if (index >= bind->schema.columns.size()) {
      return scan_error("DuckDB projected a quorvel column outside its schema");
    }
    state->projected.push_back(bind->schema.columns[index]);
  }
  auto sql = std::make_shared<const std::string>(
      build_scan_sql(bind->schema.table, state->projected, bind->schema.rowid_alias));
  for (const RowidPartition& partition : partitions) {
    ScanTask task;
    // A partition without bounds leaves task.bounds empty, and open_task_cursor then binds
    // nothing.
    if (partition.lower && partition.upper) task.bounds = partition;
    task.sql = sql;
    task.reader = partition.index;
    state->tasks.push_back(std::move(task));
  }
  state->query = std::move(query);
  handed_over(state.get());
  // A thread holds at most one task at a time, so more threads than tasks would find the queue
  // empty. This has to be set before release() below, which leaves `state` null.
  api.duckdb_init_set_max_threads(info, std::max<idx_t>(state->tasks.size(), 1));
  api.duckdb_init_set_init_data(info, state.release(), destroy_init_state);
  return {};
}

// None has two meanings: the queue is empty, or the lock failed and `failure` says why, so the
// caller checks `failure` first. The task is moved out, which lets its cursor be used without the
// lock while no other thread can reach it.
std::optional<ScanTask> take_task(ScanInitState& state, base::Result<>& failure) {
  auto guard = lock_analytics_mutex(state.queue_mutex);
  if (!guard) {
    failure = std::unexpected(guard.error());
    return std::nullopt;
  }
  if (state.tasks.empty()) return std::nullopt;
  ScanTask task = std::move(state.tasks.front());
  state.tasks.pop_front();
  return task;
}

// Goes to the back while take_task takes from the front, so partitions take turns: one thread with
// tasks A and B reads A, B, A, B. If the lock fails the task is destroyed, and its cursor with it.
base::Result<> put_back(ScanInitState& state, ScanTask task) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_analytics_mutex(state.queue_mutex));
  state.tasks.push_back(std::move(task));
  return {};
}

base::Result<> open_task_cursor(ScanInitState& state, ScanTask& task) {
  values::SqlBindings bindings = values::SqlBindings::positional();
  if (task.bounds) {
    // Both bounds can be dereferenced because init_scan sets task.bounds only when both are
    // present. The lower one is bound first.
    bindings = values::SqlBindings::positional(
        {values::SqlValue::integer(*task.bounds->lower), values::SqlValue::integer(*task.bounds->upper)});
  }
  auto cursor = request_analytical_cursor(*state.query->readers, task.reader, *task.sql, bindings);
  if (!cursor) return scan_error("could not open quorvel scan cursor: " + cursor.error().message);
  task.cursor.emplace(std::move(*cursor));
  ScanMetrics& metrics = state.query->metrics;
  // The metrics belong to the query and are shared by its scans, so they have a mutex of their
  // own; queue_mutex covers a single scan's state.
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_analytics_mutex(metrics.readers_used_mutex));
  metrics.readers_used.insert(task.reader);
  return {};
}

// Each call delivers at most one batch from one task. It takes a task, reads from its cursor,
// fills `output` and puts the task back unless it is exhausted; on an error the local task is
// dropped and its cursor closes.
base::Result<> scan_chunk(const DuckDbApi& api, duckdb_function_info info, duckdb_data_chunk output) {
  auto* state = static_cast<ScanInitState*>(api.duckdb_function_get_init_data(info));
  if (state == nullptr) return scan_error("DuckDB scanner execution state is unavailable");
  if (output == nullptr) return scan_error("DuckDB scanner output chunk is null");
  const ObjectHold hold(state);
  // Declared after `hold`, so it is destroyed first: the counter reached through `state` is
  // decremented before the state is handed over.
  InFlight in_flight(state->query->metrics);
  const idx_t vector_size = api.duckdb_vector_size();
  if (vector_size == 0) return scan_error("DuckDB reported a zero vector size");
  // The output vectors have room for vector_size rows, so a batch must never be larger.
  const idx_t batch_size = std::min(vector_size, kMaxScanBatch);
  ScanMetrics& metrics = state->query->metrics;
  while (true) {
    base::Result<> taken;
    std::optional<ScanTask> task = take_task(*state, taken);
    QV_TRY(taken);
    if (!task) {
      // A chunk of zero rows tells DuckDB that this thread has nothing more to read. Other threads
      // may still hold tasks; they put them back and take them up again in their own later calls.
      api.duckdb_data_chunk_set_size(output, 0);
      return {};
    }
    while (true) {
      if (!task->cursor) QV_TRY(open_task_cursor(*state, *task));
      // Gives the spare buffer away, so task->spare has to be refilled from the returned batch
      // before the next read if the buffer is to be reused.
      auto batch = next_analytical_columns(*task->cursor, batch_size, std::move(task->spare));
      if (!batch) return scan_error("quorvel scan failed: " + batch.error().message);
      const std::size_t rows = batch->batch.rows();
      // Counts empty batches too, so `batches` can exceed the number of chunks DuckDB receives.
      metrics.batches.fetch_add(1);
      metrics.rows.fetch_add(rows);
      QV_SYNC_POINT("analytics:scan-batch-fetched");
      // An empty batch must not be passed on, since DuckDB would take it for the end of the scan.
      // If the cursor can still go on, the same task is read again.
      if (rows == 0) {
        if (batch->exhausted) break;  // the task is done; take the next one
        task->spare = std::move(batch->batch);
        continue;
      }
      QV_TRY(fill_scan_columns(api, output, state->projected, batch->batch));
      if (batch->exhausted) return {};  // the task goes here, and its cursor with it
      task->spare = std::move(batch->batch);
      // Last, after the vectors are filled: once queued, the task can be taken by another thread,
      // which would reuse its cursor and spare buffer.
      return put_back(*state, std::move(*task));
    }
  }
}

// Turns a table name DuckDB could not resolve into a call of the scan function: FROM orders
// becomes quorvel_scan('orders'). Whether the table exists is not checked here; bind_scan finds
// out when it inspects it.
base::Result<> replace_scan(const DuckDbApi& api, duckdb_replacement_scan_info info, const char* table_name,
                            void* extra_data) {
  if (extra_data == nullptr) return scan_error("DuckDB scanner context is unavailable");
  if (table_name == nullptr) return scan_error("DuckDB replacement scan supplied a null table name");
  const std::string_view name(table_name);
  duckdb_value value = api.duckdb_create_varchar_length(name.data(), name.size());
  if (value == nullptr) return scan_error("DuckDB could not allocate a quorvel table-name parameter");
  api.duckdb_replacement_scan_set_function_name(info, "quorvel_scan");
  api.duckdb_replacement_scan_add_parameter(info, value);
  api.duckdb_destroy_value(&value);
  return {};
}

}  // namespace

// The result is passed on through c_str(), where a NUL would cut the message short. Each one
// becomes a backslash and a zero: the three bytes "a", NUL, "b" turn into four characters.
std::string report_callback_error(std::string_view message) {
  std::string text;
  text.reserve(message.size());
  for (const char c : message) {
    if (c == '\0') {
      text += "\\0";
    } else {
      text.push_back(c);
    }
  }
  return text;
}

void scan_replacement(duckdb_replacement_scan_info info, const char* table_name, void* extra_data) noexcept {
  const std::shared_ptr<DuckDbLibrary> library = current_duckdb_library();
  // Without a library there is no function to report an error through, so the callback returns
  // silently. Otherwise the local shared_ptr keeps the library referenced until the callback ends;
  // the other callbacks below do the same.
  if (!library) return;
  const DuckDbApi& api = library->api();
  run_guarded([&](const char* text) { api.duckdb_replacement_scan_set_error(info, text); },
              [&] { return replace_scan(api, info, table_name, extra_data); });
}

void scan_bind(duckdb_bind_info info) noexcept {
  const std::shared_ptr<DuckDbLibrary> library = current_duckdb_library();
  if (!library) return;
  const DuckDbApi& api = library->api();
  run_guarded([&](const char* text) { api.duckdb_bind_set_error(info, text); },
              [&] { return bind_scan(api, info); });
}

void scan_init(duckdb_init_info info) noexcept {
  const std::shared_ptr<DuckDbLibrary> library = current_duckdb_library();
  if (!library) return;
  const DuckDbApi& api = library->api();
  run_guarded([&](const char* text) { api.duckdb_init_set_error(info, text); },
              [&] { return init_scan(api, info); });
}

void scan_next_chunk(duckdb_function_info info, duckdb_data_chunk output) noexcept {
  const std::shared_ptr<DuckDbLibrary> library = current_duckdb_library();
  if (!library) return;
  const DuckDbApi& api = library->api();
  run_guarded([&](const char* text) { api.duckdb_function_set_error(info, text); },
              [&] { return scan_chunk(api, info, output); });
}

// Deletes one heap-allocated shared_ptr, not the slot itself, which lives on while another owner
// remains.
void release_scan_context(void* extra_data) noexcept {
  delete static_cast<std::shared_ptr<ActiveQuerySlot>*>(extra_data);
}

void install_replacement_scan(const DuckDbLibrary& library, duckdb_database database,
                              const std::shared_ptr<ActiveQuerySlot>& slot) {
  // Allocates a shared_ptr of its own, separate from the one register_scan_function makes, because
  // DuckDB releases the two independently.
  library.api().duckdb_add_replacement_scan(database, scan_replacement, new std::shared_ptr<ActiveQuerySlot>(slot),
                                            release_scan_context);
}

base::Result<> register_scan_function(const DuckDbLibrary& library, duckdb_connection connection,
                                      const std::shared_ptr<ActiveQuerySlot>& slot) {
  const DuckDbApi& api = library.api();
  duckdb_table_function function = api.duckdb_create_table_function();
  if (function == nullptr) return scan_error("DuckDB could not create the quorvel scanner");
  // The lambda gathers the early returns, so each of them still reaches
  // duckdb_destroy_table_function below.
  base::Result<> result = [&]() -> base::Result<> {
    api.duckdb_table_function_set_name(function, "quorvel_scan");
    duckdb_logical_type parameter = api.duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    if (parameter == nullptr) return scan_error("DuckDB could not create the quorvel scanner parameter type");
    api.duckdb_table_function_add_parameter(function, parameter);
    api.duckdb_destroy_logical_type(&parameter);
    api.duckdb_table_function_set_extra_info(function, new std::shared_ptr<ActiveQuerySlot>(slot),
                                             release_scan_context);
    api.duckdb_table_function_set_bind(function, scan_bind);
    api.duckdb_table_function_set_init(function, scan_init);
    api.duckdb_table_function_set_function(function, scan_next_chunk);
    // Makes DuckDB tell init_scan which columns the query needs. Without it, DuckDB would expect
    // every declared column in the output.
    api.duckdb_table_function_supports_projection_pushdown(function, true);
    if (api.duckdb_register_table_function(connection, function) != DuckDBSuccess) {
      return scan_error("DuckDB rejected quorvel's analytical table function");
    }
    return {};
  }();
  // Releases this handle after success as well; a registered function stays available on the
  // connection.
  api.duckdb_destroy_table_function(&function);
  return result;
}

}  // namespace quorvel::analytics
