// Plain DuckDB, the baseline of the analytical benchmarks: an in-memory database
// with DuckDB's default settings (one thread per core) opened through the same
// libduckdb.so that quorvel loads, by dlopen and dlsym, with tables of its own.
// Opening loads the library (or takes one more reference to it when it is already
// loaded); closing gives the reference back, so quorvel's own load and unload of the
// library per query is the same with and without a baseline in between.
// Failures throw BenchError. One thread at a time.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "local_road_support.h"

namespace quorvel::bench {

class NativeDuckDb {
 public:
  explicit NativeDuckDb(const std::string& library) {
    library_ = dlopen(library.c_str(), RTLD_NOW);
    if (library_ == nullptr) throw BenchError("could not load " + library + ": " + dlerror());
    resolve(open_, "duckdb_open");
    resolve(connect_, "duckdb_connect");
    resolve(query_, "duckdb_query");
    resolve(result_error_, "duckdb_result_error");
    resolve(row_count_, "duckdb_row_count");
    resolve(value_int64_, "duckdb_value_int64");
    resolve(destroy_result_, "duckdb_destroy_result");
    resolve(disconnect_, "duckdb_disconnect");
    resolve(close_, "duckdb_close");
    if (open_(nullptr, &database_) != 0) {
      dlclose(library_);
      throw BenchError("plain DuckDB could not open an in-memory database");
    }
    if (connect_(database_, &connection_) != 0) {
      close_(&database_);
      dlclose(library_);
      throw BenchError("plain DuckDB could not connect");
    }
  }
  NativeDuckDb(const NativeDuckDb&) = delete;
  NativeDuckDb& operator=(const NativeDuckDb&) = delete;
  ~NativeDuckDb() {
    disconnect_(&connection_);
    close_(&database_);
    dlclose(library_);
  }

  // Runs `sql`; gives the number of result rows.
  std::uint64_t query(const std::string& sql) {
    Result result{};
    if (query_(connection_, sql.c_str(), &result) != 0) {
      const char* message = result_error_(&result);
      std::string text = message ? message : "unknown error";
      destroy_result_(&result);
      throw BenchError("plain DuckDB query failed: " + text);
    }
    const std::uint64_t rows = row_count_(&result);
    destroy_result_(&result);
    return rows;
  }

  // The first value of the first row of `sql`, as an integer.
  std::int64_t query_int(const std::string& sql) {
    Result result{};
    if (query_(connection_, sql.c_str(), &result) != 0) {
      const char* message = result_error_(&result);
      std::string text = message ? message : "unknown error";
      destroy_result_(&result);
      throw BenchError("plain DuckDB query failed: " + text);
    }
    const std::int64_t value = value_int64_(&result, 0, 0);
    destroy_result_(&result);
    return value;
  }

 private:
  // duckdb_result: 48 bytes, only ever passed by address here.
  struct Result {
    std::uint64_t words[6];
  };
  using Handle = void*;

  template <class F>
  void resolve(F& function, const char* name) {
    void* address = dlsym(library_, name);
    if (address == nullptr) {
      dlclose(library_);
      throw BenchError(std::string("libduckdb.so lacks ") + name);
    }
    function = reinterpret_cast<F>(address);
  }

  void* library_ = nullptr;
  Handle database_ = nullptr;
  Handle connection_ = nullptr;
  int (*open_)(const char*, Handle*) = nullptr;
  int (*connect_)(Handle, Handle*) = nullptr;
  int (*query_)(Handle, const char*, Result*) = nullptr;
  const char* (*result_error_)(Result*) = nullptr;
  std::uint64_t (*row_count_)(Result*) = nullptr;
  std::int64_t (*value_int64_)(Result*, std::uint64_t, std::uint64_t) = nullptr;
  void (*destroy_result_)(Result*) = nullptr;
  void (*disconnect_)(Handle*) = nullptr;
  void (*close_)(Handle*) = nullptr;
};

}  // namespace quorvel::bench
