# The host path (bench/host_path_bench.cpp): a reply's latency from the
# simulated controller's write to its callback in RobotHost::pump, against a
# bare poll and read on the same pseudo-terminal, and the host loop's CPU at
# full line rate against the floor loop under the same load. The program
# prints the rows; medians of its rounds.
set -euo pipefail
build=$1
smoke=${2:-0}
cmake --build "$build" --target host_path_bench -j"${BENCH_JOBS:-4}" >&2
if [ "$smoke" = 1 ]; then
  "$build/bench/host_path_bench" --smoke
else
  "$build/bench/host_path_bench" --rounds=5 --seconds=2 --exchanges=1000
fi
