#!/usr/bin/env bash
# Line recordings: the cost of writing one (CPU and bytes per packet, text
# against MCAP, bench/recording_bench.cpp), and reading an hour of recorded
# traffic (1.4 million packets, as roverd --record lays it out) into columns
# in Python against a plain-Python reader of the same file
# (bench/python/recording_bench.py).
#   bash bench/steps/recording.sh BUILD_DIR SMOKE
set -euo pipefail
bin=$1
smoke=${2:-0}
here=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$bin" --target recording_bench -j"${BENCH_JOBS:-4}" >&2
py=$(sed -n 's/^_Python3_EXECUTABLE:INTERNAL=//p' "$bin/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$smoke" = 1 ]; then
  "$bin/bench/recording_bench" --packets=20000 --reps=1
  packets=20000
else
  "$bin/bench/recording_bench" --packets=200000 --reps=9
  packets=1400000
fi
if [ -z "$py" ] || [ ! -d "$bin/python/roverlink" ]; then
  echo "recording step: the Python package was not built in $bin" >&2
  exit 1
fi
"$bin/bench/recording_bench" --hour="$work/hour.mcap" --packets="$packets"
args=()
[ "$smoke" = 1 ] && args+=(--smoke)
PYTHONPATH="$bin/python" PYTHONDONTWRITEBYTECODE=1 "$py" "$here/python/recording_bench.py" \
  "$work/hour.mcap" "$packets" "${args[@]}"
