#!/bin/sh
# Runs a Node check script of a tests/node folder with the packages npm ci
# installed there: run_check.sh NODE FOLDER SCRIPT ARGS...
# Without node_modules (./check runs npm ci) the test is skipped, status 77.
node=$1 dir=$2 script=$3
shift 3
if [ ! -d "$dir/node_modules" ]; then
  echo "$dir/node_modules is missing: run 'npm ci' in $dir (./check does)" >&2
  exit 77
fi
cd "$dir" && exec "$node" "$script" "$@"
