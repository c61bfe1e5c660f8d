#!/bin/sh
# Instructions per packet of decode and dispatch, counted by callgrind: the
# mixed stream of bench/dispatch_bench.cpp read with pktRead alone, then read
# and handed to each device's handlePort. Only the batch functions are
# counted (--toggle-collect), so writing the stream and start-up are not.
# Usage: bench/callgrind_dispatch.sh [batches]   (builds build/release)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
batches=${1:-200}
cd "$root"
log=$(mktemp)
if ! { cmake --preset release && cmake --build --preset release -j6 --target dispatch_bench; } \
  >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
bin=build/release/bench/dispatch_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {  # mode function -> "instructions packets"
  valgrind --tool=callgrind --toggle-collect="$2" --callgrind-out-file="$out/$1.out" \
    "$bin" --callgrind="$1" "$batches" >"$out/$1.txt" 2>"$out/$1.err"
  ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out/$1.out")
  packets=$(sed -n 's/^packets=\([0-9]*\).*/\1/p' "$out/$1.txt")
  echo "$ir $packets"
}

set -- $(count read benchReadBatch)
read_ir=$1 packets=$2
set -- $(count dispatch benchDispatchBatch)
dispatch_ir=$1
awk -v r="$read_ir" -v d="$dispatch_ir" -v p="$packets" 'BEGIN {
  printf "packets                         %d\n", p
  printf "pktRead alone                   %.1f instructions/packet\n", r / p
  printf "pktRead + handlePort            %.1f instructions/packet\n", d / p
  printf "decode and dispatch on top      %.1f instructions/packet\n", (d - r) / p
}'
