# roverd's memory over a long run: its resident size (VmRSS) at the start,
# after 10 minutes and at the end of an hour, in two set-ups run side by
# side: the simulators in processes of their own (robotsim, camsim,
# beaconsim; only roverd's memory is roverd's), and in roverd (--sim, the
# simulators' memory counted in roverd's). Both at 100 controller reports a
# second, with a client that sends a request every second, reads
# /api/state and (with --sim) /api/sim every 5 s, and one event stream open
# throughout. What must hold: the end is no more than 2 MiB above the
# 10-minute mark (what roverd keeps is bounded, not growing with time).
#
# ROVERD_SOAK_SECONDS sets the length (default 3600; the middle mark is at
# 600 s, or at a sixth of a shorter run). A smoke run lasts 6 s.
set -euo pipefail
build=$1
smoke=${2:-0}
if ! cmake --build "$build" --target help 2>/dev/null | grep '^roverd:' >/dev/null; then
  printf 'row\troverd RSS\tnot measured: roverd is not built\t\t\n'
  exit 0
fi
cmake --build "$build" --target roverd robotsim camsim beaconsim -j"${BENCH_JOBS:-4}" >&2
roverd=$build/daemon/roverd
seconds=${ROVERD_SOAK_SECONDS:-3600}
[ "$smoke" = 1 ] && seconds=6
mark=600
[ "$seconds" -lt 3600 ] && mark=$((seconds / 6))
[ "$mark" -lt 1 ] && mark=1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The first line a program wrote to $1 (a simulator's line path), once
# there.
first_line() {
  for _ in $(seq 200); do
    local line
    line=$(head -n1 "$1" 2>/dev/null || true)
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    sleep 0.05
  done
  echo "$1: nothing written" >&2
  return 1
}

# The port roverd says in $1 that it listens on, once it does.
listening_port() {
  for _ in $(seq 200); do
    local port
    port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$1")
    if [ -n "$port" ]; then
      echo "$port"
      return 0
    fi
    sleep 0.05
  done
  echo "roverd did not start:" >&2
  cat "$1" >&2
  return 1
}

# The client of one roverd until $2 seconds have passed: a request a second,
# the state (and the simulators' state when $3 is 1) every 5 s.
drive() {
  local port=$1 until=$2 sim=$3 n=0
  local url=http://127.0.0.1:$port
  while [ "$(date +%s)" -lt "$until" ]; do
    curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
      -d '{"device": "system", "name": "statusReq"}' "$url/api/request?wait=500" || true
    if [ $((n % 5)) = 0 ]; then
      curl -sf -o /dev/null "$url/api/state" || true
      [ "$sim" = 1 ] && { curl -sf -o /dev/null "$url/api/sim" || true; }
    fi
    n=$((n + 1))
    sleep 1
  done
}

for sim in "robotsim --reports 10" camsim beaconsim; do
  name=${sim%% *}
  # shellcheck disable=SC2086 # the options split on purpose
  "$build/sim/$name" ${sim#"$name"} >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
done
line=$(first_line "$work/robotsim.out")
camera=$(first_line "$work/camsim.out")
beacon=$(first_line "$work/beaconsim.out")
"$roverd" --http 127.0.0.1:0 --deadman-ms 0 --line "$line" --camera "$camera" \
  --beacon "$beacon" 2>"$work/roverd-apart.err" &
apart=$!
pids+=("$apart")
"$roverd" --http 127.0.0.1:0 --deadman-ms 0 --sim --sim-rate 100 2>"$work/roverd-inproc.err" &
inproc=$!
pids+=("$inproc")
apart_port=$(listening_port "$work/roverd-apart.err")
inproc_port=$(listening_port "$work/roverd-inproc.err")
for port in "$apart_port" "$inproc_port"; do
  curl -sN "http://127.0.0.1:$port/api/stream" >/dev/null 2>&1 &
  pids+=($!)
done
sleep 1  # lines open, first reports through
begin=$(date +%s)
start_apart=$(rss_kib "$apart")
start_inproc=$(rss_kib "$inproc")
drive "$apart_port" $((begin + seconds)) 0 &
pids+=($!)
drive "$inproc_port" $((begin + seconds)) 1 &
pids+=($!)
sleep "$mark"
mark_apart=$(rss_kib "$apart")
mark_inproc=$(rss_kib "$inproc")
rest=$((begin + seconds - $(date +%s)))
[ "$rest" -gt 0 ] && sleep "$rest"
end_apart=$(rss_kib "$apart")
end_inproc=$(rss_kib "$inproc")
for p in "$apart" "$inproc"; do
  kill -TERM "$p"
  wait "$p" || { echo "roverd ended badly" >&2; cat "$work"/roverd-*.err >&2; exit 1; }
done

judge() {  # growth KiB
  awk -v g="$1" 'BEGIN { print (g <= 2048 ? "met" : "missed") }'
}
label="start / ${mark} s / end of ${seconds} s"
printf 'row\troverd RSS, simulators apart (KiB, %s)\t%s / %s / %s\t\t\n' \
  "$label" "$start_apart" "$mark_apart" "$end_apart"
printf 'row\troverd RSS, simulators in roverd (KiB, %s)\t%s / %s / %s\t\t\n' \
  "$label" "$start_inproc" "$mark_inproc" "$end_inproc"
g1=$((end_apart - mark_apart))
g2=$((end_inproc - mark_inproc))
printf 'row\troverd RSS growth after %s s, simulators apart (KiB)\t%s\t<= 2048\t%s\n' \
  "$mark" "$g1" "$(judge "$g1")"
printf 'row\troverd RSS growth after %s s, simulators in roverd (KiB)\t%s\t<= 2048\t%s\n' \
  "$mark" "$g2" "$(judge "$g2")"
