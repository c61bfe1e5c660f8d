#!/usr/bin/env bash
# A fleet of two sites and a centre, on loopback: three mosquitto brokers,
# each site broker bridged to the central one by mosquitto's own bridge.
#
#   site-a (robots) ──┐  TLS, the site's own login
#                     ├──> centre (watchers, commanders, the fleet view)
#   site-b (robots) ──┘
#
# Each bridge carries roverlink/# out (telemetry, states, answers), the
# commands roverlink/+/cmd and the commanders' presence roverlink/clients/+
# in; a second, small connection copies every robot's status to
# sites/<site>/<robot>/status at the centre, which tells the fleet view
# where each robot is, and the bridge's state ("1" up, "0" down, retained;
# the centre publishes "0" as the bridge's last will) goes to
# sites/<site>/bridge.
#
# It makes everything it needs in DIR: a CA and a certificate for the
# centre (openssl), a password file and an ACL per broker with a random
# password for every login (DIR/<login>.password holds it), the three
# configurations (DIR/<broker>.conf; the bridge passwords are inside, so
# they are readable by the owner only).
#
# usage: topology.sh up DIR           make what is missing and start all three
#        topology.sh start DIR BROKER start one (centre, site-a, site-b)
#        topology.sh kill DIR BROKER  SIGKILL one, as a crash would
#        topology.sh stop DIR BROKER  SIGTERM one and wait for it
#        topology.sh down DIR         stop all three
#        topology.sh bridge-password DIR SITE FILE
#                                    the password site SITE's bridge gives the
#                                    centre, from FILE (restart the site after)
#
# Ports (environment, when DIR is made): CENTRE_PORT (plain, for people and
# programs at the centre), CENTRE_TLS_PORT (the bridges), SITE_A_PORT,
# SITE_B_PORT (the robots, plain); default 18830 to 18833. DIR/ports.env
# keeps them. Robots: ROBOTS (login names, default "robotA robotB") or
# ROBOT_COUNT=N for r0 .. r<N-1>; a robot's login is its robot id.
# Centre logins: watcher (reads), commander (reads, sends commands), fleet
# (reads, and may answer for robots it knows are cut off), site-a, site-b
# (the bridges). Site logins: the robots, watcher, commander.
#
# The brokers run as daemons, apart from whoever started them. A caller
# that holds a lock on DIR/owner.lock (flock(1) or flock(2), on a descriptor
# its children do not inherit) when it runs up or start makes them end with
# it: a guard (DIR/guard.pid, its output in DIR/guard.log) waits for the
# lock and then brings them down, however the caller ended (killed, Ctrl-C,
# a test's timeout). Without such a lock they run until down.
#
# Exit status: 0 done, 1 a broker did not start or a tool failed, 2 bad usage.
set -euo pipefail

usage() {
  sed -n '/^# usage:/,/^#  *the password site/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
brokers="centre site-a site-b"
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
passwd_tool=$(command -v mosquitto_passwd || echo /usr/bin/mosquitto_passwd)

say() { echo "topology: $*" >&2; }

known_broker() {
  case " $brokers " in *" $1 "*) return 0 ;; esac
  say "no broker '$1' (one of: $brokers)"
  exit 2
}

port_of() {
  # shellcheck disable=SC1091
  . "$dir/ports.env"
  case $1 in
    centre) echo "$CENTRE_PORT" ;;
    site-a) echo "$SITE_A_PORT" ;;
    site-b) echo "$SITE_B_PORT" ;;
  esac
}

# A random password for login, kept in DIR/<login>.password.
password_for() {
  local f="$dir/$1.password"
  [ -s "$f" ] || (umask 077 && openssl rand -hex 16 >"$f")
  head -n1 "$f"
}

# A password file for the given logins, made in one pass.
password_file() {
  local out=$1
  shift
  local plain="$out.plain"
  (umask 077 && : >"$plain")
  for login in "$@"; do
    printf '%s:%s\n' "$login" "$(password_for "$login")" >>"$plain"
  done
  "$passwd_tool" -U "$plain" >/dev/null
  mv "$plain" "$out"
}

make_certificates() {
  local log="$dir/openssl.log"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 30 -subj "/CN=fleet test CA" >>"$log" 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/centre.key" -out "$dir/centre.csr" -subj "/CN=localhost" >>"$log" 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$dir/centre.ext"
  openssl x509 -req -in "$dir/centre.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -out "$dir/centre.crt" -days 30 -extfile "$dir/centre.ext" >>"$log" 2>&1
  chmod 600 "$dir"/*.key
}

robot_logins() {
  if [ -n "${ROBOT_COUNT:-}" ]; then
    local i
    for ((i = 0; i < ROBOT_COUNT; i++)); do echo "r$i"; done
  else
    for r in ${ROBOTS:-robotA robotB}; do echo "$r"; done
  fi
}

common_conf() {
  local name=$1
  cat <<EOF
# $name: made by tests/fleet/topology.sh
per_listener_settings false
allow_anonymous false
password_file $dir/$name.passwd
acl_file $dir/$name.acl
log_dest file $dir/$name.log
log_type error
log_type warning
log_type notice
connection_messages true
# Small messages go out at once, the bridges' too.
set_tcp_nodelay true
pid_file $dir/$name.pid
max_connections -1
EOF
  if [ "$(id -u)" = 0 ]; then echo "user root"; fi
}

make_centre() {
  password_file "$dir/centre.passwd" watcher commander fleet site-a site-b
  cat >"$dir/centre.acl" <<'EOF'
# People and programs at the centre.
user watcher
topic read roverlink/#
topic read sites/#
user commander
topic read roverlink/#
topic read sites/#
topic write roverlink/+/cmd
pattern write roverlink/clients/%c
# The fleet view; it may answer a command for a robot whose site is cut off.
user fleet
topic read roverlink/#
topic read sites/#
topic write roverlink/+/reply
topic write roverlink/+/reply/#
# The sites' bridges: their robots' topics out, commands and presence in,
# their own site's status copies and bridge state.
user site-a
topic write roverlink/#
topic read roverlink/+/cmd
topic read roverlink/clients/+
topic write sites/site-a/#
user site-b
topic write roverlink/#
topic read roverlink/+/cmd
topic read roverlink/clients/+
topic write sites/site-b/#
EOF
  mkdir -p "$dir/centre.db"
  {
    common_conf centre
    cat <<EOF
# Retained states survive a restart; what changed meanwhile comes from the
# sites' queues when their bridges reconnect.
persistence true
persistence_location $dir/centre.db/
autosave_interval 5
# What waits for a client that is slower than the fleet's telemetry (a
# fleet subscriber takes every robot's messages), and for a bridge's session
# while it is away: at most this many messages.
max_queued_messages 100000
listener $CENTRE_PORT 127.0.0.1
listener $CENTRE_TLS_PORT 127.0.0.1
cafile $dir/ca.crt
certfile $dir/centre.crt
keyfile $dir/centre.key
EOF
  } >"$dir/centre.conf"
  chmod 600 "$dir/centre.conf"
}

make_site() {
  local site=$1 port=$2
  mapfile -t robots < <(robot_logins)
  password_file "$dir/$site.passwd" "${robots[@]}" watcher commander
  cat >"$dir/$site.acl" <<'EOF'
# A robot writes and reads only its own topics (its login is its robot id)
# and reads the commanders' presence.
pattern readwrite roverlink/%u/#
pattern read roverlink/clients/#
user watcher
topic read roverlink/#
user commander
topic read roverlink/#
topic write roverlink/+/cmd
pattern write roverlink/clients/%c
EOF
  [ -s "$dir/$site.bridge.password" ] || cp "$dir/$site.password" "$dir/$site.bridge.password"
  local bridge_password
  bridge_password=$(head -n1 "$dir/$site.bridge.password")
  {
    common_conf "$site"
    cat <<EOF
persistence false
# What waits for the centre while its bridge is down: at most this many
# messages and this many bytes, the newest dropped first. roverd publishes
# its telemetry at QoS 0, so QoS 0 messages are queued too.
max_queued_messages 100000
max_queued_bytes 67108864
queue_qos0_messages true
listener $port 127.0.0.1

# The bridge to the centre: TLS (the centre's certificate and name checked),
# this site's own login.
connection $site
address 127.0.0.1:$CENTRE_TLS_PORT
bridge_cafile $dir/ca.crt
bridge_insecure false
remote_username $site
remote_password $bridge_password
remote_clientid $site-bridge
local_clientid $site-bridge-local
bridge_protocol_version mqttv50
cleansession false
keepalive_interval 5
restart_timeout 1 5
notifications true
notification_topic sites/$site/bridge
# Telemetry, states and answers out, at least once.
topic # out 1 roverlink/ roverlink/
# Commands in at QoS 0: a command the centre could not hand over while the
# bridge was down is dropped there, never run late.
topic +/cmd in 0 roverlink/ roverlink/
topic clients/+ in 0 roverlink/ roverlink/

# Every robot's status again, under the site's name: where each robot is.
connection $site-where
address 127.0.0.1:$CENTRE_TLS_PORT
bridge_cafile $dir/ca.crt
bridge_insecure false
remote_username $site
remote_password $bridge_password
remote_clientid $site-where
local_clientid $site-where-local
bridge_protocol_version mqttv50
cleansession true
keepalive_interval 5
restart_timeout 1 5
notifications false
topic +/status out 1 roverlink/ sites/$site/
EOF
  } >"$dir/$site.conf"
  chmod 600 "$dir/$site.conf"
}

make_all() {
  mkdir -p "$dir"
  chmod 700 "$dir"
  : "${CENTRE_PORT:=18830}" "${CENTRE_TLS_PORT:=18831}" "${SITE_A_PORT:=18832}" "${SITE_B_PORT:=18833}"
  printf 'CENTRE_PORT=%s\nCENTRE_TLS_PORT=%s\nSITE_A_PORT=%s\nSITE_B_PORT=%s\n' \
    "$CENTRE_PORT" "$CENTRE_TLS_PORT" "$SITE_A_PORT" "$SITE_B_PORT" >"$dir/ports.env"
  make_certificates
  make_centre
  make_site site-a "$SITE_A_PORT"
  make_site site-b "$SITE_B_PORT"
}

# Whether something accepts connections on 127.0.0.1:port.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pid_of() {
  local f="$dir/$1.pid"
  [ -s "$f" ] || return 1
  local pid
  pid=$(head -n1 "$f")
  alive "$pid" || return 1
  echo "$pid"
}

# Whether process pid itself listens on 127.0.0.1:port. Something else may
# hold the port (then the broker could not bind it, and said so in its log):
# a connection that gets through proves nothing.
listens_itself() {
  local pid=$1 tail inode fd
  tail=$(printf ':%04X 00000000:0000 0A ' "$2")
  while read -r _ _ _ _ _ _ _ _ _ inode _; do
    for fd in /proc/"$pid"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
    done
  done < <(grep -F -- "$tail" /proc/net/tcp)
  return 1
}

start_one() {
  local name=$1 ports pid
  ports=$(port_of "$name")
  if pid_of "$name" >/dev/null; then return 0; fi
  if [ "$name" = centre ]; then
    # shellcheck disable=SC1091
    . "$dir/ports.env"
    ports="$ports $CENTRE_TLS_PORT"
  fi
  rm -f "$dir/$name.pid"
  "$mosquitto" -d -c "$dir/$name.conf"
  local i p up
  for ((i = 0; i < 100; i++)); do
    if pid=$(pid_of "$name"); then
      up=1
      for p in $ports; do listens_itself "$pid" "$p" || up=0; done
      [ "$up" = 1 ] && return 0
    fi
    sleep 0.05
  done
  say "$name did not start listening on 127.0.0.1 port $ports itself (see $dir/$name.log)"
  grep -h 'Error' "$dir/$name.log" >&2 || true
  exit 1
}

# Whether pid runs (a process that ended but is not reaped yet does not).
alive() {
  local state
  state=$(sed -n 's/^[0-9]* (.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Ends a broker: SIGTERM, and returns once it has ended; SIGKILL, and
# returns once its port is closed (a killed process may wait a while longer
# to be reaped).
end_one() {
  local name=$1 signal=$2 pid port
  pid=$(pid_of "$name") || return 0
  port=$(port_of "$name")
  kill "-$signal" "$pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 250; i++)); do
    alive "$pid" || break
    [ "$signal" = KILL ] && ! listening "$port" && break
    sleep 0.02
  done
  rm -f "$dir/$name.pid"
}

# When the caller holds DIR/owner.lock, a guard that takes the brokers down
# once the lock is free; one per DIR. The guard has a session of its own,
# so that the Ctrl-C that ends the caller does not end the guard first.
guard() {
  local lock="$dir/owner.lock"
  [ -e "$lock" ] || return 0
  if [ -s "$dir/guard.pid" ] && alive "$(head -n1 "$dir/guard.pid")"; then return 0; fi
  flock -n "$lock" true && return 0  # nobody holds it
  setsid flock "$lock" bash "$0" down "$dir" </dev/null >>"$dir/guard.log" 2>&1 &
  echo $! >"$dir/guard.pid"
}

case $cmd in
  up)
    [ -s "$dir/ports.env" ] || make_all
    guard
    for b in $brokers; do start_one "$b"; done
    ;;
  start)
    [ $# -eq 3 ] || usage
    known_broker "$3"
    guard
    start_one "$3"
    ;;
  kill | stop)
    [ $# -eq 3 ] || usage
    known_broker "$3"
    end_one "$3" "$([ "$cmd" = kill ] && echo KILL || echo TERM)"
    ;;
  down)
    for b in $brokers; do end_one "$b" TERM; done
    ;;
  bridge-password)
    [ $# -eq 4 ] || usage
    case $3 in site-a | site-b) ;; *) say "no site '$3'"; exit 2 ;; esac
    [ -r "$4" ] || { say "cannot read '$4'"; exit 1; }
    cp "$4" "$dir/$3.bridge.password"
    # shellcheck disable=SC1091
    . "$dir/ports.env"
    make_site "$3" "$(port_of "$3")"
    ;;
  *)
    usage
    ;;
esac
