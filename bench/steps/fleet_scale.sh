# The fleet on one broker (bench/fleet/fleet_scale.cpp): N simulated robots,
# one roverd each, one mosquitto, one subscriber; latency from the simulated
# controller to the subscriber, reports lost, CPU per roverd and of the
# broker, for each N. Smoke: N = 10 for 2 s. FLEET_SIZES and FLEET_SECONDS
# change the full run (default 1 10 100 200, 15 s each).
set -euo pipefail
build=$1
smoke=${2:-0}
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
if ! grep -q '^roverd:' <<<"$targets" || ! grep -q '^fleet_scale:' <<<"$targets"; then
  printf 'row\tfleet on one broker\tnot measured: roverd or the MQTT bridge is not built\t\t\n'
  exit 0
fi
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if [ ! -x "$mosquitto" ]; then
  printf 'row\tfleet on one broker\tnot measured: mosquitto is not installed\t\t\n'
  exit 0
fi
cmake --build "$build" --target roverd fleet_scale -j"${BENCH_JOBS:-4}" >&2
sizes=${FLEET_SIZES:-1 10 100 200}
seconds=${FLEET_SECONDS:-15}
if [ "$smoke" = 1 ]; then
  sizes=10
  seconds=2
fi
for n in $sizes; do
  line=$(timeout 300 "$build/bench/fleet_scale" --roverd "$build/daemon/roverd" \
           --mosquitto "$mosquitto" --robots "$n" --seconds "$seconds")
  echo "$line" >&2
  get() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$line"; }
  printf 'row\tfleet, %s robots x 40 reports/s: controller to subscriber p50 / p99\t%s / %s ms\t\t\n' \
    "$n" "$(get p50_ms)" "$(get p99_ms)"
  printf 'row\tfleet, %s robots: reports lost\t%s of %s\t0\t%s\n' "$n" "$(get lost)" "$(get sent)" \
    "$([ "$(get lost)" = 0 ] && echo met || echo missed)"
  printf 'row\tfleet, %s robots: CPU per roverd (median / max), broker\t%s / %s %%, %s %% of a core\t\t\n' \
    "$n" "$(get roverd_cpu_median_pct)" "$(get roverd_cpu_max_pct)" "$(get broker_cpu_pct)"
done
