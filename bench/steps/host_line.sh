# The recovering host around a pulled controller line (bench/host_line_bench.cpp):
# the read loop's share of a core while the line is up and quiet and while it
# is away, measured side by side in the same rounds, and the time from the
# line's path appearing again to the host being back. Medians of the rounds.
set -euo pipefail
build=$1
smoke=${2:-0}
prog=$build/bench/host_line_bench
[ -x "$prog" ] || cmake --build "$build" --target host_line_bench -j"${BENCH_JOBS:-4}" >&2
reps=${BENCH_HOST_LINE_REPS:-7}
[ "$smoke" = 1 ] && reps=1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$prog" --benchmark_repetitions="$reps" --benchmark_display_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >&2
[ "$smoke" = 1 ] && exit 0
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = next((b for b in runs if b.get("aggregate_name") == "median"), None)
if med is None:
    print("row\tHost: controller line away\tn/a\t\t")
    sys.exit(0)
up, away, back = med["up_cpu_pct"], med["away_cpu_pct"], med["back_ms"]
print("row\tHost: read loop CPU while the line is up and quiet (median)\t%.3f %% of a core\t\t" % up)
print("row\tHost: read loop CPU while the line is away (median)\t%.3f %% of a core\t< 1 %%\t%s"
      % (away, "met" if away < 1 else "missed"))
print("row\tHost: CPU away vs up and quiet (median)\t%.2f x\t\t" % (away / up if up > 0 else 0))
print("row\tHost: back after the line's path reappears (median)\t%.0f ms\t<= 2000 ms\t%s"
      % (back, "met" if back <= 2000 else "missed"))
PY
