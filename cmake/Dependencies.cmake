# Third-party code, compiled by us from the pinned sources that scripts/setup.sh
# unpacked into .deps/. Our warning flags do not apply here.

if(NOT EXISTS "${QV_DEPS_DIR}/sqlite3/sqlite3.c" OR NOT EXISTS "${QV_DEPS_DIR}/zstd/lib/zstd.h")
  message(FATAL_ERROR "dependencies are missing: run scripts/setup.sh (make test does it)")
endif()

# SQLite 3.53 amalgamation with exactly the library's compile-time options.
add_library(qv_sqlite3 STATIC EXCLUDE_FROM_ALL "${QV_DEPS_DIR}/sqlite3/sqlite3.c")
target_include_directories(qv_sqlite3 SYSTEM PUBLIC "${QV_DEPS_DIR}/sqlite3")
target_compile_definitions(qv_sqlite3 PUBLIC
  SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_ENABLE_API_ARMOR
  SQLITE_THREADSAFE=1
  SQLITE_DEFAULT_SYNCHRONOUS=2
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=2
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_TEMP_STORE=1
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_PROGRESS_CALLBACK
  SQLITE_OMIT_UTF16)
target_compile_options(qv_sqlite3 PRIVATE -w -O2)
find_package(Threads REQUIRED)
target_link_libraries(qv_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# zstd 1.5.7, static, with every symbol hidden so no other libzstd in the process
# can win symbol resolution against ours (or ours against it).
file(GLOB QV_ZSTD_SOURCES
  "${QV_DEPS_DIR}/zstd/lib/common/*.c"
  "${QV_DEPS_DIR}/zstd/lib/compress/*.c"
  "${QV_DEPS_DIR}/zstd/lib/decompress/*.c"
  "${QV_DEPS_DIR}/zstd/lib/decompress/*.S")
add_library(qv_zstd STATIC ${QV_ZSTD_SOURCES})
target_include_directories(qv_zstd SYSTEM PUBLIC "${QV_DEPS_DIR}/zstd/lib")
target_compile_definitions(qv_zstd PRIVATE
  ZSTDLIB_VISIBLE=
  ZSTDERRORLIB_VISIBLE=
  ZDICTLIB_VISIBLE=
  XXH_NAMESPACE=QV_ZSTD_)
target_compile_options(qv_zstd PRIVATE -w -O3 -fvisibility=hidden)

find_package(OpenSSL 3 REQUIRED)

# isa-l (Debian libisal-dev) for the container's CRC-32: its reflected CRC folds with
# carry-less multiplication where the CPU has it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_ISAL REQUIRED IMPORTED_TARGET libisal)
include(CheckIncludeFile)
set(CMAKE_REQUIRED_INCLUDES ${QV_ISAL_INCLUDE_DIRS})
check_include_file("isa-l/crc.h" QV_HAVE_ISAL_CRC_H)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT QV_HAVE_ISAL_CRC_H)
  message(FATAL_ERROR "isa-l/crc.h is missing: install libisal-dev (scripts/setup.sh does)")
endif()

# DuckDB is never linked: a later layer loads libduckdb.so at run time by path.
set(QV_DUCKDB_LIBRARY "${QV_DEPS_DIR}/duckdb/libduckdb.so")
