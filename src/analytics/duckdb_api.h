// The DuckDB C API as quorvel uses it, declared here because DuckDB is never linked
// nor its header included: the library is loaded at run time by path and each
// function is resolved by name into a DuckDbApi table (duckdb_library.h).
//
// QV_DUCKDB_FUNCTIONS is the one list of the 84 functions, in resolution order,
// with their return and parameter types; the table, the resolution loop and the
// names all follow from it. Types keep DuckDB's own spellings so the declarations
// read like the C header they mirror (Linux x86-64, LP64, System V ABI):
//   - every handle is a pointer to a one-member struct;
//   - enums are 4-byte ints (fixed underlying type int32_t here);
//   - the structs passed or returned by value (duckdb_result, duckdb_string_t,
//     duckdb_date, duckdb_timestamp) and the vector element types (duckdb_hugeint,
//     duckdb_uhugeint) are trivially copyable standard-layout mirrors, pinned by
//     static_asserts below: a wrong size or offset would silently break a call.
// Callbacks are plain function pointers returning void; DuckDB calls them from its
// own C++ frames, so no exception may leave one.
//
// Pure declarations: no state, usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quorvel::analytics {

using idx_t = std::uint64_t;

// Opaque handles: `typedef struct _NAME { void* internal_ptr; } *NAME;`.
#define QV_DUCKDB_HANDLE(name)  \
  struct _##name {              \
    void* internal_ptr;         \
  };                            \
  using name = _##name*;
QV_DUCKDB_HANDLE(duckdb_database)
QV_DUCKDB_HANDLE(duckdb_connection)
QV_DUCKDB_HANDLE(duckdb_config)
QV_DUCKDB_HANDLE(duckdb_prepared_statement)
QV_DUCKDB_HANDLE(duckdb_data_chunk)
QV_DUCKDB_HANDLE(duckdb_vector)
QV_DUCKDB_HANDLE(duckdb_logical_type)
QV_DUCKDB_HANDLE(duckdb_value)
QV_DUCKDB_HANDLE(duckdb_table_function)
QV_DUCKDB_HANDLE(duckdb_bind_info)
QV_DUCKDB_HANDLE(duckdb_init_info)
QV_DUCKDB_HANDLE(duckdb_function_info)
QV_DUCKDB_HANDLE(duckdb_replacement_scan_info)
#undef QV_DUCKDB_HANDLE

enum duckdb_state : std::int32_t { DuckDBSuccess = 0, DuckDBError = 1 };

// Type ids. Ids never change and new ones get new numbers: an id not named here is
// a type outside what quorvel handles, never an error of the API.
enum duckdb_type : std::int32_t {
  DUCKDB_TYPE_INVALID = 0,
  DUCKDB_TYPE_BOOLEAN = 1,
  DUCKDB_TYPE_TINYINT = 2,
  DUCKDB_TYPE_SMALLINT = 3,
  DUCKDB_TYPE_INTEGER = 4,
  DUCKDB_TYPE_BIGINT = 5,
  DUCKDB_TYPE_UTINYINT = 6,
  DUCKDB_TYPE_USMALLINT = 7,
  DUCKDB_TYPE_UINTEGER = 8,
  DUCKDB_TYPE_UBIGINT = 9,
  DUCKDB_TYPE_FLOAT = 10,
  DUCKDB_TYPE_DOUBLE = 11,
  DUCKDB_TYPE_TIMESTAMP = 12,
  DUCKDB_TYPE_DATE = 13,
  DUCKDB_TYPE_TIME = 14,
  DUCKDB_TYPE_INTERVAL = 15,
  DUCKDB_TYPE_HUGEINT = 16,
  DUCKDB_TYPE_VARCHAR = 17,
  DUCKDB_TYPE_BLOB = 18,
  DUCKDB_TYPE_DECIMAL = 19,
  DUCKDB_TYPE_UHUGEINT = 32,
};

// Statement kinds of duckdb_prepared_statement_type (only after a successful
// prepare: on a failed one DuckDB aborts the process).
enum duckdb_statement_type : std::int32_t {
  DUCKDB_STATEMENT_TYPE_INVALID = 0,
  DUCKDB_STATEMENT_TYPE_SELECT = 1,
  DUCKDB_STATEMENT_TYPE_INSERT = 2,
  DUCKDB_STATEMENT_TYPE_UPDATE = 3,
  DUCKDB_STATEMENT_TYPE_EXPLAIN = 4,
  DUCKDB_STATEMENT_TYPE_DELETE = 5,
  DUCKDB_STATEMENT_TYPE_PREPARE = 6,
  DUCKDB_STATEMENT_TYPE_CREATE = 7,
  DUCKDB_STATEMENT_TYPE_EXECUTE = 8,
  DUCKDB_STATEMENT_TYPE_ALTER = 9,
  DUCKDB_STATEMENT_TYPE_TRANSACTION = 10,
  DUCKDB_STATEMENT_TYPE_COPY = 11,
  DUCKDB_STATEMENT_TYPE_ANALYZE = 12,
  DUCKDB_STATEMENT_TYPE_VARIABLE_SET = 13,
  DUCKDB_STATEMENT_TYPE_CREATE_FUNC = 14,
  DUCKDB_STATEMENT_TYPE_DROP = 15,
  DUCKDB_STATEMENT_TYPE_EXPORT = 16,
  DUCKDB_STATEMENT_TYPE_PRAGMA = 17,
  DUCKDB_STATEMENT_TYPE_VACUUM = 18,
  DUCKDB_STATEMENT_TYPE_CALL = 19,
  DUCKDB_STATEMENT_TYPE_SET = 20,
  DUCKDB_STATEMENT_TYPE_LOAD = 21,
  DUCKDB_STATEMENT_TYPE_RELATION = 22,
  DUCKDB_STATEMENT_TYPE_EXTENSION = 23,
  DUCKDB_STATEMENT_TYPE_LOGICAL_PLAN = 24,
  DUCKDB_STATEMENT_TYPE_ATTACH = 25,
  DUCKDB_STATEMENT_TYPE_DETACH = 26,
  DUCKDB_STATEMENT_TYPE_MULTI = 27,
};

// A string of a VARCHAR or BLOB vector: 16 bytes, the length first; up to 12 bytes
// are stored inline, longer strings by pointer after a 4-byte prefix.
inline constexpr std::uint32_t kDuckDbStringInlineBytes = 12;
struct duckdb_string_t {
  struct Pointer {
    std::uint32_t length;
    char prefix[4];
    char* ptr;
  };
  struct Inlined {
    std::uint32_t length;
    char inlined[kDuckDbStringInlineBytes];
  };
  union {
    Pointer pointer;
    Inlined inlined;
  } value;
};

// A query result. Only internal_data is live; the other fields are deprecated and
// never read. Zero it before a call that may fail without writing it.
struct duckdb_result {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
};

// Days since 1970-01-01; the element type of DATE vectors.
struct duckdb_date {
  std::int32_t days;
};
// Microseconds since 1970-01-01 00:00:00; the element type of TIMESTAMP vectors.
struct duckdb_timestamp {
  std::int64_t micros;
};
// upper * 2^64 + lower, two's complement; the element type of HUGEINT vectors.
struct duckdb_hugeint {
  std::uint64_t lower;
  std::int64_t upper;
};
// The element type of UHUGEINT vectors.
struct duckdb_uhugeint {
  std::uint64_t lower;
  std::uint64_t upper;
};

#define QV_DUCKDB_PIN_STRUCT(type, size, align)                                              \
  static_assert(sizeof(type) == (size), #type " has DuckDB's size");                         \
  static_assert(alignof(type) == (align), #type " has DuckDB's alignment");                  \
  static_assert(std::is_trivially_copyable_v<type> && std::is_standard_layout_v<type>,      \
                #type " passes by value as the C struct does");
QV_DUCKDB_PIN_STRUCT(duckdb_string_t, 16, 8)
QV_DUCKDB_PIN_STRUCT(duckdb_result, 48, 8)
QV_DUCKDB_PIN_STRUCT(duckdb_date, 4, 4)
QV_DUCKDB_PIN_STRUCT(duckdb_timestamp, 8, 8)
QV_DUCKDB_PIN_STRUCT(duckdb_hugeint, 16, 8)
QV_DUCKDB_PIN_STRUCT(duckdb_uhugeint, 16, 8)
#undef QV_DUCKDB_PIN_STRUCT
static_assert(offsetof(duckdb_string_t, value.pointer.length) == 0);
static_assert(offsetof(duckdb_string_t, value.pointer.prefix) == 4);
static_assert(offsetof(duckdb_string_t, value.pointer.ptr) == 8);
static_assert(offsetof(duckdb_string_t, value.inlined.length) == 0);
static_assert(offsetof(duckdb_string_t, value.inlined.inlined) == 4);
static_assert(offsetof(duckdb_result, deprecated_column_count) == 0);
static_assert(offsetof(duckdb_result, deprecated_row_count) == 8);
static_assert(offsetof(duckdb_result, deprecated_rows_changed) == 16);
static_assert(offsetof(duckdb_result, deprecated_columns) == 24);
static_assert(offsetof(duckdb_result, deprecated_error_message) == 32);
static_assert(offsetof(duckdb_result, internal_data) == 40);
static_assert(offsetof(duckdb_date, days) == 0);
static_assert(offsetof(duckdb_timestamp, micros) == 0);
static_assert(offsetof(duckdb_hugeint, lower) == 0 && offsetof(duckdb_hugeint, upper) == 8);
static_assert(offsetof(duckdb_uhugeint, lower) == 0 && offsetof(duckdb_uhugeint, upper) == 8);
static_assert(sizeof(duckdb_state) == 4 && sizeof(duckdb_type) == 4 && sizeof(duckdb_statement_type) == 4,
              "DuckDB's enums are int sized");
static_assert(sizeof(bool) == 1, "DuckDB's bool is one byte");

// Callbacks that DuckDB calls; all return void.
using duckdb_delete_callback_t = void (*)(void* data);
using duckdb_table_function_bind_t = void (*)(duckdb_bind_info info);
using duckdb_table_function_init_t = void (*)(duckdb_init_info info);
using duckdb_table_function_t = void (*)(duckdb_function_info info, duckdb_data_chunk output);
using duckdb_replacement_callback_t = void (*)(duckdb_replacement_scan_info info, const char* table_name,
                                               void* extra_data);

// X(name, return type, (parameters)) for each of the 84 functions, in resolution
// order. A library lacking any of them is refused.
#define QV_DUCKDB_FUNCTIONS(X)                                                                        \
  /* Library */                                                                                       \
  X(duckdb_library_version, const char*, (void))                                                      \
  /* Database, configuration and connection */                                                        \
  X(duckdb_create_config, duckdb_state, (duckdb_config * out_config))                                 \
  X(duckdb_set_config, duckdb_state, (duckdb_config config, const char* name, const char* option))    \
  X(duckdb_open_ext, duckdb_state,                                                                    \
    (const char* path, duckdb_database* out_database, duckdb_config config, char** out_error))        \
  X(duckdb_destroy_config, void, (duckdb_config * config))                                            \
  X(duckdb_close, void, (duckdb_database * database))                                                 \
  X(duckdb_connect, duckdb_state, (duckdb_database database, duckdb_connection * out_connection))     \
  X(duckdb_disconnect, void, (duckdb_connection * connection))                                        \
  X(duckdb_query, duckdb_state, (duckdb_connection connection, const char* query, duckdb_result* out)) \
  /* Prepared statements and bindings */                                                              \
  X(duckdb_prepare, duckdb_state,                                                                     \
    (duckdb_connection connection, const char* query, duckdb_prepared_statement* out_statement))      \
  X(duckdb_destroy_prepare, void, (duckdb_prepared_statement * statement))                            \
  X(duckdb_prepare_error, const char*, (duckdb_prepared_statement statement))                         \
  X(duckdb_nparams, idx_t, (duckdb_prepared_statement statement))                                     \
  X(duckdb_prepared_statement_type, duckdb_statement_type, (duckdb_prepared_statement statement))     \
  X(duckdb_bind_parameter_index, duckdb_state,                                                        \
    (duckdb_prepared_statement statement, idx_t * out_index, const char* name))                       \
  X(duckdb_bind_null, duckdb_state, (duckdb_prepared_statement statement, idx_t index))               \
  X(duckdb_bind_int64, duckdb_state, (duckdb_prepared_statement statement, idx_t index, std::int64_t v)) \
  X(duckdb_bind_double, duckdb_state, (duckdb_prepared_statement statement, idx_t index, double v))   \
  X(duckdb_bind_varchar_length, duckdb_state,                                                         \
    (duckdb_prepared_statement statement, idx_t index, const char* text, idx_t length))               \
  X(duckdb_bind_blob, duckdb_state,                                                                   \
    (duckdb_prepared_statement statement, idx_t index, const void* data, idx_t length))               \
  X(duckdb_execute_prepared, duckdb_state, (duckdb_prepared_statement statement, duckdb_result * out)) \
  /* Results and data chunks */                                                                       \
  X(duckdb_destroy_result, void, (duckdb_result * result))                                            \
  X(duckdb_result_error, const char*, (duckdb_result * result))                                       \
  X(duckdb_column_count, idx_t, (duckdb_result * result))                                             \
  X(duckdb_column_name, const char*, (duckdb_result * result, idx_t column))                          \
  X(duckdb_column_type, duckdb_type, (duckdb_result * result, idx_t column))                          \
  X(duckdb_fetch_chunk, duckdb_data_chunk, (duckdb_result result))                                    \
  X(duckdb_destroy_data_chunk, void, (duckdb_data_chunk * chunk))                                     \
  X(duckdb_data_chunk_get_size, idx_t, (duckdb_data_chunk chunk))                                     \
  X(duckdb_data_chunk_get_column_count, idx_t, (duckdb_data_chunk chunk))                             \
  X(duckdb_data_chunk_get_vector, duckdb_vector, (duckdb_data_chunk chunk, idx_t column))             \
  X(duckdb_data_chunk_set_size, void, (duckdb_data_chunk chunk, idx_t size))                          \
  /* Vectors, validity masks and strings */                                                           \
  X(duckdb_vector_get_data, void*, (duckdb_vector vector))                                            \
  X(duckdb_vector_get_validity, std::uint64_t*, (duckdb_vector vector))                               \
  X(duckdb_vector_ensure_validity_writable, void, (duckdb_vector vector))                             \
  X(duckdb_validity_row_is_valid, bool, (std::uint64_t * validity, idx_t row))                        \
  X(duckdb_validity_set_row_invalid, void, (std::uint64_t * validity, idx_t row))                     \
  X(duckdb_validity_set_row_valid, void, (std::uint64_t * validity, idx_t row))                       \
  X(duckdb_vector_assign_string_element_len, void,                                                    \
    (duckdb_vector vector, idx_t row, const char* text, idx_t length))                                \
  X(duckdb_vector_size, idx_t, (void))                                                                \
  X(duckdb_string_t_length, std::uint32_t, (duckdb_string_t string))                                  \
  X(duckdb_string_t_data, const char*, (duckdb_string_t * string))                                    \
  /* Logical types */                                                                                 \
  X(duckdb_create_logical_type, duckdb_logical_type, (duckdb_type type))                              \
  X(duckdb_destroy_logical_type, void, (duckdb_logical_type * type))                                  \
  /* Table functions and their bind, init and scan callbacks */                                       \
  X(duckdb_create_table_function, duckdb_table_function, (void))                                      \
  X(duckdb_destroy_table_function, void, (duckdb_table_function * function))                          \
  X(duckdb_table_function_set_name, void, (duckdb_table_function function, const char* name))         \
  X(duckdb_table_function_add_parameter, void, (duckdb_table_function function, duckdb_logical_type type)) \
  X(duckdb_table_function_set_extra_info, void,                                                       \
    (duckdb_table_function function, void* extra_info, duckdb_delete_callback_t destroy))             \
  X(duckdb_table_function_set_bind, void, (duckdb_table_function function, duckdb_table_function_bind_t bind)) \
  X(duckdb_table_function_set_init, void, (duckdb_table_function function, duckdb_table_function_init_t init)) \
  X(duckdb_table_function_set_function, void,                                                         \
    (duckdb_table_function function, duckdb_table_function_t scan))                                   \
  X(duckdb_table_function_supports_projection_pushdown, void, (duckdb_table_function function, bool pushdown)) \
  X(duckdb_register_table_function, duckdb_state,                                                     \
    (duckdb_connection connection, duckdb_table_function function))                                  \
  X(duckdb_bind_get_extra_info, void*, (duckdb_bind_info info))                                       \
  X(duckdb_bind_get_parameter_count, idx_t, (duckdb_bind_info info))                                  \
  X(duckdb_bind_get_parameter, duckdb_value, (duckdb_bind_info info, idx_t index))                    \
  X(duckdb_bind_add_result_column, void, (duckdb_bind_info info, const char* name, duckdb_logical_type type)) \
  X(duckdb_bind_set_bind_data, void, (duckdb_bind_info info, void* data, duckdb_delete_callback_t destroy)) \
  X(duckdb_bind_set_error, void, (duckdb_bind_info info, const char* error))                          \
  X(duckdb_init_get_bind_data, void*, (duckdb_init_info info))                                        \
  X(duckdb_init_set_init_data, void, (duckdb_init_info info, void* data, duckdb_delete_callback_t destroy)) \
  X(duckdb_init_get_column_count, idx_t, (duckdb_init_info info))                                     \
  X(duckdb_init_get_column_index, idx_t, (duckdb_init_info info, idx_t column))                       \
  X(duckdb_init_set_max_threads, void, (duckdb_init_info info, idx_t max_threads))                    \
  X(duckdb_init_set_error, void, (duckdb_init_info info, const char* error))                          \
  X(duckdb_function_get_init_data, void*, (duckdb_function_info info))                                \
  X(duckdb_function_set_error, void, (duckdb_function_info info, const char* error))                  \
  /* Values */                                                                                        \
  X(duckdb_destroy_value, void, (duckdb_value * value))                                               \
  X(duckdb_create_varchar_length, duckdb_value, (const char* text, idx_t length))                     \
  X(duckdb_create_double, duckdb_value, (double value))                                               \
  X(duckdb_create_date, duckdb_value, (duckdb_date date))                                             \
  X(duckdb_create_timestamp, duckdb_value, (duckdb_timestamp timestamp))                              \
  X(duckdb_get_int64, std::int64_t, (duckdb_value value))                                             \
  X(duckdb_get_date, duckdb_date, (duckdb_value value))                                               \
  X(duckdb_get_timestamp, duckdb_timestamp, (duckdb_value value))                                     \
  X(duckdb_get_value_type, duckdb_logical_type, (duckdb_value value))                                 \
  X(duckdb_get_type_id, duckdb_type, (duckdb_logical_type type))                                      \
  X(duckdb_get_varchar, char*, (duckdb_value value))                                                  \
  X(duckdb_free, void, (void* pointer))                                                               \
  /* Replacement scans */                                                                             \
  X(duckdb_add_replacement_scan, void,                                                                \
    (duckdb_database database, duckdb_replacement_callback_t replacement, void* extra_data,           \
     duckdb_delete_callback_t destroy))                                                               \
  X(duckdb_replacement_scan_set_function_name, void, (duckdb_replacement_scan_info info, const char* name)) \
  X(duckdb_replacement_scan_add_parameter, void, (duckdb_replacement_scan_info info, duckdb_value parameter)) \
  X(duckdb_replacement_scan_set_error, void, (duckdb_replacement_scan_info info, const char* error))

// The resolved API: one function pointer per entry of QV_DUCKDB_FUNCTIONS, named
// as the function. A DuckDbLibrary fills every entry before anyone sees it.
struct DuckDbApi {
#define QV_DUCKDB_API_ENTRY(name, result, parameters) result(*name) parameters = nullptr;
  QV_DUCKDB_FUNCTIONS(QV_DUCKDB_API_ENTRY)
#undef QV_DUCKDB_API_ENTRY
};

#define QV_DUCKDB_COUNT_ENTRY(name, result, parameters) +1
inline constexpr std::size_t kDuckDbFunctionCount = 0 QV_DUCKDB_FUNCTIONS(QV_DUCKDB_COUNT_ENTRY);
#undef QV_DUCKDB_COUNT_ENTRY
static_assert(kDuckDbFunctionCount == 84, "the DuckDB function table has 84 entries");
static_assert(sizeof(DuckDbApi) == kDuckDbFunctionCount * sizeof(void (*)()), "one pointer per function");

// The 84 names in resolution order.
inline constexpr const char* kDuckDbFunctionNames[kDuckDbFunctionCount] = {
#define QV_DUCKDB_NAME_ENTRY(name, result, parameters) #name,
    QV_DUCKDB_FUNCTIONS(QV_DUCKDB_NAME_ENTRY)
#undef QV_DUCKDB_NAME_ENTRY
};

}  // namespace quorvel::analytics
