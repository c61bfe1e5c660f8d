# Latency from a report of the simulated controller to the page's DOM
# showing it (bench/web_latency.py), with roverd of the release build.
set -euo pipefail
build=$1
smoke=${2:-0}
here=$(cd "$(dirname "$0")/.." && pwd)
if ! cmake --build "$build" --target help 2>/dev/null | grep '^roverd:' >/dev/null; then
  printf 'row\tpage latency\tnot measured: roverd is not built\t\t\n'
  exit 0
fi
cmake --build "$build" --target roverd -j"${BENCH_JOBS:-4}" >&2
roverd=$build/daemon/roverd
if [ $smoke = 1 ]; then
  exec timeout 120 /usr/bin/python3 "$here/web_latency.py" --roverd "$roverd" --seconds 2 --smoke
fi
exec timeout 300 /usr/bin/python3 "$here/web_latency.py" --roverd "$roverd" --seconds 20
