# Failover on the two-site topology (tests/fleet/topology.sh), repeated: a
# roverd with both site brokers (--mqtt A,B --mqtt-failback 1) and a watcher
# on the centre. Each round kills the broker the robot is on and measures,
# on the centre, the time from the kill to the robot's online status from
# the other site (its "broker" names it), then restarts the killed broker.
# Also: the centre killed and restarted, to the robot's line state current
# there again. Medians and the worst of FLEET_FAILOVER_ROUNDS rounds
# (default 10; smoke: 2).
set -euo pipefail
build=$1
smoke=${2:-0}
root=$(cd "$(dirname "$0")/../.." && pwd)
topology=$root/tests/fleet/topology.sh
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
if ! grep -q '^roverd:' <<<"$targets" || ! grep -q '^reserve_ports:' <<<"$targets" || ! command -v mosquitto >/dev/null ||
   ! command -v mosquitto_sub >/dev/null || ! command -v mosquitto_passwd >/dev/null ||
   ! command -v openssl >/dev/null; then
  printf 'row\tfleet failover\tnot measured: roverd with MQTT, mosquitto, mosquitto-clients or openssl missing\t\t\n'
  exit 0
fi
cmake --build "$build" --target roverd reserve_ports -j"${BENCH_JOBS:-4}" >&2
rounds=${FLEET_FAILOVER_ROUNDS:-10}
[ "$smoke" = 1 ] && rounds=2

dir=$(mktemp -d /tmp/fleet-failover-XXXXXX)
# Four ports no other program is handed before the brokers bind them.
ports=$("$build/tests/mqtt/reserve_ports" 4)
read -r -d '' CENTRE_PORT CENTRE_TLS_PORT SITE_A_PORT SITE_B_PORT <<<"$ports" || true
export CENTRE_PORT CENTRE_TLS_PORT SITE_A_PORT SITE_B_PORT
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$topology" down "$dir/t" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
bash "$topology" up "$dir/t" 2>>"$dir/setup.log"

now() { date +%s.%N; }
"$build/daemon/roverd" --sim --http 127.0.0.1:0 --robot-id robotA \
  --mqtt "mqtt://127.0.0.1:$SITE_A_PORT,mqtt://127.0.0.1:$SITE_B_PORT" --mqtt-failback 1 \
  --mqtt-user robotA --mqtt-password-file "$dir/t/robotA.password" >"$dir/roverd.log" 2>&1 &
pids+=($!)
: >"$dir/seen"
# Every status and line state the centre gets, with when it got it (the
# JSON has its keys in order: "broker" before "state").
# The watcher's login from a file mosquitto_sub reads, not the command line.
mkdir -p "$dir/config"
(umask 077 && printf -- '-u watcher\n-P %s\n' "$(cat "$dir/t/watcher.password")" >"$dir/config/mosquitto_sub")
export XDG_CONFIG_HOME=$dir/config
mosquitto_sub -p "$CENTRE_PORT" -t roverlink/robotA/status -t roverlink/robotA/line/controller -F '%U %t %p' >"$dir/seen" 2>/dev/null &
pids+=($!)

# Waits (at most 20 s) for a line of the centre's record after offset $1
# matching $2; prints the time it came.
wait_seen() {
  local from=$1 pattern=$2 i
  for ((i = 0; i < 2000; i++)); do
    local hit
    hit=$(tail -c +"$((from + 1))" "$dir/seen" | grep -m1 -E "$pattern" || true)
    if [ -n "$hit" ]; then
      echo "${hit%% *}"
      return 0
    fi
    sleep 0.01
  done
  echo "fleet_failover: '$pattern' never came (see $dir)" >&2
  return 1
}
size() { stat -c %s "$dir/seen"; }

wait_seen 0 "status .*\"broker\":\"127.0.0.1:$SITE_A_PORT\".*\"state\":\"online\"" >/dev/null
failovers=()
for ((r = 0; r < rounds; r++)); do
  from=$(size)
  t0=$(now)
  bash "$topology" kill "$dir/t" site-a
  t1=$(wait_seen "$from" "status .*\"broker\":\"127.0.0.1:$SITE_B_PORT\".*\"state\":\"online\"")
  failovers+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", (b - a) * 1000 }')")
  from=$(size)
  bash "$topology" start "$dir/t" site-a
  wait_seen "$from" "status .*\"broker\":\"127.0.0.1:$SITE_A_PORT\".*\"state\":\"online\"" >/dev/null
done

# The centre away and back: the line state the robot changed meanwhile.
port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$dir/roverd.log" | head -1)
kill "${pids[1]}"
bash "$topology" kill "$dir/t" centre
curl -s -X POST -H 'Content-Type: application/json' -d '{"controller": "drop"}' \
  "http://127.0.0.1:$port/api/sim" >/dev/null
sleep 1
t0=$(now)
bash "$topology" start "$dir/t" centre
mosquitto_sub -p "$CENTRE_PORT" -t roverlink/robotA/line/controller -F '%U %t %p' >"$dir/seen" 2>/dev/null &
pids+=($!)
t1=$(wait_seen 0 'line/controller .*"state":"lost"')
back=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", (b - a) * 1000 }')

stats=$(printf '%s\n' "${failovers[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%s / %s", v[int((NR + 1) / 2)], v[NR] }')
echo "failover ms: ${failovers[*]}; centre back: $back ms" >&2
printf 'row\tfleet failover: site broker killed to online on the other site, at the centre (median / worst of %s)\t%s ms\t\t\n' \
  "$rounds" "$stats"
printf 'row\tfleet: centre restarted to a line state changed meanwhile retained there again\t%s ms\t\t\n' "$back"
