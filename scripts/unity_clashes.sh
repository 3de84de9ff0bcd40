#!/usr/bin/env bash
# Lists the file-local names that keep sources of one folder out of a unity batch.
#
#   scripts/unity_clashes.sh src/sdk [file.cpp ...]
#
# Compiles the named sources (default: every .cpp of the folder) as one translation
# unit, syntax only, and prints each clash the compiler reports (redefinitions,
# conflicting declarations and the place each name was first defined). A folder whose
# sources print nothing can be batched whole: take its files out of
# cmake/UnityApart.cmake. Run from the repository root after `make setup`. A test
# binary built with definitions of its own needs them passed in, e.g.
#   CXX="g++ -DQV_MISSING_SYMBOL_STUB" scripts/unity_clashes.sh tests/analytics
set -euo pipefail
cd "$(dirname "$0")/.."
folder="${1:?usage: $0 <folder> [sources...]}"
shift
if [ "$#" -eq 0 ]; then
  set -- "$folder"/*.cpp
fi
unit="$(mktemp --suffix=.cpp)"
trap 'rm -f "$unit"' EXIT
for source in "$@"; do
  printf '#include "%s"\n' "$PWD/$source" >>"$unit"
done
# SQLite's pre-update hook is declared only with the option the library builds with.
${CXX:-g++} -fsyntax-only -std=c++23 -fmax-errors=0 -DSQLITE_ENABLE_PREUPDATE_HOOK \
  -Isrc -Iinclude -Itests -isystem .deps/zstd/lib -isystem .deps/sqlite3 \
  -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-maybe-uninitialized \
  "$unit" 2>&1 |
  grep -E "error:|note: '.*' previously|previously (defined|declared)|note: previous" |
  sed "s|$PWD/||g" || true
