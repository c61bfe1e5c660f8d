#!/usr/bin/env bash
# Runs the demo and the end-to-end test programs under valgrind's memcheck
# with full leak checking, following the programs they start (signaltool,
# the demo's parts) and the children they fork. Any memory error or leak in
# any of those processes fails the run, even when the program's own exit
# status hides it (a forked check that fails can turn into a skipped test).
# The only blocks let through are those of roverlink.supp beside this script:
# the watcher threads that live as long as the process.
#
#   tests/memcheck/run.sh          builds the default preset, then checks
#   MEMCHECK_JOBS=N                programs checked at once (default 4)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
root=$(pwd)

command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed" >&2; exit 1; }
cmake --preset default >/dev/null
cmake --build --preset default -j6 >/dev/null
bin=$root/build/default

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# --fair-sched: callers spin on readyHB and readyPTZ by design; with
# valgrind's default lock a spinning thread starves the watcher it waits for.
vg=(valgrind --tool=memcheck --fair-sched=yes --leak-check=full --error-exitcode=1
    --errors-for-leak-kinds=definite,indirect,possible
    --show-leak-kinds=definite,indirect,possible
    --suppressions="$here/roverlink.supp" --gen-suppressions=all
    --trace-children=yes --num-callers=40 -s)

# Under valgrind the programs run many times slower; the few upper time
# bounds of behaviour tests are stretched by this factor.
export ROVERLINK_TEST_TIME_SCALE=${ROVERLINK_TEST_TIME_SCALE:-20}

# What runs: name, then the command line.
progs=()
cmds=()
add() {
  progs+=("$1")
  shift
  cmds+=("$*")
}
# The end-to-end suites (the host against the simulated controller, the
# camera and command-byte clients against their simulators, the programs),
# whichever exist in this tree.
for t in "$bin"/tests/*_test; do
  name=$(basename "$t")
  case "$name" in
    # Tests of the process ending are left out (death tests, "...EndsTheProcess"):
    # their child is ended by exit(1) inside the library on purpose, with the
    # test's simulator threads still running; and under valgrind a thread
    # refused its stack fails with another errno than the test expects.
    # The demo's own test only runs the demo, which is checked directly below.
    *e2e* | host* | robothost* | camhead* | beacon* | peripheral* | signaltool*)
      add "$name" "$t" "--gtest_filter=-*DeathTest*:*EndsTheProcess*" ;;
  esac
done
[ -x "$bin/examples/roverdemo" ] && add roverdemo "$bin/examples/roverdemo"

if [ ${#progs[@]} -eq 0 ]; then
  echo "memcheck: nothing to check (no demo, no end-to-end test built)" >&2
  exit 1
fi

jobs=${MEMCHECK_JOBS:-4}
for i in "${!progs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  name=${progs[$i]}
  # shellcheck disable=SC2086
  ( cd "$logs" && rc=0 && timeout --kill-after=10 600 "${vg[@]}" --log-file="$logs/$name.vg.%p" ${cmds[$i]} \
      >"$logs/$name.out" 2>&1 || rc=$?; echo $rc >"$logs/$name.rc" ) &
done
wait

status=0
for name in "${progs[@]}"; do
  dirty=$(grep -l "ERROR SUMMARY: [1-9]" "$logs/$name".vg.* || true)
  # A process killed outright (SIGKILL at a test's deadline) leaves no summary.
  for f in $(grep -L "ERROR SUMMARY:" "$logs/$name".vg.* || true); do
    echo "memcheck ${name}: note: $(grep -m1 "Command:" "$f" | sed 's/^==[0-9]*== //') ended without a summary"
  done
  if [ "$(cat "$logs/$name.rc")" = 0 ] && [ -z "$dirty" ]; then
    n=$(grep -l "ERROR SUMMARY" "$logs/$name".vg.* | wc -l)
    used=$(cat "$logs/$name".vg.* | sed -n 's/.*used_suppression: *[0-9]* \([^ ]*\) .*/\1/p' |
           sort | uniq -c | awk '{printf " %s x%s", $2, $1}')
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\},.*/, \1 skipped/p' "$logs/$name.out")
    echo "memcheck ${name}: clean ($n processes$skipped; suppressed:${used:- none})"
  else
    echo "memcheck ${name}: FAILED (exit $(cat "$logs/$name.rc"))"
    tail -30 "$logs/$name.out"
    for f in $dirty; do cat "$f"; done
    status=1
  fi
done
exit $status
