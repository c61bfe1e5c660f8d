#!/usr/bin/env bash
# Instructions per wire byte of the packet link's decode and encode loops
# against their floors, counted by callgrind (user-space instructions only,
# so the figure does not depend on the machine's load). Builds the release
# preset first. Usage: bench/callgrind_framer.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release -j"${BENCH_JOBS:-4}" --target framer_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
  build/release/bench/framer_bench --callgrind >"$out/bytes.txt" 2>"$out/valgrind.log"

# Each dump names its loop in its "desc: Trigger" line; its "summary:" (or
# "totals:") line holds the instructions collected since the previous dump.
declare -A ir
for f in "$out"/cg.out*; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  [ -n "$name" ] || continue
  n=$(awk '/^(summary|totals):/ {print $2; exit}' "$f")
  ir[$name]=$n
done
declare -A bytes
while read -r tag name n; do
  [ "$tag" = wire_bytes ] && bytes[$name]=$n
done <"$out/bytes.txt"

per() { awk -v i="${ir[$1]:-0}" -v b="${bytes[$1]:-1}" 'BEGIN { printf "%.2f", i / b }'; }
printf '%-16s %12s %10s %14s\n' loop instructions wire_bytes instr_per_byte
for name in decode_floor decode_pktRead encode_floor encode_pktWrite; do
  printf '%-16s %12s %10s %14s\n' "$name" "${ir[$name]:-?}" "${bytes[$name]:-?}" "$(per "$name")"
done
echo "decode goal: at most 6 instructions per wire byte"
