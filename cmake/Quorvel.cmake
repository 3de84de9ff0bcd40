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

# qv_test(<name> SOURCES ... DEPS ... [PROPERTIES <name> <value> ...]
#         [ENVIRONMENT <var>=<value> ...]): one GoogleTest binary per subsystem;
# PROPERTIES are further properties of each of its tests (one value each), and
# ENVIRONMENT further variables in each test's environment.
function(qv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  # Test code is compiled without optimisation and keeps line tables only: the
  # library under test keeps its build type's optimisation, while the tests, most of
  # the compile time, build about a third faster; line tables are enough for every
  # backtrace and sanitizer report.
  target_compile_options(${name} PRIVATE -O0 $<$<NOT:$<CONFIG:Release,MinSizeRel>>:-g1>)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(environment "QV_TEST_TMPDIR=${CMAKE_BINARY_DIR}/test-tmp" ${ARG_ENVIRONMENT})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT
    "QV_TEST_TMPDIR=${CMAKE_BINARY_DIR}/test-tmp" ${ARG_PROPERTIES})
  if(ARG_ENVIRONMENT)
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
