# The fuzz targets' speed in their optimised build (the fuzz preset: clang,
# libFuzzer, ASan and UBSan, -O2): executions a second of one worker over a
# fixed short run from each target's seeds, from libFuzzer's final stats.
# The framer target's goal: 10^8 executions in an hour on four workers
# (about 6,945 a second a worker). A smoke run only says it is skipped:
# building the preset takes minutes.
set -euo pipefail
smoke=${2:-0}
cd "$(dirname "$0")/../.."
if [ "$smoke" = 1 ]; then
  printf 'row\tFuzz targets: executions per second\tnot measured in a smoke run\t\t\n'
  exit 0
fi
if ! command -v clang++ >/dev/null; then
  printf 'row\tFuzz targets: executions per second\tnot measured: clang is not installed\t\t\n'
  exit 0
fi
seconds=${BENCH_FUZZ_SECONDS:-10}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${BENCH_JOBS:-4}" >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  prog=build/fuzz/fuzz/$name
  [ -x "$prog" ] || continue
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
  "$prog" -max_total_time="$seconds" -print_final_stats=1 "$work/$name" \
    >"$work/$name.log" 2>&1 || { tail -20 "$work/$name.log" >&2; exit 1; }
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$name.log")
  if [ "$name" = framer_read ]; then
    verdict=missed
    [ "${rate:-0}" -ge 6945 ] && verdict=met
    printf 'row\tFuzz target %s: executions per second, one worker (%s s)\t%s\t>= 6945\t%s\n' \
      "$name" "$seconds" "${rate:-n/a}" "$verdict"
  else
    printf 'row\tFuzz target %s: executions per second, one worker (%s s)\t%s\treported\t\n' \
      "$name" "$seconds" "${rate:-n/a}"
  fi
done
