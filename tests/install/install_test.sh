#!/bin/sh
# Installs a build of quorvel into a temporary prefix, checks what the installation
# promises (the versioned library and its links, debug information moved into a
# separate file, only quorvel_* symbols exported), then builds examples/demo.c
# against the installed files twice, as a host would: with pkg-config and with a
# CMake project that calls find_package(quorvel). Both programs must run, find the
# installed library and leave no scratch directory behind.
#
# install_test.sh <build dir> <work dir> <source dir> <libdir> <version> <cmake>
#                 <cmake generator> <C compiler>
set -eu

build=$1 work=$2 source=$3 libdir=$4 version=$5 cmake=$6 generator=$7 cc=$8
major=${version%%.*}

fail() {
  echo "install_test: $*" >&2
  exit 1
}
# Runs a command with its output in $work/<name>.log, shown only when it fails.
logged() {
  name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 || {
    cat "$work/$name.log" >&2
    fail "$name failed: $*"
  }
}

rm -rf "$work"
mkdir -p "$work/scratch"
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
lib=$prefix/$libdir

logged install "$cmake" --install "$build" --prefix "$prefix"

# ---- The installed files
real=libquorvel.so.$version
for header in runtime_abi.h runtime_abi_layout.inc; do
  [ -f "$prefix/include/quorvel/$header" ] || fail "include/quorvel/$header is not installed"
done
{ [ -f "$lib/$real" ] && [ ! -L "$lib/$real" ]; } || fail "$libdir/$real is not installed"
[ "$(readlink "$lib/libquorvel.so.$major")" = "$real" ] || fail "libquorvel.so.$major does not link to $real"
[ "$(readlink "$lib/libquorvel.so")" = "libquorvel.so.$major" ] || fail "libquorvel.so does not link to libquorvel.so.$major"
readelf -d "$lib/$real" | grep -q "Library soname: \[libquorvel.so.$major\]" ||
  fail "$real does not carry SONAME libquorvel.so.$major"

sections() { readelf -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'; }
debug_file=$lib/.debug/$real.debug
[ -f "$debug_file" ] || fail "$libdir/.debug/$real.debug is not installed"
sections "$lib/$real" | grep -q '^\.debug_' && fail "$real still holds debug information"
sections "$lib/$real" | grep -qx '\.gnu_debuglink' || fail "$real has no debug link"
sections "$debug_file" | grep -qx '\.debug_info' || fail "$real.debug holds no debug information"

# Every defined dynamic symbol is a quorvel_* function or object.
nm -D --defined-only "$lib/$real" >"$work/exports.txt"
[ -s "$work/exports.txt" ] || fail "$real exports nothing"
if awk '{ print $NF }' "$work/exports.txt" | grep -v '^quorvel_'; then
  fail "$real exports the symbols above besides quorvel_*"
fi

# ---- A host program against the installation. Both programs make their scratch
# directory under TMPDIR, which must be empty again when they end.
run_demo() {
  name=$1
  shift
  logged "$name" env TMPDIR="$work/scratch" "$@"
  grep -q '^Done\.$' "$work/$name.log" || fail "$name did not finish: $(cat "$work/$name.log")"
  [ -z "$(ls -A "$work/scratch")" ] || fail "$name left its scratch directory behind"
}

# pkg-config; the program finds the library through LD_LIBRARY_PATH.
flags=$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags --libs quorvel) ||
  fail "pkg-config does not find quorvel.pc"
[ "$(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --modversion quorvel)" = "$version" ] ||
  fail "quorvel.pc does not give version $version"
# shellcheck disable=SC2086  # the flags are separate words
logged compile-pkg-config "$cc" -Wall -Wextra -Werror -o "$work/demo-pkg-config" \
  "$source/examples/demo.c" $flags
run_demo demo-pkg-config env LD_LIBRARY_PATH="$lib" "$work/demo-pkg-config"

# find_package(quorvel); the program finds the library through its run path.
logged configure-cmake "$cmake" -S "$source/tests/install/consumer" -B "$work/consumer" \
  -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DQV_DEMO_SOURCE="$source/examples/demo.c"
logged build-cmake "$cmake" --build "$work/consumer"
run_demo demo-cmake env -u LD_LIBRARY_PATH "$work/consumer/demo"

echo "install_test: installed into a temporary prefix; the demo built and ran by pkg-config and by CMake"
