#!/usr/bin/env bash
# Checks that a shared library exports exactly the functions its public
# headers declare: every name `nm -D --defined-only` lists must be declared
# in one of the headers, and every declared function must be exported.
#   tests/install/check_exports.sh LIBRARY INCLUDE_DIR
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 LIBRARY INCLUDE_DIR" >&2
  exit 2
fi
lib=$1
[ -f "$lib" ] || { echo "check_exports: no library $lib" >&2; exit 2; }
inc=$(cd "$2" && pwd) || { echo "check_exports: no include directory $2" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The compiler lists every function prototype it saw, with the file that
# declared it; the headers' own declarations are the documented names.
: >"$work/decl"
for h in "$inc"/*.h; do
  cc -std=c11 -fsyntax-only -aux-info "$work/aux" -I"$inc" -x c "$h" \
    || { echo "check_exports: $h does not compile as C" >&2; exit 1; }
  grep -F "/* $inc/" "$work/aux" | grep -v ' static ' >>"$work/decl" || true
done
sed -E 's|^/\* [^*]* \*/ ||; s/ *\(.*$//; s/.*[ *]//' "$work/decl" | sort -u >"$work/declared"
[ -s "$work/declared" ] || { echo "check_exports: no declarations found in $inc" >&2; exit 1; }

nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u >"$work/exported"

extra=$(comm -13 "$work/declared" "$work/exported")
missing=$(comm -23 "$work/declared" "$work/exported")
status=0
if [ -n "$extra" ]; then
  echo "check_exports: $lib exports names no header declares:" >&2
  echo "$extra" | sed 's/^/  /' >&2
  status=1
fi
if [ -n "$missing" ]; then
  echo "check_exports: $lib does not export functions the headers declare:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
[ $status -eq 0 ] && echo "check_exports: $(wc -l <"$work/exported") names exported, all declared in $inc"
exit $status
