// A stand-in DuckDB library for the loader's missing-symbol refusal, which the real
// library cannot produce: it exports every name of the DuckDB function table as a
// function that does nothing, except duckdb_string_t_length (the first name of the
// table that a DuckDB 1.0 library lacks). The loader only looks names up; nothing
// here is ever called.
#include "analytics/duckdb_api.h"

// Renamed before the list expands, so that one function is exported under
// another name and duckdb_string_t_length is missing.
#define duckdb_string_t_length qv_stub_lacks_duckdb_string_t_length

#define QV_STUB_FUNCTION(name, result, parameters) \
  extern "C" __attribute__((visibility("default"))) void name() {}
QV_DUCKDB_FUNCTIONS(QV_STUB_FUNCTION)
#undef QV_STUB_FUNCTION
