#!/usr/bin/env bash
# Installs a build of roverlink into a temporary prefix, checks what landed
# there (the shared library exports exactly what the headers declare), builds
# two hosts outside the source tree against the installed copy (c_host in C
# through pkg-config, cpp_host in C++ through find_package), each once with
# the shared and once with the static library, and runs them: each on its own
# over a socket pair, then against the simulated controller installed in the
# same prefix.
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
[ -f "$(dirname "$pc")/roverlink-static.pc" ] || fail "no roverlink-static.pc installed"
[ -n "$config" ] || fail "no roverlinkConfig.cmake installed"
libdir=$(cd "$(dirname "$pc")/.." && pwd)
[ -f "$libdir/libroverlink.a" ] || fail "no static library installed"
[ -L "$libdir/libroverlink.so" ] || fail "no libroverlink.so link installed"
soname=$(readelf -d "$libdir/libroverlink.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ -n "$soname" ] || fail "libroverlink.so has no SONAME"
[ -e "$libdir/$soname" ] || fail "no $soname installed beside libroverlink.so"
for h in "$root"/lib/*.h; do
  [ -f "$prefix/include/roverlink/$(basename "$h")" ] || fail "header $(basename "$h") not installed"
done
[ -z "$(find "$prefix/include" -path '*/internal/*')" ] || fail "internal headers were installed"
[ -f "$prefix/include/roverlink/host/robot_host.h" ] || fail "the host library's header is not installed"
[ -f "$libdir/libroverlink_host.a" ] || fail "the host library is not installed"
grep -q "roverlink::host" "$(dirname "$config")/roverlinkTargets.cmake" \
  || fail "the CMake package has no roverlink::host"
for p in signaltool robotsim robothost pkttrace; do
  [ -x "$prefix/bin/$p" ] || fail "program $p not installed"
done
"$here/check_exports.sh" "$libdir/libroverlink.so" "$prefix/include/roverlink" \
  || fail "the installed shared library exports other names than its headers declare"
echo "-- installed: headers, $soname and libroverlink.a, CMake package, pkg-config files, programs"

# Both hosts are copied out of the tree so that nothing but the installed
# package can satisfy their includes and links.
cp -r "$here/c_host" "$here/cpp_host" "$work/"
export PKG_CONFIG_PATH="$(dirname "$pc")"
# The shared hosts find the library through LD_LIBRARY_PATH, as an
# installation outside the loader's path needs.
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
hosts=()
for variant in shared static; do
  if [ "$variant" = shared ]; then pcname=roverlink; target=roverlink::roverlink
  else pcname=roverlink-static; target=roverlink::roverlink_static; fi

  c_bin="$work/c_host/c_host_$variant"
  echo "-- c_host ($variant): cc $(pkg-config --cflags --libs $pcname)"
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$c_bin" "$work/c_host/main.c" \
    $(pkg-config --cflags --libs $pcname) || fail "c_host ($variant) did not build"

  echo "-- cpp_host ($variant): find_package(roverlink CONFIG), $target"
  cpp_build="$work/cpp_build_$variant"
  cmake -S "$work/cpp_host" -B "$cpp_build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DROVERLINK_TARGET="$target" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cpp_configure.log" \
    || { cat "$work/cpp_configure.log"; fail "cpp_host ($variant) did not configure"; }
  found=$(sed -n 's/^roverlink_DIR:PATH=//p' "$cpp_build/CMakeCache.txt")
  case "$found" in "$prefix"/*) ;; *) fail "find_package found roverlink at '$found', not in the prefix" ;; esac
  cmake --build "$cpp_build" >"$work/cpp_build.log" || { cat "$work/cpp_build.log"; fail "cpp_host ($variant) did not build"; }

  for bin in "$c_bin" "$cpp_build/cpp_host"; do
    needs=$(readelf -d "$bin" | grep -c "Shared library: \[$soname\]" || true)
    if [ "$variant" = shared ] && [ "$needs" -ne 1 ]; then fail "$bin does not load $soname"; fi
    if [ "$variant" = static ] && [ "$needs" -ne 0 ]; then fail "$bin loads $soname though linked static"; fi
    hosts+=("$bin")
  done
done

echo "-- running the hosts over a socket pair"
for bin in "${hosts[@]}"; do
  "$bin" || fail "$bin failed on its own"
done

echo "-- running the hosts against the installed robotsim"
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
for bin in "${hosts[@]}"; do
  "$bin" "$line" || fail "$bin failed against robotsim on $line"
done

# The Python package: installed with the rest under the prefix (a Python
# program imports it from there), and built and installed by pip into a
# virtual environment, offline, with the system's setuptools.
py=$(sed -n 's/^_Python3_EXECUTABLE:INTERNAL=//p' "$build/CMakeCache.txt")
if [ -n "$py" ] && [ -d "$build/python/roverlink" ]; then
  init=$(find "$prefix" -path '*/roverlink/__init__.py' | head -1)
  [ -n "$init" ] || fail "the Python package was not installed"
  site=$(dirname "$(dirname "$init")")
  echo "-- python consumer: $py with the package installed in ${site#"$prefix"/}"
  cp -r "$here/py_consumer" "$work/"
  (cd "$work" && PYTHONPATH="$site" PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1 \
    "$py" py_consumer/main.py "$site") || fail "the Python consumer failed on the installed package"

  if "$py" -c "import setuptools, wheel, venv, ensurepip" 2>/dev/null && "$py" -m pip --version >/dev/null 2>&1; then
    echo "-- python consumer: pip install ./python --no-build-isolation, in a virtual environment"
    "$py" -m venv --system-site-packages "$work/venv" || fail "no virtual environment"
    src=$work/src
    mkdir -p "$src"
    # a copy of the sources, so that nothing of the build tree is reused
    (cd "$root" && git ls-files -z -co --exclude-standard 2>/dev/null | xargs -0 -I{} cp --parents {} "$src/") \
      || cp -r "$root/." "$src/"
    rm -rf "$src/build"
    (cd "$src/python" && ROVERLINK_BUILD_JOBS=4 "$work/venv/bin/pip" install --no-build-isolation \
      --no-index -q . >"$work/pip.log" 2>&1) || { tail -40 "$work/pip.log"; fail "pip install failed"; }
    vsite=$("$work/venv/bin/python" -c "import sysconfig; print(sysconfig.get_paths()['platlib'])")
    (cd "$work" && PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1 \
      "$work/venv/bin/python" py_consumer/main.py "$vsite") || fail "the Python consumer failed on the pip install"
  else
    echo "-- python consumer: pip install skipped (needs python3-venv, python3-pip, python3-wheel)"
  fi
else
  echo "-- python consumer: skipped (the Python package is not built in $build)"
fi

echo "install test: passed"
