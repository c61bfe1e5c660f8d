#!/bin/sh
# roverd built without its MQTT bridge: configures a scratch build tree with
# -DROVERLINK_MQTT=OFF (nothing is compiled) and reads its build system.
# roverd must still be built, with the bridge's stand-in (mqtt_absent.cpp);
# no target may compile the bridge's sources or the fleet view, and none
# may link libmosquitto.
#
# usage: without_mqtt.sh CMAKE SOURCE_DIR SCRATCH_DIR [GENERATOR]
# Exit status: 0 all holds, 1 something does not (said on standard error),
# 2 bad usage.
set -eu

[ $# -ge 3 ] || { echo "usage: without_mqtt.sh CMAKE SOURCE_DIR SCRATCH_DIR [GENERATOR]" >&2; exit 2; }
cmake=$1 src=$2 scratch=$3 generator=${4:-Ninja}

rm -rf "$scratch"
if ! "$cmake" -S "$src" -B "$scratch" -G "$generator" -DROVERLINK_MQTT=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$scratch.log" 2>&1; then
  echo "without_mqtt: configuring with -DROVERLINK_MQTT=OFF failed:" >&2
  cat "$scratch.log" >&2
  exit 1
fi

commands="$scratch/compile_commands.json"
failed=0
# Whether any target compiles source file $1 (under SOURCE_DIR).
compiled() { grep -qF "\"file\": \"$src/$1\"" "$commands"; }
# Whether roverd itself compiles daemon/$1.
in_roverd() { grep -qF "CMakeFiles/roverd.dir/$1.o " "$commands"; }

for f in roverd_main.cpp mqtt_absent.cpp; do
  in_roverd "$f" || { echo "without_mqtt: roverd does not compile daemon/$f" >&2; failed=1; }
done
for f in daemon/mqtt_link.cpp daemon/mqtt_bridge.cpp daemon/mqtt_extension.cpp \
  daemon/fleet_view.cpp daemon/fleet_main.cpp; do
  if compiled "$f"; then echo "without_mqtt: $f is compiled" >&2; failed=1; fi
done
# Link lines and flags: build.ninja (Ninja) or link.txt and flags.make
# (Makefiles).
linked=$(grep -rIil mosquitto "$scratch" --include=build.ninja --include=link.txt \
  --include=flags.make || true)
if [ -n "$linked" ]; then
  echo "without_mqtt: libmosquitto is named in $linked" >&2
  failed=1
fi
[ "$failed" = 0 ] && rm -rf "$scratch" "$scratch.log"
exit "$failed"
