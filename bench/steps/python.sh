#!/usr/bin/env bash
# The Python package: events per second delivered to Python against a
# plain-Python decoder of the same stream, and the event latency.
#   bash bench/steps/python.sh BUILD_DIR SMOKE
set -euo pipefail
bin=$1
smoke=${2:-0}
here=$(cd "$(dirname "$0")/.." && pwd)
# the interpreter the package was built for
py=$(sed -n 's/^_Python3_EXECUTABLE:INTERNAL=//p' "$bin/CMakeCache.txt")
if [ -z "$py" ] || [ ! -d "$bin/python/roverlink" ]; then
  echo "python step: the package was not built in $bin (ROVERLINK_PYTHON_PACKAGE off?)" >&2
  exit 1
fi
args=()
[ "$smoke" = 1 ] && args+=(--smoke)
PYTHONPATH="$bin/python" PYTHONDONTWRITEBYTECODE=1 "$py" "$here/python/events_bench.py" "${args[@]}"
