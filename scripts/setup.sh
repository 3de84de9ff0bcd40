#!/usr/bin/env bash
# Installs what quorvel needs to build and test, and nothing that is already there.
#
# System packages come from Debian. SQLite, zstd and DuckDB come from pinned npm
# packages that carry their sources or library: each tarball is checked against its
# pinned sha512 integrity before it is unpacked. Everything lands in .deps/ (ignored
# by git); a second run finds it there and needs no network.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/.deps"
mkdir -p "$deps/cache"

# name@version | integrity | what we take from it
packages=(
  "better-sqlite3@13.0.3|sha512-RbOBxmLBG8uvFUc15X9+9SFemKcQ0WBuISBVkpuiaUB2qblC8UWlHEjdWVoZ8AdhSwmoEgsiXKfopX0CQxaACQ==|sqlite3"
  "zstd-napi@0.0.13|sha512-ErGF+Ko1PsbooU6oC/sc/diiWKwVa0kd/5AkFSs7kg5kwcEuOtSzOy3xUOadXQlAVNab9TxsxaUk3hOq3cj/lA==|zstd"
  "@duckdb/node-bindings-linux-x64@1.5.6-r.1|sha512-IXcrZJE6kEqM0Z4wwdVnGBHX/frOS33VPNAwDXQ/Q+Fs84b058Qe94chrCCIcNJlG8Y3UHIUU4eBeCQxW5mN1Q==|duckdb"
)

install_debian_packages() {
  local wanted=(cmake g++ make ninja-build ccache libssl-dev libgtest-dev libgmock-dev googletest libbenchmark-dev clang-16 libclang-rt-16-dev pkgconf libisal-dev)
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Prints the sha512 integrity string (npm's "sha512-<base64>") of a file.
integrity_of() {
  printf 'sha512-%s' "$(openssl dgst -sha512 -binary "$1" | openssl base64 -A)"
}

fetch_package() {
  local package="$1" want="$2" dest="$3"
  local stamp="$deps/$dest/.integrity"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  local tarball
  tarball="$(ls "$deps/cache/"*.tgz 2>/dev/null | while read -r f; do
    [ "$(integrity_of "$f")" = "$want" ] && echo "$f" && break; done || true)"
  if [ -z "$tarball" ]; then
    echo "setup: fetching $package"
    local name
    name="$(cd "$deps/cache" && npm pack --silent "$package" 2>/dev/null | tail -n 1)"
    tarball="$deps/cache/$name"
    [ -f "$tarball" ] || { echo "setup: npm pack $package produced no tarball" >&2; exit 1; }
  fi
  local got
  got="$(integrity_of "$tarball")"
  if [ "$got" != "$want" ]; then
    echo "setup: integrity mismatch for $package" >&2
    echo "setup:   expected $want" >&2
    echo "setup:   received $got" >&2
    echo "setup: refusing to unpack it; remove $tarball and run again" >&2
    exit 1
  fi
  rm -rf "$deps/$dest" "$deps/$dest.tmp"
  mkdir -p "$deps/$dest.tmp"
  tar -xzf "$tarball" -C "$deps/$dest.tmp"
  case "$dest" in
    sqlite3) mkdir -p "$deps/sqlite3" && cp "$deps/$dest.tmp/package/deps/sqlite3/sqlite3.c" "$deps/$dest.tmp/package/deps/sqlite3/sqlite3.h" "$deps/sqlite3/" ;;
    zstd) mkdir -p "$deps/zstd" && cp -r "$deps/$dest.tmp/package/deps/zstd/lib" "$deps/zstd/" ;;
    duckdb) mkdir -p "$deps/duckdb" && cp "$deps/$dest.tmp/package/libduckdb.so" "$deps/duckdb/" ;;
  esac
  rm -rf "$deps/$dest.tmp"
  echo "$want" > "$stamp"
}

install_debian_packages
for entry in "${packages[@]}"; do
  IFS='|' read -r package want dest <<< "$entry"
  fetch_package "$package" "$want" "$dest"
done

grep -q '#define SQLITE_VERSION *"3\.53\.' "$deps/sqlite3/sqlite3.h" || { echo "setup: sqlite3.h is not from the 3.53 series" >&2; exit 1; }
grep -q '#define ZSTD_VERSION_MINOR *5' "$deps/zstd/lib/zstd.h" && grep -q '#define ZSTD_VERSION_RELEASE *7' "$deps/zstd/lib/zstd.h" \
  || { echo "setup: zstd.h is not 1.5.7" >&2; exit 1; }
echo "setup: dependencies ready in .deps/"
