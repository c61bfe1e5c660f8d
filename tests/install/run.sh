#!/usr/bin/env bash
# Installs a build of roverlink into a temporary prefix, checks what landed
# there, builds two hosts outside the source tree against the installed copy
# (c_host in C through pkg-config, cpp_host in C++ through find_package) and
# runs them: each on its own over a socket pair, then against the simulated
# controller installed in the same prefix.
#   tests/install/run.sh [BUILD_DIR]     (default: build/default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$work/prefix
echo "-- installing into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

pc=$(find "$prefix" -name roverlink.pc -path '*/pkgconfig/*' | head -1)
config=$(find "$prefix" -name roverlinkConfig.cmake | head -1)
[ -n "$pc" ] || fail "no roverlink.pc installed"
[ -n "$config" ] || fail "no roverlinkConfig.cmake installed"
[ -n "$(find "$prefix" -name 'libroverlink.*')" ] || fail "no library installed"
for h in "$root"/lib/*.h; do
  [ -f "$prefix/include/roverlink/$(basename "$h")" ] || fail "header $(basename "$h") not installed"
done
[ -z "$(find "$prefix/include" -path '*/internal/*')" ] || fail "internal headers were installed"
for p in signaltool robotsim robothost pkttrace; do
  [ -x "$prefix/bin/$p" ] || fail "program $p not installed"
done
echo "-- installed: headers, library, CMake package, pkg-config file, programs"

# Both hosts are copied out of the tree so that nothing but the installed
# package can satisfy their includes and links.
cp -r "$here/c_host" "$here/cpp_host" "$work/"
export PKG_CONFIG_PATH="$(dirname "$pc")"
echo "-- c_host: cc $(pkg-config --cflags --libs roverlink)"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/c_host/c_host" "$work/c_host/main.c" \
  $(pkg-config --cflags --libs roverlink) || fail "c_host did not build"

echo "-- cpp_host: find_package(roverlink CONFIG)"
cmake -S "$work/cpp_host" -B "$work/cpp_build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cpp_configure.log" \
  || { cat "$work/cpp_configure.log"; fail "cpp_host did not configure"; }
found=$(sed -n 's/^roverlink_DIR:PATH=//p' "$work/cpp_build/CMakeCache.txt")
case "$found" in "$prefix"/*) ;; *) fail "find_package found roverlink at '$found', not in the prefix" ;; esac
cmake --build "$work/cpp_build" >"$work/cpp_build.log" || { cat "$work/cpp_build.log"; fail "cpp_host did not build"; }

echo "-- running both hosts over a socket pair"
"$work/c_host/c_host" || fail "c_host failed on its own"
"$work/cpp_build/cpp_host" || fail "cpp_host failed on its own"

echo "-- running both hosts against the installed robotsim"
"$prefix/bin/robotsim" >"$work/robotsim.line" 2>"$work/robotsim.err" &
sim_pid=$!
line=""
for _ in $(seq 100); do
  line=$(head -n1 "$work/robotsim.line")
  [ -n "$line" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$line" ] || { cat "$work/robotsim.err"; fail "robotsim printed no line path"; }
"$work/c_host/c_host" "$line" || fail "c_host failed against robotsim on $line"
"$work/cpp_build/cpp_host" "$line" || fail "cpp_host failed against robotsim on $line"

echo "install test: passed"
