# roverd's CPU: the share of one core that roverd takes while the simulated
# controller (robotsim, a process of its own so that its work is not
# counted) sends reports, idle, at 100 reports a second, and at 100 a
# second with 1 and 20 clients on the event stream (SSE) and, beside them,
# with 1 and 20 Foxglove WebSocket clients subscribed to every channel
# (bench/foxglove/clients.js, the published client, from the npm packages
# of tests/node/foxglove), and once robotsim has ended and its terminal with
# it (the line gone for good). Read from the kernel's accounting of roverd's
# process (/proc/PID/stat, user + system time).
set -euo pipefail
build=$1
smoke=${2:-0}
if ! cmake --build "$build" --target help 2>/dev/null | grep '^roverd:' >/dev/null; then
  printf 'row\troverd CPU\tnot measured: roverd is not built\t\t\n'
  exit 0
fi
cmake --build "$build" --target roverd robotsim -j"${BENCH_JOBS:-4}" >&2
roverd=$build/daemon/roverd
robotsim=$build/sim/robotsim
seconds=10
[ "$smoke" = 1 ] && seconds=1
tick=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() {  # user + system ticks of process $1
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# The loopback port roverd names after "WHAT://127.0.0.1:" in its log
# (WHAT: "listening on http", "Foxglove on ws"), waiting up to 5 s for it.
port_in_log() {
  local port
  for _ in $(seq 100); do
    port=$(sed -n "s|.*$1://127\\.0\\.0\\.1:\\([0-9]*\\)/.*|\\1|p" "$work/roverd.err")
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.05
  done
  return 1
}

# One run: robotsim with reports every $1 ms (0: none), roverd on its line,
# $2 clients of kind $3 (sse, the default, or foxglove; gone: no clients,
# and robotsim ended before the measure, so roverd's line is gone for good);
# prints roverd's share of a core in percent.
measure() {
  local every=$1 clients=$2 kind=${3:-sse}
  "$robotsim" --reports "$every" >"$work/sim.out" 2>"$work/sim.err" &
  local sim=$!
  pids+=("$sim")
  local line=""
  for _ in $(seq 100); do
    line=$(head -n1 "$work/sim.out" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.05
  done
  [ -n "$line" ] || { echo "robotsim printed no line" >&2; return 1; }
  local extra=()
  [ "$kind" = foxglove ] && extra=(--foxglove 127.0.0.1:0 --foxglove-clients 64)
  "$roverd" --line "$line" --http 127.0.0.1:0 --max-clients 64 --deadman-ms 0 "${extra[@]}" \
    2>"$work/roverd.err" &
  local rd=$!
  pids+=("$rd")
  local port
  port=$(port_in_log 'listening on http') || { echo "roverd did not start:" >&2; cat "$work/roverd.err" >&2; return 1; }
  local streams=()
  if [ "$kind" = foxglove ]; then
    local ws
    ws=$(port_in_log 'Foxglove on ws') ||
      { echo "roverd did not start its Foxglove server:" >&2; cat "$work/roverd.err" >&2; return 1; }
    NODE_PATH=$foxglove_modules node "$root/bench/foxglove/clients.js" "$clients" "ws://127.0.0.1:$ws/" \
      >"$work/foxglove.out" 2>"$work/foxglove.err" &
    streams+=($!)
    pids+=($!)
    for _ in $(seq 200); do
      grep -q '^ready' "$work/foxglove.out" 2>/dev/null && break
      sleep 0.05
    done
    grep -q '^ready' "$work/foxglove.out" || { echo "Foxglove clients did not subscribe:" >&2; cat "$work/foxglove.err" >&2; return 1; }
  elif [ "$kind" = gone ]; then
    kill -TERM "$sim"  # the terminal closes, and its /dev/pts name with it
    wait "$sim" 2>/dev/null || true
  else
    for i in $(seq "$clients"); do
      curl -sN "http://127.0.0.1:$port/api/stream" >"$work/stream$i.out" 2>/dev/null &
      streams+=($!)
      pids+=($!)
    done
  fi
  sleep 1  # settle: connections made, first reports through
  local t0 c0 t1 c1
  t0=$(date +%s.%N)
  c0=$(cpu_ticks "$rd")
  sleep "$seconds"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "$rd")
  local got=0
  if [ "$clients" -gt 0 ] && [ "$kind" = sse ]; then
    got=$(grep -c '^event: message' "$work/stream1.out" || true)
  fi
  for p in "${streams[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "$clients" -gt 0 ] && [ "$kind" = foxglove ]; then
    wait "${streams[0]}" 2>/dev/null || true
    got=$(awk '/^messages/ { print $2 }' "$work/foxglove.out")  # the fewest any client got
    got=${got:-0}
  fi
  kill -TERM "$rd"
  wait "$rd" || { echo "roverd ended badly:" >&2; cat "$work/roverd.err" >&2; return 1; }
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  if [ "$clients" -gt 0 ] && [ "$every" -gt 0 ] && [ "$got" -eq 0 ]; then
    echo "a stream client received no message" >&2
    return 1
  fi
  awk -v c="$((c1 - c0))" -v hz="$tick" -v a="$t0" -v b="$t1" \
    'BEGIN { printf "%.2f", 100 * c / hz / (b - a) }'
}

root=$(cd "$(dirname "$0")/../.." && pwd)
foxglove_modules=$root/tests/node/foxglove/node_modules
idle=$(measure 0 0)
busy=$(measure 40 0)
stream1=$(measure 40 1)
streams=$(measure 40 20)
gone=$(measure 40 0 gone)
judge() {  # percent, goal percent
  awk -v v="$1" -v g="$2" 'BEGIN { print (v < g ? "met" : "missed") }'
}
printf 'row\troverd CPU, idle (%% of a core)\t%s\t\t\n' "$idle"
printf 'row\troverd CPU, 100 reports/s (%% of a core)\t%s\t< 2\t%s\n' "$busy" "$(judge "$busy" 2)"
printf 'row\troverd CPU, 100 reports/s, 1 stream client (%% of a core)\t%s\t\t\n' "$stream1"
printf 'row\troverd CPU, 100 reports/s, 20 stream clients (%% of a core)\t%s\t\t\n' "$streams"
printf 'row\troverd CPU, controller line gone for good (%% of a core)\t%s\t< 2\t%s\n' "$gone" "$(judge "$gone" 2)"
if command -v node >/dev/null && [ -d "$foxglove_modules/@foxglove/ws-protocol" ] &&
  grep -q 'Foxglove' <("$roverd" --help 2>&1); then
  fox1=$(measure 40 1 foxglove)
  fox20=$(measure 40 20 foxglove)
  printf 'row\troverd CPU, 100 reports/s, 1 Foxglove client (%% of a core)\t%s\t\t\n' "$fox1"
  printf 'row\troverd CPU, 100 reports/s, 20 Foxglove clients (%% of a core)\t%s\t\t\n' "$fox20"
  awk -v f="$fox20" -v s="$streams" 'BEGIN { printf "row\troverd CPU, 20 Foxglove clients / 20 stream clients\t%s\t\t\n", (s > 0 ? sprintf("%.2f x", f / s) : "n/a") }'
else
  printf 'row\troverd CPU, Foxglove clients\tnot measured: node, the npm packages of tests/node/foxglove or roverd --foxglove missing\t\t\n'
fi
