# The fleet (bench/fleet/fleet_scale.cpp): N simulated robots, one roverd
# each, one subscriber; latency from the simulated controller to the
# subscriber, reports lost, CPU per roverd, per broker and of the bench.
# First on one broker, then on two site brokers bridged to a centre
# (tests/fleet/topology.sh), the subscriber on the centre, at the field rate
# (10 rounds of four reports a second) and the stress rate (40).
# Smoke: N = 10 for 2 s on each. FLEET_SIZES, FLEET_SITE_SIZES,
# FLEET_SITE_RATES and FLEET_SECONDS change the full run (default 1 10 100
# 200 on one broker; 100 1000 on the sites at 10 and 40; 10 s each).
set -euo pipefail
build=$1
smoke=${2:-0}
root=$(cd "$(dirname "$0")/../.." && pwd)
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
if ! grep -q '^roverd:' <<<"$targets" || ! grep -q '^fleet_scale:' <<<"$targets"; then
  printf 'row\tfleet\tnot measured: roverd or the MQTT bridge is not built\t\t\n'
  exit 0
fi
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if [ ! -x "$mosquitto" ] || ! command -v mosquitto_passwd >/dev/null || ! command -v openssl >/dev/null; then
  printf 'row\tfleet\tnot measured: mosquitto, mosquitto_passwd or openssl is not installed\t\t\n'
  exit 0
fi
cmake --build "$build" --target roverd fleet_scale -j"${BENCH_JOBS:-4}" >&2
sizes=${FLEET_SIZES:-1 10 100 200}
site_sizes=${FLEET_SITE_SIZES:-100 1000}
site_rates=${FLEET_SITE_RATES:-10 40}
seconds=${FLEET_SECONDS:-10}
if [ "$smoke" = 1 ]; then
  sizes=10
  site_sizes=10
  site_rates=10
  seconds=2
fi

# One run: its figures as rows. $1: a label, then fleet_scale's options.
measure() {
  local label=$1
  shift
  local line
  line=$(timeout 600 "$build/bench/fleet_scale" --roverd "$build/daemon/roverd" \
           --mosquitto "$mosquitto" --seconds "$seconds" "$@")
  echo "$line" >&2
  get() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$line"; }
  local n rate
  n=$(get robots)
  rate=$(get rate)
  printf 'row\t%s, %s robots x %s rounds/s: controller to subscriber p50 / p99\t%s / %s ms\t%s\t%s\n' \
    "$label" "$n" "$rate" "$(get p50_ms)" "$(get p99_ms)" \
    "$([ "$label" = "fleet on sites" ] && [ "$n" = 1000 ] && [ "$rate" = 10 ] && echo '< 100 ms')" \
    "$([ "$label" = "fleet on sites" ] && [ "$n" = 1000 ] && [ "$rate" = 10 ] &&
       awk -v p="$(get p99_ms)" 'BEGIN { print (p < 100 ? "met" : "missed") }')"
  printf 'row\t%s, %s robots x %s: reports lost\t%s of %s\t0\t%s\n' "$label" "$n" "$rate" \
    "$(get lost)" "$(get sent)" "$([ "$(get lost)" = 0 ] && echo met || echo missed)"
  printf 'row\t%s, %s robots x %s: CPU per roverd (median / max); brokers; bench\t%s / %s %%; %s %%; %s %% of a core\t\t\n' \
    "$label" "$n" "$rate" "$(get roverd_cpu_median_pct)" "$(get roverd_cpu_max_pct)" \
    "$(tr ' ' '\n' <<<"$line" | sed -n 's/^broker_\(.*\)_cpu_pct=/\1 /p' | paste -sd, - | sed 's/,/, /g')" \
    "$(get bench_cpu_pct)"
}

for n in $sizes; do
  measure "fleet on one broker" --robots "$n"
done
for rate in $site_rates; do
  for n in $site_sizes; do
    measure "fleet on sites" --robots "$n" --rate "$rate" --topology "$root/tests/fleet/topology.sh"
  done
done
