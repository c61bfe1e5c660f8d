# The message description's cost per packet against the device clients' own
# decoding (bench/describe_bench.cpp): medians of interleaved repetitions in
# one run, and their ratios to handlePort's.
set -euo pipefail
build=$1
smoke=${2:-0}
prog=$build/bench/describe_bench
[ -x "$prog" ] || cmake --build "$build" --target describe_bench -j"${BENCH_JOBS:-4}" >&2
reps=${BENCH_REPS:-9}
min_time=${BENCH_MIN_TIME:-0.5}
if [ "$smoke" = 1 ]; then reps=1; min_time=0.01; fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$prog" --benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
  --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >&2
[ "$smoke" = 1 ] && exit 0
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    for b in runs:
        if b["run_name"] == name and b.get("aggregate_name") == "median":
            return 1e9 / b["items_per_second"]
    return None
floor, dec, fmt = (median(n) for n in ("BM_HandlePort", "BM_Decode", "BM_DecodeAndFormat"))
if None in (floor, dec, fmt):
    print("row\tDescription: rlDecode per packet\tn/a\t\t")
    sys.exit(0)
print("row\tDescription: ns per packet, handlePort / rlDecode / rlDecode + rlFormatMessage\t"
      "%.0f / %.0f / %.0f ns\t\t" % (floor, dec, fmt))
print("row\tDescription: rlDecode time vs handlePort (median)\t%.2f x\t\t" % (dec / floor))
print("row\tDescription: rlDecode + rlFormatMessage time vs handlePort (median)\t%.2f x\t\t"
      % (fmt / floor))
PY
