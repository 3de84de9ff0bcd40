# Helpers shared by our own targets.

# g++ 12 reports -Wmaybe-uninitialized falsely through std::optional and
# std::variant of types holding a shared_ptr (GCC bug 105562 and relatives); the
# sanitizer builds catch real uses of uninitialised memory instead.
set(QV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-maybe-uninitialized)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Warnings are enforced by the g++ builds; the clang fuzz build only reports them.
  set(QV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
endif()

# qv_subsystem(<name> SOURCES ... DEPS ...): one static library per src/ folder,
# named qv_<name>, whose headers are included as "<folder>/<file>.h".
function(qv_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qv_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/include")
  target_compile_options(qv_${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS})
endfunction()

# How the tests of a binary become CTest entries. A process per test case costs a
# start-up each (about a second under AddressSanitizer, most of a sanitizer suite's
# time), so by default each binary runs as a few GoogleTest shards: entry
# <name>:<i>/<n> runs every n-th test case of the binary in one process
# (GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX). QV_TEST_SHARD_SIZE is about how many
# test definitions one shard gets; 0 registers one entry per test case instead
# (gtest_discover_tests), for selecting single tests with ctest -R.
set(QV_TEST_SHARD_SIZE "40" CACHE STRING
  "Test definitions per CTest shard of a test binary; 0 gives one CTest entry per test case")
set(QV_TEST_MAX_SHARDS "8" CACHE STRING "Upper bound of the shards of one test binary")
# Every test file includes GoogleTest and GoogleMock, whose headers are most of a
# small test file's compile time: each test binary precompiles them once.
option(QV_TEST_PCH "Precompile the GoogleTest, GoogleMock and standard headers of each test binary" ON)

# qv_test(<name> SOURCES ... DEPS ... [SHARDS <n>] [PROPERTIES <name> <value> ...]
#         [ENVIRONMENT <var>=<value> ...]): one GoogleTest binary per subsystem;
# PROPERTIES are further properties of each of its tests (one value each), and
# ENVIRONMENT further variables in each test's environment. SHARDS overrides the
# shard count derived from the number of test definitions in SOURCES.
function(qv_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS;PROPERTIES;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  # Test code is compiled without optimisation and keeps line tables only: the
  # library under test keeps its build type's optimisation, while the tests, most of
  # the compile time, build about a third faster; line tables are enough for every
  # backtrace and sanitizer report.
  target_compile_options(${name} PRIVATE -O0 $<$<NOT:$<CONFIG:Release,MinSizeRel>>:-g1>)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(QV_TEST_PCH)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector>
      <memory> <optional> <functional> <thread> <atomic> <map> <set> <cstdint> <cstring>)
  endif()
  set(environment "QV_TEST_TMPDIR=${CMAKE_BINARY_DIR}/test-tmp" ${ARG_ENVIRONMENT})

  if(NOT QV_TEST_SHARD_SIZE OR QV_TEST_SHARD_SIZE EQUAL 0)
    qv_discover_test_cases(${name} "${environment}" ${ARG_PROPERTIES})
    return()
  endif()

  set(shards "${ARG_SHARDS}")
  if(NOT shards)
    set(definitions 0)
    foreach(source IN LISTS ARG_SOURCES)
      file(STRINGS "${source}" lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
      list(LENGTH lines count)
      math(EXPR definitions "${definitions} + ${count}")
    endforeach()
    math(EXPR shards "(${definitions} + ${QV_TEST_SHARD_SIZE} - 1) / ${QV_TEST_SHARD_SIZE}")
    if(shards LESS 1)
      set(shards 1)
    elseif(shards GREATER QV_TEST_MAX_SHARDS)
      set(shards ${QV_TEST_MAX_SHARDS})
    endif()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(test_name "${name}:${index}/${shards}")
    add_test(NAME "${test_name}" COMMAND ${name})
    set_tests_properties("${test_name}" PROPERTIES LABELS "${name}"
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
      ${ARG_PROPERTIES})
  endforeach()
endfunction()

# One CTest entry per test case of <name>, found by running the binary after it is
# built, each with the environment list and the further properties.
function(qv_discover_test_cases name environment)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT
    "QV_TEST_TMPDIR=${CMAKE_BINARY_DIR}/test-tmp" ${ARGN})
  list(LENGTH environment variables)
  if(variables GREATER 1)
    # gtest_discover_tests hands each property on as one value, so a list of
    # variables cannot pass through it: a test include file, read after the
    # discovered tests, sets the whole list on each of them.
    set(environment_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
    file(WRITE "${environment_file}"
      "foreach(qv_test_name IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${qv_test_name}\" PROPERTIES ENVIRONMENT [==[${environment}]==])\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${environment_file}")
  endif()
endfunction()
