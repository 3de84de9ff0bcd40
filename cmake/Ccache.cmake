# Compiler cache. The cache lives outside the source tree (ccache's default
# directory, or CCACHE_DIR), and paths below the source tree are hashed relative to
# it, so a fresh clone in another folder on the same machine reuses the objects of
# an earlier build instead of compiling everything again.
#
# Objects carry debug information, whose compilation directory would otherwise
# make every clone miss: CCACHE_NOHASHDIR leaves it out of the hash (the debug
# information then names the first clone's directory, which only matters to a
# debugger looking for sources).
if(NOT QV_CCACHE)
  return()
endif()
find_program(QV_CCACHE_PROGRAM ccache)
if(NOT QV_CCACHE_PROGRAM)
  message(STATUS "ccache not found: compiling without a cache")
  return()
endif()
set(QV_CCACHE_MAXSIZE "20G" CACHE STRING "Upper bound of the compiler cache's size")
# The test binaries' precompiled headers are cached too: ccache takes a compile that
# uses one only with these sloppiness settings (the header is rebuilt, with a new
# time stamp, in every build directory).
set(QV_CCACHE_LAUNCHER
  "${CMAKE_COMMAND}" -E env
  "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
  "CCACHE_NOHASHDIR=true"
  "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
  "CCACHE_MAXSIZE=${QV_CCACHE_MAXSIZE}"
  "${QV_CCACHE_PROGRAM}")
set(CMAKE_C_COMPILER_LAUNCHER ${QV_CCACHE_LAUNCHER})
set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE_LAUNCHER})
